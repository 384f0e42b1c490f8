/*
 * Register probes for the interrupt entry tests.
 *
 * void probe_entry(void (*entry)(void), uintptr_t out[16])
 *   Loads a distinct pattern into every general register but the stack
 *   pointer, calls `entry` as the CPU enters an interrupt handler, and
 *   stores what the registers hold afterwards into out[] (x86-64: rax, rbx,
 *   rcx, rdx, rsi, rdi, rbp, r8-r15; i386: eax, ebx, ecx, edx, esi, edi, ebp).
 *
 * void probe_call(void (*fn)(void), uintptr_t out[6])
 *   The same for an ordinary call: patterns in the registers a callee must
 *   preserve (x86-64: rbx, rbp, r12-r15; i386: ebx, ebp, esi, edi).
 *
 * The pattern of register i is PROBE_PATTERN + i.
 */

#if defined(__x86_64__)
#define PATTERN 0x5A5A3C3C00000000

	.text
	.p2align 4
	.globl probe_entry
	.type probe_entry, @function
probe_entry:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	subq $8, %rsp
	pushq %rsi                      /* out */
	pushq %rdi                      /* entry: 0(%rsp); the stack is aligned */
	movabsq $PATTERN+0, %rax
	movabsq $PATTERN+1, %rbx
	movabsq $PATTERN+2, %rcx
	movabsq $PATTERN+3, %rdx
	movabsq $PATTERN+4, %rsi
	movabsq $PATTERN+5, %rdi
	movabsq $PATTERN+6, %rbp
	movabsq $PATTERN+7, %r8
	movabsq $PATTERN+8, %r9
	movabsq $PATTERN+9, %r10
	movabsq $PATTERN+10, %r11
	movabsq $PATTERN+11, %r12
	movabsq $PATTERN+12, %r13
	movabsq $PATTERN+13, %r14
	movabsq $PATTERN+14, %r15
	call *(%rsp)
	pushq %rax
	movq 16(%rsp), %rax             /* out */
	movq %rbx, 8(%rax)
	movq %rcx, 16(%rax)
	movq %rdx, 24(%rax)
	movq %rsi, 32(%rax)
	movq %rdi, 40(%rax)
	movq %rbp, 48(%rax)
	movq %r8, 56(%rax)
	movq %r9, 64(%rax)
	movq %r10, 72(%rax)
	movq %r11, 80(%rax)
	movq %r12, 88(%rax)
	movq %r13, 96(%rax)
	movq %r14, 104(%rax)
	movq %r15, 112(%rax)
	popq %rcx
	movq %rcx, 0(%rax)
	addq $24, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret
	.size probe_entry, . - probe_entry

	.p2align 4
	.globl probe_call
	.type probe_call, @function
probe_call:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	subq $8, %rsp
	pushq %rsi                      /* out */
	pushq %rdi                      /* fn: 0(%rsp); the stack is aligned */
	movabsq $PATTERN+0, %rbx
	movabsq $PATTERN+1, %rbp
	movabsq $PATTERN+2, %r12
	movabsq $PATTERN+3, %r13
	movabsq $PATTERN+4, %r14
	movabsq $PATTERN+5, %r15
	call *(%rsp)
	movq 8(%rsp), %rax
	movq %rbx, 0(%rax)
	movq %rbp, 8(%rax)
	movq %r12, 16(%rax)
	movq %r13, 24(%rax)
	movq %r14, 32(%rax)
	movq %r15, 40(%rax)
	addq $24, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret
	.size probe_call, . - probe_call

#elif defined(__i386__)
#define PATTERN 0x5A5A3C00

	.text
	.p2align 4
	.globl probe_entry
	.type probe_entry, @function
probe_entry:
	pushl %ebx
	pushl %ebp
	pushl %esi
	pushl %edi
	movl 20(%esp), %eax             /* entry */
	movl 24(%esp), %ecx             /* out */
	subl $4, %esp
	pushl %ecx                      /* out: 4(%esp) */
	pushl %eax                      /* entry: 0(%esp); the stack is aligned */
	movl $PATTERN+0, %eax
	movl $PATTERN+1, %ebx
	movl $PATTERN+2, %ecx
	movl $PATTERN+3, %edx
	movl $PATTERN+4, %esi
	movl $PATTERN+5, %edi
	movl $PATTERN+6, %ebp
	call *(%esp)
	pushl %eax
	movl 8(%esp), %eax              /* out */
	movl %ebx, 4(%eax)
	movl %ecx, 8(%eax)
	movl %edx, 12(%eax)
	movl %esi, 16(%eax)
	movl %edi, 20(%eax)
	movl %ebp, 24(%eax)
	popl %ecx
	movl %ecx, 0(%eax)
	addl $12, %esp
	popl %edi
	popl %esi
	popl %ebp
	popl %ebx
	ret
	.size probe_entry, . - probe_entry

	.p2align 4
	.globl probe_call
	.type probe_call, @function
probe_call:
	pushl %ebx
	pushl %ebp
	pushl %esi
	pushl %edi
	movl 20(%esp), %eax             /* fn */
	movl 24(%esp), %ecx             /* out */
	subl $4, %esp
	pushl %ecx
	pushl %eax
	movl $PATTERN+0, %ebx
	movl $PATTERN+1, %ebp
	movl $PATTERN+2, %esi
	movl $PATTERN+3, %edi
	call *(%esp)
	movl 4(%esp), %eax
	movl %ebx, 0(%eax)
	movl %ebp, 4(%eax)
	movl %esi, 8(%eax)
	movl %edi, 12(%eax)
	addl $12, %esp
	popl %edi
	popl %esi
	popl %ebp
	popl %ebx
	ret
	.size probe_call, . - probe_call

#endif

	.section .note.GNU-stack, "", @progbits

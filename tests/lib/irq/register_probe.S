/*
 * Register probes for the interrupt entry tests.
 *
 * void probe_entry(void (*entry)(void), uintptr_t out[16])
 *   Loads a distinct pattern into every general register but the stack
 *   pointer, calls `entry` as the CPU enters an interrupt handler, and
 *   stores what the registers hold afterwards into out[] (x86-64: rax, rbx,
 *   rcx, rdx, rsi, rdi, rbp, r8-r15; i386: eax, ebx, ecx, edx, esi, edi, ebp).
 *
 *   The stack pointer after the return goes into the slot behind them
 *   (out[15], i386 out[7]); the return address of the call is
 *   probe_entry_return.
 *
 * void probe_call(void (*fn)(void), uintptr_t out[6])
 *   The same for an ordinary call: patterns in the registers a callee must
 *   preserve (x86-64: rbx, rbp, r12-r15; i386: ebx, ebp, esi, edi).
 *
 * void probe_previous_handler(void)
 *   An interrupt handler that keeps every register and records what it
 *   finds on entry in probe_seen[]: the general registers in probe_entry's
 *   order, then the return address on top of the stack and the stack
 *   pointer (i386: then DS, ES, FS, GS, SS).
 *
 * void probe_entry_segments(void (*entry)(void), uintptr_t selector, uintptr_t out[5])
 *   (i386) Enters `entry` as the CPU would with DS, ES and SS loaded with
 *   `selector`, a data selector of base 0 (so data and stack stay where
 *   they are); stores DS, ES, SS and ESP as found after the return and ESP
 *   before the call into out[0..4]; then puts the program's selectors back.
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
	.globl probe_entry_return
probe_entry_return:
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
	movq %rsp, 120(%rax)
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

	.p2align 4
	.globl probe_previous_handler
	.type probe_previous_handler, @function
probe_previous_handler:
	movq %rax, .Lseen+0(%rip)
	movq %rbx, .Lseen+8(%rip)
	movq %rcx, .Lseen+16(%rip)
	movq %rdx, .Lseen+24(%rip)
	movq %rsi, .Lseen+32(%rip)
	movq %rdi, .Lseen+40(%rip)
	movq %rbp, .Lseen+48(%rip)
	movq %r8, .Lseen+56(%rip)
	movq %r9, .Lseen+64(%rip)
	movq %r10, .Lseen+72(%rip)
	movq %r11, .Lseen+80(%rip)
	movq %r12, .Lseen+88(%rip)
	movq %r13, .Lseen+96(%rip)
	movq %r14, .Lseen+104(%rip)
	movq %r15, .Lseen+112(%rip)
	pushq %rax
	movq 8(%rsp), %rax
	movq %rax, .Lseen+120(%rip)     /* the return address on top */
	leaq 8(%rsp), %rax
	movq %rax, .Lseen+128(%rip)     /* the stack pointer on entry */
	popq %rax
	ret
	.size probe_previous_handler, . - probe_previous_handler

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
	.globl probe_entry_return
probe_entry_return:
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
	movl %esp, 28(%eax)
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

	.p2align 4
	.globl probe_previous_handler
	.type probe_previous_handler, @function
probe_previous_handler:
	pushl %eax
	pushl %ecx
	call 1f
1:	popl %ecx
	addl $_GLOBAL_OFFSET_TABLE_+[.-1b], %ecx
	leal .Lseen@GOTOFF(%ecx), %ecx
	movl 4(%esp), %eax
	movl %eax, 0(%ecx)
	movl %ebx, 4(%ecx)
	movl (%esp), %eax
	movl %eax, 8(%ecx)
	movl %edx, 12(%ecx)
	movl %esi, 16(%ecx)
	movl %edi, 20(%ecx)
	movl %ebp, 24(%ecx)
	movl 8(%esp), %eax
	movl %eax, 28(%ecx)             /* the return address on top */
	leal 8(%esp), %eax
	movl %eax, 32(%ecx)             /* the stack pointer on entry */
	xorl %eax, %eax
	movw %ds, %ax
	movl %eax, 36(%ecx)
	movw %es, %ax
	movl %eax, 40(%ecx)
	movw %fs, %ax
	movl %eax, 44(%ecx)
	movw %gs, %ax
	movl %eax, 48(%ecx)
	movw %ss, %ax
	movl %eax, 52(%ecx)
	popl %ecx
	popl %eax
	ret
	.size probe_previous_handler, . - probe_previous_handler

	.p2align 4
	.globl probe_entry_segments
	.type probe_entry_segments, @function
probe_entry_segments:
	pushl %ebx
	pushl %ebp
	pushl %esi
	pushl %edi
	movl 20(%esp), %eax             /* entry */
	movl 24(%esp), %ecx             /* selector */
	pushl 28(%esp)                  /* out */
	xorl %ebx, %ebx
	movw %ds, %bx
	pushl %ebx                      /* the program's DS (ES is the same) */
	movw %ss, %bx
	pushl %ebx                      /* the program's SS */
	movw %cx, %ds
	movw %cx, %es
	movw %cx, %ss
	movl %esp, %edi                 /* ESP before the call */
	call *%eax
	movl 8(%esp), %eax              /* out */
	xorl %ecx, %ecx
	movw %ds, %cx
	movl %ecx, 0(%eax)
	movw %es, %cx
	movl %ecx, 4(%eax)
	movw %ss, %cx
	movl %ecx, 8(%eax)
	movl %esp, 12(%eax)
	movl %edi, 16(%eax)
	popl %ebx
	movw %bx, %ss
	popl %ebx
	movw %bx, %ds
	movw %bx, %es
	addl $4, %esp
	popl %edi
	popl %esi
	popl %ebp
	popl %ebx
	ret
	.size probe_entry_segments, . - probe_entry_segments

#endif

/* What probe_previous_handler found, in the order of its description. */
	.bss
	.p2align 3
	.globl probe_seen
probe_seen:
.Lseen:
	.zero 8 * 20
	.size probe_seen, . - probe_seen

	.section .note.GNU-stack, "", @progbits

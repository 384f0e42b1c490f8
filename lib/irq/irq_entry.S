/*
 * Interrupt entry stubs of the 16 IRQ lines and their common body.
 *
 * A stub is entered as the protected-mode handler of its line's vector with
 * interrupts disabled. It
 *   - reserves two words on the arriving stack (the far address of the
 *     previous handler, used only when the interrupt is passed on) and saves
 *     every general register and (i386) the four segment registers,
 *   - (i386) loads the program's data selector, read through CS from
 *     qbx_ds_alias since DS is not yet valid: the interrupt may arrive on
 *     the DPMI host's stack with the host's selectors,
 *   - increments _IRQ_stackInUse; the outermost interrupt (count now 0)
 *     moves onto the private stack (SS the program's data selector) and
 *     keeps the arriving SS:ESP at its top, nested ones stay on the stack
 *     they arrived on,
 *   - calls _IRQ_handlers[n](n) with interrupts disabled on a stack aligned
 *     as the C calling convention wants,
 *   - switches back, decrements the count, and either returns from the
 *     interrupt (result non-zero) or passes the interrupt on to the previous
 *     handler of the vector (result 0): its address goes into the reserved
 *     words, every register is restored, and a return through the reserved
 *     words jumps there with the interrupt frame as it was taken on top of
 *     the stack, so that the previous handler's own return ends the
 *     interrupt.
 *
 * Two builds. On the board (the freestanding DOS build) the stub is the
 * real handler: it returns with IRET and chains with a far return, and also
 * loads FS and GS with the data selector. On the virtual board's hosted CPU
 * the "interrupt" is a call from the CPU stand-in: the frame is the return
 * address, the stub returns with RET, chains with a near return to the host
 * code of the previous vector, and keeps FS and GS, which hold the C
 * runtime's thread segments there.
 *
 * The stubs are 16 bytes apart and, with the common body, lie between
 * get_irq_wrappers and get_irq_wrappers_end, so that locking that range
 * locks all of the entry code.
 */

#if __STDC_HOSTED__
#define QBX_HOSTED_CPU 1
#else
#define QBX_HOSTED_CPU 0
#endif

#if defined(__x86_64__)

/* ---------------------------------------------------------------- x86-64 */
/* Frame after the saves: 15 registers (120 bytes), the reserved far address,
 * the return address of the entry. Segment registers take no part in
 * addressing in 64-bit mode and are left alone. */
#define FRAME_FAR_ADDR 120
#define FRAME_SIZE 136                  /* from the saved registers to the caller's stack */

/* The saved registers back; the frame rule moves from %rbp to %rsp first,
 * since %rbp comes back on the way. */
.macro RESTORE_SAVED
	.cfi_def_cfa %rsp, FRAME_SIZE
	popq %r15
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r15
	popq %r14
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r14
	popq %r13
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r13
	popq %r12
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r12
	popq %r11
	.cfi_adjust_cfa_offset -8
	popq %r10
	.cfi_adjust_cfa_offset -8
	popq %r9
	.cfi_adjust_cfa_offset -8
	popq %r8
	.cfi_adjust_cfa_offset -8
	popq %rbp
	.cfi_adjust_cfa_offset -8
	.cfi_restore %rbp
	popq %rdi
	.cfi_adjust_cfa_offset -8
	popq %rsi
	.cfi_adjust_cfa_offset -8
	popq %rdx
	.cfi_adjust_cfa_offset -8
	popq %rcx
	.cfi_adjust_cfa_offset -8
	popq %rax
	.cfi_adjust_cfa_offset -8
	popq %rbx
	.cfi_adjust_cfa_offset -8
	.cfi_restore %rbx
.endm

/* ... and the reserved words dropped. */
.macro RESTORE_REGISTERS
	RESTORE_SAVED
	addq $8, %rsp
	.cfi_adjust_cfa_offset -8
.endm

	.text
	.p2align 4
	.globl get_irq_wrappers
	.type get_irq_wrappers, @function
get_irq_wrappers:                       /* (IRQ_ENTRY_t wrappers[16]) in %rdi */
	.cfi_startproc
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
	leaq .Lstub\n(%rip), %rax
	movq %rax, 8*\n(%rdi)
	.endr
	ret
	.cfi_endproc

	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
	.p2align 4
	.globl _irq_IsrWrapper\n
	.type _irq_IsrWrapper\n, @function
_irq_IsrWrapper\n:
.Lstub\n:
	.cfi_startproc
	subq $8, %rsp                   /* far address of the previous handler */
	.cfi_adjust_cfa_offset 8
	pushq %rbx
	.cfi_adjust_cfa_offset 8
	.cfi_offset %rbx, -24
	movl $\n, %ebx
	jmp .Lcommon
	.cfi_endproc
	.size _irq_IsrWrapper\n, . - _irq_IsrWrapper\n
	.endr

	.p2align 4
	.globl _irq_CommonWrapper
	.type _irq_CommonWrapper, @function
_irq_CommonWrapper:
.Lcommon:
	/* Call frame information lets debuggers and unwinders walk from the
	 * handler back into the interrupted flow, across the stack switch. */
	.cfi_startproc
	.cfi_def_cfa %rsp, 24
	.cfi_offset %rbx, -24
	pushq %rax
	pushq %rcx
	pushq %rdx
	pushq %rsi
	pushq %rdi
	pushq %rbp
	.cfi_offset %rbp, -72
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	pushq %r12
	.cfi_offset %r12, -112
	pushq %r13
	.cfi_offset %r13, -120
	pushq %r14
	.cfi_offset %r14, -128
	pushq %r15
	.cfi_offset %r15, -136
	movq %rsp, %rbp                 /* the saved registers of the interrupted flow */
	.cfi_def_cfa %rbp, FRAME_SIZE

	movq _IRQ_stackInUse@GOTPCREL(%rip), %rax
	incl (%rax)
	jnz _irq_stack_switched         /* nested: stay on this stack */
	movq _IRQ_commonStack@GOTPCREL(%rip), %rax
	movq (%rax), %rsp
	pushq %rbp                      /* the arriving stack pointer */
_irq_stack_switched:
	andq $-16, %rsp
	cld
	call plat_cli@PLT
	movq _IRQ_handlers@GOTPCREL(%rip), %rax
	movl %ebx, %edi
	call *(%rax,%rbx,8)
	movl %eax, %r12d                /* the handler's verdict */

	call plat_cli@PLT
	movq _IRQ_stackInUse@GOTPCREL(%rip), %rax
	cmpl $0, (%rax)
	jne 1f
	movq _IRQ_commonStack@GOTPCREL(%rip), %rax
	movq (%rax), %rsp
	movq -8(%rsp), %rsp             /* back to the arriving stack */
	jmp _irq_stack_restored
1:	movq %rbp, %rsp
_irq_stack_restored:
	movq _IRQ_stackInUse@GOTPCREL(%rip), %rax
	decl (%rax)
	testl %r12d, %r12d
	jz _irq_chain_old_isr

	.cfi_remember_state
	RESTORE_REGISTERS
	ret                             /* IRET: the flag comes back with the frame */
	.cfi_restore_state

_irq_chain_old_isr:
	/* The previous vector as a plat_far_addr_t in the reserved slot (offset,
	 * then selector), turned into the host code it names; that address
	 * takes the slot's place and the final RET jumps there, with the
	 * return address of the entry on top of the stack, every register as
	 * at the interrupt and the flag still clear. */
	movq _IRQ_oldHandlers@GOTPCREL(%rip), %rax
	movl (%rax,%rbx,4), %ecx
	movl %ecx, FRAME_FAR_ADDR(%rbp)
	movq _IRQ_oldHandlers2@GOTPCREL(%rip), %rax
	movzwl (%rax,%rbx,4), %ecx
	movl %ecx, FRAME_FAR_ADDR+4(%rbp)
	leaq FRAME_FAR_ADDR(%rbp), %rdi
	andq $-16, %rsp
	call plat_interrupt_target@PLT
	movq %rax, FRAME_FAR_ADDR(%rbp)
	movq %rbp, %rsp

	RESTORE_SAVED
	ret                             /* into the previous handler */
	.cfi_endproc
	.size _irq_CommonWrapper, . - _irq_CommonWrapper
	.size get_irq_wrappers, . - get_irq_wrappers

	.p2align 4
	.globl get_irq_wrappers_end
	.type get_irq_wrappers_end, @function
get_irq_wrappers_end:
	.cfi_startproc
	ret
	.cfi_endproc
	.size get_irq_wrappers_end, . - get_irq_wrappers_end

#elif defined(__i386__)

/* ------------------------------------------------------------------ i386 */
/* Frame after the saves: GS, FS, ES, DS (16 bits each), PUSHAD (32 bytes),
 * the reserved far address, the interrupt frame (hosted: the return
 * address of the entry). */
#define FRAME_FAR_ADDR 40
#define FRAME_SIZE 52                   /* from the saved registers to the caller's stack */

/* Data and code of the program by name: through the GOT where the code is
 * position independent (%esi holds the GOT's address), directly otherwise.
 * DS is valid by the time these are used. */
#ifdef __PIC__
#define ADDRESS_OF(sym, reg) movl sym@GOT(%esi), reg
#define CALL_C(fn) call *fn@GOT(%esi)
#else
#define ADDRESS_OF(sym, reg) movl $sym, reg
#define CALL_C(fn) call fn
#endif

/* The interrupt flag: the CPU stand-in learns of it through the platform;
 * on the board it is the instruction. */
#if QBX_HOSTED_CPU
#define DISABLE_INTERRUPTS CALL_C(plat_cli)
#else
#define DISABLE_INTERRUPTS cli
#endif

/* Where PUSHAD left the registers the interrupted flow keeps. */
.macro SAVED_BY_PUSHAD
	.cfi_offset %ebx, -28
	.cfi_offset %ebp, -36
	.cfi_offset %esi, -40
	.cfi_offset %edi, -44
.endm

/* The saved registers back; the frame rule moves from %ebp to %esp first,
 * since %ebp comes back on the way. */
.macro RESTORE_SAVED
	.cfi_def_cfa %esp, FRAME_SIZE
	popw %gs
	.cfi_adjust_cfa_offset -2
	popw %fs
	.cfi_adjust_cfa_offset -2
	popw %es
	.cfi_adjust_cfa_offset -2
	popw %ds
	.cfi_adjust_cfa_offset -2
	popal
	.cfi_adjust_cfa_offset -32
	.cfi_restore %ebx
	.cfi_restore %ebp
	.cfi_restore %esi
	.cfi_restore %edi
.endm

	.text
	.p2align 4
	.globl get_irq_wrappers
	.type get_irq_wrappers, @function
get_irq_wrappers:                       /* (IRQ_ENTRY_t wrappers[16]) */
	.cfi_startproc
	movl 4(%esp), %edx
	call .Lpc0
.Lpc0:
	.cfi_adjust_cfa_offset 4
	popl %ecx
	.cfi_adjust_cfa_offset -4
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
	leal .Lstub\n-.Lpc0(%ecx), %eax
	movl %eax, 4*\n(%edx)
	.endr
	ret
	.cfi_endproc

	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
	.p2align 4
	.globl _irq_IsrWrapper\n
	.type _irq_IsrWrapper\n, @function
_irq_IsrWrapper\n:
.Lstub\n:
	.cfi_startproc
	subl $8, %esp                   /* far address of the previous handler */
	.cfi_adjust_cfa_offset 8
	pushal
	.cfi_adjust_cfa_offset 32
	SAVED_BY_PUSHAD
	movl $\n, %ebx
	jmp .Lcommon
	.cfi_endproc
	.size _irq_IsrWrapper\n, . - _irq_IsrWrapper\n
	.endr

	.p2align 4
	.globl _irq_CommonWrapper
	.type _irq_CommonWrapper, @function
_irq_CommonWrapper:
.Lcommon:
	/* Call frame information lets debuggers and unwinders walk from the
	 * handler back into the interrupted flow, across the stack switch. */
	.cfi_startproc
	.cfi_def_cfa %esp, 44
	SAVED_BY_PUSHAD
	pushw %ds
	pushw %es
	pushw %fs
	pushw %gs
	movl %esp, %ebp                 /* the saved registers of the interrupted flow */
	.cfi_def_cfa %ebp, FRAME_SIZE

	/* DS is the interrupted flow's or the host's: the data selector is read
	 * through CS, and so is the GOT entry that finds it. */
#ifdef __PIC__
	call .Lpc1
.Lpc1:
	popl %esi
	addl $_GLOBAL_OFFSET_TABLE_+[.-.Lpc1], %esi
	movl %cs:qbx_ds_alias@GOT(%esi), %eax
	movw %cs:(%eax), %ax
#else
	movw %cs:qbx_ds_alias, %ax
#endif
	movw %ax, %ds
	movw %ax, %es
#if !QBX_HOSTED_CPU
	movw %ax, %fs
	movw %ax, %gs
#endif

	ADDRESS_OF(_IRQ_stackInUse, %ecx)
	incl (%ecx)
	jnz _irq_stack_switched         /* nested: stay on this stack */
	ADDRESS_OF(_IRQ_commonStack, %ecx)
	movw %ss, %dx
	movw %ax, %ss                   /* the private stack is the program's */
	movl (%ecx), %esp
	pushl %edx                      /* the arriving SS ... */
	pushl %ebp                      /* ... and ESP, for LSS */
_irq_stack_switched:
	andl $-16, %esp
	cld
	DISABLE_INTERRUPTS
	subl $12, %esp
	pushl %ebx
	ADDRESS_OF(_IRQ_handlers, %eax)
	call *(%eax,%ebx,4)
	addl $16, %esp
	movl %eax, %edi                 /* the handler's verdict */

	DISABLE_INTERRUPTS
	ADDRESS_OF(_IRQ_stackInUse, %eax)
	cmpl $0, (%eax)
	jne 1f
	ADDRESS_OF(_IRQ_commonStack, %eax)
	movl (%eax), %esp
	subl $8, %esp
	lss (%esp), %esp                /* back to the arriving SS:ESP */
	jmp _irq_stack_restored
1:	movl %ebp, %esp
_irq_stack_restored:
	ADDRESS_OF(_IRQ_stackInUse, %eax)
	decl (%eax)
	testl %edi, %edi
	jz _irq_chain_old_isr

	.cfi_remember_state
	RESTORE_SAVED
	addl $8, %esp                   /* the reserved words */
	.cfi_adjust_cfa_offset -8
#if QBX_HOSTED_CPU
	ret                             /* IRET: the flag comes back with the frame */
#else
	sti
	iretl
#endif
	.cfi_restore_state

_irq_chain_old_isr:
	/* The previous vector into the reserved words: offset in the lower,
	 * selector in the upper (a plat_far_addr_t). */
	ADDRESS_OF(_IRQ_oldHandlers, %eax)
	movl (%eax,%ebx,4), %ecx
	movl %ecx, FRAME_FAR_ADDR(%ebp)
	ADDRESS_OF(_IRQ_oldHandlers2, %eax)
	movzwl (%eax,%ebx,4), %ecx
	movl %ecx, FRAME_FAR_ADDR+4(%ebp)
#if QBX_HOSTED_CPU
	/* The host code the far address names goes into the upper word; the
	 * return through it leaves the entry's return address on top. */
	leal FRAME_FAR_ADDR(%ebp), %eax
	andl $-16, %esp
	subl $12, %esp
	pushl %eax
	CALL_C(plat_interrupt_target)
	movl %eax, FRAME_FAR_ADDR+4(%ebp)
	movl %ebp, %esp
	RESTORE_SAVED
	leal 4(%esp), %esp              /* the flags stay as they are */
	.cfi_adjust_cfa_offset -4
	ret                             /* into the previous handler */
#else
	movl %ebp, %esp
	RESTORE_SAVED
	lret                            /* into the previous handler, the frame on top */
#endif
	.cfi_endproc
	.size _irq_CommonWrapper, . - _irq_CommonWrapper
	.size get_irq_wrappers, . - get_irq_wrappers

	.p2align 4
	.globl get_irq_wrappers_end
	.type get_irq_wrappers_end, @function
get_irq_wrappers_end:
	.cfi_startproc
	ret
	.cfi_endproc
	.size get_irq_wrappers_end, . - get_irq_wrappers_end

#else
#error "interrupt entry code exists for x86-64 and i386 only"
#endif

	.section .note.GNU-stack, "", @progbits

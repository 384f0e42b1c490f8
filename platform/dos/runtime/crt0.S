/*
 * The first bytes of the 32-bit image, and its entry.
 *
 * The image header comes first (the linker script puts this section at
 * offset 0); the build writes its sizes from the linker's symbols, the
 * stub fills in the hand-over fields. The stub jumps to _start with CS, DS,
 * ES and SS based at the block, ESP at its top and the BSS not yet cleared.
 */
	.section .qbx_header, "aw"
	.globl qbx_image_header
	.type qbx_image_header, @object
qbx_image_header:
	.ascii "QBXIMAGE"               /* magic */
	.long 64                        /* header_size */
	.long 1                         /* version */
	.long __qbx_load_size           /* load_size */
	.long __qbx_bss_size            /* bss_size */
	.long __qbx_stack_size          /* stack_size */
	.long _start                    /* entry */
	.long 0                         /* crc32: written by the build */
	.fill 28, 1, 0                  /* hand-over fields: the stub's */
	.size qbx_image_header, . - qbx_image_header

	.text
	.globl _start
	.type _start, @function
_start:
	cld
	movl $__bss_start, %edi
	movl $__bss_end, %ecx
	subl %edi, %ecx
	xorl %eax, %eax
	rep stosb
	andl $-16, %esp
	xorl %ebp, %ebp                 /* the outermost frame */
	call qbx_runtime_init
	subl $8, %esp                   /* main(argc, argv), the stack 16-aligned at the call */
	pushl qbx_argv
	pushl qbx_argc
	call main
	addl $16, %esp
	subl $12, %esp
	pushl %eax
	call exit
1:	jmp 1b
	.size _start, . - _start

	.section .note.GNU-stack, "", @progbits

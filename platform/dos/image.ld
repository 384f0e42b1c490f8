/*
 * The 32-bit image of a DOS program, linked at offset 0 of its block: the
 * image header, code, read-only data, the constructor table, data, then
 * the BSS. Everything before the BSS is the file's image (load_size bytes);
 * the BSS and the initial stack follow it in memory only.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

__qbx_stack_size = 0x10000;     /* 64 KiB of initial stack behind the BSS */

SECTIONS
{
  . = 0;
  .qbx_header : { KEEP(*(.qbx_header)) }
  ASSERT(SIZEOF(.qbx_header) == 64, "the image header must be 64 bytes at offset 0")

  .text ALIGN(16) : {
    *(.text.unlikely .text.unlikely.*)
    *(.text.startup .text.startup.*)
    *(.text.hot .text.hot.*)
    *(.text .text.*)
  }
  .rodata ALIGN(16) : { *(.rodata .rodata.*) }
  .init_array ALIGN(4) : {
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
  }
  .data ALIGN(16) : {
    *(.data .data.*)
    /* The entry code reaches its data through the GOT. */
    *(.got) *(.got.plt) *(.igot.plt)
    /* The image ends aligned, so that the BSS starts right behind it. The
     * runtime's streams are initialised data, so this section always has
     * contents and the padding is in the file. */
    . = ALIGN(64);
  }
  __qbx_load_size = .;

  .bss (NOLOAD) : {
    __bss_start = .;
    *(.dynbss) *(.bss .bss.*) *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  }
  __qbx_bss_size = __bss_end - __bss_start;
  ASSERT(__bss_start == __qbx_load_size, "the BSS must follow the image directly")

  /* A static image has no relocations left for a loader: these must stay
   * empty (checked below). */
  .rel.dyn 0 (INFO) : { *(.rel.*) *(.rela.*) }
  .iplt 0 (INFO) : { *(.iplt) }
  ASSERT(SIZEOF(.rel.dyn) == 0, "the image needs relocations at load time")
  ASSERT(SIZEOF(.iplt) == 0, "the image needs indirect functions resolved at load time")

  /* Debugging information stays in the ELF file, not in the image. */
  .debug_info 0 : { *(.debug_info) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_str 0 : { *(.debug_str) }
  .debug_str_offsets 0 : { *(.debug_str_offsets) }
  .debug_addr 0 : { *(.debug_addr) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_macro 0 : { *(.debug_macro) }

  /* Nothing of these is loaded: no unwinding, no dynamic linking. */
  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .gcc_except_table)
    *(.note .note.*) *(.comment)
    *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash)
    *(.fini_array .fini_array.* .dtors .dtors.*)
  }
}

/*
 * Layout of a guest program. The image base comes from the command line
 * (--defsym=__image_base=...): 0x08804000 for the executable, 0 for the
 * relocatable form, which is linked with the same layout so that relocating
 * it to 0x08804000 gives the executable's bytes.
 *
 * One loadable segment holds everything: the code, then the import stubs
 * (the module manager takes the last stubs as the end of a module's code),
 * then the module-information record, the export and import tables, the
 * read-only data, the data and the zero-filled data.
 */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

PHDRS
{
  image PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = __image_base;

  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  } :image

  .sceStub.text : {
    KEEP(*(.sceStub.text))
  } :image

  .rodata.sceModuleInfo : {
    KEEP(*(.rodata.sceModuleInfo))
  } :image

  .lib.ent : {
    __lib_ent_top = .;
    KEEP(*(.lib.ent))
    __lib_ent_bottom = .;
  } :image

  .lib.stub : {
    __lib_stub_top = .;
    KEEP(*(.lib.stub))
    __lib_stub_bottom = .;
  } :image

  .rodata.sceResident : {
    KEEP(*(.rodata.sceResident))
  } :image

  .rodata.sceNid : {
    KEEP(*(.rodata.sceNid))
  } :image

  .rodata : {
    *(.rodata .rodata.*)
  } :image

  .data : {
    *(.data .data.*)
    . = ALIGN(16);
    _gp = . + 0x7FF0;
  } :image

  .bss : {
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
  } :image

  __image_end = .;

  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes)
    *(.eh_frame) *(.note .note.*) *(.mdebug.*) *(.gnu_debuglink)
  }
}

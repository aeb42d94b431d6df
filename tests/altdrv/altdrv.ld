/* The second test driver in the internal RAM at 0x200000 (2 KiB): code and data loaded, the
 * variables, vectors, buffer and stack not. */
OUTPUT_FORMAT("elf32-m68k")
ENTRY(_start)

MEMORY
{
    iram (rwx) : ORIGIN = 0x200000, LENGTH = 0x800
}

SECTIONS
{
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
    } > iram
    .data : ALIGN(2) { *(.data .data.*) } > iram
    .bss (NOLOAD) : ALIGN(4) { *(.bss .bss.*) *(COMMON) } > iram
    __stack_top = ORIGIN(iram) + LENGTH(iram);
    ASSERT(__stack_top - . >= 0x80, "altdrv: too little stack left in the 2 KiB")
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}

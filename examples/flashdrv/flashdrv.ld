/* The flash driver in the MC68332's internal RAM: 2 KiB on a 2 KiB boundary, placed by the
 * programmer at the address of the driver file's first record, which is also the entry
 * point. Code and initialised data are loaded; the variables, the vector table, the data
 * buffer and the stack are not. A board with its internal RAM elsewhere changes ORIGIN. */
OUTPUT_FORMAT("elf32-m68k")
ENTRY(_start)

MEMORY
{
    iram (rwx) : ORIGIN = 0x200000, LENGTH = 0x800
}

STACK_BYTES = 0x100;

SECTIONS
{
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
    } > iram

    .data : ALIGN(2) {
        *(.data .data.*)
    } > iram

    .bss (NOLOAD) : ALIGN(4) {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(2);
        __bss_end = .;
    } > iram

    .buffer (NOLOAD) : ALIGN(4) {
        *(.buffer)
    } > iram

    __stack_top = ORIGIN(iram) + LENGTH(iram);
    ASSERT(__stack_top - . >= STACK_BYTES, "flashdrv: code, data and buffer leave too little stack in the 2 KiB")
    ASSERT(ORIGIN(iram) % 0x800 == 0, "flashdrv: the internal RAM lies on a 2 KiB boundary")

    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
    }
}

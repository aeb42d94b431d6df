/* The CRC routine, linked at 0: it is position-independent, and the programs load it at a
 * multiple of 4 in the internal RAM. The table (.bss) is not loaded. */
OUTPUT_FORMAT("elf32-m68k")
ENTRY(crc32)

SECTIONS
{
    .text 0 : { *(.text) }
    .bss (NOLOAD) : ALIGN(4) { *(.bss) }
    /DISCARD/ : { *(.comment) *(.note .note.*) }
}

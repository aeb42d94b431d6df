| CRC-32 of target memory, run on the target by kavlo-write's and kavlo-read's verify.
|
|   in:  A0 the first byte, D1 the number of bytes
|   out: D0 the CRC: polynomial 0x04C11DB7, most significant bit first, initial value
|        0xFFFFFFFF, no final inversion (the bit order of a big-endian CPU: a long word read
|        from memory is mixed in whole, with no bytes to reverse)
|   uses D2, D3, D4, A1 besides; no stack. Stops into background mode (BGND), with the PC
|   behind it: the last long word of the code, its flag, follows.
|
| The code is position-independent and is loaded at a multiple of 4; its table of 256 long
| words (1 KiB) lies behind it. The first run after the code was loaded builds the table (some
| 8000 instructions) and sets the flag; later runs find it built. Each entry is T(i) ^ i: the
| rotate that brings the top byte of the CRC to the bottom leaves that byte there, and the
| entry's low byte clears it, so that a byte costs four instructions. Byte steps for an odd
| start and for the last bytes, long words between, 16 bytes a round.
|
| BGND (0x4AFA) is written as a .word, so that it does not depend on the assembler knowing the
| CPU32.

	.macro	STEP			| crc = crc << 8 ^ T(crc >> 24)
	rol.l	#8,%d0
	move.b	%d0,%d2
	move.l	(%a1,%d2.w*4),%d3
	eor.l	%d3,%d0
	.endm

	.macro	LONG			| the next long word
	move.l	(%a0)+,%d3
	eor.l	%d3,%d0
	STEP
	STEP
	STEP
	STEP
	.endm

	.macro	BYTE			| the next byte
	rol.l	#8,%d0
	move.b	(%a0)+,%d3
	eor.b	%d3,%d0
	move.b	%d0,%d2
	move.l	(%a1,%d2.w*4),%d3
	eor.l	%d3,%d0
	.endm

	.text
	.globl	crc32
crc32:
	lea	table(%pc),%a1
	moveq	#0,%d2			| i, then the index: its upper 24 bits stay 0 from here on
	tst.l	-4(%a1)			| the flag: the table is built
	bne.s	10f
1:	move.l	%d2,%d0
	ror.l	#8,%d0			| i << 24
	moveq	#7,%d3
2:	add.l	%d0,%d0
	bcc.s	3f
	eori.l	#0x04C11DB7,%d0
3:	dbra	%d3,2b
	eor.b	%d2,%d0
	move.l	%d0,(%a1,%d2.w*4)
	addq.b	#1,%d2
	bne.s	1b
	moveq	#1,%d0
	move.l	%d0,-4(%a1)

10:	moveq	#-1,%d0
	tst.l	%d1
	beq.w	9f
	move.l	%a0,%d3
	btst	#0,%d3
	beq.s	4f
	BYTE				| an odd start: one byte, then long words at even addresses
	subq.l	#1,%d1
4:	move.l	%d1,%d4			| the rounds, counted by DBRA in 64 Ki at a time
	lsr.l	#4,%d4
	bra.w	51f
5:	LONG
	LONG
	LONG
	LONG
51:	dbra	%d4,5b
	subi.l	#0x10000,%d4
	bcc.w	5b
	andi.l	#15,%d1
6:	subq.l	#4,%d1
	bcs.s	7f
	LONG
	bra.s	6b
7:	addq.l	#4,%d1
	bra.s	8f
71:	BYTE
8:	subq.l	#1,%d1
	bcc.s	71b
9:	.word	0x4AFA			| BGND
	.balign	4
	.long	0			| the flag: 0 as loaded

	.section .bss
	.balign	4
table:
	.space	256*4

	.section .note.GNU-stack,"",%progbits

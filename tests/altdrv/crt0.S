| A second flash driver for the mailbox, written from its description alone, for the tests of
| kavlo and kavlo-write: entry, the mailbox loop and the exception handler.
|
| Started at its first byte with A7 at the top of the internal RAM. Every answer is a stop in
| background mode (BGND, 0x4AFA) with the result in D0; the programmer then writes the command
| into D0 (and D1, A0, A1) and resumes it, and the loop below hands the four registers to
| drv_command() as a struct on the stack, whose D1 and A0 come back as its outputs.

	.set	VECTORS, 32		| up to the level 7 autovector: interrupts stay masked

	.section .text.entry,"ax"
	.globl	_start
_start:
	move.w	#0x2700,%sr
	lea	__stack_top,%sp
	lea	vectors,%a0
	lea	fault,%a1
	move.w	#VECTORS-1,%d0
1:	move.l	%a1,(%a0)+
	dbra	%d0,1b
	lea	vectors,%a0
	movec	%a0,%vbr
	jsr	drv_init
	bra.s	answer

	.text
| The mailbox: stop with D0 (the result), D1, A0, A1; on the resume D0 holds the command.
answer:
	.word	0x4AFA
	movem.l	%d0-%d1/%a0-%a1,-(%sp)	| struct regs { d0, d1, a0, a1 } at SP
	move.l	%sp,-(%sp)
	jsr	drv_command
	addq.l	#4,%sp
	move.l	%d0,(%sp)
	movem.l	(%sp)+,%d0-%d1/%a0-%a1
	bra.s	answer

| Any exception: the result 0x200 + the vector number, on a fresh stack.
fault:
	move.w	6(%sp),%d0
	andi.l	#0x3FC,%d0
	lsr.l	#2,%d0
	addi.l	#0x200,%d0
	lea	__stack_top,%sp
	bra.s	answer

	.section .bss
	.balign	4
vectors:
	.space	VECTORS*4

	.section .note.GNU-stack,"",%progbits

| Entry, exceptions and the background-mode stop of the flash driver.
|
| The programmer starts the driver at its first byte with A7 at the top of the internal RAM,
| the CPU as its reset left it: supervisor mode, interrupts masked, VBR 0 (the vector table
| at the start of the flash, whatever it holds). The driver puts a vector table of its own
| into the RAM, so that a fault while it runs is reported through the mailbox instead of
| jumping into the flash.
|
| BGND (0x4AFA), the CPU32 instruction that enters background mode, is written as a .word so
| that it does not depend on the assembler knowing the CPU32 (binutils disassembles it).

	.set	VECTORS, 32		| up to the level 7 autovector: interrupts stay masked

	.section .text.entry,"ax"
	.globl	_start
_start:
	move.w	#0x2700,%sr		| supervisor, trace off, interrupts masked
	lea	__stack_top,%sp

	lea	__bss_start,%a0		| clear the driver's variables
	lea	__bss_end,%a1
	bra.s	2f
1:	clr.b	(%a0)+
2:	cmpa.l	%a1,%a0
	bcs.s	1b

	lea	vectors,%a0		| every vector to exception
	lea	exception,%a1
	moveq	#VECTORS-1,%d0
3:	move.l	%a1,(%a0)+
	dbra	%d0,3b
	lea	vectors,%a0
	movec	%a0,%vbr

	jmp	driver_start		| does not return

| Any exception: answer 0x100 + the vector number (from the format/vector word of the
| CPU32's exception frame) and wait for the next command on a fresh stack.
	.text
	.globl	exception
exception:
	move.w	6(%sp),%d0		| frame: SR, PC, format/vector offset
	andi.l	#0x3FC,%d0
	lsr.l	#2,%d0
	addi.l	#0x100,%d0
	lea	__stack_top,%sp
	move.l	%d0,-(%sp)
	jsr	driver_loop		| does not return

| void mailbox_stop(struct mailbox *m): D0, D1, A0, A1 from *m, stop, and after the resume
| the programmer's D0, D1, A0, A1 back into *m. Every other register keeps its value.
	.globl	mailbox_stop
mailbox_stop:
	move.l	%a2,-(%sp)
	movea.l	8(%sp),%a2
	movem.l	(%a2),%d0-%d1/%a0-%a1
	.word	0x4AFA			| BGND: background mode until GO
	movem.l	%d0-%d1/%a0-%a1,(%a2)
	movea.l	(%sp)+,%a2
	rts

	.section .bss
	.balign	4
vectors:
	.space	VECTORS*4

	.section .note.GNU-stack,"",%progbits

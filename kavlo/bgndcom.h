// CPU32 background debug commands built from single frames of bgndio.
#pragma once
#include <cstdint>

struct REGNAME {
    const char *real;      // three-character register name, blank-padded
    uint16_t bdm_replace;  // command word that writes the register; +0x0100 reads it
};
extern const REGNAME regnames[];

uint16_t replacereg(const char *which);

uint32_t BCM_Init(uint16_t port, uint16_t speed);
uint32_t BCM_ReadByte(uint32_t adr, uint8_t *data);
uint32_t BCM_ReadWord(uint32_t adr, uint16_t *data);
uint32_t BCM_ReadLong(uint32_t adr, uint32_t *data);
uint32_t BCM_WriteByte(uint32_t adr, uint8_t data);
uint32_t BCM_WriteWord(uint32_t adr, uint16_t data);
uint32_t BCM_WriteLong(uint32_t adr, uint32_t data);
uint32_t BCM_DumpByte(uint8_t *data);
uint32_t BCM_DumpWord(uint16_t *data);
uint32_t BCM_DumpLong(uint32_t *data);
// Reads len bytes from adr on into data: one READ.L and then DUMP.L, each DUMP sent in the
// frame that brings the previous long word's low word (single byte reads for the bytes
// before the first and after the last long word boundary). done receives the number of
// bytes stored; on a failure the access at adr + *done is the one that failed.
uint32_t BCM_ReadBlock(uint32_t adr, uint32_t len, uint8_t *data, uint32_t *done);
uint32_t BCM_FillByte(uint8_t data);
uint32_t BCM_FillWord(uint16_t data);
uint32_t BCM_FillLong(uint32_t data);
uint32_t BCM_Go();
uint32_t BCM_Stop();
uint32_t BCM_Step();
uint32_t BCM_Nop();
uint32_t BCM_Running();
uint32_t BCM_LineStatus();
uint32_t BCM_RdReg(const char *regname, uint32_t *data);
uint32_t BCM_WrReg(const char *regname, uint32_t data);
// Waits until the target has stopped (bdm_wait_stopped: at most limit_us, each_poll and polls
// as there; stopped receives its result, 2 when the target did not stop), then BCM_RdReg: its
// response, or BDM_CLASS_NOFREEZE with no frame sent when it did not stop. The frames and the
// polls are those of the wait and the read in turn; on a USB cable the read goes in the
// transfer of the wait, and so costs no round trip of its own.
uint32_t BCM_RdRegWhenStopped(const char *regname, uint32_t *data, uint64_t limit_us,
                              void (*each_poll)(), uint32_t *polls, int16_t *stopped);

// Batched runs: the frames of the single commands they stand for, sent in batches (bgndcom.cpp).
// One WRITE.B at adr, then a FILL.B for each further byte; the response of the first byte
// that failed (as BCM_WriteByte and BCM_FillByte give it), 0 when all were written.
uint32_t BCM_WriteBytes(uint32_t adr, const uint8_t *data, uint32_t len);
// len bytes from adr on, then count (at most 12) registers, with chained commands: one WRITE
// (a byte at an odd adr, else a long word), then FILL.L for the long words and FILL.W/FILL.B
// for what is left at the end, each FILL sent in the frame that brings the completion of the
// write before it, then WDREG/WAREG for the registers in the same way and one NOP: 3 frames
// per long word. The bytes reach memory in address order. The response of the first write
// that failed, 0 when all were written. A name that is not in regnames: BCM_UNKNOWN_REG,
// nothing sent.
uint32_t BCM_WriteBlock(uint32_t adr, const uint8_t *data, uint32_t len, const char *const *names,
                        const uint32_t *values, uint32_t count);
// As BCM_WriteBlock, with GO in place of the last NOP (in the frame that brings the last
// write's completion): the target runs from its PC once all is written. 0 when the target
// took the GO.
uint32_t BCM_WriteBlockGo(uint32_t adr, const uint8_t *data, uint32_t len, const char *const *names,
                          const uint32_t *values, uint32_t count);
// BCM_WriteBytes, then BCM_WrRegs and BCM_Go, in one batched operation with their frames:
// the response of the first byte that failed (nothing more is sent then), else GO's answer
// as BCM_Go gives it (the register set-up's own failures are not returned, as a caller of
// BCM_WrRegs and BCM_Go in turn does not stop at them). On a USB cable three transfers
// instead of five: the one entry for a block handed to a driver with its registers and GO.
uint32_t BCM_WriteBytesRegsGo(uint32_t adr, const uint8_t *data, uint32_t len,
                              const char *const *names, const uint32_t *values, uint32_t count);
// One READ.B at adr, then a DUMP.B for each further byte, each compared with expected, up to
// the first byte that differs. same receives the number of equal bytes before it and found
// the byte read there (when same < len and 0 is returned); the response of the read that
// failed, or 0.
uint32_t BCM_CompareBytes(uint32_t adr, uint32_t len, const uint8_t *expected, uint32_t *same,
                          uint8_t *found);
// BCM_WrReg for each of count (at most 8) registers in turn, each going on when one before it
// failed; the last one's response. A name that is not in regnames: BCM_UNKNOWN_REG for the
// whole run, with the registers before it written.
uint32_t BCM_WrRegs(const char *const *names, const uint32_t *values, uint32_t count);

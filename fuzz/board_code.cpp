// Code for the board's CPU: the input's bytes, as big-endian words, run as a flash driver's
// code would, in the external RAM behind two ordinary instructions (so that every word may
// stand in the middle of a block), with BGND behind them and every vector at a handler that
// enters background mode. fuzz/board_code.dict holds the CPU32's own words and the ones that
// the board takes over; the seeds are the sample driver's code and words that once failed.
//
// Properties:
//   - no word, wherever it stands and whatever follows it, crashes or hangs the board: the
//     code ends in background mode (BGND, an exception through the handler, a double bus
//     fault) or runs until the host's BKPT stops it;
//   - afterwards the target is in background mode and not halted.
//
// A reset sets SR, VBR, SSP and PC but leaves SFC and DFC as the code before it left them, so
// each input starts as a debug host takes a target over: reset, stop, both function codes at
// supervisor data (5), the watchdog off. The seed dfc_cpu_space leaves DFC at CPU space (7),
// where every background write ends in a bus error. The external RAM and the flash still
// outlive an input, so a failure may be the work of one before it: the last inputs are
// written beside the artifact (InputHistory, fuzz_support.h) for a replay of the sequence.
#include "bgndcom.h"
#include "bgndio.h"
#include "board.h"
#include "lpt_sim.h"

#include "fuzz_support.h"

#include <cstdlib>

namespace {

constexpr uint32_t kCode = 0x100000;     // the input, behind the two instructions before it
constexpr uint32_t kCodeMax = 0x8000;    // bytes of it at most
constexpr uint32_t kData = 0x110000;     // where every address register points
constexpr uint32_t kHandler = 0x120000;  // every vector: bgnd
constexpr uint32_t kVbr = 0x130000;
constexpr uint32_t kStack = 0x138000;
constexpr uint16_t BGND = 0x4AFA;
constexpr uint32_t kSypcr = 0xFFFA21;
constexpr uint32_t kSupervisorData = 5;

sim::Board *board;
InputHistory history;  // the board outlives an input

void put(uint32_t adr, uint16_t w) {
    FUZZ_CHECK(board->write16(adr, w));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    history.start(*argc, *argv);
    setenv("KAVLO_LPT1", "sim", 1);
    unsetenv("KAVLO_SIM_FLASH");
    unsetenv("KAVLO_SIM_FAULT");
    FUZZ_CHECK(bdm_init(0, 0) == 0);
    board = lpt_sim_board();
    FUZZ_CHECK(board != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    history.next(data, size);
    // A target fresh from its reset and taken over, whatever the input before did.
    bdm_reset();
    FUZZ_CHECK(bdm_stop() == BDM_CMD_COMPLETE);
    FUZZ_CHECK(BCM_WrReg("SFC", kSupervisorData) == 0);
    FUZZ_CHECK(BCM_WrReg("DFC", kSupervisorData) == 0);
    FUZZ_CHECK(BCM_WriteByte(kSypcr, 0x00) == 0);
    put(kHandler, BGND);
    for (uint32_t v = 0; v < 256; ++v) {
        put(kVbr + 4 * v, uint16_t(kHandler >> 16));
        put(kVbr + 4 * v + 2, uint16_t(kHandler));
    }
    uint32_t bytes = size < kCodeMax ? uint32_t(size) & ~1u : kCodeMax;
    put(kCode, 0x7001);      // moveq #1,d0
    put(kCode + 2, 0x5281);  // addq.l #1,d1
    for (uint32_t i = 0; i < bytes; i += 2)
        put(kCode + 4 + i, uint16_t(data[i] << 8 | data[i + 1]));
    put(kCode + 4 + bytes, BGND);

    sim::Cpu &cpu = board->cpu();
    cpu.d.fill(0);
    cpu.a.fill(kData);
    cpu.a[7] = cpu.ssp = kStack;
    cpu.usp = kStack - 0x1000;
    cpu.pc = kCode;
    cpu.sr = 0x2700;
    cpu.vbr = kVbr;
    FUZZ_CHECK(BCM_Go() == BDM_CMD_COMPLETE);
    int polls = 0;
    while (BCM_Running() == 1 && polls < 2000) ++polls;
    if (polls == 2000) FUZZ_CHECK(BCM_Stop() == BDM_CMD_COMPLETE);
    FUZZ_CHECK(board->in_background());
    FUZZ_CHECK(!board->halted());
    return 0;
}

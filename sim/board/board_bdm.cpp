// The target's background debug serial interface: bits in on DSI, answers out on DSO one
// frame late, and the commands that a complete frame starts.
#include "board_state.h"
#include "board_cpu.h"

#include <algorithm>

namespace sim {

// ---- bits and frames ----

// The bit the target shows on DSO now: the next bit of the answer being shifted out.
bool Board::State::dso() const {
    if (run != RunState::Background || !powered()) return false;
    return (serial.out.word >> (16 - serial.bits_in)) & 1;
}

// A rising edge of DSCLK: the target latches DSI. The 17th bit completes the frame.
void Board::State::clock_released(bool dsi, bool step_active) {
    serial.shift_in = ((serial.shift_in << 1) | (dsi ? 1 : 0)) & 0x1FFFF;
    if (++serial.bits_in < 17) return;
    serial.bits_in = 0;
    frames++;
    frame_received(uint16_t(serial.shift_in), step_active);
    if (run != RunState::Background) return;
    if (serial.out_ignores_word) {
        // This frame carried a bus error or illegal command: its word was ignored, and the
        // next frame answers "not ready", after which a command is taken again.
        serial.answers.clear();
        serial.out = {kNotReady, true};
        serial.out_ignores_word = false;
        return;
    }
    if (serial.answers.empty()) {
        serial.out = {kComplete, true};
    } else {
        serial.out = serial.answers.front();
        serial.answers.pop_front();
    }
    serial.out_ignores_word =
        serial.out.last && (serial.out.word == kBusError || serial.out.word == kIllegal);
}

void Board::State::frame_received(uint16_t word, bool step_active) {
    if (serial.out_ignores_word) return;
    if (serial.operands_needed > 0) {
        serial.operands[serial.operands_have++] = word;
        if (serial.operands_have < serial.operands_needed)
            answer(kNotReady, false);
        else if (serial.command == bdm::kCall)
            call(step_active);
        else
            execute();
    } else if (serial.out.last) {
        start_command(word, step_active);
    }
    // otherwise the word came while the target was not ready or still answering: a filler
}

void Board::State::answer(uint32_t word, bool last) {
    serial.answers.push_back({word, last});
}

void Board::State::answer_not_ready(uint32_t polls) {
    for (uint32_t i = 0; i < polls; ++i) answer(kNotReady, false);
}

// ---- commands ----

namespace {

// Operand size of a memory command word: bits 7-6 are 00 byte, 01 word, 10 long.
int operand_size(uint16_t word) {
    switch (word & bdm::kSizeMask) {
        case bdm::kSizeByte:
            return 1;
        case bdm::kSizeWord:
            return 2;
        case bdm::kSizeLong:
            return 4;
        default:
            return 0;
    }
}

bool is_memory_command(uint16_t word) {
    uint16_t op = word & bdm::kMemoryOpMask;
    return (op == bdm::kRead || op == bdm::kWrite || op == bdm::kDump || op == bdm::kFill) &&
           operand_size(word) != 0;
}

// System registers of RSREG/WSREG by their number in the command word.
uint32_t *system_register(Cpu &cpu, unsigned r) {
    switch (r) {
        case 0x0:
            return &cpu.pc;  // RPC, the return PC
        case 0x1:
            return &cpu.pcc;  // current instruction PC
        case 0x8:
            return &cpu.atemp;  // temporary of the exception processing
        case 0x9:
            return &cpu.far;  // fault address
        case 0xA:
            return &cpu.vbr;
        case 0xB:
            return &cpu.sr;
        case 0xC:
            return &cpu.usp;
        case 0xD:
            return &cpu.ssp;
        case 0xE:
            return &cpu.sfc;
        case 0xF:
            return &cpu.dfc;
        default:
            return nullptr;
    }
}

// The CPU32's status register: T1 T0 S 0 0 I2 I1 I0, 0 0 0 X N Z V C. The bits it does not
// implement read 0 (recalled for the bit pattern).
constexpr uint32_t kSrImplemented = 0xE71F;

// The width of a system register: SR 16 bits (of which the implemented ones), SFC and DFC 3
// bits, the others 32.
uint32_t register_mask(const Cpu &cpu, const uint32_t *reg) {
    if (reg == &cpu.sr) return kSrImplemented;
    if (reg == &cpu.sfc || reg == &cpu.dfc) return 0x7;
    return 0xFFFFFFFF;
}

bool supervisor(const Cpu &cpu) {
    return cpu.sr & 0x2000;
}

}  // namespace

void Board::State::start_command(uint16_t word, bool step_active) {
    serial.command = word;
    serial.operands_have = 0;
    serial.operands_needed = 0;

    if (word == bdm::kNop) {
        answer(kComplete, true);
        return;
    }
    if (word == bdm::kGo) {
        log.push_back({word, 0, cpu.pc, 0});
        resume(step_active);
        return;
    }
    if (word == bdm::kCall) {  // the address
        serial.operands_needed = 2;
        answer(kNotReady, false);
        return;
    }
    if (word == bdm::kRst) {
        log.push_back({word, 0, 0, kComplete});
        reset_peripherals();
        answer(kComplete, true);
        return;
    }
    if (is_memory_command(word)) {
        int size = operand_size(word);
        switch (word & 0xFF00) {
            case bdm::kRead:
                serial.operands_needed = 2;
                break;  // address
            case bdm::kWrite:
                serial.operands_needed = size == 4 ? 4 : 3;
                break;  // address, data
            case bdm::kFill:
                serial.operands_needed = size == 4 ? 2 : 1;
                break;  // data
            case bdm::kDump:
                execute();
                return;
        }
        answer(kNotReady, false);
        return;
    }
    uint16_t group = word & bdm::kRegGroupMask;
    unsigned r = word & 0x000F;
    bool known =
        group == bdm::kWriteDataReg || group == bdm::kReadDataReg ||
        ((group == bdm::kWriteSysReg || group == bdm::kReadSysReg) && system_register(cpu, r));
    if (!known) {
        log.push_back({word, 0, 0, kIllegal});
        answer(kIllegal, true);
        return;
    }
    if (group == bdm::kWriteDataReg || group == bdm::kWriteSysReg) {  // the value
        serial.operands_needed = 2;
        answer(kNotReady, false);
        return;
    }
    execute();  // RDREG/RAREG, RSREG
}

// The command word and all its operands are in: carry it out and queue its answer.
void Board::State::execute() {
    uint16_t word = serial.command;
    serial.operands_needed = 0;

    if (is_memory_command(word)) {
        int size = operand_size(word);
        uint16_t kind = word & 0xFF00;
        uint32_t adr, value = 0;
        int next = 0;
        // READ and WRITE set the pointer behind their operand; DUMP and FILL access the
        // pointer, then advance it by their own operand size.
        if (kind == bdm::kRead || kind == bdm::kWrite) {
            adr = uint32_t(serial.operands[0]) << 16 | serial.operands[1];
            next = 2;
        } else {
            adr = serial.block_pointer;
        }
        serial.block_pointer = adr + uint32_t(size);
        bool writing = kind == bdm::kWrite || kind == bdm::kFill;
        if (writing) {
            value = size == 4 ? uint32_t(serial.operands[next]) << 16 | serial.operands[next + 1]
                              : serial.operands[next] & (size == 1 ? 0xFF : 0xFFFF);
        }
        // Function code 7 is CPU space, where nothing on this board answers.
        bool cpu_space = (writing ? cpu.dfc : cpu.sfc) == 7;
        bool ok = !cpu_space &&
                  (writing ? write(adr, size, value, time_ns) : read(adr, size, value, time_ns));
        answer_not_ready(memory_not_ready);
        uint32_t result;
        if (!ok) {
            result = kBusError;
            answer(kBusError, true);
        } else if (writing) {
            result = kComplete;
            answer(kComplete, true);
        } else if (size == 4) {
            result = value;
            answer(value >> 16, false);
            answer(value & 0xFFFF, true);
        } else {
            result = value;
            answer(value, true);
        }
        log.push_back({word, adr, value, result});
        return;
    }

    unsigned r = word & 0x000F;
    uint16_t group = word & bdm::kRegGroupMask;
    bool system = group == bdm::kWriteSysReg || group == bdm::kReadSysReg;
    uint32_t *reg = system ? system_register(cpu, r) : r < 8 ? &cpu.d[r] : &cpu.a[r - 8];
    answer_not_ready(register_not_ready);
    if (group == bdm::kWriteDataReg || group == bdm::kWriteSysReg) {  // write
        uint32_t value =
            (uint32_t(serial.operands[0]) << 16 | serial.operands[1]) & register_mask(cpu, reg);
        uint32_t old_sr = cpu.sr;
        *reg = value;
        bool s = supervisor(cpu);
        if (reg == &cpu.a[7]) (s ? cpu.ssp : cpu.usp) = value;
        if (reg == &cpu.ssp && s) cpu.a[7] = value;
        if (reg == &cpu.usp && !s) cpu.a[7] = value;
        if (reg == &cpu.sr && ((old_sr ^ value) & 0x2000)) cpu.a[7] = s ? cpu.ssp : cpu.usp;
        answer(kComplete, true);
        log.push_back({word, 0, value, kComplete});
    } else {  // read
        uint32_t value = *reg & register_mask(cpu, reg);
        answer(value >> 16, false);
        answer(value & 0xFFFF, true);
        log.push_back({word, 0, value, value});
    }
}

// CALL: the return PC goes onto the active stack as a long word (A7 - 4), the PC becomes the
// address, and the target runs as after GO, to come back with BGND. The documented behaviour
// as far as we know it; when the stack write ends in a bus error, CALL answers bus error and
// changes nothing (the board's choice: no reference at hand says what the chip does then).
void Board::State::call(bool step_active) {
    serial.operands_needed = 0;
    uint32_t target = uint32_t(serial.operands[0]) << 16 | serial.operands[1];
    uint32_t sp = cpu.a[7] - 4;
    if (!write(sp, 4, cpu.pc, time_ns)) {
        log.push_back({bdm::kCall, sp, target, kBusError});
        answer_not_ready(memory_not_ready);
        answer(kBusError, true);
        return;
    }
    cpu.a[7] = sp;
    (supervisor(cpu) ? cpu.ssp : cpu.usp) = sp;
    cpu.pc = target;
    log.push_back({bdm::kCall, sp, target, 0});
    resume(step_active);
}

// RST: the SIM drives the RESET line for 512 clocks of the clock it runs at; the CPU is not
// reset and stays in background mode. The line reads asserted meanwhile (a line check in
// that time finds the reset). What the line reaches on this board is the flash chip's RESET#,
// when the board wires it (BoardConfig::flash_reset): the chip is reset at the pulse's start.
// Whether the MCU's own modules follow the pulse is not modelled: they keep their state. The
// command answers "complete" at once.
void Board::State::reset_peripherals() {
    rst_pulse_end = reset_stretch_end(time_ns, integration.clock_hz(time_ns));
    if (config.flash_reset) chip.reset(time_ns);
}

}  // namespace sim

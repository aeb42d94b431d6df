// The flash driver as the simulated board plays it: when the target is resumed at the start
// of a valid driver image in internal RAM (see flashdrv_image.h), or at the driver's stop
// address after that, the board carries out the mailbox command in D0 on its NOR flash.
//
//   first start  D0 = 0 (fault "drvstart": D0 = 7)
//   1 start      opens a job; D1 = buffer length (fault "buffer=N": N), A0 = buffer address
//   2 stop       closes the job
//   0x10 erase   every flash byte 0xFF (fault "erase": fails, flash unchanged)
//   0x21 program D1 bytes from RAM at A1 into flash from A0; programming only clears bits
//
// D0 afterwards: 0 success, else one of the DriverResult codes below. Fault "stuck=ADDR":
// the flash byte at ADDR never changes, and the driver does not notice.
#include "flashdrv.h"

#include "board.h"
#include "faults.h"
#include "flashdrv_file.h"
#include "flashdrv_image.h"

#include <cstdlib>
#include <map>
#include <memory>

namespace sim {
namespace {

enum DriverResult : uint32_t {
    kOk = 0,
    kUnknownCommand = 1,
    kNoJob = 2,          // erase or program outside a start ... stop job
    kEraseFailed = 3,
    kOutsideFlash = 4,   // a byte to program lies outside the flash
    kNotErased = 5,      // a byte would need a bit set
    kBufferFault = 6,    // reading the bytes to program ended in a bus error
    kStartFailed = 7,
    kCrashed = 0xFFFFFFFF,  // no valid image, or a stack outside the RAM: the CPU faulted
};

constexpr uint32_t kCmdStart = 0x01, kCmdStop = 0x02, kCmdErase = 0x10, kCmdProgram = 0x21;

class FlashDriver : public Firmware {
public:
    explicit FlashDriver(Board &board) : board_(board)
    {
        if (auto stuck = board.fault_value("stuck"))
            stuck_ = parse_number(*stuck);
        if (auto len = board.fault_value("buffer"))
            buffer_override_ = parse_number(*len);
    }

    std::optional<uint32_t> resume(Board &board) override
    {
        Cpu &cpu = board.cpu();
        if (!board.iram_enabled())
            return std::nullopt;
        uint32_t base = board.iram_base();
        if (cpu.pc - base >= kIramSize)
            return std::nullopt;  // not in the driver's RAM: nothing of ours runs there

        fdrv::Header h;
        if (!valid_image(board.iram().data(), h) || !stack_in_ram(cpu.a[7], base, h)) {
            cpu.d[0] = kCrashed;
            return 0;
        }
        uint32_t stop_pc = base + h.stop_offset;
        uint32_t polls = 0;
        if (cpu.pc == base) {
            started_ = true;
            job_open_ = false;
            cpu.d[0] = board.has_fault("drvstart") ? kStartFailed : kOk;
            polls = h.command_polls;
        } else if (started_ && cpu.pc == stop_pc) {
            polls = command(cpu, base, h);
        } else {
            cpu.d[0] = kCrashed;  // resumed in the middle of the code
            return 0;
        }
        cpu.pc = stop_pc;
        return polls;
    }

private:
    static bool valid_image(const uint8_t *ram, fdrv::Header &h)
    {
        if (fdrv::get16(ram) != fdrv::kBraOverHeader)
            return false;
        for (int i = 0; i < 4; i++)
            if (ram[2 + i] != fdrv::kMagic[i])
                return false;
        if (fdrv::get16(ram + 6) != fdrv::kVersion)
            return false;
        h.length = fdrv::get16(ram + 8);
        if (h.length < fdrv::kHeaderSize || h.length > kIramSize)
            return false;
        if (fdrv::image_crc(ram, h.length) != fdrv::get32(ram + fdrv::kCrcOffset))
            return false;
        h.buffer_offset = fdrv::get16(ram + 0x0A);
        h.buffer_length = fdrv::get16(ram + 0x0C);
        h.stop_offset = fdrv::get16(ram + 0x0E);
        h.erase_polls = fdrv::get32(ram + 0x10);
        h.command_polls = fdrv::get16(ram + 0x14);
        h.program_polls = fdrv::get16(ram + 0x16);
        h.program_polls_per_256 = fdrv::get16(ram + 0x18);
        return h.stop_offset > fdrv::kHeaderSize && h.stop_offset < h.length;
    }

    // The driver's stack grows down from A7; it must have room above the image.
    static bool stack_in_ram(uint32_t a7, uint32_t base, const fdrv::Header &h)
    {
        return a7 >= base + h.length + 16 && a7 <= base + kIramSize && (a7 & 1) == 0;
    }

    uint32_t command(Cpu &cpu, uint32_t base, const fdrv::Header &h)
    {
        uint32_t code = cpu.d[0];
        switch (code) {
        case kCmdStart:
            job_open_ = true;
            cpu.d[1] = buffer_override_ ? *buffer_override_ : h.buffer_length;
            cpu.a[0] = base + h.buffer_offset;
            cpu.d[0] = kOk;
            return h.command_polls;
        case kCmdStop:
            cpu.d[0] = job_open_ ? kOk : kNoJob;
            job_open_ = false;
            return h.command_polls;
        case kCmdErase:
            cpu.d[0] = job_open_ ? erase() : kNoJob;
            return h.erase_polls;
        case kCmdProgram: {
            uint32_t count = cpu.d[1];
            cpu.d[0] = job_open_ ? program(cpu.a[0], count, cpu.a[1]) : kNoJob;
            uint64_t polls = h.program_polls + uint64_t(count) * h.program_polls_per_256 / 256;
            return static_cast<uint32_t>(polls > 0xFFFFFFFFu ? 0xFFFFFFFFu : polls);
        }
        default:
            cpu.d[0] = kUnknownCommand;
            return h.command_polls;
        }
    }

    uint32_t erase()
    {
        if (board_.has_fault("erase"))
            return kEraseFailed;
        auto &flash = board_.flash();
        for (uint32_t a = 0; a < kFlashSize; a++)
            if (a != stuck_)
                flash[a] = 0xFF;
        return kOk;
    }

    uint32_t program(uint32_t dest, uint32_t count, uint32_t src)
    {
        // A program of 0 bytes has no byte outside the flash, wherever it points: the
        // programmer flushes an empty block at the address its last block had, which may be
        // the refused block of an earlier file.
        if (count == 0)
            return kOk;
        uint32_t offset = dest - kFlashBase;  // wraps for addresses below the flash
        if (offset > kFlashSize || count > kFlashSize - offset)
            return kOutsideFlash;
        auto &flash = board_.flash();
        for (uint32_t i = 0; i < count; i++) {
            uint8_t value = 0;
            if (!board_.read8(src + i, value))
                return kBufferFault;
            uint32_t a = offset + i;
            if (a == stuck_)
                continue;
            if (value & ~flash[a])
                return kNotErased;
            flash[a] &= value;
        }
        return kOk;
    }

    Board &board_;
    std::optional<uint32_t> stuck_;
    std::optional<uint32_t> buffer_override_;
    bool started_ = false;
    bool job_open_ = false;
};

struct Attached {
    std::unique_ptr<FlashDriver> driver;
    std::unique_ptr<FlashFile> file;
};
std::map<Board *, Attached> attached;

}  // namespace

// Throws std::runtime_error when KAVLO_SIM_FLASH names a file that cannot be the flash.
void attach_flash_driver(Board &board)
{
    Attached a;
    if (const char *path = std::getenv("KAVLO_SIM_FLASH"); path && *path) {
        a.file = std::make_unique<FlashFile>(path);
        a.file->load(board.flash());
    }
    a.driver = std::make_unique<FlashDriver>(board);
    board.set_firmware(a.driver.get());
    attached[&board] = std::move(a);
}

// May run from a signal handler: it only writes the file and frees nothing.
bool detach_flash_driver(Board &board)
{
    auto it = attached.find(&board);
    if (it == attached.end() || !it->second.driver)
        return true;
    board.set_firmware(nullptr);
    return !it->second.file || it->second.file->store(board.flash());
}

}  // namespace sim

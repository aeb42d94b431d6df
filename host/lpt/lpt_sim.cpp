// Backend: the simulated board in the same process, a row of the port layer's table that this
// file adds where a program links it (host_lpt_sim). It builds the board and the parallel
// cable's model in front of its connector (SimTarget), whose registers the sim ports reach, and
// for "ftdi:sim" the model of the USB cable in front of the same connector. It counts delay
// units instead of waiting, and its clock is the board's simulated time. The board is made
// from the settings that the port layer read from the environment (SimSettings):
//   KAVLO_SIM_FAULT     the fault list
//   KAVLO_SIM_FLASH     file that keeps the flash array between runs
//   KAVLO_SIM_ERASE_MS  the chip's erase time in milliseconds (chip erase, and per sector),
//                       instead of the data sheet's typical 8 s and 1 s
//   KAVLO_SIM_FLASH_TIMES  "typ" (the default) or "max": the chip takes the data sheet's
//                       maximum times (FlashTimes::maximum: from KAVLO_SIM_ERASE_MS too)
//   KAVLO_SIM_FLASH_RESET  "1" (the default): the chip's RESET# follows the reset line, so a
//                       reset returns it to reading the array; "0": it is not wired
//   KAVLO_SIM_MODCLK    the MC68332's MODCLK pin: 1 high (the default), 0 low; the
//                       watchdog's timeout after reset is 15.6 ms either way
#include "lpt_sim.h"

#include "board_probe.h"
#include "flashdrv_file.h"
#include "ftdi_device.h"
#include "lpt_cable.h"
#include "lpt_port.h"
#include "program_name.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>

namespace host {
namespace {

sim::BoardConfig config_of(const SimSettings &settings) {
    sim::BoardConfig config;
    config.faults = settings.faults;
    config.flash_file = settings.flash_file;
    const std::string &erase = settings.erase_ms;
    if (!erase.empty()) {
        auto ms = sim::parse_number(erase);
        if (!ms)
            throw std::invalid_argument("KAVLO_SIM_ERASE_MS: \"" + erase +
                                        "\" is not a number of milliseconds");
        config.flash_times.chip_erase_ns = uint64_t(*ms) * 1'000'000;
        config.flash_times.sector_erase_ns = uint64_t(*ms) * 1'000'000;
    }
    const std::string &times = settings.flash_times;
    if (times == "max")
        config.flash_times = sim::FlashTimes::maximum(config.flash_times);
    else if (!times.empty() && times != "typ")
        throw std::invalid_argument("KAVLO_SIM_FLASH_TIMES: \"" + times +
                                    "\" is neither typ nor max");
    const std::string &reset = settings.flash_reset;
    if (reset == "0" || reset == "1")
        config.flash_reset = reset == "1";
    else if (!reset.empty())
        throw std::invalid_argument("KAVLO_SIM_FLASH_RESET: \"" + reset + "\" is neither 1 nor 0");
    const std::string &modclk = settings.modclk;
    if (modclk == "0")
        config.modclk = false;
    else if (!modclk.empty() && modclk != "1")
        throw std::invalid_argument("KAVLO_SIM_MODCLK: \"" + modclk +
                                    "\" is not 0 (MODCLK low) or 1 (high)");
    return config;
}

sim::BoardConfig with_faults(const std::string &faults) {
    sim::BoardConfig config;
    config.faults = faults;
    return config;
}

}  // namespace

SimTarget::SimTarget(const sim::BoardConfig &config)
    : board(config), cable(board.connector(), !probe.faults().has("nobdm")) {}

SimTarget::SimTarget(const std::string &faults) : SimTarget(with_faults(faults)) {}

const sim::PortCounts &SimTarget::counts() {
    sim::PortCounts &counts = cable.counts();
    counts.frames = probe.frames() - frames_before_;
    return counts;
}

void SimTarget::reset_counts() {
    cable.counts() = {};
    frames_before_ = probe.frames();
}

namespace {

struct SimBoard {
    SimTarget target;
    int open_ports = 0;
    std::atomic<bool> written{false};
    explicit SimBoard(const sim::BoardConfig &config) : target(config) {}
    ~SimBoard() { write_back(); }
    // Writes the flash back to its file, once. Safe in a signal handler: the board's
    // store allocates nothing. The signals wait from before the decision to write until the
    // file is in place, so that a second signal's handler either does the whole write-back
    // itself or comes after it.
    bool write_back() noexcept {
        SignalsHeld held;
        if (written.exchange(true)) return true;
        return target.board.store_flash();
    }
};

std::weak_ptr<SimBoard> the_board;

class SimPort : public Port {
public:
    explicit SimPort(std::shared_ptr<SimBoard> board) : b_(std::move(board)) { b_->open_ports++; }
    ~SimPort() override { release(); }
    void write_data(uint8_t value) override { b_->target.cable.write_data(value); }
    uint8_t read_status() override { return b_->target.cable.read_status(); }
    uint8_t read_control() override { return b_->target.cable.read_control(); }
    void write_control(uint8_t value) override { b_->target.cable.write_control(value); }
    void wait(uint32_t units) override { b_->target.cable.wait(units); }
    uint64_t clock_us() override { return b_->target.probe.now_us(); }
    bool release() noexcept override {
        if (released_.exchange(true)) return true;
        write_control(0x08);
        return --b_->open_ports > 0 || b_->write_back();
    }
    // The board may be in the middle of an access: only its flash is written back (unless
    // that is done already; a release on the main flow may have begun without it).
    void release_from_signal() noexcept override {
        released_.store(true);
        b_->write_back();
    }

private:
    std::shared_ptr<SimBoard> b_;
    std::atomic<bool> released_{false};
};

}  // namespace

// The settings make the board when no sim port is open; otherwise the open board is shared.
std::unique_ptr<Port> open_sim(uint16_t lpt, const SimSettings &settings) {
    std::shared_ptr<SimBoard> board = the_board.lock();
    if (!board) {
        if (settings.flash_file_set && settings.flash_file.empty())
            std::fprintf(stderr,
                         "%s: KAVLO_SIM_FLASH is empty: the simulated flash starts erased and is "
                         "not kept (name a file, or unset it)\n",
                         host::program_name());
        try {
            board = std::make_shared<SimBoard>(config_of(settings));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s: LPT%u: %s\n", host::program_name(), lpt, e.what());
            return nullptr;
        }
        the_board = board;
    }
    return std::make_unique<SimPort>(std::move(board));
}

}  // namespace host

host::SimTarget *lpt_sim_open(uint16_t port, const sim::BoardConfig &config) {
    lpt_release_all();
    std::shared_ptr<host::SimBoard> board;
    try {
        board = std::make_shared<host::SimBoard>(config);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: LPT%u: %s\n", host::program_name(), port, e.what());
        return nullptr;
    }
    host::the_board = board;
    host::adopt_register_port(port, std::make_unique<host::SimPort>(board));
    return &board->target;
}

namespace host {

namespace {

// "ftdi:sim": the MPSSE model in front of the board of the sim ports.
// KAVLO_SIM_USB_ROUND_TRIP_US sets what a USB round trip costs the model (125 us by default).
ModelOpened open_ftdi_model(uint16_t lpt, const SimSettings &sim) {
    auto round_trip = sim.usb_round_trip_us.empty() ? std::optional<uint32_t>(125)
                                                    : sim::parse_number(sim.usb_round_trip_us);
    if (!round_trip || *round_trip == 0 || *round_trip > 1'000'000) {
        std::fprintf(stderr,
                     "%s: KAVLO_SIM_USB_ROUND_TRIP_US: \"%s\" is not a number of "
                     "microseconds from 1 to 1000000\n",
                     program_name(), sim.usb_round_trip_us.c_str());
        return {};
    }
    ModelOpened model;
    model.board = open_sim(lpt, sim);
    if (!model.board) return {};
    model.device = ftdi::open_model(*lpt_sim_board(), *round_trip);
    return model;
}

Opened open_sim_backend(uint16_t lpt, const std::string &, const PortSettings &settings,
                        uint16_t &handle) {
    return with_parallel_cable(open_sim(lpt, settings.sim), handle);
}

// The rows this file adds to the port layer's table, as the program links it.
[[maybe_unused]] const bool kRegistered =
    add_backend("sim", open_sim_backend) && set_ftdi_model(open_ftdi_model);

}  // namespace

}  // namespace host

host::SimTarget *lpt_sim_target() {
    std::shared_ptr<host::SimBoard> board = host::the_board.lock();
    return board ? &board->target : nullptr;
}

sim::Board *lpt_sim_board() {
    host::SimTarget *target = lpt_sim_target();
    return target ? &target->board : nullptr;
}

// Backend: the USB debug cable, "ftdi[:QUALIFIERS]" (host/ftdi/). A port of the port layer
// like the others (claimed at the first lookup, released at exit and on signals), but it
// offers the link operations of lpt_link.h instead of registers. "ftdi:sim" puts the MPSSE
// model in front of the simulated board, made from the same settings as a "sim" port (and
// shared with one). KAVLO_SIM_USB_ROUND_TRIP_US sets what a USB round trip costs the model
// (125 us by default).
#include "lpt_link.h"
#include "lpt_port.h"
#include "lpt_sim.h"

#include "faults.h"
#include "ftdi_device.h"
#include "ftdi_link.h"
#include "program_name.h"

#include <cstdio>

namespace host {

namespace {

class FtdiPort : public Port {
public:
    FtdiPort(std::unique_ptr<ftdi::Device> device, uint32_t khz, std::unique_ptr<Port> board)
        : link_(std::move(device), khz), board_(std::move(board)) {}
    ~FtdiPort() override { release(); }
    // No registers: bgndio uses the link operations.
    void write_data(uint8_t) override {}
    uint8_t read_status() override { return 0; }
    uint8_t read_control() override { return 0; }
    void write_control(uint8_t) override {}
    void wait(uint32_t units) override {
        link_.pause_us((uint64_t(units) * kDelayUnitNs + 999) / 1000);
    }
    uint64_t clock_us() override { return link_.clock_us(); }
    bool release() noexcept override {
        if (released_) return true;
        released_ = true;
        link_.close();
        return !board_ || board_->release();
    }
    void release_from_signal() noexcept override {
        if (board_) board_->release_from_signal();
    }
    ftdi::Link &link() { return link_; }
    bool reported = false;

private:
    ftdi::Link link_;
    std::unique_ptr<Port> board_;  // ftdi:sim: the board's own port, for its release
    bool released_ = false;
};

FtdiPort *link_of(uint16_t base) {
    return dynamic_cast<FtdiPort *>(open_port_of(base));
}

}  // namespace

std::unique_ptr<Port> open_ftdi(uint16_t lpt, const std::string &setting, const SimSettings &sim) {
    std::string error;
    auto sel = ftdi::parse_selection(setting, error);
    if (!sel) {
        std::fprintf(stderr, "%s: LPT%u: %s\n", program_name(), lpt, error.c_str());
        return nullptr;
    }
    std::unique_ptr<ftdi::Device> device;
    std::unique_ptr<Port> board;
    if (sel->sim) {
        auto round_trip = sim.usb_round_trip_us.empty() ? std::optional<uint32_t>(125)
                                                        : sim::parse_number(sim.usb_round_trip_us);
        if (!round_trip || *round_trip == 0 || *round_trip > 1'000'000) {
            std::fprintf(stderr,
                         "%s: KAVLO_SIM_USB_ROUND_TRIP_US: \"%s\" is not a number of "
                         "microseconds from 1 to 1000000\n",
                         program_name(), sim.usb_round_trip_us.c_str());
            return nullptr;
        }
        board = open_sim(lpt, sim);
        if (!board) return nullptr;
        device = ftdi::open_model(*lpt_sim_board(), *round_trip);
    } else {
        ftdi::OpenFailure why;
        std::string message;
        device = ftdi::open_cable(*sel, why, message);
        if (!device) {
            std::fprintf(stderr, "%s: LPT%u: %s\n", program_name(), lpt, message.c_str());
            return nullptr;
        }
    }
    auto port = std::make_unique<FtdiPort>(std::move(device), sel->khz, std::move(board));
    if (!port->link().start()) {
        std::fprintf(stderr, "%s: LPT%u: the USB debug cable does not answer: %s\n", program_name(),
                     lpt, port->link().error().c_str());
        return nullptr;
    }
    return port;
}

}  // namespace host

using namespace host;

bool lpt_is_link(uint16_t base) {
    return link_of(base) != nullptr;
}

uint32_t lpt_link_frames(uint16_t base, const uint16_t *words, uint32_t count, bool step_last,
                         uint32_t *answers, uint8_t *lines) {
    FtdiPort *p = link_of(base);
    return p ? static_cast<uint32_t>(p->link().frames(words, count, step_last, answers, lines)) : 0;
}

bool lpt_link_lines(uint16_t base, uint8_t *lines) {
    FtdiPort *p = link_of(base);
    if (!p) return false;
    auto value = p->link().read_pins();
    if (value) *lines = *value;
    return value.has_value();
}

bool lpt_link_break(uint16_t base, bool asserted) {
    FtdiPort *p = link_of(base);
    return p && p->link().drive(asserted ? ftdi::pin::kStepInactive : ftdi::pin::kIdle);
}

bool lpt_link_reset(uint16_t base, uint32_t us) {
    FtdiPort *p = link_of(base);
    return p && p->link().reset(us);
}

int lpt_link_wait_freeze(uint16_t base, uint64_t limit_us, void (*each_slice)(), uint8_t *lines,
                         const uint16_t *words, uint32_t count, uint32_t *answers,
                         uint8_t *frame_lines) {
    FtdiPort *p = link_of(base);
    if (!p) return -1;
    std::optional<bool> came = p->link().wait_freeze(limit_us, 1000, each_slice, *lines, words,
                                                     count, answers, frame_lines);
    return came ? (*came ? 1 : 0) : -1;
}

bool lpt_link_clock_bits(uint16_t base, uint16_t count, uint32_t *shift, uint8_t *lines) {
    FtdiPort *p = link_of(base);
    return p && p->link().clock_bits(count, *shift, *lines);
}

bool lpt_link_lost(uint16_t base) {
    FtdiPort *p = link_of(base);
    return !p || p->link().lost();
}

void lpt_link_lost_report(uint16_t base, const char *interrupted, const char *note) {
    FtdiPort *p = link_of(base);
    if (!p || p->reported) return;
    p->reported = true;
    std::fprintf(stderr, "%s: the USB debug cable was lost during %s (%s)%s%s\n", program_name(),
                 interrupted, p->link().error().c_str(), note && *note ? "; " : "",
                 note ? note : "");
}

LptLinkCounts lpt_link_counts(uint16_t base) {
    FtdiPort *p = link_of(base);
    const ftdi::Device::Counts *c = p ? p->link().counts() : nullptr;
    if (!c) return {0, 0, 0, 0};
    return {c->transfers, c->round_trips, c->bytes_out, c->bytes_in};
}

int lpt_link_cables(void (*line)(void *ctx, const char *text), void *ctx, char *error,
                    uint32_t error_size) {
    std::string why;
    std::vector<ftdi::Found> found = ftdi::find_cables(ftdi::Selection{}, why);
    if (!why.empty()) {
        std::snprintf(error, error_size, "%s", why.c_str());
        return -1;
    }
    for (const ftdi::Found &f : found) {
        char id[16];
        std::snprintf(id, sizeof id, "%04x:%04x", f.chip.vid, f.chip.pid);
        const char *use = f.use == ftdi::Found::Use::Free    ? "free"
                          : f.use == ftdi::Found::Use::InUse ? "in use"
                                                             : "no permission";
        std::string text = std::string(id) + " serial \"" + f.serial + "\" product \"" + f.product +
                           "\" at " + f.location + ", " + use + " (" + ftdi::qualifier_of(f) + ")";
        line(ctx, text.c_str());
    }
    return static_cast<int>(found.size());
}

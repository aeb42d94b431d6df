/*
 * Answers the port accesses of one emulated UART from register copies and passes their effects to
 * a line. Raising OUT2 in the modem control register opens that line through the connector;
 * dropping it restores and detaches the line. Received bytes queue in wire_ and move singly into
 * rbr_, where data_ready_ guards the byte until the driver reads it.
 */
#include "pc_uart.h"

#include <string>
#include <utility>

namespace {
constexpr int RBR_THR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6;
constexpr uint8_t DLAB = 0x80, OUT2 = 0x08;
}  // namespace

uint8_t Uart::read(int offset) {
    if (!present()) return 0xFF;
    bool dlab = lcr_ & DLAB;
    switch (offset) {
        case RBR_THR: {
            if (dlab) return dll_;
            // Frees rbr_ only; the next queued byte waits for a later load_next.
            data_ready_ = false;
            return rbr_;
        }
        case IER:
            return dlab ? dlm_ : ier_;
        case IIR:
            return (ier_ & 0x01) && data_ready_ ? 0x04 : 0x01;
        case LCR:
            return lcr_;
        case MCR:
            return mcr_;
        case LSR:
            // The transmitter is always empty: a byte written goes to the device at once.
            return uint8_t(0x60 | (data_ready_ ? 0x01 : 0x00));
        case MSR: {
            uint8_t lines = line_ ? line_->modem_status() : 0x00;
            if (mcr_ & 0x10)  // loopback: RTS->CTS, DTR->DSR, OUT1->RI, OUT2->DCD
                lines = uint8_t((mcr_ & 0x02 ? 0x10 : 0) | (mcr_ & 0x01 ? 0x20 : 0) |
                                (mcr_ & 0x04 ? 0x40 : 0) | (mcr_ & 0x08 ? 0x80 : 0));
            // Changes since the previous read: 0x10 then 0x30 gives delta 0x02 and returns 0x32.
            // The mask leaves out RI, which counts only when it falls.
            uint8_t delta = uint8_t(((lines ^ msr_last_) >> 4) & 0x0B);
            if ((msr_last_ & 0x40) && !(lines & 0x40)) delta |= 0x04;  // trailing edge of RI
            msr_last_ = lines;
            return uint8_t(lines | delta);
        }
        default:
            return 0xFF;
    }
}

void Uart::write(int offset, uint8_t value) {
    bool dlab = lcr_ & DLAB;
    switch (offset) {
        case RBR_THR:
            if (dlab) {
                dll_ = value;
                apply_line_settings();
            } else if (line_) {
                line_->send(value);
            }
            break;
        case IER:
            if (dlab) {
                dlm_ = value;
                apply_line_settings();
            } else {
                ier_ = value & 0x0F;
            }
            break;
        case LCR:
            lcr_ = value;
            if (!(value & DLAB)) apply_line_settings();
            break;
        case MCR:
            set_modem_control(value);
            break;
        default:  // FIFO control, scratch, the read-only registers: nothing to do
            break;
    }
}

void Uart::set_modem_control(uint8_t value) {
    bool was_on = mcr_ & OUT2;
    mcr_ = value & 0x1F;
    if (!was_on && (mcr_ & OUT2))
        open_line();
    else if (was_on && !(mcr_ & OUT2))
        close_line();
    // Comes after the open so that a fresh line gets DTR and RTS at once.
    if (line_) line_->set_modem_lines(mcr_);
}

void Uart::program(uint16_t divisor, uint8_t lcr) {
    dll_ = uint8_t(divisor & 0xFF);
    dlm_ = uint8_t(divisor >> 8);
    lcr_ = lcr;
    apply_line_settings();
}

void Uart::release() {
    set_modem_control(0x00);
}

void Uart::arrive(const uint8_t* bytes, std::size_t n) {
    wire_.insert(wire_.end(), bytes, bytes + n);
    load_next();
}

void Uart::load_next() {
    if (data_ready_ || wire_.empty()) return;
    rbr_ = wire_.front();
    wire_.pop_front();
    // The line may deliver eight bits: 0xC1 is read as 0x41.
    if ((lcr_ & 0x03) == 0x02)  // 7 data bits
        rbr_ &= 0x7F;
    data_ready_ = true;
}

void Uart::apply_line_settings() {
    // With DLAB set the divisor may be half written, so the line waits until it is clear.
    if (line_ && !(lcr_ & DLAB)) line_->configure(divisor(), lcr_);
}

void Uart::open_line() {
    failure_.clear();
    line_ = connector_->open(failure_);
    if (!line_) {
        // Lasts until OUT2 drops; raising it again retries the connector.
        absent_ = true;
        return;
    }
    line_->configure(divisor(), lcr_ & ~DLAB);
    wire_.clear();
    data_ready_ = false;
}

void Uart::close_line() {
    absent_ = false;
    if (!line_) return;
    line_->restore();
    // Not destroyed here: a Tty closes its descriptor in its destructor, so that stays open past
    // this call.
    released_ = std::move(line_);
}

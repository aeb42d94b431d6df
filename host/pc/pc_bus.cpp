/*
 * Routes port accesses to the UARTs and the 8259 and turns the UARTs' interrupt outputs into
 * handler calls. Code that changes a UART does so under io_ and then calls update_lines(), which
 * shows the new output levels to the 8259. deliver() picks up what became pending there and runs
 * the handler holding cpu_ but not io_, so the handler can use the ports itself. A line closed by
 * a port write is parked in released_ until lines_to_poll() or the destructor destroys it.
 */
#include "pc_bus.h"

#include <thread>
#include <unistd.h>

#include "pc_bios.h"

// True while this thread holds cpu_, so a second disable() does not lock twice.
thread_local bool Bus::interrupts_off = false;

Bus::Bus(std::array<std::unique_ptr<SerialConnector>, 4> connectors,
         const std::array<pc_handler, 16>& vectors) {
    for (int i = 0; i < 4; ++i)
        uarts_[i] = std::make_unique<Uart>(bios_serial_ports[i].base, bios_serial_ports[i].irq,
                                           std::move(connectors[i]));
    for (int v = 0; v < 16; ++v) vectors_[v] = vectors[v];
}

// Takes no lock: the Receiver must be gone first, as Machine's member order ensures.
Bus::~Bus() {
    for (auto& u : uarts_) {
        u->release();
        u->take_released();
    }
    released_.clear();
}

Uart* Bus::uart_at(uint16_t port) {
    for (auto& u : uarts_)
        if (port >= u->base() && port < u->base() + 8) return u.get();
    return nullptr;
}

uint8_t Bus::inb(uint16_t port) {
    std::lock_guard lock(io_);
    Uart* u = uart_at(port);
    if (!u || !Uart::transmitter_access(port - u->base(), false)) flush_lines();
    uint8_t value = 0xFF;
    if (port == 0x20) {
        value = pic_.irr;
    } else if (port == 0x21) {
        value = pic_.imr;
    } else if (u) {
        value = u->read(port - u->base());
        // Shown once before load_next() and once after: the 8259 latches rising edges, so a drop
        // and rise between two updates would go unseen.
        update_lines();
        u->load_next();
        update_lines();
    }
    return value;
}

void Bus::outb(uint16_t port, uint8_t value) {
    std::unique_lock lock(io_);
    Uart* u = uart_at(port);
    if (!u || !Uart::transmitter_access(port - u->base(), true)) flush_lines();
    bool opened = false;
    if (port == 0x20) {
        if (value == 0x20) pic_.end_of_interrupt();
    } else if (port == 0x21) {
        pic_.imr = value;
    } else if (u) {
        SerialLine* before = u->line();
        u->write(port - u->base(), value);
        // Kept alive because the receive thread may still be polling its descriptor.
        if (auto t = u->take_released()) released_.push_back(std::move(t));
        update_lines();
        opened = u->line() != before;
    } else {
        return;
    }
    // Decided under io_ but called after unlocking, so the woken thread does not run into the held
    // lock.
    bool kick = wake_ && (pic_.next() >= 0 || !released_.empty() || opened);
    lock.unlock();
    if (kick) wake_();
}

pc_handler Bus::getvect(uint16_t vector) {
    std::lock_guard lock(io_);
    return vectors_[vector & 0xFF];
}

void Bus::setvect(uint16_t vector, pc_handler handler) {
    std::lock_guard lock(io_);
    vectors_[vector & 0xFF] = handler;
}

void Bus::disable() {
    if (interrupts_off) return;
    // Counted before locking, so that deliver() sees the waiter and yields to it.
    ++main_waiting_;
    cpu_.lock();
    --main_waiting_;
    interrupts_off = true;
}

void Bus::enable() {
    if (!interrupts_off) return;
    interrupts_off = false;
    cpu_.unlock();
}

void Bus::deliver() {
    bool delivered = false;
    for (;;) {
        if (interrupts_off) break;  // this thread runs with interrupts disabled
        {
            std::lock_guard lock(io_);
            if (pic_.next() < 0) break;
        }
        // The main code waiting at disable() goes first: a mutex handed straight back to this
        // thread would let a burst from the line fill the ring while the main code never gets
        // to take a byte out of it.
        while (main_waiting_ > 0) std::this_thread::yield();
        cpu_.lock();
        interrupts_off = true;
        pc_handler handler = nullptr;
        {
            std::lock_guard lock(io_);
            // Asked again because the main code may have masked or served the request before cpu_
            // was obtained; handler then stays null and the loop ends.
            int irq = pic_.next();
            if (irq >= 0) {
                pic_.acknowledge(irq);
                // IRQ4 (COM1, COM3) gives vector 0x0C.
                handler = vectors_[0x08 + irq];
            }
        }
        if (handler) handler();
        // False when the handler called enable(): cpu_ is already unlocked then.
        if (interrupts_off) {  // IRET
            interrupts_off = false;
            cpu_.unlock();
        }
        if (!handler) break;
        delivered = true;
    }
    if (delivered) {
        {
            std::lock_guard lock(halt_mutex_);
            ++interrupts_;
        }
        halt_cv_.notify_all();
    }
}

void Bus::halt(std::chrono::milliseconds limit) {
    {
        std::lock_guard io(io_);
        flush_lines();
    }
    std::unique_lock lock(halt_mutex_);
    // Comparing counts ignores spurious wakeups; an interrupt delivered just earlier is missed,
    // and `limit` ends that wait.
    uint64_t seen = interrupts_;
    halt_cv_.wait_for(lock, limit, [&] { return interrupts_ != seen; });
}

// `com` must be 1..4; it is not checked here.
void Bus::program(int com, uint16_t divisor, uint8_t lcr) {
    std::lock_guard lock(io_);
    flush_lines();
    uarts_[com - 1]->program(divisor, lcr);
    update_lines();
}

std::string Bus::port_failure(int com) {
    std::lock_guard lock(io_);
    return com >= 1 && com <= 4 ? uarts_[com - 1]->failure() : std::string();
}

void Bus::arrive(int com, const uint8_t* bytes, std::size_t n) {
    std::lock_guard lock(io_);
    uarts_[com - 1]->arrive(bytes, n);
    update_lines();
}

std::vector<std::pair<int, int>> Bus::lines_to_poll(std::size_t limit) {
    std::lock_guard lock(io_);
    released_.clear();
    std::vector<std::pair<int, int>> lines;
    for (int com = 1; com <= 4; ++com) {
        Uart& u = *uarts_[com - 1];
        // With a limit of 256, a line with 255 bytes waiting is still polled.
        if (u.line() && u.line()->fd() >= 0 && u.waiting() < limit)
            lines.emplace_back(com, u.line()->fd());
    }
    return lines;
}

bool Bus::read_line(int com, int fd, bool readable) {
    std::lock_guard lock(io_);
    Uart& u = *uarts_[com - 1];
    if (!u.line() || u.line()->fd() != fd)
        return true;  // released or replaced meanwhile: not this line's news
    uint8_t buf[256];
    ssize_t n = readable ? ::read(fd, buf, sizeof buf) : -1;
    if (n <= 0) return false;
    u.arrive(buf, std::size_t(n));
    update_lines();
    return true;
}

void Bus::flush_lines() {
    for (auto& u : uarts_)
        if (u->line()) u->line()->flush();
}

// Lines sharing an IRQ are ORed: while COM1 holds IRQ4 high, COM3 adds no new edge. Callers hold
// io_.
void Bus::update_lines() {
    for (int irq : {3, 4}) {
        bool high = false;
        for (auto& u : uarts_) high = high || (u->irq() == irq && u->interrupt_line());
        pic_.set_level(irq, high);
    }
}

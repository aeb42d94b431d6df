// The emulated PC: I/O space, 8259, vector table, interrupt flag, BIOS, clock, and the receive
// thread that turns bytes from the ttys into interrupts.
//
// Interrupt delivery. One receive thread polls the open ttys. A byte read from a tty goes to its
// UART; when the UART's interrupt output rises, the 8259 latches the request. The thread then
// delivers it like the CPU would: it waits until the interrupt flag is set, takes the flag (now
// clear for everybody), acknowledges the line at the 8259 (in service), and calls the handler on
// the line's vector. The interrupt flag is a mutex, `cpu_`: pc_disable() on the main thread
// takes it, pc_enable() gives it back, so a handler never runs while the main code has
// interrupts disabled, and the main code waits at pc_disable() while a handler runs with them
// disabled. A handler that enables interrupts (STI) gives the mutex back early; returning from
// the handler (IRET) restores the flag. Device state (UART registers, 8259, vectors) sits behind
// a second mutex, `io_`, held only inside one port access and never while waiting for `cpu_`,
// so the two cannot deadlock. Everything the handler and the main code share is therefore
// ordered by one of these mutexes (or is atomic in the driver), and there is no data race.
//
// Halt: the main code may wait for the next delivered interrupt (a condition variable the thread
// signals after each handler), for about a millisecond at most.
//
// Test mode replaces the ttys by byte queues and the thread by pc_test_interrupts(), which runs
// the same delivery on the test's thread.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pc.h"
#include "pc_internal.h"
#include "pc_test.h"
#include "pc_uart.h"

namespace {

class Pic {
public:
    uint8_t imr = 0xB8;  // as the BIOS leaves it: timer, keyboard, cascade, IRQ6 open
    uint8_t irr = 0;
    uint8_t isr = 0;
    std::array<bool, 8> level{};

    void set_level(int irq, bool high)
    {
        if (high && !level[irq])
            irr |= uint8_t(1 << irq);  // edge triggered, as the PC programs it
        level[irq] = high;
    }
    // The line the CPU would take now, or -1: the highest-priority request that is unmasked
    // and not shadowed by an interrupt of the same or higher priority in service.
    int next() const
    {
        for (int irq = 0; irq < 8; ++irq) {
            if (isr & (1 << irq))
                return -1;
            if ((irr & ~imr) & (1 << irq))
                return irq;
        }
        return -1;
    }
    void acknowledge(int irq)
    {
        irr &= uint8_t(~(1 << irq));
        isr |= uint8_t(1 << irq);
    }
    void end_of_interrupt()
    {
        for (int irq = 0; irq < 8; ++irq)
            if (isr & (1 << irq)) {
                isr &= uint8_t(~(1 << irq));
                return;
            }
    }
};

void bios_default_irq() { pc_outb(0x20, 0x20); }

template <int N>
void dummy_handler() {}
template <int... N>
constexpr std::array<pc_handler, sizeof...(N)> dummies(std::integer_sequence<int, N...>)
{
    return {&dummy_handler<N>...};
}
constexpr auto dummy_table = dummies(std::make_integer_sequence<int, 16>{});

class Machine {
public:
    Machine(bool test, const pc_serial_devices& chosen, uint16_t equipment = 0) : test_(test)
    {
        static constexpr uint16_t bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
        static constexpr int irqs[] = {4, 3, 4, 3};
        int present = 0;
        for (int i = 0; i < 4; ++i) {
            bool named = !chosen[i].empty();
            std::string dev = test ? std::string() : named ? chosen[i] : "/dev/ttyS" + std::to_string(i);
            struct stat st{};
            if (!test && stat(dev.c_str(), &st) == 0)
                ++present;
            uarts_[i] = std::make_unique<Uart>(bases[i], irqs[i], i + 1, dev, !test && named);
            if (test)
                uarts_[i]->set_test(false);
        }
        equipment_ = test ? equipment : uint16_t((present & 7) << 9);
        vectors_.fill(nullptr);
        for (int v = 0; v < 16; ++v)
            vectors_[v] = test ? dummy_table[v] : nullptr;
        if (!test) {
            vectors_[0x0B] = vectors_[0x0C] = &bios_default_irq;
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) == 0) {
                wake_read_ = fds[0];
                wake_write_ = fds[1];
            }
            sigset_t all, old;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, &old);  // signals belong to the main thread
            thread_ = std::thread([this] { receive_loop(); });
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        }
        start_ = std::chrono::steady_clock::now();
    }

    ~Machine()
    {
        if (thread_.joinable()) {
            stop_ = true;
            wake();
            thread_.join();
        }
        for (auto& u : uarts_) {
            if (u->tty())
                u->write(4, 0x00);  // OUT2 off releases the line
            u->take_released();
        }
        if (wake_read_ >= 0) {
            close(wake_read_);
            close(wake_write_);
        }
    }

    bool test() const { return test_; }

    uint8_t inb(uint16_t port)
    {
        std::lock_guard lock(io_);
        if (!transmitter_poll(port, false))
            flush_lines();
        uint8_t value = 0xFF;
        if (port == 0x20)
            value = pic_.irr;
        else if (port == 0x21)
            value = pic_.imr;
        else if (Uart* u = uart_at(port)) {
            value = u->read(port - u->base());
            update_lines();
            u->load_next();
            update_lines();
        }
        if (test_)
            log_.push_back({'i', port, value});
        return value;
    }

    void outb(uint16_t port, uint8_t value)
    {
        std::unique_lock lock(io_);
        if (!transmitter_poll(port, true))
            flush_lines();
        bool opened = false;
        if (test_)
            log_.push_back({'o', port, value});
        if (port == 0x20) {
            if (value == 0x20)
                pic_.end_of_interrupt();
        } else if (port == 0x21) {
            pic_.imr = value;
        } else if (Uart* u = uart_at(port)) {
            Tty* before = u->tty();
            u->write(port - u->base(), value);
            if (auto t = u->take_released())
                released_.push_back(std::move(t));
            update_lines();
            opened = u->tty() != before;
        } else {
            return;
        }
        // The receive thread delivers whatever is pending after each handler anyway: only the
        // main code's writes (unmask, enable, open, close) need to wake it.
        bool kick = !test_ && std::this_thread::get_id() != thread_.get_id() &&
                    (pic_.next() >= 0 || !released_.empty() || opened);
        lock.unlock();
        if (kick)
            wake();
    }

    pc_handler getvect(uint16_t vector)
    {
        std::lock_guard lock(io_);
        return vectors_[vector & 0xFF];
    }
    void setvect(uint16_t vector, pc_handler handler)
    {
        std::lock_guard lock(io_);
        vectors_[vector & 0xFF] = handler;
        if (test_)
            log_.push_back({'v', uint16_t(vector & 0xFF), 0});
    }

    // The interrupt flag; see the comment at the top of the file.
    static thread_local bool interrupts_off;
    void disable()
    {
        if (interrupts_off)
            return;
        ++main_waiting_;
        cpu_.lock();
        --main_waiting_;
        interrupts_off = true;
    }
    void enable()
    {
        if (!interrupts_off)
            return;
        interrupts_off = false;
        cpu_.unlock();
    }

    // Delivers interrupts while one is pending and the flag lets it in; then wakes a halted
    // main code once for all of them.
    void deliver()
    {
        bool delivered = false;
        for (;;) {
            if (interrupts_off)
                break;  // this thread runs with interrupts disabled
            {
                std::lock_guard lock(io_);
                if (pic_.next() < 0)
                    break;
            }
            // The main code waiting at pc_disable() goes first: a mutex handed straight back
            // to this thread would let a burst from the line fill the ring while the main code
            // never gets to take a byte out of it.
            while (main_waiting_ > 0)
                std::this_thread::yield();
            cpu_.lock();
            interrupts_off = true;
            pc_handler handler = nullptr;
            {
                std::lock_guard lock(io_);
                int irq = pic_.next();
                if (irq >= 0) {
                    pic_.acknowledge(irq);
                    handler = vectors_[0x08 + irq];
                }
            }
            if (handler)
                handler();
            if (interrupts_off) {  // IRET
                interrupts_off = false;
                cpu_.unlock();
            }
            if (!handler)
                break;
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

    void halt()
    {
        {
            std::lock_guard io(io_);
            flush_lines();
        }
        std::unique_lock lock(halt_mutex_);
        uint64_t seen = interrupts_;
        halt_cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return interrupts_ != seen; });
    }

    int32_t clock_ms()
    {
        if (test_)
            return test_clock_++;
        auto elapsed = std::chrono::steady_clock::now() - start_;
        return int32_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }

    uint16_t equipment() const { return equipment_; }
    std::string device(int com) const
    {
        return com >= 1 && com <= 4 ? uarts_[com - 1]->device() : "/dev/ttyS" + std::to_string(com - 1);
    }
    std::string port_failure(int com)
    {
        std::lock_guard lock(io_);
        return com >= 1 && com <= 4 ? uarts_[com - 1]->failure() : std::string();
    }

    // Test mode.
    std::vector<pc_io_event>& log() { return log_; }
    Uart& uart(int com) { return *uarts_[com - 1]; }
    void receive(int com, const std::string& bytes)
    {
        std::lock_guard lock(io_);
        uarts_[com - 1]->arrive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        update_lines();
    }
    std::string sent(int com)
    {
        std::lock_guard lock(io_);
        return uarts_[com - 1]->take_sent();
    }
    std::function<void()> idle_hook;

private:
    Uart* uart_at(uint16_t port)
    {
        for (auto& u : uarts_)
            if (port >= u->base() && port < u->base() + 8)
                return u.get();
        return nullptr;
    }

    // A read of a line status register or a write of a transmit holding register: the
    // accesses of a driver feeding its transmitter, which leave the gathered bytes waiting.
    bool transmitter_poll(uint16_t port, bool write)
    {
        Uart* u = uart_at(port);
        if (!u)
            return false;
        int offset = port - u->base();
        return write ? offset == 0 : offset == 5;
    }

    void flush_lines()
    {
        for (auto& u : uarts_)
            if (u->tty())
                u->tty()->flush();
    }

    void update_lines()
    {
        for (int irq : {3, 4}) {
            bool high = false;
            for (auto& u : uarts_)
                high = high || (u->irq() == irq && u->interrupt_line());
            pic_.set_level(irq, high);
        }
    }

    void wake()
    {
        char c = 1;
        if (wake_write_ >= 0)
            (void)!::write(wake_write_, &c, 1);
    }

    void receive_loop()
    {
        // Bytes beyond one batch stay in the tty's own buffer, as they would behind a real
        // line, until the driver has taken the batch.
        constexpr std::size_t wire_limit = 256;
        while (!stop_) {
            std::vector<pollfd> fds{{wake_read_, POLLIN, 0}};
            std::vector<Uart*> owners{nullptr};
            {
                std::lock_guard lock(io_);
                released_.clear();  // nobody polls them any more: close them now
                for (auto& u : uarts_)
                    if (u->tty() && u->waiting() < wire_limit) {
                        fds.push_back({u->tty()->fd(), POLLIN, 0});
                        owners.push_back(u.get());
                    }
            }
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents & POLLIN) {
                char drain[64];
                (void)!::read(wake_read_, drain, sizeof drain);
            }
            {
                std::lock_guard lock(io_);
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    Uart* u = owners[i];
                    if (!fds[i].revents || !u->tty() || u->tty()->fd() != fds[i].fd)
                        continue;
                    uint8_t buf[256];
                    ssize_t n = (fds[i].revents & POLLIN) ? ::read(fds[i].fd, buf, sizeof buf) : -1;
                    if (n > 0)
                        u->arrive(buf, std::size_t(n));
                    else
                        dead_wait();  // hang-up or error: nothing will come, don't spin on it
                }
                update_lines();
            }
            deliver();
        }
    }

    // A line that reports hang-up keeps poll() returning at once; pace the loop instead of
    // spinning until the driver closes the port.
    void dead_wait() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

    bool test_;
    std::mutex io_;
    std::mutex cpu_;
    std::atomic<int> main_waiting_{0};  // threads of the main code waiting at pc_disable()
    Pic pic_;
    std::array<std::unique_ptr<Uart>, 4> uarts_;
    std::array<pc_handler, 256> vectors_{};
    uint16_t equipment_ = 0;
    std::vector<std::unique_ptr<Tty>> released_;
    std::vector<pc_io_event> log_;
    int32_t test_clock_ = 0;

    std::mutex halt_mutex_;
    std::condition_variable halt_cv_;
    uint64_t interrupts_ = 0;

    std::chrono::steady_clock::time_point start_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int wake_read_ = -1, wake_write_ = -1;
};

thread_local bool Machine::interrupts_off = false;

std::unique_ptr<Machine> machine;
std::thread::id main_thread;
volatile std::sig_atomic_t pending_signal = 0;

void on_signal(int sig) { pending_signal = sig; }

Machine& m()
{
    if (!machine)
        pc_init();
    return *machine;
}

}  // namespace

void pc_check_signal()
{
    if (pending_signal && std::this_thread::get_id() == main_thread)
        std::exit(128 + pending_signal);
}

int pc_signal() { return pending_signal; }

std::string pc_serial_device(int com) { return m().device(com); }

void pc_init(const pc_serial_devices& chosen)
{
    if (machine)
        return;
    main_thread = std::this_thread::get_id();
    machine = std::make_unique<Machine>(false, chosen);
    pc_keyboard_init();
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        sigaction(sig, &sa, nullptr);
    std::atexit(pc_shutdown);
}

void pc_shutdown()
{
    machine.reset();
    pc_keyboard_restore();
}

uint8_t pc_inb(uint16_t port) { return m().inb(port); }
void pc_outb(uint16_t port, uint8_t value) { m().outb(port, value); }
pc_handler pc_getvect(uint16_t vector) { return m().getvect(vector); }
void pc_setvect(uint16_t vector, pc_handler handler) { m().setvect(vector, handler); }
void pc_disable() { m().disable(); }
void pc_enable() { m().enable(); }
uint16_t pc_equipment() { return m().equipment(); }
std::string pc_port_failure(int com) { return m().port_failure(com); }

void pc_bios_serial_init(uint8_t port, uint8_t params)
{
    static constexpr uint16_t divisors[] = {1047, 768, 384, 192, 96, 48, 24, 12};
    static constexpr uint16_t bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    if (port > 3)
        return;
    uint16_t base = bases[port];
    uint16_t divisor = divisors[params >> 5];
    uint8_t lcr = params & 0x1F;  // word length, stop bits and parity map onto the LCR bits
    pc_outb(base + 3, 0x80);
    pc_outb(base + 0, uint8_t(divisor & 0xFF));
    pc_outb(base + 1, uint8_t(divisor >> 8));
    pc_outb(base + 3, lcr);
}

int32_t pc_clock_ms()
{
    pc_check_signal();
    return m().clock_ms();
}

void pc_halt()
{
    Machine& mc = m();
    if (mc.test()) {
        if (mc.idle_hook)
            mc.idle_hook();
        return;
    }
    pc_check_signal();
    mc.halt();
}

// Test mode.

void pc_test_start(uint16_t equipment)
{
    machine.reset();
    main_thread = std::this_thread::get_id();
    machine = std::make_unique<Machine>(true, pc_serial_devices{}, equipment);
    pc_keyboard_test(true);
}
std::vector<pc_io_event>& pc_test_log() { return m().log(); }
void pc_test_absent(int com) { m().uart(com).set_test(true); }
void pc_test_receive(int com, const std::string& bytes) { m().receive(com, bytes); }
void pc_test_interrupts() { m().deliver(); }
std::string pc_test_sent(int com) { return m().sent(com); }
void pc_test_press(const std::string& keys)
{
    for (char k : keys)
        pc_keyboard_push(uint8_t(k));
}
void pc_test_on_idle(std::function<void()> hook) { m().idle_hook = std::move(hook); }
pc_handler pc_test_dummy_handler(uint16_t vector) { return dummy_table[vector & 0x0F]; }

// The PC's bus and interrupt delivery: the I/O space with the 8259 and the four UARTs, the
// vector table, the interrupt flag, and the delivery of a pending interrupt to its handler.
//
// Delivery. A byte that reaches a UART raises its interrupt output; the 8259 latches the
// request. deliver() then does what the CPU would: it waits until the interrupt flag is set,
// takes the flag (now clear for everybody), acknowledges the line at the 8259 (in service), and
// calls the handler on the line's vector, on the thread that called deliver(). The interrupt
// flag is a mutex, `cpu_`: disable() takes it, enable() gives it back, so a handler never runs
// while the main code has interrupts disabled, and the main code waits at disable() while a
// handler runs with them disabled. A handler that enables interrupts (STI) gives the mutex back
// early; returning from the handler (IRET) restores the flag. Device state (UART registers,
// 8259, vectors) sits behind a second mutex, `io_`, held only inside one port access and never
// while waiting for `cpu_`, so the two cannot deadlock. Everything the handler and the main code
// share is therefore ordered by one of these mutexes (or is atomic in the driver).
//
// Halt: the main code may wait for the next delivered interrupt, for a bounded time.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pc.h"
#include "pc_serial_line.h"
#include "pc_pic.h"
#include "pc_uart.h"

class Bus {
public:
    // The connectors of COM1..COM4 and the low 16 vectors at power on.
    Bus(std::array<std::unique_ptr<SerialConnector>, 4> connectors,
        const std::array<pc_handler, 16>& vectors);
    ~Bus();  // releases every open line
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    uint8_t inb(uint16_t port);
    void outb(uint16_t port, uint8_t value);
    pc_handler getvect(uint16_t vector);
    void setvect(uint16_t vector, pc_handler handler);

    // The interrupt flag of the calling thread's code; see the top of the file.
    void disable();
    void enable();
    // Delivers interrupts while one is pending and the flag lets it in; then wakes a halted
    // main code once for all of them.
    void deliver();
    // Hands the bytes gathered for the lines over, then waits until an interrupt has been
    // delivered or `limit` has passed.
    void halt(std::chrono::milliseconds limit);

    // The BIOS serial initialisation of COMn (1..4): divisor latch and line control.
    void program(int com, uint16_t divisor, uint8_t lcr);
    // Why the line of COMn could not be taken at its last open; empty when it was.
    std::string port_failure(int com);

    // Bytes that came in on the line of COMn.
    void arrive(int com, const uint8_t* bytes, std::size_t n);

    // For a thread that reads the lines' descriptors: called after an access that may give it
    // something to do (an unmasked request, a line opened or released). Set before that thread
    // runs.
    void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }
    // The open lines with a descriptor, {COMn, fd}, that may take more input (fewer than
    // `limit` bytes waiting on the wire). Lines released since the last call are closed first:
    // nobody polls them any more.
    std::vector<std::pair<int, int>> lines_to_poll(std::size_t limit);
    // Reads what waits on the descriptor `fd` of COMn's line into the UART (`readable`: poll
    // said so; nothing when the line has changed since). False at hang-up or error of the line.
    bool read_line(int com, int fd, bool readable);

private:
    Uart* uart_at(uint16_t port);
    void flush_lines();
    void update_lines();

    std::mutex io_;
    std::mutex cpu_;
    std::atomic<int> main_waiting_{0};  // threads of the main code waiting at disable()
    static thread_local bool interrupts_off;
    Pic pic_;
    std::array<std::unique_ptr<Uart>, 4> uarts_;
    std::vector<std::unique_ptr<SerialLine>>
        released_;  // after the UARTs, whose connectors they use
    std::array<pc_handler, 256> vectors_{};
    std::function<void()> wake_;

    std::mutex halt_mutex_;
    std::condition_variable halt_cv_;
    uint64_t interrupts_ = 0;
};

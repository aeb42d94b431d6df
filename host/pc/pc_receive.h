// The receive thread of the emulated PC: polls the descriptors of the open lines, hands what
// arrives to the UARTs and delivers the interrupts that follow (pc_bus.h), as the wire and the
// interrupt logic do on the real machine.
#pragma once
#include <atomic>
#include <thread>

#include "pc_bus.h"

class Receiver {
public:
    // Starts the thread; it runs until the Receiver is destroyed (which joins it).
    explicit Receiver(Bus& bus);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

private:
    void wake();
    void loop();

    Bus& bus_;
    int wake_read_ = -1, wake_write_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The test machine behind pc.h and pc_test.h (see pc_test.h).
#include <deque>
#include <memory>
#include <utility>

#include "pc.h"
#include "pc_bios.h"
#include "pc_bus.h"
#include "pc_test.h"

namespace {

// The bytes a test line has sent, kept by its connector across the opens of the port.
class TestLine : public SerialLine {
public:
    explicit TestLine(std::string& sent) : sent_(sent) {}
    void configure(uint16_t, uint8_t) override {}
    void set_modem_lines(uint8_t) override {}
    uint8_t modem_status() const override { return 0xB0; }  // CTS, DSR and carrier on
    void send(uint8_t byte) override { sent_.push_back(char(byte)); }
    void flush() override {}
    void restore() override {}
    int fd() const override { return -1; }

private:
    // Refers to the connector's string, so the connector must outlive the line; bytes sent before
    // a close stay there when the line is destroyed.
    std::string& sent_;
};

class TestConnector : public SerialConnector {
public:
    // A null result reports the failed open; the message string is left as it came. The flag is
    // read at each open, so setting it does not affect a line already open.
    std::unique_ptr<SerialLine> open(std::string&) override {
        if (absent) return nullptr;
        return std::make_unique<TestLine>(sent);
    }
    bool absent = false;
    std::string sent;
};

// Each N makes a separate function, so the table's entries have different addresses and a test can
// tell which vector was restored.
template <int N>
void dummy_handler() {}
template <int... N>
constexpr std::array<pc_handler, sizeof...(N)> dummies(std::integer_sequence<int, N...>) {
    return {&dummy_handler<N>...};
}
constexpr std::array<pc_handler, 16> dummy_table = dummies(std::make_integer_sequence<int, 16>{});

struct TestMachine {
    // Members are initialised in the order they are declared: lines is cleared first, then
    // connectors() fills it while the bus is being built. With bus declared before lines, the
    // clearing would wipe those pointers.
    explicit TestMachine(uint16_t equipment_word)
        : equipment(equipment_word), bus(connectors(), dummy_table) {}

    std::array<std::unique_ptr<SerialConnector>, 4> connectors() {
        std::array<std::unique_ptr<SerialConnector>, 4> list;
        for (int i = 0; i < 4; ++i) {
            auto c = std::make_unique<TestConnector>();
            // Taken before the move: ownership goes with the list to the bus, and this plain
            // pointer is how the tests still reach the connector.
            lines[i] = c.get();
            list[i] = std::move(c);
        }
        return list;
    }

    uint16_t equipment;
    std::array<TestConnector*, 4> lines{};
    Bus bus;
    std::vector<pc_io_event> log;
    int32_t clock = 0;
    std::function<void()> idle_hook;
    std::deque<int> keys;
};

std::unique_ptr<TestMachine> machine;

// Starts a machine with equipment word 0 when there is none, so a call after pc_shutdown() gets a
// new machine with an empty log.
TestMachine& m() {
    if (!machine) pc_test_start(0);
    return *machine;
}

}  // namespace

// pc.h

void pc_init(const pc_serial_devices&, const std::string&) {
    // Keeps a machine that pc_test_start() has already set up, with its equipment word and absent
    // ports.
    m();
}
void pc_on_signal_exit(bool (*)(int)) {}
std::string pc_port_failure(int com) {
    return m().bus.port_failure(com);
}
std::string pc_serial_device(int) {
    return {};
}
void pc_shutdown() {
    machine.reset();
}

uint8_t pc_inb(uint16_t port) {
    uint8_t value = m().bus.inb(port);
    m().log.push_back({'i', port, value});
    return value;
}

void pc_outb(uint16_t port, uint8_t value) {
    // Logged before the bus sees it, so the write stands ahead of whatever is logged as a
    // consequence of it. A read can be logged only afterwards, when its value is known.
    m().log.push_back({'o', port, value});
    m().bus.outb(port, value);
}

pc_handler pc_getvect(uint16_t vector) {
    return m().bus.getvect(vector);
}
void pc_setvect(uint16_t vector, pc_handler handler) {
    m().bus.setvect(vector, handler);
    m().log.push_back({'v', uint16_t(vector & 0xFF), 0});
}
void pc_disable() {
    m().bus.disable();
}
void pc_enable() {
    m().bus.enable();
}
uint16_t pc_equipment() {
    return m().equipment;
}

void pc_bios_serial_init(uint8_t port, uint8_t params) {
    // The port counts from 0 here and from 1 on the bus: 3 programs COM4, and anything higher is
    // ignored.
    if (port > 3) return;
    uint16_t divisor;
    uint8_t lcr;
    bios_serial_params(params, divisor, lcr);
    m().bus.program(port + 1, divisor, lcr);
}

int32_t pc_clock_ms() {
    // Returns the old value: the first reading after a start is 0, the next 1. A timeout loop
    // therefore ends without real time passing.
    return m().clock++;
}

void pc_halt() {
    if (m().idle_hook) m().idle_hook();
}

bool pc_kbhit() {
    return !m().keys.empty();
}

int pc_getch() {
    if (m().keys.empty()) return -1;
    int k = m().keys.front();
    m().keys.pop_front();
    return k;
}

// pc_test.h

void pc_test_start(uint16_t equipment) {
    // The old machine is destroyed before the new one is built, so two never exist side by side.
    machine.reset();
    machine = std::make_unique<TestMachine>(equipment);
}
std::vector<pc_io_event>& pc_test_log() {
    return m().log;
}
void pc_test_absent(int com) {
    // com must be 1 to 4; the index is not checked.
    m().lines[com - 1]->absent = true;
}
void pc_test_receive(int com, const std::string& bytes) {
    m().bus.arrive(com, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
void pc_test_interrupts() {
    m().bus.deliver();
}
std::string pc_test_sent(int com) {
    return std::exchange(m().lines[com - 1]->sent, {});
}
void pc_test_press(const std::string& keys) {
    // Through uint8_t, so that a character of 0xFF queues as 255 and not as -1, which pc_getch()
    // returns for an empty queue.
    for (char k : keys) m().keys.push_back(uint8_t(k));
}
void pc_test_on_idle(std::function<void()> hook) {
    m().idle_hook = std::move(hook);
}
pc_handler pc_test_dummy_handler(uint16_t vector) {
    // Only the low four bits select the handler: 0x0C and 0x1C both give entry 12.
    return dummy_table[vector & 0x0F];
}

// The PC under miret: an emulated IBM PC with the parts a serial loader touches, and nothing
// else. Four 8250 UARTs at 0x3F8/0x2F8/0x3E8/0x2E8, each wired to a Linux tty (the devices given
// to pc_init, defaults /dev/ttyS0 .. /dev/ttyS3); the master 8259 at 0x20/0x21; the interrupt
// vector table; the interrupt flag; the BIOS equipment word and serial preset; a millisecond
// clock from program start; the keyboard. The machine reads no environment: the program passes
// the devices in. The program links this machine (pc_machine.cpp); the tests of the modules on
// top link their own instead (tests/pc_test/pc_test.h).
//
// The driver code above sees only port I/O, vectors and the interrupt flag, as on the real
// machine. A received byte raises the UART's interrupt line; the 8259 passes it on when the line
// is unmasked and not already in service, and the handler on the line's vector then runs on the
// receive thread while the interrupt flag is clear for everybody (see pc_bus.h).
#pragma once
#include <array>
#include <cstdint>
#include <string>

// An interrupt handler as installed in the vector table.
using pc_handler = void (*)();

// The devices the user chose for COM1..COM4 (MIRET_COM1..4); an empty one stands for the
// default /dev/ttyS0 .. /dev/ttyS3.
using pc_serial_devices = std::array<std::string, 4>;

// Brings the machine up (idempotent; the first call's devices count, and a machine used before
// any call has the defaults): looks at the four devices for the equipment word,
// puts a terminal on standard input into key mode (when in the foreground), and hands the
// machine's release (pc_shutdown) to the process's signal and exit policy (host/process's
// process.h), which runs it at exit and catches SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ and
// SIGQUIT: each ends the program at the next wait on the main thread (halt, keyboard test,
// clock read) with the program's report (pc_on_signal_exit), the release and code
// 128 + signal. Call it before registering anything with atexit that still uses the machine, so
// that that runs first.
// lock_folder is where the ttys' UUCP lock files (LCK..ttyS0) are looked for and made
// (MIRET_LOCK_DIR); empty for the usual /run/lock, then /var/lock.
void pc_init(const pc_serial_devices& chosen = {}, const std::string& lock_folder = {});
// The program's report on a termination signal, on the main flow before the machine's release:
// it ends its open line, says what was interrupted and returns true, or returns false when the
// work was done already (the program then keeps its exit status). A second signal ends the
// program at once, with the terminal's settings back (host/process's process.h).
void pc_on_signal_exit(bool (*report)(int sig));
// Why the device of COMn (1..4) could not be taken at the port's last open, in one line
// without the program's name ("cannot open COM2 (/dev/ttyS1): ..."); empty when it was.
std::string pc_port_failure(int com);
// The Linux device behind COMn (1..4): the one chosen at pc_init, or /dev/ttyS<n-1>.
std::string pc_serial_device(int com);
// Stops the receive thread, closes every tty (restoring its settings) and the keyboard.
void pc_shutdown();

uint8_t pc_inb(uint16_t port);
void pc_outb(uint16_t port, uint8_t value);

pc_handler pc_getvect(uint16_t vector);
void pc_setvect(uint16_t vector, pc_handler handler);

// Clear and set the interrupt flag. Nesting is not counted: one enable ends any number of
// disables, as STI after CLI does.
void pc_disable();
void pc_enable();

// BIOS interrupt 0x11: bits 9-11 hold the number of serial ports whose device exists.
uint16_t pc_equipment();
// BIOS interrupt 0x14 function 0: programs the divisor and line control of serial port `port`
// (0 = COM1) from the parameter byte. Sets registers only: the port's device stays as it is.
void pc_bios_serial_init(uint8_t port, uint8_t params);

// Milliseconds since the program started.
int32_t pc_clock_ms();
// Halts the processor until the next interrupt, or about a millisecond at most.
void pc_halt();

// Keyboard: is a key waiting; read without echo the key that pc_kbhit() saw (-1 when none is
// waiting). Keys come only from a terminal on standard input with the program in the
// foreground (see pc_keyboard.cpp).
bool pc_kbhit();
int pc_getch();

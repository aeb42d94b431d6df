// KAVLO_SIM_FLASH: the board's flash kept in a file between runs, as a raw image of the
// whole flash from address 0.
//
// The file is the one a symbolic link points to (followed to its end), and the run holds a
// lock on it from load() until the FlashFile goes, so that a second run on the same file is
// refused instead of losing one run's data. The lock follows the file across store()'s
// rename; a run that waited for it checks that it still holds the file at the path.
#pragma once
#include "flash_chip.h"
#include "signals_held.h"

#include <string>

namespace sim {

class FlashFile {
public:
    explicit FlashFile(std::string path);
    ~FlashFile();
    FlashFile(const FlashFile &) = delete;
    FlashFile &operator=(const FlashFile &) = delete;

    // Locks the file and fills the flash from it. A missing file is created at once, erased
    // (all 0xFF). Then the temporary files that runs ended by SIGKILL left beside it
    // (TARGET.tmp-PID-NNN of a PID that no longer runs) are removed, in one line on stderr.
    // Throws std::runtime_error (one line) when the file is in use by another
    // run, is not an image of exactly kFlashSize bytes, or cannot be read or created.
    void load(std::array<uint8_t, kFlashSize> &flash);

    // Writes the flash back: into a temporary file of its own beside the file, then renamed
    // over it, so the image is never left half written; the signals are held meanwhile. Uses only
    // system calls that are safe in a signal handler. Returns false, after one line on stderr, when
    // the file could not be written (it then keeps what it held before).
    bool store(const std::array<uint8_t, kFlashSize> &flash) noexcept;

    // The file written: the path with its symbolic links followed.
    const std::string &target() const { return target_; }

private:
    int write_temp(const std::array<uint8_t, kFlashSize> &flash, int &error) noexcept;
    bool create_erased(std::array<uint8_t, kFlashSize> &flash);
    void remove_stale_temps();

    std::string path_;    // as given
    std::string target_;  // after its symbolic links
    std::string temp_;    // TARGET.tmp-PID-NNN, the digits changed in place until one is free
    int lock_fd_ = -1;    // the file at target_, locked
};

}  // namespace sim

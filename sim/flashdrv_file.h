// KAVLO_SIM_FLASH: the board's flash kept in a file between runs, as a raw image of the
// whole flash from address 0.
#pragma once
#include "board.h"

#include <string>

namespace sim {

class FlashFile {
public:
    explicit FlashFile(std::string path);

    // Fills the flash from the file. A missing file is created at once, erased (all 0xFF).
    // Throws std::runtime_error (one line) when the file is not an image of exactly
    // kFlashSize bytes or cannot be read or created.
    void load(std::array<uint8_t, kFlashSize> &flash);

    // Writes the flash back: into a temporary file beside it, then renamed over it, so the
    // image is never left half written. Uses only system calls that are safe in a signal
    // handler; a failure is reported on stderr.
    void store(const std::array<uint8_t, kFlashSize> &flash) const noexcept;

private:
    std::string path_;
    std::string temp_path_;
};

}  // namespace sim

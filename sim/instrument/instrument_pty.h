// The pseudo-terminal that stands for the serial cable: the instrument holds the master side,
// miret opens the slave side like a serial port. The instrument also keeps the slave open
// itself, so that the line stays up between miret's closes and opens of the port.
#pragma once
#include <string>

namespace sim {

class Pty {
public:
    Pty();  // throws std::runtime_error when no pty can be had
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slave_path() const { return slave_path_; }
    int master() const { return master_; }
    // The line speed set on the slave side, in bits per second.
    unsigned slave_bps() const;
    // Lets go of the instrument's own hold on the slave side, then waits (up to `ms`) until
    // miret has closed it too, so that nothing written before is lost with the line.
    void wait_for_hangup(int ms);

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

}  // namespace sim

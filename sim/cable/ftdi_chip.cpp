// The FT232H model: control requests, bulk endpoints, FIFOs, descriptors.
// (First version: the interface only; every transfer fails.)
#include "ftdi_chip.h"

namespace sim {

struct FtdiChip::State {
    Board &board;
    FtdiChipConfig config;
    Counts counts;
};

FtdiChip::FtdiChip(Board &board, const FtdiChipConfig &config)
    : s_(std::make_unique<State>(State{board, config, {}})) {}
FtdiChip::~FtdiChip() = default;

int FtdiChip::control(uint8_t, uint8_t, uint16_t, uint16_t, uint8_t *, uint16_t) {
    return -1;
}
int FtdiChip::bulk_out(const uint8_t *, size_t) {
    return -1;
}
int FtdiChip::bulk_in(uint8_t *, size_t) {
    return -1;
}
bool FtdiChip::unplugged() const {
    return false;
}
const FtdiChip::Counts &FtdiChip::counts() const {
    return s_->counts;
}
std::vector<uint8_t> FtdiChip::device_descriptor() const {
    return {};
}
std::vector<uint8_t> FtdiChip::config_descriptor() const {
    return {};
}
std::vector<uint8_t> FtdiChip::string_descriptor(uint8_t) const {
    return {};
}
std::string FtdiChip::serial() const {
    return s_->config.serial;
}
std::string FtdiChip::product() const {
    return s_->config.product;
}
std::string FtdiChip::manufacturer() const {
    return s_->config.manufacturer;
}
const FtdiChipConfig &FtdiChip::config() const {
    return s_->config;
}
Board &FtdiChip::board() {
    return s_->board;
}

}  // namespace sim

#include "flashdrv.h"

namespace sim {
void attach_flash_driver(Board &) {}
void detach_flash_driver(Board &) {}
}  // namespace sim

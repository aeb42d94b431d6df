// What every cable shares: whether an answer is what a frame of a batch had to have, and
// where the target is when a batch stopped at one that was not.
#include "lpt_cable.h"

bool lpt_as_expected(const LptFrame &frame, uint32_t answer) {
    if (answer >= LPT_CLASS_PORT) return false;  // no port, or a line fault
    switch (frame.expect) {
        case 1:
            return answer < LPT_CLASS_TARGET && (answer & frame.mask) == frame.value;
        case 2:
            return answer == LPT_NOT_READY;
        case 3:
            return answer == LPT_CMD_COMPLETE;
        default:
            return true;
    }
}

namespace host {

uint32_t Cable::resync(uint16_t limit) {
    uint32_t answer = LPT_NOT_READY;
    for (uint16_t i = 0; i < limit && answer != LPT_CMD_COMPLETE; i++) {
        answer = lost() ? LPT_CLASS_PORT : frame(LPT_CMD_NOP, false);
        if (answer >= LPT_CLASS_PORT) break;
    }
    return answer;
}

// A cable that runs ahead has sent the frames after the one that stopped the batch too. A
// line fault in that frame's own answer ends the work at once: the target may be running.
// Otherwise (the target's answer, or a failed transfer whose frames may or may not have
// reached it) NOPs bring the target back to a command boundary.
LptStop Cable::stopped_at(uint32_t answer, bool transfer_failed) {
    if (!runs_ahead() || lost()) return {LPT_AT_ANSWER, false, 0};
    if (answer >= LPT_CLASS_PORT && !transfer_failed) return {LPT_LINE_FAULT, false, 0};
    return {LPT_RESYNCED, transfer_failed, resync(LPT_RESYNC_LIMIT)};
}

}  // namespace host

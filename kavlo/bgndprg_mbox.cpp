// Driver mailbox: the flash driver in the target's internal RAM is loaded, started and given
// its commands through registers D0, D1, A0, A1 and its data buffer.
//
//   D0 in: command (1 start, 2 stop, 0x10 erase, 0x21 program); out: result, 0 = success
//   start:   out D1 = buffer length, A0 = buffer address
//   program: in  D1 = byte count, A0 = flash address, A1 = buffer address
#include "bgndprg.h"
#include "bgndprg_wait.h"

#include "bgndcom.h"
#include "bgndio.h"

static constexpr uint32_t IRAM_MCR = 0xFFFB00;  // internal RAM configuration register
static constexpr uint32_t IRAM_BAR = 0xFFFB04;  // internal RAM base address register
static constexpr uint32_t IRAM_SIZE = 0x800;

static constexpr uint32_t CMD_START = 0x01;
static constexpr uint32_t CMD_STOP = 0x02;
static constexpr uint32_t CMD_ERASE = 0x10;
static constexpr uint32_t CMD_PROGRAM = 0x21;

static uint32_t BaseAdrIRAM = 0;
static uint32_t buffer_adr = 0;
static uint32_t buffer_len = 0;
int16_t response_counter = 0;

// --- bounded waits -------------------------------------------------------------------------

// On the clock of the port that the interface was started on: the board's time on the
// simulated board, whichever port index chose it.
int16_t bgnd_wait_stopped(uint64_t limit_us, int16_t busy, int16_t *polls) {
    uint32_t running = 0;
    int16_t result = bdm_wait_stopped(limit_us, busy ? PrintBusy : nullptr, &running);
    if (polls) *polls = static_cast<int16_t>(running > 32767 ? 32767 : running);
    return result;
}

// The driver's stop after its work (what) and its result: 0 when it stopped within limit_us
// and D0 can be read and holds 0, else 2 with the cause on stderr. busy turns the busy
// indicator while it waits; polls (may be null) receives the polls. On a USB cable D0 is read
// in the round trip of the wait.
static int16_t driver_done(const char *what, uint64_t limit_us, int16_t busy, int16_t *polls) {
    uint32_t d0 = 0, running = 0;
    int16_t waited = 0;
    uint32_t rc =
        BCM_RdRegWhenStopped("D0 ", &d0, limit_us, busy ? PrintBusy : nullptr, &running, &waited);
    if (polls) *polls = static_cast<int16_t>(running > 32767 ? 32767 : running);
    if (waited != 0) {
        bprg_say(
            "the flash driver did not stop after the %s within %llu s (the target is left "
            "running)",
            what, static_cast<unsigned long long>(limit_us / 1000000));
        return 2;
    }
    if (rc != 0) {
        bprg_say("D0 could not be read after the %s (response $%08X)", what,
                 static_cast<unsigned>(rc));
        return 2;
    }
    if (d0 != 0) {
        bprg_say(
            "the flash driver reported failure after the %s: D0 = 0x%08X (the driver's result "
            "code; the sample driver's codes are listed in kavlo(1))",
            what, static_cast<unsigned>(d0));
        return 2;
    }
    return 0;
}

// --- loading the driver ----------------------------------------------------------------------

int16_t IRAM_Init(int32_t BaseAdr) {
    BaseAdrIRAM = static_cast<uint32_t>(BaseAdr);
    BCM_WriteWord(IRAM_MCR, 0x0000);
    return returncode(BCM_WriteWord(IRAM_BAR, static_cast<uint16_t>(BaseAdrIRAM >> 8)));
}

// One WRITE.B, then a FILL.B per further byte.
int16_t IRAM_Fill(int32_t DestAdr, int16_t Len, const uint8_t *Data) {
    if (Len <= 0) return 0;
    return returncode(
        BCM_WriteBytes(static_cast<uint32_t>(DestAdr), Data, static_cast<uint32_t>(Len)));
}

int16_t IRAM_Run(int32_t StartAdr) {
    const char *names[] = {"PC ", "A7 "};
    const uint32_t values[] = {static_cast<uint32_t>(StartAdr), BaseAdrIRAM + IRAM_SIZE};
    BCM_WrRegs(names, values, 2);
    int16_t rc = returncode(BCM_Go());
    if (rc != 0) return rc;
    return driver_done("start-up", BGND_WAIT_CMD_US, 0, nullptr);
}

// --- commands ----------------------------------------------------------------------------------

// Gives a command and waits for the driver to stop again; erase turns the busy indicator.
static int16_t flash_command(uint32_t code, const char *what) {
    const char *names[] = {"D0 "};
    BCM_WrRegs(names, &code, 1);
    int16_t rc = returncode(BCM_Go());
    if (rc != 0) return rc;
    int16_t erase = code == CMD_ERASE;
    return driver_done(what, erase ? BGND_WAIT_ERASE_US : BGND_WAIT_CMD_US, erase, nullptr);
}

int16_t FLASH_Start() {
    int16_t rc = flash_command(CMD_START, "start command");
    if (rc != 0) return rc;
    BCM_RdReg("D1 ", &buffer_len);
    return returncode(BCM_RdReg("A0 ", &buffer_adr));
}

int16_t FLASH_Stop() {
    return flash_command(CMD_STOP, "stop command");
}

int16_t FLASH_Erase() {
    return flash_command(CMD_ERASE, "erase command");
}

int16_t FLASH_Prog(int32_t DestAdr, int16_t Len, const uint8_t *Data) {
    uint32_t count = static_cast<uint32_t>(static_cast<int32_t>(Len));
    if (count > buffer_len) {
        bprg_say("a block of %u bytes does not fit the flash driver's buffer of %u bytes",
                 static_cast<unsigned>(count), static_cast<unsigned>(buffer_len));
        return 2;
    }
    // The block, the registers and GO in one batched run (Len 0: no block).
    const char *names[] = {"D0 ", "D1 ", "A0 ", "A1 "};
    const uint32_t values[] = {CMD_PROGRAM, count, static_cast<uint32_t>(DestAdr), buffer_adr};
    return returncode(
        BCM_WriteBytesRegsGo(buffer_adr, Data, Len > 0 ? count : 0, names, values, 4));
}

int16_t FLASH_Response() {
    return driver_done("program command", BGND_WAIT_CMD_US, 0, &response_counter);
}

// --- reading back ------------------------------------------------------------------------------

int16_t FLASH_Verify(int32_t StartAdr, int16_t Len, const uint8_t *Data) {
    if (Len <= 0) return 0;
    uint32_t same = 0;
    uint8_t fdata = 0;
    int16_t rc = returncode(BCM_CompareBytes(static_cast<uint32_t>(StartAdr),
                                             static_cast<uint32_t>(Len), Data, &same, &fdata));
    if (rc != 0) return rc;
    if (same < static_cast<uint32_t>(Len)) {
        bprg_say("verify failed at 0x%06X: read 0x%02X, expected 0x%02X",
                 static_cast<unsigned>(StartAdr + static_cast<int32_t>(same)), fdata, Data[same]);
        return 2;
    }
    return 0;
}

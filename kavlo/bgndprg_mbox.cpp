// Driver mailbox: the flash driver in the target's internal RAM is loaded, started and given
// its commands through registers D0, D1, A0, A1 and its data buffer.
//
//   D0 in: command (1 start, 2 stop, 0x10 erase, 0x21 program); out: result, 0 = success
//   start:   out D1 = buffer length, A0 = buffer address
//   program: in  D1 = byte count, A0 = flash address, A1 = buffer address
#include "bgndprg.h"
#include "bgndprg_wait.h"

#include "bgndcom.h"
#include "lpt.h"

static constexpr uint32_t IRAM_MCR = 0xFFFB00;   // internal RAM configuration register
static constexpr uint32_t IRAM_BAR = 0xFFFB04;   // internal RAM base address register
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

static int16_t wait_port = 1;
static constexpr uint32_t POLLS_PER_CLOCK_READ = 64;

void bgnd_wait_port(int16_t port)
{
    wait_port = port;
}

int16_t bgnd_wait_stopped(uint64_t limit_us, int16_t busy, int16_t *polls)
{
    uint16_t base = lpt_base(static_cast<uint16_t>(wait_port));
    uint64_t start = lpt_clock_us(base);
    uint32_t running = 0;
    int16_t result = 0;
    while (BCM_Running()) {
        running++;
        if (busy)
            PrintBusy();
        if (running % POLLS_PER_CLOCK_READ == 0 && lpt_clock_us(base) - start > limit_us) {
            result = 2;
            break;
        }
    }
    if (polls)
        *polls = static_cast<int16_t>(running > 32767 ? 32767 : running);
    return result;
}

// D0 after a command: 0 when it can be read and holds 0, else 2.
static int16_t driver_result()
{
    uint32_t d0 = 0;
    if (BCM_RdReg("D0 ", &d0) != 0 || d0 != 0)
        return 2;
    return 0;
}

// --- loading the driver ----------------------------------------------------------------------

int16_t IRAM_Init(int32_t BaseAdr)
{
    BaseAdrIRAM = static_cast<uint32_t>(BaseAdr);
    BCM_WriteWord(IRAM_MCR, 0x0000);
    return returncode(BCM_WriteWord(IRAM_BAR, static_cast<uint16_t>(BaseAdrIRAM >> 8)));
}

int16_t IRAM_Fill(int32_t DestAdr, int16_t Len, const uint8_t *Data)
{
    if (Len <= 0)
        return 0;
    int16_t rc = returncode(BCM_WriteByte(static_cast<uint32_t>(DestAdr), Data[0]));
    for (int16_t i = 1; rc == 0 && i < Len; i++)
        rc = returncode(BCM_FillByte(Data[i]));
    return rc;
}

int16_t IRAM_Run(int32_t StartAdr)
{
    BCM_WrReg("PC ", static_cast<uint32_t>(StartAdr));
    BCM_WrReg("A7 ", BaseAdrIRAM + IRAM_SIZE);
    int16_t rc = returncode(BCM_Go());
    if (rc != 0)
        return rc;
    if (bgnd_wait_stopped(BGND_WAIT_CMD_US, 0, nullptr) != 0)
        return 2;
    return driver_result();
}

// --- commands ----------------------------------------------------------------------------------

// Gives a command and waits for the driver to stop again; erase turns the busy indicator.
static int16_t flash_command(uint32_t code)
{
    BCM_WrReg("D0 ", code);
    int16_t rc = returncode(BCM_Go());
    if (rc != 0)
        return rc;
    int16_t erase = code == CMD_ERASE;
    if (bgnd_wait_stopped(erase ? BGND_WAIT_ERASE_US : BGND_WAIT_CMD_US, erase, nullptr) != 0)
        return 2;
    return driver_result();
}

int16_t FLASH_Start()
{
    int16_t rc = flash_command(CMD_START);
    if (rc != 0)
        return rc;
    BCM_RdReg("D1 ", &buffer_len);
    return returncode(BCM_RdReg("A0 ", &buffer_adr));
}

int16_t FLASH_Stop()
{
    return flash_command(CMD_STOP);
}

int16_t FLASH_Erase()
{
    return flash_command(CMD_ERASE);
}

int16_t FLASH_Prog(int32_t DestAdr, int16_t Len, const uint8_t *Data)
{
    uint32_t count = static_cast<uint32_t>(static_cast<int32_t>(Len));
    if (count > buffer_len)
        return 2;
    if (Len > 0) {
        int16_t rc = returncode(BCM_WriteByte(buffer_adr, Data[0]));
        for (int16_t i = 1; rc == 0 && i < Len; i++)
            rc = returncode(BCM_FillByte(Data[i]));
        if (rc != 0)
            return rc;
    }
    BCM_WrReg("D0 ", CMD_PROGRAM);
    BCM_WrReg("D1 ", count);
    BCM_WrReg("A0 ", static_cast<uint32_t>(DestAdr));
    BCM_WrReg("A1 ", buffer_adr);
    return returncode(BCM_Go());
}

int16_t FLASH_Response()
{
    if (bgnd_wait_stopped(BGND_WAIT_CMD_US, 0, &response_counter) != 0)
        return 2;
    return driver_result();
}

// --- reading back ------------------------------------------------------------------------------

int16_t FLASH_Verify(int32_t StartAdr, int16_t Len, const uint8_t *Data)
{
    if (Len <= 0)
        return 0;
    uint8_t fdata = 0;
    int16_t rc = returncode(BCM_ReadByte(static_cast<uint32_t>(StartAdr), &fdata));
    if (rc != 0)
        return rc;
    if (fdata != Data[0])
        return 2;
    for (int16_t i = 1; i < Len; i++) {
        rc = returncode(BCM_DumpByte(&fdata));
        if (rc != 0)
            return rc;
        if (fdata != Data[i])
            return 2;
    }
    return 0;
}

// Programming operations: one per stage of a run. Initialise the target, load and start the
// flash driver, erase the flash, and program (and verify) an application file.
#include "bgndprg.h"

#include "bgndcom.h"
#include "bgndio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

static constexpr uint32_t BGND_INIT_ATTEMPTS = 100;
static constexpr uint32_t FC_SUPERVISOR_DATA = 5;

// Resets the target, stops it in background mode and sets it up as after its reset
// exception. Only the last step of the last attempt decides; its response is returned.
uint32_t BGND_Start(int16_t Port, int16_t Delay) {
    uint32_t bdmrc = 1;
    for (uint32_t i = 0; i < BGND_INIT_ATTEMPTS && bdmrc != 0; i++) {
        // A failed read of the reset vector stores nothing: write 0, never a stale value.
        uint32_t sp = 0;
        uint32_t pc = 0;
        bdmrc = BCM_Init(static_cast<uint16_t>(Port), static_cast<uint16_t>(Delay));
        bdmrc = BCM_ReadLong(0, &sp);
        bdmrc = BCM_ReadLong(4, &pc);
        const char *names[] = {"A7 ", "PC ", "SFC", "DFC"};
        const uint32_t values[] = {sp, pc, FC_SUPERVISOR_DATA, FC_SUPERVISOR_DATA};
        bdmrc = BCM_WrRegs(names, values, 4);
    }
    return bdmrc;
}

uint32_t BGND_WatchdogOff(uint8_t *sypcr) {
    uint32_t response = BCM_WriteByte(BGND_SYPCR, 0x00);
    if (response == 0) response = BCM_ReadByte(BGND_SYPCR, sypcr);
    return response;
}

void BGND_WatchdogNote(uint32_t response, uint8_t sypcr, const char *consequence) {
    if (response == BDM_BUS_ERROR) {
        bprg_say("cannot turn the target's watchdog off (a bus error at SYPCR, 0x%06X); %s",
                 BGND_SYPCR, consequence);
    } else if (response == 0 && (sypcr & BGND_SYPCR_SWE)) {
        bprg_say(
            "the target's watchdog stays on (SYPCR 0x%02X, written before since the reset); "
            "%s",
            sypcr, consequence);
    }
}

// The watchdog would reset the target 15.6 ms after the reset, while the driver is loaded:
// right after the start it goes off. Where it cannot, the run goes on as before (a driver
// may turn it off or service it itself), with a line on stderr.
int16_t BGND_Init(int16_t Port, int16_t Delay) {
    uint32_t bdmrc = BGND_Start(Port, Delay);
    if (bdmrc == 0) {
        uint8_t sypcr = 0;
        BGND_WatchdogNote(BGND_WatchdogOff(&sypcr), sypcr,
                          "a driver that does not turn it off or service it is reset at its "
                          "timeout");
    }
    return returncode(bdmrc);
}

int16_t BPRG_Init(int16_t port, int16_t delay) {
    bdm_set_loss_note("the flash is incomplete: run kavlo again once the cable is back");
    return BGND_Init(port, delay) == 0 ? 0 : 2;
}

// The cause of a line that the reader rejected. A character that is no hex digit gets a line
// of its own on stderr at once: the checksum message on stdout does not point at it.
static void note_rejected_line(const char *file, uint32_t line) {
    char c = 0;
    uint16_t column = srec_nonhex_column(&c);
    if (column == 0) {
        bprg_cause("line %u is not an S-record that kavlo takes", static_cast<unsigned>(line));
        return;
    }
    char shown[8];
    if (c > 0x20 && c < 0x7F)
        snprintf(shown, sizeof shown, "'%c'", c);
    else
        snprintf(shown, sizeof shown, "0x%02X", static_cast<unsigned>(static_cast<uint8_t>(c)));
    bprg_cause("line %u, column %u: %s is not a hex digit", static_cast<unsigned>(line),
               static_cast<unsigned>(column), shown);
    fprintf(stderr, "kavlo: %s: %s\n", file, BPRG_Cause());
}

// Loads the driver into the internal RAM, placed at the first data record, and starts it
// there at the end record. A file that ends without an end record is incomplete: it is
// refused as a file of the wrong format and the driver is not started.
static int16_t load_driver(FILE *fp, const char *file) {
    uint16_t first_datarec = 0;
    uint32_t start_adr = 0;
    for (uint32_t line = 1;; line++) {
        uint32_t adr = 0;
        uint8_t *data = nullptr;
        uint16_t len = 0;
        switch (get_srec(fp, &adr, &data, &len)) {
            case 1:
                if (first_datarec == 0) {
                    first_datarec = 1;
                    start_adr = adr;
                    if (IRAM_Init(static_cast<int32_t>(adr)) != 0) return 2;
                }
                if (IRAM_Fill(static_cast<int32_t>(adr), static_cast<int16_t>(len), data) != 0)
                    return 2;
                break;
            case 4:
                if (IRAM_Run(static_cast<int32_t>(start_adr)) != 0) return 2;
                return 0;
            case 5:
                bprg_cause(first_datarec ? "the file ends without an end record (S7 or S8)"
                                         : "the file holds no data records");
                return 1;
            case 0:
                note_rejected_line(file, line);
                return 1;
            default:
                break;  // header and record count
        }
    }
}

// Opens an S-record file for reading; a directory cannot be read as one and counts as not
// openable (it would read as an empty file). The name as typed and the system's reason go
// to stderr.
static FILE *open_srec_file(const char *file) {
    FILE *fp = fopen(file, "r");
    int error = errno;
    struct stat st;
    if (fp && fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(fp);
        fp = nullptr;
        error = EISDIR;
    }
    if (!fp) {
        fprintf(stderr, "kavlo: cannot open %s: %s\n", file, strerror(error));
        bprg_cause("cannot be opened: %s", strerror(error));
    }
    return fp;
}

int16_t BPRG_Driver(const char *file) {
    FILE *fp = open_srec_file(file);
    if (!fp) return 3;
    int16_t rc = load_driver(fp, file);
    fclose(fp);
    return rc;
}

int16_t BPRG_Erase() {
    if (FLASH_Start() != 0) return 2;
    if (FLASH_Erase() != 0) return 2;
    FLASH_Stop();
    return 0;
}

// What the last application file held, for the lines after its outcome.
static uint32_t file_data_records;
static int16_t file_end_record;

void BPRG_LastFile(uint32_t *data_records, int16_t *end_record) {
    *data_records = file_data_records;
    *end_record = file_end_record;
}

// Feeds the records of an open application file to the block buffer.
static int16_t program_file(FILE *fp, const char *file, int16_t verify_on) {
    for (uint32_t line = 1;; line++) {
        uint32_t adr = 0;
        uint8_t *data = nullptr;
        uint16_t len = 0;
        PrintBusy();
        int16_t record = get_srec(fp, &adr, &data, &len);
        if (record == 1) file_data_records++;
        if (record == 4) file_end_record = 1;
        switch (record) {
            case 1:
                if (fill_buffer(adr, data, static_cast<int16_t>(len)) == 0) break;
                if (flush_buffer(verify_on) != 0) return 2;
                if (fill_buffer(adr, data, static_cast<int16_t>(len)) != 0) return 1;
                break;
            case 4:
            case 5:
                if (flush_buffer(verify_on) != 0) return 2;
                if (FLASH_Response() != 0) return 2;
                FLASH_Stop();
                return 0;
            case 0:
                FLASH_Response();
                FLASH_Stop();
                note_rejected_line(file, line);
                return 1;
            default:
                break;  // header and record count
        }
    }
}

int16_t BPRG_Application(const char *file, int16_t verify_on) {
    file_data_records = 0;
    file_end_record = 0;
    FILE *fp = open_srec_file(file);
    if (!fp) return 3;
    int16_t rc = 2;
    if (FLASH_Start() == 0) {
        buffer.len = 0;
        buffer.maxlen = 0;
        rc = program_file(fp, file, verify_on);
    }
    fclose(fp);
    return rc;
}

int16_t BPRG_SetApplOk() {
    return 0;
}

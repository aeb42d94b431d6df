// Flash programming engine: S-record reader, status reporting, driver mailbox, block buffer,
// programming operations.
#pragma once
#include <cstdint>
#include <cstddef>
#include <cstdio>

// S-record reader
uint8_t str2byte(const char *str);
int16_t get_srec(FILE *fp, uint32_t *dadr, uint8_t **data, uint16_t *len);
// When get_srec rejected its last line for a character that is no hex digit where a pair of
// the record stands: that character's column (from 1); else 0.
uint16_t srec_nonhex_column(char *character);

// Status reporting
int16_t returncode(uint32_t BDMReturn);
// The words that name a failed response, as returncode prints them inside the parentheses
// ("BCM-Status: $0008 Power failed"); empty for class 0 and for classes above 4.
void responsetext(uint32_t BDMReturn, char *text, size_t size);
void PrintBusy();

// Causes of failures, for standard error (standard output keeps its fixed texts). The
// engine notes the cause of each failure in words; a cause that stdout does not show gets
// its own line on stderr at once (bprg_say).
const char *BPRG_Cause();  // the latest cause, "" when none since BPRG_ClearCause
void BPRG_ClearCause();
void bprg_cause(const char *format, ...) __attribute__((format(printf, 1, 2)));
void bprg_say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Catches the termination signals from now on; report says whether a signal interrupted the
// run (see bdm_on_signal_exit), cleanup removes the program's temporary files.
void BPRG_OnSignal(bool (*report)(int sig), void (*cleanup)() = nullptr);

// Driver mailbox protocol
extern int16_t response_counter;
int16_t IRAM_Init(int32_t BaseAdr);
int16_t IRAM_Fill(int32_t DestAdr, int16_t Len, const uint8_t *Data);
int16_t IRAM_Run(int32_t StartAdr);
int16_t FLASH_Start();
int16_t FLASH_Stop();
int16_t FLASH_Erase();
int16_t FLASH_Prog(int32_t DestAdr, int16_t Len, const uint8_t *Data);
int16_t FLASH_Response();
int16_t FLASH_Verify(int32_t StartAdr, int16_t Len, const uint8_t *Data);

// Block buffer
struct BUFFER {
    uint32_t start_adr;
    int16_t len;
    uint8_t data[512];
    int16_t maxlen;
};
extern BUFFER buffer;
int16_t fill_buffer(uint32_t adr, const uint8_t *data, int16_t len);
int16_t flush_buffer(int16_t verify);

// Programming operations
// BGND_Init without the report and the watchdog: the interface response of its last step.
uint32_t BGND_Start(int16_t Port, int16_t Delay);
// The MC68332's system protection register SYPCR, a byte (recalled, no SIM manual at hand):
// bit 7 SWE turns the software watchdog on. It is on from every reset, 15.6 ms, in background
// mode too, and SYPCR can be written once after a reset.
constexpr uint32_t BGND_SYPCR = 0xFFFA21;
constexpr uint8_t BGND_SYPCR_SWE = 0x80;
// Turns the target's watchdog off: one write of SYPCR with 0 (watchdog and bus monitor off),
// checked with a read into *sypcr. Returns the response of the access that failed, 0 if none.
uint32_t BGND_WatchdogOff(uint8_t *sypcr);
// Says on stderr, when the watchdog stays on after BGND_WatchdogOff (its response and the
// SYPCR it read), why, and then what follows from it (consequence): a bus error at SYPCR, or
// SYPCR written before since the reset. Any other failure is the target's or the cable's,
// and the next command fails with its own message.
void BGND_WatchdogNote(uint32_t response, uint8_t sypcr, const char *consequence);
int16_t BGND_Init(int16_t Port, int16_t Delay);
int16_t BPRG_Init(int16_t port, int16_t delay);
int16_t BPRG_Driver(const char *file);
int16_t BPRG_Erase();
int16_t BPRG_Application(const char *file, int16_t verify_on);
// What the last BPRG_Application read of its file: the data records, and whether it ended with
// an end record (1) or at the end of the file (0).
void BPRG_LastFile(uint32_t *data_records, int16_t *end_record);
int16_t BPRG_SetApplOk();

// kavlo: on-board flash programmer for CPU32 boards through the background debug port.
//
// A run: initialise the port and the target, load and start the flash driver, erase the
// flash (not with /A), then program (and with /V verify) each application file. Exit code 1
// when the run stops before the files, 0 once it reaches them.
//
// Standard error gets what the fixed texts on stdout cannot say: the causes of failures (from
// the engine), one summary line of the files that failed, and what a signal interrupted.
#include "bgndprg.h"
#include "kavlo_cmdline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Run settings that live for the whole process.
static char driver[KAVLO_NAME_SIZE];
static char filelist[KAVLO_FILE_SLOTS][KAVLO_NAME_SIZE];
static int32_t tstamp;

// The stage under way, for the report of a signal: its stdout line is open (announced and
// not yet completed) while the stage runs. STAGE_OUTCOME: the run's last texts are being
// printed. STAGE_END: the run's outcome is out on stdout and its exit code chosen; what is left
// is the release of the port (the simulated flash's write-back).
enum Stage {
    STAGE_NONE,
    STAGE_INIT,
    STAGE_DRIVER,
    STAGE_ERASE,
    STAGE_FILE,
    STAGE_OUTCOME,
    STAGE_END
};
static Stage stage = STAGE_NONE;
static int16_t stage_port;
static int16_t stage_file;
static int16_t file_count;

// A signal ends the run at the next port access. Once the run has ended it interrupts nothing:
// the flash is written back in whole and the exit code stays the run's.
static bool report_signal(int sig) {
    const char *name = sigabbrev_np(sig);
    if (stage == STAGE_END) {
        fprintf(stderr, "kavlo: SIG%s came after the run had ended; it keeps its exit code\n",
                name ? name : "?");
        return false;
    }
    if (stage != STAGE_NONE) printf("\n");
    fprintf(stderr, "kavlo: interrupted by SIG%s ", name ? name : "?");
    switch (stage) {
        case STAGE_INIT:
            fprintf(stderr, "while initialising port %d\n", stage_port);
            break;
        case STAGE_DRIVER:
            fprintf(stderr, "while loading driver [%s]; the driver does not run\n", driver);
            break;
        case STAGE_ERASE:
            fprintf(stderr, "while erasing the flash; it is only partly erased\n");
            break;
        case STAGE_FILE:
            fprintf(stderr,
                    "while programming flash [%s] (file %d of %d); the flash is incomplete\n",
                    filelist[stage_file], stage_file + 1, file_count);
            break;
        case STAGE_OUTCOME:
            fprintf(stderr, "while printing the run's outcome; it did not reach standard output\n");
            break;
        default:
            fprintf(stderr, "between the stages of the run\n");
    }
    return true;
}

// Every end of the process, the outcome printed and the code chosen. The run has ended only
// when its outcome is out: a write to stdout that failed (a closed pipe) leaves it open, so
// that the signal the write raised interrupts it.
[[noreturn]] static void end_run(int code) {
    stage = ferror(stdout) ? STAGE_OUTCOME : STAGE_END;
    exit(code);
}

// The files that failed, with their causes, for the summary line.
static char failures[KAVLO_FILE_SLOTS * (KAVLO_NAME_SIZE + 260)];
static int16_t failed_files;

static void add_failure(const char *file, const char *cause) {
    size_t used = strlen(failures);
    snprintf(failures + used, sizeof failures - used, "%s%s: %s", failed_files ? "; " : "", file,
             cause);
    failed_files++;
}

static void note_failure(const char *file, int16_t result) {
    const char *cause = BPRG_Cause();
    if (cause[0] == '\0')
        cause = result == 1   ? "a line the S-record reader rejects"
                : result == 3 ? "cannot be opened"
                              : "the debug interface, the target or the flash driver failed";
    add_failure(file, cause);
}

// The data records programmed in the whole run, for its last line on stderr.
static uint32_t records_programmed;

static void print_et(int32_t dtime) {
    int32_t now = static_cast<int32_t>(time(nullptr));
    printf(" Elapsed time %lds.\n", static_cast<long>(now - dtime));
}

// A name as the run shows it: in upper case (the file is opened as typed).
static const char *shown(const char *name) {
    static char upper[KAVLO_NAME_SIZE];
    int i = 0;
    for (; name[i] && i < KAVLO_NAME_SIZE - 1; i++)
        upper[i] = (name[i] >= 'a' && name[i] <= 'z') ? static_cast<char>(name[i] - 0x20) : name[i];
    upper[i] = '\0';
    return upper;
}

// The erase cannot be undone and the files are opened only after it: before it, each file
// that cannot be opened or read is named on stderr (the run goes on as it always does).
static void warn_unreadable_files() {
    for (int16_t i = 0; filelist[i][0] != '\0'; i++) {
        int error = 0;
        struct stat st;
        if (stat(filelist[i], &st) != 0) {
            error = errno;
        } else if (S_ISDIR(st.st_mode)) {
            error = EISDIR;
        } else if (S_ISREG(st.st_mode)) {
            // Only a regular file is opened and read ahead: a pipe's bytes belong to its stage.
            int fd = open(filelist[i], O_RDONLY | O_CLOEXEC);
            char byte;
            if (fd < 0 || read(fd, &byte, 1) < 0) error = errno;
            if (fd >= 0) close(fd);
        }
        if (error != 0)
            fprintf(stderr, "kavlo: cannot open %s: %s; it will be skipped after the erase\n",
                    filelist[i], strerror(error));
    }
}

// A file that was programmed without a failure and still gave nothing, or ended without its
// end record, gets a line of its own after its outcome, and counts as failed in the summary.
static void warn_incomplete_file(const char *file) {
    uint32_t data_records = 0;
    int16_t end_record = 0;
    BPRG_LastFile(&data_records, &end_record);
    if (data_records == 0)
        fprintf(stderr, "kavlo: nothing was programmed from %s: it holds no data records\n", file);
    if (!end_record)
        fprintf(stderr,
                "kavlo: %s ended without an end record (S7 or S8): it may be cut short; compare "
                "it with its source\n",
                file);
    if (data_records == 0)
        add_failure(file, "it holds no data records");
    else if (!end_record)
        add_failure(file, "it ended without an end record (S7 or S8)");
}

// A run that erased the flash and programmed nothing says so: the board is blank.
static void warn_nothing_programmed() {
    if (records_programmed != 0) return;
    fprintf(stderr, "kavlo: the flash was erased and nothing was programmed (%s)\n",
            file_count == 0 ? "no /F file" : "the /F files gave no data");
}

static void fail(const char *text) {
    stage = STAGE_OUTCOME;
    printf("%s", text);
    print_et(tstamp);
    end_run(1);
}

int main(int argc, char **argv) {
    int16_t port, delay, append, verify;

    BPRG_OnSignal(report_signal);  // before anything, also the simulated flash's file, is made
    setvbuf(stdout, nullptr, _IONBF, 0);
    // The version is the project's, the one kavlo-read --version shows.
    printf("KAVLO  CPU32 BDM Flash Programmer  Version " KAVLO_VERSION "\n");
    printf("Copyright (c) 2026 The kavlo developers\n\n");

    if (ParameterCheck(argc, argv, &port, &delay, &append, &verify, driver, filelist) != 0)
        end_run(1);
    if (port < 1 || port > 2 || delay > 15) {
        printf("\n  >>> ERROR: Check Port and Speed!\n");
        end_run(1);
    }
    tstamp = static_cast<int32_t>(time(nullptr));

    printf("  Initialise port %d at speed %d...", port, delay);
    stage = STAGE_INIT;
    stage_port = port;
    if (BPRG_Init(port, delay) != 0) fail("\n\n  >>> ERROR: Check connections and power!");
    printf("done.\n");

    printf("  Load driver [%s]...", shown(driver));
    stage = STAGE_DRIVER;
    BPRG_ClearCause();
    switch (BPRG_Driver(driver)) {
        case 1:
            fprintf(stderr, "kavlo: the driver %s cannot be loaded: %s\n", driver, BPRG_Cause());
            fail("aborted.\n\n  >>> ERROR: Unknown file format!");
            break;
        case 2:
            fail("\n\n  >>> ERROR: BGND-Error: Check connections and power!");
            break;
        case 3:
            fail("aborted.\n\n  >>> ERROR: Check path and filename!");
            break;
        default:
            printf("done.\n");
    }

    if (append == 0) {
        warn_unreadable_files();
        printf("  Erase Flash...");
        stage = STAGE_ERASE;
        if (BPRG_Erase() != 0)
            fail("aborted.\n\n  >>> ERROR: BGND-Error. Check connections and power!");
        printf("done.\n");
    }

    stage = STAGE_NONE;
    for (file_count = 0; filelist[file_count][0] != '\0';) file_count++;
    for (int16_t i = 0; filelist[i][0] != '\0'; i++) {
        printf("  Programing flash [%s]%s...", shown(filelist[i]), verify ? " and verify" : "");
        stage = STAGE_FILE;
        stage_file = i;
        BPRG_ClearCause();
        int16_t result = BPRG_Application(filelist[i], verify);
        stage = STAGE_NONE;
        uint32_t data_records = 0;
        int16_t end_record = 0;
        BPRG_LastFile(&data_records, &end_record);
        records_programmed += data_records;
        if (result != 0) note_failure(filelist[i], result);
        switch (result) {
            case 1:
                printf("aborted.\n\n  >>> ERROR: Unknown file format!\n\n");
                break;
            case 2:
                printf("aborted.\n\n  >>> ERROR: BGND-Error. Check connections and power!\n\n");
                break;
            case 3:
                printf("aborted.\n\n  >>> ERROR: Check path and filename!\n\n");
                break;
            default:
                printf("done.\n");
                warn_incomplete_file(filelist[i]);
        }
    }

    stage = STAGE_OUTCOME;
    printf("Programer normal terminated.");
    print_et(tstamp);
    if (failed_files)
        fprintf(stderr, "kavlo: %d of %d files failed: %s\n", failed_files, file_count, failures);
    if (append == 0) warn_nothing_programmed();
    end_run(0);
}

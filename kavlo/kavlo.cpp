// kavlo: on-board flash programmer for CPU32 boards through the background debug port.
//
// A run: initialise the port and the target, load and start the flash driver, erase the
// flash (not with /A), then program (and with /V verify) each application file. Exit code 1
// when the run stops before the files, 0 once it reaches them.
#include "bgndprg.h"
#include "kavlo_cmdline.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

// Run settings that live for the whole process.
static char driver[KAVLO_NAME_SIZE];
static char filelist[KAVLO_FILE_SLOTS][KAVLO_NAME_SIZE];
static int32_t tstamp;

static void print_et(int32_t dtime)
{
    int32_t now = static_cast<int32_t>(time(nullptr));
    printf(" Elapsed time %lds.\n", static_cast<long>(now - dtime));
}

// A name as the run shows it: in upper case (the file is opened as typed).
static const char *shown(const char *name)
{
    static char upper[KAVLO_NAME_SIZE];
    int i = 0;
    for (; name[i] && i < KAVLO_NAME_SIZE - 1; i++)
        upper[i] = (name[i] >= 'a' && name[i] <= 'z') ? static_cast<char>(name[i] - 0x20)
                                                        : name[i];
    upper[i] = '\0';
    return upper;
}

static void fail(const char *text)
{
    printf("%s", text);
    print_et(tstamp);
    exit(1);
}

int main(int argc, char **argv)
{
    int16_t port, delay, append, verify;

    setvbuf(stdout, nullptr, _IONBF, 0);
    // The copyright's 0xE1 of code page 437 is the sharp s, written here in UTF-8.
    printf("KAVLO  CPU32 BDM Flash Programmer  Version 1.3\n");
    printf("Copyright (c) 1996-1998 Konrad Mei\xC3\x9Fl\n\n");

    if (ParameterCheck(argc, argv, &port, &delay, &append, &verify, driver, filelist) != 0)
        exit(1);
    if (port < 1 || port > 2 || delay > 15) {
        printf("\n  >>> ERROR: Check Port and Speed!\n");
        exit(1);
    }
    tstamp = static_cast<int32_t>(time(nullptr));

    printf("  Initialise port %d at speed %d...", port, delay);
    if (BPRG_Init(port, delay) != 0)
        fail("\n\n  >>> ERROR: Check connections and power!");
    printf("done.\n");

    printf("  Load driver [%s]...", shown(driver));
    switch (BPRG_Driver(driver)) {
    case 1:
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
        printf("  Erase Flash...");
        if (BPRG_Erase() != 0)
            fail("aborted.\n\n  >>> ERROR: BGND-Error. Check connections and power!");
        printf("done.\n");
    }

    for (int16_t i = 0; filelist[i][0] != '\0'; i++) {
        printf("  Programing flash [%s]%s...", shown(filelist[i]), verify ? " and verify" : "");
        switch (BPRG_Application(filelist[i], verify)) {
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
        }
    }

    printf("Programer normal terminated.");
    print_et(tstamp);
    exit(0);
}

// Reads kavlo's options into the run settings.
//
//   /Pn port 1 or 2, /Sn speed 0..15, /A append (no erase), /V verify, /Dfile driver,
//   /Ffile application file (up to four). Letters in either case, the value right behind.
//
// Names are kept as typed, since Linux file names tell upper from lower case; the run shows
// them in upper case.
#include "kavlo_cmdline.h"

#include <climits>
#include <cstdio>
#include <cstring>

void phelp() {
    printf("  Usage: KAVLO [/Pp] [/Sd] [/A] /Ddriver [../Ffile]\n");
    printf("   /Pn: Port= 1 or 2 (Default= 1)\n");
    printf("   /Sn: Speed: 0..15 (Default= 0)\n");
    printf("   /A: Append Files (without erase)\n");
    printf("   /V: Verify after programing\n");
    printf("   /Ddriver: driver to program and erase flash program\n");
    printf("   /Ffile: application (S-Record)-file\n");
}

static char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A signed decimal number: leading white space, one sign, digits up to the first other
// character; no digits give 0. Values beyond 16 bits stay beyond the valid range instead of
// wrapping into it.
static int16_t option_number(const char *s) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r') s++;
    int32_t sign = 1;
    if (*s == '+' || *s == '-') sign = *s++ == '-' ? -1 : 1;
    int32_t value = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        if (value <= INT16_MAX) value = value * 10 + (*s - '0');
    value *= sign;
    if (value > INT16_MAX) return INT16_MAX;
    if (value < INT16_MIN) return INT16_MIN;
    return static_cast<int16_t>(value);
}

// Copies a file name into a setting; refuses one that does not fit, and names it on stderr
// with the way round the limit.
static int16_t store_name(char *slot, const char *name, char option) {
    if (strlen(name) >= KAVLO_NAME_SIZE) {
        printf("\n  >>> ERROR: File name too long (max. %d characters)!\n", KAVLO_NAME_SIZE - 1);
        fprintf(stderr,
                "kavlo: the name of /%c has %zu characters, at most %d fit: %s; give it relative "
                "to the current folder, or through a shorter symbolic link\n",
                option, strlen(name), KAVLO_NAME_SIZE - 1, name);
        return 1;
    }
    strcpy(slot, name);
    return 0;
}

int16_t ParameterCheck(int argc, char **argv, int16_t *port, int16_t *delay, int16_t *append,
                       int16_t *verify, char *driver, char files[][KAVLO_NAME_SIZE]) {
    int16_t fnr = 0;
    *port = 1;
    *delay = 0;
    *append = 0;
    *verify = 0;
    files[0][0] = '\0';
    driver[0] = '\0';

    if (argc < 1) {
        phelp();
        return 1;
    }
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        if (word[0] != '/') {
            phelp();
            return 1;
        }
        const char *value = word[1] ? &word[2] : &word[1];
        switch (upper(word[1])) {
            case 'A':
                *append = 1;
                break;
            case 'V':
                *verify = 1;
                break;
            case 'P':
                *port = option_number(value);
                break;
            case 'S':
                *delay = option_number(value);
                break;
            case 'D':
                if (store_name(driver, value, 'D') != 0) return 1;
                break;
            case 'F':
                if (fnr >= KAVLO_FILE_SLOTS - 1) {
                    printf("\n  >>> ERROR: Too many files (max. %d)!\n", KAVLO_FILE_SLOTS - 1);
                    return 1;
                }
                if (store_name(files[fnr], value, 'F') != 0) return 1;
                fnr++;
                files[fnr][0] = '\0';
                break;
            default:
                printf("\n  >>> ERROR: Unknown Parameter!\n\n");
                phelp();
                return 1;
        }
    }
    if (driver[0] == '\0') {
        printf("\n  >>> ERROR: No driver file found!\n\n");
        phelp();
        return 1;
    }
    return 0;
}

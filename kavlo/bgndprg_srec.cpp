// S-record reader: one line of an S-record file per call, checked and decoded.
//
// Accepted: S0 header, S2/S3 data (24/32-bit address), S5 record count, S7/S8 end records.
// The file is read as a DOS text file: CR before LF is dropped, Ctrl-Z ends the file.
#include "bgndprg.h"

#include <cstdio>
#include <cstring>

// Decoded bytes of the record just read: address, data, checksum, in the order of the line.
static uint8_t srec_data[512];

static constexpr int SREC_LINE_MAX = 1022;  // characters of one line, the line feed included
static constexpr int CTRL_Z = 0x1A;

// Reads one line into srec (zero-terminated, line feed kept when it fits). Returns the number
// of characters stored; 0 at the end of the file (also at a Ctrl-Z, which stays unread so
// that every further call sees the end again).
static int read_line(FILE *fp, char *srec) {
    int n = 0;
    while (n < SREC_LINE_MAX) {
        int c = getc(fp);
        if (c == EOF) break;
        if (c == CTRL_Z) {
            ungetc(c, fp);
            break;
        }
        if (c == '\r') {
            int next = getc(fp);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                ungetc(next, fp);
            }
        }
        srec[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    srec[n] = '\0';
    return n;
}

// Hex digits give their values, a to f as well as A to F (S-record writers use either case).
// Any other character gives a value by the subtraction rule; the reader rejects a line that
// holds one before its pairs are used.
uint8_t str2byte(const char *str) {
    auto digit = [](char ch) {
        if (ch >= 'a' && ch <= 'f') return static_cast<uint8_t>(ch - 'a' + 10);
        int8_t c = static_cast<int8_t>(ch);
        return static_cast<uint8_t>(c > 0x39 ? c - 0x37 : c - 0x30);
    };
    uint8_t high = static_cast<uint8_t>(digit(str[0]) * 16);
    return static_cast<uint8_t>(high + digit(str[1]));
}

// The column (from 1) of the character that is no hex digit in the line rejected last.
static uint16_t nonhex_column;
static char nonhex_character;

uint16_t srec_nonhex_column(char *character) {
    *character = nonhex_character;
    return nonhex_column;
}

static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The first character of columns [from, to) of the line that is no hex digit: its column is
// noted and the line fails as one with a wrong checksum.
static bool pairs_are_hex(const char *srec, size_t from, size_t to) {
    for (size_t col = from; col < to; col++) {
        if (is_hex(srec[col])) continue;
        nonhex_column = static_cast<uint16_t>(col + 1);
        nonhex_character = srec[col];
        return false;
    }
    return true;
}

int16_t get_srec(FILE *fp, uint32_t *dadr, uint8_t **data, uint16_t *len) {
    char srec[1024];
    nonhex_column = 0;
    if (read_line(fp, srec) == 0) return 5;
    if (srec[0] != 'S') {
        printf("\n\nERROR (no srec): %s", srec);
        return 0;
    }

    // The pairs must lie inside the line: its characters before the line feed (a zero byte
    // also ends it). A line that stops short cannot carry a valid checksum, and neither can
    // one whose pairs hold a character that is no hex digit.
    size_t chars = strcspn(srec, "\n");
    if (!pairs_are_hex(srec, 2, chars < 4 ? chars : 4) || chars < 4) {
        printf("\n\nERROR (checksum): %s", srec);
        return 0;
    }
    uint16_t bytes = str2byte(&srec[2]);
    size_t end = 4 + 2 * static_cast<size_t>(bytes);
    if (!pairs_are_hex(srec, 4, chars < end ? chars : end) || chars < end) {
        printf("\n\nERROR (checksum): %s", srec);
        return 0;
    }
    uint16_t checksum = bytes;
    for (uint16_t i = 0; i < bytes; i++) {
        srec_data[i] = str2byte(&srec[4 + 2 * i]);
        checksum = static_cast<uint16_t>(checksum + srec_data[i]);
    }
    if ((checksum & 0xFF) != 0xFF) {
        printf("\n\nERROR (checksum): %s", srec);
        return 0;
    }

    switch (srec[1]) {
        case '0':
            return 2;
        case '2':
        case '3': {
            uint16_t adrbytes = srec[1] == '2' ? 3 : 4;
            // Address and checksum must fit into the count, or there is no data length.
            if (bytes < adrbytes + 1) {
                printf("\n\nERROR (count): %s", srec);
                return 0;
            }
            uint32_t adr = 0;
            for (uint16_t i = 0; i < adrbytes; i++) adr = (adr << 8) | srec_data[i];
            *dadr = adr;
            *data = &srec_data[adrbytes];
            *len = static_cast<uint16_t>(bytes - adrbytes - 1);
            return 1;
        }
        case '5':
            return 3;
        case '7':
        case '8':
            return 4;
        default:
            printf("\n\nERROR (rec type): %s", srec);
            return 0;
    }
}

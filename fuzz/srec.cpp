// An S-record file: read to its end by get_srec, then programmed through BPRG_Application on
// the simulated board with the flash driver of examples/. Each input runs twice: as it is, without
// verification, and with the checksum of every line made right (so that mutated records get
// past the checksum into the block buffer and the driver), with verification.
//
// Properties:
//   - every call of the reader gives one of its six results and moves the file on by one line
//     of at most 1022 characters; a data record's address and bytes are the pairs of its own
//     line, its count covers them and its length is the count less the address and checksum
//     bytes; only a data record writes the outputs; the end of the file gives 5 at the end or at
//     a Ctrl-Z, and 5 again on the next call;
//   - the pairs are hex digits of either case with their values (a to f as A to F); a line
//     whose pairs hold another character is rejected, and the reader names the first such
//     character's column;
//   - the flash changes only at the addresses that the accepted data records before the first
//     rejected line or end record name, and it holds exactly what programming them block by
//     block into NOR flash gives: bytes can only clear bits, a block that reaches outside the
//     flash is refused whole, programming stops at the first byte that fails;
//   - BPRG_Application's result follows from the same: 1 at a rejected line, 2 when a block
//     failed in a way the programmer sees, else 0;
//   - afterwards the target is stopped in background mode, ready for the next file.
#include "bgndprg.h"
#include "board.h"
#include "lpt_sim.h"

#include "fuzz_support.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t FLASH_SIZE = sim::kFlashSize;
constexpr size_t BLOCK_MAX = 512;

using Flash = std::array<uint8_t, FLASH_SIZE>;

struct Record {
    uint32_t adr;
    std::vector<uint8_t> bytes;
};

// What the reader made of a file: the data records that programming gets to see, and the
// result that ended them (0 rejected line, 4 end record, 5 end of file).
struct Reading {
    std::vector<Record> records;
    int16_t stop = 5;
};

uint8_t pair_at(const std::string &line, size_t col) {
    return str2byte(&line[col]);
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The column (from 1) of the first character in the pairs of an S line (the count, then as
// many as it calls for, as far as the line goes) that is no hex digit; 0 for none.
uint16_t first_nonhex(const std::string &line) {
    size_t chars = std::min(line.find('\n'), line.find('\0'));
    chars = std::min(chars, line.size());
    size_t end = 4;
    for (size_t col = 2; col < std::min(chars, end); col++) {
        if (!is_hex(line[col])) return static_cast<uint16_t>(col + 1);
        if (col == 3) end = 4 + 2 * static_cast<size_t>(pair_at(line, 2));
    }
    return 0;
}

// Checks one call's result against the line it consumed.
void check_record(int16_t rc, const std::string &line, uint32_t adr, const uint8_t *data,
                  uint16_t len) {
    FUZZ_CHECK(rc >= 0 && rc <= 4);
    char character = 0;
    const uint16_t column = srec_nonhex_column(&character);
    if (line[0] != 'S') {
        FUZZ_CHECK(rc == 0 && column == 0);
        return;
    }
    FUZZ_CHECK(column == first_nonhex(line));
    if (column != 0) {
        FUZZ_CHECK(rc == 0 && character == line[column - 1]);
        return;
    }
    if (rc == 0) return;
    FUZZ_CHECK(line[0] == 'S');
    const char type = line[1];
    switch (rc) {
        case 1:
            FUZZ_CHECK(type == '2' || type == '3');
            break;
        case 2:
            FUZZ_CHECK(type == '0');
            break;
        case 3:
            FUZZ_CHECK(type == '5');
            break;
        case 4:
            FUZZ_CHECK(type == '7' || type == '8');
            break;
    }
    // Every pair the count calls for lies in the line, and they sum to 0xFF.
    const size_t count = pair_at(line, 2);
    FUZZ_CHECK(line.size() >= 4 + 2 * count);
    unsigned sum = static_cast<unsigned>(count);
    for (size_t i = 0; i < count; i++) {
        FUZZ_CHECK(line[4 + 2 * i] != '\n' && line[4 + 2 * i] != '\0');
        FUZZ_CHECK(line[5 + 2 * i] != '\n' && line[5 + 2 * i] != '\0');
        sum += pair_at(line, 4 + 2 * i);
    }
    FUZZ_CHECK((sum & 0xFF) == 0xFF);
    if (rc != 1) return;
    const size_t adrbytes = type == '2' ? 3 : 4;
    FUZZ_CHECK(count >= adrbytes + 1);
    FUZZ_CHECK(len == count - adrbytes - 1);
    uint32_t want = 0;
    for (size_t i = 0; i < adrbytes; i++) want = (want << 8) | pair_at(line, 4 + 2 * i);
    FUZZ_CHECK(adr == want);
    for (size_t i = 0; i < len; i++) FUZZ_CHECK(data[i] == pair_at(line, 4 + 2 * (adrbytes + i)));
}

// Reads the file to its end, checking every call; keeps what programming will see.
Reading read_to_end(const std::string &path, const std::string &text) {
    std::FILE *fp = std::fopen(path.c_str(), "r");
    FUZZ_CHECK(fp != nullptr);
    Reading reading;
    bool stopped = false;
    for (size_t calls = 0;; calls++) {
        FUZZ_CHECK(calls <= text.size() + 1);  // one line per call: no endless reading
        constexpr uint32_t ADR_UNSET = 0xA5A5A5A5;
        constexpr uint16_t LEN_UNSET = 0xA5A5;
        uint8_t unset_byte = 0;
        uint32_t adr = ADR_UNSET;
        uint8_t *data = &unset_byte;
        uint16_t len = LEN_UNSET;
        const long before = std::ftell(fp);
        const int16_t rc = get_srec(fp, &adr, &data, &len);
        const long after = std::ftell(fp);
        FUZZ_CHECK(before >= 0 && after >= before);
        if (rc != 1) FUZZ_CHECK(adr == ADR_UNSET && data == &unset_byte && len == LEN_UNSET);
        if (rc == 5) {
            FUZZ_CHECK(after == before);
            FUZZ_CHECK(static_cast<size_t>(before) == text.size() || text[before] == 0x1A);
            FUZZ_CHECK(get_srec(fp, &adr, &data, &len) == 5);
            break;
        }
        // The line as it stands in the file: 1022 characters at most, plus a CR dropped
        // before its line feed.
        FUZZ_CHECK(after > before && after - before <= 1023);
        std::string line = text.substr(before, after - before);
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
            line.erase(line.size() - 2, 1);
        FUZZ_CHECK(line.size() <= 1022);
        check_record(rc, line, adr, data, len);
        if (stopped) continue;
        if (rc == 1) reading.records.push_back({adr, std::vector<uint8_t>(data, data + len)});
        if (rc == 0 || rc == 4) {
            reading.stop = rc;
            stopped = true;
        }
    }
    std::fclose(fp);
    return reading;
}

// Programming as the flash driver does it on the board's flash chip: a block that reaches
// outside the flash is refused whole; the bytes go in as 16-bit words, a byte at either end
// of the block paired with what its neighbour in the word already holds. A word that would
// need a bit set makes the chip fail: it keeps the bits both values clear (it programmed
// what it could) and the block ends there. Returns false when the block failed.
bool program_block(Flash &flash, uint32_t adr, const std::vector<uint8_t> &bytes) {
    if (bytes.empty()) return true;
    if (adr >= FLASH_SIZE || bytes.size() > FLASH_SIZE - adr) return false;
    uint32_t end = adr + static_cast<uint32_t>(bytes.size());
    for (uint32_t w = adr & ~1u; w < end; w += 2) {
        uint8_t value[2];
        for (uint32_t i = 0; i < 2; i++)
            value[i] = w + i >= adr && w + i < end ? bytes[w + i - adr] : flash[w + i];
        bool fails = (value[0] & ~flash[w]) || (value[1] & ~flash[w + 1]);
        flash[w] &= value[0];
        flash[w + 1] &= value[1];
        if (fails) return false;
    }
    return true;
}

// The outcome that the records promise: the flash afterwards and the result code.
struct Outcome {
    Flash flash;
    int16_t rc;
};

// Records continue a block only at its next address and up to 512 bytes; a block is handed
// over when a record does not continue it and at the end. A failed block shows in the next
// step that waits for the driver: the next hand-over, the end of the file, or (with
// verification) at once. A rejected line ends the file without handing over what is gathered,
// and what the driver still reports then is not looked at.
void expected(Outcome &out, const Reading &reading, bool verify) {
    out.flash.fill(0xFF);
    std::vector<uint8_t> block;
    uint32_t start = 0;
    bool pending_failure = false;  // handed over, failed, not yet seen

    auto hand_over = [&]() {
        if (pending_failure) return false;
        if (!program_block(out.flash, start, block)) {
            if (verify) return false;
            pending_failure = true;
        }
        block.clear();
        return true;
    };

    for (const Record &r : reading.records) {
        const bool continues =
            block.empty() || r.adr == start + static_cast<uint32_t>(block.size());
        if (!continues || block.size() + r.bytes.size() > BLOCK_MAX) {
            if (!hand_over()) {
                out.rc = 2;
                return;
            }
        }
        if (block.empty()) start = r.adr;
        block.insert(block.end(), r.bytes.begin(), r.bytes.end());
    }
    if (reading.stop == 0) {
        out.rc = 1;
        return;
    }
    out.rc = hand_over() && !pending_failure ? 0 : 2;
}

// Whether an address is one that the records programming sees name.
bool named(const Reading &reading, uint32_t adr) {
    for (const Record &r : reading.records)
        if (adr - r.adr < r.bytes.size()) return true;
    return false;
}

// The text with the checksum pair of every S line set right, where the line holds all the
// pairs that its count calls for.
std::string with_checksums(std::string text) {
    static const char hex[] = "0123456789ABCDEF";
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        size_t chars = end - begin;
        if (chars > 0 && text[end - 1] == '\r') chars--;
        if (chars >= 4 && text[begin] == 'S') {
            const size_t count = str2byte(&text[begin + 2]);
            if (count >= 1 && chars >= 4 + 2 * count) {
                unsigned sum = static_cast<unsigned>(count);
                for (size_t i = 0; i + 1 < count; i++) sum += str2byte(&text[begin + 4 + 2 * i]);
                const uint8_t checksum = static_cast<uint8_t>(0xFF - (sum & 0xFF));
                text[begin + 4 + 2 * (count - 1)] = hex[checksum >> 4];
                text[begin + 5 + 2 * (count - 1)] = hex[checksum & 0x0F];
            }
        }
        begin = end + 1;
    }
    return text;
}

ScratchFile *app;
host::SimTarget *target;
sim::Board *board;

void run(const std::string &text, int16_t verify) {
    app->write(text);
    const Reading reading = read_to_end(app->path(), text);

    board->flash().fill(0xFF);
    target->probe.clear_log();  // the board logs every command; it would only grow here
    FUZZ_CHECK(board->in_background());
    const int16_t rc = BPRG_Application(app->path().c_str(), verify);
    FUZZ_CHECK(board->in_background());

    const Flash &flash = board->flash();
    static Outcome want;
    expected(want, reading, verify != 0);
    FUZZ_CHECK(rc == want.rc);
    if (std::memcmp(flash.data(), want.flash.data(), FLASH_SIZE) == 0) return;
    for (uint32_t a = 0; a < FLASH_SIZE; a++) {
        if (flash[a] != 0xFF)
            FUZZ_CHECK(named(reading, a));  // changed where no accepted record points
        FUZZ_CHECK(flash[a] == want.flash[a]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("KAVLO_LPT1", "sim", 1);
    unsetenv("KAVLO_SIM_FLASH");
    unsetenv("KAVLO_SIM_FAULT");
    FUZZ_CHECK(BPRG_Init(1, 0) == 0);
    FUZZ_CHECK(BPRG_Driver(KAVLO_DRIVER) == 0);
    target = lpt_sim_target();
    FUZZ_CHECK(target != nullptr);
    board = &target->board;
    static ScratchFile file("app.s19");
    app = &file;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    run(text, 0);
    run(with_checksums(text), 1);
    return 0;
}

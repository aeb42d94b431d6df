#include "srec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace kavlo_read {

namespace {

// With the four address bytes of an S3 record and the checksum this makes a count of 37 (0x25),
// well inside the one byte a record has for it.
constexpr size_t kRecordData = 32;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Address bytes of each record type; 0 for the types that do not exist.
int address_bytes(char type) {
    switch (type) {
        case '0':
        case '1':
        case '5':
        case '9':
            return 2;
        case '2':
        case '6':
        case '8':
            return 3;
        case '3':
        case '7':
            return 4;
        default:
            return 0;
    }
}

// What a file that is not a regular one is, in words.
std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISCHR(mode)) return "it is a character device";
    if (S_ISBLK(mode)) return "it is a block device";
    if (S_ISFIFO(mode)) return "it is a pipe";
    if (S_ISSOCK(mode)) return "it is a socket";
    return "it is not a regular file";
}

struct Byte {
    uint32_t address;
    uint8_t value;
};

}  // namespace

uint64_t SrecData::bytes() const {
    uint64_t total = 0;
    for (const Segment &s : segments) total += s.bytes.size();
    return total;
}

SrecData parse_srec(const std::string &text, const std::string &name) {
    std::vector<Byte> bytes;
    SrecData data;
    size_t line_start = 0;
    size_t text_end = std::min(text.find('\x1A'), text.size());
    for (unsigned number = 1; line_start < text_end; number++) {
        size_t line_end = std::min(text.find('\n', line_start), text_end);
        std::string line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty()) continue;

        auto fail = [&](const std::string &why) {
            return FileError(name + ":" + std::to_string(number) + ": " + why);
        };
        if (line[0] != 'S' || line.size() < 2) throw fail("not an S-record (no S at the start)");
        char type = line[1];
        int adr_bytes = address_bytes(type);
        if (adr_bytes == 0) throw fail(std::string("unknown record type S") + type);
        if (line.size() % 2 != 0) throw fail("odd number of hex digits");
        std::vector<uint8_t> field;
        for (size_t i = 2; i < line.size(); i += 2) {
            int high = hex_digit(line[i]), low = hex_digit(line[i + 1]);
            if (high < 0 || low < 0) throw fail("not a hex digit in the record");
            field.push_back(uint8_t(high << 4 | low));
        }
        if (field.empty() || field[0] != field.size() - 1)
            throw fail("the count does not match the length of the line");
        if (field.size() < size_t(adr_bytes) + 2)
            throw fail("the record is too short for its address");
        unsigned sum = 0;
        for (uint8_t b : field) sum += b;
        if ((sum & 0xFF) != 0xFF) throw fail("the checksum is wrong");

        uint32_t address = 0;
        for (int i = 0; i < adr_bytes; i++) address = address << 8 | field[1 + i];
        if (type == '7' || type == '8' || type == '9') {  // end record: nothing after it
            data.end_record = true;
            break;
        }
        if (type == '5' || type == '6') {
            // The number of data records before it: a file that lost or gained records
            // on its way says so here.
            if (address != data.data_records)
                throw fail("the record count S" + std::string(1, type) + " says " +
                           std::to_string(address) + " data records, but " +
                           std::to_string(data.data_records) + " come before it");
            continue;
        }
        if (type != '1' && type != '2' && type != '3') continue;  // header
        if (data.data_records++ == 0) data.first_address = address;
        size_t data_start = 1 + size_t(adr_bytes), data_len = field.size() - data_start - 1;
        if (uint64_t(address) + data_len > 0x100000000ull)
            throw fail("the data run past the end of the 32-bit address space");
        for (size_t i = 0; i < data_len; i++)
            bytes.push_back({uint32_t(address + i), field[data_start + i]});
    }

    // In address order; of two bytes at one address the later one counts.
    std::stable_sort(bytes.begin(), bytes.end(),
                     [](const Byte &a, const Byte &b) { return a.address < b.address; });
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i + 1 < bytes.size() && bytes[i + 1].address == bytes[i].address) {
            if (bytes[i + 1].value != bytes[i].value) data.overwritten++;
            continue;
        }
        if (data.segments.empty() || data.segments.back().end() != bytes[i].address)
            data.segments.push_back({bytes[i].address, {}});
        data.segments.back().bytes.push_back(bytes[i].value);
    }
    return data;
}

std::vector<Range> covered_ranges(const std::vector<SrecData> &files) {
    std::vector<Range> ranges;
    for (const SrecData &f : files)
        for (const Segment &s : f.segments) ranges.push_back({s.start, s.end()});
    return merge_ranges(std::move(ranges));
}

std::vector<Range> merge_ranges(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const Range &a, const Range &b) { return a.start < b.start; });
    std::vector<Range> merged;
    for (const Range &r : ranges) {
        if (!merged.empty() && r.start <= merged.back().end)
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }
    return merged;
}

// parse_srec accepts a text with no data or no end record, so completeness is tested here on its
// result. An empty file fails the first test.
void check_complete(const SrecData &data, const std::string &name) {
    if (data.data_records == 0)
        throw FileError(name + ": no data records (S1, S2 or S3): there is nothing to compare");
    if (!data.end_record)
        throw FileError(name + ": no end record (S7, S8 or S9): the file may be cut short");
}

SrecData read_srec_file(const std::string &path) {
    // Only a regular file holds S-records to compare: a folder reads as nothing, a device or
    // a pipe as whatever it gives (and a pipe's open waits for a writer).
    struct stat st {};
    // A path that does not exist passes here because stat fails; the open below then reports it
    // with the words for errno.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw FileError("cannot read " + path + ": " + kind_of(st.st_mode) +
                        ", not an S-record file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError("cannot read " + path + ": " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad() || (text.str().empty() && in.fail() && !in.eof()))
        throw FileError("cannot read " + path);
    SrecData data = parse_srec(text.str(), path);
    check_complete(data, path);
    return data;
}

// end is exclusive: at 0x1000000 the last address is 0xFFFFFF, which still fits the three address
// bytes of S2. The type is fixed for the whole text, and trailer() picks the end record by it.
SrecWriter::SrecWriter(uint32_t start, uint64_t end)
    : data_type_(end > 0x1000000 ? '3' : '2'), start_(start), end_(end), pending_start_(start) {}

// Writes count, address (high byte first), data and checksum as hex pairs, summing all but the
// checksum on the way. The count must fit one byte, so with three address bytes len may be at most
// 251. The end record after S2 data has count 4 and address 0, so the sum is 04, its complement
// FB, and the line S804000000FB.
std::string SrecWriter::record(char type, uint32_t address, const uint8_t *bytes,
                               size_t len) const {
    int adr_bytes = type == '0' ? 2 : (type == '3' || type == '7') ? 4 : 3;
    unsigned count = unsigned(adr_bytes + len + 1);
    unsigned sum = count;
    std::string line = std::string("S") + type;
    char pair[3];
    auto put = [&](unsigned b) {
        std::snprintf(pair, sizeof pair, "%02X", b & 0xFF);
        line += pair;
    };
    put(count);
    for (int i = adr_bytes - 1; i >= 0; i--) {
        unsigned b = (address >> (8 * i)) & 0xFF;
        put(b);
        sum += b;
    }
    for (size_t i = 0; i < len; i++) {
        put(bytes[i]);
        sum += bytes[i];
    }
    put(~sum);
    return line + "\n";
}

std::string SrecWriter::header() const {
    char text[64];
    std::snprintf(text, sizeof text, "kavlo-read 0x%06X-0x%06llX", start_,
                  static_cast<unsigned long long>(end_));
    return record('0', 0, reinterpret_cast<const uint8_t *>(text), std::strlen(text));
}

// From start 0x1000, a first call with 40 bytes returns the record at 0x1000 and keeps 8 bytes for
// the one at 0x1020. The result is empty when no record was filled.
std::string SrecWriter::data(const uint8_t *bytes, uint32_t len) {
    std::string out;
    for (uint32_t i = 0; i < len; i++) {
        pending_.push_back(bytes[i]);
        if (pending_.size() == kRecordData) {
            out += record(data_type_, pending_start_, pending_.data(), pending_.size());
            pending_start_ += kRecordData;
            pending_.clear();
        }
    }
    return out;
}

// Bytes left over from data() go out as a shorter last record. pending_start_ is not moved past
// it, so no data() may follow.
std::string SrecWriter::trailer() {
    std::string out;
    if (!pending_.empty())
        out = record(data_type_, pending_start_, pending_.data(), pending_.size());
    pending_.clear();
    return out + record(data_type_ == '3' ? '7' : '8', 0, nullptr, 0);
}

}  // namespace kavlo_read

#include "srec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kavlo_read {

namespace {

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

        if (type == '7' || type == '8' || type == '9') break;     // end record: nothing after it
        if (type != '1' && type != '2' && type != '3') continue;  // header, record count
        uint32_t address = 0;
        for (int i = 0; i < adr_bytes; i++) address = address << 8 | field[1 + i];
        size_t data_start = 1 + size_t(adr_bytes), data_len = field.size() - data_start - 1;
        if (uint64_t(address) + data_len > 0x100000000ull)
            throw fail("the data run past the end of the 32-bit address space");
        for (size_t i = 0; i < data_len; i++)
            bytes.push_back({uint32_t(address + i), field[data_start + i]});
    }

    // In address order; of two bytes at one address the later one counts.
    std::stable_sort(bytes.begin(), bytes.end(),
                     [](const Byte &a, const Byte &b) { return a.address < b.address; });
    SrecData data;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i + 1 < bytes.size() && bytes[i + 1].address == bytes[i].address) continue;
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

SrecData read_srec_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError("cannot read " + path + ": " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad() || (text.str().empty() && in.fail() && !in.eof()))
        throw FileError("cannot read " + path);
    return parse_srec(text.str(), path);
}

SrecWriter::SrecWriter(uint32_t start, uint64_t end)
    : data_type_(end > 0x1000000 ? '3' : '2'), start_(start), end_(end), pending_start_(start) {}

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

std::string SrecWriter::trailer() {
    std::string out;
    if (!pending_.empty())
        out = record(data_type_, pending_start_, pending_.data(), pending_.size());
    pending_.clear();
    return out + record(data_type_ == '3' ? '7' : '8', 0, nullptr, 0);
}

}  // namespace kavlo_read

// S-record files: reading the data of the files to compare, writing a copy of the target.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavlo_read {

// A file that cannot be read or written, or a malformed line: what() is one line, naming
// the file (and the line: "app.s19:12: checksum is wrong").
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Contiguous bytes of a file from start on.
struct Segment {
    uint32_t start;
    std::vector<uint8_t> bytes;
    uint64_t end() const { return uint64_t(start) + bytes.size(); }
};

// The data of an S-record file: its segments in address order, not overlapping. A byte that
// two records give takes the later record's value. Reading stops at an end record.
struct SrecData {
    std::vector<Segment> segments;
    uint64_t data_records = 0;   // S1, S2 and S3 records read
    bool end_record = false;     // reading stopped at an S7, S8 or S9
    uint32_t first_address = 0;  // of the first data record (kavlo's driver files start there)
    uint64_t overwritten = 0;    // bytes that a later record gave again with another value
    uint64_t bytes() const;
};

// Parses the text of an S-record file: S1, S2, S3 data with S0, S5, S6, S7, S8, S9; lines
// end in LF or CR LF; blank lines are skipped; a Ctrl-Z ends the file. name is used in the
// messages. Throws FileError for the first malformed line, and for a record count (S5, S6)
// that is not the number of data records before it.
SrecData parse_srec(const std::string &text, const std::string &name);
// FileError for data that cannot be a whole file to compare: no data records, or no end
// record (the file may be cut short).
void check_complete(const SrecData &data, const std::string &name);
// Reads and parses a regular file and checks that it is complete; FileError also when it
// cannot be read or is not a regular file.
SrecData read_srec_file(const std::string &path);

// An address range, end exclusive.
struct Range {
    uint32_t start;
    uint64_t end;
};

// The address ranges that the files' data cover, in address order and merged where they
// overlap or touch, so that each address is read once.
std::vector<Range> covered_ranges(const std::vector<SrecData> &files);
// The ranges in address order, merged where they overlap or touch.
std::vector<Range> merge_ranges(std::vector<Range> ranges);

// The S-record text of target bytes from start to end (exclusive), built piece by piece:
// an S0 header naming the range, data records of 32 bytes (S2, or S3 when end is above
// 0x1000000), and the matching end record (S8 or S7).
class SrecWriter {
public:
    SrecWriter(uint32_t start, uint64_t end);
    std::string header() const;
    // The records of the next bytes, which follow those given before without a gap; a record
    // left incomplete is finished by the next call or by trailer().
    std::string data(const uint8_t *bytes, uint32_t len);
    std::string trailer();

private:
    std::string record(char type, uint32_t address, const uint8_t *bytes, size_t len) const;
    char data_type_;
    uint32_t start_;
    uint64_t end_;
    uint32_t pending_start_;
    std::vector<uint8_t> pending_;
};

}  // namespace kavlo_read

// A file to compare, read by kavlo-read's S-record reader.
//
// Properties:
//   - the reader either gives data or throws one FileError "name:LINE: why", LINE being a line
//     of the input;
//   - the data are segments in rising address order with a gap between any two, none empty,
//     none beyond the 32-bit address space, never more bytes than the input has digit pairs;
//   - each segment, written by kavlo-read's S-record writer and read again, gives the same
//     bytes, and the merged ranges of the data are exactly the segments.
#include "srec.h"

#include "fuzz_support.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    kavlo_read::SrecData d;
    try {
        d = kavlo_read::parse_srec(text, "f.s19");
    } catch (const kavlo_read::FileError &e) {
        std::string what = e.what();
        FUZZ_CHECK(what.rfind("f.s19:", 0) == 0);
        size_t colon = what.find(':', 6);
        FUZZ_CHECK(colon != std::string::npos && colon > 6 && what.compare(colon, 2, ": ") == 0);
        unsigned long line = std::stoul(what.substr(6, colon - 6));
        size_t lines = 1;
        for (char c : text) lines += c == '\n';
        FUZZ_CHECK(line >= 1 && line <= lines);
        FUZZ_CHECK(what.find('\n') == std::string::npos);
        return 0;
    }

    uint64_t total = 0;
    for (size_t i = 0; i < d.segments.size(); i++) {
        const kavlo_read::Segment &s = d.segments[i];
        FUZZ_CHECK(!s.bytes.empty());
        FUZZ_CHECK(s.end() <= 0x100000000ull);
        if (i > 0) FUZZ_CHECK(d.segments[i - 1].end() < s.start);
        total += s.bytes.size();
    }
    FUZZ_CHECK(total == d.bytes());
    FUZZ_CHECK(total <= size / 2);

    auto ranges = kavlo_read::covered_ranges({d});
    FUZZ_CHECK(ranges.size() == d.segments.size());
    for (size_t i = 0; i < ranges.size(); i++)
        FUZZ_CHECK(ranges[i].start == d.segments[i].start && ranges[i].end == d.segments[i].end());

    for (const kavlo_read::Segment &s : d.segments) {
        kavlo_read::SrecWriter w(s.start, s.end());
        std::string copy =
            w.header() + w.data(s.bytes.data(), uint32_t(s.bytes.size())) + w.trailer();
        kavlo_read::SrecData again = kavlo_read::parse_srec(copy, "copy");
        FUZZ_CHECK(again.segments.size() == 1);
        FUZZ_CHECK(again.segments[0].start == s.start && again.segments[0].bytes == s.bytes);
    }
    return 0;
}

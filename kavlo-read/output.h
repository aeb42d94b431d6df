// The output file of a read: written under no name or a temporary one in the target folder,
// and given its name only when the whole range is in it. An interrupted or failed read leaves
// no file behind (and an older file of that name as it was).
#pragma once
#include "signals_held.h"

#include <string>

namespace kavlo_read {

// Removes the temporary file of an output that is not committed yet, if it has one; only
// unlink(2), so a signal handler may call it.
void remove_unfinished_output() noexcept;

class OutputFile {
public:
    // Creates the file's hidden stand-in; FileError when the folder cannot take it.
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(const std::string &bytes);  // FileError on a failed write
    // Flushes the data to disk and puts the file in place under its name (FileError). The
    // signals are held from the temporary name's creation to the rename.
    void commit();

private:
    std::string path_;
    std::string temp_;  // the temporary name while it has one
    int fd_ = -1;
};

}  // namespace kavlo_read

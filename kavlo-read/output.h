// The output file of a read: written under no name or a temporary one in the target folder,
// and given its name only when the whole range is in it. An interrupted or failed read leaves
// no file behind (and an older file of that name as it was).
//
// What is at the name stays what it is: a symbolic link is followed, and the file it leads to
// is replaced, in that file's folder, with its mode kept; a character device or a pipe is
// written into (there is nothing to replace); anything else that is no regular file is refused.
#pragma once
#include "signals_held.h"

#include <string>
#include <sys/types.h>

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
    // The name is a character device or a pipe, written into as the read goes on.
    bool writes_into() const { return direct_; }

private:
    std::string path_;  // the file that gets the data: the name with its links followed
    std::string temp_;  // the temporary name while it has one
    int fd_ = -1;
    bool direct_ = false;
    mode_t mode_;  // the mode the file gets: the replaced file's, or the default for a new one
};

}  // namespace kavlo_read

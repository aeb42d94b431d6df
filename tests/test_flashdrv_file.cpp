// The simulated board's flash file (KAVLO_SIM_FLASH): written through symbolic links, under
// a temporary name of its own beside the file, held locked by one run at a time, and a
// write-back that fails says so and leaves the file as it was.
#include "flashdrv_file.h"
#include "srec_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace child_process;
using namespace kavlo_test;
namespace fs = std::filesystem;

namespace {

using Flash = std::array<uint8_t, sim::kFlashSize>;

// The result is as long as the whole flash, so comparing it with read_file checks the file's size
// as well as each byte. The cast is there because std::string holds char, which may be signed.
std::string image(uint8_t fill) {
    return std::string(sim::kFlashSize, static_cast<char>(fill));
}

// Sorted because directory_iterator gives entries in no set order. Comparing the full list also
// catches a leftover temporary file.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FlashFile, ALinkIsWrittenThroughToItsTarget) {
    struct Case {
        const char *name;
        const char *link_to;  // the link in a/ points here; "" = a chain of two links
        bool exists;          // the image is there before the run
    } cases[] = {
        {"absolute link", "@/b/flash.bin", true},
        {"relative link", "../b/flash.bin", true},
        {"chain of links", "", true},
        {"dangling link: the image is created", "../b/flash.bin", false},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        fs::create_directory(tmp.path("a"));
        fs::create_directory(tmp.path("b"));
        std::string target = tmp.path("b/flash.bin");
        if (c.exists) {
            write_file(target, image(0x00));
            // A known mode, set before the run, for the check after the write-back to compare
            // with.
            chmod(target.c_str(), 0600);
        }
        std::string link = tmp.path("a/flash.bin");
        std::string to = c.link_to;
        if (to.empty()) {
            // The chain is a/flash.bin -> middle -> ../b/flash.bin. A relative link is resolved
            // from the folder it lies in, here a/, not from the working directory.
            fs::create_symlink("../b/flash.bin", tmp.path("a/middle"));
            to = "middle";
        } else if (to[0] == '@') {
            // '@' stands for the temporary folder, whose name is known only at run time:
            // "@/b/flash.bin" becomes that folder plus "/b/flash.bin".
            to = tmp.dir() + to.substr(1);
        }
        fs::create_symlink(to, link);

        Flash flash{};
        {
            sim::FlashFile file(link);
            file.load(flash);
            // A missing image loads as erased flash, all 0xFF, and is no error.
            EXPECT_EQ(flash[0], c.exists ? 0x00 : 0xFF) << c.name;
            // Both sides are made canonical, so a link in the path of the temporary folder itself
            // cannot make them differ.
            EXPECT_EQ(fs::weakly_canonical(file.target()), fs::weakly_canonical(target)) << c.name;
            flash.fill(0x5A);
            EXPECT_TRUE(file.store(flash)) << c.name;
        }
        // A rename onto the link's own name would replace the link with a plain file and leave
        // b/flash.bin old.
        EXPECT_TRUE(fs::is_symlink(link)) << c.name;
        EXPECT_EQ(read_file(target), image(0x5A)) << c.name;
        EXPECT_EQ(names_in(tmp.path("b")), std::vector<std::string>{"flash.bin"}) << c.name;
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        if (c.exists) {
            // The mask drops the file type bits of st_mode and keeps the permissions with setuid,
            // setgid and sticky.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name << ": the file keeps its mode";
        }
    }
}

TEST(FlashFile, OneRunAtATimeHoldsTheFile) {
    TempDir tmp;
    std::string path = tmp.path("flash.bin");
    fs::create_symlink("flash.bin", tmp.path("alias.bin"));
    Flash flash{};
    // Held by pointer so that reset() can end this run in the middle of the test.
    auto first = std::make_unique<sim::FlashFile>(path);
    first->load(flash);  // created erased, and locked from the start
    EXPECT_EQ(read_file(path), image(0xFF));

    // Gives the error text, or "loaded". The second FlashFile dies on return, so a load that
    // succeeds does not keep the file locked for the next one.
    auto refused = [&](const std::string &name) {
        sim::FlashFile second(name);
        Flash other{};
        try {
            second.load(other);
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
        return std::string("loaded");
    };
    // The message names the resolved file, so the same text is expected when the file is opened
    // through alias.bin.
    const std::string in_use = "KAVLO_SIM_FLASH: " + path +
                               " is in use by another run: wait for it to end, or give this "
                               "run a file of its own";
    EXPECT_EQ(refused(path), in_use);
    EXPECT_EQ(refused(tmp.path("alias.bin")), in_use) << "also through a link";

    // The lock goes with the new file that the write-back renames over the old one.
    flash.fill(0x11);
    EXPECT_TRUE(first->store(flash));
    EXPECT_EQ(refused(path), in_use);
    first.reset();
    EXPECT_EQ(refused(path), "loaded");
    sim::FlashFile third(path);
    third.load(flash);
    EXPECT_EQ(flash[0x7FFFF], 0x11);
}

TEST(FlashFile, TheTemporaryFileHasANameOfItsOwn) {
    TempDir tmp;
    std::string path = tmp.path("flash.bin");
    write_file(path, image(0x00));
    // What another process of the same number left behind is neither used nor removed.
    std::string stale = path + ".tmp-" + std::to_string(getpid()) + "-000";
    // For process 1234 the name is flash.bin.tmp-1234-000.
    write_file(stale, "stale");
    Flash flash{};
    sim::FlashFile file(path);
    file.load(flash);
    flash.fill(0x22);
    EXPECT_TRUE(file.store(flash));
    EXPECT_EQ(read_file(path), image(0x22));
    EXPECT_EQ(read_file(stale), "stale");
    // The image and the stale file; a third name would be a temporary file left by the write-back.
    EXPECT_EQ(names_in(tmp.dir()).size(), 2u);
}

TEST(FlashFile, AFailedWriteBackSaysSoInOneLine) {
    TempDir tmp;
    fs::create_directory(tmp.path("d"));
    std::string path = tmp.path("d/flash.bin");
    Flash flash{};
    sim::FlashFile file(path);
    file.load(flash);
    // With the folder gone after the load, the write-back has nowhere to create a file. Unlike
    // taking away write permission, this also fails for root.
    fs::remove_all(tmp.path("d"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(file.store(flash));
    std::string err = testing::internal::GetCapturedStderr();
    // Searched for, not compared whole, because the text before the first colon is left open.
    EXPECT_NE(err.find(": KAVLO_SIM_FLASH: cannot write back " + path +
                       ": No such file or directory (the file keeps what it held before this "
                       "run)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(FlashFile, WhatIsNoImageIsRefusedAndLeftAlone) {
    TempDir tmp;
    fs::create_directory(tmp.path("dir.bin"));
    write_file(tmp.path("short.bin"), "short");
    write_file(tmp.path("empty.bin"), "");
    const std::string folder =
        " is a folder: name a file in it (for example " + tmp.path("dir.bin") + "/flash.bin)";
    for (const char *name : {"dir.bin", "short.bin", "empty.bin"}) {
        // Built outside the try: the constructor has to accept a bad path, and only load() may
        // refuse it.
        sim::FlashFile file(tmp.path(name));
        Flash flash{};
        try {
            file.load(flash);
            ADD_FAILURE() << name << " loaded";
        } catch (const std::runtime_error &e) {
            std::string why =
                std::string(name) == "dir.bin" ? folder : " is not a flash image of 524288 bytes";
            // An empty file is refused like a short one; only a missing file counts as erased
            // flash.
            EXPECT_EQ(std::string(e.what()), "KAVLO_SIM_FLASH: " + tmp.path(name) + why);
        }
    }
    EXPECT_EQ(read_file(tmp.path("short.bin")), "short");
    EXPECT_EQ(names_in(tmp.dir()), (std::vector<std::string>{"dir.bin", "empty.bin", "short.bin"}));
}

}  // namespace

// The real libftdi1 and libusb stack against the MPSSE model: cables on a umockdev testbed
// (umockdev_ftdi.h), opened, selected and driven with libftdi's own calls.
#include "board_probe.h"
#include "child_process.h"
#include "srec_files.h"
#include "umockdev_ftdi.h"

#include <ftdi.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using umockdev_ftdi::Cable;
using umockdev_ftdi::CableConfig;

namespace {

CableConfig cable_config(const std::string &serial, const std::string &location,
                         const std::string &product = "kavlo BDM cable") {
    CableConfig config;
    config.chip.serial = serial;
    config.chip.product = product;
    config.chip.port_path = location;
    return config;
}

// A libftdi context, freed at the end.
struct Ftdi {
    ftdi_context *ctx = ftdi_new();
    ~Ftdi() {
        ftdi_usb_close(ctx);
        ftdi_free(ctx);
    }
    std::string error() const { return ftdi_get_error_string(ctx); }
};

// Reads n bytes as a program must with libftdi 1.5: its reads may come back short, even empty
// when a packet held only the two status bytes. Gives up after 100 reads in a row that
// brought nothing, or at an error.
std::vector<uint8_t> read_exactly(ftdi_context *ctx, size_t n) {
    std::vector<uint8_t> data;
    for (int empty = 0; data.size() < n && empty < 100;) {
        uint8_t buffer[4096];
        const int got = ftdi_read_data(ctx, buffer, int(std::min(n - data.size(), sizeof buffer)));
        if (got < 0) break;
        empty = got == 0 ? empty + 1 : 0;
        data.insert(data.end(), buffer, buffer + got);
    }
    return data;
}

// The engine set up as for the debug port: MPSSE mode, 60 MHz base, 1 MHz, no adaptive or
// three-phase clocking, loopback off, ADBUS idle (DSCLK high, step inactive) and its directions.
void start_mpsse(ftdi_context *ctx) {
    ASSERT_EQ(ftdi_tcioflush(ctx), 0);
    ASSERT_EQ(ftdi_set_bitmode(ctx, 0x1B, BITMODE_MPSSE), 0) << ftdi_get_error_string(ctx);
    const uint8_t setup[] = {0x8A, 0x97, 0x8D, 0x85, 0x86, 29, 0, 0x80, 0x09, 0x1B};
    ASSERT_EQ(ftdi_write_data(ctx, setup, sizeof setup), int(sizeof setup));
}

// The usual synchronisation with the engine: a bad opcode comes back as 0xFA and itself.
void expect_in_sync(ftdi_context *ctx) {
    const uint8_t bad = 0xAA;
    ASSERT_EQ(ftdi_write_data(ctx, &bad, 1), 1) << ftdi_get_error_string(ctx);
    EXPECT_EQ(read_exactly(ctx, 2), (std::vector<uint8_t>{0xFA, 0xAA}));
}

class UmockdevFtdi : public testing::Test {
protected:
    void SetUp() override {
        if (!umockdev_ftdi::preloaded())
            GTEST_SKIP() << umockdev_ftdi::kPreloadLibrary
                         << " could not be preloaded (install umockdev)";
        testbed_ = std::make_unique<umockdev_ftdi::Testbed>();
    }
    umockdev_ftdi::Testbed &testbed() { return *testbed_; }

private:
    std::unique_ptr<umockdev_ftdi::Testbed> testbed_;
};

// ---- enumeration and opening ----

TEST_F(UmockdevFtdi, FindAllListsEachCableWithItsStringsAndLocation) {
    struct Plugged {
        const char *serial, *product, *location;
        std::vector<uint8_t> ports;
    };
    const std::vector<Plugged> plugged = {{"KV000001", "kavlo BDM cable", "1-2", {2}},
                                          {"FT8ABC12", "Single RS232-HS", "1-3.4", {3, 4}},
                                          {"KV000003", "kavlo BDM cable", "2-1.2.3", {1, 2, 3}}};
    for (const Plugged &p : plugged) testbed().add(cable_config(p.serial, p.location, p.product));

    Ftdi ftdi;
    ftdi_device_list *list = nullptr;
    ASSERT_EQ(ftdi_usb_find_all(ftdi.ctx, &list, 0x0403, 0x6014), int(plugged.size()))
        << ftdi.error();
    std::vector<std::string> seen;
    for (ftdi_device_list *d = list; d; d = d->next) {
        char manufacturer[64], product[64], serial[64];
        ASSERT_EQ(ftdi_usb_get_strings(ftdi.ctx, d->dev, manufacturer, sizeof manufacturer, product,
                                       sizeof product, serial, sizeof serial),
                  0)
            << ftdi.error();
        uint8_t ports[8];
        const int n = libusb_get_port_numbers(d->dev, ports, sizeof ports);
        ASSERT_GT(n, 0);
        bool found = false;
        for (const Plugged &p : plugged) {
            if (serial != std::string(p.serial)) continue;
            found = true;
            EXPECT_EQ(product, std::string(p.product));
            EXPECT_EQ(manufacturer, std::string("FTDI"));
            EXPECT_EQ(libusb_get_bus_number(d->dev), p.location[0] - '0') << serial;
            EXPECT_EQ(std::vector<uint8_t>(ports, ports + n), p.ports) << serial;
        }
        EXPECT_TRUE(found) << serial;
        seen.push_back(serial);
    }
    ftdi_list_free(&list);
    EXPECT_EQ(seen.size(), plugged.size());

    // Other products of the vendor are not in the list of one VID:PID.
    ASSERT_EQ(ftdi_usb_find_all(ftdi.ctx, &list, 0x0403, 0x6010), 0);
}

TEST_F(UmockdevFtdi, NoCableFindsNothingAndOpensNothing) {
    Ftdi ftdi;
    ftdi_device_list *list = nullptr;
    EXPECT_EQ(ftdi_usb_find_all(ftdi.ctx, &list, 0x0403, 0x6014), 0);
    EXPECT_EQ(ftdi_usb_open(ftdi.ctx, 0x0403, 0x6014), -3) << ftdi.error();  // device not found
}

// Which of three cables each selection may open (a mask; 0: none, libftdi's "device not
// found"). Of several that match, libftdi opens the first in libusb's list.
TEST_F(UmockdevFtdi, OpenSelectsByDescriptionSerialAndOpenString) {
    Cable &first = testbed().add(cable_config("KV000001", "1-2"));
    Cable &second = testbed().add(cable_config("KV000002", "1-3.1"));
    Cable &other = testbed().add(cable_config("FT8ABC12", "1-4", "Single RS232-HS"));
    const std::vector<Cable *> cables = {&first, &second, &other};
    struct Case {
        const char *description, *serial, *open_string;
        unsigned opens;
    };
    const std::string other_node =
        "d:" + other.devnode().substr(std::string("/dev/bus/usb/").size());
    const std::vector<Case> cases = {
        {"kavlo BDM cable", "KV000002", nullptr, 2},
        {nullptr, "FT8ABC12", nullptr, 4},
        {"Single RS232-HS", nullptr, nullptr, 4},
        {"kavlo BDM cable", nullptr, nullptr, 1 | 2},  // one of several
        {nullptr, "KV999999", nullptr, 0},             // wrong serial
        {"other cable", nullptr, nullptr, 0},
        {"Single RS232-HS", "KV000001", nullptr, 0},
        {nullptr, nullptr, "s:0x0403:0x6014:KV000002", 2},
        {nullptr, nullptr, other_node.c_str(), 4},
        {nullptr, nullptr, "s:0x0403:0x6014:KV999999", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.description ? c.description : "-") + " / " +
                     (c.serial ? c.serial : "-") + " / " + (c.open_string ? c.open_string : "-"));
        std::vector<std::string> before;
        for (Cable *k : cables) before.push_back(k->driver());
        Ftdi ftdi;
        const int r = c.open_string
                          ? ftdi_usb_open_string(ftdi.ctx, c.open_string)
                          : ftdi_usb_open_desc(ftdi.ctx, 0x0403, 0x6014, c.description, c.serial);
        if (c.opens == 0) {
            EXPECT_EQ(r, -3) << ftdi.error();  // device not found
        } else {
            ASSERT_EQ(r, 0) << ftdi.error();
        }
        int opened = -1;
        for (size_t i = 0; i < cables.size(); ++i) {
            if (cables[i]->driver() == "usbfs") {
                EXPECT_EQ(opened, -1) << "two cables opened";
                opened = int(i);
                EXPECT_TRUE(c.opens & (1u << i)) << "opened cable " << i;
            } else {
                EXPECT_EQ(cables[i]->driver(), before[i]) << i;
            }
        }
        EXPECT_EQ(opened >= 0, c.opens != 0);
        ftdi_usb_close(ftdi.ctx);
        if (opened >= 0) {
            EXPECT_EQ(ftdi.ctx->type, TYPE_232H);
            EXPECT_EQ(cables[size_t(opened)]->driver(), "");  // ftdi_sio detached, not given back
        }
    }
}

// The interface is held by the kernel's ftdi_sio until libftdi detaches it; then the program
// has it for itself until it closes the device, and a second program is refused.
TEST_F(UmockdevFtdi, KernelDriverDetachedHeldExclusivelyAndGivenBack) {
    Cable &c = testbed().add(cable_config("KV000001", "1-2"));
    EXPECT_EQ(c.driver(), "ftdi_sio");
    {
        Ftdi keep;
        ftdi_set_interface(keep.ctx, INTERFACE_A);
        keep.ctx->module_detach_mode = DONT_DETACH_SIO_MODULE;
        EXPECT_EQ(ftdi_usb_open_desc(keep.ctx, 0x0403, 0x6014, nullptr, "KV000001"), -5)
            << keep.error();
        EXPECT_EQ(c.driver(), "ftdi_sio");
    }
    Ftdi first;
    first.ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    ASSERT_EQ(ftdi_usb_open_desc(first.ctx, 0x0403, 0x6014, nullptr, "KV000001"), 0)
        << first.error();
    EXPECT_EQ(c.driver(), "usbfs");

    Ftdi second;
    EXPECT_EQ(ftdi_usb_open_desc(second.ctx, 0x0403, 0x6014, nullptr, "KV000001"), -5)
        << second.error();
    EXPECT_EQ(c.driver(), "usbfs");

    EXPECT_EQ(ftdi_usb_close(first.ctx), 0);
    EXPECT_EQ(c.driver(), "ftdi_sio");
    EXPECT_GE(c.opens(), 3);
}

// ---- the transfer path ----

class UmockdevFtdiOpen : public UmockdevFtdi {
protected:
    void SetUp() override {
        UmockdevFtdi::SetUp();
        if (IsSkipped()) return;
        cable_ = &testbed().add(cable_config("KV000001", "1-2"));
        // libusb enumerates when the context is made: after the cable is in the testbed.
        ftdi_ = std::make_unique<Ftdi>();
        ASSERT_EQ(ftdi_usb_open_desc(ctx(), 0x0403, 0x6014, "kavlo BDM cable", "KV000001"), 0)
            << ftdi_->error();
        start_mpsse(ctx());
    }
    Cable &cable() { return *cable_; }
    ftdi_context *ctx() { return ftdi_->ctx; }

private:
    Cable *cable_ = nullptr;
    std::unique_ptr<Ftdi> ftdi_;
};

TEST_F(UmockdevFtdiOpen, BadOpcodeEchoSynchronises) {
    expect_in_sync(ctx());
    expect_in_sync(ctx());
    const Cable::Urbs urbs = cable().urbs();
    EXPECT_GE(urbs.bulk_out, 3u);
    EXPECT_GE(urbs.bulk_in, 2u);
}

// One frame as the cable page's recipe (a) makes it, from DSCLK high: 0x80 sets DSCLK low and
// DSI to bit 16, 0x31 shifts bits 15..0 (answer bits 16..1), 0x80 puts bit 0 on DSI with DSCLK
// low, 0x81 reads DSO bit 0 with FREEZE and power, 0x80 raises DSCLK for the 17th rising edge.
std::vector<uint8_t> frame(uint32_t word17) {
    const uint8_t bit16 = (word17 >> 16) & 1, bit0 = word17 & 1;
    const uint16_t middle = uint16_t(word17 >> 1);
    return {0x80,
            uint8_t(0x08 | bit16 << 1),
            0x1B,
            0x31,
            0x01,
            0x00,
            uint8_t(middle >> 8),
            uint8_t(middle),
            0x80,
            uint8_t(0x08 | bit0 << 1),
            0x1B,
            0x81,
            0x80,
            0x09,
            0x1B};
}

uint32_t answer(const std::vector<uint8_t> &bytes, size_t at) {
    return uint32_t(bytes[at]) << 9 | uint32_t(bytes[at + 1]) << 1 | ((bytes[at + 2] >> 2) & 1);
}

TEST_F(UmockdevFtdiOpen, NopFramesAnswerCompleteInBackgroundMode) {
    // Reset with BKPT (DSCLK) low, released with DSCLK still low, and 0x88 waits for FREEZE
    // at the end of the SIM's stretch: the target stops in background mode with DSCLK low,
    // where the first frame begins (raising DSCLK now would clock a bit).
    const uint8_t stop[] = {0x80, 0x18, 0x1B, 0x80, 0x18, 0x1B, 0x80, 0x08, 0x1B, 0x88, 0x81, 0x87};
    ASSERT_EQ(ftdi_write_data(ctx(), stop, sizeof stop), int(sizeof stop));
    const std::vector<uint8_t> lines = read_exactly(ctx(), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0] & 0xE0, 0x60) << "FREEZE and VDD high, the plug on a target";
    EXPECT_TRUE(cable().board().in_background());

    std::vector<uint8_t> frames = frame(0x00000);
    const std::vector<uint8_t> second = frame(0x00000);
    frames.insert(frames.end(), second.begin(), second.end());
    frames.push_back(0x87);
    ASSERT_EQ(ftdi_write_data(ctx(), frames.data(), int(frames.size())), int(frames.size()));
    const std::vector<uint8_t> answers = read_exactly(ctx(), 6);
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_EQ(answer(answers, 0), 0x0FFFFu) << "the first frame in background mode";
    EXPECT_EQ(answer(answers, 3), 0x0FFFFu) << "the NOP complete";
    EXPECT_EQ(answers[2] & 0x20, 0x20) << "FREEZE in every frame";
    EXPECT_EQ(answers[5] & 0x20, 0x20) << "FREEZE in every frame";
    EXPECT_EQ(sim::BoardProbe(cable().board()).frames(), 2u);
}

// Answers of more than the chip's 1 KiB FIFO and of many 512-byte packets (each with its two
// status bytes) come back whole, with the read submitted together with the write. Loopback
// with every pin an input, so that the board sees no clock; from SK high, data out on the
// rising and in on the falling edge (0x34), the bits come back as they went.
TEST_F(UmockdevFtdiOpen, AnswerLargerThanTheFifoComesBackWhole) {
    for (size_t size : {511u, 1024u, 3000u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 7 + i / 251);
        std::vector<uint8_t> command = {
            0x80, 0x09, 0x00, 0x84, 0x34, uint8_t((size - 1) & 0xff), uint8_t((size - 1) >> 8)};
        command.insert(command.end(), data.begin(), data.end());
        command.insert(command.end(), {0x85, 0x80, 0x09, 0x1B, 0x87});

        std::vector<uint8_t> back(size);
        ftdi_transfer_control *write =
            ftdi_write_data_submit(ctx(), command.data(), int(command.size()));
        ftdi_transfer_control *read = ftdi_read_data_submit(ctx(), back.data(), int(back.size()));
        ASSERT_NE(write, nullptr) << ftdi_get_error_string(ctx());
        ASSERT_NE(read, nullptr) << ftdi_get_error_string(ctx());
        EXPECT_EQ(ftdi_transfer_data_done(write), int(command.size()));
        EXPECT_EQ(ftdi_transfer_data_done(read), int(size));
        EXPECT_EQ(back, data) << "loopback: DI as DO";
        expect_in_sync(ctx());
    }
}

// Written alone, the same shift stalls the engine once the IN FIFO is full: the write does
// not complete (libusb cancels it at its timeout), and the answers that did come, at least a
// FIFO's worth, can still be read.
TEST_F(UmockdevFtdiOpen, WriteWhoseAnswersOverflowTheFifoStallsUntilRead) {
    const size_t size = 3000;
    std::vector<uint8_t> command = {
        0x80, 0x09, 0x00, 0x84, 0x34, uint8_t((size - 1) & 0xff), uint8_t((size - 1) >> 8)};
    command.insert(command.end(), size, 0x5A);
    command.insert(command.end(), {0x85, 0x80, 0x09, 0x1B, 0x87});
    ctx()->usb_write_timeout = 200;
    EXPECT_LT(ftdi_write_data(ctx(), command.data(), int(command.size())), 0)
        << "the chip cannot take it all before its answers are read";
    const std::vector<uint8_t> back = read_exactly(ctx(), 4096);
    EXPECT_GE(back.size(), sim::FtdiChip::kFifoSize);
    EXPECT_LT(back.size(), size);
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0x5A; }));
}

// ---- failures ----

TEST_F(UmockdevFtdiOpen, UnplugFailsTheTransfersAndTheCableIsGone) {
    expect_in_sync(ctx());
    testbed().unplug(cable());
    const uint8_t bad = 0xAA;
    EXPECT_LT(ftdi_write_data(ctx(), &bad, 1), 0);
    uint8_t buffer[16];
    EXPECT_LT(ftdi_read_data(ctx(), buffer, sizeof buffer), 0);

    Ftdi again;
    ftdi_device_list *list = nullptr;
    EXPECT_EQ(ftdi_usb_find_all(again.ctx, &list, 0x0403, 0x6014), 0);
    EXPECT_EQ(ftdi_usb_open_desc(again.ctx, 0x0403, 0x6014, nullptr, "KV000001"), -3);
}

// The chip's own faults, injected at the first transfer after the engine is in sync: a USB
// error on that one transfer (the next ones work again, once the engine has been
// resynchronised), and an unplug (that transfer and every later one fail).
TEST_F(UmockdevFtdi, ChipFaultsReachTheProgramAsUsbErrors) {
    const auto bulk_transfers = [](Cable &k) {
        const sim::FtdiChip::Counts &n = k.chip().counts();
        return uint32_t(n.out_transfers + n.in_transfers);
    };
    const auto open_in_sync = [](Ftdi &ftdi, const std::string &serial) {
        ASSERT_EQ(ftdi_usb_open_desc(ftdi.ctx, 0x0403, 0x6014, nullptr, serial.c_str()), 0)
            << ftdi.error();
        start_mpsse(ftdi.ctx);
        expect_in_sync(ftdi.ctx);
    };
    uint32_t before = 0;
    {
        Cable &probe = testbed().add(cable_config("KV000009", "1-9"));
        Ftdi ftdi;
        open_in_sync(ftdi, "KV000009");
        before = bulk_transfers(probe);
        ASSERT_GT(before, 0u);
    }
    const uint8_t bad = 0xAA;
    uint8_t buffer[64];
    {
        CableConfig config = cable_config("KV000010", "1-10");
        config.chip.fail_after_transfers = before + 1;
        Cable &k = testbed().add(config);
        Ftdi ftdi;
        open_in_sync(ftdi, "KV000010");
        EXPECT_LT(ftdi_write_data(ftdi.ctx, &bad, 1), 0) << "USB error";
        EXPECT_FALSE(k.unplugged());
        expect_in_sync(ftdi.ctx);
    }
    {
        CableConfig config = cable_config("KV000011", "1-11");
        config.chip.unplug_after_transfers = before + 1;
        Cable &k = testbed().add(config);
        Ftdi ftdi;
        open_in_sync(ftdi, "KV000011");
        EXPECT_LT(ftdi_write_data(ftdi.ctx, &bad, 1), 0) << "unplugged";
        EXPECT_TRUE(k.unplugged());
        EXPECT_LT(ftdi_read_data(ftdi.ctx, buffer, sizeof buffer), 0);
        EXPECT_LT(ftdi_write_data(ftdi.ctx, &bad, 1), 0);
    }
}

// ---- kavlo and kavlo-read through the real stack ----

using child_process::Result;

// kavlo's output without the busy indicator's steps and with the elapsed seconds as "N".
std::string plain(const std::string &out) {
    std::string text;
    for (size_t i = 0; i < out.size(); i++) {
        if (i + 1 < out.size() && out[i + 1] == '\b' &&
            std::string("-\\|/").find(out[i]) != std::string::npos)
            i++;
        else
            text += out[i];
    }
    return kavlo_test::timeless(text);
}

class UmockdevPrograms : public UmockdevFtdi {
protected:
    void SetUp() override {
        UmockdevFtdi::SetUp();
        if (IsSkipped()) return;
        for (const char *f : {"flashdrv.s19", "app.s19", "app2.s19"})
            std::filesystem::copy_file(std::string(KAVLO_EXAMPLES) + "/" + f, tmp.path(f));
    }

    // The board settings a sim port would take from the environment: a short erase.
    static CableConfig board_config(const std::string &serial, const std::string &location) {
        CableConfig config = cable_config(serial, location);
        config.board.flash_times.chip_erase_ns = 20'000'000;
        config.board.flash_times.sector_erase_ns = 20'000'000;
        return config;
    }

    child_process::Env env(const std::string &lpt1) const {
        return {{"KAVLO_LPT1", lpt1}, {"KAVLO_LPT2", child_process::unset}};
    }
    Result kavlo(const std::vector<std::string> &args, const std::string &lpt1) {
        Result r = child_process::run(KAVLO_BIN, args, env(lpt1), tmp.dir());
        r.out = plain(r.out);
        return r;
    }
    // What kavlo prints when its parallel port cannot be used (a device that is not there).
    std::string port_failure() {
        return kavlo({"/Dflashdrv.s19", "/Fapp.s19"}, tmp.path("no-such-parport")).out;
    }
    Result kavlo_read(const std::vector<std::string> &args, const std::string &lpt1) {
        return child_process::run(KAVLO_READ_BIN, args, env(lpt1), tmp.dir());
    }

    child_process::TempDir tmp{"umockdev"};
};

// Each qualifier picks its cable among three; only that one is opened for transfers, and
// kavlo-read reads its board.
TEST_F(UmockdevPrograms, EachQualifierSelectsItsCable) {
    CableConfig dual = board_config("KV000003", "2-1");
    dual.chip.pid = 0x6010;
    dual.chip.product = "Dual RS232-HS";
    std::vector<Cable *> cables = {&testbed().add(board_config("KV000001", "1-2")),
                                   &testbed().add(board_config("KV000002", "1-3.1")),
                                   &testbed().add(dual)};
    cables[1]->chip();
    struct Case {
        const char *setting;
        size_t cable;
    };
    for (const Case &c : {Case{"ftdi:serial=KV000002", 1}, Case{"ftdi:desc=Dual RS232-HS", 2},
                          Case{"ftdi:vidpid=0403:6010", 2}, Case{"ftdi:loc=1-2", 0},
                          Case{"ftdi:loc=1-3.1,khz=2000", 1},
                          Case{"ftdi:desc=kavlo BDM cable,serial=KV000001", 0}}) {
        SCOPED_TRACE(c.setting);
        std::vector<uint64_t> before;
        for (Cable *k : cables) before.push_back(k->urbs().bulk_out);
        Result r = kavlo_read({"-i"}, c.setting);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (size_t i = 0; i < cables.size(); ++i) {
            if (i == c.cable) {
                EXPECT_GT(cables[i]->urbs().bulk_out, before[i]) << i;
            } else {
                EXPECT_EQ(cables[i]->urbs().bulk_out, before[i]) << i;
            }
            EXPECT_EQ(cables[i]->driver(), "ftdi_sio") << "given back to the kernel";
        }
    }
}

// No cable, several, a wrong serial, and one held by another program: one line on stderr, then
// the port failure of each program (kavlo's texts of the parallel port and exit 1, kavlo-read's
// exit 3).
TEST_F(UmockdevPrograms, SelectionFailuresSayWhatToDo) {
    struct Case {
        const char *setting;
        std::string message;
    };
    const std::string port_failure = this->port_failure();
    ASSERT_NE(port_failure.find("(BCM: Fault port LPT1.)"), std::string::npos) << port_failure;
    const auto check = [&](const Case &c) {
        SCOPED_TRACE(c.setting);
        Result r = kavlo({"/Dflashdrv.s19", "/Fapp.s19"}, c.setting);
        EXPECT_EQ(r.out, port_failure) << "the parallel port's failure, word for word";
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "kavlo: LPT1: " + c.message + "\n");
        r = kavlo_read({"-i"}, c.setting);
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "kavlo-read: LPT1: " + c.message + "\n")
            << r.err;
    };
    check({"ftdi",
           "no USB debug cable found (FTDI 0403:6014 or 0403:6010); plug it in, or see "
           "kavlo-read --cables"});

    Cable &first = testbed().add(board_config("KV000001", "1-2"));
    testbed().add(board_config("KV000002", "1-3.1"));
    // What the qualifiers left out is listed, with the qualifier that picks each.
    const std::string found =
        "found: 0403:6014 at 1-3.1 (ftdi:serial=KV000002), 0403:6014 at 1-2 "
        "(ftdi:serial=KV000001) (see kavlo-read --cables)";
    for (const Case &c :
         {Case{"ftdi:serial=KV999999", "no USB debug cable with serial=KV999999; " + found},
          Case{"ftdi:loc=1-3", "no USB debug cable with loc=1-3; " + found},
          Case{"ftdi",
               "2 USB debug cables found; choose one: ftdi:serial=KV000002 "
               "(0403:6014 at 1-3.1), ftdi:serial=KV000001 (0403:6014 at 1-2)"}})
        check(c);
    EXPECT_EQ(first.urbs().bulk_out, 0u) << "nothing sent to a cable not chosen";

    // Held by another program (this one) for the whole run.
    Ftdi holder;
    ASSERT_EQ(ftdi_usb_open_desc(holder.ctx, 0x0403, 0x6014, nullptr, "KV000001"), 0)
        << holder.error();
    check({"ftdi:serial=KV000001",
           "the USB debug cable 0403:6014 at 1-2 is in use by another program; end it and try "
           "again"});
}

// kavlo programs through the real stack what it programs on the simulated port, with the same
// output; kavlo-read then reads a range of it back.
TEST_F(UmockdevPrograms, KavloProgramsAndKavloReadReadsBackThroughTheRealStack) {
    const std::string flash_file = tmp.path("flash.bin");
    Result sim = child_process::run(KAVLO_BIN, {"/Dflashdrv.s19", "/Fapp.s19", "/Fapp2.s19"},
                                    {{"KAVLO_LPT1", "sim"},
                                     {"KAVLO_LPT2", child_process::unset},
                                     {"KAVLO_SIM_FLASH", flash_file},
                                     {"KAVLO_SIM_FAULT", ""},
                                     {"KAVLO_SIM_ERASE_MS", "20"}},
                                    tmp.dir());
    ASSERT_EQ(sim.code, 0) << sim.out;
    const std::string reference = child_process::read_file(flash_file);
    ASSERT_EQ(reference.size(), 0x80000u);

    Cable &k = testbed().add(board_config("KV000001", "1-2"));
    Result r = kavlo({"/Dflashdrv.s19", "/Fapp.s19", "/Fapp2.s19"}, "ftdi:serial=KV000001");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, plain(sim.out));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), k.board().flash().begin(),
                           [](char a, uint8_t b) { return uint8_t(a) == b; }))
        << "the board's flash as the simulated port left it";
    EXPECT_EQ(k.driver(), "ftdi_sio");

    r = kavlo_read({"-r", "0x1001:0x2012", "-o", "part.bin"}, "ftdi");
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string part = child_process::read_file(tmp.path("part.bin"));
    EXPECT_EQ(part.size(), 0x1011u);
    EXPECT_TRUE(part == reference.substr(0x1001, 0x1011)) << "the flash from 0x1001 to 0x2011";
}

// Pulled out mid-run (half way through the bulk transfers of a whole run): the first line on
// stderr says what was interrupted (for kavlo: that the flash is incomplete), stdout has the
// failure of the step it was in, kavlo-read ends with exit 3 and leaves no file. Neither
// hangs or crashes.
TEST_F(UmockdevPrograms, UnplugMidRun) {
    const auto bulk_transfers = [](Cable &k) {
        const sim::FtdiChip::Counts &n = k.chip().counts();
        return uint32_t(n.out_transfers + n.in_transfers);
    };
    struct Case {
        const char *program;
        std::vector<std::string> args;
        bool kavlo;
        const char *lost;
    };
    const std::vector<Case> cases = {
        {KAVLO_BIN,
         {"/Dflashdrv.s19", "/Fapp.s19"},
         true,
         "kavlo: the USB debug cable was lost during "},
        {KAVLO_READ_BIN,
         {"-r", "0:0x10000", "-o", "part.bin"},
         false,
         "kavlo-read: the USB debug cable was lost during "},
    };
    int port = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        const std::string probe_serial = "KV0000" + std::to_string(port);
        Cable &probe = testbed().add(board_config(probe_serial, "1-" + std::to_string(port)));
        Result whole =
            child_process::run(c.program, c.args, env("ftdi:serial=" + probe_serial), tmp.dir());
        ASSERT_EQ(whole.code, 0) << whole.out << whole.err;
        const uint32_t transfers = bulk_transfers(probe);
        std::filesystem::remove(tmp.path("part.bin"));

        ++port;
        CableConfig config =
            board_config("KV0000" + std::to_string(port), "1-" + std::to_string(port));
        ++port;
        config.chip.unplug_after_transfers = transfers / 2;
        Cable &k = testbed().add(config);
        Result r = child_process::run(c.program, c.args, env("ftdi:serial=" + config.chip.serial),
                                      tmp.dir());
        EXPECT_TRUE(k.unplugged());
        EXPECT_EQ(r.err.rfind(c.lost, 0), 0u) << r.err;
        const std::string first = r.err.substr(0, r.err.find('\n'));
        if (c.kavlo) {
            // A file that fails ends as on the parallel port (exit 0, "normal terminated");
            // a failure before the files with the port failure, exit 1.
            EXPECT_TRUE(r.code == 0 || r.code == 1) << r.code;
            const std::string failure = port_failure();
            const std::string banner = failure.substr(0, failure.find("  Initialise"));
            EXPECT_EQ(r.out.rfind(banner, 0), 0u) << r.out;
            EXPECT_NE(r.out.find(">>> ERROR: "), std::string::npos) << r.out;
            EXPECT_NE(first.find("the flash is incomplete"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.code, 3);
            EXPECT_FALSE(std::filesystem::exists(tmp.path("part.bin")));
        }
    }
}

// The chip's other faults under kavlo-read: short reads (a packet at most, every second one
// only the status bytes) give the same copy; one USB error half way ends the read with its
// line on stderr and exit 3, or the link recovers and the copy is whole.
TEST_F(UmockdevPrograms, KavloReadWithShortReadsAndAUsbError) {
    Cable &plain_cable = testbed().add(board_config("KV000001", "1-2"));
    for (size_t i = 0; i < 0x10000; ++i)
        plain_cable.board().flash()[i] = uint8_t(i * 31 + (i >> 9));
    const std::string expected(plain_cable.board().flash().begin(),
                               plain_cable.board().flash().begin() + 0x10000);
    Result r = kavlo_read({"-r", "0:0x10000", "-o", "whole.bin"}, "ftdi:serial=KV000001");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(child_process::read_file(tmp.path("whole.bin")) == expected);
    const sim::FtdiChip::Counts &n = plain_cable.chip().counts();
    const uint32_t transfers = uint32_t(n.out_transfers + n.in_transfers);

    CableConfig short_reads = board_config("KV000002", "1-3");
    short_reads.chip.short_reads = 1;
    CableConfig usb_error = board_config("KV000003", "1-4");
    usb_error.chip.fail_after_transfers = transfers / 2;
    for (CableConfig *config : {&short_reads, &usb_error}) {
        SCOPED_TRACE(config->chip.serial);
        Cable &k = testbed().add(*config);
        std::copy(expected.begin(), expected.end(), k.board().flash().begin());
        std::filesystem::remove(tmp.path("copy.bin"));
        r = kavlo_read({"-r", "0:0x10000", "-o", "copy.bin"}, "ftdi:serial=" + config->chip.serial);
        if (r.code == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(child_process::read_file(tmp.path("copy.bin")) == expected);
        } else {
            EXPECT_EQ(config, &usb_error) << r.err;
            EXPECT_EQ(r.code, 3);
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(std::filesystem::exists(tmp.path("copy.bin")));
        }
    }
}

// kavlo-read --cables lists each cable it would accept, the one held by another program as in
// use, with the qualifier that picks it; none found is a line on stderr; exit 0 either way.
TEST_F(UmockdevPrograms, KavloReadListsTheCables) {
    Result r = kavlo_read({"--cables"}, "ftdi");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavlo-read: no USB debug cable found (FTDI 0403:6014 or 0403:6010)\n");

    testbed().add(board_config("KV000001", "1-2"));
    testbed().add(cable_config("FT8ABC12", "1-3.4", "Single RS232-HS"));
    Ftdi holder;
    ASSERT_EQ(ftdi_usb_open_desc(holder.ctx, 0x0403, 0x6014, nullptr, "FT8ABC12"), 0)
        << holder.error();
    r = kavlo_read({"--cables"}, "ftdi");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "0403:6014 serial \"FT8ABC12\" product \"Single RS232-HS\" at 1-3.4, in use "
              "(ftdi:serial=FT8ABC12)\n"
              "0403:6014 serial \"KV000001\" product \"kavlo BDM cable\" at 1-2, free "
              "(ftdi:serial=KV000001)\n");
}

}  // namespace

int main(int argc, char **argv) {
    umockdev_ftdi::reexec_preloaded(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

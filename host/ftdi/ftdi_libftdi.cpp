// Real cables through libftdi1: enumeration, string descriptors, the claim of the interface
// with the kernel's ftdi_sio driver detached (and reattached at the close), bulk transfers.
#include "ftdi_device.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#ifndef KAVLO_UDEV_RULE
// A build can define this macro itself to name another install path; the value here applies only
// when it does not.
#define KAVLO_UDEV_RULE "/usr/local/lib/udev/rules.d/60-kavlo-cable.rules"
#endif

namespace host::ftdi {

std::string udev_rule_path() {
    return KAVLO_UDEV_RULE;
}

namespace {

// The monotonic clock does not jump when the wall clock is set, so a deadline computed from it
// stays valid.
uint64_t monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Builds the form that loc= is compared with: bus 3 with ports 1 and 4 gives "3-1.4". When libusb
// reports no ports or an error, the loop does not run and the bus number stands alone.
std::string location_of(libusb_device *dev) {
    uint8_t ports[8];
    int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    std::string loc = std::to_string(libusb_get_bus_number(dev));
    for (int i = 0; i < n; i++) loc += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return loc;
}

// Whether another program holds the interface: the kernel's serial driver does not count
// (libftdi detaches it), a claim by anyone else does.
Found::Use use_of(libusb_device *dev, int interface) {
    libusb_device_handle *handle = nullptr;
    int rc = libusb_open(dev, &handle);
    if (rc == LIBUSB_ERROR_ACCESS) return Found::Use::NoPermission;
    if (rc != 0) return Found::Use::InUse;
    Found::Use use = Found::Use::Free;
    // With a kernel driver bound, a trial claim would come back busy and look like another
    // program's, so the claim is tried only without one.
    if (libusb_kernel_driver_active(handle, interface) != 1) {
        // The claim is only a probe and is given back at once. The answer can be outdated by the
        // time the cable is opened, which is why open_cable also sorts the errors of the open
        // itself.
        rc = libusb_claim_interface(handle, interface);
        if (rc == 0)
            libusb_release_interface(handle, interface);
        else if (rc == LIBUSB_ERROR_BUSY)
            use = Found::Use::InUse;
    }
    libusb_close(handle);
    return use;
}

// The cables sel accepts, each with its libusb device (referenced while the context lives).
struct Enumeration {
    ftdi_context *ctx = nullptr;
    std::vector<ftdi_device_list *> lists;
    // These device pointers are borrowed from the lists above and must not be used once the
    // Enumeration is destroyed.
    std::vector<std::pair<Found, libusb_device *>> cables;
    std::string error;
    ~Enumeration() {
        // The lists go before the context, because the devices they reference belong to the
        // context's libusb session.
        for (ftdi_device_list *list : lists) ftdi_list_free(&list);
        if (ctx) ftdi_free(ctx);
    }
};

// Fills e and reports failure only through e.error. Whatever was gathered before an error stays in
// e, and its destructor frees it.
void enumerate(const Selection &sel, Enumeration &e) {
    e.ctx = ftdi_new();
    if (!e.ctx) {
        e.error = "libftdi could not be initialised";
        return;
    }
    // A vidpid= qualifier replaces the known chips instead of narrowing them, so a cable with
    // another ID can be found too.
    std::vector<VidPid> chips = sel.chip ? std::vector<VidPid>{*sel.chip} : known_chips();
    for (const VidPid &chip : chips) {
        ftdi_device_list *list = nullptr;
        int n = ftdi_usb_find_all(e.ctx, &list, chip.vid, chip.pid);
        if (n < 0) {
            e.error = std::string("USB enumeration failed: ") + ftdi_get_error_string(e.ctx);
            return;
        }
        // Stored before the walk so that the devices stay referenced after this function returns;
        // e.cables points into them.
        e.lists.push_back(list);
        for (ftdi_device_list *d = list; d; d = d->next) {
            Found f;
            f.chip = chip;
            f.location = location_of(d->dev);
            char product[128] = "", serial[128] = "";
            // When the strings cannot be read, both stay empty: such a cable can still be matched
            // by loc= or vidpid=, but not by serial= or desc=.
            if (ftdi_usb_get_strings(e.ctx, d->dev, nullptr, 0, product, sizeof product, serial,
                                     sizeof serial) == 0) {
                f.product = product;
                f.serial = serial;
            }
            f.use = use_of(d->dev, sel.interface);
            if (!sel.serial.empty() && f.serial != sel.serial) continue;
            if (!sel.desc.empty() && f.product != sel.desc) continue;
            if (!sel.loc.empty() && f.location != sel.loc) continue;
            e.cables.emplace_back(f, d->dev);
        }
    }
}

// Owns the opened context from construction until close(), which sets ctx_ to null; the methods
// that talk to the cable test for that first.
class LibftdiDevice : public Device {
public:
    explicit LibftdiDevice(ftdi_context *ctx) : ctx_(ctx) {}
    ~LibftdiDevice() override { close(); }

    // The pieces go out one after another, each once the answers of those before it are in
    // (the answers of a piece fill at most half the chip's IN FIFO, so the chip's engine
    // never stalls in the middle of one).
    bool transfer(const uint8_t *out, size_t out_length, uint8_t *in, size_t in_length,
                  uint64_t timeout_us, Pieces pieces) override {
        if (!ctx_) return fail("the cable is closed");
        size_t piece = pieces.out ? pieces.out : out_length;
        // One deadline covers the whole row of pieces; it does not start again with each piece.
        uint64_t deadline = monotonic_us() + timeout_us;
        size_t sent = 0, got = 0;
        while (sent < out_length) {
            // The answers that the pieces already sent must have brought. With pieces of 100 bytes
            // out and 20 in, sent = 200 gives due = 40, capped at in_length. The first piece has
            // nothing due and goes out at once; without pieces the loop runs once and all reading
            // happens after it.
            size_t due = pieces.out ? std::min(in_length, sent / piece * pieces.in) : 0;
            if (due > got) {
                long rc = read_until(in + got, due - got, deadline);
                if (rc < 0) return false;
                got += static_cast<size_t>(rc);
                if (got < due) return missing(got, in_length);
            }
            size_t n = std::min(piece, out_length - sent);
            int rc = ftdi_write_data(ctx_, out + sent, static_cast<int>(n));
            // A short write fails as well as a negative code, since the engine may then hold only
            // part of a command.
            if (rc != static_cast<int>(n)) return usb_fail(rc, "write");
            sent += n;
        }
        // With in_length 0 this returns 0 without a USB read, so a caller can send commands now
        // and collect their answers later through receive().
        long rc = read_until(in + got, in_length - got, deadline);
        if (rc < 0) return false;
        got += static_cast<size_t>(rc);
        return got == in_length || missing(got, in_length);
    }
    long receive(uint8_t *in, size_t in_length, uint64_t timeout_us) override {
        // fail() returns false in every case, so this yields -1 with the error text set.
        if (!ctx_) return fail("the cable is closed") ? 0 : -1;
        return read_until(in, in_length, monotonic_us() + timeout_us);
    }
    bool purge() override { return ctx_ && check(ftdi_tcioflush(ctx_), "purge"); }
    bool set_bitmode(uint8_t mask, uint8_t mode) override {
        return ctx_ && check(ftdi_set_bitmode(ctx_, mask, mode), "set bit mode");
    }
    void pause_us(uint64_t us) override {
        // Splits the time for nanosleep: 2500000 us becomes 2 s and 500000000 ns.
        timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        // An interrupted nanosleep writes the time left back into ts, so the loop sleeps only the
        // remainder and a signal does not shorten the pause.
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    uint64_t clock_us() override { return monotonic_us(); }
    bool gone() override { return gone_; }
    std::string error() const override { return error_; }
    // Link::close() and the destructor both end up here; the null test makes the second call do
    // nothing. An unplugged cable skips the USB requests, but its context is still freed.
    void close() noexcept override {
        if (!ctx_) return;
        if (!gone_) {
            // Leaves MPSSE mode while the handle is still open; after the next call no request
            // could reach the chip.
            ftdi_set_bitmode(ctx_, 0, BITMODE_RESET);
            ftdi_usb_close(ctx_);  // reattaches ftdi_sio (AUTO_DETACH_REATACH_SIO_MODULE)
        }
        ftdi_free(ctx_);
        ctx_ = nullptr;
    }

private:
    // ftdi_read_data may bring fewer bytes than asked, or none when only the status bytes
    // came: read on until all are there or the time is up. The bytes read, -1 on a USB error.
    long read_until(uint8_t *in, size_t in_length, uint64_t deadline) {
        size_t got = 0;
        while (got < in_length) {
            int rc = ftdi_read_data(ctx_, in + got, static_cast<int>(in_length - got));
            if (rc < 0) return usb_fail(rc, "read") ? 0 : -1;
            got += static_cast<size_t>(rc);
            // The deadline is tested after a read, so even a timeout of 0 makes one attempt and
            // picks up bytes already waiting. A read in progress is not cut off, so the call can
            // end somewhat after the deadline.
            if (got < in_length && monotonic_us() > deadline) break;
        }
        return static_cast<long>(got);
    }
    // Late answers are an error but leave gone_ alone, so the link may still purge and synchronise
    // the cable.
    bool missing(size_t got, size_t in_length) {
        return fail("the cable's answers did not all come (" + std::to_string(got) + " of " +
                    std::to_string(in_length) + " bytes)");
    }
    bool fail(const std::string &text) {
        error_ = text;
        return false;
    }
    bool usb_fail(int rc, const char *what) {
        // libftdi returns -666 when its context has no open device. gone_ is not cleared again,
        // and Link::usb_error() tests it before trying any recovery.
        if (rc == -666 || rc == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
        return fail(std::string("USB ") + what + " failed: " + ftdi_get_error_string(ctx_));
    }
    bool check(int rc, const char *what) { return rc >= 0 || usb_fail(rc, what); }

    ftdi_context *ctx_;
    bool gone_ = false;
    std::string error_;
};

std::string describe(const Found &f) {
    char id[16];
    std::snprintf(id, sizeof id, "%04x:%04x", f.chip.vid, f.chip.pid);
    return std::string(id) + " at " + f.location;
}

// The qualifiers that name a cable, as given: "serial=X,desc=Y".
std::string qualifiers_given(const Selection &sel) {
    std::string out;
    auto add = [&](const char *name, const std::string &value) {
        if (!value.empty()) out += (out.empty() ? "" : ",") + std::string(name) + "=" + value;
    };
    // Only qualifiers that select a cable are listed, so khz= and if= are left out. An empty
    // result tells open_cable that the user named no particular cable.
    add("serial", sel.serial);
    add("desc", sel.desc);
    if (sel.chip) {
        char id[16];
        std::snprintf(id, sizeof id, "%04x:%04x", sel.chip->vid, sel.chip->pid);
        add("vidpid", id);
    }
    add("loc", sel.loc);
    return out;
}

}  // namespace

std::vector<Found> find_cables(const Selection &sel, std::string &error) {
    Enumeration e;
    enumerate(sel, e);
    error = e.error;
    std::vector<Found> found;
    // Only the descriptions are copied out, because the libusb devices end with e. After an error
    // the list may still hold the cables found before it.
    for (auto &c : e.cables) found.push_back(c.first);
    return found;
}

std::unique_ptr<Device> open_cable(const Selection &sel, OpenFailure &why, std::string &message) {
    Enumeration e;
    enumerate(sel, e);
    // The default for failures without a reason of their own; the branches below replace it where
    // they know more.
    why = OpenFailure::Other;
    if (!e.error.empty()) {
        message = e.error;
        return nullptr;
    }
    if (e.cables.empty()) {
        why = OpenFailure::NotFound;
        std::string given = qualifiers_given(sel);
        if (given.empty()) {
            message =
                "no USB debug cable found (FTDI 0403:6014 or 0403:6010); plug it in, or see "
                "kavlo-read --cables";
            return nullptr;
        }
        // What the qualifiers left out, with the qualifier that picks each.
        Enumeration all;
        // An empty selection applies no filter, so this second pass lists the cables with known
        // chips that the user could have meant.
        enumerate(Selection{}, all);
        std::string found;
        for (size_t i = 0; i < all.cables.size(); i++)
            found += std::string(i ? ", " : "") + describe(all.cables[i].first) + " (" +
                     qualifier_of(all.cables[i].first) + ")";
        message = "no USB debug cable with " + given +
                  "; found: " + (found.empty() ? "none" : found) + " (see kavlo-read --cables)";
        return nullptr;
    }
    // With several matches none is picked; the message pairs each cable with the qualifier that
    // would select it.
    if (e.cables.size() > 1) {
        why = OpenFailure::Several;
        message = std::to_string(e.cables.size()) + " USB debug cables found; choose one:";
        for (size_t i = 0; i < e.cables.size(); i++)
            message += std::string(i ? "," : "") + " " + qualifier_of(e.cables[i].first) + " (" +
                       describe(e.cables[i].first) + ")";
        return nullptr;
    }
    const Found &f = e.cables[0].first;
    std::string name = "the USB debug cable " + describe(f);
    if (f.use == Found::Use::NoPermission) {
        why = OpenFailure::NoPermission;
        message = "no permission to use " + name + "; install the udev rule " + udev_rule_path() +
                  " in /etc/udev/rules.d (see kavlo(1)) and plug the cable in again";
        return nullptr;
    }
    if (f.use == Found::Use::InUse) {
        why = OpenFailure::InUse;
        message = name + " is in use by another program; end it and try again";
        return nullptr;
    }
    ftdi_context *ctx = ftdi_new();
    if (!ctx) {
        message = "libftdi could not be initialised";
        return nullptr;
    }
    // The interface and the detach mode must be set before the open, which uses them to detach the
    // driver and claim the interface.
    ftdi_set_interface(ctx, sel.interface == 0 ? INTERFACE_A : INTERFACE_B);
    ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;  // ftdi_sio back at the close
    // The libusb device belongs to the enumeration's context, which ends with `e`: the cable is
    // opened again by its bus and address, in the context the device then keeps.
    libusb_device *dev = e.cables[0].second;
    int rc =
        ftdi_usb_open_bus_addr(ctx, libusb_get_bus_number(dev), libusb_get_device_address(dev));
    if (rc < 0) {
        // The cable may have been taken or changed since the enumeration looked at it. libftdi
        // gives -5 when the claim fails and -4 when the device cannot be opened.
        if (rc == -5) {
            why = OpenFailure::InUse;
            message = name + " is in use by another program; end it and try again";
        } else if (rc == -4 || rc == -3) {
            why = OpenFailure::NoPermission;
            message = "no permission to use " + name + "; install the udev rule " +
                      udev_rule_path() +
                      " in /etc/udev/rules.d (see kavlo(1)) and plug the cable in again";
        } else {
            message = name + " could not be opened: " + ftdi_get_error_string(ctx);
        }
        ftdi_free(ctx);
        return nullptr;
    }
    // In milliseconds, for a single USB transfer; the read value also limits how far one blocked
    // read can carry read_until past its deadline.
    ctx->usb_read_timeout = 1000;
    ctx->usb_write_timeout = 1000;
    why = OpenFailure::None;
    // The device now owns ctx and frees it in close(); the failure path above had to free it
    // itself.
    return std::make_unique<LibftdiDevice>(ctx);
}

}  // namespace host::ftdi

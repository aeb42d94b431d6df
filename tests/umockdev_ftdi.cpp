/*
 * Presents simulated FTDI cables to programs as Linux USB devices, through a umockdev testbed.
 * Testbed::add publishes a cable's sysfs entry and device node and attaches a handler. From then
 * on, a program's usbfs ioctls on the node arrive in Cable::on_ioctl, are answered by handle()
 * under the cable's mutex_, and reach the simulated chip as control or bulk transfers. Submitted
 * URBs wait in per-client queues: pending while the chip has not taken their data, then done until
 * the program reaps them. The redirection of file access needs umockdev's preload library in the
 * process, so reexec_preloaded has to run before a testbed is used.
 */
#include "umockdev_ftdi.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <stdexcept>
#include <umockdev.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// Declared only so that its address can be looked up below; it is not called from here.
extern "C" void __asan_init();
#endif

namespace umockdev_ftdi {

// ---- the preload library ----

bool preloaded() {
    // RTLD_NOLOAD makes this a query: it yields a handle if the library is already in the process
    // and does not load it otherwise.
    return dlopen(kPreloadLibrary, RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

// The dynamic loader reads LD_PRELOAD only at program start, so the variable is set and the same
// executable is started again with the same arguments. It returns if the library is loaded, if
// this process is already the second run, or if execv fails; on success execv does not return.
void reexec_preloaded(char **argv) {
    static const char *const marker = "UMOCKDEV_FTDI_REEXEC";
    // The marker survives the exec in the environment and stops an endless loop of restarts when
    // the library could not be preloaded.
    if (preloaded() || getenv(marker)) return;
    std::string list = kPreloadLibrary;
#if defined(__SANITIZE_ADDRESS__)
    Dl_info info;
    // The sanitizer's runtime has to come first among the loaded libraries, so the file that holds
    // __asan_init goes in front of the preload library.
    if (dladdr(reinterpret_cast<void *>(&__asan_init), &info) && info.dli_fname)
        list = std::string(info.dli_fname) + ":" + list;
#endif
    // An existing list is kept behind the new entries: an old value "a.so" gives "<preload
    // library>:a.so".
    if (const char *old = getenv("LD_PRELOAD"); old && *old) list += std::string(":") + old;
    setenv("LD_PRELOAD", list.c_str(), 1);
    setenv(marker, "1", 1);
    execv("/proc/self/exe", argv);
    perror("umockdev_ftdi: re-running under libumockdev-preload");
}

// ---- descriptors and sysfs ----

namespace {

constexpr int kUsbMajor = 189;

// Pads to at least three digits, as names under /dev/bus/usb need: 7 gives "007".
std::string three_digits(int n) {
    char text[16];
    snprintf(text, sizeof text, "%03d", n);
    return text;
}

// Lower-case hex padded to four digits, the form of sysfs ID attributes: 0x403 gives "0403".
std::string hex4(unsigned n) {
    char text[16];
    snprintf(text, sizeof text, "%04x", n);
    return text;
}

// A high-speed hub with one configuration (its descriptors as sysfs shows them).
std::vector<uint8_t> hub_descriptors(bool root) {
    // IDs are stored low byte first: 6b 1d and 02 00 read as 1d6b:0002 for a root hub, e3 05 and
    // 08 06 as 05e3:0608 for the others.
    const uint8_t vid_lo = root ? 0x6b : 0xe3, vid_hi = root ? 0x1d : 0x05;
    const uint8_t pid_lo = root ? 0x02 : 0x08, pid_hi = root ? 0x00 : 0x06;
    // Four descriptors back to back, each starting with its own length: device (18), configuration
    // (9), interface (9) and endpoint (7). The configuration's total length of 25 covers the last
    // three, so it must change along with them.
    return {18, 1, 0x00, 0x02, 9, 0,  1, 64, vid_lo, vid_hi, pid_lo, pid_hi, 0x00, 0x01, 0,
            0,  0, 1,    9,    2, 25, 0, 1,  1,      0,      0xe0,   0,      9,    4,    0,
            0,  1, 9,    0,    0, 0,  7, 5,  0x81,   3,      4,      0,      12};
}

// The sysfs name's bus ("1-2.3": 1) and its parent ("1-2"; "1-2" has the root hub "usb1").
int bus_of(const std::string &name) {
    // The text before the dash must be a number. A root hub's name such as "usb1" has no dash and
    // throws here, which is why add_hub parses those names itself.
    const size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 0)
        throw std::invalid_argument("USB location without a bus: " + name);
    return std::stoi(name.substr(0, dash));
}

std::string parent_of(const std::string &name) {
    // Only the last port is cut off, so "1-2.3.4" gives "1-2.3", and repeated calls climb the tree
    // one hub at a time.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) return name.substr(0, dot);
    return "usb" + std::to_string(bus_of(name));
}

// umockdev_testbed_add_devicev's NULL-terminated lists.
struct Strings {
    // Names and values alternate in items, and pointers refers into those strings.
    std::vector<std::string> items;
    std::vector<char *> pointers;
    void add(const std::string &name, const std::string &value) {
        items.push_back(name);
        items.push_back(value);
    }
    // The pointers are built only now because add() can move the strings when the vector grows.
    // The result is valid until the next add() or get() and while this object lives.
    char **get() {
        pointers.clear();
        for (auto &item : items) pointers.push_back(item.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

}  // namespace

// ---- a cable ----

namespace {
// Works on its own copy of the configuration, so the caller's bus and address stay as they were.
sim::FtdiChipConfig located(sim::FtdiChipConfig config, int bus, int address) {
    config.bus = uint8_t(bus);
    config.address = uint8_t(address);
    return config;
}
}  // namespace

// The chip is given the same bus and address that form the node's path, so both views of the
// device agree: bus 1, address 3 becomes /dev/bus/usb/001/003.
Cable::Cable(const CableConfig &config, int bus, int address)
    : board_(config.board),
      chip_(board_.connector(), located(config.chip, bus, address)),
      location_(config.chip.port_path),
      bus_(bus),
      address_(address),
      devnode_("/dev/bus/usb/" + three_digits(bus) + "/" + three_digits(address)),
      device_descriptor_(chip_.device_descriptor()),
      config_descriptor_(chip_.config_descriptor()),
      kernel_driver_(config.kernel_driver) {}

// Drops the references handle() took on clients that have not been reported as vanished.
Cable::~Cable() {
    std::lock_guard lock(mutex_);
    for (auto &[client, state] : clients_) g_object_unref(client);
    clients_.clear();
}

bool Cable::unplugged() const {
    std::lock_guard lock(mutex_);
    return gone_;
}

// A program's claim shows as "usbfs", as in the kernel; the result is empty when nothing holds the
// interface.
std::string Cable::driver() const {
    std::lock_guard lock(mutex_);
    return owner_ ? "usbfs" : kernel_driver_ ? "ftdi_sio" : "";
}

// Counts connections over the cable's whole life; closing the node does not lower it.
int Cable::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

Cable::Urbs Cable::urbs() const {
    std::lock_guard lock(mutex_);
    return urbs_;
}

// Called on umockdev's worker thread for every ioctl on the node; completes each at once.
int Cable::on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self) {
    auto *cable = static_cast<Cable *>(self);
    Result result;
    {
        // The lock covers only the state change. Completing the ioctl, which hands control to
        // umockdev, happens after it is released.
        std::lock_guard lock(cable->mutex_);
        result = cable->handle(client);
    }
    umockdev_ioctl_client_complete(client, result.res, result.err);
    // TRUE tells umockdev that the request is taken care of, so it looks for no other handler.
    return TRUE;
}

void Cable::on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *, void *self) {
    auto *cable = static_cast<Cable *>(self);
    std::lock_guard lock(cable->mutex_);
    ++cable->opens_;
}

// A program closed the node (or ended): the kernel releases its interface and URBs.
void Cable::on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self) {
    auto *cable = static_cast<Cable *>(self);
    std::lock_guard lock(cable->mutex_);
    // Ownership is cleared before the reference is dropped, so owner_ does not keep pointing at a
    // client that may be freed.
    if (cable->owner_ == client) cable->owner_ = nullptr;
    // A client that connected but sent no ioctl has no entry and no reference, hence the check on
    // erase().
    if (cable->clients_.erase(client)) g_object_unref(client);
}

namespace {

// The ioctl's argument struct in this process (written back when the ioctl completes).
template <typename T>
struct Arg {
    // Stays null when the client's memory cannot be resolved; callers test the object and answer
    // EFAULT before dereferencing it.
    UMockdevIoctlData *data = nullptr;
    // The parent block holds a pointer at the given offset, and resolving follows it into the
    // client's memory. The ioctl argument is itself such a pointer-sized block, so offset 0
    // reaches the struct it points to.
    Arg(UMockdevIoctlData *parent, size_t offset = 0) {
        GError *error = nullptr;
        data = umockdev_ioctl_data_resolve(parent, offset, sizeof(T), &error);
        if (!data) {
            fprintf(stderr, "umockdev_ftdi: %s\n", error ? error->message : "cannot resolve");
            g_clear_error(&error);
        }
    }
    ~Arg() {
        if (data) g_object_unref(data);
    }
    Arg(const Arg &) = delete;
    Arg &operator=(const Arg &) = delete;
    explicit operator bool() const { return data != nullptr; }
    T &operator*() { return *reinterpret_cast<T *>(data->data); }
    T *operator->() { return reinterpret_cast<T *>(data->data); }
};

// Bytes of the client's memory that a pointer in an argument points to.
struct Buffer {
    // Null both for an empty buffer and for a failed resolve, so callers have to check the length
    // as well to tell an error from nothing to transfer.
    UMockdevIoctlData *data = nullptr;
    Buffer(UMockdevIoctlData *parent, size_t offset, size_t length) {
        if (length == 0) return;
        GError *error = nullptr;
        data = umockdev_ioctl_data_resolve(parent, offset, length, &error);
        g_clear_error(&error);
    }
    ~Buffer() {
        if (data) g_object_unref(data);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    uint8_t *bytes() { return data ? data->data : nullptr; }
};

}  // namespace

// Expects mutex_ to be held. A Result is the ioctl's return value and its errno: {-1, EBUSY}
// fails, {0, 0} succeeds. A client's entry is created on its first ioctl.
Cable::Result Cable::handle(UMockdevIoctlClient *client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    // Each client is held (a reference) until it vanishes, so that a pointer to one that
    // vanished unnoticed can neither dangle nor match a new one.
    auto it = clients_.find(client);
    if (it == clients_.end()) {
        g_object_ref(client);
        it = clients_.emplace(client, Client{}).first;
    }
    Client &state = it->second;
    // A program that ended without closing is gone before umockdev reports it.
    if (owner_ && owner_ != client && !umockdev_ioctl_client_get_connected(owner_))
        owner_ = nullptr;

    // Reaping comes before the unplugged check so that a program can still collect URBs that
    // finished before the device went away.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY)
        return reap(client, state);
    if (gone_) return {-1, ENODEV};
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            Arg<uint32_t> caps(arg);
            if (!caps) return {-1, EFAULT};
            *caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            return {0, 0};
        }
        case USBDEVFS_GET_SPEED:
            return {3, 0};  // USB_SPEED_HIGH
        case USBDEVFS_CONNECTINFO: {
            Arg<usbdevfs_connectinfo> info(arg);
            if (!info) return {-1, EFAULT};
            info->devnum = address_;
            info->slow = 0;
            return {0, 0};
        }
        case USBDEVFS_SETCONFIGURATION: {
            Arg<unsigned int> value(arg);
            if (!value) return {-1, EFAULT};
            // The device has one configuration, number 1, so any other is refused.
            if (*value != 1) return {-1, EINVAL};
            return {(owner_ && owner_ != client) ? -1L : 0L,
                    (owner_ && owner_ != client) ? EBUSY : 0};
        }
        case USBDEVFS_CLAIMINTERFACE: {
            Arg<unsigned int> interface(arg);
            if (!interface) return {-1, EFAULT};
            if (*interface != 0) return {-1, EINVAL};
            // Claiming twice from the same client succeeds without a change. Otherwise the
            // interface must be free of both another client and the kernel driver, which keeps
            // owner_ and kernel_driver_ from being set together.
            if (owner_ == client) return {0, 0};
            if (owner_ || kernel_driver_) return {-1, EBUSY};
            owner_ = client;
            return {0, 0};
        }
        case USBDEVFS_RELEASEINTERFACE: {
            Arg<unsigned int> interface(arg);
            if (!interface) return {-1, EFAULT};
            if (*interface != 0 || owner_ != client) return {-1, EINVAL};
            owner_ = nullptr;
            return {0, 0};
        }
        case USBDEVFS_GETDRIVER: {
            Arg<usbdevfs_getdriver> get(arg);
            if (!get) return {-1, EFAULT};
            if (get->interface != 0) return {-1, EINVAL};
            const char *name = owner_ ? "usbfs" : kernel_driver_ ? "ftdi_sio" : nullptr;
            if (!name) return {-1, ENODATA};
            snprintf(get->driver, sizeof get->driver, "%s", name);
            return {0, 0};
        }
        case USBDEVFS_IOCTL:
            return driver_ioctl(client);
        // Detaches the kernel driver and claims in one step, so no other client can get in
        // between. Only a claim by another client blocks it.
        case USBDEVFS_DISCONNECT_CLAIM: {
            Arg<usbdevfs_disconnect_claim> dc(arg);
            if (!dc) return {-1, EFAULT};
            if (dc->interface != 0) return {-1, EINVAL};
            if (owner_ && owner_ != client) return {-1, EBUSY};
            kernel_driver_ = false;
            owner_ = client;
            return {0, 0};
        }
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
            return {0, 0};
        case USBDEVFS_CONTROL: {
            Arg<usbdevfs_ctrltransfer> ctrl(arg);
            if (!ctrl) return {-1, EFAULT};
            // The offset is that of the pointer field inside the struct; the data it points to
            // lies elsewhere in the client's memory.
            Buffer data(ctrl.data, offsetof(usbdevfs_ctrltransfer, data), ctrl->wLength);
            if (ctrl->wLength && !data.bytes()) return {-1, EFAULT};
            // Rebuilds the setup packet with 16-bit fields low byte first, so a wValue of 0x0102
            // becomes 02 01. The data stage follows at byte 8, the layout control_transfer expects
            // and control URBs already have.
            std::vector<uint8_t> setup = {ctrl->bRequestType,     ctrl->bRequest,
                                          uint8_t(ctrl->wValue),  uint8_t(ctrl->wValue >> 8),
                                          uint8_t(ctrl->wIndex),  uint8_t(ctrl->wIndex >> 8),
                                          uint8_t(ctrl->wLength), uint8_t(ctrl->wLength >> 8)};
            if (ctrl->wLength)
                setup.insert(setup.end(), data.bytes(), data.bytes() + ctrl->wLength);
            std::vector<uint8_t> in;
            ++urbs_.control;
            const int n = control_transfer(setup.data(), in);
            if (n < 0) return {-1, -n};
            // For an OUT request `in` is empty, so nothing is written back.
            std::copy(in.begin(), in.end(), data.bytes());
            return {n, 0};
        }
        case USBDEVFS_SUBMITURB:
            return submit(client, state);
        case USBDEVFS_DISCARDURB:
            return discard(client, state);
        default:
            return {-1, ENOTTY};
    }
}

// USBDEVFS_IOCTL: the kernel driver's detach (DISCONNECT) and re-attach (CONNECT).
Cable::Result Cable::driver_ioctl(UMockdevIoctlClient *client) {
    Arg<usbdevfs_ioctl> command(umockdev_ioctl_client_get_arg(client));
    if (!command) return {-1, EFAULT};
    if (command->ifno != 0) return {-1, EINVAL};
    switch (command->ioctl_code) {
        case USBDEVFS_DISCONNECT:
            if (!kernel_driver_) return {-1, ENODATA};
            kernel_driver_ = false;
            return {0, 0};
        case USBDEVFS_CONNECT:
            // Reports success even when a claim keeps the driver from attaching.
            if (!owner_) kernel_driver_ = true;  // the driver probes an interface that nobody holds
            return {0, 0};
        default:
            return {-1, ENOTTY};
    }
}

// The URB status of a transfer that the chip failed: a protocol error, or the shutdown of an
// unplugged device (libusb: LIBUSB_ERROR_IO, LIBUSB_ERROR_NO_DEVICE).
int Cable::usb_error_status() {
    // The chip can report the unplugging itself, without Testbed::unplug. Setting gone_ here makes
    // later ioctls fail with ENODEV, apart from reaping finished URBs.
    if (chip_.unplugged()) {
        gone_ = true;
        return -ESHUTDOWN;
    }
    return -EPROTO;
}

// A control transfer (setup packet, then the data stage), standard and vendor requests alike,
// by the chip. Returns the bytes for `in` (IN requests), or -errno for a stall or error.
int Cable::control_transfer(uint8_t *setup, std::vector<uint8_t> &in) {
    // The caller guarantees that setup holds 8 bytes plus the length given in bytes 6 and 7;
    // nothing here checks it.
    const uint8_t type = setup[0], request = setup[1];
    const uint16_t value = setup[2] | setup[3] << 8, index = setup[4] | setup[5] << 8;
    const uint16_t length = setup[6] | setup[7] << 8;
    // One buffer serves both directions: it starts with the bytes after the setup packet, which an
    // OUT request sends and an IN request overwrites.
    in.assign(setup + 8, setup + 8 + length);
    const int n = chip_.control(type, request, value, index, in.data(), length);
    // A failure while the device is present is reported as a stall (EPIPE), so the EPROTO of
    // usb_error_status does not leave this method.
    if (n < 0) return usb_error_status() == -ESHUTDOWN ? -ESHUTDOWN : -EPIPE;
    // Bit 7 of the request type marks an IN request. Its answer is cut to what the chip returned,
    // so 2 bytes for a 64-byte request leave 2; an OUT request reports its full length instead.
    in.resize(type & 0x80 ? std::min<size_t>(size_t(n), length) : 0);
    return type & 0x80 ? int(in.size()) : length;
}

// USBDEVFS_SUBMITURB: the device does the transfer at once; the URB is reaped later.
Cable::Result Cable::submit(UMockdevIoctlClient *client, Client &state) {
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    Arg<usbdevfs_urb> urb(arg);
    if (!urb) return {-1, EFAULT};
    Done done;
    // The address in the client's own memory identifies the URB from here on; discard() compares
    // it and reap() hands it back.
    done.urb = urb.data->client_addr;
    // A negative length counts as zero.
    const size_t length = size_t(std::max(urb->buffer_length, 0));
    Buffer buffer(urb.data, offsetof(usbdevfs_urb, buffer), length);
    if (length && !buffer.bytes()) return {-1, EFAULT};

    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        if (urb->endpoint != 0 || length < 8) return {-1, EINVAL};
        // The setup packet announces its data length in bytes 6 and 7, and the buffer must hold
        // that much behind it: 64 bytes announced need at least 72. Without this check
        // control_transfer would read past the end.
        if (length < 8u + (buffer.bytes()[6] | buffer.bytes()[7] << 8)) return {-1, EINVAL};
        ++urbs_.control;
        const int n = control_transfer(buffer.bytes(), done.in);
        done.status = n < 0 ? n : 0;
        done.actual_length = n < 0 ? 0 : n;
        // The answer belongs behind the 8-byte setup packet in the client's buffer.
        done.in_offset = 8;
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == 0x02) {
        ++urbs_.bulk_out;
        // The data is copied because the chip may take it during a later ioctl, when this
        // request's buffer is no longer held.
        PendingOut out{done.urb, std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + length), 0};
        state.pending.push_back(std::move(out));
        // The new URB is queued behind older ones before feeding, so bytes reach the chip in the
        // order of submission.
        feed_pending(state);
        return {0, 0};
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == 0x81) {
        ++urbs_.bulk_in;
        done.in.assign(length, 0);
        const int n = chip_.bulk_in(done.in.data(), length);
        done.status = n < 0 ? usb_error_status() : 0;
        // A short read shrinks the result, and actual_length then tells the program how much
        // arrived. A failed read delivers no data.
        done.in.resize(n < 0 ? 0 : size_t(n));
        done.actual_length = int(done.in.size());
        // Queued before feeding, so this URB is reaped ahead of any bulk OUT that its read allows
        // to finish.
        state.done.push_back(std::move(done));
        feed_pending(state);  // the IN FIFO has room again
        return {0, 0};
    } else {
        return {-1, ENOENT};  // no such endpoint
    }
    state.done.push_back(std::move(done));
    return {0, 0};
}

// Bulk OUT data goes to the chip as far as it takes it; a URB completes once all is taken.
void Cable::feed_pending(Client &state) {
    while (!state.pending.empty()) {
        PendingOut &out = state.pending.front();
        // Resumes where the last call stopped: if the chip takes 600 of 1000 bytes and then 0, the
        // URB stays in front with taken at 600, and the next call goes on from byte 600. An empty
        // URB skips this loop and completes at once.
        while (out.taken < out.data.size()) {
            const int n = chip_.bulk_out(out.data.data() + out.taken, out.data.size() - out.taken);
            if (n < 0) {
                // The result is built before pop_front because out refers to the element being
                // removed. It reports the bytes taken before the failure.
                Done done{out.urb, usb_error_status(), int(out.taken), {}, 0};
                state.pending.pop_front();
                state.done.push_back(std::move(done));
                return;
            }
            if (n == 0) return;  // the engine waits for its answers to be read
            out.taken += size_t(n);
        }
        Done done{out.urb, 0, int(out.taken), {}, 0};
        state.pending.pop_front();
        state.done.push_back(std::move(done));
    }
}

// USBDEVFS_REAPURB(NDELAY): hands back the oldest finished URB with its status, length and
// IN data. Nothing finished: EAGAIN, or ENODEV once the device is gone.
Cable::Result Cable::reap(UMockdevIoctlClient *client, Client &state) {
    if (state.done.empty()) return {-1, gone_ ? ENODEV : EAGAIN};
    Done done = std::move(state.done.front());
    state.done.pop_front();

    // Two levels of pointers: the argument points to a slot in the client's memory, and the slot
    // receives the URB's address.
    Arg<uint64_t> slot(umockdev_ioctl_client_get_arg(client));
    if (!slot) return {-1, EFAULT};
    *slot = done.urb;
    // Follows the address just written to the slot, so this must come after that assignment.
    Arg<usbdevfs_urb> urb(slot.data);
    if (!urb) return {-1, EFAULT};
    urb->status = done.status;
    urb->actual_length = done.actual_length;
    if (!done.in.empty()) {
        Buffer buffer(urb.data, offsetof(usbdevfs_urb, buffer), size_t(urb->buffer_length));
        if (!buffer.bytes()) return {-1, EFAULT};
        // A 2-byte control answer lands in bytes 8 and 9 of the buffer, a bulk answer at byte 0.
        std::copy(done.in.begin(), done.in.end(), buffer.bytes() + done.in_offset);
    }
    return {0, 0};
}

// USBDEVFS_DISCARDURB: a bulk OUT the chip has not taken completes as cancelled (-ENOENT);
// a URB that has finished already cannot be discarded (EINVAL).
Cable::Result Cable::discard(UMockdevIoctlClient *client, Client &state) {
    // The argument is the URB's address itself.
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    // Starts at zero and copies at most data_len bytes, so a pointer shorter than 8 bytes leaves
    // the rest zero.
    uint64_t urb = 0;
    memcpy(&urb, arg->data, std::min<size_t>(sizeof urb, size_t(arg->data_len)));
    for (auto it = state.pending.begin(); it != state.pending.end(); ++it) {
        if (it->urb == urb) {
            // A cancelled URB still has to be reaped, and its length tells how many bytes the chip
            // had already taken.
            Done done{urb, -ENOENT, int(it->taken), {}, 0};
            state.pending.erase(it);
            state.done.push_back(std::move(done));
            return {0, 0};
        }
    }
    return {-1, EINVAL};
}

// ---- the testbed ----

Testbed::Testbed() : testbed_(umockdev_testbed_new()) {
    gchar *root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
}

Testbed::~Testbed() {
    // Handlers are detached while the cables still exist, because their callbacks hold plain
    // pointers to them. The testbed goes last since detaching needs it.
    for (auto &cable : cables_) {
        if (cable->handler_) {
            GError *error = nullptr;
            umockdev_testbed_detach_ioctl(testbed_, cable->devnode_.c_str(), &error);
            g_clear_error(&error);
            g_object_unref(cable->handler_);
        }
    }
    cables_.clear();
    g_object_unref(testbed_);
}

int Testbed::next_address(int bus) {
    // Numbers are not given back on unplug, so a cable added again at the same location gets a new
    // address and node, as after a real replug.
    return ++addresses_[bus];
}

// A hub, with its own parents, unless it is there.
std::string Testbed::add_hub(const std::string &name) {
    // Hubs are shared: a second cable below the same hub finds it here and ends the recursion.
    if (auto it = syspaths_.find(name); it != syspaths_.end()) return it->second;
    const bool root = name.rfind("usb", 0) == 0;
    const int bus = root ? std::stoi(name.substr(3)) : bus_of(name);
    // Parents are added first and therefore take lower addresses. For "1-2.3" the order is "usb1",
    // "1-2", "1-2.3".
    const std::string parent = root ? "" : add_hub(parent_of(name));
    const int address = next_address(bus);
    Strings attributes, properties;
    attributes.add("busnum", std::to_string(bus) + "\n");
    attributes.add("devnum", std::to_string(address) + "\n");
    attributes.add("speed", "480\n");
    attributes.add("bConfigurationValue", "1\n");
    // Each bus has 128 minor numbers and addresses start at 1: bus 1, address 3 gives minor 2, and
    // bus 2, address 3 gives 130.
    attributes.add("dev", std::to_string(kUsbMajor) + ":" +
                              std::to_string((bus - 1) * 128 + address - 1) + "\n");
    properties.add("DEVNAME", "/dev/bus/usb/" + three_digits(bus) + "/" + three_digits(address));
    properties.add("DEVTYPE", "usb_device");
    gchar *syspath =
        umockdev_testbed_add_devicev(testbed_, "usb", name.c_str(), root ? nullptr : parent.c_str(),
                                     attributes.get(), properties.get());
    if (!syspath) throw std::runtime_error("umockdev: cannot add the hub " + name);
    std::vector<uint8_t> descriptors = hub_descriptors(root);
    // Set separately because descriptors contain zero bytes, which the NUL-terminated attribute
    // strings cannot carry.
    umockdev_testbed_set_attribute_binary(testbed_, syspath, "descriptors", descriptors.data(),
                                          int(descriptors.size()));
    syspaths_[name] = syspath;
    g_free(syspath);
    return syspaths_[name];
}

Cable &Testbed::add(const CableConfig &config) {
    const std::string &location = config.chip.port_path;
    // Hubs are recorded in syspaths_ too, so a cable cannot take the place of one. Unplugging a
    // cable frees its location.
    if (syspaths_.count(location)) throw std::invalid_argument("two USB devices at " + location);
    const int bus = bus_of(location);
    const std::string parent = add_hub(parent_of(location));
    const int address = next_address(bus);
    std::unique_ptr<Cable> cable(new Cable(config, bus, address));

    const std::vector<uint8_t> &device = cable->device_descriptor_;
    std::vector<uint8_t> descriptors = device;
    descriptors.insert(descriptors.end(), cable->config_descriptor_.begin(),
                       cable->config_descriptor_.end());
    // Descriptor fields are low byte first: bytes 03 04 at offset 8 give the vendor ID 0x0403.
    const unsigned vid = device[8] | device[9] << 8, pid = device[10] | device[11] << 8;
    const unsigned bcd = device[12] | device[13] << 8;
    const std::string minor = std::to_string((bus - 1) * 128 + address - 1);

    Strings attributes, properties;
    attributes.add("busnum", std::to_string(bus) + "\n");
    attributes.add("devnum", std::to_string(address) + "\n");
    // The port path without the bus: "1-2.3" gives "2.3".
    attributes.add("devpath", location.substr(location.find('-') + 1) + "\n");
    attributes.add("speed", "480\n");
    attributes.add("idVendor", hex4(vid) + "\n");
    attributes.add("idProduct", hex4(pid) + "\n");
    attributes.add("bcdDevice", hex4(bcd) + "\n");
    attributes.add("manufacturer", cable->chip_.manufacturer() + "\n");
    attributes.add("product", cable->chip_.product() + "\n");
    attributes.add("serial", cable->chip_.serial() + "\n");
    attributes.add("bConfigurationValue", "1\n");
    attributes.add("bNumConfigurations", "1\n");
    // The leading space matches sysfs, which pads this number to two columns.
    attributes.add("bNumInterfaces", " 1\n");
    attributes.add("dev", std::to_string(kUsbMajor) + ":" + minor + "\n");
    properties.add("DEVNAME", cable->devnode_);
    properties.add("DEVTYPE", "usb_device");
    properties.add("MAJOR", std::to_string(kUsbMajor));
    properties.add("MINOR", minor);
    properties.add("BUSNUM", three_digits(bus));
    properties.add("DEVNUM", three_digits(address));
    // The kernel writes these numbers in PRODUCT without padding, so the leading zero of a vendor
    // ID such as "0403" is dropped to give "403".
    properties.add("PRODUCT", hex4(vid).substr(hex4(vid)[0] == '0' ? 1 : 0) + "/" + hex4(pid) +
                                  "/" + hex4(bcd).substr(hex4(bcd)[0] == '0' ? 1 : 0));
    properties.add("ID_VENDOR_ID", hex4(vid));
    properties.add("ID_MODEL_ID", hex4(pid));
    properties.add("ID_SERIAL_SHORT", cable->chip_.serial());

    gchar *syspath = umockdev_testbed_add_devicev(testbed_, "usb", location.c_str(), parent.c_str(),
                                                  attributes.get(), properties.get());
    if (!syspath) throw std::runtime_error("umockdev: cannot add the cable at " + location);
    cable->syspath_ = syspath;
    g_free(syspath);
    umockdev_testbed_set_attribute_binary(testbed_, cable->syspath_.c_str(), "descriptors",
                                          descriptors.data(), int(descriptors.size()));
    syspaths_[location] = cable->syspath_;

    // umockdev 0.17 records the node's device number (dev/.node) but leaves the node itself to
    // the caller: an empty file at DEVNAME, whose ioctls the handler takes.
    const std::string node = root_ + cable->devnode_;
    const std::string folder = node.substr(0, node.rfind('/'));
    g_mkdir_with_parents(folder.c_str(), 0755);
    if (!g_file_set_contents(node.c_str(), "", 0, nullptr))
        throw std::runtime_error("umockdev: cannot make " + node);

    cable->handler_ = umockdev_ioctl_base_new();
    // The signals carry the cable's raw address, so the object must not move; cables_ holds it
    // through a unique_ptr for that reason.
    g_signal_connect(cable->handler_, "handle-ioctl", G_CALLBACK(&Cable::on_ioctl), cable.get());
    g_signal_connect(cable->handler_, "client-connected", G_CALLBACK(&Cable::on_connected),
                     cable.get());
    g_signal_connect(cable->handler_, "client-vanished", G_CALLBACK(&Cable::on_vanished),
                     cable.get());
    GError *error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, cable->devnode_.c_str(), cable->handler_,
                                       &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev: cannot attach the cable's ioctls: " + message);
    }
    cables_.push_back(std::move(cable));
    // The local pointer is empty after the move. The returned reference stays valid when cables_
    // grows and until the testbed is destroyed, even after unplug.
    return *cables_.back();
}

void Testbed::unplug(Cable &cable) {
    {
        std::lock_guard lock(cable.mutex_);
        // Set before the event is sent, so a program that reacts to "remove" already gets ENODEV.
        // The lock is released before the calls into umockdev.
        cable.gone_ = true;
    }
    // The event goes out while the sysfs entry still exists, since it is sent for that path.
    umockdev_testbed_uevent(testbed_, cable.syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, cable.syspath_.c_str());
    syspaths_.erase(cable.location_);
    // Removes the node file that add() made. The cable object and its handler stay, so programs
    // that still have it open keep getting answers.
    unlink((root_ + cable.devnode_).c_str());
}

}  // namespace umockdev_ftdi

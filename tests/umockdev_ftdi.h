// FT232H cables on a umockdev testbed, for tests of the real libftdi1 and libusb stack: each
// cable is a USB device in the testbed's sysfs (with its hubs) and a /dev/bus/usb/BBB/DDD node
// whose usbdevfs ioctls a handler answers from a sim::FtdiChip wired to a sim::Board.
//
// How libusb finds the cables: libusb 1.0.26 on Debian enumerates through libudev, which reads
// the testbed's /sys (libumockdev-preload redirects /sys, /dev and the udev netlink socket).
// It takes every "usb" device with DEVTYPE=usb_device, reads busnum, devnum, speed and the
// descriptors file from sysfs, and derives the port path from the sysfs name ("1-2.3": port 3
// on the hub 1-2, which must be there too, on the root hub usb1). It opens the DEVNAME node;
// libumockdev-preload routes that node's ioctls to the handler here.
//
// What the handler does as the kernel would: the interface is held by ftdi_sio until it is
// detached (USBDEVFS_IOCTL DISCONNECT; CONNECT gives it back), a claim is exclusive to one
// open file, a program that ends releases its claim, URBs are reaped per open file, an
// unplugged cable answers ENODEV (the URB in flight ends -ESHUTDOWN), a USB error ends a URB
// -EPROTO (a control request: -EPIPE, a stall). Where it is simpler: every URB is done when it
// is submitted (a bulk IN with nothing waiting brings the two status bytes at once; the chip
// charges the latency timer to the board's simulated time), except a bulk OUT that the chip
// cannot take while its IN FIFO is full, which stays pending until reads make room or libusb
// cancels it (DISCARDURB) at its timeout. The node is a regular file, so poll() always
// reports it ready and libusb reaps with REAPURBNDELAY. As root (CI) no permission can be
// refused, so the udev rule's case is not reproduced here. No interrupt, isochronous or
// stream URBs (the chip has none).
//
// The program under test must run with libumockdev-preload.so: call reexec_preloaded() first
// in main(). Programs started from the test inherit LD_PRELOAD and UMOCKDEV_DIR, so a kavlo
// child process reaches the same cables; its ioctls are answered in this process, on
// umockdev's worker thread.
#pragma once
#include "board.h"
#include "ftdi_chip.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace umockdev_ftdi {

// The preload library, after the AddressSanitizer runtime in a sanitizer build (ASan insists
// on being first in the initial library list; its interceptors then pass the ioctls on to
// umockdev's).
inline constexpr const char *kPreloadLibrary = "libumockdev-preload.so.0";

// Runs this program again with the preload library in LD_PRELOAD, unless it is loaded
// already. Returns only when it is loaded, or when it cannot be (then preloaded() is false).
void reexec_preloaded(char **argv);
// Whether libumockdev-preload is loaded into this process.
bool preloaded();

// One cable as plugged in.
struct CableConfig {
    // VID:PID, serial, product, injected USB faults, and the location: port_path is the bus
    // and port path ("1-2.3"), the device's sysfs name; the testbed sets bus and address.
    sim::FtdiChipConfig chip;
    sim::BoardConfig board;     // the board behind the cable
    bool kernel_driver = true;  // ftdi_sio bound to the interface until detached
};

class Testbed;

// A cable in the testbed. Its board and chip may be used while no client is transferring
// (before a program starts, after it has ended, between libftdi calls of this process).
class Cable {
public:
    Cable(const Cable &) = delete;
    Cable &operator=(const Cable &) = delete;
    ~Cable();

    sim::Board &board() { return board_; }
    sim::FtdiChip &chip() { return chip_; }
    const std::string &location() const { return location_; }
    int bus() const { return bus_; }
    int address() const { return address_; }
    const std::string &devnode() const { return devnode_; }
    const std::string &syspath() const { return syspath_; }

    // Gone from the bus: unplugged by the test or by the chip's unplug_after_transfers.
    bool unplugged() const;
    // The interface's owner: the kernel driver ("ftdi_sio"), a program ("usbfs"), or none ("").
    std::string driver() const;
    // Programs (device file descriptors) that have opened the node, over the cable's life.
    int opens() const;
    // URBs submitted by kind: control, bulk OUT, bulk IN.
    struct Urbs {
        uint64_t control = 0, bulk_out = 0, bulk_in = 0;
    };
    Urbs urbs() const;

private:
    friend class Testbed;
    Cable(const CableConfig &config, int bus, int address);

    // A submitted URB as the device finished it, waiting to be reaped.
    struct Done {
        uint64_t urb = 0;  // the client's struct usbdevfs_urb
        int status = 0;
        int actual_length = 0;
        std::vector<uint8_t> in;  // data for the client's buffer (IN transfers)
        size_t in_offset = 0;     // where in the buffer (8: after a control setup packet)
    };
    // A bulk OUT URB that the chip has not taken all of yet (its FIFO is full).
    struct PendingOut {
        uint64_t urb = 0;
        std::vector<uint8_t> data;
        size_t taken = 0;
    };
    struct Client {
        std::deque<Done> done;
        std::deque<PendingOut> pending;
    };
    struct Result {
        long res;
        int err;
    };

    static int on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self);
    static void on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self);
    static void on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self);
    Result handle(UMockdevIoctlClient *client);
    Result submit(UMockdevIoctlClient *client, Client &state);
    Result reap(UMockdevIoctlClient *client, Client &state);
    Result discard(UMockdevIoctlClient *client, Client &state);
    Result driver_ioctl(UMockdevIoctlClient *client);
    int control_transfer(uint8_t *setup, std::vector<uint8_t> &in);
    void feed_pending(Client &state);
    int usb_error_status();

    sim::Board board_;
    sim::FtdiChip chip_;
    std::string location_;
    int bus_, address_;
    std::string devnode_, syspath_;
    std::vector<uint8_t> device_descriptor_, config_descriptor_;

    mutable std::mutex mutex_;
    bool gone_ = false;
    bool kernel_driver_;
    UMockdevIoctlClient *owner_ = nullptr;  // the client that claimed the interface
    std::map<UMockdevIoctlClient *, Client> clients_;
    int opens_ = 0;
    Urbs urbs_;
    UMockdevIoctlBase *handler_ = nullptr;
};

// A testbed with its cables; one at a time in a process (it sets UMOCKDEV_DIR).
class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    // Plugs in a cable (and the hubs of its location that are not there yet).
    Cable &add(const CableConfig &config = {});
    // Pulls the cable out: its node answers ENODEV from now on, and it leaves sysfs.
    void unplug(Cable &cable);

private:
    std::string add_hub(const std::string &name);
    int next_address(int bus);

    UMockdevTestbed *testbed_;
    std::string root_;
    std::map<std::string, std::string> syspaths_;  // sysfs name -> syspath of the added devices
    std::map<int, int> addresses_;                 // bus -> last address given
    std::vector<std::unique_ptr<Cable>> cables_;
};

}  // namespace umockdev_ftdi

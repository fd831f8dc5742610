#pragma once

// A fake sysfs tree: tty class entries whose device links lead into USB
// device folders, as the kernel lays them out.

#include <filesystem>
#include <optional>
#include <string>

#include "testing/temp_dir.hpp"

namespace corvane::testing {

struct FakeUsbCable {
    std::string tty;  // "ttyUSB0"
    std::string vid = "0403";
    std::string pid = "6001";
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial;
};

class FakeSysfs {
public:
    explicit FakeSysfs(std::filesystem::path root) : m_root(std::move(root)) {
        std::filesystem::create_directories(m_root / "class" / "tty");
    }
    const std::filesystem::path& root() const { return m_root; }

    void plug(const FakeUsbCable& c, const std::string& bus_port = "1-1") {
        link_tty(c.tty, make_device(c, bus_port));
    }

    // Another device behind the same tty name, switched in one step.
    void replace(const FakeUsbCable& c, const std::string& bus_port) {
        auto entry = m_root / "class" / "tty" / c.tty;
        std::filesystem::create_directory_symlink(make_device(c, bus_port), entry / "device.new");
        std::filesystem::rename(entry / "device.new", entry / "device");
    }

private:
    std::filesystem::path make_device(const FakeUsbCable& c, const std::string& bus_port) {
        auto usb = m_root / "devices" / "pci0000:00" / "usb1" / bus_port;
        write_file(usb / "idVendor", c.vid + "\n");
        write_file(usb / "idProduct", c.pid + "\n");
        if (c.manufacturer) write_file(usb / "manufacturer", *c.manufacturer + "\n");
        if (c.product) write_file(usb / "product", *c.product + "\n");
        if (c.serial) write_file(usb / "serial", *c.serial + "\n");
        auto iface = usb / (bus_port + ":1.0");
        std::filesystem::create_directories(iface / c.tty);
        return iface / c.tty;
    }

public:
    // A built-in port: its device is on the platform bus, not on USB.
    void add_builtin(const std::string& tty) {
        auto dev = m_root / "devices" / "platform" / "serial8250" / tty;
        std::filesystem::create_directories(dev);
        link_tty(tty, dev);
    }

    // A terminal without a device (a virtual console).
    void add_virtual(const std::string& tty) {
        std::filesystem::create_directories(m_root / "class" / "tty" / tty);
    }

    void unplug(const std::string& tty) { std::filesystem::remove_all(m_root / "class" / "tty" / tty); }

private:
    void link_tty(const std::string& tty, const std::filesystem::path& device) {
        auto entry = m_root / "class" / "tty" / tty;
        std::filesystem::create_directories(entry);
        std::filesystem::create_directory_symlink(device, entry / "device");
    }

    std::filesystem::path m_root;
};

}  // namespace corvane::testing

#pragma once

// Listing of the USB serial ports now present, read from sysfs.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "console/types.hpp"

namespace corvane::console {

struct PortListOptions {
    // Where sysfs and the device nodes are; tests point these at a fake tree.
    std::filesystem::path sysfs_root = "/sys";
    std::filesystem::path dev_dir = "/dev";
};

// The USB serial ports, by name of their tty; fails only when the tty class
// folder cannot be read at all.
std::expected<std::vector<SerialPortInfo>, std::string> enumerate_ports(const PortListOptions& options = {});

// Only ports on USB devices, with call-out / dial-in pairs collapsed to their
// "/dev/cu." path.
std::vector<SerialPortInfo> filter_cables(std::vector<SerialPortInfo> ports);

// Blocking. A failed enumeration is logged and gives an empty list.
std::vector<SerialPortInfo> list_available_ports(const PortListOptions& options = {});

}  // namespace corvane::console

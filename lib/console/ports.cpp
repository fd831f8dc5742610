/*
 * Lists serial ports from the sysfs tty class and narrows them to USB cables. enumerate_ports
 * pairs each tty that has a device with the USB identity usb_details finds above it, if there is
 * one, and filter_cables drops the ports without such an identity. list_available_ports chains the
 * two for callers that want a plain list.
 */
#include "console/ports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/file.hpp"
#include "core/log.hpp"

namespace corvane::console {

namespace fs = std::filesystem;

namespace {

// Attributes are one short line; a bigger file is not an attribute we know.
constexpr std::uint64_t attribute_limit = 4096;

std::optional<std::string> read_attribute(const fs::path& path) {
    auto text = core::read_bounded(path, attribute_limit);
    if (!text) return std::nullopt;
    std::string s = std::move(*text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::optional<std::uint16_t> read_hex_id(const fs::path& path) {
    auto text = read_attribute(path);
    if (!text || text->empty()) return std::nullopt;
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 16);
    // The whole text must be hexadecimal and fit 16 bits: "0403" gives 1027, while "04g3" stops
    // early and "1ffff" overflows, so both give nothing.
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// The USB device a tty hangs under: the nearest folder above the tty's device
// that carries idVendor and idProduct, never outside the sysfs root.
std::optional<UsbPortDetails> usb_details(const fs::path& sysfs_root, const fs::path& tty_dir) {
    std::error_code ec;
    // Resolves the symbolic links, so that parent_path climbs the real device tree and not the
    // class folder.
    auto device = fs::canonical(tty_dir / "device", ec);
    if (ec) return std::nullopt;
    auto root = fs::canonical(sysfs_root, ec);
    if (ec) return std::nullopt;
    for (fs::path dir = device; dir != root && dir.has_relative_path(); dir = dir.parent_path()) {
        auto [r, rest] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
        // Compares whole path components, so "/sys2/x" does not pass as being inside "/sys". A
        // device link that leads out of the root ends the search.
        if (r != root.end()) return std::nullopt;
        auto vid = read_hex_id(dir / "idVendor");
        auto pid = read_hex_id(dir / "idProduct");
        // Both ids are required, otherwise the climb goes on. A USB adapter's tty usually sits
        // below an interface folder, and the ids are in the device folder above that.
        if (vid && pid)
            return UsbPortDetails{*vid, *pid, read_attribute(dir / "manufacturer"),
                                  read_attribute(dir / "product"), read_attribute(dir / "serial")};
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<SerialPortInfo>, std::string> enumerate_ports(const PortListOptions& options) {
    const auto class_dir = options.sysfs_root / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(class_dir, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", class_dir.string(), ec.message()));
    // Names are gathered first because they are sorted before any port is built. The order is by
    // character, so ttyUSB10 comes before ttyUSB2.
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(fmt::format("{}: {}", class_dir.string(), ec.message()));
        names.push_back(it->path().filename().string());
    }
    // Folder order is arbitrary; the list is shown to the user, so keep it stable.
    std::sort(names.begin(), names.end());
    std::vector<SerialPortInfo> ports;
    for (const auto& n : names) {
        // A tty without a device (virtual consoles, pseudo-terminals) is no serial port.
        if (!fs::exists(class_dir / n / "device", ec)) continue;
        // A port that is not on USB is kept here with an empty usb field; removing it is left to
        // filter_cables.
        ports.push_back({(options.dev_dir / n).string(), usb_details(options.sysfs_root, class_dir / n)});
    }
    return ports;
}

std::vector<SerialPortInfo> filter_cables(std::vector<SerialPortInfo> ports) {
    std::erase_if(ports, [](const SerialPortInfo& p) { return !p.usb; });
    constexpr std::string_view cu = "/dev/cu.";
    constexpr std::string_view tty = "/dev/tty.";
    // The transparent comparator lets the lookup below use a string_view without building a
    // string.
    std::set<std::string, std::less<>> callout;
    for (const auto& p : ports)
        if (p.port_path.starts_with(cu)) callout.insert(p.port_path.substr(cu.size()));
    // With "/dev/cu.x" and "/dev/tty.x" present, the suffix "x" is in the set and the tty path
    // goes; a lone "/dev/tty.x" stays. "/dev/ttyUSB0" has no dot after tty and is never matched.
    std::erase_if(ports, [&](const SerialPortInfo& p) {
        return p.port_path.starts_with(tty) &&
               callout.contains(std::string_view(p.port_path).substr(tty.size()));
    });
    return ports;
}

std::vector<SerialPortInfo> list_available_ports(const PortListOptions& options) {
    auto ports = enumerate_ports(options);
    if (!ports) {
        CORVANE_LOG_WARN("console", "port enumeration failed", field("e", ports.error()));
        return {};
    }
    return filter_cables(std::move(*ports));
}

}  // namespace corvane::console

/*
 * Turns JSON into connection settings, and port, hotplug and driver records into JSON or debug
 * text. Reading checks one field after another and returns the first fault as text; the enumerated
 * settings share one template that looks a name up in a table. The name() overloads use the same
 * tables in the other direction. The writers nest: an event holds the JSON of its port, which
 * holds that of its USB details.
 */
#include "console/types.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace corvane::console {

namespace {

// The position of a name is the numeric value of its enumerator: read_enum casts the index and
// name() indexes by the value. The four tables must therefore keep the order of the enums in
// types.hpp; "seven" at index 2 is DataBits::seven.
constexpr std::array<std::string_view, 4> data_bits_names{"five", "six", "seven", "eight"};
constexpr std::array<std::string_view, 3> parity_names{"none", "odd", "even"};
constexpr std::array<std::string_view, 2> stop_bits_names{"one", "two"};
constexpr std::array<std::string_view, 3> flow_control_names{"none", "software", "hardware"};

std::string invalid_type(const JsonInput& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

template <std::size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
    std::string out = "one of ";
    // The separator goes before each name but the first, so the parity table gives "one of `none`,
    // `odd`, `even`".
    for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return out;
}

// An enumeration is its name as a string; {"name": null} and {"name": {}}
// are the same value.
template <class E, std::size_t N>
std::expected<E, std::string> read_enum(const JsonInput& v, const std::array<std::string_view, N>& names) {
    std::string found;
    if (v.is_string()) {
        found = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1) {
        auto it = v.begin();
        // The payload may only be null or an empty object, so {"odd":1} is refused here, before
        // the name itself is looked up.
        if (!it.value().is_null() && !(it.value().is_object() && it.value().empty()))
            return std::unexpected(invalid_type(it.value(), "unit variant"));
        found = it.key();
    } else {
        return std::unexpected(invalid_type(v, "string or map"));
    }
    // The comparison is exact, so "ODD" matches nothing and ends in the error below.
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == found) return static_cast<E>(i);
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", found, expected_names(names)));
}

// The pointer leads into obj and is valid only as long as obj is. Null means the key is absent; a
// key holding a JSON null gives a real pointer, so "parity":null is refused by read_enum and does
// not fall back to the default.
const JsonInput* find(const JsonInput& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string missing(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

}  // namespace

// The index is not range-checked, so v must be a declared enumerator; the same holds for the
// overloads below.
std::string_view name(DataBits v) {
    return data_bits_names[static_cast<std::size_t>(v)];
}
std::string_view name(Parity v) {
    return parity_names[static_cast<std::size_t>(v)];
}
std::string_view name(StopBits v) {
    return stop_bits_names[static_cast<std::size_t>(v)];
}
std::string_view name(FlowControl v) {
    return flow_control_names[static_cast<std::size_t>(v)];
}

// The order of the checks decides which fault is reported: an object lacking both baud and vendor
// is refused for baud. The record name only appears in the message for a value that is not an
// object.
std::expected<ConnectParams, std::string> ConnectParams::read_json(const JsonInput& v,
                                                                   std::string_view record_name) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, fmt::format("struct {}", record_name)));
    ConnectParams p;

    const auto* port = find(v, "port_path");
    if (!port) return std::unexpected(missing("port_path"));
    if (!port->is_string()) return std::unexpected(invalid_type(*port, "a string"));
    p.port_path = port->get<std::string>();

    const auto* baud = find(v, "baud");
    if (!baud) return std::unexpected(missing("baud"));
    // A number with a fraction part, even 9600.0, is a type error and is not rounded.
    if (!baud->is_number_integer()) return std::unexpected(invalid_type(*baud, "u32"));
    // Unsigned values skip the signed read, where very large ones would come out negative. What
    // passes is 0 to 4294967295, so the cast below loses nothing.
    if ((!baud->is_number_unsigned() && baud->get<std::int64_t>() < 0) ||
        baud->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(fmt::format("invalid value: {}, expected u32", describe_json(*baud)));
    p.baud = static_cast<std::uint32_t>(baud->get<std::uint64_t>());

    // An absent key leaves the member at its default, while a present but bad value refuses the
    // whole record. The three settings below work the same way.
    if (const auto* x = find(v, "data_bits")) {
        auto r = read_enum<DataBits>(*x, data_bits_names);
        if (!r) return std::unexpected(r.error());
        p.data_bits = *r;
    }
    if (const auto* x = find(v, "parity")) {
        auto r = read_enum<Parity>(*x, parity_names);
        if (!r) return std::unexpected(r.error());
        p.parity = *r;
    }
    if (const auto* x = find(v, "stop_bits")) {
        auto r = read_enum<StopBits>(*x, stop_bits_names);
        if (!r) return std::unexpected(r.error());
        p.stop_bits = *r;
    }
    if (const auto* x = find(v, "flow_control")) {
        auto r = read_enum<FlowControl>(*x, flow_control_names);
        if (!r) return std::unexpected(r.error());
        p.flow_control = *r;
    }

    const auto* vendor = find(v, "vendor");
    if (!vendor) return std::unexpected(missing("vendor"));
    if (!vendor->is_string()) return std::unexpected(invalid_type(*vendor, "a string"));
    // Only the type is checked here; an unfamiliar tag is no fault.
    p.vendor = core::inventory::Vendor::from_tag(vendor->get<std::string>());
    return p;
}

// Manufacturer and product count when present, even if empty, but the serial number must also be
// non-empty to be added. FTDI, FT232R USB UART and A50285BI give "FTDI FT232R USB UART
// (A50285BI)".
std::string SerialPortInfo::sidebar_label() const {
    if (!usb) return port_path;
    std::string names;
    if (usb->manufacturer && usb->product)
        names = *usb->manufacturer + " " + *usb->product;
    else if (usb->manufacturer)
        names = *usb->manufacturer;
    else if (usb->product)
        names = *usb->product;
    else
        names = "USB serial";
    if (usb->serial_number && !usb->serial_number->empty())
        return fmt::format("{} ({})", names, *usb->serial_number);
    return names;
}

namespace {
// Absent text becomes null, so the key is written either way and an empty string stays distinct
// from it.
Json optional_text(const std::optional<std::string>& s) {
    return s ? Json(*s) : Json(nullptr);
}
std::string debug_text(const std::optional<std::string>& s) {
    return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}
}  // namespace

// The order of the assignments is the key order of the output, which the tests compare literally.
Json to_json(const UsbPortDetails& usb) {
    Json j = Json::object();
    j["vid"] = usb.vid;
    j["pid"] = usb.pid;
    j["manufacturer"] = optional_text(usb.manufacturer);
    j["product"] = optional_text(usb.product);
    j["serial_number"] = optional_text(usb.serial_number);
    return j;
}

Json to_json(const SerialPortInfo& port) {
    Json j = Json::object();
    j["port_path"] = port.port_path;
    j["usb"] = port.usb ? to_json(*port.usb) : Json(nullptr);
    return j;
}

// Doubled braces are fmt's escape for literal ones. A port without USB details reads
// SerialPortInfo { port_path: "/dev/ttyS0", usb: None }.
std::string debug_string(const SerialPortInfo& port) {
    std::string usb = "None";
    if (port.usb)
        usb = fmt::format(
            "Some(UsbPortDetails {{ vid: {}, pid: {}, manufacturer: {}, product: {}, serial_number: {} }})",
            port.usb->vid, port.usb->pid, debug_text(port.usb->manufacturer), debug_text(port.usb->product),
            debug_text(port.usb->serial_number));
    return fmt::format("SerialPortInfo {{ port_path: \"{}\", usb: {} }}", port.port_path, usb);
}

Json to_json(const HotplugEvent& event) {
    Json j = Json::object();
    j["kind"] = event.kind == HotplugEvent::Kind::added ? "added" : "removed";
    j["port"] = to_json(event.port);
    return j;
}

std::string debug_string(const HotplugEvent& event) {
    return fmt::format("{}({})", event.kind == HotplugEvent::Kind::added ? "Added" : "Removed",
                       debug_string(event.port));
}

// Here vid and pid are strings, copied as they stand, whereas the USB details of a port carry them
// as numbers.
Json to_json(const DriverStatus& status) {
    Json list = Json::array();
    for (const auto& d : status.missing_drivers) {
        Json j = Json::object();
        j["chip"] = d.chip;
        j["vid"] = d.vid;
        j["pid"] = d.pid;
        j["instruction"] = d.instruction;
        list.push_back(std::move(j));
    }
    Json j = Json::object();
    j["missing_drivers"] = std::move(list);
    return j;
}

}  // namespace corvane::console

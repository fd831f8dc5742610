#pragma once

// Connection settings of a serial console and the records of port listing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/inventory/vendor.hpp"
#include "core/json.hpp"

namespace corvane::console {

enum class DataBits : std::uint8_t { five, six, seven, eight };
enum class Parity : std::uint8_t { none, odd, even };
enum class StopBits : std::uint8_t { one, two };
enum class FlowControl : std::uint8_t { none, software, hardware };

std::string_view name(DataBits v);
std::string_view name(Parity v);
std::string_view name(StopBits v);
std::string_view name(FlowControl v);

struct ConnectParams {
    std::string port_path;
    std::uint32_t baud = 0;
    DataBits data_bits = DataBits::eight;
    Parity parity = Parity::none;
    StopBits stop_bits = StopBits::one;
    FlowControl flow_control = FlowControl::none;
    core::inventory::Vendor vendor;

    // Keys at the top level of the object; "port_path", "baud" and "vendor"
    // are required, the line settings default to 8N1 without flow control,
    // other keys are ignored. The refusal names the fault ("missing field
    // `vendor`", "unknown variant `ODD`, expected one of ...").
    static std::expected<ConnectParams, std::string> read_json(
        const JsonInput& v, std::string_view record_name = "ConnectParams");
};

struct UsbPortDetails {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial_number;

    friend bool operator==(const UsbPortDetails&, const UsbPortDetails&) = default;
};

struct SerialPortInfo {
    std::string port_path;
    std::optional<UsbPortDetails> usb;

    // What the sidebar and a new console tab show for the port.
    std::string sidebar_label() const;

    friend bool operator==(const SerialPortInfo&, const SerialPortInfo&) = default;
};

Json to_json(const UsbPortDetails& usb);
Json to_json(const SerialPortInfo& port);
std::string debug_string(const SerialPortInfo& port);

struct HotplugEvent {
    enum class Kind : std::uint8_t { added, removed };
    Kind kind = Kind::added;
    SerialPortInfo port;

    friend bool operator==(const HotplugEvent&, const HotplugEvent&) = default;
};

Json to_json(const HotplugEvent& event);
std::string debug_string(const HotplugEvent& event);

struct MissingDriver {
    std::string chip;
    std::string vid;
    std::string pid;
    std::string instruction;
};

struct DriverStatus {
    std::vector<MissingDriver> missing_drivers;
};

Json to_json(const DriverStatus& status);

}  // namespace corvane::console

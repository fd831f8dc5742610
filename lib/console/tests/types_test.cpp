/*
 * Pins what the console records accept from JSON and what they write back. The first three tests
 * feed raw text through ConnectParams::read_json, covering defaults, alternative spellings and
 * refusals; the last two build port records directly and compare labels and serialized text. The
 * dumps are compared as whole strings, so a change of key order or wording in the serializers
 * shows up here.
 */
#include "console/types.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/expected.hpp"

namespace corvane::console {
namespace {

using testing::FailsWith;

// All four line settings are left out, so the values expected below come from the member
// initializers of ConnectParams. The key "extra" must not cause a refusal.
TEST(ConnectParamsJson, LineSettingsDefaultTo8N1WithoutFlowControl) {
    auto p = ConnectParams::read_json(
        JsonInput::parse(R"({"port_path":"/dev/ttyUSB0","baud":115200,"vendor":"cisco_ios","extra":1})"));
    // An ASSERT, because the lines below dereference p and need a value in it.
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->port_path, "/dev/ttyUSB0");
    EXPECT_EQ(p->baud, 115200u);
    EXPECT_EQ(p->data_bits, DataBits::eight);
    EXPECT_EQ(p->parity, Parity::none);
    EXPECT_EQ(p->stop_bits, StopBits::one);
    EXPECT_EQ(p->flow_control, FlowControl::none);
    EXPECT_EQ(p->vendor.kind(), core::inventory::Vendor::Kind::cisco_ios);
}

// Each line setting differs from its default, so one that was parsed but not stored would fail
// here. The parity and stop bits use the two object forms, with null and with an empty object as
// payload.
TEST(ConnectParamsJson, ReadsEveryNamedSettingAndTheOneKeyObjectForm) {
    auto p = ConnectParams::read_json(JsonInput::parse(
        R"({"port_path":"/dev/ttyACM0","baud":9600,"data_bits":"seven","parity":{"odd":null},
            "stop_bits":{"two":{}},"flow_control":"hardware","vendor":"my_switch_os"})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->data_bits, DataBits::seven);
    EXPECT_EQ(p->parity, Parity::odd);
    EXPECT_EQ(p->stop_bits, StopBits::two);
    EXPECT_EQ(p->flow_control, FlowControl::hardware);
    // A tag that is no known vendor is carried as it is.
    EXPECT_EQ(p->vendor.kind(), core::inventory::Vendor::Kind::other);
    EXPECT_EQ(p->vendor.tag(), "my_switch_os");
}

// Each row breaks one thing, since read_json returns at the first fault. The number 4294967296 is
// one more than a 32-bit unsigned integer holds, and "ODD" shows that names are matched by case.
TEST(ConnectParamsJson, RefusalsNameTheFault) {
    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {R"({"port_path":"/dev/x","baud":115200})", "missing field `vendor`"},
        {R"({"baud":115200,"vendor":"linux"})", "missing field `port_path`"},
        {R"({"port_path":"/dev/x","vendor":"linux"})", "missing field `baud`"},
        {R"({"port_path":"/dev/x","baud":115200,"vendor":"linux","parity":"ODD"})",
         "unknown variant `ODD`, expected one of `none`, `odd`, `even`"},
        {R"({"port_path":"/dev/x","baud":115200,"vendor":"linux","data_bits":"nine"})",
         "unknown variant `nine`, expected one of `five`, `six`, `seven`, `eight`"},
        {R"({"port_path":"/dev/x","baud":115200,"vendor":"linux","parity":{"odd":1}})",
         "invalid type: integer `1`, expected unit variant"},
        {R"({"port_path":"/dev/x","baud":-1,"vendor":"linux"})", "invalid value: integer `-1`, expected u32"},
        {R"({"port_path":"/dev/x","baud":4294967296,"vendor":"linux"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"port_path":"/dev/x","baud":"fast","vendor":"linux"})", "invalid type: string, expected u32"},
        {R"(["/dev/x",115200])", "invalid type: sequence, expected struct ConnectParams"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(ConnectParams::read_json(JsonInput::parse(c.json)), FailsWith(c.error)) << c.json;
}

// The empty serial number in the fourth row must not leave a pair of empty parentheses behind the
// name.
TEST(SerialPortInfo, SidebarLabels) {
    using S = std::optional<std::string>;
    struct Case {
        std::optional<UsbPortDetails> usb;
        const char* label;
    };
    const Case cases[] = {
        {UsbPortDetails{0x0403, 0x6001, S("FTDI"), S("FT232R USB UART"), S("A50285BI")},
         "FTDI FT232R USB UART (A50285BI)"},
        {UsbPortDetails{0x067b, 0x2303, std::nullopt, S("USB-Serial Controller"), std::nullopt},
         "USB-Serial Controller"},
        {UsbPortDetails{0x067b, 0x2303, S("Prolific"), std::nullopt, std::nullopt}, "Prolific"},
        {UsbPortDetails{1, 2, std::nullopt, std::nullopt, S("")}, "USB serial"},
        // Presence is what counts: an empty manufacturer still takes its place.
        {UsbPortDetails{1, 2, S(""), S("Cable"), std::nullopt}, " Cable"},
        {std::nullopt, "/dev/ttyS0"},
    };
    // The extra parentheses keep the comma inside the braces from splitting the macro argument.
    for (const auto& c : cases) EXPECT_EQ((SerialPortInfo{"/dev/ttyS0", c.usb}.sidebar_label()), c.label);
}

TEST(SerialPortInfo, JsonKeepsTheFieldOrderAndNulls) {
    SerialPortInfo port{"/dev/ttyUSB0", UsbPortDetails{0x0403, 0x6001, "FTDI", std::nullopt, "A5"}};
    // The ids are written as decimal numbers: 0x0403 is 1027 and 0x6001 is 24577.
    EXPECT_EQ(to_json(HotplugEvent{HotplugEvent::Kind::removed, port}).dump(),
              R"({"kind":"removed","port":{"port_path":"/dev/ttyUSB0","usb":{"vid":1027,"pid":24577,)"
              R"("manufacturer":"FTDI","product":null,"serial_number":"A5"}}})");
    EXPECT_EQ(to_json(SerialPortInfo{"/dev/ttyS0", std::nullopt}).dump(),
              R"({"port_path":"/dev/ttyS0","usb":null})");
    // With no missing drivers the list is still written, as an empty array.
    EXPECT_EQ(to_json(DriverStatus{}).dump(), R"({"missing_drivers":[]})");
}

}  // namespace
}  // namespace corvane::console

/*
 * Checks serial port discovery against a fake sysfs tree in a temporary folder: listing, cable
 * filtering, list comparison and the watcher that polls for changes. PortListTest points the
 * options at that tree; HotplugTest adds a runtime and a 20 ms poll. A hotplug test subscribes,
 * waits until the watcher's current list shows the starting port, and only then changes the tree,
 * so the events it reads come from its own changes.
 */
#include "console/ports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "console/hotplug.hpp"
#include "console/tests/sysfs_fixture.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "testing/block_on.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::console {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<std::string> paths(const std::vector<SerialPortInfo>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.port_path);
    return out;
}

class PortListTest : public ::testing::Test {
protected:
    // Ports are found in the fake tree but named under /dev, hence expected paths such as
    // /dev/ttyUSB0.
    PortListOptions options() const { return {sysfs.root(), "/dev"}; }

    // Must stay before `sysfs`, whose initializer uses it; the folder also outlives the fake tree
    // on teardown.
    testing::TempDir dir;
    testing::FakeSysfs sysfs{dir / "sys"};
};

TEST_F(PortListTest, ListsOnlyUsbPortsWithTheirDetails) {
    sysfs.plug({"ttyUSB0", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"}, "1-1");
    sysfs.plug({"ttyACM0", "2341", "0043", std::nullopt, "Arduino Uno", std::nullopt}, "1-2");
    sysfs.add_builtin("ttyS0");
    sysfs.add_virtual("tty1");

    auto ports = list_available_ports(options());
    // ElementsAre checks the order too: ttyACM0 comes first although it was plugged second.
    ASSERT_THAT(paths(ports), ElementsAre("/dev/ttyACM0", "/dev/ttyUSB0"));
    // The ids are read as hexadecimal text, "2341" as 0x2341, and a missing attribute stays
    // nullopt instead of becoming an empty string.
    EXPECT_EQ(ports[0].usb, (UsbPortDetails{0x2341, 0x0043, std::nullopt, "Arduino Uno", std::nullopt}));
    EXPECT_EQ(ports[1].usb, (UsbPortDetails{0x0403, 0x6001, "FTDI", "FT232R USB UART", "A50285BI"}));
    EXPECT_EQ(ports[1].sidebar_label(), "FTDI FT232R USB UART (A50285BI)");
}

TEST_F(PortListTest, OnlyBuiltInPortsListNothing) {
    sysfs.add_builtin("ttyS0");
    sysfs.add_builtin("ttyS1");
    EXPECT_THAT(list_available_ports(options()), IsEmpty());
}

TEST_F(PortListTest, AMissingSysfsIsAnEmptyListAndAnEnumerationFailure) {
    PortListOptions gone{dir / "nowhere", "/dev"};
    // Enumeration reports the failure, while the list call turns it into "no ports". The
    // difference matters to a poller, which must not take an unreadable tree for unplugged cables.
    EXPECT_FALSE(enumerate_ports(gone));
    EXPECT_THAT(list_available_ports(gone), IsEmpty());
}

TEST(FilterCables, KeepsTheCallOutPathOfAPair) {
    UsbPortDetails usb{1, 2, std::nullopt, std::nullopt, std::nullopt};
    std::vector<SerialPortInfo> ports{{"/dev/tty.usbserial-1", usb},
                                      {"/dev/cu.usbserial-1", usb},
                                      {"/dev/tty.usbserial-2", usb},
                                      {"/dev/ttyUSB0", usb},
                                      {"/dev/ttyS0", std::nullopt}};
    // usbserial-1 has both names, so its tty path goes; usbserial-2 has no cu partner and stays.
    // ttyS0 goes because it has no USB details.
    EXPECT_THAT(paths(filter_cables(ports)),
                ElementsAre("/dev/cu.usbserial-1", "/dev/tty.usbserial-2", "/dev/ttyUSB0"));
}

TEST(DiffPorts, RemovalsInOldOrderThenAdditionsInNewOrder) {
    UsbPortDetails a{1, 1, "A", std::nullopt, std::nullopt};
    UsbPortDetails b{2, 2, "B", std::nullopt, std::nullopt};
    std::vector<SerialPortInfo> old_list{{"/dev/ttyUSB0", a}, {"/dev/ttyUSB1", a}, {"/dev/ttyUSB2", a}};
    // ttyUSB2 keeps its path with other details: no event for it.
    std::vector<SerialPortInfo> new_list{{"/dev/ttyUSB3", b}, {"/dev/ttyUSB2", b}, {"/dev/ttyUSB4", b}};
    // Ports are matched by path alone. ttyUSB0 and ttyUSB1 are missing from the new list, giving
    // old_list[0] and [1]; ttyUSB3 and ttyUSB4 are new, giving new_list[0] and [2].
    EXPECT_THAT(diff_ports(old_list, new_list),
                ElementsAre(HotplugEvent{HotplugEvent::Kind::removed, old_list[0]},
                            HotplugEvent{HotplugEvent::Kind::removed, old_list[1]},
                            HotplugEvent{HotplugEvent::Kind::added, new_list[0]},
                            HotplugEvent{HotplugEvent::Kind::added, new_list[2]}));
    EXPECT_THAT(diff_ports(old_list, old_list), IsEmpty());
}

class HotplugTest : public PortListTest {
protected:
    HotplugWatcher start_watcher() { return start({options(), 20ms}); }

    // The next event, or nothing within `limit`.
    std::optional<HotplugEvent> next(rt::Broadcast<HotplugEvent>::Receiver& rx,
                                     std::chrono::milliseconds limit = 3000ms) {
        // The lambda captures by reference, which holds because block_on returns only when the
        // coroutine has finished.
        return testing::block_on(runtime.executor(), [&]() -> asio::awaitable<std::optional<HotplugEvent>> {
            auto r = co_await rt::timeout(limit, rx.recv());
            // Two layers can be empty: the outer one when the time is up, the inner one when the
            // receiver has no event to give. Both count as "no event".
            if (!r || !*r) co_return std::nullopt;
            co_return std::move(**r);
        }());
    }

    template <class Pred>
    bool eventually(Pred pred) {
        // 300 rounds of 10 ms give about 3 s. The predicate runs once more after the loop, so it
        // must be repeatable.
        for (int i = 0; i < 300 && !pred(); ++i) std::this_thread::sleep_for(10ms);
        return pred();
    }

    rt::Runtime runtime{1};
};

TEST_F(HotplugTest, PluggingAndUnpluggingGiveOneEventEach) {
    sysfs.plug({"ttyUSB0", "0403", "6001", "FTDI", std::nullopt, std::nullopt}, "1-1");
    auto watcher = start_watcher();
    auto rx = watcher.subscribe();
    // The starting port must be in the list before the next plug, or the first event could not be
    // told apart from the starting state.
    ASSERT_TRUE(eventually([&] { return watcher.current().size() == 1; }));

    sysfs.plug({"ttyUSB1", "067b", "2303", std::nullopt, "PL2303", std::nullopt}, "1-2");
    auto added = next(rx);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->kind, HotplugEvent::Kind::added);
    EXPECT_EQ(added->port.port_path, "/dev/ttyUSB1");
    // Polled, so the test does not depend on whether the event or the updated list becomes visible
    // first.
    EXPECT_TRUE(eventually([&] { return watcher.current().size() == 2; }));

    // One cable out and another in between two polls: removal first.
    sysfs.unplug("ttyUSB0");
    sysfs.unplug("ttyUSB1");
    sysfs.plug({"ttyUSB2", "0403", "6015", std::nullopt, std::nullopt, std::nullopt}, "1-3");
    std::vector<std::pair<HotplugEvent::Kind, std::string>> seen;
    // Stops at the first timeout, so a missing event fails the size check instead of hanging the
    // test.
    while (seen.size() < 3)
        if (auto ev = next(rx))
            seen.emplace_back(ev->kind, ev->port.port_path);
        else
            break;
    // A poll may fall between the steps and see a folder half gone, so the two
    // removals may come in either order; each comes once, before the addition.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_THAT(std::vector(seen.begin(), seen.begin() + 2),
                UnorderedElementsAre(std::pair{HotplugEvent::Kind::removed, std::string("/dev/ttyUSB0")},
                                     std::pair{HotplugEvent::Kind::removed, std::string("/dev/ttyUSB1")}));
    EXPECT_EQ(seen[2], (std::pair{HotplugEvent::Kind::added, std::string("/dev/ttyUSB2")}));
    // 200 ms cover about ten polls, enough for a repeated event to show up.
    EXPECT_EQ(next(rx, 200ms), std::nullopt);
}

TEST_F(HotplugTest, AFailedEnumerationReportsNoChange) {
    sysfs.plug({"ttyUSB0", "0403", "6001", "FTDI", std::nullopt, std::nullopt}, "1-1");
    auto watcher = start_watcher();
    auto rx = watcher.subscribe();
    ASSERT_TRUE(eventually([&] { return watcher.current().size() == 1; }));

    // The tty class folder disappears for a while, as when sysfs cannot be read.
    std::filesystem::rename(sysfs.root() / "class", dir / "class.away");
    // Long enough for several polls to fail while the folder is away.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(watcher.current().size(), 1u);
    std::filesystem::rename(dir / "class.away", sysfs.root() / "class");

    // Neither a removal for the time away nor an addition on return may have been sent.
    EXPECT_EQ(next(rx, 300ms), std::nullopt);
    EXPECT_EQ(watcher.current().size(), 1u);
}

TEST_F(HotplugTest, AReplacedCableOnTheSamePathIsNoEvent) {
    sysfs.plug({"ttyUSB0", "0403", "6001", "FTDI", std::nullopt, std::nullopt}, "1-1");
    auto watcher = start_watcher();
    auto rx = watcher.subscribe();
    ASSERT_TRUE(eventually([&] { return watcher.current().size() == 1; }));
    sysfs.replace({"ttyUSB0", "067b", "2303", "Prolific", std::nullopt, std::nullopt}, "1-2");
    EXPECT_EQ(next(rx, 300ms), std::nullopt);
    // Without an event the list keeps its entry as well: still FTDI, not Prolific.
    EXPECT_EQ(watcher.current().at(0).usb->manufacturer, "FTDI");
}

}  // namespace
}  // namespace corvane::console

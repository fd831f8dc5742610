/*
 * Runs serial sessions over pseudo-terminals joined by socat: the session opens one end, and the
 * test plays the device on the other. The fixture owns the cable and the runtime, and its helpers
 * turn the coroutine calls into blocking ones, with time limits on waiting for output and for the
 * closed flag. A test subscribes before the peer writes, because a receiver gets only what is
 * published after it subscribed. The termios flags are checked on a plain struct, since a
 * pseudo-terminal does not keep data bits and parity.
 */
#include "console/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "console/serial_port.hpp"
#include "console/tests/socat_pair.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::console {
namespace {

using namespace std::chrono_literals;
using testing::FailsWith;
using ::testing::HasSubstr;
using testing::Succeeds;

// Sets only path, speed and vendor; line settings keep the defaults of ConnectParams unless a test
// changes them.
ConnectParams params_for(const std::filesystem::path& port, std::uint32_t baud = 115200) {
    ConnectParams p;
    p.port_path = port.string();
    p.baud = baud;
    p.vendor = core::inventory::Vendor::from_tag("cisco_ios");
    return p;
}

class SerialSessionTest : public ::testing::Test {
protected:
    // Throws on failure because a gtest ASSERT cannot be used in a function that returns a value.
    // Tests that expect a refusal call Session::open directly.
    std::shared_ptr<Session> open(ConnectParams p) {
        auto s = Session::open(runtime.executor(), std::move(p));
        if (!s) throw std::runtime_error(s.error().message());
        return std::shared_ptr<Session>(std::move(*s));
    }

    // Collects published chunks until `want` bytes arrived or 5 s passed.
    std::string receive(rt::Broadcast<Chunk>::Receiver& rx, std::size_t want) {
        return testing::block_on(runtime.executor(), [&]() -> asio::awaitable<std::string> {
            std::string got;
            // Chunk borders are not fixed, so text may arrive in pieces. A chunk is appended
            // whole, and the result may therefore be longer than `want`; comparing it exactly also
            // catches surplus bytes.
            while (got.size() < want) {
                // The 5 s start anew for each chunk, so a slow trickle can take longer in total.
                auto r = co_await rt::timeout(5s, rx.recv());
                if (!r || !*r) break;
                // The three stars pass through the timeout result, the receive result and the
                // chunk to reach the bytes.
                got += ***r;
            }
            co_return got;
        }());
    }

    bool wait_closed(rt::Watch<bool>::Receiver flag) {
        return testing::block_on(runtime.executor(), [&]() -> asio::awaitable<bool> {
            auto deadline = std::chrono::steady_clock::now() + 5s;
            // The flag itself decides, so the result of each wait is dropped. Waits are cut to 100
            // ms so that the 5 s deadline is checked regularly.
            while (!flag.borrow() && std::chrono::steady_clock::now() < deadline)
                (void)co_await rt::timeout(100ms, flag.changed());
            co_return flag.borrow();
        }());
    }

    // The session must live until its close coroutine has finished, so the reference is dropped
    // only afterwards.
    void close(std::shared_ptr<Session>& s) {
        testing::block_on(runtime.executor(), s->close());
        s.reset();
    }

    // Members go in reverse order: the runtime stops first, then socat is killed, and last the
    // folder holding its links is removed.
    testing::TempDir dir;
    testing::SocatPair cable{dir / "port", dir / "peer"};
    rt::Runtime runtime{2};
};

TEST_F(SerialSessionTest, BytesPassBothWaysUnchanged) {
    auto session = open(params_for(cable.port()));
    int peer = cable.open_peer();
    auto rx = session->output().subscribe();

    // The length is given because a string made from the bare literal would end at the zero byte.
    const std::string from_device("Router>\r\n\x00\xff\x1b[0m", 14);
    ASSERT_EQ(::write(peer, from_device.data(), from_device.size()), 14);
    EXPECT_EQ(receive(rx, from_device.size()), from_device);
    // The reader fills the scrollback before it publishes.
    EXPECT_EQ(session->output().scrollback()->snapshot(), from_device);

    EXPECT_THAT(testing::block_on(runtime.executor(), session->send_input("show version\r")), Succeeds());
    // Success from send_input only means the write was queued; reading at the peer shows that it
    // went out, with the carriage return untranslated.
    EXPECT_EQ(testing::read_for(peer, 13), "show version\r");
    ::close(peer);
    close(session);
}

TEST(SerialLineSettings, EachSettingReachesTheTermiosFlags) {
    struct Case {
        DataBits data;
        Parity parity;
        StopBits stop;
        FlowControl flow;
        tcflag_t size;
    };
    // Each row changes several settings together, so a flag that one setting leaves behind or
    // overwrites shows up in the checks of another.
    const Case cases[] = {
        {DataBits::eight, Parity::none, StopBits::one, FlowControl::none, CS8},
        {DataBits::seven, Parity::even, StopBits::two, FlowControl::software, CS7},
        {DataBits::six, Parity::odd, StopBits::one, FlowControl::hardware, CS6},
        {DataBits::five, Parity::none, StopBits::two, FlowControl::none, CS5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << name(c.data) << " " << name(c.parity) << " " << name(c.stop) << " " << name(c.flow));
        ConnectParams p;
        p.data_bits = c.data;
        p.parity = c.parity;
        p.stop_bits = c.stop;
        p.flow_control = c.flow;
        // Start from a cooked terminal with every flag this must clear.
        termios tio{};
        tio.c_iflag = ICRNL | INLCR | IXON | IXANY | INPCK;
        tio.c_oflag = OPOST | ONLCR;
        tio.c_lflag = ECHO | ICANON | ISIG | IEXTEN;
        // The size field starts at CS8, which has all CSIZE bits set. Adding CS7 without clearing
        // the field first would still read as CS8.
        tio.c_cflag = CS8 | PARENB | PARODD | CSTOPB | CRTSCTS;
        apply_line_settings(tio, p);
        EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
        EXPECT_EQ((tio.c_cflag & PARENB) != 0, c.parity != Parity::none);
        // PARODD starts set, so the rows with even or no parity prove that it is cleared.
        EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.parity == Parity::odd);
        EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.parity != Parity::none);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stop == StopBits::two);
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.flow == FlowControl::hardware);
        EXPECT_EQ((tio.c_iflag & (IXON | IXOFF)) != 0, c.flow == FlowControl::software);
        // Must be off even with software flow control: with IXANY any received character would
        // resume stopped output, not just XON.
        EXPECT_EQ(tio.c_iflag & IXANY, 0u);
        // Raw: no echo, no line editing, no translation of line ends.
        EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG), 0u);
        EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        // CREAD is not among the starting flags, so the function has to set it; without it the
        // receiver is off.
        EXPECT_NE(tio.c_cflag & CREAD, 0u);
    }
}

TEST_F(SerialSessionTest, TheOpenPortRunsAtTheRequestedSpeed) {
    // A pseudo-terminal keeps the speed, stop bits and flow control it is given
    // (it always reports 8 data bits without parity).
    const std::pair<std::uint32_t, speed_t> speeds[] = {{115200, B115200}, {9600, B9600}};
    // The second round opens the same port again, so it needs the close at the end of the first.
    // Going from 115200 to 9600 also shows that the speed is really set and not left over.
    for (const auto& [baud, speed] : speeds) {
        auto p = params_for(cable.port(), baud);
        p.stop_bits = StopBits::two;
        p.flow_control = FlowControl::hardware;
        auto session = open(p);
        // Exclusive use does not stop root from looking; that is all this does.
        int fd = ::open(cable.port().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios tio{};
        // Line settings belong to the terminal, not to a descriptor, so this second descriptor
        // sees what the session has set.
        ASSERT_EQ(::tcgetattr(fd, &tio), 0);
        ::close(fd);
        EXPECT_EQ(::cfgetospeed(&tio), speed);
        EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
        EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(tio.c_lflag & (ECHO | ICANON), 0u);
        close(session);
    }
}

TEST_F(SerialSessionTest, OpenFailuresNameThePort) {
    testing::write_file(dir / "plain.txt", "not a port");
    struct Case {
        std::filesystem::path path;
        std::uint32_t baud;
        ConsoleErrorKind kind;
        std::string text;
    };
    // The cases fail at different steps: the missing path cannot be opened, the plain file is no
    // terminal, and the real port is refused for its speed. Only the last is a configuration
    // error.
    const Case cases[] = {
        {dir / "missing", 115200, ConsoleErrorKind::open_failed,
         "failed to open serial port " + (dir / "missing").string() + ": No such file or directory"},
        {dir / "plain.txt", 115200, ConsoleErrorKind::open_failed,
         "failed to open serial port " + (dir / "plain.txt").string() +
             ": not a serial port: Inappropriate ioctl for device"},
        {cable.port(), 12345, ConsoleErrorKind::invalid_config,
         "invalid port configuration for " + cable.port().string() + ": unsupported baud rate 12345"},
    };
    for (const auto& c : cases) {
        auto r = Session::open(runtime.executor(), params_for(c.path, c.baud));
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

TEST_F(SerialSessionTest, SecondOpenOfAHeldPortIsBusyAndTheFirstGoesOn) {
    auto first = open(params_for(cable.port()));
    auto second = Session::open(runtime.executor(), params_for(cable.port()));
    ASSERT_FALSE(second);
    // A port held by another session is reported as invalid_config, not open_failed.
    EXPECT_EQ(second.error().kind(), ConsoleErrorKind::invalid_config);
    EXPECT_THAT(second.error().message(), HasSubstr("invalid port configuration for " +
                                                    cable.port().string() + ": Device or resource busy"));

    int peer = cable.open_peer();
    auto rx = first->output().subscribe();
    ASSERT_EQ(::write(peer, "still here", 10), 10);
    // The refused open must not have disturbed the session that holds the port.
    EXPECT_EQ(receive(rx, 10), "still here");
    ::close(peer);

    // Closing releases the port for the next session.
    close(first);
    // One try is enough here because close() was awaited to its end, unlike after a plain
    // disposal.
    auto again = Session::open(runtime.executor(), params_for(cable.port()));
    EXPECT_TRUE(again) << again.error().message();
}

TEST_F(SerialSessionTest, AnotherProgramCannotOpenAHeldPort) {
    auto session = open(params_for(cable.port()));
    // Without CAP_SYS_ADMIN, as any user's program runs, the kernel refuses.
    std::string cmd = "setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin -- sh -c 'exec 3<>\"" +
                      cable.port().string() + "\"' 2>/dev/null";
    EXPECT_NE(std::system(cmd.c_str()), 0);
    close(session);
    // The same command now succeeds, which proves that the earlier failure came from the held port
    // and not from setpriv or the path.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(SerialSessionTest, DroppingTheLastReferenceReleasesThePort) {
    auto session = open(params_for(cable.port()));
    // This is the only reference, so the session is disposed of here without an orderly close.
    session.reset();
    // Disposal cancels the tasks, which own the descriptors; give them a moment.
    std::expected<std::unique_ptr<Session>, ConsoleError> again = std::unexpected(ConsoleError::other(""));
    // `again` starts as an error so that the loop is entered; 100 tries with 20 ms between them
    // allow about 2 s.
    for (int i = 0; i < 100 && !again; ++i) {
        again = Session::open(runtime.executor(), params_for(cable.port()));
        if (!again) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(again) << again.error().message();
}

TEST_F(SerialSessionTest, PullingTheCableSetsTheClosedFlagWithAReason) {
    auto session = open(params_for(cable.port()));
    // Taken before the cable goes, while the flag is still false and no reason is set.
    auto flag = session->output().closed();
    EXPECT_FALSE(flag.borrow());
    EXPECT_EQ(session->close_reason(), std::nullopt);

    cable.pull();
    // The reason is read only after the flag has turned true, since it is there only once the
    // reader has ended.
    ASSERT_TRUE(wait_closed(flag));
    // A pseudo-terminal reports the far end's close as the end of the stream.
    EXPECT_EQ(session->close_reason(), "end of stream");

    // The writer learns of the loss at its first write; then every command is refused.
    std::expected<void, ConsoleError> sent;
    // `sent` starts as success. Writes can still be accepted into the queue until the writer has
    // met the error, so up to 50 tries, 20 ms apart, are made until one is refused.
    for (int i = 0; i < 50 && sent; ++i) {
        sent = testing::block_on(runtime.executor(), session->send_input("x"));
        if (sent) std::this_thread::sleep_for(20ms);
    }
    EXPECT_THAT(sent, FailsWith("session is closed"));
    EXPECT_THAT(testing::block_on(runtime.executor(), session->send_break()), FailsWith("session is closed"));
    // Closing must also work on a session whose reader and writer have already ended.
    close(session);
}

TEST_F(SerialSessionTest, BreakHoldsTheLineBeforeLaterWrites) {
    auto session = open(params_for(cable.port()));
    int peer = cable.open_peer();
    // Taken before the break is queued, so the measured time includes all of its 300 ms.
    auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(testing::block_on(runtime.executor(), session->send_break()), Succeeds());
    // Returns once the write is queued, not when the break is over; the waiting happens in the
    // read at the peer.
    EXPECT_THAT(testing::block_on(runtime.executor(), session->send_input("after")), Succeeds());
    EXPECT_EQ(testing::read_for(peer, 5), "after");
    // The write queued behind the break waits out the break.
    EXPECT_GE(std::chrono::steady_clock::now() - start, break_duration);
    ::close(peer);
    close(session);
}

TEST_F(SerialSessionTest, CloseDeliversEveryQueuedWrite) {
    auto session = open(params_for(cable.port()));
    int peer = cable.open_peer();
    std::string expected;
    // 200 writes stay below the queue's 256 places, so none has to wait for room even if the
    // writer has not started.
    for (int i = 0; i < 200; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        expected += line;
        ASSERT_THAT(testing::block_on(runtime.executor(), session->send_input(line)), Succeeds());
    }
    close(session);
    // Read only after the close, so the session can no longer add anything. The lines make 70 +
    // 720 + 900 = 1690 bytes, and both a lost and a reordered line would show.
    EXPECT_EQ(testing::read_for(peer, expected.size()), expected);
    ::close(peer);
}

TEST_F(SerialSessionTest, OutputBeforeSubscribingIsOnlyInTheScrollback) {
    auto session = open(params_for(cable.port()));
    int peer = cable.open_peer();
    // The reader fills the scrollback a moment before it publishes: an
    // earlier receiver shows when "early" has gone out.
    auto witness = session->output().subscribe();
    ASSERT_EQ(::write(peer, "early\n", 6), 6);
    ASSERT_EQ(receive(witness, 6), "early\n");
    ASSERT_EQ(session->output().scrollback()->snapshot(), "early\n");

    // Subscribed after "early" was published, so this receiver must start with "late".
    auto rx = session->output().subscribe();
    ASSERT_EQ(::write(peer, "late\n", 5), 5);
    EXPECT_EQ(receive(rx, 5), "late\n");
    // No wait is needed: receiving "late" means the scrollback already holds it.
    EXPECT_EQ(session->output().scrollback()->snapshot(), "early\nlate\n");
    ::close(peer);
    close(session);
}

}  // namespace
}  // namespace corvane::console

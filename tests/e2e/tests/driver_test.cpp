#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/ipc_driver.hpp"

namespace corvane::e2e {
namespace {

TEST(DriverTest, UnknownCommandAndMalformedLines) {
    IpcDriver d;
    d.send_line(R"({"id":1,"cmd":"nope","args":{}})");
    d.send_line("this is not json");
    d.send_line(R"({"id":"s","cmd":"list_devices","args":[]})");
    d.send_line("");
    EXPECT_EQ(d.finish(), 0);
    auto lines = d.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"id":1,"err":"Command nope not found"})");
    EXPECT_EQ(lines[1], R"({"id":null,"err":"invalid request: expected an object with a string `cmd`"})");
    EXPECT_EQ(lines[2], R"({"id":"s","err":"invalid request: `args` must be an object"})");
}

TEST(DriverTest, ExitsAfterStdinClosesWithEveryReplyWritten) {
    IpcDriver d;
    for (int i = 0; i < 200; ++i) d.send_line(fmt::format(R"({{"id":{},"cmd":"no_such_command"}})", i));
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(d.lines().size(), 200u);
}

}  // namespace
}  // namespace corvane::e2e

// A session log of a large burst from a real sshd, held against what the tab
// received: the log is paced like the tab, so it holds every byte the tab got.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/core_setup.hpp"
#include "app/tests/hub_on_sshd.hpp"
#include "app/tests/recorded_events.hpp"
#include "core/base64.hpp"
#include "rt/runtime.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Succeeds;

// Keeps the tab's output decoded as it arrives (a burst of tens of megabytes
// would be costly to keep as events) and every other event as it came.
struct TabCapture final : EventSink {
    void emit(std::string_view event, const Json& payload) override {
        if (event.starts_with("pty:") && event.ends_with(":output")) {
            auto bytes = core::base64_decode_unpadded(payload["data_b64"].get<std::string>());
            std::lock_guard lock(mutex);
            if (bytes)
                tab += *bytes;
            else
                bad_payloads = true;
            return;
        }
        others.emit(event, payload);
    }
    // Whether the last few kilobytes hold `text`.
    bool tail_holds(std::string_view text) {
        std::lock_guard lock(mutex);
        return tab.find(text, tab.size() > 4096 ? tab.size() - 4096 : 0) != std::string::npos;
    }
    std::string take_tab() {
        std::lock_guard lock(mutex);
        return std::move(tab);
    }

    std::mutex mutex;
    std::string tab;
    bool bad_payloads = false;
    test_support::Recorded others;
};

TEST(SessionLogOfABurst, HoldsEveryByteTheTabReceived) {
    TabCapture sink;
    test_support::HubOnSshd hub;
    ASSERT_NO_FATAL_FAILURE(hub.start(sink));
    const auto& dir = hub.dir;
    const auto send = [&](std::string cmd, Json args) { return hub.send(std::move(cmd), std::move(args)); };
    std::string session;
    ASSERT_NO_FATAL_FAILURE(hub.connect(sink.others, session));

    const auto log_path = dir / "burst.log";
    ASSERT_THAT(
        send(
            "start_session_log",
            {{"args", {{"session_id", session}, {"destination", log_path.string()}, {"timestamped", false}}}})
            .get(),
        Succeeds());

    // About 60 MB on the terminal, numbers only, so redaction leaves it as it is.
    const std::string marker = "\r\nburst-end\r\n";
    const std::string line = "seq 1 7000000; echo burst-e''nd\n";
    ASSERT_THAT(
        send("send_input", {{"sessionId", session}, {"dataB64", core::base64_encode_unpadded(line)}}).get(),
        Succeeds());
    // Bounded generously: a loaded machine may take minutes, a lost byte never shows up.
    for (int i = 0; i < 6000 && !sink.tail_holds(marker); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(sink.tail_holds(marker));
    ASSERT_THAT(send("stop_session_log", {{"sessionId", session}}).get(), Succeeds());

    const std::string tab = sink.take_tab();
    EXPECT_FALSE(sink.bad_payloads);
    std::ostringstream read;
    read << std::ifstream(log_path, std::ios::binary).rdbuf();
    const std::string log = read.str();
    // The log starts at the typed command: the tab had the login and the
    // first prompt before it.
    const std::string typed = "seq 1 7000000";
    const auto tab_begin = tab.find(typed);
    const auto tab_end = tab.find(marker);
    const auto log_begin = log.find(typed);
    const auto log_end = log.find(marker);
    ASSERT_NE(tab_begin, std::string::npos);
    ASSERT_NE(tab_end, std::string::npos);
    ASSERT_NE(log_begin, std::string::npos) << "the log has " << log.size() << " bytes";
    ASSERT_NE(log_end, std::string::npos) << "the log has " << log.size() << " bytes; the tab " << tab.size();
    EXPECT_GT(tab_end - tab_begin, 60'000'000u);
    // Byte for byte through the end of the burst; the first difference is shown.
    const std::string_view tab_part(tab.data() + tab_begin, tab_end + marker.size() - tab_begin);
    const std::string_view log_part(log.data() + log_begin, log_end + marker.size() - log_begin);
    if (tab_part != log_part) {
        const auto first = std::mismatch(tab_part.begin(), tab_part.end(), log_part.begin(), log_part.end());
        const auto at = static_cast<std::size_t>(first.first - tab_part.begin());
        ADD_FAILURE() << "log (" << log_part.size() << " bytes) and tab (" << tab_part.size()
                      << " bytes) differ at byte " << at << ": log has \""
                      << std::string(log_part.substr(at, 80)) << "\", tab has \""
                      << std::string(tab_part.substr(at, 80)) << "\"";
    }
    EXPECT_EQ(log.find("[corvane-log: dropped"), std::string::npos);

    ASSERT_THAT(send("disconnect_session", {{"sessionId", session}}).get(), Succeeds());
}

}  // namespace
}  // namespace corvane::app

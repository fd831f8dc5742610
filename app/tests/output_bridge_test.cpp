#include "app/session/output_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.hpp"

namespace corvane::app {
namespace {

// A sink whose reader is slow: paced events are taken only when the test says.
struct SlowSink final : EventSink {
    void emit(std::string_view event, const Json& payload) override {
        events.emplace_back(std::string(event), payload);
    }
    void emit_paced(std::string_view event, const Json& payload, Taken taken) override {
        events.emplace_back(std::string(event), payload);
        held.push_back(std::move(taken));
    }
    // Takes the oldest held event; false when none is held.
    bool take_one() {
        if (held.empty()) return false;
        auto taken = std::move(held.front());
        held.pop_front();
        taken();
        return true;
    }

    std::vector<std::pair<std::string, Json>> events;
    std::deque<Taken> held;
};

// A session as its reader drives it: a 256-chunk broadcast that the reader
// publishes on with send_paced, and the closed flag.
class OutputBridgeTest : public ::testing::Test {
protected:
    OutputBridgeTest() {
        auto [tx, rx] = rt::Broadcast<OutputChunk>::channel(256);
        output_tx = std::move(tx);
        bridge_rx = std::move(rx);
        auto [ctx, crx] = rt::Watch<bool>::channel(false);
        closed_tx = std::move(ctx);
        closed_rx = std::move(crx);
    }

    void start_bridge() {
        bridge = spawn_output_bridge(io.get_executor(), handle, std::move(bridge_rx), closed_rx, id);
    }

    // Publishes chunk-0 .. chunk-(n-1), each once the broadcast lets it.
    void start_reader(int n) {
        asio::co_spawn(
            io,
            [this, n]() -> asio::awaitable<void> {
                for (int i = 0; i < n; ++i) {
                    co_await output_tx.send_paced(
                        std::make_shared<const std::string>("chunk-" + std::to_string(i) + "\n"));
                    ++published;
                }
            },
            asio::detached);
    }

    void settle() {
        io.restart();
        io.poll();
    }

    // Lets the sink take every event until nothing more moves.
    void drain_sink() {
        for (;;) {
            settle();
            if (!sink.take_one()) break;
        }
        settle();
    }

    static std::string chunks(int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i) text += "chunk-" + std::to_string(i) + "\n";
        return text;
    }

    std::string delivered() const {
        std::string text;
        for (const auto& [name, payload] : sink.events)
            if (name == "pty:" + id + ":output")
                text += core::base64_decode_unpadded(payload["data_b64"].get<std::string>()).value();
        return text;
    }

    std::vector<std::string> closes() const {
        std::vector<std::string> reasons;
        for (const auto& [name, payload] : sink.events)
            if (name == "pty:" + id + ":closed") reasons.push_back(payload["reason"].get<std::string>());
        return reasons;
    }

    asio::io_context io;
    SlowSink sink;
    AppHandle handle{sink, [](int) {}};
    std::string id = "3f1c2b9e-7d41-4c5a-9e3b-2a6d8f0c1e57";
    rt::Broadcast<OutputChunk>::Sender output_tx;
    OutputReceiver bridge_rx;
    rt::Watch<bool>::Sender closed_tx;
    rt::Watch<bool>::Receiver closed_rx;
    rt::Task<void> bridge;
    int published = 0;
};

TEST_F(OutputBridgeTest, ASlowSinkHoldsTheReaderAndLosesNoByte) {
    start_bridge();
    start_reader(2000);
    settle();
    // The window of events out and none taken: the bridge sends no more, and
    // the reader stops once the bridge is a bounded number of chunks behind,
    // instead of running on or dropping.
    ASSERT_EQ(sink.events.size(), output_events_in_flight);
    const auto in_held = static_cast<int>(std::ranges::count(delivered(), '\n'));
    const int held_at = published;
    EXPECT_LE(held_at, in_held + static_cast<int>(output_pace_chunks));
    settle();
    EXPECT_EQ(published, held_at);
    EXPECT_EQ(sink.events.size(), output_events_in_flight);

    // Chunks that waited meanwhile go out together in the next event.
    ASSERT_TRUE(sink.take_one());
    settle();
    ASSERT_EQ(sink.events.size(), output_events_in_flight + 1);
    EXPECT_EQ(core::base64_decode_unpadded(sink.events.back().second["data_b64"].get<std::string>()).value(),
              chunks(in_held, held_at));

    drain_sink();
    EXPECT_EQ(published, 2000);
    closed_tx.send(true);
    drain_sink();
    EXPECT_EQ(delivered(), chunks(0, 2000));
    EXPECT_THAT(closes(), ::testing::ElementsAre("remote closed the channel"));
    EXPECT_EQ(sink.events.back().first, "pty:" + id + ":closed");
    for (const auto& [name, payload] : sink.events) {
        if (name.ends_with(":output")) {
            EXPECT_THAT(payload["data_b64"].get<std::string>(), ::testing::Not(::testing::EndsWith("=")));
        }
    }
}

TEST_F(OutputBridgeTest, AnAbortedBridgeReleasesTheReaderAndSaysNothingMore) {
    start_bridge();
    start_reader(1000);
    settle();
    ASSERT_LT(published, 1000);
    bridge.abort();
    settle();
    EXPECT_EQ(published, 1000);
    const auto seen = sink.events.size();
    // The sink taking the last event late changes nothing.
    while (sink.take_one()) settle();
    closed_tx.send(true);
    settle();
    EXPECT_EQ(sink.events.size(), seen);
    EXPECT_TRUE(closes().empty());
}

TEST_F(OutputBridgeTest, TheSessionEndingWhileTheSinkIsBehindStillDeliversEverythingFirst) {
    start_bridge();
    start_reader(300);
    settle();
    // The reader is held; the session goes away (reader and sender dropped)
    // only once it has published everything.
    drain_sink();
    ASSERT_EQ(published, 300);
    output_tx = {};
    closed_tx = {};
    drain_sink();
    EXPECT_EQ(delivered(), chunks(0, 300));
    EXPECT_THAT(closes(), ::testing::ElementsAre("session torn down"));
}

TEST_F(OutputBridgeTest, OneByteIsTwoCharactersWithoutPadding) {
    start_bridge();
    output_tx.send(std::make_shared<const std::string>("A"));
    settle();
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].second.dump(), R"({"session_id":")" + id + R"(","data_b64":"QQ"})");
}

}  // namespace
}  // namespace corvane::app

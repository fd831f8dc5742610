// The file-session table against OpenSSH's sftp-server on a socketpair: the
// quit check and the two event bridges of a session.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/files/files_state.hpp"
#include "app/tests/recorded_events.hpp"
#include "files/tests/sftp_peer.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::app::files {
namespace {

namespace fs = std::filesystem;
using corvane::files::Direction;
using corvane::files::OverwritePolicy;
using corvane::files::testing_support::sftp_server_argv;
using corvane::files::testing_support::SftpPeer;
using ::testing::ElementsAre;

// Runs file sessions against a real sftp-server process and checks when the session table counts
// as having open work, and which events a session's two bridges send to the application.
// Coroutines are driven from the test thread by blocking on them, while transfers and bridges go
// on in the background and report to the shared recorder. An event may therefore arrive after the
// call that caused it, so the tests poll with a deadline.
class FilesStateTest : public ::testing::Test {
protected:
    template <typename T>
    T run(asio::awaitable<T> op) {
        return corvane::testing::block_on(runtime.executor(), std::move(op));
    }

    std::shared_ptr<FilesSession> open(SftpPeer& peer) {
        auto opened = run(FilesSession::connect(peer.stream(runtime.executor())));
        // Throws because a fatal gtest assertion can only be used in a function that returns void.
        if (!opened) throw std::runtime_error(opened.error().message());
        return *opened;
    }

    // Waits a generous while for `n` events under `prefix`.
    test_support::Recorded::Events wait_for(std::string_view prefix, std::size_t n) {
        // The deadline is only a ceiling. On a timeout the events received so far are returned, so
        // the caller's size check fails and the test does not hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (events.named(prefix).size() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return events.named(prefix);
    }

    test_support::Recorded events;
    AppHandle app{events, [](int) {}};
    // After what its threads use, so that they have stopped before it goes.
    rt::Runtime runtime{2, 2};
    corvane::testing::TempDir local;
    corvane::testing::TempDir remote;
};

TEST_F(FilesStateTest, OnlyATransferOrABusyTableHoldsBackQuitting) {
    FilesState state;
    EXPECT_FALSE(state.has_open_work());
    SftpPeer peer(sftp_server_argv(remote.path().string()));
    auto session = open(peer);
    {
        // The guard keeps the table's mutex until the block ends. The same idle entry gives false
        // right after it, so the true inside comes from the lock and not from the session.
        auto guard = run(state.mutex.lock());
        state.sessions.emplace("s", FilesSessionEntry{session, "dev", nullptr, {}, {}});
        EXPECT_TRUE(state.has_open_work()) << "the table is locked right now";
    }
    EXPECT_FALSE(state.has_open_work()) << "an idle session";

    // 8u << 20 is 8,388,608 bytes, enough to keep the upload going while has_open_work is asked
    // straight after enqueue.
    std::ofstream(local / "big", std::ios::binary) << std::string(8u << 20, 'x');
    ASSERT_TRUE(session->enqueue(Direction::upload, {{(local / "big").string(), remote.path().string()}},
                                 OverwritePolicy::overwrite));
    EXPECT_TRUE(state.has_open_work());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (session->has_active_transfers() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The session is still in the table here, so it is the end of its transfers that turns the
    // answer back to false.
    EXPECT_FALSE(state.has_open_work()) << "every transfer has ended";
    run(session->close());
}

TEST_F(FilesStateTest, TheBridgesForwardEveryReportAndALossOnce) {
    SftpPeer peer(sftp_server_argv(remote.path().string()));
    auto session = open(peer);
    const auto ex = runtime.executor();
    // Started before anything is queued, so this pair takes the session's receiver and sees the
    // reports from the first one on.
    auto [forwarder, bridge] = spawn_bridges(ex, app, "sid", *session);

    std::ofstream(local / "a") << "a";
    std::vector<corvane::files::TransferItem> items(10, {(local / "a").string(), remote.path().string()});
    auto queued = session->enqueue(Direction::upload, items, OverwritePolicy::overwrite);
    ASSERT_TRUE(queued);
    // Ten "queued" reports in item order, each with the session's id first.
    (void)wait_for("files:transfer:update", 10);
    std::vector<std::pair<std::string, Json>> updates;
    // Reports of later states may already be mixed in, so only the queued ones are kept. Entry i
    // must then carry the id that enqueue returned for item i.
    for (auto& e : events.named("files:transfer:update"))
        if (e.second["state"] == "queued") updates.push_back(e);
    ASSERT_EQ(updates.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(updates[i].second.begin().key(), "session_id");
        EXPECT_EQ(updates[i].second["session_id"], "sid");
        EXPECT_EQ(updates[i].second["id"], (*queued)[i].id);
        EXPECT_EQ(updates[i].second["state"], "queued");
    }

    // A second pair finds no receiver: its forwarder ends at once.
    auto [idle, second_bridge] = spawn_bridges(ex, app, "sid", *session);
    EXPECT_TRUE(run(idle.join()));

    peer.signal(SIGKILL);
    (void)run(session->remote()->list_dir("/"));
    // Two are expected because the second pair's bridge still watches the session, although its
    // forwarder has already ended.
    const auto closed = wait_for("files:sid:closed", 2);
    ASSERT_EQ(closed.size(), 2u) << "one from each bridge, each once";
    EXPECT_EQ(closed[0].second,
              (Json{{"session_id", "sid"}, {"reason", "the file-transfer connection closed"}}));
    // Leaves time for a repeated report to arrive; counting at once could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(events.named("files:sid:closed").size(), 2u);

    // A bridge started after the loss reports it at once.
    auto [late_forwarder, late_bridge] = spawn_bridges(ex, app, "late", *session);
    EXPECT_TRUE(run(late_bridge.join()));
    // The id is part of the event name, so this count is separate from the two events under "sid".
    // The join above means the bridge has finished, so no waiting is needed.
    EXPECT_EQ(events.named("files:late:closed").size(), 1u);
}

}  // namespace
}  // namespace corvane::app::files

// Readers and writers of the live inventory on the multi-thread runtime; run
// under ThreadSanitizer too.

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/inventory/live.hpp"
#include "core/inventory/loader.hpp"
#include "core/inventory/mutator.hpp"
#include "rt/rt.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::app {
namespace {

using corvane::testing::Succeeds;
namespace fs = std::filesystem;
namespace inv = core::inventory;

// Lets eight writers and eight readers work on one live inventory over four runtime threads.
// Writers add groups through with_writable_doc, while readers compare the document in memory with
// the file and count each mismatch. After all tasks are joined, the test checks that there was no
// mismatch, that no edit was lost and that a fresh load of the file gives the same groups.
TEST(LiveInventory, ReadersNeverSeeAnEditThatIsNotOnDisk) {
    corvane::testing::TempDir dir;
    const fs::path file = dir / "corvane.toml";
    auto live = std::make_shared<inv::LiveInventory>(file, inv::load_initial_state(file));
    rt::Runtime runtime(4);

    constexpr int writers = 8, edits_each = 6, readers = 8;
    // Atomic because readers on several threads may raise it. They hold it by reference, so it has
    // to outlive their tasks.
    std::atomic<int> torn{0};
    std::vector<rt::Task<void>> tasks;
    for (int w = 0; w < writers; ++w) {
        auto work = [live, w]() -> asio::awaitable<void> {
            for (int i = 0; i < edits_each; ++i) {
                // Paths run from w0/g0 to w7/g5, so no two edits ask for the same group.
                auto path = fmt::format("w{}/g{}", w, i);
                auto edit = [path](toml_edit::Document& doc) { return inv::mutator::add_group(doc, path); };
                auto done = co_await live->with_writable_doc(std::move(edit));
                EXPECT_THAT(done, Succeeds());
            }
        };
        tasks.push_back(rt::spawn(runtime.executor(), std::move(work)));
    }
    for (int r = 0; r < readers; ++r) {
        auto work = [live, file, &torn]() -> asio::awaitable<void> {
            for (int i = 0; i < 20; ++i) {
                // Under the read lock the document and the file agree.
                auto check = [&](const inv::InventoryState& state) {
                    const std::string on_disk = corvane::testing::read_file(file);
                    // The directory starts empty, so until an edit has written the file there is
                    // nothing to compare.
                    if (fs::exists(file) && on_disk != state.document()->render()) ++torn;
                };
                co_await live->with_read(check);
                auto read = co_await live->read();
                EXPECT_THAT(read, Succeeds());
            }
        };
        tasks.push_back(rt::spawn(runtime.executor(), std::move(work)));
    }
    for (auto& t : tasks) ASSERT_THAT(corvane::testing::block_on(runtime.executor(), t.join()), Succeeds());

    EXPECT_EQ(torn.load(), 0);
    auto final = corvane::testing::block_on(runtime.executor(), live->read());
    ASSERT_THAT(final, Succeeds());
    // 8 writers times 6 edits make 48 groups; fewer would mean that one edit had overwritten
    // another.
    EXPECT_EQ(final->groups.size(), static_cast<std::size_t>(writers * edits_each));
    EXPECT_EQ(inv::load(file)->groups, final->groups);
    runtime.shutdown();
}

}  // namespace
}  // namespace corvane::app

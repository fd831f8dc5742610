// Readers and writers of the live inventory on the multi-thread runtime; run
// under ThreadSanitizer too.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/inventory/live.hpp"
#include "core/inventory/loader.hpp"
#include "core/inventory/mutator.hpp"
#include "rt/rt.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
namespace inv = core::inventory;

TEST(LiveInventory, ReadersNeverSeeAnEditThatIsNotOnDisk) {
    char name[] = "/tmp/corvane-live-XXXXXX";
    const fs::path dir = ::mkdtemp(name);
    const fs::path file = dir / "corvane.toml";
    auto live = std::make_shared<inv::LiveInventory>(file, inv::load_initial_state(file));
    rt::Runtime runtime(4);

    constexpr int writers = 8, edits_each = 6, readers = 8;
    std::atomic<int> torn{0};
    std::vector<rt::Task<void>> tasks;
    for (int w = 0; w < writers; ++w) {
        auto work = [live, w]() -> asio::awaitable<void> {
            for (int i = 0; i < edits_each; ++i) {
                auto path = fmt::format("w{}/g{}", w, i);
                auto edit = [path](toml_edit::Document& doc) { return inv::mutator::add_group(doc, path); };
                auto done = co_await live->with_writable_doc(std::move(edit));
                EXPECT_TRUE(done) << done.error();
            }
        };
        tasks.push_back(rt::spawn(runtime.executor(), std::move(work)));
    }
    for (int r = 0; r < readers; ++r) {
        auto work = [live, file, &torn]() -> asio::awaitable<void> {
            for (int i = 0; i < 20; ++i) {
                // Under the read lock the document and the file agree.
                auto check = [&](const inv::InventoryState& state) {
                    std::ifstream in(file, std::ios::binary);
                    std::stringstream on_disk;
                    on_disk << in.rdbuf();
                    if (fs::exists(file) && on_disk.str() != state.document()->render()) ++torn;
                };
                co_await live->with_read(check);
                auto read = co_await live->read();
                EXPECT_TRUE(read) << read.error();
            }
        };
        tasks.push_back(rt::spawn(runtime.executor(), std::move(work)));
    }
    for (auto& t : tasks) ASSERT_TRUE(rt::block_on(runtime.executor(), t.join()));

    EXPECT_EQ(torn.load(), 0);
    auto final = rt::block_on(runtime.executor(), live->read());
    ASSERT_TRUE(final && *final);
    EXPECT_EQ((*final)->groups.size(), static_cast<std::size_t>(writers * edits_each));
    EXPECT_EQ(inv::load(file)->groups, (*final)->groups);
    runtime.shutdown();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::app

/*
 * Checks how long ZeroizingCache keeps an entry and that values are wiped when they go. Time moves
 * only when a test sets ManualClock, so expiry can be tested to the nanosecond. The cached type
 * uses an allocator that records freed buffers; SetUp resets those counts and TearDown fails the
 * test if a buffer was freed unwiped.
 */
#include "auth/cache.hpp"

#include <cstring>
#include <string>

#include "auth/tests/support.hpp"
#include "testing/wipe_check.hpp"

namespace corvane::auth {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::ManualClock;

using corvane::testing::FreedBuffers;

using Secret = core::BasicSecretString<corvane::testing::WipeCheckingAllocator<char>>;
using Cache = ZeroizingCache<std::string, Secret>;

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ManualClock::set(0s);
        FreedBuffers::reset();
    }
    void TearDown() override {
        EXPECT_EQ(FreedBuffers::freed_dirty, 0u) << "a value left memory without being wiped";
    }

    Cache cache{60s, &ManualClock::now};

    std::optional<std::string> get(const std::string& key) {
        auto v = block_on(cache.get(key));
        // Copied to a plain string so that the secret itself is freed here and falls under the
        // wipe check.
        return v ? std::optional<std::string>(std::string(v->view())) : std::nullopt;
    }
    void put(const std::string& key, std::string_view value) { block_on(cache.put(key, Secret(value))); }
    std::size_t size() { return block_on(cache.size()); }
};

TEST_F(CacheTest, AnEntryExpiresAtItsExpiryInstantAndIsWiped) {
    put("k", "hunter2");
    ManualClock::set(60s - 1ns);
    EXPECT_EQ(get("k"), "hunter2");
    // Taken just before the expired read, so a higher count afterwards shows that this read freed
    // the buffer.
    const auto freed_before = FreedBuffers::freed;
    ManualClock::set(60s);
    EXPECT_EQ(get("k"), std::nullopt);
    EXPECT_EQ(size(), 0u) << "an expired entry found by a read is removed";
    EXPECT_GT(FreedBuffers::freed, freed_before);
}

TEST_F(CacheTest, ASecondPutRestartsTheLifetimeAndWipesTheOldValue) {
    put("k", "first");
    ManualClock::set(50s);
    put("k", "second");
    // The first put would have expired at 60 s. The second, made at 50 s, lasts until 110 s, so
    // the value is present at 100 s and gone at 110 s.
    ManualClock::set(100s);
    EXPECT_EQ(get("k"), "second");
    ManualClock::set(110s);
    EXPECT_EQ(get("k"), std::nullopt);
}

TEST_F(CacheTest, EvictionKeepsOnlyEntriesExpiringLater) {
    put("early", "a");
    ManualClock::set(1s);
    put("late", "b");
    // "late" was put at 1 s and lasts until 61 s, so it survives.
    ManualClock::set(60s);  // "early" expires exactly now
    block_on(cache.evict_expired());
    EXPECT_EQ(size(), 1u);
    EXPECT_EQ(get("late"), "b");
}

TEST_F(CacheTest, InvalidateRemovesOneKeyAndIgnoresAMissingOne) {
    put("a", "1");
    put("b", "2");
    block_on(cache.invalidate("a"));
    block_on(cache.invalidate("nothing"));
    EXPECT_EQ(get("a"), std::nullopt);
    EXPECT_EQ(get("b"), "2");
}

}  // namespace
}  // namespace corvane::auth

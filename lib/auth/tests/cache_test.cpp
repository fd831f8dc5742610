#include "auth/cache.hpp"

#include <cstring>
#include <string>

#include "auth/tests/support.hpp"

namespace corvane::auth {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::ManualClock;

// Counts buffers freed with a non-zero byte still in them.
struct Freed {
    static inline std::size_t total = 0;
    static inline std::size_t dirty = 0;
};

template <class T>
struct CheckingAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    CheckingAllocator() = default;
    template <class U>
    CheckingAllocator(const CheckingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        ++Freed::total;
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] != 0) {
                ++Freed::dirty;
                break;
            }
        std::allocator<T>().deallocate(p, n);
    }
    bool operator==(const CheckingAllocator&) const = default;
};

using Secret = core::BasicSecretString<CheckingAllocator<char>>;
using Cache = ZeroizingCache<std::string, Secret>;

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ManualClock::set(0s);
        Freed::total = Freed::dirty = 0;
    }
    void TearDown() override { EXPECT_EQ(Freed::dirty, 0u) << "a value left memory without being wiped"; }

    Cache cache{60s, &ManualClock::now};

    std::optional<std::string> get(const std::string& key) {
        auto v = block_on(cache.get(key));
        return v ? std::optional<std::string>(std::string(v->view())) : std::nullopt;
    }
    void put(const std::string& key, std::string_view value) { block_on(cache.put(key, Secret(value))); }
    std::size_t size() { return block_on(cache.size()); }
};

TEST_F(CacheTest, AnEntryExpiresAtItsExpiryInstantAndIsWiped) {
    put("k", "hunter2");
    ManualClock::set(60s - 1ns);
    EXPECT_EQ(get("k"), "hunter2");
    const auto freed_before = Freed::total;
    ManualClock::set(60s);
    EXPECT_EQ(get("k"), std::nullopt);
    EXPECT_EQ(size(), 0u) << "an expired entry found by a read is removed";
    EXPECT_GT(Freed::total, freed_before);
}

TEST_F(CacheTest, ASecondPutRestartsTheLifetimeAndWipesTheOldValue) {
    put("k", "first");
    ManualClock::set(50s);
    put("k", "second");
    ManualClock::set(100s);
    EXPECT_EQ(get("k"), "second");
    ManualClock::set(110s);
    EXPECT_EQ(get("k"), std::nullopt);
}

TEST_F(CacheTest, EvictionKeepsOnlyEntriesExpiringLater) {
    put("early", "a");
    ManualClock::set(1s);
    put("late", "b");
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

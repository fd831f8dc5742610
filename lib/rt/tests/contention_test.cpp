// Many tasks on a multi-thread runtime hammer one primitive; the final counts
// prove that nothing was lost, doubled or left locked. A share of the waits
// run under tiny deadlines so that cancellations race grants and wake-ups.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "rt/rt.hpp"
#include "rt/tests/support.hpp"
#include "testing/expected.hpp"

namespace corvane::rt {
namespace {

using corvane::testing::Succeeds;
using namespace std::chrono_literals;
using testing::yield;

constexpr int workers = 8;
constexpr int iterations = 400;

// Gives 0 to 39 microseconds; zero is included, so a deadline may be due at once.
std::chrono::microseconds tiny(std::mt19937& rng) {
    return std::chrono::microseconds(rng() % 40);
}

class ContentionTest : public ::testing::Test {
protected:
    // Spawns every body as its own task and returns their results in order.
    template <typename T>
    std::vector<T> run_all(std::vector<asio::awaitable<T>> bodies) {
        auto r = block_on(rt.executor(),
                          [](asio::any_io_executor ex,
                             std::vector<asio::awaitable<T>> bs) -> asio::awaitable<std::vector<T>> {
                              std::vector<Task<T>> tasks;
                              // All bodies are spawned before the first join, so that they really
                              // compete.
                              for (auto& b : bs) tasks.push_back(spawn(ex, std::move(b)));
                              std::vector<T> out;
                              // Joining in spawn order puts the result of bodies[i] at out[i],
                              // whichever task ends first; several tests rely on that.
                              for (auto& t : tasks) {
                                  auto joined = co_await t.join();
                                  // A body that threw arrives here as a JoinError. Throwing again
                                  // fails the outer task too, so the check below reports it and
                                  // the caller gets an empty vector.
                                  if (!joined) throw std::runtime_error(joined.error().message());
                                  out.push_back(std::move(*joined));
                              }
                              co_return out;
                          }(rt.executor(), std::move(bodies)));
        EXPECT_THAT(r, Succeeds());
        return r ? std::move(*r) : std::vector<T>{};
    }

    Runtime rt{4, 2};
};

int sum(const std::vector<int>& v) {
    return std::accumulate(v.begin(), v.end(), 0);
}

// Increments with a suspension inside the critical section, so that a second
// owner would lose updates.
asio::awaitable<int> mutex_worker(Mutex& m, long& counter, unsigned seed) {
    std::mt19937 rng(seed);
    int done = 0;
    for (int i = 0; i < iterations; ++i) {
        // Declared inside the loop, so the lock goes back at the end of each turn, also when the
        // turn is skipped.
        MutexGuard guard;
        if (i % 3 == 0) {
            auto g = co_await timeout(tiny(rng), m.lock());
            // Every third turn may give up. It then adds neither to counter nor to done, which
            // keeps the two comparable.
            if (!g) continue;
            guard = std::move(*g);
        } else {
            guard = co_await m.lock();
        }
        // Read and write are split around the suspension: if two owners both saw 5, both would
        // store 6 and one update would be missing from the total.
        long seen = counter;
        co_await yield();
        counter = seen + 1;
        ++done;
    }
    co_return done;
}

TEST_F(ContentionTest, MutexLosesNoUpdateAndEndsUnlocked) {
    Mutex m;
    long counter = 0;
    std::vector<asio::awaitable<int>> bodies;
    for (int w = 0; w < workers; ++w) bodies.push_back(mutex_worker(m, counter, w));
    auto done = run_all(std::move(bodies));
    // All tasks have been joined by now, so the plain long can be read without the lock.
    EXPECT_EQ(counter, sum(done));
    EXPECT_GT(counter, 0);
    // Fails if a lock() cancelled while it was being granted left the mutex held.
    EXPECT_TRUE(m.try_lock());
}

struct Pair {
    long a = 0;
    long b = 0;
};

// Writers change a and b apart, with a suspension in between; readers must
// never see them differ.
asio::awaitable<int> rwlock_worker(RwLock& lock, Pair& pair, std::atomic<int>& torn, bool writer,
                                   unsigned seed) {
    std::mt19937 rng(seed);
    int writes = 0;
    for (int i = 0; i < iterations; ++i) {
        if (writer) {
            WriteGuard guard;
            if (i % 3 == 0) {
                auto g = co_await timeout(tiny(rng), lock.write());
                if (!g) continue;
                guard = std::move(*g);
            } else {
                guard = co_await lock.write();
            }
            // Between the two increments a is one ahead of b, and this is the state a reader must
            // not meet.
            ++pair.a;
            co_await yield();
            ++pair.b;
            ++writes;
        } else {
            ReadGuard guard;
            if (i % 3 == 0) {
                auto g = co_await timeout(tiny(rng), lock.read());
                if (!g) continue;
                guard = std::move(*g);
            } else {
                guard = co_await lock.read();
            }
            if (pair.a != pair.b) torn.fetch_add(1);
            co_await yield();
            // The second look catches a writer let in while this reader was suspended with its
            // guard held.
            if (pair.a != pair.b) torn.fetch_add(1);
        }
    }
    co_return writes;
}

TEST_F(ContentionTest, RwLockNeverLetsAReaderSeeAHalfWrite) {
    RwLock lock;
    Pair pair;
    std::atomic<int> torn = 0;
    std::vector<asio::awaitable<int>> bodies;
    // Even numbers write and odd ones read, which makes four of each. Readers return 0, so summing
    // all results gives the writes alone.
    for (int w = 0; w < workers; ++w) bodies.push_back(rwlock_worker(lock, pair, torn, w % 2 == 0, w));
    auto writes = run_all(std::move(bodies));
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(pair.a, sum(writes));
    EXPECT_EQ(pair.b, sum(writes));
    EXPECT_TRUE(lock.try_write());
}

constexpr std::size_t permits = 3;

asio::awaitable<int> semaphore_worker(Semaphore& sem, std::atomic<std::size_t>& inside,
                                      std::atomic<std::size_t>& peak, unsigned seed) {
    std::mt19937 rng(seed);
    int done = 0;
    for (int i = 0; i < iterations; ++i) {
        // Asks for 1 or 2 of the 3 permits, so requests of unequal size wait in the same queue.
        std::size_t n = 1 + rng() % 2;
        SemaphorePermit permit;
        if (i % 3 == 0) {
            auto p = co_await timeout(tiny(rng), sem.acquire(n));
            if (!p) continue;
            permit = std::move(*p);
        } else {
            permit = co_await sem.acquire(n);
        }
        // fetch_add returns the old total, so n is added to get the total that includes this
        // holder.
        auto now = inside.fetch_add(n) + n;
        auto before = peak.load();
        // Raises peak to now unless another task has already stored as much; a failed exchange
        // reloads before, and the comparison is made again.
        while (now > before && !peak.compare_exchange_weak(before, now)) {
        }
        co_await yield();
        // Must come before the permit goes back at the end of the turn. The other way round, the
        // next holder could be counted while this one still is, and peak could pass 3 with no
        // fault in the semaphore.
        inside.fetch_sub(n);
        ++done;
    }
    co_return done;
}

TEST_F(ContentionTest, SemaphoreNeverHandsOutMoreThanItHasAndGetsAllBack) {
    Semaphore sem(permits);
    std::atomic<std::size_t> inside = 0;
    std::atomic<std::size_t> peak = 0;
    std::vector<asio::awaitable<int>> bodies;
    for (int w = 0; w < workers; ++w) bodies.push_back(semaphore_worker(sem, inside, peak, w));
    auto done = run_all(std::move(bodies));
    EXPECT_GT(sum(done), 0);
    EXPECT_LE(peak.load(), permits);
    EXPECT_EQ(sem.available_permits(), permits);
}

constexpr int producers = 4;
constexpr int per_producer = 1000;

asio::awaitable<int> produce(Mpsc<int>::Sender tx, int id) {
    for (int i = 0; i < per_producer; ++i) {
        // The value carries its origin: producer 2 sends 2005 as its sixth value, which consume
        // splits into producer 2 and index 5.
        auto sent = co_await tx.send(id * per_producer + i);
        if (!sent) throw std::runtime_error("receiver went away");
    }
    co_return 0;
}

// Receives under tiny deadlines: a receive that lost its value to a deadline
// would show up as a gap.
asio::awaitable<int> consume(Mpsc<int>::Receiver& rx, std::map<int, int>& last, int& count) {
    std::mt19937 rng(7);
    for (;;) {
        auto r = co_await timeout(tiny(rng), rx.recv());
        // There are two layers of result: the outer one fails when the deadline passed, which
        // means try again, and the inner one when the channel has closed, which ends the loop.
        if (!r) continue;
        if (!*r) co_return 0;
        int producer = **r / per_producer;
        int index = **r % per_producer;
        // Catches a gap, a repeat or a swap within one producer. The first value seen from a
        // producer is not checked, but a loss there shows in the total count.
        if (last.contains(producer) && last[producer] + 1 != index)
            throw std::runtime_error("gap or reorder");
        last[producer] = index;
        ++count;
    }
}

TEST_F(ContentionTest, MpscDeliversEveryValueOnceAndInOrderPerSender) {
    auto [tx, rx] = Mpsc<int>::channel(4);
    std::map<int, int> last;
    int count = 0;
    std::vector<asio::awaitable<int>> bodies;
    bodies.push_back(consume(rx, last, count));
    for (int p = 0; p < producers; ++p) bodies.push_back(produce(tx, p));
    // The producers hold their own copies. If this sender stayed, the channel would never close
    // and consume would loop forever.
    tx = {};
    run_all(std::move(bodies));
    EXPECT_EQ(count, producers * per_producer);
}

constexpr int broadcasts = 2000;

asio::awaitable<int> broadcast_sender(Broadcast<int>::Sender tx) {
    for (int i = 0; i < broadcasts; ++i) {
        tx.send(i);
        // Up to eight values go out between two yields, as many as the ring holds, so a slow
        // receiver can fall behind and lag.
        if (i % 8 == 0) co_await yield();
    }
    co_return 0;
}

struct Tally {
    long received = 0;
    long skipped = 0;
    int gaps = 0;
};

// Values are their own sequence numbers, so each one must be exactly the one
// expected after the values received and the ones reported as skipped.
asio::awaitable<int> broadcast_receiver(Broadcast<int>::Receiver rx, Tally& tally, unsigned seed) {
    std::mt19937 rng(seed);
    long expected = 0;
    for (;;) {
        auto r = co_await timeout(tiny(rng), rx.recv());
        if (!r) continue;
        if (*r) {
            if (**r != expected) ++tally.gaps;
            expected = **r + 1;
            ++tally.received;
        } else if (r->error().kind() == ChannelErrorKind::lagged) {
            tally.skipped += static_cast<long>(r->error().skipped());
            // A lag moves the expectation on: when 5 was due and 3 were skipped, the next value
            // must be 8. A value lost to a deadline is not reported as skipped, so it would show
            // as a gap.
            expected += static_cast<long>(r->error().skipped());
        } else {
            co_return 0;
        }
    }
}

TEST_F(ContentionTest, BroadcastAccountsForEveryValueAsReceivedOrSkipped) {
    auto [tx, rx] = Broadcast<int>::channel(8);
    // Sized in advance, because each receiver keeps a reference to its element.
    std::vector<Tally> tallies(3);
    std::vector<asio::awaitable<int>> bodies;
    for (std::size_t r = 0; r < tallies.size(); ++r)
        bodies.push_back(broadcast_receiver(r == 0 ? std::move(rx) : tx.subscribe(), tallies[r], r));
    // Comes after the subscriptions, so every receiver starts at value 0. The sender moves into
    // the coroutine, and the channel closes when that ends.
    bodies.push_back(broadcast_sender(std::move(tx)));
    run_all(std::move(bodies));
    for (const auto& t : tallies) {
        EXPECT_EQ(t.received + t.skipped, broadcasts);
        EXPECT_EQ(t.gaps, 0);
    }
}

constexpr int watch_updates = 2000;

asio::awaitable<int> watch_sender(Watch<int>::Sender tx) {
    // Starts at 1 because 0 is the channel's initial value.
    for (int i = 1; i <= watch_updates; ++i) {
        tx.send(i);
        if (i % 4 == 0) co_await yield();
    }
    co_return 0;
}

asio::awaitable<int> watch_receiver(Watch<int>::Receiver rx, unsigned seed) {
    std::mt19937 rng(seed);
    int last = 0;
    for (;;) {
        auto r = co_await timeout(tiny(rng), rx.changed());
        if (!r) continue;
        // Ends with the last value seen; the test thus also requires that the final update is
        // reported before the closing.
        if (!*r) co_return last;
        // Several sends may have passed since the wake-up, so values may be jumped over; the check
        // below only demands that they never go backwards.
        int v = rx.borrow_and_update();
        if (v < last) throw std::runtime_error("went back in time");
        last = v;
    }
}

TEST_F(ContentionTest, WatchReceiversEndOnTheLastValue) {
    auto [tx, rx] = Watch<int>::channel(0);
    std::vector<asio::awaitable<int>> bodies;
    for (unsigned r = 1; r < 4; ++r) bodies.push_back(watch_receiver(tx.subscribe(), r));
    bodies.push_back(watch_receiver(std::move(rx), 0));
    bodies.push_back(watch_sender(std::move(tx)));
    auto last = run_all(std::move(bodies));
    last.pop_back();  // the sender's
    EXPECT_THAT(last, ::testing::Each(watch_updates));
}

constexpr int pairs = 500;

asio::awaitable<int> oneshot_receiver(Oneshot<int>::Receiver rx) {
    auto v = co_await rx.recv();
    // -1 stands for a closed channel and cannot be mistaken for a value, as those run from 0 to
    // 499.
    co_return v ? *v : -1;
}

asio::awaitable<int> oneshot_sender(Oneshot<int>::Sender tx, int value) {
    // Gives the receiver a chance to be waiting already, so that both orders of arrival can occur.
    co_await yield();
    // Returning destroys tx with the coroutine, and the receiver should then see the channel
    // closed.
    if (value % 5 == 0) co_return 0;  // dropped without sending
    co_return tx.send(value) ? 0 : 1;
}

TEST_F(ContentionTest, OneshotPairsAcrossThreadsDeliverOrClose) {
    std::vector<asio::awaitable<int>> bodies;
    for (int i = 0; i < pairs; ++i) {
        auto [tx, rx] = Oneshot<int>::channel();
        bodies.push_back(oneshot_receiver(std::move(rx)));
        bodies.push_back(oneshot_sender(std::move(tx), i));
    }
    auto results = run_all(std::move(bodies));
    for (int i = 0; i < pairs; ++i) {
        // Receivers and senders were added in turn, so pair 7 has its results at 14 and 15. It
        // must give 7 and 0, whereas pair 10 gives -1 and 0.
        EXPECT_EQ(results[2 * i], i % 5 == 0 ? -1 : i) << "pair " << i;
        EXPECT_EQ(results[2 * i + 1], 0) << "pair " << i;
    }
}

}  // namespace
}  // namespace corvane::rt

/*
 * Checks who may hold a read-write lock together and in which order waiters are let in. queue()
 * starts a coroutine that takes the lock, logs it and then keeps it by waiting on a oneshot;
 * release() completes that oneshot by name. Both settle the loop, so the log is up to date after
 * each call. Grants follow arrival order, with neighbouring readers admitted as a group.
 */
#include "rt/rwlock.hpp"

#include <map>

#include <string>
#include <vector>

#include "rt/oneshot.hpp"
#include "rt/tests/support.hpp"

namespace corvane::rt {
namespace {

using ::testing::ElementsAre;

// Waiters record "+name" when they get the lock; the test releases them by
// name, so who holds the lock together is visible in the log.
class RwLockTest : public testing::Loop {
protected:
    enum class Mode { read, write };

    void queue(Mode mode, std::string name, asio::cancellation_signal* signal = nullptr) {
        start(
            [](RwLockTest& t, Mode md, std::string n) -> asio::awaitable<void> {
                // Both guards start empty and outlive the branch below, so whichever one is filled
                // keeps the lock until the coroutine ends.
                ReadGuard r;
                WriteGuard w;
                if (md == Mode::read)
                    r = co_await t.lock.read();
                else
                    w = co_await t.lock.write();
                t.log.push_back("+" + n);
                auto [tx, rx] = Oneshot<int>::channel();
                // Names must be unique among the current holders, because emplace does not replace
                // an existing entry.
                t.releases.emplace(n, std::move(tx));
                // The result is ignored: a sent value and a dropped sender both end the hold, and
                // TearDown relies on the latter.
                co_await rx.recv();
                // Logged before the guard is destroyed, so "-name" comes ahead of the "+name" of a
                // waiter this release lets in.
                t.log.push_back("-" + n);
            }(*this, mode, std::move(name)),
            signal);
        settle();
    }

    void release(const std::string& name) {
        auto it = releases.find(name);
        // A failed ASSERT leaves only this function; the calling test carries on.
        ASSERT_NE(it, releases.end()) << name << " does not hold the lock";
        it->second.send(0);
        releases.erase(it);
        settle();
    }

    void TearDown() override {
        // Dropping the senders wakes the remaining holders, and the settle() in the base TearDown
        // then lets them finish.
        releases.clear();
        Loop::TearDown();
    }

    RwLock lock;
    std::vector<std::string> log;
    std::map<std::string, Oneshot<int>::Sender> releases;
};

TEST_F(RwLockTest, ReadersShareTheLock) {
    queue(Mode::read, "r1");
    queue(Mode::read, "r2");
    EXPECT_THAT(log, ElementsAre("+r1", "+r2"));
    EXPECT_TRUE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
}

TEST_F(RwLockTest, WaitingWriterIsNotStarvedByLaterReaders) {
    queue(Mode::read, "r1");
    queue(Mode::write, "w");
    queue(Mode::read, "r2");
    queue(Mode::read, "r3");
    EXPECT_FALSE(lock.try_read());  // would pass the waiting writer

    release("r1");
    // r2 and r3 enter together once the writer is gone, with no release between them.
    release("w");

    EXPECT_THAT(log, ElementsAre("+r1", "-r1", "+w", "-w", "+r2", "+r3"));
}

TEST_F(RwLockTest, MixedRequestsAreServedInArrivalOrder) {
    queue(Mode::write, "w1");
    queue(Mode::read, "r1");
    queue(Mode::read, "r2");
    queue(Mode::write, "w2");
    queue(Mode::read, "r3");
    queue(Mode::write, "w3");

    // Lets in r1 and r2 but not r3, which arrived behind w2. Releasing r1 then grants nothing, as
    // w2 needs both readers gone.
    release("w1");
    release("r1");
    release("r2");
    release("w2");
    release("r3");
    release("w3");

    EXPECT_THAT(
        log, ElementsAre("+w1", "-w1", "+r1", "+r2", "-r1", "-r2", "+w2", "-w2", "+r3", "-r3", "+w3", "-w3"));
    EXPECT_TRUE(lock.try_write());
}

TEST_F(RwLockTest, CancelledWriterLetsTheReadersBehindItIn) {
    asio::cancellation_signal signal;
    queue(Mode::read, "r1");
    queue(Mode::write, "w", &signal);
    queue(Mode::read, "r2");
    EXPECT_THAT(log, ElementsAre("+r1"));

    signal.emit(asio::cancellation_type::terminal);
    settle();

    // r2 must not wait for r1: the writer that held it back is gone.
    EXPECT_EQ(aborted(), 1);
    EXPECT_THAT(log, ElementsAre("+r1", "+r2"));
    release("r1");
    release("r2");
    EXPECT_TRUE(lock.try_write());
}

TEST_F(RwLockTest, CancelledReaderDoesNotKeepTheLock) {
    asio::cancellation_signal signal;
    queue(Mode::write, "w1");
    queue(Mode::read, "r1", &signal);
    queue(Mode::write, "w2");

    signal.emit(asio::cancellation_type::terminal);
    settle();
    // The lock must skip the cancelled r1 and go to w2; otherwise release("w2") would find no such
    // holder.
    release("w1");
    release("w2");

    EXPECT_THAT(log, ElementsAre("+w1", "-w1", "+w2", "-w2"));
    EXPECT_TRUE(lock.try_write());
}

TEST(RwLockGuards, ReleaseOnDestructionAndMayOutliveTheLock) {
    std::optional<WriteGuard> writer;
    {
        RwLock lock;
        {
            auto a = lock.try_read();
            auto b = lock.try_read();
            ASSERT_TRUE(a && b);
            EXPECT_FALSE(lock.try_write());
        }
        // Works only because both read guards ended with the inner scope.
        writer = lock.try_write();
        ASSERT_TRUE(writer);
        EXPECT_FALSE(lock.try_read());
    }
    // The lock itself is destroyed by now, yet its guard can still be released.
    writer->unlock();
}

}  // namespace
}  // namespace corvane::rt

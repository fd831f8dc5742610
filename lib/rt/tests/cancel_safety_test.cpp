// A receive that has been woken for a value but is cancelled before it
// resumes (a deadline firing at that moment) must leave the value in the
// channel for the next receive.

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/tests/support.hpp"
#include "rt/watch.hpp"

namespace corvane::rt {
namespace {

// Three callables that work on one channel. Their captured pointers keep both ends alive for the
// whole test, so the channel cannot close by itself and end the receive in place of the
// cancellation. For the queue-like channels value_kept takes the value out, so it gives a
// meaningful answer once.
struct Probe {
    std::function<asio::awaitable<void>()> receive;
    std::function<void()> produce;
    std::function<bool()> value_kept;
};

// make builds a new channel on each call, since both tests below run over the same cases.
struct CancelCase {
    std::string name;
    std::function<Probe()> make;

    friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }
};

// The coroutine holds the shared pointer by value, which keeps the receiver alive while it is
// suspended. What arrives is dropped, because only the cancelled path is under test.
template <typename Rx>
asio::awaitable<void> receive_from(std::shared_ptr<Rx> rx) {
    auto v = co_await rx->recv();
    (void)v;
}

asio::awaitable<void> wait_for_change(std::shared_ptr<Watch<int>::Receiver> rx) {
    auto c = co_await rx->changed();
    (void)c;
}

const CancelCase cases[] = {
    {"Oneshot",
     [] {
         // std::function needs copyable callables, and receive and value_kept must act on the same
         // receiver, hence the shared pointers.
         auto [tx, rx] = Oneshot<int>::channel();
         auto s = std::make_shared<Oneshot<int>::Sender>(std::move(tx));
         auto r = std::make_shared<Oneshot<int>::Receiver>(std::move(rx));
         return Probe{[r] { return receive_from(r); }, [s] { (void)s->send(1); },
                      [r] { return r->try_recv() == 1; }};
     }},
    {"Mpsc",
     [] {
         auto [tx, rx] = Mpsc<int>::channel(4);
         auto s = std::make_shared<Mpsc<int>::Sender>(std::move(tx));
         auto r = std::make_shared<Mpsc<int>::Receiver>(std::move(rx));
         return Probe{[r] { return receive_from(r); }, [s] { (void)s->try_send(1); },
                      [r] { return r->try_recv() == 1; }};
     }},
    {"Broadcast",
     [] {
         auto [tx, rx] = Broadcast<int>::channel(4);
         auto s = std::make_shared<Broadcast<int>::Sender>(std::move(tx));
         auto r = std::make_shared<Broadcast<int>::Receiver>(std::move(rx));
         return Probe{[r] { return receive_from(r); }, [s] { s->send(1); },
                      [r] { return r->try_recv() == 1; }};
     }},
    {"Watch",
     [] {
         auto [tx, rx] = Watch<int>::channel(0);
         auto s = std::make_shared<Watch<int>::Sender>(std::move(tx));
         auto r = std::make_shared<Watch<int>::Receiver>(std::move(rx));
         // Here nothing is taken out: the value counts as kept while the change is still unseen,
         // so a cancelled changed() must not mark it as seen.
         return Probe{[r] { return wait_for_change(r); }, [s] { s->send(1); },
                      [r] { return r->has_changed() == true; }};
     }},
};

class CancelSafetyTest : public testing::Loop, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelSafetyTest, ReceiveCancelledAfterItsWakeUpLeavesTheValue) {
    auto probe = GetParam().make();
    asio::cancellation_signal signal;
    start(probe.receive(), &signal);
    settle();

    // No settle() may come between these two steps, or the receive would finish with the value and
    // aborted() would stay 0.
    probe.produce();                                 // wakes the receive...
    signal.emit(asio::cancellation_type::terminal);  // ...which is cancelled before it runs
    settle();

    EXPECT_EQ(aborted(), 1);
    EXPECT_TRUE(probe.value_kept());
}

TEST_P(CancelSafetyTest, ReceiveCancelledWhileWaitingLeavesNothingBehind) {
    auto probe = GetParam().make();
    asio::cancellation_signal signal;
    start(probe.receive(), &signal);
    settle();

    signal.emit(asio::cancellation_type::terminal);
    settle();
    // Produced only after the receive has gone: a waiter left in the queue could swallow this
    // value or its wake-up.
    probe.produce();

    EXPECT_EQ(aborted(), 1);
    EXPECT_TRUE(probe.value_kept());
}

// GoogleTest accepts only unique names made of letters, digits and underscores here, which limits
// what name may hold.
INSTANTIATE_TEST_SUITE_P(Channels, CancelSafetyTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<CancelCase>& param_info) {
                             return param_info.param.name;
                         });

}  // namespace
}  // namespace corvane::rt

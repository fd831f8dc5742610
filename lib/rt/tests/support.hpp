#pragma once

// What only the runtime tests need: a loop driven step by step, and a yield.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace corvane::rt::testing {

// A single-thread io_context driven step by step, so that tests can put
// coroutines into a queue in a known order and act between steps.
class Loop : public ::testing::Test {
protected:
    // Starts `body`; `signal`, when given, can cancel it later.
    void start(asio::awaitable<void> body, asio::cancellation_signal* signal = nullptr) {
        auto done = [this](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::system_error& se) {
                if (se.code() == asio::error::operation_aborted) {
                    ++m_aborted;
                    return;
                }
                m_failures.push_back(se.what());
            } catch (const std::exception& ex) {
                m_failures.push_back(ex.what());
            }
        };
        if (signal)
            asio::co_spawn(io, std::move(body), asio::bind_cancellation_slot(signal->slot(), done));
        else
            asio::co_spawn(io, std::move(body), done);
    }

    // Runs everything that is ready, without waiting for timers.
    void settle() {
        io.restart();
        io.poll();
    }

    // Runs until no work is left (timers included).
    void run() {
        io.restart();
        io.run();
    }

    int aborted() const { return m_aborted; }

    void TearDown() override {
        settle();
        EXPECT_THAT(m_failures, ::testing::IsEmpty());
    }

    asio::io_context io;

private:
    int m_aborted = 0;
    std::vector<std::string> m_failures;
};

inline asio::awaitable<void> yield() {
    co_await asio::post(asio::use_awaitable);
}

}  // namespace corvane::rt::testing

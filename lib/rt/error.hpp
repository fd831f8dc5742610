#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace corvane::rt {

// `timeout` gave up: the deadline passed before the operation completed.
struct Elapsed {
    std::string message() const;
    bool operator==(const Elapsed&) const = default;
};

// Why `Task::join` has no value for the caller.
class JoinError {
public:
    enum class Kind : std::uint8_t {
        aborted,  // `abort` was requested and the task ended by the cancellation
        failed,   // the task's coroutine threw; `exception()` holds what it threw
        taken,    // the handle is empty or its result was already taken by a join
    };

    explicit JoinError(Kind kind, std::exception_ptr exception = nullptr)
        : m_kind(kind), m_exception(std::move(exception)) {}

    Kind kind() const noexcept { return m_kind; }
    const std::exception_ptr& exception() const noexcept { return m_exception; }
    std::string message() const;

private:
    Kind m_kind;
    std::exception_ptr m_exception;
};

// Why a channel operation produced or delivered no value.
enum class ChannelErrorKind : std::uint8_t {
    closed,  // the other side is gone (or the channel was closed) and nothing is left
    empty,   // try_recv: nothing to take right now
    full,    // try_send: no room right now
    lagged,  // broadcast: this receiver missed `skipped` values
};

class ChannelError {
public:
    static ChannelError closed() { return ChannelError(ChannelErrorKind::closed, 0); }
    static ChannelError empty() { return ChannelError(ChannelErrorKind::empty, 0); }
    static ChannelError full() { return ChannelError(ChannelErrorKind::full, 0); }
    static ChannelError lagged(std::uint64_t n) { return ChannelError(ChannelErrorKind::lagged, n); }

    ChannelErrorKind kind() const noexcept { return m_kind; }
    // For lagged: how many values this receiver missed.
    std::uint64_t skipped() const noexcept { return m_skipped; }
    std::string message() const;

    bool operator==(const ChannelError&) const = default;

private:
    ChannelError(ChannelErrorKind kind, std::uint64_t skipped) : m_kind(kind), m_skipped(skipped) {}

    ChannelErrorKind m_kind;
    std::uint64_t m_skipped;
};

// A send that did not deliver hands the value back.
template <typename T>
struct SendError {
    ChannelError error;
    T value;

    ChannelErrorKind kind() const noexcept { return error.kind(); }
    std::string message() const { return error.message(); }
};

}  // namespace corvane::rt

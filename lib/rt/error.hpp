#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace corvane::rt {

// `timeout` gave up: the deadline passed before the operation completed.
struct Elapsed {
    std::string message() const;
    bool operator==(const Elapsed&) const = default;
};

// Why `Task::join` has no value for the caller.
struct JoinError {
    enum class Kind : std::uint8_t {
        aborted,  // `abort` was requested and the task ended by the cancellation
        failed,   // the task's coroutine threw; `exception` holds what it threw
        taken,    // the handle is empty or its result was already taken by a join
    };
    Kind kind = Kind::aborted;
    std::exception_ptr exception;

    std::string message() const;
};

// Why a channel operation produced or delivered no value.
enum class ChannelErrorKind : std::uint8_t {
    closed,  // the other side is gone (or the channel was closed) and nothing is left
    empty,   // try_recv: nothing to take right now
    full,    // try_send: no room right now
    lagged,  // broadcast: this receiver missed `skipped` values
};

struct ChannelError {
    ChannelErrorKind kind = ChannelErrorKind::closed;
    std::uint64_t skipped = 0;

    static ChannelError closed() { return {ChannelErrorKind::closed, 0}; }
    static ChannelError empty() { return {ChannelErrorKind::empty, 0}; }
    static ChannelError full() { return {ChannelErrorKind::full, 0}; }
    static ChannelError lagged(std::uint64_t n) { return {ChannelErrorKind::lagged, n}; }

    std::string message() const;
    bool operator==(const ChannelError&) const = default;
};

// A send that did not deliver hands the value back.
template <typename T>
struct SendError {
    ChannelError error;
    T value;

    std::string message() const { return error.message(); }
};

}  // namespace corvane::rt

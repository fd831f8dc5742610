#pragma once

// Early return for std::expected, in one line.
//
//   std::expected<Config, InventoryError> load() {
//       auto text = TRY(read_file(path));   // the value, or returns std::unexpected(error)
//       TRY(check(text));                   // works for std::expected<void, E> too
//       ...
//   }
//
// TRY is a GCC statement expression, which GCC rejects inside coroutines, so
// coroutines use the statement forms:
//
//   asio::awaitable<std::expected<int, Error>> run() {
//       CO_TRY(auto reply, co_await ask());  // declares `reply`, or co_returns std::unexpected(error)
//       CO_TRY_VOID(co_await send(reply));
//       ...
//   }
//
// Both consume the result: an lvalue expected passed in is moved from. The
// error is converted to the enclosing function's error type, so that type must
// be constructible from it. CO_TRY's declaration cannot contain a top-level
// comma (no structured bindings); bind the value first and unpack it after.

#include <expected>
#include <utility>

#define CORVANE_TRY_CONCAT_INNER(a, b) a##b
#define CORVANE_TRY_CONCAT(a, b) CORVANE_TRY_CONCAT_INNER(a, b)

// __extension__ keeps -Wpedantic quiet about the statement expression; the
// counter gives each use its own name, so nested uses do not shadow.
#define CORVANE_TRY_IMPL(tmp, ...)                              \
    __extension__({                                             \
        auto&& tmp = (__VA_ARGS__);                             \
        if (!tmp.has_value()) [[unlikely]]                      \
            return ::std::unexpected(::std::move(tmp).error()); \
        ::std::move(tmp).value();                               \
    })

#define TRY(...) CORVANE_TRY_IMPL(CORVANE_TRY_CONCAT(corvane_try_, __COUNTER__), __VA_ARGS__)

#define CORVANE_CO_TRY_IMPL(tmp, decl, ...)                    \
    auto&& tmp = (__VA_ARGS__);                                \
    if (!tmp.has_value()) [[unlikely]]                         \
        co_return ::std::unexpected(::std::move(tmp).error()); \
    decl = ::std::move(tmp).value()

#define CO_TRY(decl, ...) \
    CORVANE_CO_TRY_IMPL(CORVANE_TRY_CONCAT(corvane_co_try_, __COUNTER__), decl, __VA_ARGS__)

#define CORVANE_CO_TRY_VOID_IMPL(tmp, ...)                         \
    do {                                                           \
        auto&& tmp = (__VA_ARGS__);                                \
        if (!tmp.has_value()) [[unlikely]]                         \
            co_return ::std::unexpected(::std::move(tmp).error()); \
    } while (false)

#define CO_TRY_VOID(...) \
    CORVANE_CO_TRY_VOID_IMPL(CORVANE_TRY_CONCAT(corvane_co_try_, __COUNTER__), __VA_ARGS__)

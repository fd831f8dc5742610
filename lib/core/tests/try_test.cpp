/*
 * Tests macros that unwrap a std::expected or leave the enclosing function with its error, in
 * plain functions and in coroutines. sum and co_sum follow the same path, make and then check,
 * with a flag to fail either stage and a counter that tells how far they got. Both return a wider
 * error type than their helpers, so an early exit also has to convert the error.
 */
#include "core/try.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::core {
namespace {

struct Error {
    std::string text;
};

// A wider error type that the narrower one converts into.
struct WideError {
    // The prefix lets a test tell a converted error from one passed on unchanged.
    WideError(Error e) : text("wide: " + e.text) {}
    std::string text;
};

std::expected<std::unique_ptr<int>, Error> make(bool ok, int value) {
    if (!ok) return std::unexpected(Error{"make failed"});
    return std::make_unique<int>(value);
}

std::expected<void, Error> check(bool ok) {
    if (!ok) return std::unexpected(Error{"check failed"});
    return {};
}

// steps ends at 0 when make fails, 1 when check fails and 2 when both pass.
std::expected<int, WideError> sum(bool make_ok, bool check_ok, int& steps) {
    // A move-only value comes out of TRY by move.
    std::unique_ptr<int> p = TRY(make(make_ok, 40));
    ++steps;
    TRY(check(check_ok));
    ++steps;
    return *p + 2;
}

TEST(Try, ReturnsTheValueOrTheConvertedErrorAtTheFirstFailure) {
    int steps = 0;
    auto ok = sum(true, true, steps);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 42);
    EXPECT_EQ(steps, 2);

    steps = 0;
    auto first = sum(false, true, steps);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().text, "wide: make failed");
    EXPECT_EQ(steps, 0);

    steps = 0;
    auto second = sum(true, false, steps);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text, "wide: check failed");
    EXPECT_EQ(steps, 1);
}

TEST(Try, EvaluatesItsExpressionOnce) {
    int calls = 0;
    auto counted = [&]() -> std::expected<int, Error> { return ++calls; };
    // The order of the two operands is unspecified, but 1 + 2 and 2 + 1 both give 3. A macro that
    // evaluated its argument twice would raise calls above 2.
    auto f = [&]() -> std::expected<int, Error> { return TRY(counted()) + TRY(counted()); };
    EXPECT_EQ(f().value(), 3);
    EXPECT_EQ(calls, 2);
}

std::expected<int, Error> twice(int v) {
    return v * 2;
}

// Builds under -Wshadow -Werror only if nested uses get distinct names.
TEST(Try, Nests) {
    auto f = [](bool ok) -> std::expected<int, Error> {
        // The innermost TRY returns from the inner lambda only; the TRY around that lambda's
        // result then carries the error out of f. On success twice(1) gives 2 and the outer twice
        // makes it 4.
        return TRY(twice(TRY([&]() -> std::expected<int, Error> {
            TRY(check(ok));
            return TRY(twice(1));
        }())));
    };
    EXPECT_EQ(f(true).value(), 4);
    EXPECT_EQ(f(false).error().text, "check failed");
}

asio::awaitable<std::expected<std::unique_ptr<int>, Error>> co_make(bool ok, int value) {
    co_return make(ok, value);
}

asio::awaitable<std::expected<int, WideError>> co_sum(bool make_ok, bool check_ok, int& steps) {
    // The declaration is an argument of the macro, so p belongs to the enclosing scope and is
    // still there for the final sum, 40 + 1 + 1.
    CO_TRY(std::unique_ptr<int> p, co_await co_make(make_ok, 40));
    ++steps;
    CO_TRY_VOID(check(check_ok));
    ++steps;
    // Two on one line still get distinct hidden names.
    // clang-format off
    CO_TRY(auto a, make(true, 1)); CO_TRY(auto b, make(true, 1));
    // clang-format on
    co_return *p + *a + *b;
}

std::expected<int, WideError> run_co_sum(bool make_ok, bool check_ok, int& steps) {
    asio::io_context io;
    // Empty until the coroutine finishes. The detached token discards an exception, but then
    // value() below throws, and the test fails instead of reading a made-up result.
    std::optional<std::expected<int, WideError>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await co_sum(make_ok, check_ok, steps); },
        asio::detached);
    // Returns once no work is left, so the coroutine is done before the locals it refers to go out
    // of scope.
    io.run();
    return std::move(result).value();
}

// Expects the same values, messages and step counts as the plain version.
TEST(CoTry, DeclaresTheValueOrCoReturnsTheConvertedError) {
    int steps = 0;
    auto ok = run_co_sum(true, true, steps);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 42);
    EXPECT_EQ(steps, 2);

    steps = 0;
    auto first = run_co_sum(false, true, steps);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().text, "wide: make failed");
    EXPECT_EQ(steps, 0);

    steps = 0;
    auto second = run_co_sum(true, false, steps);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text, "wide: check failed");
    EXPECT_EQ(steps, 1);
}

}  // namespace
}  // namespace corvane::core

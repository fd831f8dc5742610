/*
 * Tests a string type for secrets: it zeroes its buffers before giving them up, returns its bytes
 * unchanged and shows only a placeholder when formatted. The SecretWipe tests use it with an
 * allocator that reports to the shared FreedBuffers counters, so their bodies mainly cause buffers
 * to be freed and leave the verdict to the fixture. The remaining tests use the plain
 * SecretString.
 */
#include "core/secret_string.hpp"

#include <cstring>
#include <ostream>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "testing/wipe_check.hpp"

namespace corvane::core {
namespace {

using corvane::testing::FreedBuffers;
using corvane::testing::WipeCheckingAllocator;

using CheckedSecret = BasicSecretString<WipeCheckingAllocator<char>>;

class SecretWipe : public ::testing::Test {
protected:
    void SetUp() override { FreedBuffers::reset(); }
    // Runs after the test body has returned and its local secrets are destroyed, so by now the two
    // counts must agree.
    void TearDown() override {
        EXPECT_EQ(FreedBuffers::freed, FreedBuffers::allocated) << "a buffer was never freed";
        EXPECT_EQ(FreedBuffers::freed_dirty, 0u) << "a buffer was freed without being wiped";
    }
};

// The inner block ends the secret's life before the count is read.
TEST_F(SecretWipe, OnDestruction) {
    { CheckedSecret s("hunter2-correct-horse"); }
    EXPECT_EQ(FreedBuffers::freed, 1u);
}

TEST_F(SecretWipe, OnEveryGrowth) {
    CheckedSecret s;
    // Growing one character at a time forces repeated moves to a larger buffer, and each abandoned
    // buffer held part of the secret.
    for (char c : std::string(200, 'k')) s.push_back(c);
    s.append(std::string(1000, 'x'));
    EXPECT_EQ(s.view(), std::string(200, 'k') + std::string(1000, 'x'));
    // Without several reallocations the wipe check in TearDown would prove little.
    EXPECT_GT(FreedBuffers::freed, 3u) << "the test needs several reallocations";
}

TEST_F(SecretWipe, OnCopyAndMoveAssignment) {
    CheckedSecret a("first-secret");
    CheckedSecret b("second-secret-longer");
    // The new value is longer, 20 characters against 12, and whatever buffer is given up on the
    // way must be wiped too.
    a = b;
    EXPECT_EQ(a.view(), "second-secret-longer");
    CheckedSecret c("third");
    a = std::move(c);
    EXPECT_EQ(a.view(), "third");
    a = CheckedSecret("fourth");
    EXPECT_EQ(a.view(), "fourth");
}

TEST_F(SecretWipe, MoveHandsTheBufferOverWithoutACopy) {
    CheckedSecret a("moving-secret");
    const char* buffer = a.expose();
    CheckedSecret b(std::move(a));
    // The same address, together with a single allocation in total, shows that no second copy of
    // the secret was made.
    EXPECT_EQ(b.expose(), buffer);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(a.view(), "");
    EXPECT_EQ(FreedBuffers::allocated, 1u);
}

TEST_F(SecretWipe, ClearWipesInPlace) {
    CheckedSecret s("to-be-cleared");
    const char* buffer = s.expose();
    s.clear();
    EXPECT_TRUE(s.empty());
    // The old pointer can still be read because clear keeps the buffer; all 13 characters must
    // have become zero.
    EXPECT_EQ(std::string_view(buffer, 13), std::string(13, '\0'));
}

TEST(SecretString, HoldsItsBytesAsGiven) {
    // The explicit length keeps the bytes after the NUL, where a plain literal would stop at "a".
    const std::string with_nul("a\0b", 3);
    SecretString s(with_nul);
    EXPECT_EQ(s.view(), with_nul);
    EXPECT_EQ(s.size(), 3u);
    EXPECT_STREQ(SecretString("pw").expose(), "pw");
    EXPECT_STREQ(SecretString().expose(), "");
    EXPECT_TRUE(SecretString().empty());
}

TEST(SecretString, TakingAStdStringWipesAndEmptiesIt) {
    std::string source(64, 's');
    SecretString s(std::move(source));
    EXPECT_EQ(s.view(), std::string(64, 's'));
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(std::string_view(source.data(), 64), std::string(64, '\0'));
}

TEST(SecretString, EqualityComparesTheWholeContent) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // The unequal rows differ in the last character, in the first, or only in length.
    const Case cases[] = {
        {"", "", true},
        {"secret", "secret", true},
        {"secret", "secreT", false},
        {"Secret", "secret", false},
        {"secret", "secret2", false},
        {"", "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(SecretString(c.a) == SecretString(c.b), c.equal);
        EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
    }
}

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
    out << value;
};

static_assert(!Streamable<SecretString>);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
static_assert(!std::is_convertible_v<SecretString, std::string>);
// Only implicit conversion is ruled out; the tests above build secrets from text by naming the
// type.
static_assert(!std::is_convertible_v<std::string_view, SecretString>);

TEST(SecretString, FormatsAsARedactedPlaceholder) {
    const SecretString s("hunter2");
    EXPECT_EQ(fmt::format("{}", s), "[secret]");
    // The width applies to the placeholder: "[secret]" has 8 characters, so 10 adds two spaces in
    // front.
    EXPECT_EQ(fmt::format("[{:>10}]", s), "[  [secret]]");

    // A mistaken spdlog line stays harmless.
    std::ostringstream out;
    auto logger =
        std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
    logger->set_pattern("%v");
    logger->warn("login with password {}", s);
    EXPECT_EQ(out.str(), "login with password [secret]\n");
}

}  // namespace
}  // namespace corvane::core

// Provider keys against a real Secret Service (gnome-keyring on a private bus).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/llm/byok.hpp"
#include "auth/secret_service.hpp"
#include "rt/runtime.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::app::llm {
namespace {

namespace keyring = auth::secret_service;
using core::SecretString;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;

// Checks how provider keys and the switch for using them are stored in a running Secret Service,
// and how they are read back. The keyring tests go through the byok calls and also look at or
// write the raw entries under this service name, so the stored text itself is checked and not just
// a round trip. The last test needs no keyring: it gives JSON values to the argument reader and
// checks the provider or the error text that comes out.
const std::string service(byok_service);

class ByokTest : public ::testing::Test {
protected:
    // Runs once before the first fixture is constructed, so the service is up when the constructor
    // clears its entries.
    static void SetUpTestSuite() { test_peers::secret_service(); }

    // The keyring outlives each test: start from no entries.
    ByokTest() {
        for (const char* entry : {"anthropic", "openai", "use_byok"}) keyring::clear(service, entry);
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return corvane::testing::block_on(runtime.executor(), std::move(op));
    }

    static std::string stored(const char* entry) {
        auto v = keyring::lookup(service, entry);
        return v ? std::string(v->view()) : "<none>";
    }

    // The reply as the interface reads it, field order included.
    Json status() { return Json(run(byok_status())); }
    static Json status_of(bool anthropic, bool openai, bool use_byok) {
        return Json{{"anthropic", anthropic}, {"openai", openai}, {"use_byok", use_byok}};
    }

    rt::Runtime runtime{1, 1};
};

TEST_F(ByokTest, KeysAndSwitchAreIndependentEntries) {
    // With no entries at all the status is still a plain answer: no keys, and the switch off.
    EXPECT_EQ(status(), status_of(false, false, false));

    // Stored exactly as entered, blanks included.
    ASSERT_THAT(run(byok_set_key(ByokProvider::openai, "  sk-test-1 \t")), Succeeds());
    EXPECT_EQ(stored("openai"), "  sk-test-1 \t");
    EXPECT_EQ(status(), status_of(false, true, false));
    auto key = read_key(ByokProvider::openai);
    ASSERT_THAT(key, Succeeds());
    ASSERT_TRUE(key->has_value());
    EXPECT_EQ((*key)->view(), "  sk-test-1 \t");

    // The switch leaves the keys alone, and a key set later replaces the earlier one.
    ASSERT_THAT(run(byok_set_use(true)), Succeeds());
    EXPECT_EQ(stored("use_byok"), "1");
    ASSERT_THAT(run(byok_set_key(ByokProvider::anthropic, "ak-1")), Succeeds());
    ASSERT_THAT(run(byok_set_key(ByokProvider::anthropic, "ak-2")), Succeeds());
    EXPECT_EQ(stored("anthropic"), "ak-2");
    EXPECT_EQ(status(), status_of(true, true, true));

    // Clearing one key leaves the other and the switch; clearing twice succeeds.
    ASSERT_THAT(run(byok_clear_key(ByokProvider::openai)), Succeeds());
    ASSERT_THAT(run(byok_clear_key(ByokProvider::openai)), Succeeds());
    EXPECT_EQ(status(), status_of(true, false, true));
    // A missing key is not an error: the outer result succeeds and the optional inside it is
    // empty.
    auto gone = read_key(ByokProvider::openai);
    ASSERT_THAT(gone, Succeeds());
    EXPECT_FALSE(gone->has_value());

    ASSERT_THAT(run(byok_set_use(false)), Succeeds());
    // Turning the switch off writes "0" and does not remove the entry.
    EXPECT_EQ(stored("use_byok"), "0");
    EXPECT_EQ(status(), status_of(true, false, false));
}

TEST_F(ByokTest, BlankKeyIsRefusedAndKeepsTheStoredOne) {
    ASSERT_THAT(run(byok_set_key(ByokProvider::anthropic, "ak-kept")), Succeeds());
    // The last value is the ideographic space U+3000, so the blank check has to know more than
    // ASCII whitespace.
    for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
        EXPECT_THAT(run(byok_set_key(ByokProvider::anthropic, blank)), FailsWith("BYOK key cannot be empty"))
            << '"' << blank << '"';
        // No openai key is stored in this test, so this shows that a refused key creates no entry,
        // while the anthropic calls show that it replaces none.
        EXPECT_THAT(run(byok_set_key(ByokProvider::openai, blank)), FailsWith("BYOK key cannot be empty"));
    }
    EXPECT_EQ(stored("anthropic"), "ak-kept");
    EXPECT_EQ(stored("openai"), "<none>");
}

TEST_F(ByokTest, OnlyTheExactTextOneTurnsTheSwitchOn) {
    struct Case {
        const char* value;
        bool on;
    };
    for (const auto& c : {Case{"1", true}, Case{"0", false}, Case{"true", false}, Case{"1 ", false},
                          Case{" 1", false}, Case{"11", false}, Case{"", false}}) {
        // Written straight to the keyring, because byok_set_use stores "1" or "0" and could not
        // produce the other texts.
        ASSERT_THAT(keyring::store(service, "use_byok", SecretString(std::string_view(c.value))), Succeeds());
        // The text is compared whole and untrimmed: "1 " and " 1" both read as off, and so does an
        // empty entry.
        EXPECT_EQ(read_use_byok(), c.on) << '"' << c.value << '"';
    }
}

TEST(ByokProviderArgument, ReadsTheTwoLowerCaseNames) {
    using P = ByokProvider;
    using Reader = ArgReader<P>;
    EXPECT_EQ(Reader::read(JsonInput("anthropic")), P::anthropic);
    EXPECT_EQ(Reader::read(JsonInput("openai")), P::openai);
    // Besides the bare string, a provider may come as an object with its name as the single key
    // and null as the value.
    EXPECT_EQ(Reader::read(JsonInput{{"openai", nullptr}}), P::openai);

    struct Case {
        JsonInput value;
        std::string error;
    };
    const std::string bad_value = "`anthropic` or `openai`";
    // The error depends on what is wrong. An unknown name in an accepted shape is an invalid
    // value, and names are case-sensitive. A wrong shape is an invalid type: a number, an object
    // with two keys, or {"openai": 1}, where the name is known but its value is not null.
    const Case cases[] = {
        {JsonInput("Anthropic"), "invalid value: string, expected " + bad_value},
        {JsonInput("OPENAI"), "invalid value: string, expected " + bad_value},
        {JsonInput{{"Openai", nullptr}}, "invalid value: map, expected " + bad_value},
        {JsonInput(5), "invalid type: integer `5`, expected enum ByokProvider"},
        {JsonInput{{"openai", 1}}, "invalid type: map, expected enum ByokProvider"},
        {JsonInput{{"openai", nullptr}, {"anthropic", nullptr}},
         "invalid type: map, expected enum ByokProvider"},
    };
    for (const auto& c : cases) EXPECT_THAT(Reader::read(c.value), FailsWith(c.error)) << c.value;
}

}  // namespace
}  // namespace corvane::app::llm

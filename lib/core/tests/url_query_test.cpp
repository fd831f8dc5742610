#include "core/url_query.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::core {
namespace {

using ::testing::ElementsAreArray;

// The names a warning lists and the text a message may show, side by side:
// names that only look alike, empty values and a fragment keep their text.
TEST(UrlQuery, CredentialParametersAreNamedAndMasked) {
    struct Case {
        const char* url;
        std::vector<std::string> names;
        const char* masked;
    };
    const std::vector<Case> cases = {
        {"https://nb.example/api/", {}, "https://nb.example/api/"},
        {"https://nb.example/api/?api_key=K3y&page=2",
         {"api_key"},
         "https://nb.example/api/?api_key=[REDACTED:url-query-secret]&page=2"},
        {"https://h/?Access-Token=t;password=p#token=frag",
         {"Access-Token", "password"},
         "https://h/"
         "?Access-Token=[REDACTED:url-query-secret];password=[REDACTED:url-query-secret]#token=frag"},
        {"https://h/?keyboard=us&bypass=1&publickey=AAAA&token=",
         {},
         "https://h/?keyboard=us&bypass=1&publickey=AAAA&token="},
        {"https://h/?x&PASSWD=a=b", {"PASSWD"}, "https://h/?x&PASSWD=[REDACTED:url-query-secret]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_THAT(secret_query_parameters(c.url), ElementsAreArray(c.names));
        EXPECT_EQ(mask_query(c.url), c.masked);
    }
}

}  // namespace
}  // namespace corvane::core

/*
 * Checks how an Endpoint gets its base URL and how it keeps requests under that base. A base is
 * built from a controller host, a console id or a full URL; confine then resolves a request path
 * against it as a browser would and refuses a result that leaves the origin or the base path. Each
 * reference in the large table is first resolved by the URL parser alone and then confined, so a
 * failure shows which of the two went wrong. The last test puts the agent's GET rule on top of the
 * same confinement.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/endpoint.hpp"
#include "api/gate.hpp"
#include "http/url.hpp"
#include "testing/expected.hpp"

namespace corvane::api {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::Succeeds;

// One reference tried against one base. The table repeats its references for three bases: a deep
// HTTPS path, an IPv6 host on port 8443 and a plain HTTP host. The same text can then earn
// different verdicts. For example, ../../api/x leaves /proxy/network/integration/v1/, but under
// /api/ it climbs to the root, comes down into /api/ again and is accepted.
struct ConfineCase {
    // Each base ends in a slash, and the results depend on it. Resolution drops whatever follows
    // the last slash of the base, so without it "sites" would replace v1 instead of being added
    // below it.
    const char* base;
    // Passed on exactly as written, because the odd spellings are the point. In http and https
    // URLs a backslash counts as a slash, %2e counts as a dot, tabs and newlines are removed and
    // outer spaces are trimmed. So ..\..\x climbs two levels, %2e%2e/x climbs one, and "a", tab,
    // "b", newline, "c" becomes abc. By contrast %2f is not decoded and stays in the path.
    const char* ref;
    const char* verdict;  // ok, host, base, invalid
    const char* href;     // what the reference resolves to
};

// Verdicts and resolutions as Node 20 computes them: new URL(ref, base), then
// the same origin, under the base path and no "%" or ";" in the path.
constexpr ConfineCase confine_cases[] = {
    {"https://10.0.0.5/proxy/network/integration/v1/", "sites", "ok",
     "https://10.0.0.5/proxy/network/integration/v1/sites"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "sites?limit=5", "ok",
     "https://10.0.0.5/proxy/network/integration/v1/sites?limit=5"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "", "ok",
     "https://10.0.0.5/proxy/network/integration/v1/"},
    {"https://10.0.0.5/proxy/network/integration/v1/", ".", "ok",
     "https://10.0.0.5/proxy/network/integration/v1/"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "./a/../b", "ok",
     "https://10.0.0.5/proxy/network/integration/v1/b"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "../../api/x", "base",
     "https://10.0.0.5/proxy/network/api/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "..\\..\\x", "base",
     "https://10.0.0.5/proxy/network/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "a\\..\\..\\b", "base",
     "https://10.0.0.5/proxy/network/integration/b"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "%2e%2e/%2e%2e/x", "base",
     "https://10.0.0.5/proxy/network/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "%2E%2e/x", "base",
     "https://10.0.0.5/proxy/network/integration/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", ".%2e/x", "base",
     "https://10.0.0.5/proxy/network/integration/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "sites/..%2fsecret", "base",
     "https://10.0.0.5/proxy/network/integration/v1/sites/..%2fsecret"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "sites/%2f", "base",
     "https://10.0.0.5/proxy/network/integration/v1/sites/%2f"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "a;b", "base",
     "https://10.0.0.5/proxy/network/integration/v1/a;b"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "a b", "base",
     "https://10.0.0.5/proxy/network/integration/v1/a%20b"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "é", "base",
     "https://10.0.0.5/proxy/network/integration/v1/%C3%A9"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "//evil.com/x", "host", "https://evil.com/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "\\\\evil/x", "host", "https://evil/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "/\\evil/x", "host", "https://evil/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "https:/x", "base", "https://10.0.0.5/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "https:x", "ok",
     "https://10.0.0.5/proxy/network/integration/v1/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "https://10.0.0.5:443/proxy/network/integration/v1/x",
     "ok", "https://10.0.0.5/proxy/network/integration/v1/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "http://10.0.0.5/proxy/network/integration/v1/x",
     "host", "http://10.0.0.5/proxy/network/integration/v1/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "mailto:x", "host", "mailto:x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "HTTPS://10.0.0.5/proxy/network/integration/v1/x",
     "ok", "https://10.0.0.5/proxy/network/integration/v1/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "https://0x0a.0.0.5/proxy/network/integration/v1/x",
     "ok", "https://10.0.0.5/proxy/network/integration/v1/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "https://[FD00:0:0:0:0:0:0:1]:8443/api/x", "host",
     "https://[fd00::1]:8443/api/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "https://[fd00::1]/api/x", "host",
     "https://[fd00::1]/api/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "https://[fd00::1]:08443/api/x", "host",
     "https://[fd00::1]:8443/api/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "//[fd00::1]:8443/api/y", "host",
     "https://[fd00::1]:8443/api/y"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "/api/z?q=%2e%2e;x#f", "base",
     "https://10.0.0.5/api/z?q=%2e%2e;x#f"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "/api", "base", "https://10.0.0.5/api"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "/api/", "base", "https://10.0.0.5/api/"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "/API/x", "base", "https://10.0.0.5/API/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "https://user:pw@[fd00::1]:8443/api/x", "host",
     "https://user:pw@[fd00::1]:8443/api/x"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "https://10.0.0.5:99999/x", "invalid", ""},
    {"https://10.0.0.5/proxy/network/integration/v1/", "https://[::1/x", "invalid", ""},
    {"https://10.0.0.5/proxy/network/integration/v1/", "http://ctrl.EXAMPLE/v2/a", "host",
     "http://ctrl.example/v2/a"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "http://ctrl.example:80/v2/a", "host",
     "http://ctrl.example/v2/a"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "x?a b#c d", "ok",
     "https://10.0.0.5/proxy/network/integration/v1/x?a%20b#c%20d"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "a\tb\nc", "ok",
     "https://10.0.0.5/proxy/network/integration/v1/abc"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "  sites  ", "ok",
     "https://10.0.0.5/proxy/network/integration/v1/sites"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "/v2/./a", "base", "https://10.0.0.5/v2/a"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "/v2/../v2/a", "base", "https://10.0.0.5/v2/a"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "javascript:alert(1)", "host", "javascript:alert(1)"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "https://xn--nxasmq6b.example/", "host",
     "https://xn--nxasmq6b.example/"},
    {"https://10.0.0.5/proxy/network/integration/v1/", "https://ΒΓ.example/v2/x", "host",
     "https://xn--nxac.example/v2/x"},
    {"https://[fd00::1]:8443/api/", "sites", "ok", "https://[fd00::1]:8443/api/sites"},
    {"https://[fd00::1]:8443/api/", "sites?limit=5", "ok", "https://[fd00::1]:8443/api/sites?limit=5"},
    {"https://[fd00::1]:8443/api/", "", "ok", "https://[fd00::1]:8443/api/"},
    {"https://[fd00::1]:8443/api/", ".", "ok", "https://[fd00::1]:8443/api/"},
    {"https://[fd00::1]:8443/api/", "./a/../b", "ok", "https://[fd00::1]:8443/api/b"},
    {"https://[fd00::1]:8443/api/", "../../api/x", "ok", "https://[fd00::1]:8443/api/x"},
    {"https://[fd00::1]:8443/api/", "..\\..\\x", "base", "https://[fd00::1]:8443/x"},
    {"https://[fd00::1]:8443/api/", "a\\..\\..\\b", "base", "https://[fd00::1]:8443/b"},
    {"https://[fd00::1]:8443/api/", "%2e%2e/%2e%2e/x", "base", "https://[fd00::1]:8443/x"},
    {"https://[fd00::1]:8443/api/", "%2E%2e/x", "base", "https://[fd00::1]:8443/x"},
    {"https://[fd00::1]:8443/api/", ".%2e/x", "base", "https://[fd00::1]:8443/x"},
    {"https://[fd00::1]:8443/api/", "sites/..%2fsecret", "base",
     "https://[fd00::1]:8443/api/sites/..%2fsecret"},
    {"https://[fd00::1]:8443/api/", "sites/%2f", "base", "https://[fd00::1]:8443/api/sites/%2f"},
    {"https://[fd00::1]:8443/api/", "a;b", "base", "https://[fd00::1]:8443/api/a;b"},
    {"https://[fd00::1]:8443/api/", "a b", "base", "https://[fd00::1]:8443/api/a%20b"},
    {"https://[fd00::1]:8443/api/", "é", "base", "https://[fd00::1]:8443/api/%C3%A9"},
    {"https://[fd00::1]:8443/api/", "//evil.com/x", "host", "https://evil.com/x"},
    {"https://[fd00::1]:8443/api/", "\\\\evil/x", "host", "https://evil/x"},
    {"https://[fd00::1]:8443/api/", "/\\evil/x", "host", "https://evil/x"},
    {"https://[fd00::1]:8443/api/", "https:/x", "base", "https://[fd00::1]:8443/x"},
    {"https://[fd00::1]:8443/api/", "https:x", "ok", "https://[fd00::1]:8443/api/x"},
    {"https://[fd00::1]:8443/api/", "https://10.0.0.5:443/proxy/network/integration/v1/x", "host",
     "https://10.0.0.5/proxy/network/integration/v1/x"},
    {"https://[fd00::1]:8443/api/", "http://10.0.0.5/proxy/network/integration/v1/x", "host",
     "http://10.0.0.5/proxy/network/integration/v1/x"},
    {"https://[fd00::1]:8443/api/", "mailto:x", "host", "mailto:x"},
    {"https://[fd00::1]:8443/api/", "HTTPS://10.0.0.5/proxy/network/integration/v1/x", "host",
     "https://10.0.0.5/proxy/network/integration/v1/x"},
    {"https://[fd00::1]:8443/api/", "https://0x0a.0.0.5/proxy/network/integration/v1/x", "host",
     "https://10.0.0.5/proxy/network/integration/v1/x"},
    {"https://[fd00::1]:8443/api/", "https://[FD00:0:0:0:0:0:0:1]:8443/api/x", "ok",
     "https://[fd00::1]:8443/api/x"},
    {"https://[fd00::1]:8443/api/", "https://[fd00::1]/api/x", "host", "https://[fd00::1]/api/x"},
    {"https://[fd00::1]:8443/api/", "https://[fd00::1]:08443/api/x", "ok", "https://[fd00::1]:8443/api/x"},
    {"https://[fd00::1]:8443/api/", "//[fd00::1]:8443/api/y", "ok", "https://[fd00::1]:8443/api/y"},
    {"https://[fd00::1]:8443/api/", "/api/z?q=%2e%2e;x#f", "ok", "https://[fd00::1]:8443/api/z?q=%2e%2e;x#f"},
    {"https://[fd00::1]:8443/api/", "/api", "base", "https://[fd00::1]:8443/api"},
    {"https://[fd00::1]:8443/api/", "/api/", "ok", "https://[fd00::1]:8443/api/"},
    {"https://[fd00::1]:8443/api/", "/API/x", "base", "https://[fd00::1]:8443/API/x"},
    {"https://[fd00::1]:8443/api/", "https://user:pw@[fd00::1]:8443/api/x", "ok",
     "https://user:pw@[fd00::1]:8443/api/x"},
    {"https://[fd00::1]:8443/api/", "https://10.0.0.5:99999/x", "invalid", ""},
    {"https://[fd00::1]:8443/api/", "https://[::1/x", "invalid", ""},
    {"https://[fd00::1]:8443/api/", "http://ctrl.EXAMPLE/v2/a", "host", "http://ctrl.example/v2/a"},
    {"https://[fd00::1]:8443/api/", "http://ctrl.example:80/v2/a", "host", "http://ctrl.example/v2/a"},
    {"https://[fd00::1]:8443/api/", "x?a b#c d", "ok", "https://[fd00::1]:8443/api/x?a%20b#c%20d"},
    {"https://[fd00::1]:8443/api/", "a\tb\nc", "ok", "https://[fd00::1]:8443/api/abc"},
    {"https://[fd00::1]:8443/api/", "  sites  ", "ok", "https://[fd00::1]:8443/api/sites"},
    {"https://[fd00::1]:8443/api/", "/v2/./a", "base", "https://[fd00::1]:8443/v2/a"},
    {"https://[fd00::1]:8443/api/", "/v2/../v2/a", "base", "https://[fd00::1]:8443/v2/a"},
    {"https://[fd00::1]:8443/api/", "javascript:alert(1)", "host", "javascript:alert(1)"},
    {"https://[fd00::1]:8443/api/", "https://xn--nxasmq6b.example/", "host", "https://xn--nxasmq6b.example/"},
    {"https://[fd00::1]:8443/api/", "https://ΒΓ.example/v2/x", "host", "https://xn--nxac.example/v2/x"},
    {"http://ctrl.example/v2/", "sites", "ok", "http://ctrl.example/v2/sites"},
    {"http://ctrl.example/v2/", "sites?limit=5", "ok", "http://ctrl.example/v2/sites?limit=5"},
    {"http://ctrl.example/v2/", "", "ok", "http://ctrl.example/v2/"},
    {"http://ctrl.example/v2/", ".", "ok", "http://ctrl.example/v2/"},
    {"http://ctrl.example/v2/", "./a/../b", "ok", "http://ctrl.example/v2/b"},
    {"http://ctrl.example/v2/", "../../api/x", "base", "http://ctrl.example/api/x"},
    {"http://ctrl.example/v2/", "..\\..\\x", "base", "http://ctrl.example/x"},
    {"http://ctrl.example/v2/", "a\\..\\..\\b", "base", "http://ctrl.example/b"},
    {"http://ctrl.example/v2/", "%2e%2e/%2e%2e/x", "base", "http://ctrl.example/x"},
    {"http://ctrl.example/v2/", "%2E%2e/x", "base", "http://ctrl.example/x"},
    {"http://ctrl.example/v2/", ".%2e/x", "base", "http://ctrl.example/x"},
    {"http://ctrl.example/v2/", "sites/..%2fsecret", "base", "http://ctrl.example/v2/sites/..%2fsecret"},
    {"http://ctrl.example/v2/", "sites/%2f", "base", "http://ctrl.example/v2/sites/%2f"},
    {"http://ctrl.example/v2/", "a;b", "base", "http://ctrl.example/v2/a;b"},
    {"http://ctrl.example/v2/", "a b", "base", "http://ctrl.example/v2/a%20b"},
    {"http://ctrl.example/v2/", "é", "base", "http://ctrl.example/v2/%C3%A9"},
    {"http://ctrl.example/v2/", "//evil.com/x", "host", "http://evil.com/x"},
    {"http://ctrl.example/v2/", "\\\\evil/x", "host", "http://evil/x"},
    {"http://ctrl.example/v2/", "/\\evil/x", "host", "http://evil/x"},
    {"http://ctrl.example/v2/", "https:/x", "host", "https://x/"},
    {"http://ctrl.example/v2/", "https:x", "host", "https://x/"},
    {"http://ctrl.example/v2/", "https://10.0.0.5:443/proxy/network/integration/v1/x", "host",
     "https://10.0.0.5/proxy/network/integration/v1/x"},
    {"http://ctrl.example/v2/", "http://10.0.0.5/proxy/network/integration/v1/x", "host",
     "http://10.0.0.5/proxy/network/integration/v1/x"},
    {"http://ctrl.example/v2/", "mailto:x", "host", "mailto:x"},
    {"http://ctrl.example/v2/", "HTTPS://10.0.0.5/proxy/network/integration/v1/x", "host",
     "https://10.0.0.5/proxy/network/integration/v1/x"},
    {"http://ctrl.example/v2/", "https://0x0a.0.0.5/proxy/network/integration/v1/x", "host",
     "https://10.0.0.5/proxy/network/integration/v1/x"},
    {"http://ctrl.example/v2/", "https://[FD00:0:0:0:0:0:0:1]:8443/api/x", "host",
     "https://[fd00::1]:8443/api/x"},
    {"http://ctrl.example/v2/", "https://[fd00::1]/api/x", "host", "https://[fd00::1]/api/x"},
    {"http://ctrl.example/v2/", "https://[fd00::1]:08443/api/x", "host", "https://[fd00::1]:8443/api/x"},
    {"http://ctrl.example/v2/", "//[fd00::1]:8443/api/y", "host", "http://[fd00::1]:8443/api/y"},
    {"http://ctrl.example/v2/", "/api/z?q=%2e%2e;x#f", "base", "http://ctrl.example/api/z?q=%2e%2e;x#f"},
    {"http://ctrl.example/v2/", "/api", "base", "http://ctrl.example/api"},
    {"http://ctrl.example/v2/", "/api/", "base", "http://ctrl.example/api/"},
    {"http://ctrl.example/v2/", "/API/x", "base", "http://ctrl.example/API/x"},
    {"http://ctrl.example/v2/", "https://user:pw@[fd00::1]:8443/api/x", "host",
     "https://user:pw@[fd00::1]:8443/api/x"},
    {"http://ctrl.example/v2/", "https://10.0.0.5:99999/x", "invalid", ""},
    {"http://ctrl.example/v2/", "https://[::1/x", "invalid", ""},
    {"http://ctrl.example/v2/", "http://ctrl.EXAMPLE/v2/a", "ok", "http://ctrl.example/v2/a"},
    {"http://ctrl.example/v2/", "http://ctrl.example:80/v2/a", "ok", "http://ctrl.example/v2/a"},
    {"http://ctrl.example/v2/", "x?a b#c d", "ok", "http://ctrl.example/v2/x?a%20b#c%20d"},
    {"http://ctrl.example/v2/", "a\tb\nc", "ok", "http://ctrl.example/v2/abc"},
    {"http://ctrl.example/v2/", "  sites  ", "ok", "http://ctrl.example/v2/sites"},
    {"http://ctrl.example/v2/", "/v2/./a", "ok", "http://ctrl.example/v2/a"},
    {"http://ctrl.example/v2/", "/v2/../v2/a", "ok", "http://ctrl.example/v2/a"},
    {"http://ctrl.example/v2/", "javascript:alert(1)", "host", "javascript:alert(1)"},
    {"http://ctrl.example/v2/", "https://xn--nxasmq6b.example/", "host", "https://xn--nxasmq6b.example/"},
    {"http://ctrl.example/v2/", "https://ΒΓ.example/v2/x", "host", "https://xn--nxac.example/v2/x"},
};

// Each row is checked twice, since confinement is only as good as the resolution below it. If the
// parser read a reference differently from the client that later sends it, a path could look
// confined here and still reach somewhere else.
TEST(Confine, AgreesWithTheWhatwgResolutionOfNode) {
    for (const auto& c : confine_cases) {
        // Adds the base and the reference to any failure message, as all rows share the same
        // checks.
        SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
        auto endpoint = Endpoint::generic(c.base);
        // The endpoint is dereferenced below, so a bad base has to stop the test here. An ASSERT
        // leaves the whole test, so the remaining rows would not run, whereas a failed EXPECT lets
        // the loop go on.
        ASSERT_THAT(endpoint, Succeeds());
        const std::string verdict = c.verdict;
        auto resolved = http::Url::parse(c.ref, &endpoint->base());
        if (verdict == "invalid") {
            EXPECT_FALSE(resolved.has_value());
        } else {
            ASSERT_THAT(resolved, Succeeds());
            // Refused references are compared as well. A wrong resolution that happened to be
            // refused would otherwise go unnoticed.
            EXPECT_EQ(resolved->href(), c.href);
        }
        // confine gets the raw reference rather than the URL resolved above, so it has to do its
        // own resolution, and its result is compared with the same expected text.
        auto confined = endpoint->confine(c.ref);
        // Stricter than the origin rule: credentials in the URL are refused even on the controller's origin.
        if (verdict == "ok" && std::string_view(c.ref).find('@') != std::string_view::npos) {
            EXPECT_THAT(confined, FailsWith(::testing::HasSubstr("credentials in a URL")));
            continue;
        }
        if (verdict == "ok") {
            ASSERT_THAT(confined, Succeeds());
            // The accepted URL must equal the resolved one in full, including its query and
            // fragment: confinement decides, but does not rewrite.
            EXPECT_EQ(confined->href(), c.href);
        } else {
            ASSERT_FALSE(confined.has_value());
            // Maps the verdict word to the error kind. Anything other than host or base falls
            // through to invalid_path, so a new verdict word in the table needs its own arm here.
            const auto expected = verdict == "host"   ? ApiErrorKind::escapes_host
                                  : verdict == "base" ? ApiErrorKind::escapes_base
                                                      : ApiErrorKind::invalid_path;
            EXPECT_EQ(confined.error().kind(), expected) << confined.error().message();
        }
    }
}

// The texts are compared in full because a user reads them to find out which boundary was crossed.
// Each kind of refusal has its own wording and shows different details.
TEST(Confine, RefusalsNameTheBaseAndBothOrigins) {
    auto endpoint = Endpoint::network_local("10.0.0.5");
    ASSERT_THAT(endpoint, Succeeds());
    // The reference resolves to /proxy/network/api/x. The message names the base that had to be
    // kept, not the path that was reached.
    EXPECT_THAT(endpoint->confine("../../api/x"),
                FailsWith("request path escapes the controller's API base `/proxy/network/integration/v1/`"));
    // Only the scheme differs, yet that makes another origin. Both origins are written with their
    // ports, 443 and 80, although neither was typed; without them the difference would be easier
    // to miss.
    EXPECT_THAT(endpoint->confine("http://10.0.0.5/proxy/network/integration/v1/x"),
                FailsWith("request escapes the controller host (endpoint https://10.0.0.5:443, resolved "
                          "http://10.0.0.5:80)"));
    // A mailto URL has no host or port that could be shown, so the resolved origin appears as
    // <opaque>.
    EXPECT_THAT(
        endpoint->confine("mailto:x"),
        FailsWith("request escapes the controller host (endpoint https://10.0.0.5:443, resolved <opaque>)"));
    // The opening bracket of the IPv6 address is never closed, so there is no resolved URL to
    // report. The message quotes the reference itself and adds the parser's reason.
    EXPECT_THAT(
        endpoint->confine("https://[::1/x"),
        FailsWith("request path `https://[::1/x` is not a valid URL reference: invalid IPv6 address"));
}

struct EndpointCase {
    // Decides how the field is read: as a controller host with an optional port, as a console id,
    // or as a complete base URL.
    ApiEndpointKind kind;
    // Raw user input, before trimming or checking. The site_manager row leaves it empty, since
    // that kind has a fixed base.
    const char* field;
    // One column serves both outcomes, because the error texts here begin with "invalid API
    // endpoint: " and cannot be mistaken for a URL.
    const char* expected;  // the base URL, or the error text
};

TEST(EndpointKinds, BuildTheirBasesOrRefuseWithTheirTexts) {
    using K = ApiEndpointKind;
    const EndpointCase cases[] = {
        {K::network_local, " 10.0.0.5 ", "https://10.0.0.5/proxy/network/integration/v1/"},
        {K::network_local, "10.0.0.5:8443", "https://10.0.0.5:8443/proxy/network/integration/v1/"},
        {K::network_local, "[FD00::1]:8443", "https://[fd00::1]:8443/proxy/network/integration/v1/"},
        {K::network_local, "Ctrl-01.LAN", "https://ctrl-01.lan/proxy/network/integration/v1/"},
        {K::network_local, "", "invalid API endpoint: invalid controller host ``"},
        {K::network_local, "ctrl local", "invalid API endpoint: invalid controller host `ctrl local`"},
        {K::network_local, "evil.com/x", "invalid API endpoint: invalid controller host `evil.com/x`"},
        {K::network_local, "u@evil.com", "invalid API endpoint: invalid controller host `u@evil.com`"},
        {K::network_local, "fd00::1",
         "invalid API endpoint: invalid controller host `fd00::1`: invalid port number"},
        {K::connector_proxy, " abc ",
         "https://api.ui.com/v1/connector/consoles/abc/proxy/network/integration/v1/"},
        {K::connector_proxy, "a_b", "invalid API endpoint: invalid console id `a_b`"},
        {K::connector_proxy, " a b ", "invalid API endpoint: invalid console id ` a b `"},
        {K::generic, "https://10.0.0.5/api", "https://10.0.0.5/api/"},
        {K::generic, "https://10.0.0.5/api/?x=1#f", "https://10.0.0.5/api/"},
        {K::generic, "http://ctrl:8080", "http://ctrl:8080/"},
        {K::generic, "ftp://10.0.0.5/", "invalid API endpoint: base URL must be http or https, got `ftp`"},
        {K::generic, "https://u:p@10.0.0.5/",
         "invalid API endpoint: base URL must not embed credentials (use the auth scheme)"},
        {K::generic, "", "invalid API endpoint: invalid base URL ``: relative URL without a base"},
        // A key in the query is never sent, nor shown in a refusal.
        {K::generic, "https://10.0.0.5/api/?api_key=K3y-canary", "https://10.0.0.5/api/"},
        {K::generic, "https://10.0.0.5:99999/api/?api_key=K3y-canary&v=2",
         "invalid API endpoint: invalid base URL "
         "`https://10.0.0.5:99999/api/?api_key=[REDACTED:url-query-secret]&v=2`: "
         "invalid port number"},
        {K::site_manager, "", "https://api.ui.com/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto endpoint = Endpoint::for_kind(c.kind, c.field);
        // Whether a row should succeed is not stored. If an endpoint is built where a refusal was
        // due, its URL is compared with the error text and the row fails, and the reverse case
        // fails in the same way.
        if (endpoint)
            EXPECT_EQ(endpoint->base().href(), c.expected);
        else
            EXPECT_EQ(endpoint.error().message(), c.expected);
    }
}

// The gate returns either ApiAllow with the resolved URL or ApiDeny with a reason. Both the method
// and the path must pass, so each is varied here while the other stays acceptable.
TEST(AgentGate, AllowsOnlyGetInsideTheBase) {
    auto endpoint = Endpoint::network_local("10.0.0.5");
    ASSERT_THAT(endpoint, Succeeds());
    // GET is recognised in any letter case, and the URL is the same for all three spellings.
    for (const char* method : {"GET", "get", "gEt"}) {
        auto d = evaluate_agent_get(*endpoint, method, "sites?limit=5");
        // Must come before std::get, which throws if the variant holds the other type. The same
        // holds for the ApiDeny check below.
        ASSERT_TRUE(std::holds_alternative<ApiAllow>(d)) << method;
        EXPECT_EQ(std::get<ApiAllow>(d).url.href(),
                  "https://10.0.0.5/proxy/network/integration/v1/sites?limit=5");
    }
    // HEAD is refused although it is a read, and GETS shows that a prefix is not enough. The
    // spaces in " GET" and "GET " are not trimmed here, unlike in ApiClient::send_human, which
    // accepts " GET ".
    for (const char* method : {"POST", "PUT", "DELETE", "HEAD", "GETS", " GET", "GET "}) {
        auto d = evaluate_agent_get(*endpoint, method, "sites");
        ASSERT_TRUE(std::holds_alternative<ApiDeny>(d)) << method;
        EXPECT_EQ(std::get<ApiDeny>(d).reason, "investigate-only: the agent may issue GET requests only");
    }
    // With an allowed method the path alone decides. These four leave the base, carry an encoded
    // slash, name another host and contain a semicolon, so the gate has to apply the same
    // confinement as the table above.
    for (const char* path : {"../../x", "a%2fb", "//evil/x", "a;b"})
        EXPECT_TRUE(std::holds_alternative<ApiDeny>(evaluate_agent_get(*endpoint, "GET", path))) << path;
}

}  // namespace
}  // namespace corvane::api

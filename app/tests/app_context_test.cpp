// The application context as the shell receives it: which pages the URL opener
// may hand to the browser and where the interface may connect, for a build that
// names a cloud service and for one that names none.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app/app_context.hpp"
#include "app/cloud/cloud_commands.hpp"
#include "app/cloud/cloud_state.hpp"
#include "app/commands.hpp"
#include "app/tests/recorded_events.hpp"
#include "cloud_client/testing/memory_token_store.hpp"
#include "rt/runtime.hpp"
#include "shell/opener.hpp"
#include "shell/plugins.hpp"

namespace corvane::app {
namespace {

// What the page hears when it asks the shell to open `url`.
std::expected<Json, Json> open_through_shell(const shell::UrlAllowList& allow, const std::string& url) {
    shell::PluginServices services;
    services.allow_list = &allow;
    std::optional<std::expected<Json, Json>> answer;
    shell::call_plugin(services, shell::PluginMessage{"opener", "open_url", Json{{"url", url}}},
                       [&](std::expected<Json, Json> r) { answer = std::move(r); });
    return answer.value_or(shell::failure("no answer"));
}

std::expected<Json, Json> refused(const std::string& url) {
    return shell::failure("opener.open_url not allowed for " + url);
}

// The sign-in URL the core hands the interface for a build with these origins.
std::string signin_url(const ServiceOrigins& origins) {
    auto store = std::make_shared<cloud_client::testing::MemoryTokenStore>();
    auto client =
        std::make_shared<cloud_client::CorvaneCloudClient>(origins.cloud_api, http::Client(), store);
    StateRegistry states;
    states.manage(std::make_shared<cloud::CloudState>(
        client, cloud::CloudOrigins{origins.cloud_api, origins.cloud_web}));
    test_support::Recorded events;
    AppHandle app_handle(events, [](int) {});
    rt::Runtime runtime(2, 1);
    std::promise<IpcResult> reply;
    IpcCall c;
    c.cmd = "cloud_signin_start";
    c.args = Json::object();
    c.responder = Responder([&](IpcResult r) { reply.set_value(std::move(r)); });
    EXPECT_TRUE(Dispatcher(command_table(), {&states, &app_handle, &runtime}).invoke_handler(std::move(c)));
    auto r = reply.get_future().get();
    runtime.shutdown();
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->get<std::string>() : std::string();
}

TEST(AppContext, TheSignInPageOfTheConfiguredOriginOpensAndNothingElse) {
    struct Case {
        ServiceOrigins origins;
        std::vector<std::string> also_allowed;  // besides the sign-in page
        std::vector<std::string> refused;
    };
    const Case cases[] = {
        {{"https://api.example.net", "https://example.net"},
         {"https://example.net/docs/quick-start", "https://API.Example.net:443/x",
          "mailto:support@example.net"},
         {"http://api.example.net/auth/desktop", "https://api.example.net:8443/",
          "https://api.example.net.evil.com/", "https://api.example.net@evil.com/",
          "https://evil.com/?https://api.example.net", "https://www.example.net/",
          "mailto:support@example.net?cc=evil@x.example", "mailto:someone@example.net"}},
        // A test build's loopback fake: plain HTTP, on that port only.
        {{"http://127.0.0.1:41234", ""},
         {},
         {"https://127.0.0.1:41234/", "http://127.0.0.1:41235/", "http://127.0.0.1/",
          "http://localhost:41234/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origins.cloud_api);
        const AppContext context = generated_context(c.origins);
        const shell::UrlAllowList allow(context.opener_allow_list);
        const std::string page = signin_url(c.origins);
        ASSERT_TRUE(page.starts_with(c.origins.cloud_api + "/auth/desktop?state=")) << page;
        EXPECT_TRUE(allow.allows(page)) << page;
        for (const auto& url : c.also_allowed) EXPECT_TRUE(allow.allows(url)) << url;
        for (const auto& url : c.refused) EXPECT_EQ(open_through_shell(allow, url), refused(url));
        // The interface may reach the service's API, as the policy's last directive.
        EXPECT_TRUE(context.content_security_policy.ends_with(
            "connect-src 'self' ipc: http://ipc.localhost " + c.origins.cloud_api))
            << context.content_security_policy;
    }
}

TEST(AppContext, ABuildWithoutAServiceNamesNoHostAndOpensNoPage) {
    const AppContext context = generated_context({});
    EXPECT_THAT(context.opener_allow_list, ::testing::IsEmpty());
    EXPECT_TRUE(context.content_security_policy.ends_with("connect-src 'self' ipc: http://ipc.localhost"))
        << context.content_security_policy;
    EXPECT_EQ(context.content_security_policy.find("https:"), std::string::npos);
    const shell::UrlAllowList allow(context.opener_allow_list);
    for (const std::string url : {"https://api.corvane.app/auth/desktop?state=x", "https://corvane.app/docs"})
        EXPECT_EQ(open_through_shell(allow, url), refused(url));
}

TEST(AppContext, APlainHttpOriginElsewhereIsNeverOpened) {
    // A mistyped build setting must not let the sign-in page travel in clear.
    const AppContext context = generated_context({"http://api.example.net", ""});
    const shell::UrlAllowList allow(context.opener_allow_list);
    const std::string url = "http://api.example.net/auth/desktop?state=x";
    EXPECT_EQ(open_through_shell(allow, url), refused(url));
}

}  // namespace
}  // namespace corvane::app

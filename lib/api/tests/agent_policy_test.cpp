/*
 * Runs tables of sample requests through agent_request_refusal, which returns a refusal text or an
 * empty optional when the request may go out. PAN-OS requests carry commands as XML, so the tests
 * supply show_only as the command policy and check separately how pan_os_cli_words turns such XML
 * into command-line words. The tables hold accepted rows beside refused ones, so a rule that
 * became too strict fails just as one that became too loose.
 */
#include "api/agent_policy.hpp"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

// Stands in for the PAN-OS command policy: show commands only.
bool show_only(std::string_view cli) {
    // The space makes "show" match as a whole word: "show system info" passes, while "showx" and a
    // bare "show" do not.
    return cli.starts_with("show ");
}

TEST(AgentApiPolicy, RequestsThatActAreRefusedOnEveryKind) {
    struct Case {
        const char* path;
        const char* query;  // null: none
        // False in each row of this table; the PAN-OS XML API has its own test below.
        bool pan_os;
        bool refused;
    };
    const Case cases[] = {
        // Plain reads pass.
        {"/proxy/network/api/s/default/stat/device", nullptr, false, false},
        {"/api/v1/sites", "limit=5&offset=10", false, false},
        {"/api/v1/devices", "name=core-1", false, false},
        // Method overrides, in the query, any case, encoded or not.
        {"/api/v1/sites/1", "_method=DELETE", false, true},
        {"/api/v1/sites/1", "X-HTTP-Method-Override=PUT", false, true},
        {"/api/v1/sites/1", "x%2Dhttp%2Dmethod=POST", false, true},
        {"/api/v1/sites/1", "a=1;_METHOD=patch", false, true},
        // Paths and queries that end the session or act.
        {"/api/logout", nullptr, false, true},
        {"/api/auth/Logout", nullptr, false, true},
        {"/api/s/default/cmd/devmgr/reboot", nullptr, false, true},
        {"/api/system/restart-now", nullptr, false, true},
        {"/api/config/commit", nullptr, false, true},
        {"/api/firmware/upgrade", nullptr, false, true},
        {"/api/v1/devices", "action=reboot", false, true},
        {"/api/v1/devices", "cmd=restart%20system", false, true},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> query;
        // A null query stays std::nullopt, since building a string_view from a null pointer is
        // undefined.
        if (c.query) query = c.query;
        const auto refusal = agent_request_refusal({c.path, query, c.pan_os}, show_only);
        EXPECT_EQ(refusal.has_value(), c.refused)
            << c.path << "?" << (c.query ? c.query : "") << " -> " << refusal.value_or("allowed");
    }
}

TEST(AgentApiPolicy, PanOsXmlApiReadsOnly) {
    struct Case {
        const char* query;
        bool refused;
    };
    // Values are judged after percent-decoding: the second row decodes to the same command as the
    // first, with a self-closed info element. A repeated type is refused although its first value
    // is op, so the outcome doesn't hang on which duplicate a device would honour.
    const Case cases[] = {
        {"type=op&cmd=<show><system><info></info></system></show>", false},
        {"type=op&cmd=%3Cshow%3E%3Csystem%3E%3Cinfo%2F%3E%3C%2Fsystem%3E%3C%2Fshow%3E", false},
        {"type=op&cmd=<show><interface>ethernet1/1</interface></show>", false},
        {"type=config&action=get&xpath=/config/devices", false},
        {"type=config&action=show", false},
        // Operational commands that act, or are not commands at all.
        {"type=op&cmd=<request><restart><system></system></restart></request>", true},
        {"type=op&cmd=<set><cli><pager>off</pager></cli></set>", true},
        {"type=op&cmd=<show><system><info/></system></show><request/>", true},
        {"type=op&cmd=<show a='1'><x/></show>", true},
        {"type=op&cmd=show system info", true},
        {"type=op", true},
        // Writes and other types.
        {"type=config&action=set&xpath=/x&element=<y/>", true},
        {"type=config&action=delete&xpath=/x", true},
        {"type=config", true},
        {"type=commit&cmd=<commit></commit>", true},
        {"type=keygen&user=admin&password=x", true},
        {"type=export&category=configuration", true},
        {"type=log&log-type=traffic", true},
        {"type=op&type=commit&cmd=<show><clock/></show>", true},
        {"cmd=<show><clock/></show>", true},
    };
    for (const auto& c : cases) {
        const auto refusal = agent_request_refusal({"/api/", std::string_view(c.query), true}, show_only);
        EXPECT_EQ(refusal.has_value(), c.refused) << c.query << " -> " << refusal.value_or("allowed");
    }
}

// Element names come out in document order, followed by any text inside them, so an interface
// element holding "all" gives "show interface all". Mismatched or unclosed tags, comments and
// empty input give nullopt rather than a partial command.
TEST(AgentApiPolicy, PanOsCommandWords) {
    EXPECT_EQ(pan_os_cli_words("<show><system><info></info></system></show>"), "show system info");
    EXPECT_EQ(pan_os_cli_words("<show><routing><route/></routing></show>"), "show routing route");
    EXPECT_EQ(pan_os_cli_words("<show><interface>all</interface></show>"), "show interface all");
    EXPECT_EQ(pan_os_cli_words("<show><x></y></show>"), std::nullopt);
    EXPECT_EQ(pan_os_cli_words("<show>"), std::nullopt);
    EXPECT_EQ(pan_os_cli_words("<!-- c --><show/>"), std::nullopt);
    EXPECT_EQ(pan_os_cli_words(""), std::nullopt);
}

}  // namespace
}  // namespace corvane::api

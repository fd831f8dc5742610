#pragma once

// What the agent's API request does, judged beyond its method and path: a
// GET can still act where a controller reads its query as a command (a
// method override, a PAN-OS XML API call, a path that logs out or reboots).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::api {

// Whether a PAN-OS operational command, written as CLI words
// ("show system info"), passes the PAN-OS command policy.
using CliJudge = std::function<bool(std::string_view cli)>;

struct AgentRequest {
    std::string_view path;                  // the resolved path
    std::optional<std::string_view> query;  // without the '?'
    // The controller's API writes through GET: PAN-OS's XML API.
    bool pan_os_xml = false;
};

// Why the request is refused, in words for the model and the user; nothing
// when it may be sent.
std::optional<std::string> agent_request_refusal(const AgentRequest& request, const CliJudge& pan_os_cli);

// The CLI words of a PAN-OS XML command: element names in nesting order,
// text as arguments (`<show><system><info/></system></show>` is "show system
// info"); nothing when the text is not such a command.
std::optional<std::string> pan_os_cli_words(std::string_view xml);

}  // namespace corvane::api

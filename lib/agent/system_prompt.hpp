#pragma once

// The agent's system prompt: four fixed sections, then the known API
// endpoints, the policies and the open sessions and captures as they are at
// the moment of each request. Equal inputs give byte-equal sections.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/capture.hpp"
#include "agent/llm/llm.hpp"
#include "agent/scrollback.hpp"
#include "policy/engine.hpp"

namespace corvane::agent {

enum class PromptSectionKind : std::uint8_t {
    tools = 0,
    mandate = 1,
    acceptable_use = 2,
    injection_guard = 3,
    policies = 4,
    api_endpoints = 5,
    open_sessions = 6,
};

struct PromptSection {
    std::string text;
    // A hint to providers that cache prompts: this section rarely changes.
    bool cacheable = false;
    PromptSectionKind kind = PromptSectionKind::tools;
};

struct SystemPrompt {
    // Always seven, in prompt order.
    std::vector<PromptSection> sections;

    llm::SystemPromptInput to_llm_input() const;
};

using PolicyList = std::vector<std::pair<Vendor, policy::PolicySummary>>;

SystemPrompt build_with_captures(const std::vector<SessionMeta>& sessions, const PolicyList& policies,
                                 const std::vector<CaptureMeta>& captures,
                                 std::string_view envelope_mark = {});

// The fixed sections; each ends with one line feed.
std::string_view tools_text();
std::string_view mandate_text();
std::string_view acceptable_use_text();
std::string_view injection_guard_text();

// The rendering steps of the sections built from the inputs.
std::string render_known_endpoints(const std::vector<SessionMeta>& sessions);
// `shown` in the order to write; `without_policy` are vendors of open sessions
// that no policy covers.
std::string render_policy_summary(const std::vector<const std::pair<Vendor, policy::PolicySummary>*>& shown,
                                  const std::vector<Vendor>& without_policy);
void write_regex_list(std::string& out, std::string_view label, const std::vector<std::string>& patterns);
std::string render_open_sessions(const std::vector<SessionMeta>& sessions);
std::string render_open_captures(const std::vector<CaptureMeta>& captures);

}  // namespace corvane::agent

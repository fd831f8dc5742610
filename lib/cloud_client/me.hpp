#pragma once

// The account record the service reports at GET /me, read strictly and written
// back to the interface with the same member names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace corvane::cloud_client {

struct Usage {
    std::int64_t period_start = 0;
    std::int64_t total_input_tokens = 0;
    std::int64_t total_output_tokens = 0;
    std::int64_t percent_of_budget = 0;
    std::int64_t period_provider_cost_microdollars = 0;
};

struct Notice {
    std::string id;
    std::string type;
    std::string severity;
    std::string title;
    std::string body;
    std::int64_t created_at = 0;
};

struct OrgInfo {
    std::string org_id;
    std::string name;
    std::string role;
};

struct MeResponse {
    std::string user_id;
    std::string org_id;
    Usage usage;
    std::optional<std::int64_t> spend_pause_until;
    std::vector<Notice> notices;
    OrgInfo org;
    bool requires_terms_acceptance = false;
    std::string terms_version;
    std::string terms_url;
    std::string privacy_url;
};

// The role of an organisation that names none.
std::string default_owner_role();

// Nothing when the body breaks the reading rules.
std::optional<MeResponse> decode_me(std::string_view body);
Json to_json(const MeResponse& me);

}  // namespace corvane::cloud_client

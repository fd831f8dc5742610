/*
 * Turns the JSON text of an account record into a MeResponse, and a MeResponse back into JSON.
 * decode_me parses the text once, while a callback tracks the nesting to catch repeated members,
 * then reads the finished document through Reader and the read_ functions. Any broken rule gives
 * nullopt, so a caller never gets a half-filled record. Members that no rule names are passed
 * over, whatever their type.
 */
#include "cloud_client/me.hpp"

#include <set>
#include <utility>

namespace corvane::cloud_client {

namespace {

// A member the reading rules list, by its place: "/usage/period_start",
// "/notices/*/id". A listed member given twice fails the record; the parser
// would otherwise keep the last one silently.
const std::set<std::string, std::less<>>& listed_paths() {
    // Built once, on first use. A new member that decode_me reads needs its path here too, or a
    // repeated one would go through with its last value. Whole objects are listed as well as their
    // members, because two "usage" objects repeat no key inside either of them.
    static const std::set<std::string, std::less<>> paths = {
        "/user_id",
        "/org_id",
        "/usage",
        "/spend_pause_until",
        "/notices",
        "/org",
        "/requires_terms_acceptance",
        "/terms_version",
        "/terms_url",
        "/privacy_url",
        "/usage/period_start",
        "/usage/total_input_tokens",
        "/usage/total_output_tokens",
        "/usage/percent_of_budget",
        "/usage/period_provider_cost_microdollars",
        "/notices/*/id",
        "/notices/*/type",
        "/notices/*/severity",
        "/notices/*/title",
        "/notices/*/body",
        "/notices/*/created_at",
        "/org/org_id",
        "/org/name",
        "/org/role",
    };
    return paths;
}

struct Frame {
    bool object = false;
    // Each object starts with an empty set, so two notices may both have an "id" while one notice
    // with two is caught.
    std::set<std::string> keys;
    std::string key;  // the member being read
};

// Reads typed members of one object, which must outlive it, since only a reference is held. An
// absent member fails only when required, and leaves the target as it was. A present one of the
// wrong type, null included, fails even when optional.
class Reader {
public:
    explicit Reader(const JsonInput& object) : m_object(object) {}

    const JsonInput* member(const char* name) const {
        auto it = m_object.find(name);
        return it == m_object.end() ? nullptr : &*it;
    }
    bool text(const char* name, std::string& out, bool required) const {
        const JsonInput* v = member(name);
        if (!v) return !required;
        if (!v->is_string()) return false;
        out = v->get<std::string>();
        return true;
    }
    bool integer(const char* name, std::int64_t& out, bool required) const {
        const JsonInput* v = member(name);
        if (!v) return !required;
        return read_integer(*v, out);
    }
    static bool read_integer(const JsonInput& v, std::int64_t& out) {
        // is_number_integer is also true for unsigned values, so they are left out here and
        // range-checked below. The parser stores 5 as unsigned and -5 as signed;
        // 9223372036854775808 is one above INT64_MAX and is refused, as is 5.0.
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            out = v.get<std::int64_t>();
            return true;
        }
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
            out = static_cast<std::int64_t>(u);
            return true;
        }
        return false;
    }

private:
    const JsonInput& m_object;
};

bool read_usage(const JsonInput& v, Usage& out) {
    if (!v.is_object()) return false;
    Reader r(v);
    // The chain stops at the first failure and may leave earlier fields filled; decode_me then
    // drops the whole record. Only the provider cost may be missing, and it stays 0.
    return r.integer("period_start", out.period_start, true) &&
           r.integer("total_input_tokens", out.total_input_tokens, true) &&
           r.integer("total_output_tokens", out.total_output_tokens, true) &&
           r.integer("percent_of_budget", out.percent_of_budget, true) &&
           r.integer("period_provider_cost_microdollars", out.period_provider_cost_microdollars, false);
}

bool read_notice(const JsonInput& v, Notice& out) {
    if (!v.is_object()) return false;
    Reader r(v);
    return r.text("id", out.id, true) && r.text("type", out.type, true) &&
           r.text("severity", out.severity, true) && r.text("title", out.title, true) &&
           r.text("body", out.body, true) && r.integer("created_at", out.created_at, true);
}

bool read_org(const JsonInput& v, OrgInfo& out) {
    if (!v.is_object()) return false;
    Reader r(v);
    // Set before the read, because text leaves its target alone when an optional member is absent.
    // A role given as "" still replaces it.
    out.role = default_owner_role();
    return r.text("org_id", out.org_id, true) && r.text("name", out.name, true) &&
           r.text("role", out.role, false);
}

}  // namespace

std::string default_owner_role() {
    return "owner";
}

std::optional<MeResponse> decode_me(std::string_view body) {
    std::vector<Frame> frames;
    bool duplicate = false;
    auto path_of = [&](std::size_t depth) {
        std::string path;
        for (std::size_t i = 0; i < depth; ++i) path += frames[i].object ? "/" + frames[i].key : "/*";
        return path;
    };
    JsonInput::parser_callback_t watch = [&](int, JsonInput::parse_event_t event, JsonInput& parsed) {
        switch (event) {
            case JsonInput::parse_event_t::object_start:
                frames.push_back({true, {}, {}});
                break;
            case JsonInput::parse_event_t::array_start:
                frames.push_back({false, {}, {}});
                break;
            case JsonInput::parse_event_t::object_end:
            case JsonInput::parse_event_t::array_end:
                if (!frames.empty()) frames.pop_back();
                break;
            case JsonInput::parse_event_t::key:
                if (!frames.empty()) {
                    Frame& top = frames.back();
                    top.key = parsed.get<std::string>();
                    // top.key is set first because path_of reads it. The path is built only for a
                    // repeated key, and a repeat outside the listed paths is let through.
                    if (!top.keys.insert(top.key).second && listed_paths().contains(path_of(frames.size())))
                        duplicate = true;
                }
                break;
            default:
                break;
        }
        return true;
    };
    // The last argument turns exceptions off, so malformed text comes back as a discarded value,
    // which the next line tests.
    const JsonInput v = JsonInput::parse(body, watch, false);
    if (v.is_discarded() || duplicate || !v.is_object()) return std::nullopt;

    MeResponse me;
    Reader r(v);
    if (!r.text("user_id", me.user_id, true) || !r.text("org_id", me.org_id, true)) return std::nullopt;
    const JsonInput* usage = r.member("usage");
    if (!usage || !read_usage(*usage, me.usage)) return std::nullopt;
    // Null and absent both mean no pause; any other value must be an integer.
    if (const JsonInput* pause = r.member("spend_pause_until"); pause && !pause->is_null()) {
        std::int64_t until = 0;
        if (!Reader::read_integer(*pause, until)) return std::nullopt;
        me.spend_pause_until = until;
    }
    if (const JsonInput* notices = r.member("notices")) {
        if (!notices->is_array()) return std::nullopt;
        for (const auto& item : *notices) {
            Notice n;
            if (!read_notice(item, n)) return std::nullopt;
            me.notices.push_back(std::move(n));
        }
    }
    // An absent org is accepted, but null is not, since read_org demands an object.
    if (const JsonInput* org = r.member("org"); org && !read_org(*org, me.org)) return std::nullopt;
    if (const JsonInput* terms = r.member("requires_terms_acceptance")) {
        if (!terms->is_boolean()) return std::nullopt;
        me.requires_terms_acceptance = terms->get<bool>();
    }
    if (!r.text("terms_version", me.terms_version, false) || !r.text("terms_url", me.terms_url, false) ||
        !r.text("privacy_url", me.privacy_url, false))
        return std::nullopt;
    return me;
}

Json to_json(const MeResponse& me) {
    Json notices = Json::array();
    for (const auto& n : me.notices)
        notices.push_back(Json{{"id", n.id},
                               {"type", n.type},
                               {"severity", n.severity},
                               {"title", n.title},
                               {"body", n.body},
                               {"created_at", n.created_at}});
    // Members that were absent on reading are written with the values they hold by default, and an
    // unset pause as null, which decode_me accepts again.
    return Json{
        {"user_id", me.user_id},
        {"org_id", me.org_id},
        {"usage", Json{{"period_start", me.usage.period_start},
                       {"total_input_tokens", me.usage.total_input_tokens},
                       {"total_output_tokens", me.usage.total_output_tokens},
                       {"percent_of_budget", me.usage.percent_of_budget},
                       {"period_provider_cost_microdollars", me.usage.period_provider_cost_microdollars}}},
        {"spend_pause_until", me.spend_pause_until ? Json(*me.spend_pause_until) : Json(nullptr)},
        {"notices", std::move(notices)},
        {"org", Json{{"org_id", me.org.org_id}, {"name", me.org.name}, {"role", me.org.role}}},
        {"requires_terms_acceptance", me.requires_terms_acceptance},
        {"terms_version", me.terms_version},
        {"terms_url", me.terms_url},
        {"privacy_url", me.privacy_url},
    };
}

}  // namespace corvane::cloud_client

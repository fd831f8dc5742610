/*
 * Builds the client's errors, renders them as text and derives them from failed replies. Each
 * error has a kind that decides which of its fields carry data; the factories fill those fields,
 * and message and debug switch on the same kind to read them back. Failures arrive by two routes:
 * from_send for a request without a response, and error_for_status for a reply with a failing
 * status. A new kind needs a case in kind_name and message, and one in debug if it carries data.
 */
#include "cloud_client/error.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace corvane::cloud_client {

namespace {

// text returns a reference, so errors without text need a string that outlives the call.
const std::string empty_text;

// The switch has no default, so a compiler with the usual warnings can point out a kind that was
// left out. The final return covers only values outside the enumeration.
constexpr std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::http:
            return "Http";
        case ErrorKind::tls_trust:
            return "TlsTrust";
        case ErrorKind::status:
            return "Status";
        case ErrorKind::quota_exceeded:
            return "QuotaExceeded";
        case ErrorKind::rate_limited:
            return "RateLimited";
        case ErrorKind::spend_paused:
            return "SpendPaused";
        case ErrorKind::model_not_allowed:
            return "ModelNotAllowed";
        case ErrorKind::auth_expired:
            return "AuthExpired";
        case ErrorKind::not_signed_in:
            return "NotSignedIn";
        case ErrorKind::keychain:
            return "Keychain";
        case ErrorKind::invalid_response:
            return "InvalidResponse";
        case ErrorKind::internal:
            return "Internal";
    }
    return "Unknown";
}

std::string quoted_or_none(const std::optional<std::string>& value) {
    return value ? "Some(" + core::quote_text(*value) + ")" : "None";
}

}  // namespace

// The certificate case is split off first because it has a kind and message of its own; the
// details of the failure are not kept for it.
Error Error::from_send(http::HttpError failure) {
    // The HTTP layer flattens libcurl's cause chain into this one flag.
    if (failure.is_certificate_rejected()) return tls_trust();
    return http(std::move(failure));
}

Error Error::status(std::uint16_t status, std::string body) {
    Error e(ErrorKind::status, std::move(body));
    e.m_status = status;
    return e;
}

// The reason shares m_optional_text with the pause time of spend_paused, so reason and
// paused_until return the same field. Callers must check the kind to know which one they hold.
Error Error::quota_exceeded(std::optional<std::string> reason) {
    Error e(ErrorKind::quota_exceeded);
    e.m_optional_text = std::move(reason);
    return e;
}

Error Error::rate_limited(std::optional<std::uint64_t> retry_after_seconds) {
    Error e(ErrorKind::rate_limited);
    e.m_retry_after = retry_after_seconds;
    return e;
}

Error Error::spend_paused(std::optional<std::string> paused_until) {
    Error e(ErrorKind::spend_paused);
    e.m_optional_text = std::move(paused_until);
    return e;
}

Error Error::model_not_allowed(std::vector<std::string> allowed_models) {
    Error e(ErrorKind::model_not_allowed);
    e.m_allowed_models = std::move(allowed_models);
    return e;
}

// The variant holds a string only for kinds built with text. For an http error it holds the
// HttpError, so this gives the empty string and not the failure's message.
const std::string& Error::text() const noexcept {
    const auto* text = std::get_if<std::string>(&m_data);
    return text ? *text : empty_text;
}

// Short text for display. Some data is left out: the retry delay, the pause time and the allowed
// models appear only in debug and the accessors.
std::string Error::message() const {
    switch (m_kind) {
        case ErrorKind::http:
            return fmt::format("HTTP transport error: {}", http_error() ? http_error()->message() : "");
        case ErrorKind::tls_trust:
            return "TLS certificate not trusted (tls_trust)";
        // The body is shown only as a cleaned, shortened snippet. Without one the colon is dropped
        // too, so a 502 with no body reads "Cloud returned status 502".
        case ErrorKind::status: {
            std::string snippet = body_snippet(text());
            return snippet.empty() ? fmt::format("Cloud returned status {}", m_status)
                                   : fmt::format("Cloud returned status {}: {}", m_status, snippet);
        }
        case ErrorKind::quota_exceeded:
            return fmt::format("Cloud quota exceeded: budget_exceeded ({})",
                               m_optional_text.value_or("unspecified"));
        case ErrorKind::rate_limited:
            return "Cloud rate limit hit: rate_limit_exceeded";
        case ErrorKind::spend_paused:
            return "Cloud spend pause active: spend_paused";
        case ErrorKind::model_not_allowed:
            return "Cloud rejected model: model_not_allowed";
        case ErrorKind::auth_expired:
            return "Authentication required \u2014 please sign in again";
        case ErrorKind::not_signed_in:
            return "Not signed in \u2014 complete the sign-in flow first";
        case ErrorKind::keychain:
            return fmt::format("Keychain error: {}", text());
        case ErrorKind::invalid_response:
            return fmt::format("Invalid response shape: {}", text());
        case ErrorKind::internal:
            return fmt::format("Internal client error: {}", text());
    }
    return {};
}

// Unlike message, this includes the complete body of a status error, quoted but not shortened. A
// rate limit with a delay of 30 reads "RateLimited { retry_after_seconds: Some(30) }", and one
// without a delay shows None.
std::string Error::debug() const {
    const std::string_view name = kind_name(m_kind);
    switch (m_kind) {
        case ErrorKind::http:
            return fmt::format("{}({})", name, core::quote_text(http_error() ? http_error()->message() : ""));
        case ErrorKind::status:
            return fmt::format("{} {{ status: {}, body: {} }}", name, m_status, core::quote_text(text()));
        case ErrorKind::quota_exceeded:
            return fmt::format("{} {{ reason: {} }}", name, quoted_or_none(m_optional_text));
        case ErrorKind::rate_limited:
            return fmt::format("{} {{ retry_after_seconds: {} }}", name,
                               m_retry_after ? fmt::format("Some({})", *m_retry_after) : "None");
        case ErrorKind::spend_paused:
            return fmt::format("{} {{ paused_until: {} }}", name, quoted_or_none(m_optional_text));
        case ErrorKind::model_not_allowed: {
            std::string models;
            for (const auto& model : m_allowed_models) {
                // The separator depends on the text built so far, so it appears between entries
                // and not before the first.
                if (!models.empty()) models += ", ";
                models += core::quote_text(model);
            }
            return fmt::format("{} {{ allowed_models: [{}] }}", name, models);
        }
        case ErrorKind::keychain:
        case ErrorKind::invalid_response:
        case ErrorKind::internal:
            return fmt::format("{}({})", name, core::quote_text(text()));
        // The remaining kinds, such as auth_expired, carry no data, so the name alone is complete.
        default:
            return std::string(name);
    }
}

// The code in the body decides the kind, not the HTTP status. A 402 with
// {"error":"budget_exceeded","reason":"monthly"} becomes quota_exceeded with the reason "monthly",
// and its status_code is 0 because the status is kept only by the status kind. Bodies that are not
// a JSON object, or have no string under "error", become a plain status error.
Error error_for_status(std::uint16_t status, std::string body) {
    // Parsing does not throw on bad input and leaves the body intact, so the fallbacks can still
    // move the original text into the error.
    const JsonInput value = JsonInput::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return Error::status(status, std::move(body));
    const auto code = value.find("error");
    if (code == value.end() || !code->is_string()) return Error::status(status, std::move(body));
    const auto& name = code->get_ref<const std::string&>();
    // Returns a pointer into the parsed value, or null when the key is absent. A key set to JSON
    // null is still found, so the cases below check the type as well.
    auto member = [&](const char* key) -> const JsonInput* {
        const auto it = value.find(key);
        return it == value.end() ? nullptr : &*it;
    };

    if (name == "spend_paused") {
        std::optional<std::string> until;
        // A value that is not a string is kept as its JSON text, so the number 1700 becomes
        // "1700". Null counts as absent.
        if (const auto* v = member("paused_until"); v && !v->is_null())
            until = v->is_string() ? v->get<std::string>() : v->dump();
        return Error::spend_paused(std::move(until));
    }
    if (name == "budget_exceeded") {
        // A reason of another type is dropped, and message then shows "unspecified".
        const auto* v = member("reason");
        return Error::quota_exceeded(v && v->is_string() ? std::optional(v->get<std::string>())
                                                         : std::nullopt);
    }
    if (name == "model_not_allowed") {
        std::vector<std::string> models;
        // Entries that are not strings are skipped: ["a", 5, "b"] gives two models. A missing or
        // mistyped list gives an empty one, and the kind stays model_not_allowed.
        if (const auto* v = member("allowed_models"); v && v->is_array())
            for (const auto& item : *v)
                if (item.is_string()) models.push_back(item.get<std::string>());
        return Error::model_not_allowed(std::move(models));
    }
    if (name == "rate_limit_exceeded") {
        // A delay of 30 is kept, while -1, 1.5 or "30" leave it empty. The error is a rate limit
        // in each case.
        const auto* v = member("retry_after_seconds");
        std::optional<std::uint64_t> seconds;
        // Only a non-negative integer counts: no fractions, strings or signs.
        if (v && v->is_number_unsigned()) seconds = v->get<std::uint64_t>();
        return Error::rate_limited(seconds);
    }
    // An unknown code keeps both the status and the full body, so nothing the service said is
    // lost.
    return Error::status(status, std::move(body));
}

std::string body_snippet(std::string_view body) {
    return http::clean_server_text(body, 200);
}

}  // namespace corvane::cloud_client

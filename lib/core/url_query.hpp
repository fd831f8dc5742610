#pragma once

// Credentials in a URL's query: which parameters carry one, and the URL with
// their values replaced by a marker, for every place a URL is shown.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

// A query parameter whose value is a credential ("token", "api_key", "pass"
// and their kin), compared with its case folded and "-", "_" and "." left out.
bool secret_query_parameter(std::string_view name);

// The names, as written, of the URL's query parameters that carry a value and
// name a credential, in query order.
std::vector<std::string> secret_query_parameters(std::string_view url);

// The URL with the values of those parameters replaced by
// "[REDACTED:url-query-secret]"; the rest, a fragment included, as it was.
std::string mask_query(std::string_view url);

}  // namespace corvane::core

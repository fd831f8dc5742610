#pragma once

// The headless driver's reply lines:
//   {"id":<id>,"ok":<value>} or {"id":<id>,"err":"<message>"}
// written compactly, UTF-8 kept as is and invalid bytes replaced. A value that
// writes its own text goes out between ok_line_head and ok_line_tail, from its
// own buffer, and gives the same bytes as reply_line.

#include <string>
#include <string_view>

#include "app/ipc/dispatch.hpp"

namespace corvane::app {

inline std::string reply_line_dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline std::string reply_line(const Json& id, const IpcResult& result) {
    if (result) return R"({"id":)" + reply_line_dump(id) + R"(,"ok":)" + reply_line_dump(*result) + "}";
    return R"({"id":)" + reply_line_dump(id) + R"(,"err":)" + reply_line_dump(Json(result.error())) + "}";
}

// `{"id":<id>,"ok":`
inline std::string ok_line_head(const Json& id) {
    return R"({"id":)" + reply_line_dump(id) + R"(,"ok":)";
}

// The end of a successful reply and of its line.
inline constexpr std::string_view ok_line_tail = "}\n";

}  // namespace corvane::app

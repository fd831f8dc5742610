/*
 * Sorts one channel message by its type at compile time and moves any bytes into the outcome,
 * keeping no state between calls.
 */
#include "ssh/dispatch.hpp"

#include <type_traits>
#include <utility>

namespace corvane::ssh::session {

Outcome dispatch(ChannelMessage message) {
    return std::visit(
        [](auto&& m) -> Outcome {
            using M = std::decay_t<decltype(m)>;
            // The type number of ExtendedData is dropped here, so the reader can't tell it from
            // Data afterwards. A message type not named in this chain ends as Ignored.
            if constexpr (std::is_same_v<M, message::Data> || std::is_same_v<M, message::ExtendedData>)
                return outcome::Data{std::move(m.bytes)};
            else if constexpr (std::is_same_v<M, message::Eof> || std::is_same_v<M, message::Close>)
                return outcome::Closed{};
            else if constexpr (std::is_same_v<M, message::ExitStatus>)
                return outcome::ExitStatus{m.code};
            else
                return outcome::Ignored{};
        },
        std::move(message));
}

}  // namespace corvane::ssh::session

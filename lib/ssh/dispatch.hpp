#pragma once

// What a shell's reader does with each message of its channel.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "terminal/output.hpp"

namespace corvane::ssh::session {

using terminal::Chunk;

// The channel messages a shell's reader can meet.
namespace message {
struct Data {
    Chunk bytes;
};
struct ExtendedData {  // standard error
    Chunk bytes;
    std::uint32_t type = 1;
};
struct Eof {};
struct Close {};
struct ExitStatus {
    std::uint32_t code = 0;
};
struct ExitSignal {
    std::string signal;
    bool core_dumped = false;
    std::string error_message;
};
struct WindowAdjust {
    std::uint32_t bytes = 0;
};
struct Success {};
struct Failure {};
struct Request {
    std::string name;
};
}  // namespace message

using ChannelMessage = std::variant<message::Data, message::ExtendedData, message::Eof, message::Close,
                                    message::ExitStatus, message::ExitSignal, message::WindowAdjust,
                                    message::Success, message::Failure, message::Request>;

// What the reader does with a message.
namespace outcome {
struct Data {
    Chunk bytes;
};
struct Closed {};
struct ExitStatus {
    std::uint32_t code = 0;
};
struct Ignored {};
}  // namespace outcome

using Outcome = std::variant<outcome::Data, outcome::Closed, outcome::ExitStatus, outcome::Ignored>;

// Standard output and standard error alike become data (the chunk is passed
// on, not copied); end-of-file and close end the reader; everything else is
// ignored.
Outcome dispatch(ChannelMessage message);

}  // namespace corvane::ssh::session

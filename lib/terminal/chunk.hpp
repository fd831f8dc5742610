#pragma once

// One read of a terminal carrier (an SSH shell, a serial console, a local
// shell) as its output broadcast hands it to every subscriber: the tab's
// output bridge, the session log, the agent's command executor.

#include <memory>
#include <string>

#include "rt/broadcast.hpp"

namespace corvane::terminal {

using Chunk = std::shared_ptr<const std::string>;
using OutputReceiver = rt::Broadcast<Chunk>::Receiver;

}  // namespace corvane::terminal

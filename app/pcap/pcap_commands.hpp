#pragma once

// The capture pane's IPC commands over the registry of open captures.

#include <vector>

#include "app/ipc/dispatch.hpp"

namespace corvane::app::pcap {

void add_pcap_commands(std::vector<Command>& c);

}  // namespace corvane::app::pcap

#pragma once

// Watches the USB serial ports: a thread of its own enumerates them once a
// second and publishes every port that appeared or went away.

#include <chrono>
#include <memory>
#include <vector>

#include "console/ports.hpp"
#include "console/types.hpp"
#include "rt/broadcast.hpp"

namespace corvane::console {

struct HotplugOptions {
    PortListOptions ports;
    std::chrono::milliseconds interval{1000};
};

class HotplugWatcher {
public:
    struct Shared;

    HotplugWatcher(HotplugWatcher&&) noexcept = default;
    HotplugWatcher& operator=(HotplugWatcher&&) noexcept = default;
    // Stops the poller at its next wake; the application keeps its watcher for
    // its whole life, so only tests get here.
    ~HotplugWatcher();

    // The ports of the last enumeration that changed anything (empty before
    // the first one).
    std::vector<SerialPortInfo> current() const;
    // Changes published from now on; a receiver 64 behind loses the oldest.
    rt::Broadcast<HotplugEvent>::Receiver subscribe() const { return m_events.subscribe(); }

private:
    friend HotplugWatcher start(HotplugOptions options);
    HotplugWatcher(rt::Broadcast<HotplugEvent>::Sender events, std::shared_ptr<Shared> shared)
        : m_events(std::move(events)), m_shared(std::move(shared)) {}

    rt::Broadcast<HotplugEvent>::Sender m_events;
    std::shared_ptr<Shared> m_shared;
};

inline constexpr std::size_t hotplug_capacity = 64;

// Starts the poller thread and returns at once.
HotplugWatcher start(HotplugOptions options = {});

// Removed for each old port whose path is gone, in old order, then Added for
// each new path, in new order. Ports are compared by path alone.
std::vector<HotplugEvent> diff_ports(const std::vector<SerialPortInfo>& old_list,
                                     const std::vector<SerialPortInfo>& new_list);

}  // namespace corvane::console

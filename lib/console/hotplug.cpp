/*
 * Polls the serial ports on a detached thread and broadcasts the differences between one listing
 * and the next. start() creates the shared state and the thread; run_poller then compares each new
 * listing with the stored snapshot through diff_ports, sends the changes and replaces the
 * snapshot. The watcher reads that snapshot under its mutex and ends the thread through the stop
 * flag.
 */
#include "console/hotplug.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.hpp"

namespace corvane::console {

// Owned jointly by the watcher and the poller, so the detached thread still has valid state after
// the watcher is destroyed.
struct HotplugWatcher::Shared {
    std::mutex snapshot_mutex;
    std::vector<SerialPortInfo> snapshot;

    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stop = false;
};

namespace {

bool contains_path(const std::vector<SerialPortInfo>& list, const std::string& path) {
    return std::any_of(list.begin(), list.end(),
                       [&](const SerialPortInfo& p) { return p.port_path == path; });
}

void run_poller(HotplugOptions options, rt::Broadcast<HotplugEvent>::Sender events,
                std::shared_ptr<HotplugWatcher::Shared> shared) {
    // A failed enumeration says nothing about the cables: it is skipped rather
    // than read as "every cable gone", which would report each one removed and
    // added again a second later.
    if (auto first = enumerate_ports(options.ports)) {
        // The first listing is a baseline and sends no events. If it fails, the snapshot stays
        // empty and the next successful listing reports its ports as added.
        std::lock_guard lock(shared->snapshot_mutex);
        shared->snapshot = filter_cables(std::move(*first));
    } else {
        CORVANE_LOG_WARN("console", "port enumeration failed", field("e", first.error()));
    }
    for (;;) {
        {
            std::unique_lock lock(shared->stop_mutex);
            // Returns the flag's value: true ends the thread, false means the interval has passed.
            // Testing the flag also covers a stop set before the wait began and spurious wakes.
            if (shared->stop_cv.wait_for(lock, options.interval, [&] { return shared->stop; })) return;
        }
        auto found = enumerate_ports(options.ports);
        if (!found) {
            CORVANE_LOG_WARN("console", "port enumeration failed", field("e", found.error()));
            continue;
        }
        auto new_list = filter_cables(std::move(*found));
        std::vector<SerialPortInfo> old_list;
        {
            // Copied so that the comparison runs without the lock; only this thread writes the
            // snapshot, so the copy cannot go stale.
            std::lock_guard lock(shared->snapshot_mutex);
            old_list = shared->snapshot;
        }
        auto changes = diff_ports(old_list, new_list);
        if (changes.empty()) continue;
        for (auto& ev : changes) {
            // Logged before the send, which moves the event away.
            CORVANE_LOG_DEBUG("console", "hotplug", field("ev", debug_string(ev)));
            events.send(std::move(ev));
        }
        std::lock_guard lock(shared->snapshot_mutex);
        shared->snapshot = std::move(new_list);
    }
}

}  // namespace

// Old paths {A, B} against new paths {B, C} give removed A, then added C; B yields nothing.
std::vector<HotplugEvent> diff_ports(const std::vector<SerialPortInfo>& old_list,
                                     const std::vector<SerialPortInfo>& new_list) {
    std::vector<HotplugEvent> out;
    for (const auto& p : old_list)
        if (!contains_path(new_list, p.port_path)) out.push_back({HotplugEvent::Kind::removed, p});
    for (const auto& p : new_list)
        if (!contains_path(old_list, p.port_path)) out.push_back({HotplugEvent::Kind::added, p});
    return out;
}

HotplugWatcher::~HotplugWatcher() {
    // A moved-from watcher has no shared state, and the poller belongs to the watcher it was moved
    // into.
    if (!m_shared) return;
    std::lock_guard lock(m_shared->stop_mutex);
    m_shared->stop = true;
    m_shared->stop_cv.notify_all();
}

std::vector<SerialPortInfo> HotplugWatcher::current() const {
    std::lock_guard lock(m_shared->snapshot_mutex);
    return m_shared->snapshot;
}

HotplugWatcher start(HotplugOptions options) {
    auto [tx, rx] = rt::Broadcast<HotplugEvent>::channel(hotplug_capacity);
    auto shared = std::make_shared<HotplugWatcher::Shared>();
    std::thread poller;
    try {
        // The thread gets its own copies of tx and shared; the originals are moved into the
        // watcher below.
        poller = std::thread(run_poller, std::move(options), tx, shared);
    } catch (const std::system_error&) {
        // Start-up cannot go on without it.
        std::fputs("spawn hotplug poller thread\n", stderr);
        std::abort();
    }
    // Linux keeps 15 bytes of a thread name.
    pthread_setname_np(poller.native_handle(), "corvane-console");
    poller.detach();
    return HotplugWatcher(std::move(tx), std::move(shared));
}

}  // namespace corvane::console

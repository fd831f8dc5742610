#pragma once

// The open packet captures: each an opened file with its one-pass index and
// findings, read-only once built and shared by handle, so a view or an agent
// query that holds one finishes even after the capture is closed.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capture.hpp"
#include "app/ipc/state_registry.hpp"
#include "core/json.hpp"
#include "pcap/findings.hpp"
#include "pcap/index.hpp"
#include "pcap/reader.hpp"

namespace corvane::app::pcap {

inline constexpr std::size_t max_open_captures = 8;
inline constexpr std::string_view disabled_text = "packet capture is disabled on this installation";

struct OpenCapture {
    std::string id;
    corvane::pcap::CaptureFile file;
    corvane::pcap::CaptureIndex index;
    std::vector<corvane::pcap::Finding> findings;
    bool live = false;

    agent::CaptureMeta meta() const;
};

using CaptureHandle = std::shared_ptr<const OpenCapture>;

// One recording capture (live_capture.hpp).
struct LiveCapture;

class PcapState {
public:
    static constexpr std::string_view state_name = "PcapState";

    void insert(OpenCapture capture);
    CaptureHandle get(std::string_view id) const;
    std::vector<CaptureHandle> open_in_order() const;
    void remove(std::string_view id);
    std::size_t count() const;

    // The recording captures, by capture id.
    void insert_live(std::string id, std::shared_ptr<LiveCapture> capture);
    std::shared_ptr<LiveCapture> take_live(std::string_view id);
    std::vector<std::string> live_ids() const;

private:
    mutable std::mutex m_captures_mutex;
    std::map<std::string, CaptureHandle, std::less<>> m_captures;
    mutable std::mutex m_order_mutex;
    std::vector<std::string> m_order;
    mutable std::mutex m_live_mutex;
    std::map<std::string, std::shared_ptr<LiveCapture>, std::less<>> m_live;
};

std::shared_ptr<PcapState> install(StateRegistry& states);

// The capture switch, read afresh on every call.
bool capture_enabled();
std::expected<void, std::string> ensure_room(const PcapState& state);
std::string unknown_capture_text(std::string_view id);

// Opens, indexes and diagnoses the file. Blocking: run it on the blocking pool.
std::expected<OpenCapture, std::string> open_and_index(const std::string& path);

// The capture pane's row of one capture.
Json summarize(const OpenCapture& capture);

}  // namespace corvane::app::pcap

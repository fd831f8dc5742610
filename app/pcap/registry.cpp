/*
 * Builds captures from files and keeps the open ones. A file is opened, indexed and evaluated into
 * one OpenCapture, which insert turns into a shared constant object that get and open_in_order
 * hand out. The captures by id, their opening order and the running recordings each have their own
 * mutex. Where the first two are held together, the captures mutex is taken first; new code must
 * keep that order to avoid a deadlock.
 */
#include "app/pcap/registry.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/settings/resolvers.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "pcap/digest.hpp"

namespace corvane::app::pcap {

namespace pc = corvane::pcap;
using core::log::field;

agent::CaptureMeta OpenCapture::meta() const {
    return {id,  index.name, pc::duration_human(index.duration_us()), index.records.size(), index.total_bytes,
            live};
}

void PcapState::insert(OpenCapture capture) {
    auto handle = std::make_shared<const OpenCapture>(std::move(capture));
    // The id is copied out first because the handle is moved into the map and empty afterwards.
    std::string id = handle->id;
    {
        std::lock_guard lock(m_captures_mutex);
        m_captures.insert_or_assign(id, std::move(handle));
    }
    std::lock_guard lock(m_order_mutex);
    m_order.push_back(std::move(id));
}

// The caller gets its own share of the capture, which stays valid after the lock is released and
// after a later remove. An unknown id gives null.
CaptureHandle PcapState::get(std::string_view id) const {
    std::lock_guard lock(m_captures_mutex);
    auto it = m_captures.find(id);
    return it == m_captures.end() ? nullptr : it->second;
}

// Holds both locks for one consistent view. An id whose capture is gone is skipped, which covers
// the moment when remove has erased the map entry but not yet the order entry.
std::vector<CaptureHandle> PcapState::open_in_order() const {
    std::lock_guard captures(m_captures_mutex);
    std::lock_guard order(m_order_mutex);
    std::vector<CaptureHandle> out;
    for (const auto& id : m_order)
        if (auto it = m_captures.find(id); it != m_captures.end()) out.push_back(it->second);
    return out;
}

void PcapState::remove(std::string_view id) {
    // Declared before the lock guards, so it is destroyed after both mutexes are free.
    CaptureHandle released;
    {
        std::lock_guard lock(m_captures_mutex);
        if (auto it = m_captures.find(id); it != m_captures.end()) {
            // Dropped after the lock: the last handle may remove a temporary file.
            released = std::move(it->second);
            m_captures.erase(it);
        }
    }
    std::lock_guard lock(m_order_mutex);
    std::erase(m_order, id);
}

std::size_t PcapState::count() const {
    std::lock_guard lock(m_captures_mutex);
    return m_captures.size();
}

void PcapState::insert_live(std::string id, std::shared_ptr<LiveCapture> capture) {
    std::lock_guard lock(m_live_mutex);
    m_live.insert_or_assign(std::move(id), std::move(capture));
}

// Looks up and removes under one lock, so of two callers that ask for the same recording only one
// receives it and the other gets null.
std::shared_ptr<LiveCapture> PcapState::take_live(std::string_view id) {
    std::lock_guard lock(m_live_mutex);
    auto it = m_live.find(id);
    if (it == m_live.end()) return nullptr;
    auto capture = std::move(it->second);
    m_live.erase(it);
    return capture;
}

// Copies the ids, in the map's sorted order and not in the order of starting, so the caller can go
// through them without the lock.
std::vector<std::string> PcapState::live_ids() const {
    std::lock_guard lock(m_live_mutex);
    std::vector<std::string> ids;
    for (const auto& [id, capture] : m_live) ids.push_back(id);
    return ids;
}

std::shared_ptr<PcapState> install(StateRegistry& states) {
    auto state = std::make_shared<PcapState>();
    states.manage(state);
    // A run that died while it decompressed a capture left its copy behind.
    if (const std::size_t removed = pc::remove_stale_temp_copies(); removed > 0)
        CORVANE_LOG_INFO("app::pcap", "pcap: removed decompressed copies left by an earlier run",
                         field("files", removed));
    return state;
}

bool capture_enabled() {
    return settings::resolve_pcap_enabled();
}

// Counts finished captures only, as recordings live in another map. With 7 open the next one may
// start; with 8 it is refused.
std::expected<void, std::string> ensure_room(const PcapState& state) {
    const std::size_t open = state.count();
    if (open >= max_open_captures)
        return std::unexpected(
            fmt::format("{} captures are already open, which is the limit — each one keeps its "
                        "index in memory. Close a capture tab and try again.",
                        open));
    return {};
}

std::string unknown_capture_text(std::string_view id) {
    return fmt::format("no capture is open with id {}", id);
}

// The first step that fails ends the work with its message, so no partly built capture is
// returned.
std::expected<OpenCapture, std::string> open_and_index(const std::string& path) {
    auto file = pc::CaptureFile::open(path);
    if (!file) return std::unexpected(file.error().message());
    auto index = pc::build(*file, pc::IndexLimits{5'000'000, 500'000, 500'000});
    if (!index) return std::unexpected(index.error().message());
    // Must run before the index is moved into the result below. The file moves along with it,
    // since packet views later create their fetchers from it.
    auto findings = pc::evaluate(*index);
    return OpenCapture{core::new_uuid_v4(), std::move(*file), std::move(*index), std::move(findings), false};
}

Json summarize(const OpenCapture& capture) {
    const auto& index = capture.index;
    Json j = Json::object();
    j["capture_id"] = capture.id;
    j["name"] = index.name;
    j["packets"] = static_cast<std::uint64_t>(index.records.size());
    j["bytes"] = index.total_bytes;
    j["duration_us"] = index.duration_us();
    // An empty capture has no first or last packet, so both times are reported as 0.
    j["first_ts"] = index.records.empty() ? std::int64_t{0} : index.first_ts_us;
    j["last_ts"] = index.records.empty() ? std::int64_t{0} : index.last_ts_us;
    j["link_type"] = std::string(pc::link_type_name(index.link_type));
    j["snaplen"] = index.snaplen;
    j["live"] = capture.live;
    // The pane gets one flag for three separate cuts: a full packet index with a cut flow table
    // still reports true.
    j["index_truncated"] = index.index_truncated || index.flow_table_truncated || index.app_stats_truncated;
    j["flows"] = static_cast<std::uint64_t>(index.flows.size());
    j["findings"] = static_cast<std::uint64_t>(capture.findings.size());
    return j;
}

}  // namespace corvane::app::pcap

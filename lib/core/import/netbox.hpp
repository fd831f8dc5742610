#pragma once

// The NetBox sync model: device records read from NetBox's device-list pages,
// the address and vendor tag each would be connected with, and the comparison
// with the inventory. Pure: decoded values in, records out. NetBox is only
// ever read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/inventory/types.hpp"
#include "core/json.hpp"

namespace corvane::core::import {

struct NetBoxDevice {
    std::string id;
    std::optional<std::string> name;
    std::string status;
    std::optional<std::string> site;
    std::optional<std::string> role;
    std::optional<std::string> platform;
    std::optional<std::string> primary_ip;
    std::vector<std::string> tags;

    bool operator==(const NetBoxDevice&) const = default;
};

struct NetBoxDevices {
    std::vector<NetBoxDevice> devices;
    std::vector<std::string> warnings;
};

// Reads pages one at a time, numbered from 1 in the order given, so that a
// fetch keeps records rather than whole decoded pages.
class NetBoxPageReader {
public:
    NetBoxPageReader() = default;
    // Takes no device past the first `max_devices`, however the pages are cut.
    explicit NetBoxPageReader(std::size_t max_devices) : m_max_devices(max_devices) {}

    void add_page(const JsonInput& page);

    enum class PageText { last, more, invalid };
    // Decodes one page's bytes and reads it; `more` when the page names a
    // `next` page. Text that is not JSON, or is nested deeper than any device
    // list, is `invalid` and adds nothing (the page keeps its number).
    PageText add_page_text(std::string_view text);

    std::size_t pages() const noexcept { return m_page; }
    std::size_t devices() const noexcept { return m_out.devices.size(); }
    // Entries were left out because the device limit was reached.
    bool full() const noexcept { return m_full; }
    NetBoxDevices take() && { return std::move(m_out); }

private:
    std::size_t m_max_devices = static_cast<std::size_t>(-1);
    bool m_full = false;
    std::size_t m_page = 0;
    NetBoxDevices m_out;
};

NetBoxDevices parse_devices(const std::vector<JsonInput>& pages);

// The address NetBox gives, else a name without white space; an address with
// nothing before its prefix length is none and falls back to the name.
std::optional<std::string> derive_host(const NetBoxDevice& device);

std::string vendor_tag_for_platform(const std::optional<std::string>& platform);

struct NetBoxCandidate {
    std::string netbox_id;
    std::string proposed_device_id;
    std::string host;
    std::string name;
    std::string status;
    std::string vendor_tag;
    std::optional<std::string> group;
    std::vector<std::string> tags;
};

struct FieldChange {
    std::string_view field;  // "host", "vendor" or "group"
    std::string current;
    std::string incoming;

    bool operator==(const FieldChange&) const = default;
};

struct NetBoxChange {
    std::string device_id;
    std::string netbox_id;
    std::vector<FieldChange> changes;
    // Why the inventory would refuse the device with these changes; such a
    // change is offered unselected.
    std::optional<std::string> refused;
};

struct NetBoxStale {
    std::string device_id;
    std::string netbox_id;
    std::string host;
};

struct NetBoxDiff {
    std::vector<NetBoxCandidate> new_devices;
    std::vector<NetBoxChange> changed;
    std::vector<NetBoxStale> stale;
    std::vector<std::string> skipped;
    std::uint64_t unchanged = 0;
};

NetBoxDiff diff(const std::vector<inventory::Device>& inventory, const std::vector<NetBoxDevice>& fetched);

struct NetBoxCandidateWire {
    NetBoxCandidate candidate;
    bool collides = false;
    // Why the inventory would refuse the device; offered unselected.
    std::optional<std::string> refused;
};

// Proposed ids made unique against the inventory's ids and each other: the
// first free "-2", "-3", … suffix. Each candidate is checked as the inventory
// would check the device it becomes.
std::vector<NetBoxCandidateWire> unique_candidates(std::vector<NetBoxCandidate> candidates,
                                                   const std::vector<std::string>& existing_ids);

struct NetBoxSyncPreview {
    std::vector<NetBoxCandidateWire> new_devices;
    std::vector<NetBoxChange> changed;
    std::vector<NetBoxStale> stale;
    std::uint64_t unchanged = 0;
    std::vector<std::string> skipped;
    std::vector<std::string> warnings;
    std::uint64_t fetched = 0;

    // The reply's compact JSON text, keys in declared order.
    std::string json_text() const;
};
void to_json(Json& out, const NetBoxSyncPreview& preview);

}  // namespace corvane::core::import

#include "app/import/netbox_commands.hpp"

#include <fmt/format.h>
#include <unordered_set>

#include "app/api/api_commands.hpp"
#include "app/app_state.hpp"
#include "app/ipc/json_reader.hpp"
#include "core/import/netbox.hpp"
#include "core/inventory/mutator.hpp"
#include "core/try.hpp"

namespace corvane::app::import {

namespace imp = core::import;
namespace inv = core::inventory;

namespace {

using NetBoxState = std::shared_ptr<AppState>;

struct NetBoxSyncSummary {
    std::uint64_t added = 0;
    std::uint64_t updated = 0;
    std::uint64_t deleted = 0;
};
void to_json(Json& out, const NetBoxSyncSummary& s) {
    out = Json{{"added", s.added}, {"updated", s.updated}, {"deleted", s.deleted}};
}

// The devices of every page, turned into records as each page arrives; the
// pages are asked for by offset, whatever their `next` says.
asio::awaitable<std::expected<imp::NetBoxDevices, std::string>> fetch_netbox_devices(
    const AppState& state, const api::Endpoint& endpoint, const api::AppliedAuth& auth, bool active_only) {
    const std::string_view filter = active_only ? "&status=active" : "";
    // The session's base URL may be NetBox's REST root (…/api/) or the address
    // a user copies from the browser: the device list lies under its api/.
    const std::string_view api_root = endpoint.base().pathname().ends_with("/api/") ? "" : "api/";
    // The device limit holds however the pages are cut: an instance that
    // ignores limit= and sends everything on one page is read no further.
    constexpr std::size_t max_devices = netbox_max_pages * netbox_page_size;
    imp::NetBoxPageReader reader(max_devices);
    const auto limit_warning = [] {
        return fmt::format(
            "stopped after {} devices — NetBox reports more; refine with the active-only filter or sync in "
            "stages",
            netbox_max_pages * netbox_page_size);
    };
    std::optional<std::string> fetch_warning;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < netbox_max_pages; ++i) {
        const std::size_t page = i + 1;
        auto path = fmt::format("{}dcim/devices/?limit={}&offset={}&fields={}{}", api_root, netbox_page_size,
                                i * netbox_page_size, netbox_device_fields, filter);
        const api::HeaderPairs no_headers;
        auto sent = co_await state.api_client->send_human(endpoint, "GET", std::move(path), no_headers,
                                                          std::nullopt, auth);
        if (!sent) co_return std::unexpected(sent.error().message());
        if (sent->status < 200 || sent->status > 299)
            co_return std::unexpected(fmt::format(
                "NetBox returned HTTP {} on page {} — check the session's base URL (…/api) and API token",
                sent->status, page));
        if (sent->truncated)
            co_return std::unexpected(fmt::format(
                "NetBox page {} exceeded the response size cap — the instance is not honoring the page limit",
                page));
        total += sent->body.size();
        if (total > netbox_total_cap)
            co_return std::unexpected(std::string(
                "NetBox responses exceeded the total sync fetch cap (64 MiB) — the instance is not honoring "
                "fields=/limit trimming"));
        const auto read = reader.add_page_text(sent->body);
        if (read == imp::NetBoxPageReader::PageText::invalid)
            co_return std::unexpected(fmt::format("NetBox page {} was not valid JSON", page));
        if (reader.full() ||
            (read == imp::NetBoxPageReader::PageText::more && reader.devices() >= max_devices)) {
            fetch_warning = limit_warning();
            break;
        }
        if (read == imp::NetBoxPageReader::PageText::last) break;
        if (page == netbox_max_pages) fetch_warning = limit_warning();
    }
    auto parsed = std::move(reader).take();
    if (fetch_warning) parsed.warnings.insert(parsed.warnings.begin(), std::move(*fetch_warning));
    co_return std::move(parsed);
}

asio::awaitable<std::expected<imp::NetBoxSyncPreview, std::string>> preview_netbox_sync(
    NetBoxState state, std::string api_session_id, std::optional<bool> active_only) {
    CO_TRY(auto resolved, co_await api_sessions::resolve_api_session_endpoint(*state, api_session_id));
    CO_TRY(auto auth, co_await api_sessions::build_applied_auth(*state, resolved.auth, resolved.secret));
    CO_TRY_VOID(co_await api_sessions::reapply_stored_pin(*state, api_session_id));
    CO_TRY(auto parsed,
           co_await fetch_netbox_devices(*state, resolved.endpoint, auth, active_only.value_or(true)));

    struct Compared {
        imp::NetBoxDiff diff;
        std::vector<std::string> ids;
    };
    auto compare = [&parsed](const inv::InventoryState& s) -> std::expected<Compared, std::string> {
        if (!s.is_ready()) return std::unexpected(std::string(s.error()));
        const auto& devices = s.file()->device;
        Compared out{imp::diff(devices, parsed.devices), {}};
        out.ids.reserve(devices.size());
        for (const auto& d : devices) out.ids.push_back(d.id);
        return out;
    };
    CO_TRY(auto compared, co_await state->inventory->with_read(std::move(compare)));

    imp::NetBoxSyncPreview preview;
    preview.new_devices = imp::unique_candidates(std::move(compared.diff.new_devices), compared.ids);
    preview.changed = std::move(compared.diff.changed);
    preview.stale = std::move(compared.diff.stale);
    preview.unchanged = compared.diff.unchanged;
    preview.skipped = std::move(compared.diff.skipped);
    preview.warnings = std::move(parsed.warnings);
    preview.fetched = parsed.devices.size();
    co_return std::move(preview);
}

// Adds, then updates, then deletes, then one check of the whole document: any
// refusal leaves the edit frame to put the document back.
std::expected<void, inv::InventoryError> apply_netbox_edit(toml_edit::Document& doc,
                                                           const NetBoxApplyPayload& payload) {
    namespace m = inv::mutator;
    for (const auto& add : payload.adds)
        TRY(m::add_device_no_revalidate(doc, inv::DeviceInput(add).into_device()));
    for (const auto& update : payload.updates)
        TRY(m::update_device_no_revalidate(doc, update.id, inv::DeviceInput(update.input).into_device()));
    const std::unordered_set<std::string_view> deleting(payload.deletes.begin(), payload.deletes.end());
    for (const auto& id : payload.deletes) {
        auto users = m::jump_referents(doc, id);
        std::erase_if(users, [&deleting](const std::string& user) { return deleting.contains(user); });
        if (!users.empty())
            return std::unexpected(inv::InventoryError::jump_host_in_use(id, std::move(users)));
    }
    for (const auto& id : payload.deletes) TRY(m::delete_device_no_revalidate(doc, id));
    return m::revalidate(doc);
}

asio::awaitable<std::expected<NetBoxSyncSummary, std::string>> apply_netbox_sync(NetBoxState state,
                                                                                 NetBoxApplyPayload payload) {
    const NetBoxSyncSummary summary{payload.adds.size(), payload.updates.size(), payload.deletes.size()};
    auto edit = [payload = std::move(payload)](toml_edit::Document& doc) {
        return apply_netbox_edit(doc, payload);
    };
    CO_TRY_VOID(co_await state->inventory->with_writable_doc(std::move(edit)));
    co_return summary;
}

template <class T>
std::expected<void, std::string> read_payload_list(const JsonInput& v, const char* key, std::vector<T>& out) {
    const auto it = v.find(key);
    if (it == v.end()) return {};
    auto list = ArgReader<std::vector<T>>::read(*it);
    if (!list) return std::unexpected(std::move(list.error()));
    out = std::move(*list);
    return {};
}

}  // namespace

std::expected<NetBoxApplyPayload, std::string> NetBoxApplyPayload::read_json(const JsonInput& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct NetBoxApplyPayload"));
    NetBoxApplyPayload out;
    TRY(read_payload_list(v, "adds", out.adds));
    TRY(read_payload_list(v, "updates", out.updates));
    TRY(read_payload_list(v, "deletes", out.deletes));
    return out;
}

void add_netbox_commands(std::vector<Command>& c) {
    constexpr auto A = Mode::async;
    const auto st = state<AppState>("state");
    c.push_back(command<A>("preview_netbox_sync", &preview_netbox_sync, st, arg<std::string>("apiSessionId"),
                           arg<std::optional<bool>>("activeOnly")));
    c.push_back(command<A>("apply_netbox_sync", &apply_netbox_sync, st, arg<NetBoxApplyPayload>("payload")));
}

}  // namespace corvane::app::import

/*
 * Serves the inventory's IPC commands from the shared AppState. A listing passes a row builder
 * through with_read, and an edit wraps its mutator calls in a lambda that with_writable_doc runs
 * on the TOML document. Handlers take their arguments by value and move them into that lambda, so
 * the data stays owned while the coroutine is suspended. Errors come back as text and become the
 * reply. The registration at the end ties each command name and its argument keys to a handler.
 */
#include "app/inventory_commands.hpp"

#include "app/app_state.hpp"
#include "core/inventory/ipc.hpp"
#include "core/inventory/mutator.hpp"
#include "core/try.hpp"

namespace corvane::app {

namespace inv = core::inventory;
namespace mutator = core::inventory::mutator;
using toml_edit::Document;

namespace {

using State = std::shared_ptr<AppState>;
using EditReply = asio::awaitable<std::expected<void, std::string>>;

// The listing frame: the reply rows, built from the inventory's typed records
// under the read lock.
template <class Rows>
asio::awaitable<std::expected<Rows, std::string>> listing(const State& state,
                                                          Rows (*rows)(const inv::InventoryFile&)) {
    // The lambda captures just the function pointer. The file is dereferenced only after is_ready,
    // and a state that is not ready answers with its own error text instead of an empty list.
    auto work = [rows](const inv::InventoryState& s) -> std::expected<Rows, std::string> {
        if (!s.is_ready()) return std::unexpected(std::string(s.error()));
        return rows(*s.file());
    };
    // `state` refers to the calling coroutine's own parameter. That holds because each caller
    // awaits this coroutine before ending; started detached, it could outlive the pointer it
    // reads.
    co_return co_await state->inventory->with_read(std::move(work));
}

// Written straight to the reply's text where the sink takes text: a large
// inventory's listing never becomes a tree.
inv::DeviceRows device_rows(const inv::InventoryFile& file) {
    inv::DeviceRows list;
    list.rows.reserve(file.device.size());
    // One row per entry in the file's order: three devices give three rows, and no devices give an
    // empty list rather than an error.
    for (const auto& d : file.device) list.rows.push_back(inv::DeviceMeta::from(inv::Device(d)));
    return list;
}

std::vector<inv::AuthProfileMeta> profile_rows(const inv::InventoryFile& file) {
    return inv::auth_profile_rows(file);
}

// Returns a copy, so the reply can be written after the read has ended and the inventory has moved
// on.
std::vector<std::string> group_rows(const inv::InventoryFile& file) {
    return file.groups;
}

asio::awaitable<std::expected<inv::DeviceRows, std::string>> list_devices(State state) {
    co_return co_await listing(state, &device_rows);
}

asio::awaitable<std::expected<std::vector<inv::AuthProfileMeta>, std::string>> list_auth_profiles(
    State state) {
    co_return co_await listing(state, &profile_rows);
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_groups(State state) {
    co_return co_await listing(state, &group_rows);
}

// Refresh: the file as it is on disk now, whether it changed or was fixed.
asio::awaitable<std::expected<void, std::string>> reload_inventory(State state) {
    // Nothing from the reload reaches the reply, which is a success unless this throws. If the
    // state is not ready afterwards, the next listing is what reports its error.
    co_await state->inventory->reload_if_changed();
    co_return std::expected<void, std::string>{};
}

EditReply add_device(State state, inv::DeviceInput input) {
    // The input becomes a complete device before the edit starts, so the work on the document is
    // the mutator call alone.
    auto edit = [device = std::move(input).into_device()](Document& doc) {
        return mutator::add_device(doc, device);
    };
    co_return co_await state->inventory->with_writable_doc(std::move(edit));
}

EditReply update_device(State state, std::string id, inv::DeviceInput input) {
    // The id that selects the device travels beside its new record, so the mutator is told which
    // entry to change separately from what to write.
    auto edit = [id = std::move(id), device = std::move(input).into_device()](Document& doc) {
        return mutator::update_device(doc, id, device);
    };
    co_return co_await state->inventory->with_writable_doc(std::move(edit));
}

EditReply delete_device(State state, std::string id) {
    auto edit = [id = std::move(id)](Document& doc) { return mutator::delete_device(doc, id); };
    co_return co_await state->inventory->with_writable_doc(std::move(edit));
}

// Every update without the whole-file check, then one check: the batch
// succeeds or fails as a whole, and the frame restores the document on failure.
std::expected<void, inv::InventoryError> apply_bulk_updates(
    Document& doc, const std::vector<inv::BulkDeviceUpdate>& updates) {
    // The first refused update ends the loop. With three updates and the second refused, the third
    // is never tried and the first does not survive either.
    for (const auto& update : updates) {
        // The list is const here, so the input is copied first and into_device consumes the copy.
        auto device = inv::DeviceInput(update.input).into_device();
        TRY(mutator::update_device_no_revalidate(doc, update.id, device));
    }
    // Only the final document has to pass, so a state between two updates may be one the check
    // would refuse. An empty list reaches this check too.
    return mutator::revalidate(doc);
}

asio::awaitable<std::expected<std::size_t, std::string>> bulk_update_devices(
    State state, std::vector<inv::BulkDeviceUpdate> updates) {
    // Taken before the move below empties the vector. It counts the updates asked for, so two
    // entries for the same id count as two.
    const std::size_t count = updates.size();
    auto edit = [updates = std::move(updates)](Document& doc) { return apply_bulk_updates(doc, updates); };
    // A failed edit leaves here with its error, so the count is sent only when the whole batch was
    // accepted.
    CO_TRY_VOID(co_await state->inventory->with_writable_doc(std::move(edit)));
    co_return count;
}

EditReply set_device_group(State state, std::string id, std::optional<std::string> group) {
    // An empty optional is handed to the mutator as it is; no default group is put in its place.
    auto edit = [id = std::move(id), group = std::move(group)](Document& doc) {
        return mutator::set_device_group(doc, id, group);
    };
    co_return co_await state->inventory->with_writable_doc(std::move(edit));
}

EditReply add_group(State state, std::string path) {
    auto edit = [path = std::move(path)](Document& doc) { return mutator::add_group(doc, path); };
    co_return co_await state->inventory->with_writable_doc(std::move(edit));
}

EditReply delete_group(State state, std::string path) {
    auto edit = [path = std::move(path)](Document& doc) { return mutator::delete_group(doc, path); };
    co_return co_await state->inventory->with_writable_doc(std::move(edit));
}

EditReply rename_group(State state, std::string old_path, std::string new_path) {
    auto edit = [old_path = std::move(old_path), new_path = std::move(new_path)](Document& doc) {
        return mutator::rename_group(doc, old_path, new_path);
    };
    co_return co_await state->inventory->with_writable_doc(std::move(edit));
}

EditReply add_auth_profile(State state, std::string name, inv::AuthProfile profile) {
    auto edit = [name = std::move(name), profile = std::move(profile)](Document& doc) {
        return mutator::add_auth_profile(doc, name, profile);
    };
    co_return co_await state->inventory->with_writable_doc(std::move(edit));
}

EditReply update_auth_profile(State state, std::string name, inv::AuthProfile profile) {
    auto edit = [name = std::move(name), profile = std::move(profile)](Document& doc) {
        return mutator::update_auth_profile(doc, name, profile);
    };
    co_return co_await state->inventory->with_writable_doc(std::move(edit));
}

EditReply delete_auth_profile(State state, std::string name) {
    auto edit = [name = std::move(name)](Document& doc) { return mutator::delete_auth_profile(doc, name); };
    co_return co_await state->inventory->with_writable_doc(std::move(edit));
}

}  // namespace

// Appends to `c`, so several such functions can fill one list. CommandTable later refuses, at
// start-up, a name declared twice or outside 8 to 27 bytes; add_group, with 9, is near the lower
// limit.
void add_inventory_commands(std::vector<Command>& c) {
    using S = std::string;
    constexpr auto A = Mode::async;
    // One descriptor serves all these commands. It holds only a key and a type name and looks
    // AppState up on each call, so the object need not be registered yet when this runs.
    const auto st = state<AppState>("state");
    c.push_back(command<A>("list_devices", &list_devices, st));
    c.push_back(command<A>("list_auth_profiles", &list_auth_profiles, st));
    c.push_back(command<A>("list_groups", &list_groups, st));
    c.push_back(command<A>("reload_inventory", &reload_inventory, st));
    c.push_back(command<A>("add_device", &add_device, st, arg<inv::DeviceInput>("input")));
    // Inputs are extracted in this order and the first failure ends the call, so a missing id is
    // reported before a malformed input.
    c.push_back(
        command<A>("update_device", &update_device, st, arg<S>("id"), arg<inv::DeviceInput>("input")));
    c.push_back(command<A>("delete_device", &delete_device, st, arg<S>("id")));
    // The whole list is read before the handler runs, so one malformed element refuses the call
    // with the document untouched.
    c.push_back(command<A>("bulk_update_devices", &bulk_update_devices, st,
                           arg<std::vector<inv::BulkDeviceUpdate>>("updates")));
    // A missing `group` and a null one both arrive as nullopt, while a missing `id` refuses the
    // call.
    c.push_back(
        command<A>("set_device_group", &set_device_group, st, arg<S>("id"), arg<std::optional<S>>("group")));
    c.push_back(command<A>("add_group", &add_group, st, arg<S>("path")));
    c.push_back(command<A>("delete_group", &delete_group, st, arg<S>("path")));
    // Inputs are matched to parameters by position. Both are strings, so swapping them would still
    // compile and would exchange the old and new paths.
    c.push_back(command<A>("rename_group", &rename_group, st, arg<S>("oldPath"), arg<S>("newPath")));
    // The key is `input` although the handler's parameter is `profile`; the caller sees only the
    // key, so renaming the parameter is harmless and renaming the key is not.
    c.push_back(command<A>("add_auth_profile", &add_auth_profile, st, arg<S>("name"),
                           arg<inv::AuthProfile>("input")));
    c.push_back(command<A>("update_auth_profile", &update_auth_profile, st, arg<S>("name"),
                           arg<inv::AuthProfile>("input")));
    c.push_back(command<A>("delete_auth_profile", &delete_auth_profile, st, arg<S>("name")));
}

}  // namespace corvane::app

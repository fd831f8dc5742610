#pragma once

// The live inventory: the one copy of corvane.toml the program keeps for its
// whole run. It remembers the file it last read or wrote; before every edit
// and on Refresh a file changed by another program is loaded again, so an
// edit applies to what is on disk and never writes over a hand edit. A file
// that fails to load puts the inventory in the failed state, which refuses
// edits until the file is fixed and loaded again.
//
// Beside the document the inventory keeps the typed records of its last
// successful load or edit, so a read neither renders nor parses anything.
//
// Locking: readers use the records (or the document) under the read lock; an
// edit holds the write lock from its snapshot until its file write (or
// restore) has finished, so a reader never sees a document that is not also
// on disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/inventory/errors.hpp"
#include "core/inventory/loader.hpp"
#include "core/inventory/types.hpp"
#include "rt/rwlock.hpp"
#include "toml_edit/document.hpp"

namespace corvane::core::inventory {

inline constexpr std::string_view error_state_prefix =
    "inventory file is in error state — fix manually before editing in-app: ";

// Ready with the format-preserving document and the typed records it was
// validated as, or Failed with the load error's text.
class InventoryState {
public:
    // An empty document: what a missing file loads as.
    static InventoryState ready_empty();
    static InventoryState ready(ValidatedInventory validated);
    static InventoryState failed(std::string message);

    bool is_ready() const noexcept { return m_state.index() == 0; }
    // Null in the failed state. An edit of the document through this pointer
    // must be followed by set_file with its records.
    toml_edit::Document* document() noexcept {
        auto* v = std::get_if<ValidatedInventory>(&m_state);
        return v ? &v->document : nullptr;
    }
    const toml_edit::Document* document() const noexcept {
        const auto* v = std::get_if<ValidatedInventory>(&m_state);
        return v ? &v->document : nullptr;
    }
    // The typed records of the document; null in the failed state.
    const InventoryFile* file() const noexcept {
        const auto* v = std::get_if<ValidatedInventory>(&m_state);
        return v ? &v->file : nullptr;
    }
    void set_file(InventoryFile file);
    // The stored load error; empty in the ready state.
    std::string_view error() const noexcept;

private:
    explicit InventoryState(std::variant<ValidatedInventory, std::string> state)
        : m_state(std::move(state)) {}
    std::variant<ValidatedInventory, std::string> m_state;
};

// CORVANE_INVENTORY when set (unchanged; a relative path resolves against the
// working folder), else <config_dir>/Corvane/corvane.toml, else "corvane.toml".
std::filesystem::path inventory_path(const std::optional<std::filesystem::path>& config_dir);

// What the inventory last read or wrote. A file that could not be read has no
// hash. `taken` is when the stamp was made: a file modified that recently may
// change again within the same time stamp, so only its content can tell.
struct FileStamp {
    bool exists = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    std::filesystem::file_time_type taken{};
    std::optional<std::uint64_t> hash;
};

struct LoadedInventory {
    InventoryState state;
    FileStamp stamp;
};

// load_initial_state together with the stamp of the file it read. Blocks.
LoadedInventory load_inventory(const std::filesystem::path& path);

// Never fails: a missing file is an empty ready document; every other failure
// becomes the failed state with its message. The file is read once, and the
// document kept is the text the loader's checks passed.
InventoryState load_initial_state(const std::filesystem::path& path);

// The typed view of a document: render, then the plain typed read (no
// validation). Fails with the reader's text and position.
std::expected<InventoryFile, std::string> parsed_inventory(const toml_edit::Document& document);

// One edit of the document: an editor operation, or a batch of them ending in
// one re-validation.
using Edit = std::function<std::expected<void, InventoryError>(toml_edit::Document&)>;

// The one writer of the inventory file: refuses a path without a folder and a
// text over the load limit, then replaces the file atomically (0600, missing
// folders created). Blocks.
std::expected<void, InventoryError> write_inventory_file(const std::filesystem::path& path,
                                                         std::string_view text);

// Snapshot, edit, render, write_inventory_file; on any failure the snapshot is
// put back and the file is left as it was.
std::expected<void, InventoryError> mutate_and_persist(toml_edit::Document& document,
                                                       const std::filesystem::path& path, const Edit& edit);

class LiveInventory {
public:
    // Without a stamp, the first check compares the file with the document.
    LiveInventory(std::filesystem::path path, InventoryState state, std::optional<FileStamp> seen = {});
    LiveInventory(const LiveInventory&) = delete;
    LiveInventory& operator=(const LiveInventory&) = delete;

    const std::filesystem::path& path() const noexcept { return m_path; }

    // f(const InventoryState&) under the read lock.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&, const InventoryState&>> with_read(F f) {
        auto guard = co_await m_lock.read();
        co_return f(std::as_const(m_state));
    }

    // The typed records under the read lock: the stored message, unchanged, in
    // the failed state.
    asio::awaitable<std::expected<InventoryFile, std::string>> read();

    // Loads the file again when it changed since it was last read or written
    // (Refresh); the failed state when it no longer loads.
    asio::awaitable<void> reload_if_changed();

    // The frame of every in-app edit: the file loaded again when it changed,
    // then the error-state refusal, else
    // mutate_and_persist with the file write on the blocking pool; an
    // InventoryError becomes its message. The edit's re-validation reads again
    // only what it changed, against the records kept before it. The records
    // kept afterwards are those of the text written: the edit's own
    // re-validation when it checked the document as it is written, else the
    // document is validated here (and refused, like at load, when it fails).
    // A failed edit that changed the document is put back by parsing the text
    // last read or written, rather than by a copy taken before every edit.
    asio::awaitable<std::expected<void, std::string>> with_writable_doc(Edit edit);

    // For the few writers that work outside the frame: the write lock, held
    // while the guard lives, and the state it guards.
    asio::awaitable<rt::WriteGuard> lock_for_write() { return m_lock.write(); }
    // The text kept for putting back a failed edit is dropped: the caller may
    // change the document.
    InventoryState& state_under_write_lock() noexcept {
        m_text.reset();
        return m_state;
    }

private:
    std::filesystem::path m_path;
    rt::RwLock m_lock;
    InventoryState m_state;
    std::optional<FileStamp> m_seen;
    // The text the ready document renders to, once an edit has needed it.
    std::shared_ptr<const std::string> m_text;

    // Under the write lock.
    asio::awaitable<void> reload_locked();
    // Puts the document back to m_text after a failed edit.
    void restore_locked();
};

}  // namespace corvane::core::inventory

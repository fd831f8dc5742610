#include "core/inventory/live.hpp"

#include "core/inventory/record_reader.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "core/file.hpp"
#include "core/inventory/loader.hpp"
#include "core/inventory/mutator.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "rt/blocking.hpp"

namespace corvane::core::inventory {

namespace fs = std::filesystem;

InventoryState InventoryState::ready_empty() {
    return InventoryState(ValidatedInventory{toml_edit::Document(), InventoryFile{}});
}

InventoryState InventoryState::ready(ValidatedInventory validated) {
    return InventoryState(std::move(validated));
}

void InventoryState::set_file(InventoryFile file) {
    if (auto* v = std::get_if<ValidatedInventory>(&m_state)) v->file = std::move(file);
}

InventoryState InventoryState::failed(std::string message) {
    return InventoryState(std::move(message));
}

std::string_view InventoryState::error() const noexcept {
    const auto* message = std::get_if<std::string>(&m_state);
    return message ? std::string_view(*message) : std::string_view();
}

fs::path inventory_path(const std::optional<fs::path>& config_dir) {
    if (const char* value = std::getenv("CORVANE_INVENTORY");
        value && utf8_valid_up_to(value) == std::string_view(value).size())
        return fs::path(value);
    if (config_dir) return *config_dir / "Corvane" / "corvane.toml";
    return "corvane.toml";
}

namespace {

std::uint64_t content_hash(std::string_view bytes) {
    return std::hash<std::string_view>{}(bytes);
}

// Size and modification time as the file is now; no hash.
FileStamp stat_stamp(const fs::path& path) {
    std::error_code ec;
    FileStamp stamp;
    stamp.taken = fs::file_time_type::clock::now();
    if (!fs::exists(path, ec)) return stamp;
    stamp.exists = true;
    stamp.size = fs::file_size(path, ec);
    if (ec) stamp.size = 0;
    stamp.modified = fs::last_write_time(path, ec);
    return stamp;
}

// Whether the file surely has not changed since `seen`, judged without
// reading it.
bool unchanged_since(const FileStamp& seen, const FileStamp& now) {
    if (!seen.exists || !now.exists) return seen.exists == now.exists;
    using namespace std::chrono_literals;
    const bool settled = seen.modified + 2s < seen.taken;
    return settled && seen.size == now.size && seen.modified == now.modified;
}

InventoryState state_from_bytes(const fs::path& path, std::expected<std::string, core::FileError>& bytes) {
    if (!bytes) {
        const core::FileError& e = bytes.error();
        if (e.step == core::FileStep::open && e.errc == std::errc::no_such_file_or_directory)
            return InventoryState::ready_empty();
        // A file over the limit is judged like at load: the link rule first.
        if (e.step == core::FileStep::too_large) {
            if (auto linked = check_link(path); !linked)
                return InventoryState::failed(linked.error().message());
        }
        return InventoryState::failed(file_error(e).message());
    }
    if (utf8_valid_up_to(*bytes) != bytes->size())
        return InventoryState::failed(
            InventoryError::io(path, std::make_error_code(std::errc::illegal_byte_sequence),
                               "stream did not contain valid UTF-8")
                .message());
    if (auto linked = check_link(path); !linked) {
        // Gone since it was read: what was read is still what is kept.
        if (linked.error().kind() != InventoryErrorKind::not_found)
            return InventoryState::failed(linked.error().message());
    }
    auto checked = validate_document(*bytes, utf8_lossy(path.native()));
    if (!checked) return InventoryState::failed(checked.error().message());
    return InventoryState::ready(std::move(*checked));
}

// The text of an edited document and its typed records: those its
// re-validation read, when that was of the document as it is now, else a
// validation of its own.
std::expected<mutator::Revalidated, InventoryError> records_of(const toml_edit::Document& document) {
    if (auto checked = mutator::take_revalidated();
        checked && checked->document == &document && checked->generation == document.generation())
        return std::move(*checked);
    TRY(mutator::revalidate(document));
    return std::move(*mutator::take_revalidated());
}

}  // namespace

namespace {

struct StampedBytes {
    FileStamp stamp;
    std::expected<std::string, core::FileError> bytes;
};

StampedBytes read_stamped(const fs::path& path) {
    // Stamped before the read: a change in between shows as a change next time.
    FileStamp stamp = stat_stamp(path);
    // One read: the bytes checked are the bytes kept as the document.
    auto bytes = core::read_bounded(path, max_file_size);
    if (bytes) {
        stamp.exists = true;
        stamp.hash = content_hash(*bytes);
    } else if (bytes.error().step == core::FileStep::open &&
               bytes.error().errc == std::errc::no_such_file_or_directory) {
        stamp = FileStamp{};
    }
    return {std::move(stamp), std::move(bytes)};
}

}  // namespace

LoadedInventory load_inventory(const fs::path& path) {
    auto read = read_stamped(path);
    InventoryState state = state_from_bytes(path, read.bytes);
    return {std::move(state), std::move(read.stamp)};
}

InventoryState load_initial_state(const fs::path& path) {
    return load_inventory(path).state;
}

std::expected<InventoryFile, std::string> parsed_inventory(const toml_edit::Document& document) {
    toml_edit::Document copy = document;
    auto file = records::read_inventory_document(copy);
    if (!file) {
        const auto& e = file.error();
        if (e.line() == 0) return std::unexpected(e.message());
        return std::unexpected(fmt::format("{} at line {}", e.message(), e.line()));
    }
    return std::move(*file);
}

std::expected<void, InventoryError> write_inventory_file(const fs::path& path, std::string_view text) {
    if (path.empty() || !path.has_relative_path())
        return std::unexpected(InventoryError::io(path, std::make_error_code(std::errc::invalid_argument),
                                                  "inventory path has no parent directory"));
    // What the next start could not load is never written.
    if (text.size() > max_file_size)
        return std::unexpected(InventoryError::too_large(text.size(), max_file_size));
    if (auto written = core::replace_atomic(path, text); !written)
        return std::unexpected(file_error(written.error()));
    return {};
}

std::expected<void, InventoryError> mutate_and_persist(toml_edit::Document& document, const fs::path& path,
                                                       const Edit& edit) {
    toml_edit::Document snapshot = document;
    auto result = edit(document);
    if (result) result = write_inventory_file(path, document.render());
    if (!result) document = std::move(snapshot);
    // This frame keeps no records; the edit's re-validation holds no memory.
    std::ignore = mutator::take_revalidated();
    return result;
}

LiveInventory::LiveInventory(fs::path path, InventoryState state, std::optional<FileStamp> seen)
    : m_path(std::move(path)), m_state(std::move(state)), m_seen(std::move(seen)) {
}

asio::awaitable<void> LiveInventory::reload_if_changed() {
    auto guard = co_await m_lock.write();
    co_await reload_locked();
}

asio::awaitable<void> LiveInventory::reload_locked() {
    // Without a stamp, the document itself is what was last read.
    std::optional<std::uint64_t> known;
    if (m_seen)
        known = m_seen->hash;
    else if (m_state.is_ready())
        known = content_hash(m_state.document()->render());
    // Touched but not changed: the document stays as it is, and the bytes
    // need no second validation.
    const bool kept_is_file = m_seen ? m_seen->exists : m_state.is_ready();
    struct Fresh {
        FileStamp stamp;
        std::optional<InventoryState> state;  // none: the bytes known already
    };
    auto check = [path = m_path, seen = m_seen, known, kept_is_file]() -> std::optional<Fresh> {
        if (seen && unchanged_since(*seen, stat_stamp(path))) return std::nullopt;
        auto read = read_stamped(path);
        if (read.stamp.hash && known && *read.stamp.hash == *known && kept_is_file)
            return Fresh{std::move(read.stamp), std::nullopt};
        InventoryState state = state_from_bytes(path, read.bytes);
        return Fresh{std::move(read.stamp), std::move(state)};
    };
    auto fresh = co_await rt::spawn_blocking(std::move(check));
    if (!fresh) co_return;
    if (fresh->state) {
        m_state = std::move(*fresh->state);
        m_text.reset();
    }
    m_seen = std::move(fresh->stamp);
}

void LiveInventory::restore_locked() {
    auto restored = toml_edit::Document::parse(*m_text);
    // The text was rendered from a document that loaded; should it still not
    // parse, the inventory refuses edits rather than keep a half-made one.
    if (!restored) {
        m_state = InventoryState::failed(restored.error().message());
        m_text.reset();
        return;
    }
    *m_state.document() = std::move(*restored);
}

asio::awaitable<std::expected<InventoryFile, std::string>> LiveInventory::read() {
    auto guard = co_await m_lock.read();
    if (!m_state.is_ready()) co_return std::unexpected(std::string(m_state.error()));
    co_return *m_state.file();
}

asio::awaitable<std::expected<void, std::string>> LiveInventory::with_writable_doc(Edit edit) {
    auto guard = co_await m_lock.write();
    // The edit applies to the file as it is now, hand edits included.
    co_await reload_locked();
    if (!m_state.is_ready())
        co_return std::unexpected(fmt::format("{}{}", error_state_prefix, m_state.error()));
    // mutate_and_persist, with the file write on the blocking pool; the write
    // lock is held until it has finished. The write owns its path and text.
    toml_edit::Document& document = *m_state.document();
    // What a failed edit puts back: the text the document renders to, which
    // its records were validated from. Parsed again only when needed.
    if (!m_text) m_text = std::make_shared<const std::string>(document.render());
    const std::uint64_t before = document.generation();
    std::ignore = mutator::take_revalidated();
    auto checked = [&]() -> std::expected<mutator::Revalidated, InventoryError> {
        // The edit's re-validation reads again only what it changed.
        mutator::RevalidationScope scope(document, *m_state.file(), *m_text);
        TRY(edit(document));
        return records_of(document);
    }();
    if (checked && m_seen && m_seen->exists && m_seen->hash && checked->text == *m_text &&
        *m_seen->hash == content_hash(checked->text)) {
        // Not one byte changed (a device saved as it was): the file on disk is
        // already this text, and a replace would only spend two syncs on it.
        m_state.set_file(std::move(checked->file));
        co_return std::expected<void, std::string>{};
    }
    if (checked) {
        auto text = std::make_shared<const std::string>(std::move(checked->text));
        auto write = [path = m_path, text]() -> std::expected<FileStamp, InventoryError> {
            TRY(write_inventory_file(path, *text));
            FileStamp stamp = stat_stamp(path);
            stamp.hash = content_hash(*text);
            return stamp;
        };
        auto written = co_await rt::spawn_blocking(std::move(write));
        if (written) {
            m_seen = std::move(*written);
            m_state.set_file(std::move(checked->file));
            m_text = std::move(text);
            co_return std::expected<void, std::string>{};
        }
        checked = std::unexpected(std::move(written.error()));
    }
    // An edit refused before it changed anything has nothing to put back.
    if (document.generation() != before) restore_locked();
    co_return std::unexpected(checked.error().message());
}

}  // namespace corvane::core::inventory

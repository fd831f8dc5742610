#include "core/inventory/live.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/inventory/loader.hpp"
#include "core/inventory/write_atomic.hpp"
#include "core/utf8.hpp"

namespace corvane::core::inventory {

namespace fs = std::filesystem;

InventoryState InventoryState::ready(toml_edit::Document document) {
    return InventoryState(std::move(document));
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

enum class FirstRead { Missing, TooLarge };

// The start-up read of the whole file. Opened non-blocking and refused unless
// it is a regular file, so a named pipe cannot hang start-up; a file over the
// load limit is not read at all, since the loader refuses it next.
std::expected<std::string, std::variant<FirstRead, std::string>> read_whole(const fs::path& path) {
    const auto io_error = [&](std::error_code code, std::string text = {}) {
        auto e =
            text.empty() ? InventoryError::io(path, code) : InventoryError::io(path, code, std::move(text));
        return std::unexpected(std::variant<FirstRead, std::string>(e.message()));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::unexpected(FirstRead::Missing);
        return io_error({errno, std::generic_category()});
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_error({errno, std::generic_category()});
    if (S_ISDIR(st.st_mode)) return io_error({EISDIR, std::generic_category()});
    if (!S_ISREG(st.st_mode))
        return io_error(std::make_error_code(std::errc::invalid_argument), "not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > max_file_size) return std::unexpected(FirstRead::TooLarge);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error({errno, std::generic_category()});
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > max_file_size) return std::unexpected(FirstRead::TooLarge);
    }
    if (utf8_valid_up_to(bytes) != bytes.size())
        return io_error(std::make_error_code(std::errc::illegal_byte_sequence),
                        "stream did not contain valid UTF-8");
    return bytes;
}

}  // namespace

InventoryState load_initial_state(const fs::path& path) {
    auto text = read_whole(path);
    if (!text) {
        if (const auto* message = std::get_if<std::string>(&text.error()))
            return InventoryState::failed(*message);
        if (std::get<FirstRead>(text.error()) == FirstRead::Missing)
            return InventoryState::ready(toml_edit::Document());
        // Too large: the loader below gives the message.
    }
    if (auto loaded = load(path); !loaded) return InventoryState::failed(loaded.error().message());
    if (!text) return InventoryState::failed("inventory file changed while it was read");
    auto document = toml_edit::Document::parse(*text);
    if (!document) return InventoryState::failed(document.error().message());
    return InventoryState::ready(std::move(*document));
}

std::expected<InventoryFile, std::string> parsed_inventory(const toml_edit::Document& document) {
    auto file = read_inventory_text(document.render());
    if (!file) {
        const auto& e = file.error();
        if (e.line() == 0) return std::unexpected(e.message());
        return std::unexpected(fmt::format("{} at line {}, column {}", e.message(), e.line(), e.column()));
    }
    return std::move(*file);
}

std::expected<void, InventoryError> mutate_and_persist(toml_edit::Document& document, const fs::path& path,
                                                       const Edit& edit) {
    toml_edit::Document snapshot = document;
    auto result = edit(document);
    if (result) result = write_atomic(path, document.render());
    if (!result) document = std::move(snapshot);
    return result;
}

LiveInventory::LiveInventory(fs::path path, InventoryState state)
    : m_path(std::move(path)), m_state(std::move(state)) {
}

asio::awaitable<std::expected<InventoryFile, std::string>> LiveInventory::read() {
    auto guard = co_await m_lock.read();
    if (!m_state.is_ready()) co_return std::unexpected(std::string(m_state.error()));
    co_return parsed_inventory(*m_state.document());
}

asio::awaitable<std::expected<void, std::string>> LiveInventory::with_writable_doc(Edit edit) {
    auto guard = co_await m_lock.write();
    if (!m_state.is_ready())
        co_return std::unexpected(fmt::format("{}{}", error_state_prefix, m_state.error()));
    auto result = mutate_and_persist(*m_state.document(), m_path, edit);
    if (!result) co_return std::unexpected(result.error().message());
    co_return std::expected<void, std::string>{};
}

}  // namespace corvane::core::inventory

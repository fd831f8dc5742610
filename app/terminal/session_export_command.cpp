// export_session: the scrollback of a terminal session of any kind to a file.

#include <cstddef>

#include <fmt/format.h>

#include "app/ipc/record_args.hpp"
#include "app/session/terminal_table.hpp"
#include "app/terminal/session_export.hpp"
#include "rt/blocking.hpp"

namespace corvane::app {

namespace {

namespace rec = core::inventory::records;
using rec::Reader;
using rec::Status;
using rec::ValueRef;

// The object as read, before `kind` decides whether the passphrase matters; hence the passphrase
// is optional here.
struct EncryptionFields {
    std::string kind;
    std::optional<std::string> passphrase;
};

// Paired by position with encryption_names: reordering one array alone would read a value into the
// wrong field.
constexpr std::array<rec::Field<EncryptionFields>, 2> encryption_fields{{
    {true, false, [](Reader& r, ValueRef v, EncryptionFields& e) { return rec::read_string(r, v, e.kind); }},
    {false, true,
     [](Reader& r, ValueRef v, EncryptionFields& e) { return rec::read_string(r, v, e.passphrase); }},
}};
constexpr std::array<std::string_view, 2> encryption_names{"kind", "passphrase"};

// Writes to `out` only for `age_passphrase`. For `none` it leaves `out` as it came, so the caller
// must pass a default one, whose missing passphrase means plain text.
// `{"kind":"none","passphrase":"x"}` thus exports plain text and ignores the "x".
Status read_encryption(Reader& r, ValueRef v, ExportEncryption& out) {
    if (v.kind() != ValueRef::Kind::table)
        return r.invalid_type(v, "internally tagged enum ExportEncryption");
    EncryptionFields read;
    if (auto s =
            rec::read_map_fields(r, v, read, encryption_fields, encryption_names, rec::UnknownKeys::skip);
        !s)
        return s;
    if (read.kind == "none") return {};
    if (read.kind != "age_passphrase")
        return std::unexpected(
            r.at(v, fmt::format("unknown variant `{}`, expected `none` or `age_passphrase`", read.kind)));
    // Tests presence only: an empty passphrase gets through here and is refused later by
    // export_bytes().
    if (!read.passphrase) return std::unexpected(r.at(v, "missing field `passphrase`"));
    out.age_passphrase.emplace(std::move(*read.passphrase));
    return {};
}

asio::awaitable<std::expected<Json, std::string>> export_session(std::shared_ptr<TerminalTable> terminals,
                                                                 ExportSessionArgs args) {
    // Uses find(), not the find_for_agent() lookup that serves the agent, since this command
    // covers every kind of terminal.
    auto session = terminals->find(args.session_id);
    if (!session) co_return std::unexpected(session_not_found_text(args.session_id));
    auto ring = session->output().scrollback();
    // Redaction, the key derivation and the file work all block: the pool
    // runs them, with the ring copied there too.
    auto encryption = std::make_shared<ExportEncryption>(std::move(args.encryption));
    const std::filesystem::path destination = args.destination;
    // Captures by value and refers to nothing in the coroutine. Its share of the ring keeps the
    // output readable if the session closes meanwhile, and sharing the encryption settings avoids
    // copying the passphrase with the job.
    auto job = [ring, encryption, destination]() -> std::expected<std::uint64_t, std::string> {
        // The snapshot is taken when the job runs, so output that arrives while it waits for a
        // pool thread can still be included.
        auto bytes = export_bytes(ring->snapshot(), *encryption);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (auto done = write_export(destination, *bytes); !done)
            return std::unexpected(std::move(done.error()));
        // The size of the finished file, after redaction and any encryption, not the length of the
        // scrollback.
        return bytes->size();
    };
    auto written = co_await rt::spawn_blocking(std::move(job));
    if (!written) co_return std::unexpected(std::move(written.error()));
    Json result = Json::object();
    result["bytes_written"] = *written;
    result["path"] = args.destination;
    co_return result;
}

}  // namespace

std::expected<ExportSessionArgs, std::string> ExportSessionArgs::read_json(const JsonInput& value) {
    // Same order as `names` below. With `encryption` left out or null, the default member stays
    // and the export is plain text.
    static constexpr std::array<rec::Field<ExportSessionArgs>, 3> fields{{
        {true, false,
         [](Reader& r, ValueRef v, ExportSessionArgs& a) { return rec::read_string(r, v, a.session_id); }},
        {true, false,
         [](Reader& r, ValueRef v, ExportSessionArgs& a) { return rec::read_string(r, v, a.destination); }},
        {false, true,
         [](Reader& r, ValueRef v, ExportSessionArgs& a) {
             // JSON null is the absent value.
             if (v.kind() == ValueRef::Kind::null) return Status{};
             return read_encryption(r, v, a.encryption);
         }},
    }};
    static constexpr std::array<std::string_view, 3> names{"session_id", "destination", "encryption"};
    return record_args::read(value, fields, names, "struct ExportSessionArgs",
                             "struct ExportSessionArgs with 3 elements");
}

// The bindings follow export_session()'s parameter order: the shared terminal table, then the
// decoded `args`.
void add_session_export_commands(std::vector<Command>& c) {
    c.push_back(command<Mode::async>("export_session", &export_session, state<TerminalTable>("terminals"),
                                     arg<ExportSessionArgs>("args")));
}

}  // namespace corvane::app

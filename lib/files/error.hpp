#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace corvane::files {

// Why a single entry name is refused.
enum class NameError : std::uint8_t {
    empty,
    dot_entry,
    separator,
    control,
    windows_reserved,
    // A local name that is not UTF-8: the server would get another name.
    not_utf8,
};

std::string_view message(NameError e);

// The one error of the file-transfer library; its message is the only form in
// which a failure reaches the interface.
class FilesError {
public:
    enum class Kind : std::uint8_t {
        sftp_start,
        remote,
        local,
        closed,
        invalid_name,
        limit_exceeded,
        cancelled,
        no_file_name,
    };

    static FilesError sftp_start(std::string cause);
    // `op` is a fixed word such as "list" or "rename".
    static FilesError remote(std::string_view op, std::string path, std::string detail);
    static FilesError local(std::string_view op, std::string path, std::string detail);
    static FilesError closed();
    static FilesError invalid_name(std::string name, NameError reason);
    static FilesError limit_exceeded(std::string_view what, std::size_t limit);
    static FilesError cancelled();
    static FilesError no_file_name(std::string path);

    Kind kind() const noexcept { return m_kind; }
    std::string_view op() const noexcept { return m_op; }
    const std::string& path() const noexcept { return m_path; }
    const std::string& detail() const noexcept { return m_detail; }
    NameError name_reason() const noexcept { return m_reason; }
    std::string message() const;

private:
    explicit FilesError(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    std::string_view m_op;
    std::string m_path;    // or the name, the cause, the local path
    std::string m_detail;  // or the limit's phrase
    std::size_t m_limit = 0;
    NameError m_reason = NameError::empty;
};

// A name between double quotes with its quotes, backslashes and control
// characters escaped, as refusals show it.
inline std::string quoted_name(std::string_view name) {
    return core::quote_text(name);
}

// A local failure with the system's text and number: "No such file or
// directory (os error 2)".
FilesError local_err(std::string_view op, std::string path, int os_error);
std::string os_error_text(int os_error);

}  // namespace corvane::files

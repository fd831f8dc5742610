/*
 * Builds the library's one error value and puts it into words. Each factory sets a kind and the
 * fields which that kind's text needs, and message() later picks the sentence by kind. Fields are
 * shared between kinds: m_path holds a refused name as well as a path, and m_op a limit's phrase
 * as well as an operation. Failed system calls come in through local_err, which turns the errno
 * into the detail.
 */
#include "files/error.hpp"

#include <fmt/format.h>

#include "core/errno_text.hpp"

namespace corvane::files {

std::string_view message(NameError e) {
    switch (e) {
        case NameError::empty:
            return "the name is empty";
        case NameError::dot_entry:
            return "`.` and `..` are not transferable entries";
        case NameError::separator:
            return "the name contains a path separator";
        case NameError::control:
            return "the name contains a NUL or control character";
        case NameError::windows_reserved:
            return "the name is reserved or unusable on Windows";
        case NameError::not_utf8:
            return "the name is not valid UTF-8 and would reach the server as another name";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new one is left out.
    return "";
}

FilesError FilesError::sftp_start(std::string cause) {
    FilesError e(Kind::sftp_start);
    e.m_detail = std::move(cause);
    return e;
}

FilesError FilesError::remote(std::string_view op, std::string path, std::string detail) {
    FilesError e(Kind::remote);
    // m_op is a view and copies nothing, so the text behind `op` must outlive the error; a string
    // literal does.
    e.m_op = op;
    e.m_path = std::move(path);
    e.m_detail = std::move(detail);
    return e;
}

FilesError FilesError::local(std::string_view op, std::string path, std::string detail) {
    FilesError e(Kind::local);
    e.m_op = op;
    e.m_path = std::move(path);
    e.m_detail = std::move(detail);
    return e;
}

FilesError FilesError::closed() {
    return FilesError(Kind::closed);
}

FilesError FilesError::invalid_name(std::string name, NameError reason) {
    FilesError e(Kind::invalid_name);
    e.m_path = std::move(name);
    e.m_reason = reason;
    return e;
}

FilesError FilesError::limit_exceeded(std::string_view what, std::size_t limit) {
    FilesError e(Kind::limit_exceeded);
    // The phrase becomes the subject of the sentence: "folder listing" with limit 500 starts
    // "folder listing exceeded" and ends "of 500".
    e.m_op = what;
    e.m_limit = limit;
    return e;
}

FilesError FilesError::cancelled() {
    return FilesError(Kind::cancelled);
}

FilesError FilesError::no_file_name(std::string path) {
    FilesError e(Kind::no_file_name);
    e.m_path = std::move(path);
    return e;
}

std::string FilesError::message() const {
    switch (m_kind) {
        case Kind::sftp_start:
            return "could not start an SFTP session on this connection: " + m_detail;
        case Kind::remote:
            return fmt::format("remote {} failed for {}: {}", m_op, m_path, m_detail);
        case Kind::local:
            return fmt::format("local {} failed for {}: {}", m_op, m_path, m_detail);
        case Kind::closed:
            return "the file-transfer session is closed \u2014 reconnect to continue";
        case Kind::invalid_name:
            // The qualification is needed: inside the class, plain message would find the member,
            // which takes no argument.
            return fmt::format("refusing the name {}: {}", quoted_name(m_path), files::message(m_reason));
        case Kind::limit_exceeded:
            return fmt::format("{} exceeded Corvane's safety limit of {}", m_op, m_limit);
        case Kind::cancelled:
            return "transfer cancelled";
        case Kind::no_file_name:
            return m_path + " has no file name to transfer";
    }
    return {};
}

// The number is kept beside the text so that a failure can be identified whatever wording the
// system gives.
std::string os_error_text(int os_error) {
    return fmt::format("{} (os error {})", core::errno_text(os_error), os_error);
}

FilesError local_err(std::string_view op, std::string path, int os_error) {
    return FilesError::local(op, std::move(path), os_error_text(os_error));
}

}  // namespace corvane::files

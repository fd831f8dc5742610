/*
 * Carries a local shell failure as a kind plus two strings, built through one named factory per
 * kind and formatted only when message() is called.
 */
#pragma once

#include <cstdint>
#include <string>

namespace corvane::localpty {

enum class LocalPtyErrorKind : std::uint8_t { open_pty, spawn, io, closed };

// The local shell's error; its text reaches the interface unchanged.
class LocalPtyError {
public:
    static LocalPtyError open_pty(std::string program, std::string detail) {
        return {LocalPtyErrorKind::open_pty, std::move(program), std::move(detail)};
    }
    static LocalPtyError spawn(std::string program, std::string detail) {
        return {LocalPtyErrorKind::spawn, std::move(program), std::move(detail)};
    }
    // The program stays empty because message() prints only the detail for this kind.
    static LocalPtyError io(std::string detail) { return {LocalPtyErrorKind::io, {}, std::move(detail)}; }
    static LocalPtyError closed() { return {LocalPtyErrorKind::closed, {}, {}}; }

    LocalPtyErrorKind kind() const noexcept { return m_kind; }
    std::string message() const;

private:
    // Private, so outside code builds a new error through a factory, which fills the strings that
    // its kind's message prints.
    LocalPtyError(LocalPtyErrorKind kind, std::string program, std::string detail)
        : m_kind(kind), m_program(std::move(program)), m_detail(std::move(detail)) {}

    LocalPtyErrorKind m_kind;
    std::string m_program;
    std::string m_detail;
};

}  // namespace corvane::localpty

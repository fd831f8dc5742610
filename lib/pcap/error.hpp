/*
 * Carries a failure as a kind plus the few details its message needs. Callers build one through a
 * named factory, which puts each detail in the slot that message() reads for that kind.
 */
#pragma once

// The capture library's one error type; message() renders its fixed texts.

#include <cstdint>
#include <string>

namespace corvane::pcap {

class PcapError {
public:
    enum class Kind {
        io,               // the system's error text
        not_capture,      //
        bad_header,       // fixed reason text
        truncated,        // byte offset
        empty,            //
        too_large,        // size, ceiling
        decompress,       // path, reason text
        unknown_capture,  // capture id
        no_such_packet,   // packet number
        not_refetchable,  // packet number
        bad_filter,       // the filter error's text
    };

    static PcapError io(std::string text) { return {Kind::io, std::move(text)}; }
    static PcapError not_capture() { return {Kind::not_capture}; }
    static PcapError bad_header(std::string reason) { return {Kind::bad_header, std::move(reason)}; }
    // The empty braces fill the text slot, so that the offset lands in m_a.
    static PcapError truncated(std::uint64_t offset) { return {Kind::truncated, {}, offset}; }
    static PcapError empty() { return {Kind::empty}; }
    static PcapError too_large(std::uint64_t size, std::uint64_t ceiling) {
        return {Kind::too_large, {}, size, ceiling};
    }
    static PcapError decompress(std::string path, std::string reason) {
        // The constructor takes no path, so it is set afterwards; m_text holds the reason.
        PcapError e{Kind::decompress, std::move(reason)};
        e.m_path = std::move(path);
        return e;
    }
    static PcapError unknown_capture(std::string id) { return {Kind::unknown_capture, std::move(id)}; }
    static PcapError no_such_packet(std::uint64_t number) { return {Kind::no_such_packet, {}, number}; }
    static PcapError not_refetchable(std::uint64_t number) { return {Kind::not_refetchable, {}, number}; }
    static PcapError bad_filter(std::string text) { return {Kind::bad_filter, std::move(text)}; }

    Kind kind() const noexcept { return m_kind; }
    std::string message() const;

private:
    // Private, so that outside code has to go through a factory and cannot pair a kind with the
    // wrong details.
    PcapError(Kind kind, std::string text = {}, std::uint64_t a = 0, std::uint64_t b = 0)
        : m_kind(kind), m_text(std::move(text)), m_a(a), m_b(b) {}

    Kind m_kind;
    std::string m_text;
    std::string m_path;
    // Byte offset, file size or packet number, depending on the kind; 0 where the kind has no
    // number.
    std::uint64_t m_a = 0;
    std::uint64_t m_b = 0;
};

}  // namespace corvane::pcap

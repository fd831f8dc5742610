#pragma once

// The capture library's one error type; message() renders its fixed texts.

#include <cstdint>
#include <string>

namespace corvane::pcap {

class PcapError {
public:
    enum class Kind {
        Io,              // the system's error text
        NotCapture,      //
        BadHeader,       // fixed reason text
        Truncated,       // byte offset
        Empty,           //
        TooLarge,        // size, ceiling
        Decompress,      // path, reason text
        UnknownCapture,  // capture id
        NoSuchPacket,    // packet number
        NotRefetchable,  // packet number
        BadFilter,       // the filter error's text
    };

    static PcapError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static PcapError not_capture() { return {Kind::NotCapture}; }
    static PcapError bad_header(std::string reason) { return {Kind::BadHeader, std::move(reason)}; }
    static PcapError truncated(std::uint64_t offset) { return {Kind::Truncated, {}, offset}; }
    static PcapError empty() { return {Kind::Empty}; }
    static PcapError too_large(std::uint64_t size, std::uint64_t ceiling) {
        return {Kind::TooLarge, {}, size, ceiling};
    }
    static PcapError decompress(std::string path, std::string reason) {
        PcapError e{Kind::Decompress, std::move(reason)};
        e.m_path = std::move(path);
        return e;
    }
    static PcapError unknown_capture(std::string id) { return {Kind::UnknownCapture, std::move(id)}; }
    static PcapError no_such_packet(std::uint64_t number) { return {Kind::NoSuchPacket, {}, number}; }
    static PcapError not_refetchable(std::uint64_t number) { return {Kind::NotRefetchable, {}, number}; }
    static PcapError bad_filter(std::string text) { return {Kind::BadFilter, std::move(text)}; }

    Kind kind() const noexcept { return m_kind; }
    std::string message() const;

private:
    PcapError(Kind kind, std::string text = {}, std::uint64_t a = 0, std::uint64_t b = 0)
        : m_kind(kind), m_text(std::move(text)), m_a(a), m_b(b) {}

    Kind m_kind;
    std::string m_text;
    std::string m_path;
    std::uint64_t m_a = 0;
    std::uint64_t m_b = 0;
};

}  // namespace corvane::pcap

/*
 * Turns a PcapError into the one sentence a user reads. Each kind picks a fixed wording and fills
 * in the details its factory stored; the numbers m_a and m_b change meaning with the kind.
 */
#include "pcap/error.hpp"

#include <fmt/format.h>

namespace corvane::pcap {

std::string PcapError::message() const {
    switch (m_kind) {
        case Kind::io:
            return fmt::format("i/o error: {}", m_text);
        case Kind::not_capture:
            return "not a pcap or pcapng file (unrecognized magic)";
        case Kind::bad_header:
            return fmt::format("capture header is malformed: {}", m_text);
        case Kind::truncated:
            return fmt::format("capture truncated at byte {}", m_a);
        case Kind::empty:
            return "capture file is empty";
        case Kind::too_large:
            // m_a is the size found and m_b the limit, in the order too_large() takes them.
            return fmt::format("capture file is {} bytes, over the {}-byte ceiling", m_a, m_b);
        case Kind::decompress:
            return fmt::format("could not decompress {}: {}", m_path, m_text);
        case Kind::unknown_capture:
            return fmt::format("no capture is open with id {}", m_text);
        case Kind::no_such_packet:
            return fmt::format("packet {} is not in this capture", m_a);
        case Kind::not_refetchable:
            return fmt::format("packet {} cannot be re-read individually from this file", m_a);
        case Kind::bad_filter:
            return fmt::format("filter error: {}", m_text);
    }
    // The switch has no default, so compilers can warn about a kind left without a text.
    return {};
}

}  // namespace corvane::pcap

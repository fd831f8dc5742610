#include "pcap/error.hpp"

#include <fmt/format.h>

namespace corvane::pcap {

std::string PcapError::message() const {
    switch (m_kind) {
        case Kind::Io:
            return fmt::format("i/o error: {}", m_text);
        case Kind::NotCapture:
            return "not a pcap or pcapng file (unrecognized magic)";
        case Kind::BadHeader:
            return fmt::format("capture header is malformed: {}", m_text);
        case Kind::Truncated:
            return fmt::format("capture truncated at byte {}", m_a);
        case Kind::Empty:
            return "capture file is empty";
        case Kind::TooLarge:
            return fmt::format("capture file is {} bytes, over the {}-byte ceiling", m_a, m_b);
        case Kind::Decompress:
            return fmt::format("could not decompress {}: {}", m_path, m_text);
        case Kind::UnknownCapture:
            return fmt::format("no capture is open with id {}", m_text);
        case Kind::NoSuchPacket:
            return fmt::format("packet {} is not in this capture", m_a);
        case Kind::NotRefetchable:
            return fmt::format("packet {} cannot be re-read individually from this file", m_a);
        case Kind::BadFilter:
            return fmt::format("filter error: {}", m_text);
    }
    return {};
}

}  // namespace corvane::pcap

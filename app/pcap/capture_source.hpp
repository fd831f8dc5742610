#pragma once

// The agent's reading of the open captures: plain-text answers for a language
// model, with a closing note wherever a list was cut.

#include <memory>

#include "agent/capture.hpp"
#include "app/pcap/registry.hpp"

namespace corvane::app::pcap {

class PcapCaptureSource final : public agent::CaptureSource {
public:
    explicit PcapCaptureSource(std::shared_ptr<const PcapState> state) : m_state(std::move(state)) {}

    std::vector<agent::CaptureMeta> list() const override;
    std::expected<agent::CaptureAnswer, agent::CaptureQueryError> query(
        const std::optional<std::string>& capture_id, const agent::CaptureQueryKind& kind) const override;

private:
    std::shared_ptr<const PcapState> m_state;
};

}  // namespace corvane::app::pcap

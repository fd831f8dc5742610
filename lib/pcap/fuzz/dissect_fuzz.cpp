// Any packet on any link type: dissect never fails, reads only its bytes, and
// gives the same summary with and without detail and for the statistics, whose
// layers are the detailed ones above the transport.

#include <cstdint>
#include <cstdlib>

#include "pcap/dissect.hpp"

using namespace corvane::pcap;

// The first byte picks the link type and the rest becomes the packet, which is dissected three
// ways: summary only, in full, and upper layers only. The results are then checked against one
// another, the full layers being walked while `at` steps through the upper ones. A mismatch
// aborts, which the fuzzer records as a crash; rendering comes last and its output is dropped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr LinkType links[] = {LinkType::ethernet,  LinkType::null,       LinkType::loop,
                                         LinkType::raw,       LinkType::ipv4,       LinkType::ipv6,
                                         LinkType::linux_sll, LinkType::linux_sll2, LinkType::ieee80211};
    if (size < 1) return 0;
    Packet p;
    p.link = links[data[0] % std::size(links)];
    p.data = {data + 1, size - 1};
    p.caplen = p.origlen = static_cast<std::uint32_t>(size - 1);
    const Dissection fast = dissect(p, false);
    const Dissection full = dissect(p, true);
    if (!(fast.summary == full.summary) || !fast.layers.empty() || !fast.info.empty()) std::abort();
    const Dissection upper = dissect_upper_layers(p);
    if (!(upper.summary == full.summary) || !upper.info.empty()) std::abort();
    std::size_t at = 0;
    for (const Layer& layer : full.layers) {
        switch (layer.proto) {
            case Proto::eth:
            case Proto::vlan:
            case Proto::ipv4:
            case Proto::ipv6:
            case Proto::tcp:
            case Proto::udp:
                // These layers have no counterpart in the upper list, so `continue` also skips
                // `++at`, which stays on the next layer expected.
                continue;
            default:
                break;
        }
        if (at >= upper.layers.size() || upper.layers[at].label != layer.label ||
            upper.layers[at].fields.size() != layer.fields.size())
            std::abort();
        for (std::size_t i = 0; i < layer.fields.size(); ++i)
            if (upper.layers[at].fields[i].name != layer.fields[i].name ||
                !(upper.layers[at].fields[i].value == layer.fields[i].value))
                std::abort();
        ++at;
    }
    // Catches upper layers left over after the full list ends, which the loop cannot see.
    if (at != upper.layers.size()) std::abort();
    for (const Layer& layer : full.layers)
        for (const Field& f : layer.fields) (void)f.value.render();
    return 0;
}

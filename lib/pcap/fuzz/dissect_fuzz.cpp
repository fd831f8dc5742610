// Any packet on any link type: dissect never fails, reads only its bytes, and
// gives the same summary with and without detail.

#include <cstdint>
#include <cstdlib>

#include "pcap/dissect.hpp"

using namespace corvane::pcap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr LinkType links[] = {LinkType::Ethernet, LinkType::Null,      LinkType::Loop,
                                         LinkType::Raw,      LinkType::Ipv4,      LinkType::Ipv6,
                                         LinkType::LinuxSll, LinkType::LinuxSll2, LinkType::Ieee80211};
    if (size < 1) return 0;
    Packet p;
    p.link = links[data[0] % std::size(links)];
    p.data = {data + 1, size - 1};
    p.caplen = p.origlen = static_cast<std::uint32_t>(size - 1);
    const Dissection fast = dissect(p, false);
    const Dissection full = dissect(p, true);
    if (!(fast.summary == full.summary) || !fast.layers.empty() || !fast.info.empty()) std::abort();
    for (const Layer& layer : full.layers)
        for (const Field& f : layer.fields) (void)f.value.render();
    return 0;
}

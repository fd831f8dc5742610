// Any payload into the infra dissectors (the first byte picks one): it never reads past the
// payload, and marks the same protocols with and without detail.

#include <cstdint>
#include <cstdlib>

#include "pcap/dissect/app.hpp"

using namespace corvane::pcap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    [[maybe_unused]] const std::uint8_t selector = data[0];
    const ByteSpan payload(data + 1, size - 1);
    PacketSummary summaries[2];
    for (const bool detail : {false, true}) {
        Dissection d;
        Ctx ctx(d, detail);
        switch (selector % 6) {
            case 0:
                app::dissect_ntp(ctx, payload);
                break;
            case 1:
                app::dissect_hsrp(ctx, payload);
                break;
            case 2:
                app::dissect_snmp(ctx, payload);
                break;
            case 3:
                app::dissect_radius(ctx, payload);
                break;
            case 4:
                app::dissect_syslog(ctx, payload);
                break;
            default:
                app::dissect_tacacs(ctx, payload);
                break;
        }
        for (const Layer& layer : d.layers)
            for (const Field& f : layer.fields) (void)f.value.render();
        summaries[detail] = d.summary;
    }
    if (!(summaries[0] == summaries[1])) std::abort();
    return 0;
}

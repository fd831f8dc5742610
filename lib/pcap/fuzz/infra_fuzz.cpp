// Any payload into the infrastructure dissectors; the first byte picks one.

#include "app_fuzz.hpp"

using namespace corvane::pcap;

// Runs one of six dissectors on the payload, chosen by the first byte modulo the table size: 8
// gives 2, `app::dissect_snmp`. Reordering or extending the table changes which dissector a saved
// input reaches.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::app_one_input(data, size,
                               [](Ctx& ctx, [[maybe_unused]] std::uint8_t selector, ByteSpan payload) {
                                   static constexpr void (*const pick[])(Ctx&, ByteSpan) = {
                                       app::dissect_ntp,    app::dissect_hsrp,   app::dissect_snmp,
                                       app::dissect_radius, app::dissect_syslog, app::dissect_tacacs};
                                   pick[selector % std::size(pick)](ctx, payload);
                               });
}

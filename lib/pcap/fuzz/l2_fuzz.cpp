// Any bytes into the discovery dissectors; the first byte picks one.

#include "app_fuzz.hpp"

using namespace corvane::pcap;

// Runs one of three dissectors on the payload, chosen by the first byte modulo the table size: 4
// gives 1, `app::dissect_cdp`. Reordering the table changes what saved inputs reach.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::app_one_input(data, size,
                               [](Ctx& ctx, [[maybe_unused]] std::uint8_t selector, ByteSpan payload) {
                                   static constexpr void (*const pick[])(Ctx&, ByteSpan) = {
                                       app::dissect_lldp, app::dissect_cdp, app::dissect_stp};
                                   pick[selector % std::size(pick)](ctx, payload);
                               });
}

// Any payload into the DNS dissector.

#include "app_fuzz.hpp"

using namespace corvane::pcap;

// Hands the payload to the DNS dissector, as mDNS when the first byte is odd and plain DNS when it
// is even.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::app_one_input(data, size,
                               [](Ctx& ctx, [[maybe_unused]] std::uint8_t selector, ByteSpan payload) {
                                   app::dns::dissect(ctx, payload, selector % 2 ? Proto::mdns : Proto::dns);
                               });
}

#pragma once

// The body every application-dissector fuzz target shares: the payload goes
// through `run` with and without detail; the marks must agree, and every
// field must render.

#include <cstdint>
#include <cstdlib>

#include "pcap/dissect/app.hpp"

namespace corvane::pcap::fuzz {

// `run(ctx, selector, payload)`: the first byte picks among several dissectors.
template <class Run>
int app_one_input(const std::uint8_t* data, std::size_t size, Run run) {
    if (size < 1) return 0;
    const ByteSpan payload(data + 1, size - 1);
    PacketSummary summaries[2];
    for (const bool detail : {false, true}) {
        Dissection d;
        Ctx ctx(d, detail);
        run(ctx, data[0], payload);
        for (const Layer& layer : d.layers)
            for (const Field& f : layer.fields) (void)f.value.render();
        summaries[detail] = d.summary;
    }
    if (!(summaries[0] == summaries[1])) std::abort();
    return 0;
}

}  // namespace corvane::pcap::fuzz

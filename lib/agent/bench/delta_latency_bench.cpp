// Time from a text delta written by a loopback model server to the matching
// event coming out of the client's stream. Target: under 1 ms at the median.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <semaphore>
#include <vector>

#include "agent/llm/ollama.hpp"
#include "agent/llm/openai_compat.hpp"
#include "agent/llm/transport.hpp"
#include "http/testing/loopback_server.hpp"
#include "rt/runtime.hpp"
#include "testing/block_on.hpp"

namespace {

using namespace corvane::agent::llm;
using Clock = std::chrono::steady_clock;

// Shared by the benchmark loop and the server's content provider to run them in lockstep: one
// permit in `go` allows one delta, and `written_at` holds the steady clock's ticks from just
// before that delta was written.
struct Pacer {
    std::counting_semaphore<1 << 20> go{0};
    std::atomic<Clock::rep> written_at{0};
    std::atomic<bool> stop{false};
};

// The fake writes one delta each time the benchmark lets it.
void serve(corvane::http::testing::LoopbackServer& fake, Pacer& pacer, std::string path, std::string delta,
           std::string content_type) {
    fake.server().Post(path, [&pacer, delta, content_type](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(content_type, [&pacer, delta](std::size_t, httplib::DataSink& sink) {
            for (;;) {
                // Blocks the provider until the next permit. `stop` is tested after waking, so the
                // last permit ends the response instead of sending another delta.
                pacer.go.acquire();
                if (pacer.stop) break;
                // Stamped before the write, so the measured time includes the write itself.
                pacer.written_at = Clock::now().time_since_epoch().count();
                if (!sink.write(delta.data(), delta.size())) return false;
            }
            sink.done();
            return true;
        });
    });
}

void measure(benchmark::State& state, LlmClient& client, Pacer& pacer, corvane::rt::Runtime& rt) {
    LlmRequest request;
    request.model = "endpoint:bench/m";
    request.messages.push_back(message::User{"hi"});
    auto stream = corvane::testing::block_on(rt.executor(), client.messages(std::move(request)));
    if (!stream) {
        state.SkipWithError(stream.error().message().c_str());
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        // One permit per iteration keeps a single delta in flight. With two, `written_at` could
        // already belong to the second when the first one is read.
        pacer.go.release();
        auto item = corvane::testing::block_on(rt.executor(), (*stream)->next());
        auto seen = Clock::now().time_since_epoch().count();
        if (!item || !*item) {
            state.SkipWithError("stream ended");
            break;
        }
        double seconds =
            std::chrono::duration<double>(Clock::duration(seen - pacer.written_at.load())).count();
        // Reports the span from write to event, which leaves out the semaphore handover; this is
        // why both benchmarks are registered with UseManualTime.
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
    // `stop` must be set before the permit is given: the other way round, the provider could wake,
    // still read false, write once more and block again.
    pacer.stop = true;
    pacer.go.release();
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        // Indexes into the sorted samples: 2000 of them give 1000 for the median and 1980 for p99,
        // and n * 99 / 100 stays below n for every non-empty set. The factor 1e6 turns seconds
        // into microseconds.
        state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
        state.counters["p99_us"] = samples[samples.size() * 99 / 100] * 1e6;
    }
}

void BM_OpenAiCompatDeltaToEvent(benchmark::State& state) {
    corvane::rt::Runtime rt(2, 1);
    corvane::http::testing::LoopbackServer fake;
    Pacer pacer;
    // The blank line closes the server-sent event, so each write carries one complete event.
    serve(fake, pacer, "/v1/chat/completions", "data: {\"choices\":[{\"delta\":{\"content\":\"tok\"}}]}\n\n",
          "text/event-stream");
    fake.start();
    OpenAiCompatClient client(
        endpoint_http_client(fake.url("/v1"), std::nullopt),
        OpenAiCompatConfig{.base_url = fake.url("/v1"), .token = {}, .context_window = 32768});
    measure(state, client, pacer, rt);
}
BENCHMARK(BM_OpenAiCompatDeltaToEvent)->UseManualTime()->Iterations(2000);

void BM_OllamaDeltaToEvent(benchmark::State& state) {
    corvane::rt::Runtime rt(2, 1);
    corvane::http::testing::LoopbackServer fake;
    Pacer pacer;
    // In newline-delimited JSON the newline ends the record, so each write is one complete object.
    serve(fake, pacer, "/api/chat", "{\"message\":{\"content\":\"tok\"}}\n", "application/x-ndjson");
    fake.start();
    OllamaClient client(OllamaConfig{.base_url = fake.url(), .keep_alive = "15m", .num_ctx = 16384});
    measure(state, client, pacer, rt);
}
BENCHMARK(BM_OllamaDeltaToEvent)->UseManualTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();

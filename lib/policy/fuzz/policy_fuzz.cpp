// Any bytes as a policy file and a command line: the loader answers with a
// policy or an error, never a crash; a command's verdict never changes when
// only the letter case changes, and a non-ASCII space is always refused.
//
// Input: policy text, a NUL byte, the command; without a NUL the whole input
// is both.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/utf8.hpp"
#include "policy/engine.hpp"
#include "policy/loader.hpp"
#include "policy/pipe.hpp"

using namespace corvane::policy;

namespace {

constexpr std::string_view kBuiltIn = R"(
precedence: block-wins
canonicalization:
  aliases: {sh: show, sib: show ip bgp}
allowed: ['^show( |$)', '^ping \d+', '(?i)^trace\s']
blocked: ['^(conf|configure)( |$)', '^show run', '\breload\b']
pipe_allowed: ['^(include|exclude|count)( |$)']
pipe_blocked: ['^(tee|redirect)( |$)', 'append']
)";

const PolicyEngine& built_in() {
    static const PolicyEngine engine = [] {
        auto open = load_text("lab.yaml", "mode: unrestricted\nwarning: lab\n");
        auto gated = load_text("junos.yaml", kBuiltIn);
        if (!open || !gated) std::abort();
        return PolicyEngine::from_policies({std::move(*open), std::move(*gated)});
    }();
    return engine;
}

// Allow, allow with warning, an explicit or a default refusal.
int verdict(const Decision& d) {
    if (const auto* deny = std::get_if<Deny>(&d)) return deny->default_deny ? 3 : 2;
    return static_cast<int>(d.index());
}

std::string flip_case(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string respace(std::string_view s, std::string_view space) {
    std::string out;
    for (const char c : s) {
        if (c == ' ')
            out += space;
        else
            out += c;
    }
    return out;
}

void check_stable(const PolicyEngine& engine, const Vendor& vendor, std::string_view command) {
    const int v = verdict(engine.evaluate(vendor, command));
    if (verdict(engine.evaluate(vendor, flip_case(command))) != v) std::abort();
    // A space the reader cannot tell from a plain one is refused outright,
    // whatever the plain command's verdict.
    for (const std::string& other :
         {respace(command, "\u00a0"), respace(command, "\u3000"), respace(command, " \u2003 ")}) {
        if (other != command && !std::holds_alternative<Deny>(engine.evaluate(vendor, other))) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = bytes.find('\0');
    const std::string_view policy_text = bytes.substr(0, nul);
    const std::string_view command = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);

    auto loaded = load_text("fuzz.yaml", policy_text);
    if (!loaded) {
        (void)loaded.error().message();
    } else {
        const PolicyEngine engine = PolicyEngine::from_policies({std::move(*loaded)});
        check_stable(engine, Vendor::from_tag("fuzz"), command);
        (void)engine.summary(Vendor::from_tag("fuzz"));
    }

    for (const char* tag : {"junos", "lab", "nxos"}) check_stable(built_in(), Vendor::from_tag(tag), command);
    if (corvane::core::utf8_valid_up_to(command) == command.size()) {
        const AliasMap aliases{{"sh", "show"}};
        if (canonicalize(command, aliases) != canonicalize(flip_case(respace(command, "\u00a0")), aliases))
            std::abort();
        (void)split_pipe(canonicalize(command, aliases));
    }
    return 0;
}

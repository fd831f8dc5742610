// A document, then a script of editor operations on it. Every operation either
// succeeds, leaving a document that renders to text which parses again, renders
// the same and reads back as the records the editor wrote, or fails and is
// rolled back; it never crashes. Each operation re-validates what it changed
// against the records of the document before it, and gives the same outcome
// as re-validating the whole rendered text.
//
// Input: the document's text, a zero byte, then one or more bytes per operation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/inventory/live.hpp"
#include "core/inventory/loader.hpp"
#include "core/inventory/mutator.hpp"

using namespace corvane::core::inventory;
namespace m = corvane::core::inventory::mutator;
using corvane::toml_edit::Document;

namespace {

constexpr std::string_view ids[] = {"d0", "d1", "d2", "edge1", "core-sw1", "a b", "é", ""};
constexpr std::string_view groups[] = {"A", "A/B", "A/B/C", " /A/ ", "B", "A//B", "/", "x y/z", "", "AB"};
constexpr std::string_view profiles[] = {"lab", "core", "p", "Lab", "a.b", ""};

struct Script {
    std::string_view ops;
    std::size_t at = 0;
    bool done() const { return at >= ops.size(); }
    std::uint8_t next() { return at < ops.size() ? static_cast<std::uint8_t>(ops[at++]) : 0; }
    template <std::size_t N>
    std::string_view pick(const std::string_view (&from)[N]) {
        return from[next() % N];
    }
};

Device device(Script& s) {
    Device d;
    d.id = s.pick(ids);
    d.host = (s.next() & 1) ? "192.0.2.1" : "";
    d.vendor = Vendor::from_tag((s.next() & 1) ? "junos" : "cisco_nxos");
    d.auth = s.pick(profiles);
    const auto flags = s.next();
    if (flags & 1) d.group = std::string(s.pick(groups));
    if (flags & 2) d.jump_via = std::string(s.pick(ids));
    if (flags & 4) d.tags = {"t", "u"};
    if (flags & 8) d.port = 2222;
    return d;
}

m::Result apply(Document& doc, Script& s) {
    switch (s.next() % 12) {
        case 0:
            return m::add_device(doc, device(s));
        case 1: {
            auto id = s.pick(ids);
            return m::update_device(doc, id, device(s));
        }
        case 2:
            return m::delete_device(doc, s.pick(ids));
        case 3: {
            auto id = s.pick(ids);
            return m::set_device_group(
                doc, id, (s.next() & 1) ? std::optional<std::string>(s.pick(groups)) : std::nullopt);
        }
        case 4:
            return m::add_group(doc, s.pick(groups));
        case 5:
            return m::delete_group(doc, s.pick(groups));
        case 6: {
            auto from = s.pick(groups);
            return m::rename_group(doc, from, s.pick(groups));
        }
        case 7:
            return m::add_auth_profile(doc, s.pick(profiles), {"u", SecretRef(secret::Keyring{"k"})});
        case 8:
            return m::update_auth_profile(doc, s.pick(profiles), {"v", SecretRef(secret::Prompt{})});
        case 9:
            return m::delete_auth_profile(doc, s.pick(profiles));
        case 10: {
            auto id = s.pick(ids);
            return m::set_api_session_pin(doc, id, std::string("ab"));
        }
        default: {
            m::Result result;
            for (int i = 0; i < 3 && result; ++i) {
                auto id = s.pick(ids);
                result = m::update_device_no_revalidate(doc, id, device(s));
            }
            if (!result) return result;
            return m::revalidate(doc);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto split = bytes.find('\0');
    if (split == std::string_view::npos) return 0;
    auto parsed = Document::parse(bytes.substr(0, split));
    if (!parsed) return 0;
    auto loaded = parse_and_validate(bytes.substr(0, split), "<fuzz>");
    if (!loaded) return 0;
    Document doc = std::move(*parsed);
    InventoryFile records = std::move(*loaded);
    Script script{bytes.substr(split + 1)};
    for (int steps = 0; !script.done() && steps < 32; ++steps) {
        const Document snapshot = doc;
        const std::string before = doc.render();
        // The same operation re-validated whole, from the rendered text.
        Document whole = doc;
        Script same = script;
        std::ignore = m::take_revalidated();
        const auto expected_result = apply(whole, same);
        std::ignore = m::take_revalidated();
        m::Result result;
        {
            // As the live inventory edits: only what changed is read again.
            m::RevalidationScope scope(doc, records, before);
            result = apply(doc, script);
        }
        if (result.has_value() != expected_result.has_value()) std::abort();
        if (!result) {
            if (result.error().message() != expected_result.error().message()) std::abort();
            doc = snapshot;
            if (doc.render() != before) std::abort();
            continue;
        }
        const std::string text = doc.render();
        if (whole.render() != text) std::abort();
        auto again = Document::parse(text);
        if (!again || again->render() != text) std::abort();
        auto full = parse_and_validate(text, "<fuzz>");
        if (!full) std::abort();
        // The records the live inventory keeps after the edit are those toml++
        // reads from the text written.
        auto expected = parsed_inventory(doc);
        if (!expected || *full != *expected) std::abort();
        if (auto kept = m::take_revalidated(); kept && kept->text == text && kept->file != *expected)
            std::abort();
        records = std::move(*full);
    }
    return 0;
}

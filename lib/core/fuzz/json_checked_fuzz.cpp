// Any bytes through the program's own JSON reader and through the library's
// parser: both refuse the same texts, and what both take is the same value,
// number types included.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_keys.hpp"

using namespace corvane;

namespace {

bool same_value(const JsonInput& a, const JsonInput& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same_value(*x, *y)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    return a.dump() == b.dump();
}

// The value with each kept array built again, element by element.
JsonInput built(const JsonInput& value, const std::vector<std::string>& texts) {
    if (value.is_binary()) {
        JsonInput array = JsonInput::array();
        for (std::string_view element : core::json_array_elements(texts.at(value.get_binary().subtype()))) {
            const core::CheckedJson item = core::parse_json_checked(element);
            if (item.value.is_discarded()) std::abort();
            array.push_back(item.value);
        }
        return array;
    }
    JsonInput out = value;
    if (out.is_structured())
        for (auto& member : out) member = built(member, texts);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const core::CheckedJson checked = core::parse_json_checked(text, 64);
    if (checked.too_deep) return 0;
    const JsonInput reference = JsonInput::parse(text, nullptr, false);
    if (reference.is_discarded() != !checked.error.empty()) std::abort();
    if (!reference.is_discarded() && !same_value(checked.value, reference)) std::abort();

    // With the arguments' arrays kept as text: the same refusals, and put
    // back from their text and elements, the same value.
    const core::CheckedJson kept = core::parse_json_checked(text, 64, "args");
    if (kept.too_deep || kept.error != checked.error || kept.value.is_discarded() != reference.is_discarded())
        std::abort();
    if (!reference.is_discarded() && !same_value(built(kept.value, kept.array_texts), reference))
        std::abort();
    return 0;
}

// Any bytes as a model's tool input: the reader answers with a call or an
// error text, never a crash, and a call it reads, written back and read
// again, is the same call.
//
// Input: the tool name, a NUL byte, the JSON input; without a NUL the input
// must name its tool itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/tools.hpp"

using namespace corvane;
using namespace corvane::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string_view json_text = nul == std::string_view::npos ? input : input.substr(nul + 1);
    Json object = Json::parse(json_text, nullptr, false);
    if (object.is_discarded()) return 0;
    if (nul != std::string_view::npos && object.is_object())
        object["tool"] = std::string(input.substr(0, nul));

    const auto call = read_tool_call(object);
    if (!call) {
        if (call.error().empty()) std::abort();
        return 0;
    }
    const auto again = read_tool_call(write_tool_call(*call));
    if (!again || *again != *call) std::abort();
    return 0;
}

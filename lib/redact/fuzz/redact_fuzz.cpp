// Any bytes through both redactors: no crash, output bounded by the input, the
// standard filter idempotent, and the prefiltered pass equal to the plain one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "redact/catalogue.hpp"
#include "redact/conversation_redactor.hpp"
#include "redact/filter.hpp"

using namespace corvane::redact;

namespace {

// The longest marker ("[REDACTED:junos-encrypted-password#4294967295]") takes
// the place of at least one byte.
constexpr std::size_t kMaxGrowth = 48;

std::string plain_marker(std::string_view name, std::string_view) {
    return "[REDACTED:" + std::string(name) + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const RedactionFilter filter = RedactionFilter::standard();
    static const auto catalogue = Catalogue::standard();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string once = filter.redact(text);
    if (once.size() > kMaxGrowth * (size + 1)) std::abort();
    if (filter.redact(once) != once) std::abort();
    if (catalogue->redact_settled(text, {}, plain_marker, Catalogue::Prefilter::bypass) != once) std::abort();

    ConversationRedactor conversation;
    const std::string numbered = conversation.redact(text);
    if (numbered.size() > kMaxGrowth * (size + 1)) std::abort();
    (void)conversation.redact_json(numbered);
    return 0;
}

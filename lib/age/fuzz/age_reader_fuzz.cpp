#include <cstddef>
#include <cstdint>
#include <string_view>

#include "age/age.hpp"

// The reader on any bytes: no crash, no read past the input, and a low work
// factor cap so a fuzzed header cannot ask for gigabytes of scrypt memory.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const corvane::core::SecretString passphrase("fuzz");
    (void)corvane::age::decrypt_with_passphrase(std::string_view(reinterpret_cast<const char*>(data), size),
                                                passphrase, 4);
    return 0;
}

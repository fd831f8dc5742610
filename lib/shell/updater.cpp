/*
 * Decides whether a release manifest offers something newer, and lets a package replace the
 * program only after its signature checks out. Keys and signatures take the same path: text is
 * unwrapped from base64 if needed, split into lines, and its fixed-size binary fields are cut out
 * by offset. Installing parses the key, verifies the package and then replaces the file, stopping
 * at the first failure. The functions share no state, and expected problems come back as error
 * strings.
 */
#include "shell/updater.hpp"

#include <openssl/evp.h>
#include <sys/utsname.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base64.hpp"
#include "core/file.hpp"
#include "core/try.hpp"

namespace corvane::shell {

namespace {

// Minisign files and the configuration may wrap or indent their base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
    // Input with nothing but whitespace counts as a failure, not as zero bytes.
    if (clean.empty()) return std::nullopt;
    auto bytes = core::base64_decode(clean);
    if (!bytes) return std::nullopt;
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// A minisign file's text, given as is or base64-encoded as the configuration carries it.
std::string file_text(std::string_view value) {
    if (value.find("untrusted comment:") != std::string_view::npos) return std::string(value);
    auto decoded = base64_decode(value);
    // Undecodable text becomes an empty string, which splits into no lines and so fails the
    // callers' line-count checks.
    if (!decoded) return {};
    return std::string(decoded->begin(), decoded->end());
}

// Drops a trailing carriage return and leaves out empty lines, so the callers' fixed indexes count
// non-empty lines only: "a\r\n\nb" gives "a" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The bound includes size() itself: text ending in a newline takes one more pass there, where
    // substr is still valid and gives an empty line that is dropped.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> msg) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest is named and the message has to go in with one
    // call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // OpenSSL may report failure as 0 or as another value, so only 1 counts as verified.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

std::optional<std::vector<std::uint8_t>> blake2b512(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(64);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
        return std::nullopt;
    return out;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    auto lines = lines_of(file_text(text));
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return std::unexpected(std::string("the updater's public key is not a minisign public key"));
    auto raw = base64_decode(lines[1]);
    // The 42 bytes are the tag "Ed" (2), the key id (8) and the key (32). The size check keeps the
    // copies from offsets 2 and 10 in range.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(std::string("the updater's public key is not an Ed25519 minisign key"));
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<void, std::string> verify_signature(std::span<const std::uint8_t> data,
                                                  std::string_view signature, const PublicKey& key) {
    const std::string bad = "the update's signature does not verify";
    auto lines = lines_of(file_text(signature));
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: "))
        return std::unexpected(bad + ": malformed signature");
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return std::unexpected(bad + ": malformed signature");
    // The tag picks what was signed: "ED" the 64-byte hash of the data, "Ed" the data itself.
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd'))
        return std::unexpected(bad + ": unknown signature algorithm");
    // The id is only a label that gives a clearer error for the wrong key; the proof is the
    // signature check below.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
        return std::unexpected(bad + ": signed with another key");
    std::span<const std::uint8_t> sig_bytes(sig->data() + 10, 64);
    // Declared outside the branch because the span given to ed25519_verify points into it.
    std::optional<std::vector<std::uint8_t>> digest;
    if (prehashed) {
        digest = blake2b512(data);
        if (!digest) return std::unexpected(bad);
    }
    if (!ed25519_verify(key, sig_bytes, prehashed ? std::span<const std::uint8_t>(*digest) : data))
        return std::unexpected(bad);
    const std::string trusted = lines[2].substr(std::strlen("trusted comment: "));
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix, so a 20-character comment makes an 84-byte message. This binds the comment to this
    // one signature.
    std::vector<std::uint8_t> signed_comment(sig_bytes.begin(), sig_bytes.end());
    signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
    if (!ed25519_verify(key, *global, signed_comment))
        return std::unexpected(bad + ": trusted comment altered");
    return {};
}

// Compares three numeric parts first and looks at the suffix only when they tie. For "v1.10.0" and
// "1.9.3" the first parts are equal, then 10 beats 9 and the result is 1.
int compare_versions(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view v) {
        if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
        return v;
    };
    a = strip(a);
    b = strip(b);
    auto split = [](std::string_view v) {
        auto dash = v.find('-');
        return std::pair{v.substr(0, dash),
                         dash == std::string_view::npos ? std::string_view{} : v.substr(dash + 1)};
    };
    auto [ca, pa] = split(a);
    auto [cb, pb] = split(b);
    // Takes the leading digits off the view and skips the separator after them. An exhausted view
    // gives 0, so "1.2" equals "1.2.0"; the min keeps remove_prefix within the view.
    auto next = [](std::string_view& v) {
        std::uint64_t n = 0;
        std::size_t i = 0;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])))
            n = n * 10 + static_cast<std::uint64_t>(v[i++] - '0');
        v.remove_prefix(std::min(v.size(), i + 1));
        return n;
    };
    for (int part = 0; part < 3; ++part) {
        auto x = next(ca), y = next(cb);
        if (x != y) return x < y ? -1 : 1;
    }
    // Here the numbers are equal and just one side has a suffix; the side without it is the
    // release and therefore newer.
    if (pa.empty() != pb.empty()) return pa.empty() ? 1 : -1;
    return pa.compare(pb) < 0 ? -1 : pa.compare(pb) > 0 ? 1 : 0;
}

std::expected<std::optional<UpdateOffer>, std::string> parse_manifest(std::string_view json,
                                                                      std::string_view current_version,
                                                                      std::string_view target) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // check turns into an error.
    auto m = nlohmann::json::parse(json, nullptr, false);
    if (m.is_discarded() || !m.is_object() || !m.contains("version") || !m["version"].is_string())
        return std::unexpected(std::string("the release manifest is not valid"));
    UpdateOffer offer;
    offer.version = m["version"].get<std::string>();
    offer.current_version = std::string(current_version);
    // Tested before the platform lookup, so a manifest that is not newer gives an empty result
    // even if it has no package for this target.
    if (compare_versions(offer.version, current_version) <= 0) return std::nullopt;
    if (m.contains("pub_date") && m["pub_date"].is_string()) offer.date = m["pub_date"].get<std::string>();
    if (m.contains("notes") && m["notes"].is_string()) offer.body = m["notes"].get<std::string>();
    auto platforms = m.find("platforms");
    // The lookup below uses operator[], so the key's presence has to be established first.
    if (platforms == m.end() || !platforms->is_object() || !platforms->contains(target))
        return std::unexpected("the release manifest has no package for " + std::string(target));
    const auto& p = (*platforms)[std::string(target)];
    if (!p.is_object() || !p.contains("url") || !p["url"].is_string() || !p.contains("signature") ||
        !p["signature"].is_string())
        return std::unexpected("the release manifest's entry for " + std::string(target) + " is not valid");
    offer.url = p["url"].get<std::string>();
    offer.signature = p["signature"].get<std::string>();
    // Serialized again from the parsed value, so it is valid JSON but need not match the
    // downloaded text byte for byte.
    offer.raw_json = m.dump();
    return offer;
}

std::expected<void, std::string> install_package(std::span<const std::uint8_t> package,
                                                 std::string_view signature, std::string_view public_key,
                                                 const std::filesystem::path& target) {
    if (public_key.empty())
        return std::unexpected(std::string("updates are off: no public key is configured"));
    const auto key = TRY(parse_public_key(public_key));
    // Has to come before the replacement: a failure returns from here with the target untouched.
    TRY(verify_signature(package, signature, key));

    // Written beside the program, made executable and renamed over it in one step.
    std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
    auto replaced = core::replace_atomic(target, bytes, {.file_mode = 0755, .folder_mode = 0755});
    if (!replaced) {
        // The failed step selects the message: a failed rename concerns the target itself, any
        // other step the new file being written beside it.
        const core::FileError& e = replaced.error();
        if (e.step == core::FileStep::rename)
            return std::unexpected("cannot replace " + target.string() + ": " + e.errc.message());
        return std::unexpected("cannot write the update beside " + target.string() + ": " + e.message());
    }
    return {};
}

// Builds the key looked up under the manifest's "platforms", such as "linux-x86_64" when the
// kernel reports the machine as "x86_64".
std::string updater_target() {
    utsname u{};
    uname(&u);
    return std::string("linux-") + u.machine;
}

}  // namespace corvane::shell

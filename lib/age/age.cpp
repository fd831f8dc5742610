/*
 * Encrypts and decrypts age version 1 files that have a single scrypt passphrase stanza, working
 * on whole strings in memory. Scrypt turns the passphrase into a key that wraps a random file key;
 * HKDF then derives from that file key one key for the header MAC and one for the payload. The
 * payload is sealed in chunks of 64 KiB whose nonces hold a counter and a last-chunk flag.
 * Decryption must go in order: parse the header, check the work factor, unwrap the file key,
 * verify the MAC, open the chunks. Failures come back as AgeError, and plaintext is returned only
 * once every chunk has authenticated.
 */
#include "age/age.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"

namespace corvane::age {

namespace {

// The newline is part of the constant, so the prefix test in read_header also demands that the
// line ends there: a version "v10" or a carriage return is refused.
constexpr std::string_view version_line = "age-encryption.org/v1\n";
// Goes in front of the random salt, so scrypt sees 28 + 16 = 44 bytes. Writer and reader must
// build the same string or the wrap keys differ.
constexpr std::string_view scrypt_label = "age-encryption.org/v1/scrypt";
constexpr std::size_t file_key_size = 16;
constexpr std::size_t salt_size = 16;
constexpr std::size_t nonce_size = 16;
// Plaintext bytes per chunk; sealed, a full chunk takes 65536 + 16 = 65552 bytes. Chunk boundaries
// are not stored in the file, so both directions must use the same size.
constexpr std::size_t chunk_size = 64 * 1024;
constexpr std::size_t tag_size = 16;
// A full line of 64 base64 columns carries 48 bytes.
constexpr std::size_t column_limit = 64;
// A passphrase file has one short stanza; anything far larger is not ours.
constexpr std::size_t max_header_size = 16 * 1024;

using Key = std::array<unsigned char, 32>;

// Wipes a key on every path out.
template <std::size_t N>
struct Wiped {
    std::array<unsigned char, N> bytes{};
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on an object that is
    // about to die.
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    unsigned char* data() { return bytes.data(); }
    const unsigned char* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return N; }
};

AgeError crypto(std::string_view what) {
    return AgeError(AgeError::Kind::crypto, std::string(what));
}
AgeError malformed(std::string_view what) {
    return AgeError(AgeError::Kind::malformed, std::string(what));
}

std::string b64_encode(const unsigned char* data, std::size_t size) {
    return core::base64_encode_unpadded(std::string_view(reinterpret_cast<const char*>(data), size));
}

std::optional<std::vector<unsigned char>> b64_decode(std::string_view text) {
    auto bytes = core::base64_decode_unpadded(text);
    if (!bytes) return std::nullopt;
    return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

// ---- primitives ----

std::expected<void, AgeError> hkdf(const unsigned char* ikm, std::size_t ikm_size, const unsigned char* salt,
                                   std::size_t salt_size_, std::string_view info, Key& out) {
    // The algorithm is looked up by name at run time and may be absent, hence the null check.
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          EVP_KDF_free);
    if (!kdf) return std::unexpected(crypto("HKDF unavailable"));
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  EVP_KDF_CTX_free);
    char digest[] = "SHA256";
    // Gives the salt parameter a valid address when the caller passes null with length 0, as
    // header_mac does.
    unsigned char empty = 0;
    // The parameters only point at the caller's buffers, which must stay alive until the derive
    // call. The casts are there because OSSL_PARAM takes non-const pointers; HKDF only reads these
    // inputs. Size 0 for the digest makes OpenSSL measure the name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ikm), ikm_size),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          salt ? const_cast<unsigned char*>(salt) : &empty, salt_size_),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
        return std::unexpected(crypto("HKDF failed"));
    return {};
}

std::expected<void, AgeError> scrypt(const core::SecretString& passphrase, const unsigned char* salt,
                                     std::size_t salt_len, unsigned work_factor, Key& out) {
    // The work factor is the base-2 logarithm of N: 18 gives 262144. It must stay below 64 for the
    // shift, which both callers ensure by checking it first.
    const std::uint64_t n = std::uint64_t{1} << work_factor;
    // 128·r·N bytes for r = 8, with room for the library's own blocks.
    const std::uint64_t max_mem = 128 * 8 * n + (std::uint64_t{64} << 20);
    const auto view = passphrase.view();
    // Without an explicit limit OpenSSL would apply its own, much lower one. For work factor 18
    // max_mem is 256 MiB for the table plus 64 MiB of room.
    if (EVP_PBE_scrypt(view.data(), view.size(), salt, salt_len, n, 8, 1, max_mem, out.data(), out.size()) !=
        1)
        return std::unexpected(crypto("scrypt failed"));
    return {};
}

// ChaCha20-Poly1305 with a 12-byte nonce; `out` gets the text and the tag.
std::expected<void, AgeError> seal(const Key& key, const unsigned char* nonce, const unsigned char* in,
                                   std::size_t size, unsigned char* out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int len = 0;
    // Empty input skips the update, so the result is a bare 16-byte tag. The tag exists only after
    // the final call and lands right behind the ciphertext, so `out` must have room for size + 16
    // bytes. Callers pass at most one chunk, which fits the int length.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce) != 1 ||
        (size > 0 && EVP_EncryptUpdate(ctx.get(), out, &len, in, static_cast<int>(size)) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, tag_size, out + size) != 1)
        return std::unexpected(crypto("encryption failed"));
    return {};
}

// False when the tag does not match.
std::expected<bool, AgeError> open(const Key& key, const unsigned char* nonce, const unsigned char* in,
                                   std::size_t size_with_tag, unsigned char* out) {
    // Too short to hold a tag, so it counts as not authentic; the check also keeps the subtraction
    // below from wrapping.
    if (size_with_tag < tag_size) return false;
    const std::size_t size = size_with_tag - tag_size;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int len = 0;
    // The expected tag has to be set before the final call that compares it. An error up to here
    // is a library failure, not a bad tag, and is reported apart from it.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce) != 1 ||
        (size > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, in, static_cast<int>(size)) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, tag_size,
                            const_cast<unsigned char*>(in + size)) != 1)
        return std::unexpected(crypto("decryption failed"));
    // By now the decrypted bytes are already in `out`. On false the caller must discard them,
    // since nothing vouches for them.
    return EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
}

// HMAC-SHA-256 over the header text, under a key derived from the file key. The info string
// "header" keeps that key distinct from the payload key, which uses "payload" and the nonce as
// salt.
std::expected<Key, AgeError> header_mac(const unsigned char* file_key, std::string_view header) {
    Key mac_key;
    if (auto r = hkdf(file_key, file_key_size, nullptr, 0, "header", mac_key); !r)
        return std::unexpected(r.error());
    Key mac;
    unsigned int len = 0;
    unsigned char* done =
        HMAC(EVP_sha256(), mac_key.data(), static_cast<int>(mac_key.size()),
             reinterpret_cast<const unsigned char*>(header.data()), header.size(), mac.data(), &len);
    OPENSSL_cleanse(mac_key.data(), mac_key.size());
    if (!done || len != mac.size()) return std::unexpected(crypto("HMAC failed"));
    return mac;
}

// Bytes 0 to 10 hold the counter in big-endian order and byte 11 the last-chunk flag. For counter
// 258 on the last chunk, byte 9 is 1, byte 10 is 2 and byte 11 is 1; the rest stay zero.
std::array<unsigned char, 12> stream_nonce(std::uint64_t counter, bool last) {
    std::array<unsigned char, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<unsigned char>(counter >> (8 * i));
    // Because the flag is part of the nonce, a middle chunk does not authenticate as a last one,
    // so a file cut at a chunk boundary is noticed.
    nonce[11] = last ? 1 : 0;
    return nonce;
}

// ---- header reading ----

struct Stanza {
    // The first argument is the stanza type, such as "scrypt"; the others depend on that type.
    std::vector<std::string> args;
    std::vector<unsigned char> body;
};

// mac_input is a view into the text given to read_header, so that text must outlive the Header.
struct Header {
    std::vector<Stanza> stanzas;
    std::string_view mac_input;  // from the version line through "---"
    std::vector<unsigned char> mac;
    std::size_t payload_offset = 0;
};

// Returns the line without its newline and moves pos past it. On failure pos stays put; a final
// line without a newline counts as a failure.
std::optional<std::string_view> next_line(std::string_view file, std::size_t& pos) {
    const auto end = file.find('\n', pos);
    if (end == std::string_view::npos || end - pos > max_header_size) return std::nullopt;
    std::string_view line = file.substr(pos, end - pos);
    pos = end + 1;
    return line;
}

// Gives at least one part, and an empty one for each doubled, leading or trailing space. "a  b"
// with two spaces gives "a", "" and "b", so callers can refuse sloppy spacing.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto space = line.find(' ', start);
        // For the last part `space` is npos, and substr clamps the huge count to the end of the
        // line.
        parts.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return parts;
}

// Accepts visible ASCII only, 33 to 126. Empty arguments fail too, which is how stray spaces in a
// stanza line are refused.
bool valid_arg(std::string_view arg) {
    if (arg.empty()) return false;
    for (unsigned char c : arg)
        if (c < 33 || c > 126) return false;
    return true;
}

// Collects stanzas until the "---" line, the only successful way out; running out of lines first
// is an error.
std::expected<Header, AgeError> read_header(std::string_view file) {
    if (!file.starts_with(version_line)) return std::unexpected(malformed("not an age file"));
    Header header;
    std::size_t pos = version_line.size();
    for (;;) {
        if (pos > max_header_size) return std::unexpected(malformed("header too large"));
        const std::size_t line_start = pos;
        auto line = next_line(file, pos);
        if (!line) return std::unexpected(malformed("header ends early"));
        // A bare "---" is let in here so that it is reported as a bad MAC line and not as a bad
        // stanza.
        if (line->starts_with("--- ") || *line == "---") {
            auto parts = split_spaces(*line);
            if (parts.size() != 2) return std::unexpected(malformed("bad header MAC line"));
            auto mac = b64_decode(parts[1]);
            if (!mac || mac->size() != 32) return std::unexpected(malformed("bad header MAC"));
            header.mac = std::move(*mac);
            // Covers the three dashes but not the space or the MAC after them, exactly the text
            // that encrypt_with_passphrase hands to header_mac.
            header.mac_input = file.substr(0, line_start + 3);
            header.payload_offset = pos;
            return header;
        }
        if (!line->starts_with("-> ")) return std::unexpected(malformed("bad stanza line"));
        Stanza stanza;
        // "-> " with nothing behind it splits into one empty argument and is refused, so a stored
        // stanza has at least one argument.
        for (auto part : split_spaces(line->substr(3))) {
            if (!valid_arg(part)) return std::unexpected(malformed("bad stanza argument"));
            stanza.args.emplace_back(part);
        }
        // Body lines of 64 columns; the first shorter one (maybe empty) ends it.
        for (;;) {
            auto body_line = next_line(file, pos);
            if (!body_line || body_line->size() > column_limit)
                return std::unexpected(malformed("bad stanza body"));
            auto bytes = b64_decode(*body_line);
            if (!bytes) return std::unexpected(malformed("bad stanza body"));
            // Full lines decode to whole 48-byte groups, so decoding line by line gives the same
            // bytes as decoding the joined text.
            stanza.body.insert(stanza.body.end(), bytes->begin(), bytes->end());
            // A 32-byte body is one line of 43 columns and ends at once. A 48-byte body fills 64
            // columns, so an empty line has to follow.
            if (body_line->size() < column_limit) break;
        }
        header.stanzas.push_back(std::move(stanza));
    }
}

std::optional<unsigned> parse_work_factor(std::string_view text) {
    // Decimal without a sign or leading zero.
    if (text.empty() || text.size() > 2 || text[0] == '0') return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "1x" is refused. The ceiling of 62 keeps the shift in
    // scrypt within 64 bits whatever cap the caller sets.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 62)
        return std::nullopt;
    return value;
}

}  // namespace

// The detail is the rejected number for work_factor; not_passphrase and wrong_passphrase have
// fixed texts and ignore it.
std::string AgeError::message() const {
    switch (m_kind) {
        case Kind::malformed:
            return fmt::format("not a readable age file: {}", m_detail);
        case Kind::not_passphrase:
            return "the file is not encrypted with a passphrase";
        case Kind::work_factor:
            return fmt::format("scrypt work factor {} is above the accepted maximum", m_detail);
        case Kind::wrong_passphrase:
            return "incorrect passphrase";
        case Kind::damaged:
            return fmt::format("the file is damaged: {}", m_detail);
        case Kind::crypto:
            return fmt::format("crypto error: {}", m_detail);
    }
    // Reached only if m_kind holds a value outside the enum, since each enumerator returns above.
    return m_detail;
}

std::expected<std::string, AgeError> encrypt_with_passphrase(std::string_view plaintext,
                                                             const core::SecretString& passphrase,
                                                             unsigned work_factor) {
    // Checked before any costly work. The upper limit equals the default cap of
    // decrypt_with_passphrase, so files written here pass that check.
    if (work_factor == 0 || work_factor > max_work_factor)
        return std::unexpected(AgeError(AgeError::Kind::work_factor, std::to_string(work_factor)));
    Wiped<file_key_size> file_key;
    std::array<unsigned char, salt_size> salt{};
    std::array<unsigned char, nonce_size> nonce{};
    if (RAND_bytes(file_key.data(), file_key.size()) != 1 || RAND_bytes(salt.data(), salt.size()) != 1 ||
        RAND_bytes(nonce.data(), nonce.size()) != 1)
        return std::unexpected(crypto("no random bytes"));

    std::string scrypt_salt(scrypt_label);
    scrypt_salt.append(reinterpret_cast<const char*>(salt.data()), salt.size());
    Key wrap_key;
    if (auto r = scrypt(passphrase, reinterpret_cast<const unsigned char*>(scrypt_salt.data()),
                        scrypt_salt.size(), work_factor, wrap_key);
        !r)
        return std::unexpected(r.error());
    std::array<unsigned char, file_key_size + tag_size> wrapped{};
    // A constant nonce works here because the fresh salt gives a fresh wrap key, which seals just
    // this one message.
    const std::array<unsigned char, 12> zero_nonce{};
    auto sealed = seal(wrap_key, zero_nonce.data(), file_key.data(), file_key.size(), wrapped.data());
    // Wiped before the result is looked at, so success and failure are both covered.
    OPENSSL_cleanse(wrap_key.data(), wrap_key.size());
    if (!sealed) return std::unexpected(sealed.error());

    std::string out(version_line);
    out += fmt::format("-> scrypt {} {}\n", b64_encode(salt.data(), salt.size()), work_factor);
    out += b64_encode(wrapped.data(), wrapped.size());  // 43 columns: one short line ends the body
    out += "\n---";
    // At this point `out` is precisely the MAC input, ending in "---". The separating space must
    // be added afterwards or the MAC would not match.
    auto mac = header_mac(file_key.data(), out);
    if (!mac) return std::unexpected(mac.error());
    out += ' ';
    out += b64_encode(mac->data(), mac->size());
    out += '\n';
    // The nonce is stored raw as the first 16 payload bytes, because the reader needs it as the
    // HKDF salt for the payload key.
    out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());

    Key payload_key;
    if (auto r = hkdf(file_key.data(), file_key.size(), nonce.data(), nonce.size(), "payload", payload_key);
        !r)
        return std::unexpected(r.error());
    // Rounds up: 65536 bytes make one chunk, 65537 two and 200000 four. Empty plaintext still gets
    // one chunk, whose tag lets the reader tell an empty file from a cut one.
    const std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + chunk_size - 1) / chunk_size;
    out.reserve(out.size() + plaintext.size() + chunks * tag_size);
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t begin = i * chunk_size;
        // The last chunk takes what is left: of 200000 bytes, three full chunks leave 3392.
        const std::size_t size = std::min(chunk_size, plaintext.size() - begin);
        const auto chunk_nonce = stream_nonce(i, i + 1 == chunks);
        const std::size_t at = out.size();
        // Grow first and take the data pointer afterwards, as a resize may move the buffer.
        out.resize(at + size + tag_size);
        auto r = seal(payload_key, chunk_nonce.data(),
                      reinterpret_cast<const unsigned char*>(plaintext.data()) + begin, size,
                      reinterpret_cast<unsigned char*>(out.data()) + at);
        if (!r) {
            OPENSSL_cleanse(payload_key.data(), payload_key.size());
            return std::unexpected(r.error());
        }
    }
    OPENSSL_cleanse(payload_key.data(), payload_key.size());
    return out;
}

std::expected<std::string, AgeError> decrypt_with_passphrase(std::string_view file,
                                                             const core::SecretString& passphrase,
                                                             unsigned max_accepted_work_factor) {
    auto header = read_header(file);
    if (!header) return std::unexpected(header.error());
    // A passphrase file has exactly one stanza, the scrypt one.
    bool any_scrypt = false;
    // Looks at the stanzas before counting them, so a file for other recipients gives
    // not_passphrase, while scrypt mixed with other stanzas is malformed.
    for (const auto& s : header->stanzas) any_scrypt |= !s.args.empty() && s.args[0] == "scrypt";
    if (!any_scrypt) return std::unexpected(AgeError(AgeError::Kind::not_passphrase, {}));
    if (header->stanzas.size() != 1) return std::unexpected(malformed("a passphrase stanza must be alone"));
    const Stanza& stanza = header->stanzas[0];
    if (stanza.args.size() != 3) return std::unexpected(malformed("bad scrypt stanza"));
    auto salt = b64_decode(stanza.args[1]);
    if (!salt || salt->size() != salt_size) return std::unexpected(malformed("bad scrypt salt"));
    auto work_factor = parse_work_factor(stanza.args[2]);
    if (!work_factor) return std::unexpected(malformed("bad scrypt work factor"));
    // The number comes from the file and each step doubles time and memory, so the cap must be
    // applied before scrypt runs.
    if (*work_factor > max_accepted_work_factor)
        return std::unexpected(AgeError(AgeError::Kind::work_factor, std::to_string(*work_factor)));
    if (stanza.body.size() != file_key_size + tag_size) return std::unexpected(malformed("bad scrypt body"));

    std::string scrypt_salt(scrypt_label);
    scrypt_salt.append(reinterpret_cast<const char*>(salt->data()), salt->size());
    Key wrap_key;
    if (auto r = scrypt(passphrase, reinterpret_cast<const unsigned char*>(scrypt_salt.data()),
                        scrypt_salt.size(), *work_factor, wrap_key);
        !r)
        return std::unexpected(r.error());
    Wiped<file_key_size> file_key;
    const std::array<unsigned char, 12> zero_nonce{};
    auto unwrapped =
        open(wrap_key, zero_nonce.data(), stanza.body.data(), stanza.body.size(), file_key.data());
    OPENSSL_cleanse(wrap_key.data(), wrap_key.size());
    if (!unwrapped) return std::unexpected(unwrapped.error());
    // A changed salt or work factor ends here too, as it yields a different wrap key. The MAC
    // cannot be checked earlier to tell these apart, because its key comes from the file key.
    if (!*unwrapped) return std::unexpected(AgeError(AgeError::Kind::wrong_passphrase, {}));

    auto mac = header_mac(file_key.data(), header->mac_input);
    if (!mac) return std::unexpected(mac.error());
    // Compares in constant time, so timing does not reveal how many bytes match. read_header has
    // already ensured that the stored MAC is 32 bytes long.
    if (CRYPTO_memcmp(mac->data(), header->mac.data(), mac->size()) != 0)
        return std::unexpected(AgeError(AgeError::Kind::damaged, "header MAC mismatch"));

    std::string_view payload = file.substr(header->payload_offset);
    // The smallest payload is the nonce plus the lone tag of an empty plaintext, 32 bytes.
    if (payload.size() < nonce_size + tag_size)
        return std::unexpected(AgeError(AgeError::Kind::damaged, "payload too short"));
    Key payload_key;
    if (auto r =
            hkdf(file_key.data(), file_key.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                 nonce_size, "payload", payload_key);
        !r)
        return std::unexpected(r.error());
    payload.remove_prefix(nonce_size);

    std::string out;
    // The sealed size is an upper bound for the plaintext, so `out` is not reallocated and leaves
    // no stray copies of plaintext behind.
    out.reserve(payload.size());
    const std::size_t sealed_chunk = chunk_size + tag_size;
    // Only a starting value; each way out of the loop assigns the real result.
    std::expected<std::string, AgeError> result =
        std::unexpected(AgeError(AgeError::Kind::damaged, "no payload"));
    for (std::uint64_t i = 0;; ++i) {
        // A remainder of exactly 65552 bytes is a full last chunk, not a middle one. For 131072
        // bytes of plaintext the first pass sees 131104 left and the second 65552.
        const bool last = payload.size() <= sealed_chunk;
        const std::size_t size = last ? payload.size() : sealed_chunk;
        // Only an empty file may end in an empty chunk.
        if (size < tag_size || (last && size == tag_size && i > 0)) {
            result = std::unexpected(AgeError(AgeError::Kind::damaged, "bad last chunk"));
            break;
        }
        const auto chunk_nonce = stream_nonce(i, last);
        const std::size_t at = out.size();
        out.resize(at + size - tag_size);
        auto ok =
            open(payload_key, chunk_nonce.data(), reinterpret_cast<const unsigned char*>(payload.data()),
                 size, reinterpret_cast<unsigned char*>(out.data()) + at);
        if (!ok) {
            result = std::unexpected(ok.error());
            break;
        }
        if (!*ok) {
            // A full chunk that fails as a middle chunk may be a final one
            // followed by junk; either way the file is damaged.
            result = std::unexpected(AgeError(AgeError::Kind::damaged, "payload authentication failed"));
            break;
        }
        payload.remove_prefix(size);
        if (last) {
            result = std::move(out);
            break;
        }
    }
    // The loop exits by break, not return, so that this wipe runs on each outcome.
    OPENSSL_cleanse(payload_key.data(), payload_key.size());
    // On failure `out` may hold text from earlier chunks and from the one that failed. On success
    // it has been moved into the result and must be left alone.
    if (!result) OPENSSL_cleanse(out.data(), out.size());
    return result;
}

}  // namespace corvane::age

#include "auth/ppk.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/ssh_wire.hpp"

namespace corvane::auth::ppk {

using core::SecretString;

namespace {

constexpr std::string_view header_prefix = "PuTTY-User-Key-File-";

// Key material of a size known up front; wiped before it is freed.
class WipedBytes {
public:
    WipedBytes() = default;
    explicit WipedBytes(std::size_t size) : m_bytes(size) {}
    WipedBytes(WipedBytes&&) noexcept = default;
    WipedBytes& operator=(WipedBytes&& other) noexcept {
        wipe();
        m_bytes = std::move(other.m_bytes);
        return *this;
    }
    ~WipedBytes() { wipe(); }

    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    std::string_view view() const { return {reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()}; }
    // Drops the tail, which is wiped at once.
    void shrink(std::size_t size) {
        if (size >= m_bytes.size()) return;
        OPENSSL_cleanse(m_bytes.data() + size, m_bytes.size() - size);
        m_bytes.resize(size);
    }

private:
    void wipe() {
        if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }
    std::vector<unsigned char> m_bytes;
};

std::unexpected<Error> malformed(std::string reason) {
    return std::unexpected(Error{Failure::malformed, std::move(reason)});
}

// A file's text quoted in a message only when it is short and plain.
std::string quoted(std::string_view text) {
    const bool plain = !text.empty() && text.size() <= 64 &&
                       std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
    return plain ? fmt::format("`{}`", text) : std::string("(unprintable)");
}

// The file's lines, with a CR before each LF dropped.
class Lines {
public:
    explicit Lines(std::string_view text) : m_rest(text) {}

    std::optional<std::string_view> next() {
        if (m_rest.empty()) return std::nullopt;
        const auto end = m_rest.find('\n');
        std::string_view line = m_rest.substr(0, end);
        m_rest = end == std::string_view::npos ? std::string_view() : m_rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    }

    // The value of a "Name: value" line that must come next.
    std::expected<std::string_view, Error> field(std::string_view name) {
        auto line = next();
        if (!line) return malformed(fmt::format("the file ends before its `{}` line", name));
        if (!line->starts_with(name) || line->substr(name.size()).substr(0, 2) != ": ")
            return malformed(fmt::format("expected the `{}` line", name));
        return line->substr(name.size() + 2);
    }

    std::expected<std::uint64_t, Error> number(std::string_view name, std::uint64_t max) {
        auto value = field(name);
        if (!value) return std::unexpected(value.error());
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
        if (value->empty() || ec != std::errc() || end != value->data() + value->size() || n > max)
            return malformed(fmt::format("`{}` is not a number from 0 to {}", name, max));
        return n;
    }

    // `count` lines joined, for a base64 block.
    std::expected<SecretString, Error> block(std::string_view what, std::uint64_t count) {
        SecretString joined;
        for (std::uint64_t i = 0; i < count; ++i) {
            auto line = next();
            if (!line) return malformed(fmt::format("the file ends inside the {} lines", what));
            joined.append(*line);
        }
        return joined;
    }

private:
    std::string_view m_rest;
};

std::optional<WipedBytes> base64_decode(std::string_view text) {
    WipedBytes out(text.size() / 4 * 3);
    const auto size = core::base64_decode_into(text, std::span(out.data(), out.size()));
    if (!size) return std::nullopt;
    out.shrink(*size);
    return out;
}

std::optional<std::vector<unsigned char>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<unsigned char>(value));
    }
    return out;
}

// The SSH wire form's length-prefixed strings, bounded by what is left.
using BlobReader = core::ssh_wire::Reader;
using core::ssh_wire::put_string;
using core::ssh_wire::put_u32;

struct Argon2Params {
    argon2_type type = Argon2_id;
    std::uint32_t memory_kib = 0;
    std::uint32_t passes = 0;
    std::uint32_t parallelism = 0;
    std::vector<unsigned char> salt;
};

std::expected<Argon2Params, Error> read_argon2(Lines& lines) {
    Argon2Params p;
    auto kdf = lines.field("Key-Derivation");
    if (!kdf) return std::unexpected(kdf.error());
    if (*kdf == "Argon2id")
        p.type = Argon2_id;
    else if (*kdf == "Argon2i")
        p.type = Argon2_i;
    else if (*kdf == "Argon2d")
        p.type = Argon2_d;
    else
        return malformed(fmt::format("unknown key derivation {}", quoted(*kdf)));
    auto memory = lines.number("Argon2-Memory", UINT32_MAX);
    if (!memory) return std::unexpected(memory.error());
    auto passes = lines.number("Argon2-Passes", UINT32_MAX);
    if (!passes) return std::unexpected(passes.error());
    auto parallelism = lines.number("Argon2-Parallelism", UINT32_MAX);
    if (!parallelism) return std::unexpected(parallelism.error());
    auto salt = lines.field("Argon2-Salt");
    if (!salt) return std::unexpected(salt.error());
    if (*memory > max_argon2_memory_kib)
        return malformed(fmt::format("it asks for {} KiB of Argon2 memory; the limit is {} KiB", *memory,
                                     max_argon2_memory_kib));
    if (*passes == 0 || *memory * *passes > max_argon2_work_kib)
        return malformed(fmt::format("it asks for {} Argon2 passes over {} KiB; the limit is {} KiB in all",
                                     *passes, *memory, max_argon2_work_kib));
    if (*parallelism == 0 || *parallelism > max_argon2_parallelism)
        return malformed(
            fmt::format("Argon2 parallelism {} is outside 1 to {}", *parallelism, max_argon2_parallelism));
    auto salt_bytes = hex_decode(*salt);
    if (!salt_bytes || salt_bytes->size() < ARGON2_MIN_SALT_LENGTH ||
        salt_bytes->size() > max_argon2_salt_bytes)
        return malformed(fmt::format("`Argon2-Salt` is not {} to {} bytes of hex", ARGON2_MIN_SALT_LENGTH,
                                     max_argon2_salt_bytes));
    p.memory_kib = static_cast<std::uint32_t>(*memory);
    p.passes = static_cast<std::uint32_t>(*passes);
    p.parallelism = static_cast<std::uint32_t>(*parallelism);
    p.salt = std::move(*salt_bytes);
    return p;
}

bool digest(const EVP_MD* md, std::string_view data, unsigned char* out) {
    unsigned int size = 0;
    return EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) == 1;
}

// Cipher key (32), IV (16) and MAC key of the format-2 derivation: SHA-1 chains
// of the passphrase, a zero IV.
std::expected<WipedBytes, Error> derive_v2(std::string_view passphrase, bool encrypted) {
    WipedBytes out(32 + 16 + 20);
    std::array<unsigned char, 40> cipher{};
    SecretString input;
    bool ok = true;
    if (encrypted) {
        for (std::uint32_t i = 0; i < 2 && ok; ++i) {
            input.clear();
            put_u32(input, i);
            input.append(passphrase);
            ok = digest(EVP_sha1(), input.view(), cipher.data() + 20 * i);
        }
        std::copy_n(cipher.begin(), 32, out.data());
        OPENSSL_cleanse(cipher.data(), cipher.size());
    }
    input.assign("putty-private-key-file-mac-key");
    input.append(encrypted ? passphrase : std::string_view());
    ok = ok && digest(EVP_sha1(), input.view(), out.data() + 48);
    if (!ok) return malformed("SHA-1 failed");
    return out;
}

// Cipher key (32), IV (16) and MAC key (32), all from Argon2.
std::expected<WipedBytes, Error> derive_v3(std::string_view passphrase, const Argon2Params& p) {
    WipedBytes out(32 + 16 + 32);
    const int rc = argon2_hash(p.passes, p.memory_kib, p.parallelism, passphrase.data(), passphrase.size(),
                               p.salt.data(), p.salt.size(), out.data(), out.size(), nullptr, 0, p.type,
                               ARGON2_VERSION_13);
    if (rc != ARGON2_OK) return malformed(fmt::format("Argon2 failed: {}", argon2_error_message(rc)));
    return out;
}

bool aes256_cbc_decrypt(const unsigned char* key, const unsigned char* iv, WipedBytes& data) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    WipedBytes plain(data.size() + 16);
    int len = 0, tail = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1)
        return false;
    plain.shrink(static_cast<std::size_t>(len + tail));
    data = std::move(plain);
    return true;
}

// The fields of an OpenSSH private section for each key type, from PuTTY's
// public and private blobs.
std::expected<void, Error> put_private_fields(SecretString& out, std::string_view algorithm,
                                              std::string_view public_blob, std::string_view private_blob) {
    BlobReader pub(public_blob);
    BlobReader priv(private_blob);
    const auto type = pub.string();
    if (!type) return malformed("the public key is malformed");
    if (*type != algorithm) return malformed("the public key's type differs from the header's");
    if (algorithm == "ssh-rsa") {
        const auto e = pub.string(), n = pub.string();
        const auto d = priv.string(), p = priv.string(), q = priv.string(), iqmp = priv.string();
        if (!e || !n || !pub.empty()) return malformed("the public key is malformed");
        if (!d || !p || !q || !iqmp) return malformed("the private key is malformed");
        for (auto field : {*type, *n, *e, *d, *iqmp, *p, *q}) put_string(out, field);
        return {};
    }
    if (algorithm.starts_with("ecdsa-sha2-")) {
        const auto curve = pub.string(), point = pub.string();
        const auto d = priv.string();
        if (!curve || !point || !pub.empty() || algorithm.substr(11) != *curve)
            return malformed("the public key is malformed");
        if (!d) return malformed("the private key is malformed");
        for (auto field : {*type, *curve, *point, *d}) put_string(out, field);
        return {};
    }
    if (algorithm == "ssh-ed25519") {
        const auto public_key = pub.string();
        const auto seed = priv.string();
        if (!public_key || public_key->size() != 32 || !pub.empty())
            return malformed("the public key is malformed");
        if (!seed || seed->size() != 32) return malformed("the private key is malformed");
        put_string(out, *type);
        put_string(out, *public_key);
        put_u32(out, 64);
        out.append(*seed);
        out.append(*public_key);
        return {};
    }
    return malformed(fmt::format("key type {} is not read (RSA, ECDSA and Ed25519 are)", quoted(algorithm)));
}

std::expected<SecretString, Error> openssh_text(std::string_view algorithm, std::string_view comment,
                                                std::string_view public_blob, std::string_view private_blob) {
    SecretString section;
    // The check words guard a decryption; this text is not encrypted.
    put_u32(section, 0);
    put_u32(section, 0);
    if (auto fields = put_private_fields(section, algorithm, public_blob, private_blob); !fields)
        return std::unexpected(fields.error());
    put_string(section, comment);
    for (char pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

    SecretString whole;
    whole.append(std::string_view("openssh-key-v1\0", 15));
    put_string(whole, "none");
    put_string(whole, "none");
    put_string(whole, "");
    put_u32(whole, 1);
    put_string(whole, public_blob);
    put_string(whole, section.view());

    WipedBytes encoded(core::base64_encoded_size(whole.size()));
    core::base64_encode_into(whole.view(),
                             std::span(reinterpret_cast<char*>(encoded.data()), encoded.size()));
    const std::string_view base64 = encoded.view();
    SecretString text("-----BEGIN OPENSSH PRIVATE KEY-----\n");
    for (std::size_t i = 0; i < base64.size(); i += 70) {
        text.append(base64.substr(i, 70));
        text.push_back('\n');
    }
    text.append("-----END OPENSSH PRIVATE KEY-----\n");
    return text;
}

}  // namespace

bool looks_like_ppk(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\r\n\f\v");
    return start != std::string_view::npos && text.substr(start).starts_with(header_prefix);
}

std::expected<SecretString, Error> to_openssh(std::string_view text, const SecretString* passphrase) {
    const auto start = text.find_first_not_of(" \t\r\n\f\v");
    Lines lines(start == std::string_view::npos ? std::string_view() : text.substr(start));

    auto header = lines.next();
    if (!header || !header->starts_with(header_prefix)) return malformed("no PuTTY key header");
    const std::string_view rest = header->substr(header_prefix.size());
    const auto colon = rest.find(": ");
    const std::string_view version = rest.substr(0, colon);
    if (colon == std::string_view::npos) return malformed("the header names no key type");
    if (version != "2" && version != "3")
        return malformed(fmt::format("file format {} is not read (formats 2 and 3 are)", quoted(version)));
    const bool v3 = version == "3";
    const std::string_view algorithm = rest.substr(colon + 2);

    auto encryption = lines.field("Encryption");
    if (!encryption) return std::unexpected(encryption.error());
    const bool encrypted = *encryption == "aes256-cbc";
    if (!encrypted && *encryption != "none")
        return malformed(
            fmt::format("unknown encryption {} (aes256-cbc or none expected)", quoted(*encryption)));
    auto comment = lines.field("Comment");
    if (!comment) return std::unexpected(comment.error());

    auto public_count = lines.number("Public-Lines", max_lines);
    if (!public_count) return std::unexpected(public_count.error());
    auto public_text = lines.block("public key", *public_count);
    if (!public_text) return std::unexpected(public_text.error());
    auto public_blob = base64_decode(public_text->view());
    if (!public_blob) return malformed("the public key lines are not base64");

    std::optional<Argon2Params> argon2;
    if (v3 && encrypted) {
        auto params = read_argon2(lines);
        if (!params) return std::unexpected(params.error());
        argon2 = std::move(*params);
    }

    auto private_count = lines.number("Private-Lines", max_lines);
    if (!private_count) return std::unexpected(private_count.error());
    auto private_text = lines.block("private key", *private_count);
    if (!private_text) return std::unexpected(private_text.error());
    auto private_blob = base64_decode(private_text->view());
    private_text->clear();
    if (!private_blob) return malformed("the private key lines are not base64");

    auto mac_text = lines.field("Private-MAC");
    if (!mac_text) return std::unexpected(mac_text.error());
    const std::size_t mac_size = v3 ? 32 : 20;
    const auto mac = hex_decode(*mac_text);
    if (!mac || mac->size() != mac_size)
        return malformed(fmt::format("`Private-MAC` is not {} bytes of hex", mac_size));

    if (encrypted && (private_blob->size() == 0 || private_blob->size() % 16 != 0))
        return malformed("the encrypted private key is not a whole number of cipher blocks");
    if (encrypted && !passphrase) return std::unexpected(Error{Failure::needs_passphrase, {}});

    const std::string_view secret = encrypted ? passphrase->view() : std::string_view();
    std::expected<WipedBytes, Error> keys = WipedBytes(80);
    if (!v3)
        keys = derive_v2(secret, encrypted);
    else if (encrypted)
        keys = derive_v3(secret, *argon2);
    if (!keys) return std::unexpected(keys.error());
    if (encrypted && !aes256_cbc_decrypt(keys->data(), keys->data() + 32, *private_blob))
        return malformed("AES-256-CBC failed");

    // An unencrypted format-3 file has an empty MAC key.
    const unsigned char* mac_key = keys->data() + 48;
    const int mac_key_size = v3 ? (encrypted ? 32 : 0) : 20;
    SecretString mac_input;
    put_string(mac_input, algorithm);
    put_string(mac_input, *encryption);
    put_string(mac_input, *comment);
    put_string(mac_input, public_blob->view());
    put_string(mac_input, private_blob->view());
    std::array<unsigned char, EVP_MAX_MD_SIZE> computed{};
    unsigned int computed_size = 0;
    if (!HMAC(v3 ? EVP_sha256() : EVP_sha1(), mac_key, mac_key_size,
              reinterpret_cast<const unsigned char*>(mac_input.expose()), mac_input.size(), computed.data(),
              &computed_size) ||
        computed_size != mac_size)
        return malformed("HMAC failed");
    if (CRYPTO_memcmp(computed.data(), mac->data(), mac_size) != 0) {
        if (encrypted) return std::unexpected(Error{Failure::wrong_passphrase, {}});
        return malformed("its MAC does not match: the file is damaged");
    }
    return openssh_text(algorithm, *comment, public_blob->view(), private_blob->view());
}

}  // namespace corvane::auth::ppk

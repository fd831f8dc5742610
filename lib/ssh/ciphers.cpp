/*
 * Builds the modern and the legacy algorithm sets and turns their name lists into the
 * comma-separated form handed to the SSH library. The legacy set is derived from the modern one,
 * so a change to the modern set reaches both. On the way to a list, names the library cannot take
 * are filtered out, and group exchange is dropped when its size bounds would not be kept. The RSA
 * functions are separate: they choose a signature hash from what the server supports and name it.
 */
#include "ssh/ciphers.hpp"

#include <algorithm>
#include <array>

namespace corvane::ssh {

ClientConfig client_config() {
    ClientConfig c;
    // Order is min, preferred, max. The minimum of 3072 is above the library's 2048, so
    // library_kex_list leaves out the group-exchange entry named below.
    c.group_exchange = {3072, 8192, 8192};
    c.kex = {"mlkem768x25519-sha256",
             "curve25519-sha256",
             "curve25519-sha256@libssh.org",
             "ecdh-sha2-nistp521",
             "ecdh-sha2-nistp384",
             "ecdh-sha2-nistp256",
             "diffie-hellman-group18-sha512",
             "diffie-hellman-group16-sha512",
             "diffie-hellman-group15-sha512",
             "diffie-hellman-group14-sha256",
             "diffie-hellman-group-exchange-sha256",
             "kex-strict-c-v00@openssh.com",
             "ext-info-c"};
    c.host_keys = {"ssh-ed25519",         "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
                   "ecdsa-sha2-nistp256", "rsa-sha2-512",        "rsa-sha2-256"};
    c.ciphers = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com",
                 "aes256-ctr", "aes128-ctr"};
    c.macs = {"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512",
              "hmac-sha2-256"};
    c.compression = {"none", "zlib", "zlib@openssh.com"};
    return c;
}

ClientConfig legacy_client_config() {
    // Weak algorithms are only added behind the modern ones, so they are chosen only when nothing
    // stronger is shared.
    ClientConfig c = client_config();
    c.legacy = true;
    c.group_exchange = {2048, 2048, 8192};
    // The markers are not key exchanges and stay at the end; the SHA-1 methods go in just before
    // them. Without a marker, find returns end() and the insert appends.
    const auto markers = std::ranges::find(c.kex, "kex-strict-c-v00@openssh.com");
    c.kex.insert(markers, {"diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1",
                           "diffie-hellman-group-exchange-sha1"});
    c.host_keys.push_back("ssh-rsa");
    c.ciphers.insert(c.ciphers.end(), {"aes256-cbc", "aes128-cbc"});
    c.macs.insert(c.macs.end(), {"hmac-sha1-etm@openssh.com", "hmac-sha1"});
    return c;
}

std::vector<std::string> supported_by_library(const std::vector<std::string>& names) {
    // libssh 0.10 has no ML-KEM hybrid and no 3072-bit group; it sends the
    // strict-kex and ext-info markers on its own and refuses them in a list.
    static constexpr std::array<std::string_view, 4> missing = {"mlkem768x25519-sha256",
                                                                "diffie-hellman-group15-sha512",
                                                                "kex-strict-c-v00@openssh.com", "ext-info-c"};
    std::vector<std::string> out;
    for (const auto& n : names)
        if (std::ranges::find(missing, n) == missing.end()) out.push_back(n);
    return out;
}

std::string library_list(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : supported_by_library(names)) {
        // The comma goes before each name but the first, so an empty result stays an empty string.
        if (!out.empty()) out += ',';
        out += n;
    }
    return out;
}

bool group_exchange_held(const GroupExchangeSizes& sizes) {
    // The library's range must lie inside the set's; preferred plays no part. Legacy passes with
    // 2048 <= 2048 and 8192 <= 8192, modern fails with 3072 <= 2048.
    return sizes.min <= library_group_exchange.min && library_group_exchange.max <= sizes.max;
}

std::string library_kex_list(const ClientConfig& config) {
    if (group_exchange_held(config.group_exchange)) return library_list(config.kex);
    std::vector<std::string> kex;
    // The trailing hyphen in the prefix matches the SHA-256 and SHA-1 variants but keeps fixed
    // groups such as diffie-hellman-group14-sha256.
    for (const auto& n : config.kex)
        if (!n.starts_with("diffie-hellman-group-exchange-")) kex.push_back(n);
    return library_list(kex);
}

std::string_view rsa_hash_name(RsaHash hash) {
    switch (hash) {
        case RsaHash::sha512:
            return "rsa-sha2-512";
        case RsaHash::sha256:
            return "rsa-sha2-256";
        case RsaHash::sha1:
            return "ssh-rsa";
        case RsaHash::unknown:
            return "unknown";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

std::expected<RsaHash, SshError> choose_rsa_hash(RsaSupport server, bool allow_weak_crypto,
                                                 const std::string& user) {
    switch (server) {
        case RsaSupport::sha512:
            return RsaHash::sha512;
        case RsaSupport::sha256:
            return RsaHash::sha256;
        case RsaSupport::legacy_only:
            if (allow_weak_crypto) return RsaHash::sha1;
            return std::unexpected(
                SshError::auth_failed(user,
                                      "this device only accepts the legacy SHA-1 `ssh-rsa` signature for RSA "
                                      "keys. Reconnect and allow weak "
                                      "crypto when prompted, or use an ed25519 key."));
        // Silence from the server is not an error: without weak crypto the caller gets unknown,
        // where legacy_only gives an authentication failure.
        case RsaSupport::not_advertised:
            return allow_weak_crypto ? RsaHash::sha1 : RsaHash::unknown;
    }
    return RsaHash::unknown;
}

}  // namespace corvane::ssh

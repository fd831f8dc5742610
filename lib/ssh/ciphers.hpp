#pragma once

// The two algorithm sets the engine negotiates with, and the choice of the RSA
// signature hash.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/error.hpp"

namespace corvane::ssh {

struct GroupExchangeSizes {
    std::uint32_t min = 0, preferred = 0, max = 0;
};

struct ClientConfig {
    std::uint64_t rekey_bytes = 1073741824;
    std::chrono::seconds rekey_time{3600};
    std::uint32_t window_size = 2097152;
    std::uint32_t max_packet_size = 32768;
    std::chrono::seconds keepalive_interval{15};
    unsigned keepalive_max = 3;
    GroupExchangeSizes group_exchange;
    // Preference order, most preferred first.
    std::vector<std::string> kex;
    std::vector<std::string> host_keys;
    std::vector<std::string> ciphers;
    std::vector<std::string> macs;
    std::vector<std::string> compression;
    bool legacy = false;
};

ClientConfig client_config();
ClientConfig legacy_client_config();

// The group sizes libssh 0.10 asks for in a group exchange; no option changes
// them, and it refuses a group outside min..max.
inline constexpr GroupExchangeSizes library_group_exchange{2048, 2048, 8192};

// Whether the library holds the set's group-exchange bounds: a set whose
// minimum is above the library's would accept smaller groups than it allows.
bool group_exchange_held(const GroupExchangeSizes& sizes);

// The names of a list the SSH library can offer, in the list's order. It lacks
// some algorithms, and it adds the strict-kex and ext-info markers itself.
std::vector<std::string> supported_by_library(const std::vector<std::string>& names);
// "a,b,c" of the names the library can offer.
std::string library_list(const std::vector<std::string>& names);
// The key exchanges the library offers for the set: without group exchange
// when it cannot hold the set's group sizes.
std::string library_kex_list(const ClientConfig& config);

// What the server's server-sig-algs says about RSA.
enum class RsaSupport { sha512, sha256, legacy_only, not_advertised };
enum class RsaHash { sha512, sha256, sha1, unknown };

std::string_view rsa_hash_name(RsaHash hash);

std::expected<RsaHash, SshError> choose_rsa_hash(RsaSupport server, bool allow_weak_crypto,
                                                 const std::string& user);

}  // namespace corvane::ssh

/*
 * Decides which server certificates the application's HTTP clients trust. Settings start from the
 * machine's store or the built-in roots, and a verifier can add per-host pins on top. For a pinned
 * client, terms() fetches the pin as raw bytes, and accept_rejected() compares them with the
 * certificate that failed the normal check. Both build their table keys with host_key, so pins and
 * rejections are filed alike.
 */
#include "cloud_client/tls.hpp"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "cloud_client/builtin_roots.hpp"

namespace corvane::cloud_client {

std::optional<CertDigest> HostDigestTable::get(const std::string& key) const {
    std::shared_lock lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return std::nullopt;
    // Returns a copy, so the caller holds no reference into the map once the lock is gone.
    return it->second;
}

void HostDigestTable::set(const std::string& key, const CertDigest& digest) {
    std::unique_lock lock(m_mutex);
    // Replaces an earlier digest, so a key has at most one.
    m_entries[key] = digest;
}

void HostDigestTable::erase(const std::string& key) {
    std::unique_lock lock(m_mutex);
    m_entries.erase(key);
}

CertDigest cert_sha256(std::span<const unsigned char> der) {
    CertDigest out{};
    SHA256(der.data(), der.size(), out.data());
    return out;
}

std::string host_key(std::string_view host, std::optional<std::uint16_t> port) {
    std::string name(host);
    if (name.size() > 1 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    unsigned char addr[16];
    char text[INET6_ADDRSTRLEN];
    std::string key;
    // Parsing and printing again gives one spelling per address: 2001:0DB8:0:0:0:0:0:1 becomes
    // 2001:db8::1. The buffers are sized for IPv6 and so hold IPv4 as well.
    if (inet_pton(AF_INET6, name.c_str(), addr) == 1 && inet_ntop(AF_INET6, addr, text, sizeof text)) {
        key = text;
    } else if (inet_pton(AF_INET, name.c_str(), addr) == 1 && inet_ntop(AF_INET, addr, text, sizeof text)) {
        key = text;
    } else {
        key = name;
        // Lowers ASCII by hand, so the result does not depend on the locale and the bytes of other
        // characters stay unchanged.
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // An IPv6 address keeps its brackets when a port follows, so the key stays unambiguous.
    if (port)
        key = (key.find(':') != std::string::npos ? "[" + key + "]" : key) + ":" + std::to_string(*port);
    return key;
}

std::string PinAwareVerifier::terms(const std::string& host, std::uint16_t port) const {
    auto pinned = m_pins->get(host_key(host, port));
    if (!pinned) return {};
    return std::string(reinterpret_cast<const char*>(pinned->data()), pinned->size());
}

bool PinAwareVerifier::accept_rejected(const std::string& host, std::uint16_t port,
                                       std::span<const unsigned char> leaf_der, const std::string& terms) {
    const CertDigest digest = cert_sha256(leaf_der);
    // The size check comes first: terms are empty without a pin, and std::equal would otherwise
    // read past their end. The comparison uses the terms passed in and not the table, so a pin
    // changed meanwhile does not affect this decision.
    if (terms.size() == digest.size() &&
        std::equal(digest.begin(), digest.end(), terms.begin(),
                   [](unsigned char d, char t) { return d == static_cast<unsigned char>(t); }))
        return true;
    // Filed under host and port, so the user can later pin exactly this digest for that service.
    m_rejected->set(host_key(host, port), digest);
    return false;
}

http::TlsSettings os_store_config() {
    http::TlsSettings tls;
    tls.anchors = http::TrustAnchors::system;
    tls.tls12_minimum = true;
    return tls;
}

http::TlsSettings pinned_os_store_tls_config(std::shared_ptr<HostDigestTable> pins,
                                             std::shared_ptr<HostDigestTable> rejected) {
    http::TlsSettings tls = os_store_config();
    tls.verifier = std::make_shared<PinAwareVerifier>(std::move(pins), std::move(rejected));
    return tls;
}

http::Client build_http_client(bool strict_tls) {
    http::ClientConfig config;
    config.proxy = http::ProxyUse::from_environment;
    config.connect_timeout = std::chrono::seconds(10);
    config.user_agent = std::string(cloud_user_agent);
    // Neither branch sets a verifier, so the per-host pins play no part in this client. Both set
    // TLS 1.2 as the minimum, the second through os_store_config().
    if (strict_tls) {
        config.tls.anchors = http::TrustAnchors::pem;
        config.tls.anchors_pem = builtin_roots_pem();
        config.tls.tls12_minimum = true;
    } else {
        config.tls = os_store_config();
    }
    return http::Client(std::move(config));
}

}  // namespace corvane::cloud_client

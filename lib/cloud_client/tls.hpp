#pragma once

// TLS trust of the application's HTTP clients: the cloud client's (built-in
// roots in strict mode, else the machine's store), the model endpoints' (the
// machine's store), and the API sessions' (the machine's store plus per-host
// certificate pins, recording what it rejected).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace corvane::cloud_client {

using CertDigest = std::array<unsigned char, 32>;

// Host key -> certificate digest, shared between its owner and the verifier.
class HostDigestTable {
public:
    std::optional<CertDigest> get(const std::string& host_key) const;
    void set(const std::string& host_key, const CertDigest& digest);
    void erase(const std::string& host_key);

private:
    mutable std::shared_mutex m_mutex;
    std::map<std::string, CertDigest> m_entries;
};

// SHA-256 of a certificate's DER encoding.
CertDigest cert_sha256(std::span<const unsigned char> der);

// The key a host's pin is filed under: a DNS name with ASCII letters lowered;
// an IP address in its usual text form (IPv6 compressed, without brackets).
// A port, when given, is appended as ":port" (an IPv6 address then in
// brackets) so that a pin holds for that one service of the host.
std::string host_key(std::string_view host, std::optional<std::uint16_t> port = std::nullopt);

// Accepts a certificate the machine's store rejected when the pin the table
// held for the host and port as the request was prepared is that
// certificate's digest; otherwise records the digest as the host's last
// rejected one. A pin only adds trust.
class PinAwareVerifier final : public http::ServerCertVerifier {
public:
    PinAwareVerifier(std::shared_ptr<HostDigestTable> pins, std::shared_ptr<HostDigestTable> rejected)
        : m_pins(std::move(pins)), m_rejected(std::move(rejected)) {}

    // The pinned digest's bytes, or empty without a pin.
    std::string terms(const std::string& host, std::uint16_t port) const override;
    bool accept_rejected(const std::string& host, std::uint16_t port, std::span<const unsigned char> leaf_der,
                         const std::string& terms) override;
    std::string debug() const { return "PinAwareVerifier { inner, pins, rejected }"; }

private:
    std::shared_ptr<HostDigestTable> m_pins;
    std::shared_ptr<HostDigestTable> m_rejected;
};

inline constexpr std::string_view cloud_user_agent = "corvane-app/0.1.0";

// The machine's trust store; TLS 1.2 and 1.3.
http::TlsSettings os_store_config();
inline http::TlsSettings os_store_tls_config() {
    return os_store_config();
}
http::TlsSettings pinned_os_store_tls_config(std::shared_ptr<HostDigestTable> pins,
                                             std::shared_ptr<HostDigestTable> rejected);

// The cloud client's HTTP client: strict trusts only the built-in roots.
http::Client build_http_client(bool strict_tls);

}  // namespace corvane::cloud_client

/*
 * Feeds `classify_handshake_error` the texts libssh leaves behind when a handshake fails and
 * checks the `SshError` that comes back. A table pairs an input text with the expected kind,
 * detail and, for failed algorithm negotiation, the algorithm kind and the server's list. One loop
 * runs the rows with an empty `captured` slot, so there the text alone decides. A last check fills
 * the slot first, to show that an error stored earlier takes precedence over the text and is used
 * up by the call.
 */
#include "ssh/handshake_error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::ssh {
namespace {

TEST(HandshakeError, LibsshMessagesMapToKinds) {
    using K = SshError::Kind;
    // The last two members default to empty, so rows that aren't about algorithms also assert that
    // no algorithm kind or offered list is set.
    struct Case {
        std::string library;
        K kind;
        std::string detail;
        std::string algorithm_kind = {};
        std::vector<std::string> offered = {};
    };
    // SSH names disconnect reasons 1 to 15, so 16 sits just past the end and must read `Unknown`.
    // In the negotiation rows libssh puts the server's list first, while the detail starts with
    // ours, taken from the client list; `offered` holds the server's names in their order.
    const Case cases[] = {
        {"Received SSH_MSG_DISCONNECT: 2:Protocol error", K::handshake_interrupted,
         "server sent SSH disconnect (ProtocolError): \"Protocol error\""},
        {"Received SSH_MSG_DISCONNECT: 11:", K::handshake_interrupted,
         "server sent SSH disconnect (ByApplication) with no message"},
        {"Received SSH_MSG_DISCONNECT: 14", K::handshake_interrupted,
         "server sent SSH disconnect (NoMoreAuthMethodsAvailable) with no message"},
        {"Received SSH_MSG_DISCONNECT: 16:later", K::handshake_interrupted,
         "server sent SSH disconnect (Unknown): \"later\""},
        // The server's words are cleaned: no escape, no line break.
        {"Received SSH_MSG_DISCONNECT: 1:go\x1b[2J\r\naway", K::handshake_interrupted,
         "server sent SSH disconnect (HostNotAllowedToConnect): \"go[2Jaway\""},
        {"kex error : no match for method kex algos: server [diffie-hellman-group1-sha1], client "
         "[curve25519-sha256,ecdh-sha2-nistp256]",
         K::weak_crypto,
         "no common Kex: ours=[\"curve25519-sha256\", \"ecdh-sha2-nistp256\"], "
         "theirs=[\"diffie-hellman-group1-sha1\"]",
         "Kex",
         {"diffie-hellman-group1-sha1"}},
        {"kex error : no match for method server host key algo: server [ssh-dss], client [ssh-ed25519]",
         K::weak_crypto,
         "no common Key: ours=[\"ssh-ed25519\"], theirs=[\"ssh-dss\"]",
         "Key",
         {"ssh-dss"}},
        {"kex error : no match for method encryption client->server: server [3des-cbc,aes128-cbc], client "
         "[aes256-gcm@openssh.com]",
         K::weak_crypto,
         "no common Cipher: ours=[\"aes256-gcm@openssh.com\"], theirs=[\"3des-cbc\", \"aes128-cbc\"]",
         "Cipher",
         {"3des-cbc", "aes128-cbc"}},
        {"kex error : no match for method mac algo server->client: server [hmac-md5], client [hmac-sha2-256]",
         K::weak_crypto,
         "no common Mac: ours=[\"hmac-sha2-256\"], theirs=[\"hmac-md5\"]",
         "Mac",
         {"hmac-md5"}},
        {"kex error : no match for method compression algo client->server: server [zlib], client [none]",
         K::weak_crypto,
         "no common Compression: ours=[\"none\"], theirs=[\"zlib\"]",
         "Compression",
         {"zlib"}},
        // A method this engine does not name, or a list it cannot read, is not a weak-crypto question.
        {"kex error : no match for method hostkey thing: server [a], client [b]", K::other,
         "ssh handshake: kex error : no match for method hostkey thing: server [a], client [b]"},
        {"kex error : no match for method kex algos: server [a]", K::other,
         "ssh handshake: kex error : no match for method kex algos: server [a]"},
        {"Socket error: disconnected", K::handshake_interrupted, "server disconnected during handshake"},
        {"Connection closed by remote host", K::handshake_interrupted,
         "server disconnected during handshake"},
        {"Timeout connecting to 10.0.0.1", K::timeout, ""},
        {"Socket error: Connection reset by peer", K::network, "Socket error: Connection reset by peer"},
        {"Connection refused", K::network, "Connection refused"},
        {"the server's host key was rejected", K::host_key_declined, ""},
        {"Protocol mismatch: HTTP/1.1 400 Bad Request", K::unparseable_handshake, ""},
        {"invalid banner received", K::unparseable_handshake, ""},
        {"", K::other, "ssh handshake: "},
        {"Could not create a session", K::other, "ssh handshake: Could not create a session"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that no row can inherit an error from the one before.
        std::optional<SshError> captured;
        const SshError e = classify_handshake_error(c.library, "r1", 2222, captured);
        // The message is printed too, because a wrong kind usually means the text matched a
        // different rule.
        EXPECT_EQ(e.kind(), c.kind) << c.library << " -> " << e.message();
        EXPECT_EQ(e.detail(), c.detail) << c.library;
        EXPECT_EQ(e.algorithm_kind(), c.algorithm_kind) << c.library;
        EXPECT_EQ(e.offered(), c.offered) << c.library;
        if (c.kind != K::other) {
            EXPECT_EQ(e.host(), "r1") << c.library;
            EXPECT_EQ(e.port(), 2222) << c.library;
        }
    }
    // What the host-key check left behind wins over the library's text, once.
    std::optional<SshError> captured = SshError::host_key_declined("r1", 22);
    // In the table this same text gives `handshake_interrupted`; with the slot filled it must give
    // the stored error instead.
    EXPECT_EQ(classify_handshake_error("Socket error: disconnected", "r1", 22, captured),
              SshError::host_key_declined("r1", 22));
    // The slot must be empty afterwards, or a later failure would be reported as a declined host
    // key.
    EXPECT_FALSE(captured.has_value());
}

}  // namespace
}  // namespace corvane::ssh

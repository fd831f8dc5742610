#include "auth/libssh.hpp"

namespace corvane::auth::libssh {

namespace {

// Asked for a passphrase only when the key is encrypted and none was given:
// note it and refuse, so that the decoder stops.
int refuse_prompt(const char*, char*, std::size_t, int, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    return -1;
}

}  // namespace

std::expected<PrivateKey, DecodeFailure> decode_private_key(const core::SecretString& text,
                                                            const core::SecretString* passphrase) {
    bool asked = false;
    ssh_key key = nullptr;
    const int rc = ssh_pki_import_privkey_base64(text.expose(), passphrase ? passphrase->expose() : nullptr,
                                                 passphrase ? nullptr : refuse_prompt, &asked, &key);
    PrivateKey owned(key);
    if (rc == SSH_OK && owned) return owned;
    return std::unexpected(asked ? DecodeFailure::needs_passphrase : DecodeFailure::failed);
}

}  // namespace corvane::auth::libssh

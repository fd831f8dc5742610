#include "redact/patterns.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "redact/expression.hpp"

namespace corvane::redact::patterns {

namespace {

// A '[' that does not open a marker: "[" and then anything but the rest of
// "[REDACTED:" in either case. A secret may begin with '[', but a marker
// written by an earlier step or an earlier pass must stand untouched after the
// keyword. The characters checked after the '[' are printable ASCII other than
// quotes, backslashes and angle brackets, which end the values of some rows;
// classes of ASCII alone keep the expressions small, and leaving out both
// cases of each letter keeps them right when keywords match in any case.
const std::string& bracket_not_marker() {
    static const std::string text = [] {
        constexpr std::string_view rest = "REDACTED:";
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        const auto other_than = [&](char letter) {
            std::string cls = "[";
            for (char c = '!'; c <= '~'; ++c) {
                if (lower(c) == lower(letter) ||
                    std::string_view(R"("'\<>)").find(c) != std::string_view::npos)
                    continue;
                if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
                    cls += '\\';
                cls += c;
            }
            return cls + "]";
        };
        std::string tail;
        for (std::size_t i = rest.size(); i-- > 0;) {
            const char letter = rest[i];
            std::string level = other_than(letter);
            if (!tail.empty()) {
                level.insert(0, "(?:");
                level += '|';
                if (lower(letter) == letter) {
                    level += letter;
                } else {
                    level += '[';
                    level += letter;
                    level += lower(letter);
                    level += ']';
                }
                level += tail;
                level += ')';
            }
            tail = std::move(level);
        }
        tail.insert(0, R"(\[)");
        return tail;
    }();
    return text;
}

// The value that follows a keyword: a double- or single-quoted run on one line
// (blanks included), or a word that does not open a marker.
constexpr std::string_view kValue = R"((?:"[^"\r\n]*"|'[^'\r\n]*'|[^\[\s]\S*|{[}\S*))";
// The rest of the line after a "key=value" setting (hostapd, UniFi's system.cfg),
// where the value may hold blanks and needs no quotes.
constexpr std::string_view kLineValue = R"((?:[^\[\s]|{[})[^\r\n]*)";
// The text of an XML element up to the next tag.
constexpr std::string_view kXmlText = R"((?:[^\[\s<]|{[})[^<]*)";
constexpr std::string_view kValueSlot = "{V}";

// An SNMP host line's optional words are never its community.
constexpr std::array<std::string_view, 4> kSnmpHostKeywords = {"vrf", "traps", "informs", "version"};
// Nor are the words of a pre-shared-key line that name what follows.
constexpr std::array<std::string_view, 7> kPskKeywords = {"local", "remote",     "address",    "hostname",
                                                          "key",   "ascii-text", "hexadecimal"};

// "enable secret level 15 ...": the level is not the secret.
constexpr std::array<std::string_view, 1> kLevelKeywords = {"level"};
// "lsp-password keychain NAME" names a key chain.
constexpr std::array<std::string_view, 1> kKeychainKeywords = {"keychain"};
// "standby 1 authentication md5 key-chain NAME": the md5 form is the key-string row's.
constexpr std::array<std::string_view, 1> kHsrpKeywords = {"md5"};
// An NX-OS user's cipher word after "priv" is not its key.
constexpr std::array<std::string_view, 5> kCipherKeywords = {"aes-128", "aes-256", "aes", "des", "3des"};

// The words a syslog message puts after "password" itself ("Failed password
// for", "password authentication failed").
constexpr std::array<std::string_view, 62> kSyslogWords = {
    "for",      "of",        "to",        "is",         "was",      "has",
    "had",      "have",      "be",        "been",       "the",      "a",
    "an",       "and",       "or",        "not",        "no",       "on",
    "at",       "in",        "from",      "by",         "with",     "via",
    "failed",   "failure",   "incorrect", "invalid",    "wrong",    "accepted",
    "changed",  "change",    "expired",   "expires",    "prompt",   "authentication",
    "auth",     "check",     "mismatch",  "required",   "reset",    "set",
    "updated",  "rejected",  "ok",        "length",     "policy",   "attempt",
    "attempts", "login",     "entered",   "retry",      "too",      "will",
    "must",     "history",   "aging",     "complexity", "recovery", "encryption",
    "hash",     "successful"};

// A key chain's "key 1 -- text ..." line in a show command's output: the "--"
// is not the key.
constexpr std::array<std::string_view, 1> kKeyLineKeywords = {"--"};

// A further "key" and its value later on the line of a row that allows any
// words before its "key".
constexpr std::string_view kLaterKey = R"(((?:\h+\S+)*?\h+key\h+)((?:\d+\h+)?{V}))";

// Whether a row's keywords match in any case.
enum class Letters { any_case, as_written };

struct Row {
    std::string_view name;
    std::string_view source;
    std::span<const std::string_view> keyword_values = {};
    // What may follow a match on the same line: the expression's tail after
    // its leading words.
    std::string_view continuation = {};
    Letters letters = Letters::any_case;
    // A word that every match holds, when the match lies within one line (it
    // may begin with the line break before it).
    std::string_view line_word = {};
};

// JSON keys take hyphens as well as underscores ("x-api-key"): a header-style key
// must not carry its secret past the JSON rows.
const Row kRows[] = {
    {"junos-encrypted-password", R"((encrypted-password\s+")([^"]+))"},
    {"junos-crypto-password", R"((crypto-password\s+")([^"]+))"},
    // Typed and levelled forms; the plain rows below never take "level" for the secret.
    {"cisco-enable-secret", R"((enable\s+algorithm-type\s+\S+\s+secret\s+)((?:\d+\s+)?{V}))"},
    {"cisco-enable-secret", R"((enable\s+secret\s+level\s+\d+\s+)((?:(?:\d+|sha512|sha256|md5)\s+)?{V}))"},
    {"cisco-enable-secret", R"((enable\s+secret\s+)((?:(?:\d+|sha512|sha256|md5)\s+)?{V}))", kLevelKeywords},
    {"cisco-type-7", R"((password\s+)(7\s+[0-9A-Fa-f]+))"},
    {"cisco-enable-password", R"((enable\s+password\s+level\s+\d+\s+)((?:\d+\s+)?{V}))"},
    {"cisco-enable-password", R"((enable\s+password\s+)((?:\d+\s+)?{V}))", kLevelKeywords},
    {"ppp-password",
     R"((ppp\s+(?:chap\s+password|pap\s+sent-username\s+\S+\s+password)\s+)((?:\d+\s+)?{V}))"},
    {"cisco-username-secret",
     R"((username\s+\S+\s+(?:.*?\s+)?secret\s+)((?:(?:\d+|sha512|sha256|md5)\s+)?{V}))",
     {},
     R"((.*?\s+secret\s+)((?:(?:\d+|sha512|sha256|md5)\s+)?{V}))"},
    {"cisco-username-password",
     R"((username\s+\S+\s+(?:.*?\s+)?password\s+)((?:\d+\s+)?{V}))",
     {},
     R"((.*?\s+password\s+)((?:\d+\s+)?{V}))"},
    {"snmp-community", R"((snmp-server\s+community\s+)({V}))"},
    {"snmp-community", R"((set\s+snmp\s+community\s+")([^"]+))"},
    {"snmp-community", R"((set\s+snmp\s+community\s+)({V}))"},
    {"snmp-community", R"((?m)^(\s*community\s+")([^"]+))"},
    {"snmp-community",
     R"((snmp-server\s+host\s+\S+(?:\s+vrf\s+\S+)?(?:\s+(?:traps|informs))?(?:\s+version\s+(?:1|2c|3))?\s+)({V}))",
     kSnmpHostKeywords},
    {"snmpv3-auth", R"((auth\s+(?:md5|sha|sha-256|sha-512|sha-384|sha-224)\s+)({V}))"},
    {"snmpv3-priv", R"((priv\s+)((?:aes-\d+|aes(?:\s+\d+)?|des|3des)\s+{V}))"},
    {"snmpv3-auth-password", R"((auth-password\s+)({V}))"},
    {"snmpv3-priv-password", R"((priv-password\s+)({V}))"},
    {"tacacs-key", R"((tacacs-server\s+key\s+)((?:\d+\s+)?{V}))"},
    {"tacacs-key", R"((set\s+system\s+tacplus-server\s+\S+\s+secret\s+")([^"]+))"},
    {"tacacs-key", R"((set\s+system\s+tacplus-server\s+\S+\s+secret\s+)({V}))"},
    {"radius-key", R"((radius-server\s+key\s+)((?:\d+\s+)?{V}))"},
    {"radius-key",
     R"((radius-server\s+host\s+\S+(?:\s+(?:auth-port|acct-port)\s+\d+)*\s+key\s+)((?:\d+\s+)?{V}))"},
    {"radius-key", R"((set\s+system\s+radius-server\s+\S+\s+secret\s+")([^"]+))"},
    {"radius-key", R"((set\s+system\s+radius-server\s+\S+\s+secret\s+)({V}))"},
    {"aaa-key", R"((?m)^(\s*\S+\s+secret\s+")([^"]+))"},
    {"aaa-key", R"((?m)^(\s*key[ \t]+\d+[ \t]+)({V}))", kKeyLineKeywords},
    // A line of "key" or "password" and one word is a secret in a configuration,
    // but "Key Data:" or a column headed "Password" in a show command's output:
    // these two keep their keywords in lower case, as configurations print them.
    {"aaa-key", R"((?m)^(\s*key[ \t]+)((?:[^\[\s\d]|{[})\S*)[ \t]*\r?$)", {}, {}, Letters::as_written},
    {"aaa-key", R"((?m)^(\s*server-private\s+\S+\s+key\s+)((?:\d+\s+)?{V}))"},
    {"bgp-md5", R"((neighbor\s+\S+\s+password\s+)((?:(?:\d+|encrypted|clear)\s+)?{V}))"},
    {"password-encrypted", R"((password\s+)((?:encrypted|clear)\s+{V}))"},
    {"ospf-md5", R"((message-digest-key\s+\d+\s+md5\s+)((?:\d+\s+)?{V}))"},
    {"ospf-auth", R"((ip\s+ospf\s+authentication-key\s+)((?:\d+\s+)?{V}))"},
    {"isis-auth", R"((isis\s+authentication-key\s+)({V}))"},
    {"isis-auth", R"((isis\s+password\s+)({V}))"},
    {"eigrp-key", R"((ip\s+authentication\s+key-string\s+)((?:\d+\s+)?{V}))"},
    {"bgp-md5", R"((authentication-key\s+")([^"]+))"},
    // IOS-XR's key chain names the form before the key.
    {"key-string", R"((?m)^(\s*key-string[ \t]+)((?:password|clear|encrypted)[ \t]+{V}))"},
    {"key-string", R"((?m)^(\s*key-string[ \t]+)((?:\d+[ \t]+)?{V}))"},
    {"ipsec-psk", R"((pre-shared-key\s+(?:ascii-text|hexadecimal)\s+")([^"]+))"},
    // On its line: "show crypto isakmp key" and the table header below it is no key.
    {"ipsec-psk", R"((crypto\h+isakmp\h+key\h+)((?:\d+\h+)?{V}))"},
    {"ipsec-psk", R"((pre-shared-key\s+(?:local|remote)\s+)((?:\d+\s+)?{V}))"},
    {"ipsec-psk", R"((pre-shared-key\s+key\s+)({V}))"},
    {"wpa-psk", R"((wpa-psk\s+(?:ascii|hex)\s+)((?:\d+\s+)?{V}))"},
    {"ntp-key", R"((ntp\s+authentication-key\s+\d+\s+(?:md5|sha1|sha256)\s+)((?:\d\s+)?{V}))"},
    {"ntp-key", R"((ntp\s+authentication-key\s+\d+\s+type\s+\S+\s+value\s+")([^"]+))"},
    {"panos-phash", R"((phash\s+)([^\[\s;]+))"},
    {"panos-encrypted", R"((^|[\s>"])(-AQ[A-Za-z0-9+/=]{16,}))"},
    {"aws-access-key", R"((?i)(AWS_ACCESS_KEY_ID\s*[:=]\s*)(AKIA[0-9A-Z]{16}))"},
    {"aws-access-key", R"((\b)(AKIA[0-9A-Z]{16})\b)"},
    {"aws-secret", R"((?i)(AWS_SECRET_ACCESS_KEY\s*[:=]\s*)([A-Za-z0-9/+=]{40}))"},
    {"github-token", R"((\b)((?:ghp_|gho_|ghu_|ghs_|ghr_)[A-Za-z0-9]{20,}))"},
    {"stripe-key", R"((\b)((?:sk_live_|sk_test_|rk_live_|rk_test_)[0-9A-Za-z]{16,}))"},
    {"slack-token", R"((\b)((?:xoxa-|xoxb-|xoxo-|xoxp-|xoxr-|xoxs-)[0-9A-Za-z-]{10,}))"},
    {"openai-key", R"((\b)(sk-proj-[A-Za-z0-9_-]{20,}))"},
    {"openai-key", R"((\b)(sk-[A-Za-z0-9]{20,}))"},
    {"gitlab-token", R"((\b)(glpat-[0-9A-Za-z_-]{20,}))"},
    {"google-api-key", R"((\b)(AIza[0-9A-Za-z_-]{35}))"},
    {"jwt", R"((\b)(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+))"},
    {"bearer-token", R"((?i)(bearer\s+)([A-Za-z0-9._\-/+=]{8,}))"},
    {"basic-auth", R"((?i)(authorization:\s*basic\s+)([A-Za-z0-9+/=]{8,}))"},
    // The password may hold '/', but a port followed by a path ("host:8443/api@x")
    // is not user information.
    {"url-password",
     R"(([a-zA-Z][a-zA-Z0-9+.\-]*://[^\s:/@]+:)((?:[^@\s/\[\d]|\d+[^@\s/\[\d])[^@\s\[]*|\d+)(@))"},
    {"generic-password", R"((?i)(password\s+is\s+)({V}))"},
    {"generic-password", R"((?i)(password\s*[:=]\s*)({V}))"},
    {"cleartext-password", R"((password\s+0\s+)({V}))"},
    {"cleartext-password",
     R"((?m)^(\s*password[ \t]+)((?:[^\[\s\d]|{[})\S*)[ \t]*\r?$)",
     {},
     {},
     Letters::as_written},
    {"vtp-password", R"((vtp\s+password\s+)({V}))"},
};

// The display forms of the shipped vendors' configurations and of the Linux
// files the agent may read.
const Row kFamilyRows[] = {
    // Per-host keys, whatever settings stand between the host and "key" on its
    // line (IOS, NX-OS, EOS).
    {"tacacs-key", R"((tacacs-server\s+host\s+\S+(?:\h+\S+)*?\h+key\h+)((?:\d+\h+)?{V}))", {}, kLaterKey},
    {"radius-key", R"((radius-server\s+host\s+\S+(?:\h+\S+)*?\h+key\h+)((?:\d+\h+)?{V}))", {}, kLaterKey},
    // Junos' hierarchical display. An SNMP community opens a block; a BGP
    // community ("community NAME members ...;") does not and is no secret.
    {"snmp-community", R"((?m)^(\h*community\h+)((?:[^\[\s"]|{[})\S*)(\h+\{))"},
    {"aaa-key", R"((?m)^(\h*secret\h+")([^"]+))"},
    {"ospf-md5", R"((md5\h+\d+\h+key\h+")([^"]+))"},
    // Junos marks every line that holds a secret; its first quoted value is it.
    {"junos-secret-data",
     R"((?m)^([^"\n]*")((?:[^"\n\[]|{[})[^"\n]*)("[^"\n]*##\h*SECRET-DATA))",
     {},
     {},
     Letters::any_case,
     "secret-data"},
    // PAN-OS, in set form and as XML.
    {"snmp-community", R"((snmp-community-string\h+)({V}))"},
    {"snmp-community", R"((<(?:snmp-)?community(?:-string)?>)({X}))"},
    {"snmp-community",
     R"((snmptrap\h+\S+(?:\h+\S+)*?\h+community\h+)({V}))",
     {},
     R"(((?:\h+\S+)*?\h+community\h+)({V}))"},
    // IKE pre-shared keys: an IOS keyring's peer line, an IKEv2 profile, ASA
    // tunnel groups, and an IOS-XE IKEv2 keyring's bare key.
    {"ipsec-psk", R"((pre-shared-key(?:\h+\S+)*?\h+key\h+)((?:\d+\h+)?{V}))", {}, kLaterKey},
    {"ipsec-psk", R"((pre-share\h+key\h+)((?:\d+\h+)?{V}))"},
    {"ipsec-psk", R"((ikev[12]\h+(?:(?:local|remote)-authentication\h+)?pre-shared-key\h+)((?:\d+\h+)?{V}))"},
    {"ipsec-psk", R"((?m)^(\h*pre-shared-key\h+)((?:\d+\h+)?{V}))", kPskKeywords},
    // "key=value" files: hostapd, wpa_supplicant, UniFi's system.cfg, FreeRADIUS.
    {"wpa-psk",
     R"((?m)^(\h*(?:[A-Za-z0-9_-]+[._])*(?:psk|passphrase|sae_password)\h*=\h*)({L}))",
     {},
     {},
     Letters::any_case,
     "="},
    {"snmp-community",
     R"((?m)^(\h*(?:[A-Za-z0-9_-]+\.)*community\h*=\h*)({L}))",
     {},
     {},
     Letters::any_case,
     "community"},
    {"radius-key",
     R"((?m)^(\h*(?:[A-Za-z0-9_.-]*radius[A-Za-z0-9_.-]*\.secret|(?:auth|acct)_server_shared_secret|secret)\h*=\h*)({L}))",
     {},
     {},
     Letters::any_case,
     "secret"},
    {"unifi-authkey",
     R"((?m)^(\h*(?:[A-Za-z0-9_-]+\.)*(?:x_)?authkey\h*=\h*)({L}))",
     {},
     {},
     Letters::any_case,
     "authkey"},
    // Net-SNMP's snmpd.conf and snmptrapd.conf.
    {"snmp-community",
     R"((?m)^(\h*(?:r[ow]community6?|trapcommunity)\h+)({V}))",
     {},
     {},
     Letters::any_case,
     "community"},
    {"snmp-community", R"((?m)^(\h*com2sec6?\h+(?:-Cn\h+\S+\h+)?[^\s-]\S*\h+\S+\h+)({V}))"},
    {"snmp-community", R"((?m)^(\h*(?:trap2?sink|informsink|authcommunity)\h+\S+\h+)({V}))"},
    {"wireguard-key",
     R"((?m)^(\h*(?:PrivateKey|PresharedKey)\h*=\h*)({V}))",
     {},
     {},
     Letters::any_case,
     "key"},
    // The key lines of an OpenVPN static key or tls-crypt-v2 block, which
    // no END line may follow when the output was cut off.
    {"openvpn-static-key",
     R"((-----BEGIN OpenVPN [A-Za-z0-9 -]+-----\s*)([0-9A-Za-z+/=]+(?:\h*\r?\n\h*[0-9A-Za-z+/=]+)*))"},
    // keepalived's VRRP password.
    {"vrrp-auth", R"((?m)^(\h*auth_pass\h+)({V}))"},
    // .netrc, on one line or over several.
    {"netrc-password", R"(((?:^|\s)(?:login|machine|account)\s+\S+\s+password\h+)((?:\d+\h+)?{V}))"},
    // Environment-style settings: env output, .env files, systemd units.
    {"env-secret",
     R"(((?:^|[^A-Za-z0-9_])[A-Za-z0-9_]*_(?:TOKEN|SECRET|KEY|PASSWORD|PASSPHRASE|PASS)\h*=\h*)({V}))",
     {},
     {},
     Letters::any_case,
     "="},
    // An IOS key chain as "show key chain" prints it, and the MD5 key strings of
    // HSRP and VRRP groups.
    {"key-string", R"((?m)^(\h*key\h+\d+\h+--\h+text\h+)({V}))"},
    {"key-string", R"((authentication\h+md5\h+key-string\h+)((?:\d+\h+)?{V}))"},
    // IOS VRRP's plain-text authentication string.
    {"vrrp-auth", R"((vrrp\h+\d+\h+authentication\h+text\h+)({V}))"},
    // Net-SNMP's createUser: the authentication passphrase, then the privacy
    // one (either may be a key given with -l or -m).
    {"snmpv3-auth",
     R"((?m)^(\h*createUser\h+(?:-e\h+\S+\h+)?\S+\h+(?:md5|sha(?:-\d+)?)\h+(?:-[lm]\h+)?)({V}))"},
    {"snmpv3-priv",
     R"((?m)^(\h*createUser\h+(?:-e\h+\S+\h+)?\S+\h+(?:md5|sha(?:-\d+)?)\h+(?:-[lm]\h+)?\S+\h+(?:des|aes(?:-?\d+)?)\h+(?:-[lm]\h+)?)({V}))"},
    // IOS "show crypto isakmp key": a table of keyring, peer and key, the peer
    // being an address or a host name with a dot.
    {"ipsec-psk",
     R"((?m)(^\h*keyring\h+hostname/address\h+preshared\h+key\h*\r?\n(?:\h*\r?\n)*\h*\S+\h+\S*[.:]\S*\h+)({V}))",
     {},
     R"((\h*\r?\n\h*\S+\h+\S*[.:]\S*\h+)({V}))"},
    // HSRP's and NHRP's plain-text authentication strings.
    {"hsrp-auth", R"((standby\h+(?:\d+\h+)?authentication\h+)((?:text\h+)?{V}))", kHsrpKeywords},
    {"nhrp-auth", R"((ip\h+nhrp\h+authentication\h+)({V}))"},
    // "show snmp community" (IOS, EOS) and NX-OS's community table.
    {"snmp-community", R"((?m)^(\h*community\h+name:\h*)({V}))"},
    {"snmp-community", R"((?m)(^\h*community\h+group\h*/\h*access[^\r\n]*\r?\n\h*-+[^\r\n]*\r?\n\h*)({V}))"},
    // NX-OS users with a priv key and no cipher word, or a localized key.
    {"snmpv3-priv", R"((auth\h+(?:md5|sha\S*)\h+\S+\h+priv\h+)({V}))", kCipherKeywords},
    {"snmpv3-priv", R"((priv\h+(?:aes-128\h+|aes-256\h+|aes\h+|des\h+|3des\h+)?)(0x[0-9a-f]{8,}))"},
    // WLAN pre-shared keys (Cisco WLC and IOS APs).
    {"wpa-psk", R"((psk\h+set-key\h+(?:ascii|hex)\h+)((?:\d\h+)?{V}))"},
    // EOS and IOS-XR IS-IS keys in their other word orders.
    {"isis-auth", R"((?m)^(\h*(?:isis\h+)?authentication\h+key\h+)((?:\d\h+)?{V}))"},
    {"isis-auth", R"(((?:lsp|hello)-password\h+)((?:(?:hmac-md5|text)\h+)?(?:(?:encrypted|clear)\h+)?{V}))",
     kKeychainKeywords},
    // Junos' unquoted authentication keys and plain-text values.
    {"authentication-key", R"((authentication-key\h+)((?:[^\[\s";]|{[})[^\s;]*)(;))"},
    {"cleartext-password", R"((plain-text-password-value\h+)((?:[^\[\s";]|{[})[^\s;]*)(;))"},
    // PAN-OS password settings and elements.
    {"xml-password", R"((bind-password\h+)({V}))"},
    {"xml-password", R"((<[a-z-]*(?:password|passwd|secret|psk|passphrase)>)({X}))"},
    // FortiOS, "ENC" values included.
    {"fortios-secret", R"((set\h+(?:psksecret|passwd|password|secret|key|auth-pwd)\h+)((?:enc\h+)?{V}))"},
    // strongSwan's ipsec.secrets, pppd's chap-secrets and pap-secrets, .pgpass.
    {"ipsec-psk", R"((:\h*(?:psk|eap|xauth)\h+)({V}))"},
    {"ppp-password", R"((?m)^(\h*"[^"\r\n]+"\h+(?:\*|"[^"\r\n]*"|\S+)\h+")([^"\r\n]+))"},
    {"pgpass-password", R"((?m)^(\h*[^:\s#]+:(?:\d{3,5}|\*):[^:\s]+:[^:\s]+:)([^\s]+)\h*\r?$)"},
    // JSON in files: docker's config.json, short password members.
    {"json-password",
     R"~(("(?:auth|pass|pwd|passwd|credentials?|identitytoken)"\s*:\s*")((?:[^"\\\[]|\\.|{[})(?:[^"\\]|\\.)*))~"},
    // tac_plus.conf and a one-line BIND TSIG key.
    {"tacacs-key", R"((?m)^(\h*key\h*=\h*)({L}))"},
    {"tsig-secret", R"((algorithm\h+[a-z0-9.-]+;\h*secret\h+")((?:[^"\r\n\[]|{[})[^"\r\n]*))"},
    // RFC 4716 private keys: four dashes and blanks, so no PEM block.
    {"ssh2-private-key",
     R"((---- begin ssh2 encrypted private key ----\h*\r?\n)((?:[^-\[\r\n][^\r\n]*\r?\n)*[^-\[\r\n][^\r\n]*))"},
    // Kubernetes and environment files without the underscore the env row wants.
    {"kube-token", R"((?m)^(\h*(?:-\h+)?token:\h*)({V}))"},
    {"env-secret",
     R"((?m)^(\h*(?:export\h+)?[a-z0-9_]*(?:token|apikey|secret|passwd|password)\h*=\h*)({V}))"},
    // Process listings: credentials on a command line.
    {"snmp-community",
     R"((snmp(?:walk|get|bulkwalk|bulkget|set|getnext|table|trap|df|netstat|status)\h+(?:\S+\h+)*?-c\h*)({V}))"},
    {"cli-password", R"((sshpass\h+(?:\S+\h+)*?-p\h*)({V}))"},
    {"cli-password", R"((curl\h+(?:\S+\h+)*?(?:-u|--user)\h+[^:\s]+:)({V}))"},
    // Echoed request headers and credentials in a URL's query.
    {"http-cookie", R"((?m)^(\h*(?:cookie|set-cookie):\h*)({L}))"},
    {"http-header-token", R"((?m)^(\h*x-[a-z-]*(?:token|key|secret|auth)\h*:\h*)({V}))"},
    // A syslog message (a capture's syslog packets) that carries a password a
    // user typed: the word after "password", unless it is the message's own.
    {"generic-password",
     R"((syslog\h(?:[^\r\n]*?[^a-z0-9_\r\n-])?password\h+)({V}))",
     kSyslogWords,
     {},
     Letters::any_case,
     "syslog"},
    {"url-query-secret",
     R"(([?&;](?:token|apikey|api_key|access_token|auth_token|key|pass|password|passwd|pwd|secret|sig|signature)=)([^&;\s"'#\[]+))"},
};

const Row kTailRows[] = {
    {"password-hash", R"((\$argon2(?:id|i|d)\$)([A-Za-z0-9$=,./+-]{6,}))"},
    {"password-hash", R"((\$[A-Za-z0-9]{1,9}\$)([A-Za-z0-9./=$+-]{6,}))"},
    {"api-json-wifi-secret",
     R"((?i)("[a-z0-9_-]*(?:passphrase|password|psk|wpa[_-]?psk)[a-z0-9_-]*"\s*:\s*")((?:[^"\\\[]|\\.|{[})(?:[^"\\]|\\.)*))"},
    {"api-json-radius-secret",
     R"((?i)("[a-z0-9_-]*(?:radius[_-]?secret|auth[_-]?key|community|shared[_-]?secret|preshared[_-]?key)[a-z0-9_-]*"\s*:\s*")((?:[^"\\\[]|\\.|{[})(?:[^"\\]|\\.)*))"},
    // The name ends in the word, or in a word for its value: a key's id,
    // type or name, a token's expiry, are none.
    {"api-json-key-token",
     R"((?i)("[a-z0-9_-]*(?:secret|token|key)s?(?:[_-]?(?:value|data|string|text|hex|b64|base64|material))?"\s*:\s*")((?:[^"\\\[]|\\.|{[})(?:[^"\\]|\\.)*))"},
    {"api-json-session-token", R"((?i)("[a-z0-9_-]*session[a-z0-9_-]*"\s*:\s*")([A-Za-z0-9._\-/+=]{16,}))"},
    {"hex-blob", R"((^|[^A-Za-z0-9+/])([0-9A-Fa-f]{40,}))"},
    {"base64-blob", R"((^|[^A-Za-z0-9+/])([A-Za-z0-9+/]{64,}={0,2}))"},
};

constexpr std::array<std::string_view, 72> kNames = {"junos-encrypted-password",
                                                     "junos-crypto-password",
                                                     "cisco-enable-secret",
                                                     "cisco-type-7",
                                                     "cisco-enable-password",
                                                     "ppp-password",
                                                     "cisco-username-secret",
                                                     "cisco-username-password",
                                                     "snmp-community",
                                                     "snmpv3-auth",
                                                     "snmpv3-priv",
                                                     "snmpv3-auth-password",
                                                     "snmpv3-priv-password",
                                                     "tacacs-key",
                                                     "radius-key",
                                                     "aaa-key",
                                                     "bgp-md5",
                                                     "password-encrypted",
                                                     "ospf-md5",
                                                     "ospf-auth",
                                                     "isis-auth",
                                                     "eigrp-key",
                                                     "key-string",
                                                     "ipsec-psk",
                                                     "wpa-psk",
                                                     "ntp-key",
                                                     "panos-phash",
                                                     "panos-encrypted",
                                                     "aws-access-key",
                                                     "aws-secret",
                                                     "github-token",
                                                     "stripe-key",
                                                     "slack-token",
                                                     "openai-key",
                                                     "gitlab-token",
                                                     "google-api-key",
                                                     "jwt",
                                                     "bearer-token",
                                                     "basic-auth",
                                                     "url-password",
                                                     "generic-password",
                                                     "cleartext-password",
                                                     "vtp-password",
                                                     "junos-secret-data",
                                                     "unifi-authkey",
                                                     "wireguard-key",
                                                     "openvpn-static-key",
                                                     "vrrp-auth",
                                                     "netrc-password",
                                                     "env-secret",
                                                     "hsrp-auth",
                                                     "nhrp-auth",
                                                     "authentication-key",
                                                     "xml-password",
                                                     "fortios-secret",
                                                     "pgpass-password",
                                                     "json-password",
                                                     "tsig-secret",
                                                     "ssh2-private-key",
                                                     "kube-token",
                                                     "cli-password",
                                                     "http-cookie",
                                                     "http-header-token",
                                                     "url-query-secret",
                                                     "password-hash",
                                                     "api-json-wifi-secret",
                                                     "api-json-radius-secret",
                                                     "api-json-key-token",
                                                     "api-json-session-token",
                                                     "hex-blob",
                                                     "base64-blob",
                                                     "pem-block"};

void fill(std::string& out, std::string_view slot, std::string_view text) {
    for (auto at = out.find(slot); at != std::string::npos; at = out.find(slot, at + text.size()))
        out.replace(at, slot.size(), text);
}

// The shared fragments go in where a row names them: {V} a value, {L} the rest
// of a line, {X} an XML element's text, {[} a '[' that opens no marker.
std::string with_value(std::string_view source) {
    std::string out(source);
    fill(out, kValueSlot, kValue);
    fill(out, "{L}", kLineValue);
    fill(out, "{X}", kXmlText);
    fill(out, "{[}", bracket_not_marker());
    return out;
}

// Keywords match in any ASCII case: a row that names keywords is compiled in
// lower case and searched in a lower-cased copy of the text (the pass keeps
// one; folding ASCII keeps every byte offset), which keeps RE2's search for a
// literal prefix where "(?i)" would lose it. The token and blob rows, which
// begin at a word boundary, keep their letters exact: a vendor's prefix is
// printed in one case only.
bool keeps_case(std::string_view source) {
    return source.starts_with(R"((\b))") || source.starts_with("(^|[");
}

// Lower-cases the letters of an expression, but not the escapes ("\S" stays),
// and drops "(?i)", which the lower-cased copy makes moot (and which would also
// fold the Kelvin sign and the long s, which the copy keeps as they are).
std::string lower_case(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    if (source.starts_with("(?i)")) source.remove_prefix(4);
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\\' && i + 1 < source.size()) {
            out += c;
            out += source[++i];
            continue;
        }
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// Whether the expression has an alternation at its top level or at the top of
// its first group, either of which would let a match go without the first
// group's leading word.
bool leading_word_is_optional(std::string_view source) {
    int depth = 0;
    bool in_class = false;
    int groups_opened = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\\') {
            ++i;
        } else if (in_class) {
            if (c == ']') in_class = false;
        } else if (c == '[') {
            in_class = true;
            if (i + 1 < source.size() && source[i + 1] == ']') ++i;
            if (i + 2 < source.size() && source[i + 1] == '^' && source[i + 2] == ']') i += 2;
        } else if (c == '(') {
            ++depth;
            if (source.substr(i, 3) != "(?m" && source.substr(i, 3) != "(?:") ++groups_opened;
        } else if (c == ')') {
            --depth;
        } else if (c == '|' && (depth == 0 || (depth == 1 && groups_opened == 1))) {
            return true;
        }
    }
    return false;
}

// The keyword of a row whose match begins at a line start, blanks and a word:
// the word up to the first character that is not a plain one (less its last
// letter if a repeat follows it).
void find_keyword(Pattern& p, std::string_view source, std::string_view line_word) {
    if (!line_word.empty()) {
        p.keyword = line_word;
        p.reach = Pattern::Reach::within_line;
        return;
    }
    constexpr std::string_view kStarts[] = {R"((?m)^(\s*)", R"((?m)(^\s*)", R"((?m)^(\h*)", R"((?m)(^\h*)"};
    for (std::size_t i = 0; i < std::size(kStarts); ++i) {
        if (!source.starts_with(kStarts[i])) continue;
        const std::string_view rest = source.substr(kStarts[i].size());
        std::size_t n = 0;
        while (n < rest.size() && ((rest[n] >= 'a' && rest[n] <= 'z') || (rest[n] >= '0' && rest[n] <= '9') ||
                                   rest[n] == '-' || rest[n] == '_'))
            ++n;
        if (n < rest.size() && std::string_view("?*{").find(rest[n]) != std::string_view::npos && n > 0) --n;
        if (n < 3 || leading_word_is_optional(source)) return;
        p.keyword = rest.substr(0, n);
        p.reach = Pattern::Reach::line_start;
        p.keyword_after_lines = i < 2;
        return;
    }
}

std::shared_ptr<const RE2> compile(const std::string& source, bool any_case,
                                   TranslatedExpression* translated) {
    *translated = translate_expression(any_case ? lower_case(source) : source);
    RE2::Options options;
    options.set_log_errors(false);
    auto regex = std::make_shared<RE2>(translated->text, options);
    if (!regex->ok()) {
        std::fprintf(stderr, "static redaction pattern must compile: %s: %s\n", source.c_str(),
                     regex->error().c_str());
        std::abort();
    }
    return regex;
}

void add(std::vector<Pattern>& out, std::span<const Row> rows) {
    for (const Row& row : rows) {
        Pattern p;
        p.name = row.name;
        p.source = with_value(row.source);
        p.any_case = row.letters == Letters::any_case && !keeps_case(row.source);
        find_keyword(p, p.any_case ? lower_case(p.source) : p.source, row.line_word);
        TranslatedExpression translated;
        p.regex = compile(p.source, p.any_case, &translated);
        if (!row.continuation.empty()) {
            TranslatedExpression tail;
            p.continuation = compile(with_value(row.continuation), p.any_case, &tail);
        }
        p.boundary_start = translated.boundary_start;
        p.boundary_end = translated.boundary_end;
        p.keyword_values = row.keyword_values;
        p.value_after_keyword =
            row.source.find(kValueSlot) != std::string_view::npos || p.name == "cisco-type-7";
        if (p.name == "hex-blob") {
            p.blob_min = 40;
            p.blob_hex = true;
        } else if (p.name == "base64-blob") {
            p.blob_min = 64;
        }
        out.push_back(std::move(p));
    }
}

}  // namespace

std::vector<Pattern> standard() {
    std::vector<Pattern> out;
    out.reserve(std::size(kRows) + std::size(kFamilyRows) + std::size(kTailRows));
    add(out, kRows);
    add(out, kFamilyRows);
    add(out, kTailRows);
    return out;
}

std::span<const std::string_view> names() {
    return kNames;
}

}  // namespace corvane::redact::patterns

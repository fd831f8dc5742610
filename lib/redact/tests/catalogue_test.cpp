#include "redact/catalogue.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers.hpp"
#include "redact/filter.hpp"
#include "redact/patterns.hpp"

namespace corvane::redact {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::ValuesIn;

const RedactionFilter& filter() {
    static const RedactionFilter f = RedactionFilter::standard();
    return f;
}

std::string plain_marker(std::string_view name, std::string_view) {
    return "[REDACTED:" + std::string(name) + "]";
}

// A secret and what the standard filter makes of it, or a near miss that stays.
struct Case {
    std::string_view input;
    std::string_view expected;
};
constexpr Case unchanged(std::string_view text) {
    return {text, text};
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.input;
}

class Family : public ::testing::TestWithParam<Case> {};

TEST_P(Family, RedactsTheSecretAndLeavesTheNearMiss) {
    const Case& c = GetParam();
    EXPECT_EQ(filter().redact(c.input), c.expected);
    // A second pass over redacted text changes nothing.
    EXPECT_EQ(filter().redact(c.expected), c.expected);
}

const Case kCiscoIos[] = {
    {"enable secret 5 $1$mERr$hx5rVt7rPNoS4wqbXKX7m0", "enable secret [REDACTED:cisco-enable-secret]"},
    {"enable secret 8 $8$dsYGNam3K1SIJO$7nv/35M/qr6t.dVc7UY9zrJDWRVqncHub1PE9UlMQFs",
     "enable secret [REDACTED:cisco-enable-secret]"},
    {"enable secret 9 $9$nhEmQVczB7dqsO$X.HsgL6x1il0RxkOSSvyQYwucySCt7qFm4v7pqCxkKM",
     "enable secret [REDACTED:cisco-enable-secret]"},
    {"enable password Cisco123", "enable password [REDACTED:cisco-enable-password]"},
    {"enable password 7 0822455D0A16", "enable password [REDACTED:cisco-type-7]"},
    {"username admin privilege 15 secret 9 $9$nhEmQVczB7dqsO$X.HsgL6x1il0RxkOSSvyQYwucySCt7qFm4v7pqCxkKM",
     "username admin privilege 15 secret [REDACTED:cisco-username-secret]"},
    {"username ops privilege 1 password 0 Sw0rdfish",
     "username ops privilege 1 password [REDACTED:cisco-username-password]"},
    {"username bob password 7 0822455D0A16", "username bob password [REDACTED:cisco-type-7]"},
    {"line vty 0 4\r\n password 7 094F471A1A0A\r\n", "line vty 0 4\r\n password [REDACTED:cisco-type-7]\r\n"},
    {"ppp chap password 0 pppSecret", "ppp chap password [REDACTED:ppp-password]"},
    {"ppp pap sent-username isp password 0 papSecret",
     "ppp pap sent-username isp password [REDACTED:ppp-password]"},
    // Every secret of a username line, however many.
    {"username a secret 5 $1$abc$defghijklm secret 9 $9$nopqrstu$vwxyz01234 secret x",
     "username a secret [REDACTED:cisco-username-secret] secret [REDACTED:cisco-username-secret] secret "
     "[REDACTED:cisco-username-secret]"},
    unchanged("no enable secret"),
    unchanged("service password-encryption"),
    unchanged("security passwords min-length 8"),
    unchanged("username admin privilege 15"),
};
INSTANTIATE_TEST_SUITE_P(CiscoIos, Family, ValuesIn(kCiscoIos));

const Case kSnmp[] = {
    {"snmp-server community N3tw0rkRO RO 10", "snmp-server community [REDACTED:snmp-community] RO 10"},
    {"snmp-server host 10.1.1.1 version 2c s3cret",
     "snmp-server host 10.1.1.1 version 2c [REDACTED:snmp-community]"},
    {"snmp-server host 10.1.1.2 vrf MGMT informs version 2c c0mmunity udp-port 162",
     "snmp-server host 10.1.1.2 vrf MGMT informs version 2c [REDACTED:snmp-community] udp-port 162"},
    {"snmp-server host 10.1.1.3 traps public", "snmp-server host 10.1.1.3 traps [REDACTED:snmp-community]"},
    {"snmp-server user netops v3grp v3 auth sha AuthPass1 priv aes 128 PrivPass1",
     "snmp-server user netops v3grp v3 auth sha [REDACTED:snmpv3-auth] priv [REDACTED:snmpv3-priv]"},
    {"snmp-server user u2 g2 v3 auth sha-256 Auth2 priv aes-256 Priv2",
     "snmp-server user u2 g2 v3 auth sha-256 [REDACTED:snmpv3-auth] priv [REDACTED:snmpv3-priv]"},
    {"snmp user nms auth-password AuthPw1 priv-password PrivPw1",
     "snmp user nms auth-password [REDACTED:snmpv3-auth-password] priv-password "
     "[REDACTED:snmpv3-priv-password]"},
    {"set snmp community \"pub lic\" authorization read-only",
     "set snmp community [REDACTED:snmp-community] authorization read-only"},
    {"set snmp community public", "set snmp community [REDACTED:snmp-community]"},
    {"snmp {\n    community \"n0c-ro\" {\n", "snmp {\n    community \"[REDACTED:snmp-community]\" {\n"},
    unchanged("snmp-server location DC1-row4"),
    unchanged("snmp-server enable traps bgp"),
    // A value may begin with '[' or a quote; a marker after the keyword stays.
    {"snmp-server community [n0t-a-marker RO", "snmp-server community [REDACTED:snmp-community] RO"},
    {"snmp-server community \"pub lic\" RO", "snmp-server community [REDACTED:snmp-community] RO"},
    unchanged("snmp-server community [REDACTED:snmp-community] RO"),
    unchanged("snmp-server community [REDACTED:snmp-community#12] RO"),
};
INSTANTIATE_TEST_SUITE_P(Snmp, Family, ValuesIn(kSnmp));

const Case kAaa[] = {
    {"tacacs-server key 7 060506324F41", "tacacs-server key [REDACTED:tacacs-key]"},
    {"tacacs server ISE\n key 7 060506324F41\n", "tacacs server ISE\n key 7 [REDACTED:aaa-key]\n"},
    {"set system tacplus-server 10.0.0.5 secret \"$9$H.fQ6/t0IRSAp0BEylvLx\"",
     "set system tacplus-server 10.0.0.5 secret [REDACTED:tacacs-key]"},
    {"radius-server host 10.9.9.9 auth-port 1812 acct-port 1813 key 0 radsecret",
     "radius-server host 10.9.9.9 auth-port 1812 acct-port 1813 key [REDACTED:radius-key]"},
    {"radius-server key R4diusKey", "radius-server key [REDACTED:radius-key]"},
    {"set system radius-server 10.0.0.6 secret \"$9$Hk5FCtOIhrvLXbwYgZUj\"",
     "set system radius-server 10.0.0.6 secret [REDACTED:radius-key]"},
    {"aaa group server tacacs+ T\n server-private 10.1.1.9 key 7 104D000A0618\n",
     "aaa group server tacacs+ T\n server-private 10.1.1.9 key [REDACTED:aaa-key]\n"},
    {"radius server R1\n key secretvalue  \r\n", "radius server R1\n key [REDACTED:aaa-key]\n"},
    {"radius {\n  shared secret \"rad1us\"\n", "radius {\n  shared secret \"[REDACTED:aaa-key]\"\n"},
    // Every "key" of a per-host line, whatever stands between them.
    {"tacacs-server host 10.0.0.2 key K1 timeout 5 key 7 0822 key \"k 3\"",
     "tacacs-server host 10.0.0.2 key [REDACTED:tacacs-key] timeout 5 key [REDACTED:tacacs-key] key "
     "[REDACTED:tacacs-key]"},
    unchanged("tacacs-server timeout 5"),
    unchanged("key chain OSPF-KEYS"),
    unchanged("radius-server dead-criteria time 5 tries 3"),
};
INSTANTIATE_TEST_SUITE_P(Aaa, Family, ValuesIn(kAaa));

const Case kJunos[] = {
    {"set system root-authentication encrypted-password "
     "\"$6$Cq9X0$4fWQkYpL2eBv9zR3uT8mN1oJ7sA6dG5hK0iF.qxyz/\"",
     "set system root-authentication encrypted-password \"[REDACTED:junos-encrypted-password]\""},
    {"    encrypted-password \"$1$nq.N1UsY$JxA/ESAj3KuXseXE597gg0\"; ## SECRET-DATA",
     "    encrypted-password \"[REDACTED:junos-encrypted-password]\"; ## SECRET-DATA"},
    {"crypto-password \"$9$ewrvWLdbs4ZUH\"", "crypto-password \"[REDACTED:junos-crypto-password]\""},
    {"    secret \"$9$H.fQ6/t0IRSAp0BEylvLx\"; ## SECRET-DATA",
     "    secret \"[REDACTED:aaa-key]\"; ## SECRET-DATA"},
    {"authentication-key \"$9$dUbYoJGjk.5F\"", "authentication-key \"[REDACTED:bgp-md5]\""},
    unchanged("set system login user ops class super-user"),
    unchanged("the tab came to $9$ab"),
};
INSTANTIATE_TEST_SUITE_P(Junos, Family, ValuesIn(kJunos));

const Case kPanOs[] = {
    {"set mgt-config users admin phash $1$bxaqwrjh$Hb2X0pQGm8r7Tn6a1ELgy.",
     "set mgt-config users admin phash [REDACTED:panos-phash]"},
    {"<password>-AQ==OLdS2HGkh4E5kRW2j4p8+/3LuL8=</password>",
     "<password>[REDACTED:panos-encrypted]</password>"},
    {"<key>LUFRPT14MW5xOEo1R09KVlBZNnpnemh0VHRBOWl6TGM9bXcwM3JHUGVhRlNiY0dCR0srNERUQT09</key>",
     "<key>[REDACTED:base64-blob]</key>"},
    unchanged("<hostname>PA-3220-AQ</hostname>"),
    unchanged("set deviceconfig system phash-algo sha256"),
    unchanged("value -AQ==short"),
};
INSTANTIATE_TEST_SUITE_P(PanOs, Family, ValuesIn(kPanOs));

const Case kRouting[] = {
    {" neighbor 192.0.2.1 password 0 BgpPass", " neighbor 192.0.2.1 password [REDACTED:bgp-md5]"},
    {" neighbor 192.0.2.2 password encrypted 0x1234", " neighbor 192.0.2.2 password [REDACTED:bgp-md5]"},
    {" ip ospf message-digest-key 1 md5 7 070C285F4D06",
     " ip ospf message-digest-key 1 md5 [REDACTED:ospf-md5]"},
    {" ip ospf authentication-key 0 ospfkey", " ip ospf authentication-key [REDACTED:ospf-auth]"},
    {" isis password isisPass", " isis password [REDACTED:isis-auth]"},
    {" isis authentication-key isisKey", " isis authentication-key [REDACTED:isis-auth]"},
    {" ip authentication key-string eigrpK3y", " ip authentication key-string [REDACTED:eigrp-key]"},
    {"key chain K\n key 1\n  key-string 7 0822455D0A16\n",
     "key chain K\n key 1\n  key-string [REDACTED:key-string]\n"},
    {"ntp authentication-key 1 md5 NtpK3y 7", "ntp authentication-key 1 md5 [REDACTED:ntp-key] 7"},
    {"ntp authentication-key 2 type md5 value \"$9$abcdEFG\"",
     "ntp authentication-key 2 type md5 value \"[REDACTED:ntp-key]\""},
    {"vtp password VtpPass", "vtp password [REDACTED:vtp-password]"},
    {"crypto isakmp key 0 Ik3Psk! address 203.0.113.5",
     "crypto isakmp key [REDACTED:ipsec-psk] address 203.0.113.5"},
    {" pre-shared-key local 0 LocalPsk", " pre-shared-key local [REDACTED:ipsec-psk]"},
    {" pre-shared-key ascii-text \"$9$abc123XYZ\"", " pre-shared-key ascii-text \"[REDACTED:ipsec-psk]\""},
    {" wpa-psk ascii 0 WifiPass123", " wpa-psk ascii [REDACTED:wpa-psk]"},
    {" password encrypted $1$salt$hash", " password [REDACTED:password-encrypted]"},
    unchanged(" ip ospf network point-to-point"),
    unchanged(" ip ospf cost 10"),
    unchanged(" neighbor 192.0.2.1 remote-as 65001"),
};
INSTANTIATE_TEST_SUITE_P(Routing, Family, ValuesIn(kRouting));

const Case kTokens[] = {
    {"AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE", "AWS_ACCESS_KEY_ID=[REDACTED:aws-access-key]"},
    {"key id AKIAIOSFODNN7EXAMPLE in use", "key id [REDACTED:aws-access-key] in use"},
    {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
     "aws_secret_access_key = [REDACTED:aws-secret]"},
    {"token ghp_1234567890abcdefghijABCDEFGHIJ123456", "token [REDACTED:github-token]"},
    {"glpat-xY3zA9bC2dE5fG8hJ1kL", "[REDACTED:gitlab-token]"},
    {"xoxb-123456789012-abcdefghijklmn", "[REDACTED:slack-token]"},
    {"sk_live_4eC39HqLyjWDarjtT1zdp7dc", "[REDACTED:stripe-key]"},
    {"OPENAI_API_KEY sk-proj-abcdefghijklmnopqrstuv_WXYZ", "OPENAI_API_KEY [REDACTED:openai-key]"},
    {"sk-abcdefghijklmnopqrstuvwxyz012345", "[REDACTED:openai-key]"},
    {"key=AIzaSyA1234567890abcdefghijklmnopqrstuv", "key=[REDACTED:google-api-key]"},
    // Two keys back to back: the second one's boundary is the first one's last character.
    {"AIzaSyA1234567890abcdefghijklmnopqrst-u-AIzaSyB1234567890abcdefghijklmnopqrstuv",
     "[REDACTED:google-api-key]-[REDACTED:google-api-key]"},
    {"Authorization: Bearer 7f3kQ9zLmN2pR8sT", "Authorization: Bearer [REDACTED:bearer-token]"},
    {"Authorization: Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJvcHMifQ.c2lnbmF0dXJl",
     "Authorization: Bearer [REDACTED:jwt]"},
    {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [REDACTED:basic-auth]"},
    {"bearer 12345678", "bearer [REDACTED:bearer-token]"},
    unchanged("bearer 1234567"),
    unchanged("AKIAIOSFODNN7EXAMPL"),
    unchanged("NOTAKIAIOSFODNN7EXAMPLE"),
    unchanged("AKIAIOSFODNN7EXAMPLE0"),
    unchanged("ghp_short"),
    unchanged("disk-proj-abcdefghijklmnopqrstuv"),
};
INSTANTIATE_TEST_SUITE_P(Tokens, Family, ValuesIn(kTokens));

const Case kPasswords[] = {
    {"git clone https://ops:Tr0ub4dor@git.example.net/net/configs.git",
     "git clone https://ops:[REDACTED:url-password]@git.example.net/net/configs.git"},
    // A password with a slash in it.
    {"https://ops:pa/ss@host/x", "https://ops:[REDACTED:url-password]@host/x"},
    {"ftp://backup:1234@10.0.0.1/", "ftp://backup:[REDACTED:url-password]@10.0.0.1/"},
    {"my password is hunter22", "my password is [REDACTED:generic-password]"},
    {"password: \"quoted value\"", "password: [REDACTED:generic-password]"},
    {"Password=abc", "Password=[REDACTED:generic-password]"},
    {" password 0 clearPass", " password 0 [REDACTED:cleartext-password]"},
    {"line con 0\r\n password LinePass \r\n", "line con 0\r\n password [REDACTED:cleartext-password]\n"},
    {"$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2g", "$argon2id$[REDACTED:password-hash]"},
    // A port and a path are not user information.
    unchanged("https://h.example.net:8443/api/v1/users/bob@example.com"),
    unchanged("https://ops@host/x"),
    unchanged("password 12"),
};
INSTANTIATE_TEST_SUITE_P(Passwords, Family, ValuesIn(kPasswords));

const Case kJson[] = {
    {R"({"psk": "WifiS3cret", "x_passphrase": "guest", "wpa-psk": "w"})",
     R"({"psk": "[REDACTED:api-json-wifi-secret]", "x_passphrase": "[REDACTED:api-json-wifi-secret]", )"
     R"("wpa-psk": "[REDACTED:api-json-wifi-secret]"})"},
    {R"({"radius_secret": "R4d", "shared-secret": "s", "snmpCommunity": "public"})",
     R"({"radius_secret": "[REDACTED:api-json-radius-secret]", "shared-secret": "[REDACTED:api-json-radius-secret]", )"
     R"("snmpCommunity": "[REDACTED:api-json-radius-secret]"})"},
    {R"({"apiKey": "k1", "monkey": "banana", "token": "a\"b"})",
     R"({"apiKey": "[REDACTED:api-json-key-token]", "monkey": "[REDACTED:api-json-key-token]", )"
     R"("token": "[REDACTED:api-json-key-token]"})"},
    // Header-style keys with hyphens.
    {R"({"x-api-key": "k2", "x-auth-token": "t2", "x-session-id": "ABCDEFGHIJKLMNOPQRST"})",
     R"({"x-api-key": "[REDACTED:api-json-key-token]", "x-auth-token": "[REDACTED:api-json-key-token]", )"
     R"("x-session-id": "[REDACTED:api-json-session-token]"})"},
    {R"({"sessionId": "ABCDEFGHIJKLMNOPQRST"})", R"({"sessionId": "[REDACTED:api-json-session-token]"})"},
    unchanged(R"({"password": "", "secret": "[REDACTED:api-json-key-token]", "api_key": 12345})"),
    {R"({"secret": "[not-a-marker]"})", R"({"secret": "[REDACTED:api-json-key-token]"})"},
    unchanged(R"({"session_name": "short", "name": "core-sw1"})"),
};
INSTANTIATE_TEST_SUITE_P(Json, Family, ValuesIn(kJson));

const Case kBlobs[] = {
    {"token 0123456789abcdef0123456789abcdef01234567", "token [REDACTED:hex-blob]"},
    // Labelled digests and public keys are no secrets.
    unchanged("commit 0123456789abcdef0123456789abcdef01234567"),
    unchanged("Digest: sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
    unchanged("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGk7QlRk0n7Qd1sC8dCqQ6QhH6cDi3qL9Zr0VxYpJq4m ops@h"),
    {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "[REDACTED:hex-blob]"},
    {"blob QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODk=",
     "blob [REDACTED:base64-blob]"},
    unchanged("fingerprint 0123456789abcdef0123456789abcdef0123456"),
    unchanged("id x0123456789abcdef0123456789abcdef01234567"),
    unchanged("path /0123456789abcdef0123456789abcdef01234567"),
};
INSTANTIATE_TEST_SUITE_P(Blobs, Family, ValuesIn(kBlobs));

// White space and digits beyond ASCII do not hide a secret.
const Case kUnicode[] = {
    {"enable secret\u00a05 $1$mERr$hx5rVt7rPNoS4wqbXKX7m0",
     "enable secret\u00a0[REDACTED:cisco-enable-secret]"},
    {"snmp-server\u2003community\u3000public", "snmp-server\u2003community\u3000[REDACTED:snmp-community]"},
    {"password:\u202fhunter22", "password:\u202f[REDACTED:generic-password]"},
    {"tacacs-server key \u0667 abc", "tacacs-server key [REDACTED:tacacs-key]"},
    {"snmp-server community publicé\u00a0RO", "snmp-server community [REDACTED:snmp-community]\u00a0RO"},
};
INSTANTIATE_TEST_SUITE_P(Unicode, Family, ValuesIn(kUnicode));

TEST(Catalogue, HasTheStandardPatternsAndNames) {
    const auto& patterns = Catalogue::standard()->patterns();
    ASSERT_EQ(patterns.size(), 138u);
    std::vector<std::string_view> first_use;
    for (const auto& p : patterns)
        if (std::find(first_use.begin(), first_use.end(), p.name) == first_use.end())
            first_use.push_back(p.name);
    first_use.push_back("pem-block");
    EXPECT_THAT(first_use, ::testing::ElementsAreArray(patterns::names()));
    EXPECT_EQ(first_use.size(), 72u);
}

TEST(Catalogue, LeavesTextWithoutSecretsAlone) {
    EXPECT_EQ(filter().redact(""), "");
    const std::string text = "Router#show ip interface brief\nInterface  IP-Address  OK? Method Status\n";
    EXPECT_EQ(filter().redact(text), text);
}

TEST(Catalogue, TrailingBlanksOfAKeyLineGoButAKeyNumberLineKeepsItsCarriageReturn) {
    EXPECT_EQ(filter().redact("key abcdef \t\r\nnext"), "key [REDACTED:aaa-key]\nnext");
    EXPECT_EQ(filter().redact("key 7 abcdef\r\nnext"), "key 7 [REDACTED:aaa-key]\r\nnext");
}

TEST(Catalogue, SkippingHexBlobLeavesShortRunsToNoRowAndLongOnesToBase64) {
    const std::string_view skip[] = {"hex-blob"};
    const auto redact = [&](std::string_view text) {
        return Catalogue::standard()->redact_with_skipping(text, skip, plain_marker);
    };
    const std::string hex63(63, 'a');
    EXPECT_EQ(redact("x " + hex63), "x " + hex63);
    EXPECT_EQ(redact("x " + std::string(64, 'a')), "x [REDACTED:base64-blob]");
}

TEST(Catalogue, PrefilterGivesTheSameResultAsEveryRowInTurn) {
    const std::string texts[] = {
        // A marker's closing bracket stands before a blob that a letter used to precede.
        "username a secret 5 "
        "$1$abc$defghijklm\nAIzaSyA1234567890abcdefghijklmnopqrstuaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaadef\nsnmp-server host h version 2c c\n",
        // A JSON value with a blank becomes one word, and the key line then holds a single value.
        "key sec{\"x-api-key\":\" abc def\"\n",
        // A type number and its value on two lines: the secret joins them.
        "username u secret 4 $Sele secret 9999\npassw(ord plain\r\n password 0 clear\n",
        // A keyword row's match begins at the first line start among the blanks
        // before its keyword, or where a non-ASCII blank may stand among them.
        "x\n\n \t\n  KEY-STRING 7 abc\nkey-string key-string 5 d\n\u00a0key-string 9 e\n\u2028key 1 f\n",
        "vrrp 1 authentication text a b\n pre-shared-key key\n  pre-shared-key local x\n\npre-shared-key "
        "Key\n",
        // A keyword row whose match lies within one line, from the line break before it.
        "A=1\nAPP_TOKEN=a x_KEY =b\n_SECRET=c\r\ncommunity N {\n rocommunity=d\n  snmp.community = e f\n",
        "secret \"a\" ## SECRET-DATA\n secret \"b\"## secret-data; \"c\"\nPrivateKey=\n PresharedKey = g\n",
    };
    const auto& catalogue = *Catalogue::standard();
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(catalogue.redact_settled(text, {}, plain_marker, Catalogue::Prefilter::use),
                  catalogue.redact_settled(text, {}, plain_marker, Catalogue::Prefilter::bypass));
        const std::string once = filter().redact(text);
        EXPECT_EQ(filter().redact(once), once);
    }
}

TEST(Catalogue, MarkerIsCalledForPemBlocksFirstThenRowByRow) {
    std::vector<std::string> calls;
    const std::string text =
        "password: first\nsnmp-server community second\n-----BEGIN X-----\nAAAA\n-----END X-----\n";
    Catalogue::standard()->redact_with_skipping(
        text, {}, [&](std::string_view name, std::string_view secret) {
            calls.push_back(std::string(name) + "=" + std::string(secret));
            return std::string("[m]");
        });
    EXPECT_THAT(calls, ::testing::ElementsAre("pem-block=-----BEGIN X-----\nAAAA\n-----END X-----",
                                              "snmp-community=second", "generic-password=first"));
}

TEST(Catalogue, SnmpHostKeywordIsNeverTheCommunity) {
    // A community that is already a marker stays, and "version" is not taken in its place.
    const std::string line = "snmp-server host 10.1.1.1 version 2c [REDACTED:snmp-community]";
    EXPECT_EQ(filter().redact(line), line);
    EXPECT_EQ(filter().redact("snmp-server host 10.1.1.1 informs version 3 [REDACTED:snmp-community#4]"),
              "snmp-server host 10.1.1.1 informs version 3 [REDACTED:snmp-community#4]");
    EXPECT_EQ(filter().redact("snmp-server host 10.1.1.1 informs version 3 [x]"),
              "snmp-server host 10.1.1.1 informs version 3 [REDACTED:snmp-community]");
}

TEST(Catalogue, RedactingTwiceChangesNothing) {
    const std::string config =
        "hostname edge-1\n"
        "enable secret 9 $9$nhEmQVczB7dqsO$X.HsgL6x1il0RxkOSSvyQYwucySCt7qFm4v7pqCxkKM\n"
        "username admin privilege 15 secret 5 $1$mERr$hx5rVt7rPNoS4wqbXKX7m0 password 7 0822455D0A16\n"
        "snmp-server host 10.1.1.1 version 2c s3cret\n"
        "set snmp community \"pub lic\"\n"
        "set system root-authentication encrypted-password \"$6$abc$def.ghi/jkl\"\n"
        "{\"x-api-key\": \"k\", \"sha\": \"0123456789abcdef0123456789abcdef01234567\"}\n";
    const std::string once = filter().redact(config);
    EXPECT_EQ(filter().redact(once), once);
    EXPECT_THAT(once, Not(HasSubstr("0822455D0A16")));
    EXPECT_THAT(once, Not(HasSubstr("s3cret")));
}

TEST(Pem, ABlockBecomesOneMarkerThroughItsFirstEndBoundary) {
    EXPECT_EQ(filter().redact("a\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\nb\n"
                              "-----END CERTIFICATE-----\n"),
              "a\n[REDACTED:pem-block]\nb\n-----END CERTIFICATE-----\n");
    // Labels that differ still form a block.
    EXPECT_EQ(filter().redact("-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----"),
              "[REDACTED:pem-block]");
    // A BEGIN line with no END and no key body stays.
    EXPECT_EQ(filter().redact("-----BEGIN CERTIFICATE-----\nno end here\n"),
              "-----BEGIN CERTIFICATE-----\nno end here\n");
}

struct GeneratedKey {
    std::string label;
    std::vector<std::string> argv;  // prints the key to standard output
};

class GeneratedPem : public ::testing::TestWithParam<GeneratedKey> {};

std::string generate(const GeneratedKey& key, const corvane::testing::TempDir& dir) {
    if (key.argv.front() == "ssh-keygen") {
        const auto path = test_peers::make_key(dir / "id", key.label);
        return test_peers::run({"cat", path.string()}).out;
    }
    const auto out = test_peers::run(key.argv);
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
}

// The last base64 line of a key body: the part a cut-off block would leak.
std::string last_body_line(const std::string& pem) {
    const auto end = pem.find("-----END");
    const auto line_end = pem.rfind('\n', end - 1);
    const auto line_start = pem.rfind('\n', line_end - 1) + 1;
    return pem.substr(line_start, line_end - line_start);
}

TEST_P(GeneratedPem, WholeAndCutOffBlocksLeaveNothingOfTheKey) {
    corvane::testing::TempDir dir;
    const std::string pem = generate(GetParam(), dir);
    ASSERT_THAT(pem, HasSubstr("-----BEGIN "));
    const std::string tail = last_body_line(pem);
    ASSERT_FALSE(tail.empty());

    const std::string shown = "router# show crypto key\r\n" + pem + "router#";
    EXPECT_EQ(filter().redact(shown), "router# show crypto key\r\n[REDACTED:pem-block]\nrouter#");

    // The scrollback ends inside the key, partway through its last line.
    const std::string cut = "$ cat key\n" + pem.substr(0, pem.find("-----END") - 5);
    const std::string redacted = filter().redact(cut);
    EXPECT_EQ(redacted, "$ cat key\n[REDACTED:pem-block]");
    EXPECT_THAT(redacted, Not(HasSubstr(tail.substr(0, tail.size() - 4))));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, GeneratedPem,
    ValuesIn(std::vector<GeneratedKey>{
        {"rsa", {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}},
        {"ec", {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}},
        {"ed25519-openssl", {"openssl", "genpkey", "-algorithm", "ed25519"}},
        {"ed25519", {"ssh-keygen"}},
        {"ecdsa", {"ssh-keygen"}},
    }),
    [](const auto& param_info) {
        std::string name =
            param_info.param.label + (param_info.param.argv.front() == "ssh-keygen" ? "_ssh" : "_openssl");
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
}  // namespace corvane::redact

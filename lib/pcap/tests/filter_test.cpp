// The display filter: its form and errors, the field catalogue and what a
// filter selects, on the index alone and with dissections, against tshark
// where both languages agree.

#include "pcap/filter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "filter_cases.hpp"
#include "frames.hpp"
#include "pcap/index.hpp"
#include "peers.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::pcap {
namespace {

using namespace corvane::pcap::testing;
using corvane::testing::TempDir;
namespace fs = std::filesystem;
using Numbers = std::vector<std::uint64_t>;

// The tree as text, for small trees: or(a, b), not(x), field op value.
std::string shape(const Expr& e, std::uint32_t id) {
    // Nodes name their children by id within the same expression, so the walk passes the
    // expression along with an id. It calls itself once per level, which is why long chains are
    // left to other tests.
    const ExprNode& n = e.at(id);
    switch (n.kind) {
        case ExprNode::Kind::proto:
            return std::string(proto_name(n.proto));
        case ExprNode::Kind::present:
            return "?" + n.field;
        // The question mark sets a bare name that is tested for presence apart from a protocol:
        // "tcp" gives tcp, while "a" gives ?a.
        case ExprNode::Kind::compare:
            // Text is quoted and other values are not, so the cases can tell whether a literal was
            // read as a number or address or fell back to text: "0x" yields '0x' but "0x5DC"
            // yields 1500.
            return n.field + " " + std::string(cmp_op_text(n.op)) + " " +
                   (n.value.kind() == Value::Kind::text ? "'" + render_value(n.value) + "'"
                                                        : render_value(n.value));
        case ExprNode::Kind::not_:
            return "not(" + shape(e, n.left) + ")";
        case ExprNode::Kind::and_:
            return "and(" + shape(e, n.left) + ", " + shape(e, n.right) + ")";
        case ExprNode::Kind::or_:
            return "or(" + shape(e, n.left) + ", " + shape(e, n.right) + ")";
    }
    // Reached only if the kind holds a value outside the listed ones; the switch has no default.
    return {};
}

// Stops after parsing, before names are checked against the catalogue. This lets the cases use
// invented fields such as a or x.
std::string shape_of(std::string_view text) {
    auto e = parse(text);
    if (!e) return "error: " + e.error().message();
    return shape(*e, e->root);
}

// Answers "compiled" on success, so a single string comparison covers both outcomes and a filter
// that compiles by mistake shows up as a plain mismatch.
std::string compile_error(std::string_view text) {
    auto f = Filter::compile(text);
    return f ? "compiled" : f.error().message();
}

// The numbers (from 1, as the views show them) of the packets a filter selects.
Numbers numbers_selected(const CaptureFile& file, const CaptureIndex& index, const Filter& f) {
    // select() answers positions counted from 0, while the expected lists count from 1. The shift
    // is made here alone, so a test that calls select() directly must compare zero-based numbers.
    auto selected = f.select(file, index);
    // Not fatal, because a function that returns a value cannot use the fatal form. After an error
    // the empty list is returned, and the test has already failed by then.
    EXPECT_TRUE(selected);
    Numbers out;
    if (selected)
        for (const std::uint64_t p : *selected) out.push_back(p + 1);
    return out;
}

Numbers numbers_selected(const CaptureFile& file, const CaptureIndex& index, std::string_view text) {
    auto f = Filter::compile(text);
    // error() is read only when there is one; the condition inside the message keeps it from being
    // called on a compiled filter.
    EXPECT_TRUE(f) << text << ": " << (f ? std::string() : f.error().message());
    // A filter that does not compile yields an empty list, but the expectation above has failed
    // the test by then, so a case that wants no packets cannot pass by accident.
    return f ? numbers_selected(file, index, *f) : Numbers{};
}

// Fixes how text becomes a tree: "not" binds tighter than "and", and "and" tighter than "or";
// equal operators group from the left, as in or(or(?a, ?b), ?c). Keywords, protocols and operators
// may be written in any case, but a field name keeps its spelling here, since only the later name
// check can reject it.
TEST(FilterSyntax, TreesAndLiterals) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tcp and udp", "and(tcp, udp)"},
        {"TCP && UDP", "and(tcp, udp)"},
        {"a or b and c", "or(?a, and(?b, ?c))"},
        {"a or b or c", "or(or(?a, ?b), ?c)"},
        {"not a and b", "and(not(?a), ?b)"},
        {"!!a", "not(not(?a))"},
        {"not not a", "not(not(?a))"},
        {"(a or b) and c", "and(or(?a, ?b), ?c)"},
        {"data", "?data"},
        {"Tcp.Port == 80", "Tcp.Port == 80"},
        {"tcp.port=80", "tcp.port == 80"},
        {"tcp.port == 80", "tcp.port == 80"},
        {"x != 1 and x > 2 and x >= 3 and x < 4 and x <= 5",
         "and(and(and(and(x != 1, x > 2), x >= 3), x < 4), x <= 5)"},
        {"x CONTAINS ab", "x contains 'ab'"},
        {"tcp.port IN {80, 443,}", "tcp.port in {80, 443}"},
        {"frame.len > 0x5DC", "frame.len > 1500"},
        {"frame.len > 0X5dc", "frame.len > 1500"},
        {"frame.time_delta > 0.25", "frame.time_delta > 250000"},
        {"x > 1e3", "x > 1000000000"},
        {"x > 5", "x > 5"},
        {"x > -7", "x > -7"},
        {"x > .5", "x > 500000"},
        {"x > -1.5", "x > -1500000"},
        {"x > inf", "x > 170141183460469231731687303715884105727"},
        {"x > -Infinity", "x > -170141183460469231731687303715884105728"},
        {"x > NaN", "x > 0"},
        {"x > 1e999", "x > 170141183460469231731687303715884105727"},
        {"x > 1e-999", "x > 0"},
        {"x > 170141183460469231731687303715884105727", "x > 170141183460469231731687303715884105727"},
        {"x > 0x", "x > '0x'"},
        {"x == yes", "x == 1"},
        {"x == TRUE", "x == 1"},
        {"x == No", "x == 0"},
        {"x == false", "x == 0"},
        {"http.request.method == GET", "http.request.method == 'GET'"},
        {"x == \"Quoted \\\"text\\\" \\n\"", "x == 'Quoted \"text\" n'"},
        {"x == 'it\\'s \"ok\"'", "x == 'it's \"ok\"'"},
        {"ip.src == 10.0.0.0/8", "ip.src == 10.0.0.0/8"},
        {"ip.src == 10.0.0.0/x", "ip.src == '10.0.0.0/x'"},
        {"ip.src == 10.0.0.0/256", "ip.src == '10.0.0.0/256'"},
        {"ip.src == 2001:DB8::/32", "ip.src == 2001:db8::/32"},
        {"ip.src == fe80::1", "ip.src == fe80::1"},
        {"ip.src == 010.0.0.1", "ip.src == '010.0.0.1'"},
        {"eth.src == 00:1a:2b:3c:4d:5e", "eth.src == 00:1a:2b:3c:4d:5e"},
        {"eth.src == 00-1A-2B-3C-4D-5E", "eth.src == 00:1a:2b:3c:4d:5e"},
        {"eth.src == 00:1a:2b:3c:4d", "eth.src == '00:1a:2b:3c:4d'"},
        {"x == \u00e9t\u00e9\u0661", "x == '\u00e9t\u00e9\u0661'"},
        {"\u3000tcp\u00a0or\u2029udp\u0085", "or(tcp, udp)"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(shape_of(text), want) << text;

    // Every Unicode White_Space character separates words; other invisible ones start no token.
    for (std::string_view space : {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000",
                                   "\u2005", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"})
        EXPECT_EQ(shape_of("tcp" + std::string(space) + "or" + std::string(space) + "udp"), "or(tcp, udp)");
    // The position counts characters, not bytes, and starts at 1: three letters precede the
    // zero-width space, so it is character 4. It is no White_Space character and thus cannot
    // separate words.
    EXPECT_EQ(compile_error("tcp\u200bor udp"), "unexpected character `\u200b` (at character 4)");

    // The same MAC address either way; an address is not a MAC.
    auto colon = tokenize("00:1a:2b:3c:4d:5e"), dash = tokenize("00-1a-2b-3c-4d-5e"),
         v6 = tokenize("fe80::1");
    // Guards the at(0) calls below; a tokenizer error leaves no list to look into.
    ASSERT_TRUE(colon && dash && v6);
    // Compares the token without its position in the text, so both spellings must have produced
    // the same address value.
    EXPECT_EQ(colon->at(0).tok, dash->at(0).tok);
    EXPECT_EQ(v6->at(0).tok.kind, Tok::Kind::ip);
}

// Pins the wording and the position of the messages. Three stages run in turn, characters, then
// grammar, then names, and the first failure is the one reported, which is why "foo == 1 and bar"
// speaks only of foo.
TEST(FilterSyntax, EveryErrorTextAndPosition) {
    // Where the text ends too early, the position is that of the last token, as nothing follows
    // it: "tcp and" points at character 5, the start of "and". In "tcp.port =< 80" the single "="
    // is already a complete operator, so the complaint is about "<". An unknown name in a
    // comparison is reported at its own place, character 9 in "tcp and foo == 1", but a bare name
    // or a protocol without a decoder at character 1, even when it stands later. The dhcpv6 row
    // reuses the esp message: the name starts at index 15 there and is three letters long.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "the filter is empty (at character 1)"},
        {"   ", "the filter is empty (at character 1)"},
        {"http.host == \"abc", "unterminated quoted string (at character 14)"},
        {"http.host == 'ab\\", "unterminated quoted string (at character 14)"},
        {"http.host == 'ab\\'", "unterminated quoted string (at character 14)"},
        {"tcp & udp", "unexpected character `&` (at character 5)"},
        {"tcp.port == 80 # x", "unexpected character `#` (at character 16)"},
        {"x == \u20ac", "unexpected character `\u20ac` (at character 6)"},
        {"x == \xff", "unexpected character `\ufffd` (at character 6)"},
        // Every token is cut before the grammar is read.
        {"( + tcp", "unexpected character `+` (at character 3)"},
        {"ip.src == 10.0.0.0/33", "a /33 prefix is too long for this address family (at character 11)"},
        {"ip.src == ::/129", "a /129 prefix is too long for this address family (at character 11)"},
        {"tcp udp",
         "unexpected trailing input \u2014 did you mean to join these with `and`? (at character 5)"},
        {"tcp.port == 80 )",
         "unexpected trailing input \u2014 did you mean to join these with `and`? (at character 16)"},
        {"tcp and", "the filter ends where a term was expected (at character 5)"},
        {"not", "the filter ends where a term was expected (at character 1)"},
        {"(", "the filter ends where a term was expected (at character 1)"},
        {"(tcp", "unclosed `(` (at character 1)"},
        {"(tcp udp)", "unclosed `(` (at character 1)"},
        {"  (tcp", "unclosed `(` (at character 3)"},
        {"80 == tcp.port", "expected a field name here, found the number 80 (at character 1)"},
        {"and", "expected a field name here, found `and` (at character 1)"},
        {"\"x\" == 1", "expected a field name here, found the text \"x\" (at character 1)"},
        {"10.0.0.1", "expected a field name here, found the address 10.0.0.1 (at character 1)"},
        {"tcp or 10.0.0.0/8", "expected a field name here, found the network 10.0.0.0/8 (at character 8)"},
        {"00:11:22:33:44:55", "expected a field name here, found a MAC address (at character 1)"},
        {")", "expected a field name here, found `)` (at character 1)"},
        {"== 1", "expected a field name here, found `==` (at character 1)"},
        {"in", "expected a field name here, found `in` (at character 1)"},
        {"{", "expected a field name here, found `{` (at character 1)"},
        {"tcp.port in", "`in` needs a set, like `{80, 443}` (at character 10)"},
        {"tcp.port in 80", "`in` needs a set in braces, like `in {80, 443}` (at character 13)"},
        {"tcp.port in {}", "an `in` set cannot be empty (at character 13)"},
        {"tcp.port in {80 443}", "expected `,` or `}` in a set (at character 17)"},
        {"tcp.port in {80", "expected `,` or `}` in a set (at character 14)"},
        {"tcp.port in {80,", "the filter ends where a value was expected (at character 16)"},
        {"tcp.port in {80,,}", "expected a value here, found `,` (at character 17)"},
        {"tcp.port ==", "the filter ends where a value was expected (at character 10)"},
        {"tcp.port =< 80", "expected a value here, found `<` (at character 11)"},
        {"tcp.port == and", "expected a value here, found `and` (at character 13)"},
        {"tcp.port == (", "expected a value here, found `(` (at character 13)"},
        {"tcp.port == }", "expected a value here, found `}` (at character 13)"},
        {"tcp.port == in", "expected a value here, found `in` (at character 13)"},
        {"tcp.port == contains", "expected a value here, found `contains` (at character 13)"},
        {"tcp.port == !", "expected a value here, found `not` (at character 13)"},
        {"tcp.port == ||", "expected a value here, found `or` (at character 13)"},
        // Names, checked after the form.
        {"TCP.PORT == 80", "unknown field `TCP.PORT` \u2014 did you mean `tcp.port`? (at character 1)"},
        {"tcp.flags == 1", "unknown field `tcp.flags` \u2014 did you mean `tcp.flags.syn`? (at character 1)"},
        {"tcp.prot == 80", "unknown field `tcp.prot` \u2014 did you mean `tcp.port`? (at character 1)"},
        {"tcp.srcprt == 80",
         "unknown field `tcp.srcprt` \u2014 did you mean `tcp.srcport`? (at character 1)"},
        {"ip.src.x == 1", "unknown field `ip.src.x` \u2014 did you mean `ip.src`? (at character 1)"},
        {"syn", "unknown field `syn` \u2014 did you mean `tcp.flags.syn`? (at character 1)"},
        {"http.method == GET",
         "unknown field `http.method` \u2014 did you mean `http.request.method`? (at character 1)"},
        {"tcp and ip.srd == 1", "unknown field `ip.srd` \u2014 did you mean `ip.src`? (at character 9)"},
        {"udp.x.", "unknown field `udp.x.` (at character 1)"},
        {"foo", "unknown field `foo` (at character 1)"},
        {"tcp and foo", "unknown field `foo` (at character 1)"},
        {"tcp and foo == 1", "unknown field `foo` (at character 9)"},
        {"data", "unknown field `data` (at character 1)"},
        {"foo == 1 and bar", "unknown field `foo` (at character 1)"},
        {"sctp",
         "Corvane names `sctp` but does not dissect it yet, so this filter could only ever match nothing. "
         "Dissected protocols: eth, vlan, arp, ipv4, ipv6, icmp, icmpv6, igmp, tcp, udp, dns, mdns, dhcp, "
         "tls, "
         "http, bgp, ospf, vrrp, hsrp, lldp, cdp, stp, ntp, snmp, radius, tacacs, syslog (at character 1)"},
        {"tcp or GRE",
         "Corvane names `gre` but does not dissect it yet, so this filter could only ever match nothing. "
         "Dissected protocols: eth, vlan, arp, ipv4, ipv6, icmp, icmpv6, igmp, tcp, udp, dns, mdns, dhcp, "
         "tls, "
         "http, bgp, ospf, vrrp, hsrp, lldp, cdp, stp, ntp, snmp, radius, tacacs, syslog (at character 1)"},
        {"esp or foo", compile_error("esp")},
        {"dhcpv6", compile_error("esp").replace(15, 3, "dhcpv6")},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(compile_error(text), want) << text;
}

// Parentheses and "not" count against one common limit, and the error must name the first token
// beyond it. The limit has to act while the text is being read, since the inputs go far deeper
// than a parser that calls itself per level could follow.
TEST(FilterSyntax, NestingIsCappedAtTheTokenThatGoesTooDeep) {
    const std::string cap = "the filter nests `(` and `not` more than 256 levels deep";
    const std::size_t deep = 100'000;
    const std::size_t chain_terms = 20'000;
    EXPECT_EQ(compile_error(std::string(deep, '(')), cap + " (at character 257)");
    EXPECT_EQ(compile_error(std::string(deep, '!') + "tcp"), cap + " (at character 257)");
    std::string nots;
    for (std::size_t i = 0; i < deep; ++i) nots += "not ";
    // "not " takes four characters, so the 257th one starts at 256 * 4 + 1 = 1025.
    EXPECT_EQ(compile_error(nots + "tcp"), cap + " (at character 1025)");
    std::string mixed;
    // A pair adds two levels with two characters, so the 257th token is again character 257, this
    // time an opening parenthesis.
    for (std::size_t i = 0; i < deep; ++i) mixed += "(!";
    EXPECT_EQ(compile_error(mixed), cap + " (at character 257)");

    // At the cap itself the filter compiles and decides packets.
    const std::string at_cap = std::string(128, '(') + std::string(128, '!') + "tcp" + std::string(128, ')');
    EXPECT_EQ(compile_error(at_cap), "compiled");
    // One level more: the innermost "!" is the one that goes too deep.
    EXPECT_EQ(compile_error("(" + at_cap + ")"), cap + " (at character 257)");

    // A long chain of one operator is not nesting: it compiles, runs and is freed without recursion.
    std::string chain = "tcp.port == 1";
    // Starts at 2 because the first comparison is already in place, and alternates between "or"
    // and "||" to show that the two spellings form one chain.
    for (std::size_t i = 2; i <= chain_terms; ++i)
        chain += (i % 2 ? " or tcp.port == " : " || tcp.port == ") + std::to_string(i);
    auto f = Filter::compile(chain);
    ASSERT_TRUE(f) << f.error().message();
    // The records are filled in by hand, without a capture file; this works because the chain asks
    // only for what a record holds.
    CaptureIndex ix;
    ix.records.resize(2);
    ix.records[0].protocols = proto_bit(Proto::tcp);
    // Only the comparison with 19999, the last but one of 20,000, fits this port, so evaluation
    // has to get through nearly the whole chain.
    ix.records[0].dst_port = 19'999;
    ix.records[1].protocols = proto_bit(Proto::udp);
    // Port 5 appears in the chain, but the record is UDP, so a tcp.port term must not match on the
    // number alone.
    ix.records[1].dst_port = 5;
    EXPECT_TRUE(f->matches_index(ix, 0));
    EXPECT_FALSE(f->matches_index(ix, 1));
    std::string ands = "tcp";
    // Builds the same length with "and". The first record passes all the terms and is decided at
    // the end of the chain; the second already fails at "tcp".
    for (std::size_t i = 0; i < chain_terms; ++i) ands += " and not udp";
    auto g = Filter::compile(ands);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->matches_index(ix, 0));
    EXPECT_FALSE(g->matches_index(ix, 1));

    // A pasted megabyte of one name stays cheap to check and gets no suggestion.
    EXPECT_EQ(compile_error(std::string(1 << 20, 'x')).size(), (1u << 20) + 33);
}

// Holds the catalogue steady: its size, the position of chosen entries and how many of them the
// index can answer. A field added in the middle moves the entries behind it and shows up here.
TEST(FilterFields, CatalogueAndSuggestionHelpers) {
    const auto fields = filter_fields();
    ASSERT_EQ(fields.size(), 90u);
    EXPECT_EQ(fields[0].name, "frame.number");
    EXPECT_EQ(fields[0].description, "Packet number in the capture");
    EXPECT_EQ(fields[22].name, "tcp.window");
    EXPECT_EQ(fields[89].name, "dhcp.option.hostname");
    EXPECT_EQ(fields[89].description, "Client-supplied host name");
    // Counted from the entries themselves and compared below: 34 of the 90 fields are answered
    // from the record, which leaves 56 that need a dissection.
    std::size_t record_backed = 0, flags = 0;
    for (const FieldSpec& f : fields) {
        record_backed += f.needs_dissection ? 0 : 1;
        flags += f.is_flag ? 1 : 0;
        // Every name compiles by itself, and exactly the dissection-backed ones ask for one.
        auto compiled = Filter::compile(f.name);
        ASSERT_TRUE(compiled) << f.name;
        // Ties the catalogue to the compiler. If the two disagreed, a filter could be run on the
        // index alone without the data its field needs.
        EXPECT_EQ(compiled->needs_dissection(), f.needs_dissection) << f.name;
    }
    EXPECT_EQ(record_backed, 34u);
    EXPECT_EQ(flags, 18u);

    // Swapping two neighbouring letters costs two, as a swap is no step of its own.
    EXPECT_EQ(edit_distance("abc", "acb"), 2u);
    // Distances count characters. Each accented letter takes two bytes in UTF-8, so counting bytes
    // would give more than the two replacements expected here.
    EXPECT_EQ(edit_distance("\u00e9t\u00e9", "ete"), 2u);
    EXPECT_EQ(edit_distance("", "tcp"), 3u);
    EXPECT_FALSE(Filter::compile("dns")->needs_dissection());
    EXPECT_TRUE(Filter::compile("dns.qry.name == x")->needs_dissection());
    // One term that reads the packet makes the whole filter need dissection, even beside a term
    // the index can answer.
    EXPECT_TRUE(Filter::compile("tcp or eth.addr")->needs_dissection());
}

// ---------------------------------------------------------------- evaluation

class FilterEval : public ::testing::Test {
protected:
    // The order is fixed: the capture must be on disk before it is opened, and open before it is
    // indexed. A fatal failure in here keeps the test body from running, so the tests may use the
    // file and the index without checking them again.
    void SetUp() override {
        write_file(dir / "mixed.pcap", pcap_file(mixed_traffic()));
        auto opened = CaptureFile::open(dir / "mixed.pcap");
        ASSERT_TRUE(opened);
        // Held in an optional because a capture only exists once open() has succeeded; it is moved
        // out of the result, which is not used again.
        file.emplace(std::move(*opened));
        auto built = build(*file, {});
        ASSERT_TRUE(built);
        index = std::move(*built);
    }

    Numbers select(const Filter& f) { return numbers_selected(*file, index, f); }
    Numbers select(std::string_view text) { return numbers_selected(*file, index, text); }

    // Declared before the file, so it is destroyed after it and the capture is closed while its
    // directory still exists.
    TempDir dir;
    std::optional<CaptureFile> file;
    CaptureIndex index;
};

// Cases where the language is ours alone (tshark reads these differently).
TEST_F(FilterEval, OwnRules) {
    const std::vector<std::pair<std::string, Numbers>> cases = {
        {"tcp.flags.syn", {1, 2, 11}},
        {"not tcp.flags.syn", {3, 4, 5, 6, 7, 8, 9, 10, 12, 13}},
        {"tcp.flags.fin or tcp.flags.reset", {12}},
        {"ip.ttl", {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12}},
        {"ip.ttl == 0", {}},
        {"frame.number", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"frame.time_delta", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"frame.time_delta == 0", {1}},
        {"frame.time_delta > 1", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"frame.time_delta > 1.0", {13}},
        {"frame.time_relative > 5.5", {13}},
        {"frame.time_relative > 5.499999", {12, 13}},
        {"frame.time_relative > 2", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"frame.time_epoch == 1700000000000000", {1}},
        {"frame.snapped or frame.malformed", {}},
        {"tcp.port contains 44", {1, 2, 3}},
        {"tcp.port == \"443\"", {1, 2, 3}},
        {"ip.src > 10.0.0.0/8", {}},
        {"ip.src != 10.0.0.0/8", {5, 7, 11}},
        {"ip.addr != 10.0.0.0/8", {11}},
        {"ip.src in {10.0.0.2, 192.168.0.0/16}", {2, 5, 7, 10, 12}},
        {"ip.src == 2001:db8::/64", {11}},
        {"ip.src < 10.0.0.2", {1, 3, 4, 6, 9, 13}},
        {"ip.dst >= 2001:db8::", {11}},
        {"ip.src == \"10.0.0.2\"", {2, 10, 12}},
        {"udp.port != 123 and udp", {6, 7, 13}},
        {"vlan.id", {}},
        {"frame.len == \"60\"", {}},
        {"tcp.window < 1000", {3, 5}},
        {"tcp.window == 0", {5}},
        {"tcp.analysis.zero_window", {5}},
        {"tcp.len > 0 and tcp.window == 502", {3}},
        {"eth.src == 00:1b:21:0a:0b:0c", {1, 3, 4, 6, 8, 9, 11, 13}},
        {"eth.addr == 02-00-5e-10-20-30", {4, 5, 10}},
        {"eth.addr != 02:00:5e:10:20:30", {1, 2, 3, 6, 7, 8, 9, 11, 12, 13}},
        {"eth.dst > 00:1b:21:0a:0b:0c and eth.dst < ff:ff:ff:ff:ff:ff", {1, 3, 4, 6, 9, 10, 11, 13}},
        {"eth.type == 0x86dd", {11}},
        {"dns.flags.response", {7}},
        {"dns.qry.name contains EXAMPLE", {6, 7}},
        {"dns.qry.name == WWW.Example.COM", {6, 7}},
        {"dns.qry.name >= www", {6, 7}},
        {"dns.qry.name contains \"\"", {6, 7}},
        {"http.host contains example and tcp.dstport == 80", {4}},
        {"http.response.code == 200", {5}},
        {"tls.handshake.extensions_server_name == api.example.net", {3}},
        {"icmp.type == 8 or arp.opcode == 1", {8, 9}},
        {"ntp.stratum in {1, 2}", {10}},
        {"arp.src.proto_ipv4 == 10.0.0.0/24", {8}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(select(text), want) << text;
}

// tcp.window is read from the record on both paths: another term that sends
// the filter through dissection never widens what it selects.
TEST_F(FilterEval, WindowIsTheSameOnBothPaths) {
    // Every frame of this capture has an Ethernet address, so the added term leaves the selection
    // as it is and only forces the packets to be read.
    EXPECT_EQ(select("tcp.window < 1000"), select("tcp.window < 1000 and eth.addr"));
    // Packet 2 announces 65160; the SYN before it has 64240 and falls short of the limit.
    EXPECT_EQ(select("tcp.window >= 65000"), Numbers({2}));
    EXPECT_EQ(select("tcp.window >= 65000 and eth.type == 0x0800"), Numbers({2}));
}

// Each filter answered from the index alone and "(F) and eth.addr", which
// reads every packet's dissection, select the same packets on Ethernet.
TEST_F(FilterEval, IndexOnlyAndDissectionPathsAgree) {
    for (const PathCase& c : index_only_filters) {
        const std::string& text = c.filter;
        auto f = Filter::compile(text);
        ASSERT_TRUE(f) << text;
        // Without this check the comparison could end up running the same path twice and prove
        // nothing.
        EXPECT_FALSE(f->needs_dissection()) << text;
        // The parentheses are needed because "and" binds tighter than "or": in "dns or arp and
        // eth.addr" the added term would apply to arp alone.
        auto both = Filter::compile("(" + text + ") and eth.addr");
        ASSERT_TRUE(both);
        ASSERT_TRUE(both->needs_dissection());
        EXPECT_EQ(select(*f), select(*both)) << text;
    }
}

// The everyday capture and a packet of every other protocol whose layer
// carries a dissected field, some on ports or links the first lacks.
std::vector<Rec> filter_every_protocol() {
    // Starts from the everyday capture, so packets 1 to 13 keep their numbers and the new ones
    // follow.
    std::vector<Rec> recs = mixed_traffic();
    const Addr4 a{10, 0, 0, 1}, b{10, 0, 0, 2};
    // A BGP NOTIFICATION by hand: a marker of sixteen 0xFF bytes, the length 21 = 16 + 2 + 1 + 2,
    // then type 3, error code 6 and subcode 2.
    Buf notification(16, 0xFF);
    put16(notification, 21);
    append(notification, Buf{3, 6, 2});
    // DNS over TCP puts the length of the message before it: 12 bytes of header, 17 for the
    // encoded name tcp.example.com and 4 for type and class make 33.
    Buf dns_over_tcp{0, 33};
    append(dns_over_tcp, dns_query(9, {"tcp", "example", "com"}));
    // The content of a tagged frame: 0x0064 is VLAN 100 and 0x0800 says that IPv4 follows. It lets
    // a DNS query be found behind a tag as well.
    Buf tagged{0x00, 0x64, 0x08, 0x00};
    append(tagged, ipv4(a, b, 17, udp(40001, 53, dns_query(5, {"tagged", "example"}))));
    // A field that is dissected but appears in no frame fails the test below, so a new decoder
    // with fields of its own needs a frame here. The BGP message, the syslog line and the DNS
    // answer from port 53 to 5353 go through the same port and content rules as real traffic
    // would.
    const std::vector<Buf> frames = {
        eth_ip(6, tcp(443, 51000, 1, 1, 0x18, 100, tls_alert(2, 40)), false),
        eth_ip(6, tcp(179, 40000, 1, 1, 0x18, 100, notification)),
        eth_ip(6, tcp(50000, 53, 1, 1, 0x18, 100, dns_over_tcp)),
        eth_ip(6, tcp(4000, 49, 1, 1, 0x18, 100, tacacs_header(true))),
        eth_ip(17, udp(68, 67, dhcp_message(1, "printer"))),
        eth_ip(17, udp(40000, 161, snmp_get("public"))),
        eth_ip(17, udp(40000, 1812, radius_request("alice", "pw"))),
        eth_ip(17, udp(1985, 1985, hsrp_hello())),
        eth_ip(17, udp(40000, 514, bytes_of("<11>link down on Gi0/1"))),
        eth_ip(17, udp(53, 5353, dns_response(0x77, 3))),
        eth_ip(112, vrrp_advert(0)),
        eth_ip(89, ospf_hello()),
        eth_ip(1, Buf{3, 4, 0, 0, 0, 0, 0x05, 0x78, 0x45, 0, 0, 0}),
        arp_request(a, a),
        lldp_frame(),
        cdp_frame("sw2", "Gi0/2"),
        stp_frame(stp_bpdu(0x01)),
        ethernet(mac_b, mac_a, 0x8100, tagged),
        ethernet(mac_b, mac_a, 0x86DD,
                 ipv6(v6_a, v6_b, 17, udp(5353, 5353, dns_query(7, {"printer", "local"})))),
    };
    // The new record takes its time, one millisecond after the last, before it is appended. The
    // list is not empty at the start, because the everyday capture is already in it.
    for (const Buf& frame : frames) recs.push_back({frame, recs.back().ts_us + 1000});
    return recs;
}

// A packet is re-read only when its record shows a protocol that carries a
// field the filter reads, and then only above the transport unless a link
// field is read. For every dissected field, present or absent, and the shared
// table, that selects what dissecting every packet whole selects.
TEST(FilterSelect, ReadingOnlyWhatATermNeedsSelectsWhatDissectingAllDoes) {
    TempDir dir;
    write_file(dir / "all.pcap", pcap_file(filter_every_protocol()));
    auto file = CaptureFile::open(dir / "all.pcap");
    ASSERT_TRUE(file);
    auto index = build(*file, {});
    ASSERT_TRUE(index);
    // Takes the interfaces and sections the index collected, as the link type of a packet depends
    // on the interface it was recorded on.
    auto fetcher = file->fetcher(index->interfaces, index->sections);
    ASSERT_TRUE(fetcher);
    std::vector<Dissection> whole;
    // Keeps the dissections in step with the index, so whole[n] belongs to records[n]. Packets are
    // fetched by their number, which starts at 1, hence n + 1 beside the offset of record n.
    for (std::size_t n = 0; n < index->records.size(); ++n) {
        auto packet = fetcher->fetch(n + 1, index->records[n].offset);
        ASSERT_TRUE(packet);
        whole.push_back(dissect(packet->view(), true));
    }

    std::vector<std::string> filters = dissected_filters;
    for (const FieldSpec& field : filter_fields()) {
        // Fields the record can answer read no packet and have nothing to prove here.
        if (!field.needs_dissection) continue;
        // The fixture is only a proof for fields it carries.
        const std::string_view shown = field.name == "eth.addr" ? "eth.src" : field.name;
        // eth.addr is looked up as eth.src, because it is compared with both addresses of the
        // layer rather than stored under its own name. Without this check a field missing from all
        // the frames would pass, both sides selecting the same for lack of data.
        const bool carried = std::any_of(whole.begin(), whole.end(),
                                         [&](const Dissection& d) { return d.field(shown) != nullptr; });
        EXPECT_TRUE(carried) << field.name;
        const std::string name(field.name);
        // Four forms for one field: present, absent, compared, and joined by "or" with a protocol
        // that the record decides. The negated form matters most: a packet skipped because its
        // record shows no fitting protocol must still be selected by it.
        filters.insert(filters.end(), {name, "not " + name, name + " != 0", "tcp or " + name});
    }
    for (const std::string& text : filters) {
        auto f = Filter::compile(text);
        ASSERT_TRUE(f) << text;
        std::vector<std::uint64_t> want;
        // Here the filter is handed a complete dissection for each packet, so nothing is skipped.
        // The positions stay zero-based, like those select() answers below.
        for (std::size_t n = 0; n < whole.size(); ++n)
            if (f->matches(*index, n, whole[n])) want.push_back(n);
        // The path under test decides by itself which packets to read and how much of them to
        // dissect.
        auto got = f->select(*file, *index);
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(*got, want) << text;
    }
}

// Where the file lost packets after it was indexed, a packet whose needed
// dissection cannot be re-read does not match; one the record alone decides does.
TEST(FilterSelect, APacketThatCannotBeReReadMatchesOnlyByItsRecord) {
    TempDir dir;
    const std::vector<Rec> recs = mixed_traffic();
    // The bytes are kept because a shortened copy of them replaces the file later on.
    const Buf bytes = pcap_file(recs);
    write_file(dir / "mixed.pcap", bytes);
    auto file = CaptureFile::open(dir / "mixed.pcap");
    ASSERT_TRUE(file);
    // The index must be built from the complete file; it then still describes thirteen packets
    // when the file has lost the later ones.
    auto index = build(*file, {});
    ASSERT_TRUE(index);
    // Makes sure that entry 6, packet 7, exists before its offset is used as the place to cut.
    ASSERT_EQ(index->records.size(), recs.size());
    // Cut inside packet 7, the DNS response: 7 to 13 can no longer be read.
    write_file(dir / "mixed.pcap", Buf(bytes.begin(), bytes.begin() + index->records[6].offset + 20));
    // In the negated filter packet 6 is out because its name matches, and packet 7 because its
    // record shows DNS but its name can no longer be read. Packets 8 to 13 are just as unreadable,
    // yet they match, since their records show no DNS and that settles the term. With "udp or
    // eth.addr" the first six match by their address, while 7, 10 and 13 are still saved by the
    // record.
    const std::vector<std::pair<std::string, Numbers>> cases = {
        {"dns.qry.name", {6}},
        {"not dns.qry.name contains example", {1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13}},
        {"eth.addr", {1, 2, 3, 4, 5, 6}},
        {"udp or eth.addr", {1, 2, 3, 4, 5, 6, 7, 10, 13}},
        {"udp", {6, 7, 10, 13}},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(numbers_selected(*file, *index, text), want) << text;
    }
}

// A pcapng file of two sections, the second in the other byte order and with
// other interfaces: every packet is read again with its own section's
// interface, so full dissection filters select what tshark selects.
TEST(FilterSections, EachPacketKeepsItsOwnSectionsInterfaces) {
    if (!have_tool("tshark")) GTEST_SKIP() << "tshark is not installed";
    const Addr4 a{10, 0, 0, 1}, b{10, 0, 0, 2}, dns{192, 168, 1, 53};
    // The same UDP payload is the only one in the first section, so dns terms must find it there
    // and the other query in the second section.
    const Buf query = udp(40000, 53, dns_query(0x1234, {"www", "example", "com"}));
    // The argument chooses the byte order: false here, true for the second section. The blocks
    // that follow have to be written in the order of their section.
    Buf file = ng_shb(false);
    append(file, ng_idb(1, 65535, 6));    // Ethernet, µs
    append(file, ng_idb(101, 65535, 9));  // raw IP, ns
    append(file, ng_epb(0, filter_t0, frame4(a, dns, 17, query)));
    // The second interface counts in nanoseconds, so the base is multiplied by 1000, and 5,000,000
    // of them are the 5000 microseconds expected further down.
    append(file,
           ng_epb(1, filter_t0 * 1000 + 5'000'000, ipv4(a, b, 6, tcp(51000, 443, 100, 0, 0x02, 64240))));
    append(file, ng_epb(0, filter_t0 + 9000, frame4(b, a, 6, tcp(443, 51000, 500, 101, 0x12, 65160))));
    // The second section: big-endian, its only interface raw IP at µs.
    append(file, ng_shb(true));
    // Interface numbers start again at 0 in a new section. In the first section 0 is Ethernet,
    // here it is raw IP, so a lookup in the wrong table would take an IP header for MAC addresses.
    append(file, ng_idb(101, 65535, -1, true));
    append(file, ng_epb(0, filter_t0 + 20000,
                        ipv4(dns, a, 17, udp(53, 40000, dns_query(0x4321, {"example", "org"}))), 0, true));
    append(file,
           ng_epb(0, filter_t0 + 30000, ipv4(b, a, 6, tcp(443, 51000, 501, 101, 0x11, 65160)), 0, true));
    TempDir dir;
    write_file(dir / "sections.pcapng", file);
    auto opened = CaptureFile::open(dir / "sections.pcapng");
    ASSERT_TRUE(opened);
    auto index = build(*opened, {});
    ASSERT_TRUE(index);
    ASSERT_EQ(index->records.size(), 5u);
    // Compressed, the same records are read: the check made while
    // decompressing follows each section's byte order.
    write_file(dir / "sections.pcapng.gz", gzip(file));
    // The compressed copy must lead to the same five records. A length read in the wrong byte
    // order would end the scan early or mark it as corrupt.
    auto unpacked = CaptureFile::open(dir / "sections.pcapng.gz");
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    auto unpacked_index = build(*unpacked, {});
    ASSERT_TRUE(unpacked_index);
    EXPECT_EQ(unpacked_index->records.size(), 5u);
    EXPECT_FALSE(unpacked_index->scan.corrupt);

    // A mix of filters the index answers and filters that read the packet, picked so that matches
    // fall in both sections. The Ethernet terms can only match in the first, where packets with
    // MAC addresses exist.
    const std::vector<std::string> filters = {
        "dns",
        "dns.qry.name == \"www.example.com\"",
        "dns.qry.name contains \"example\"",
        "dns.id == 0x4321",
        "eth.src == 00:1b:21:0a:0b:0c",
        "eth.addr == 00:1b:21:0d:0e:0f and tcp",
        "tcp.flags.syn == 1",
        "tcp.flags.fin == 1",
        "ip.src == 10.0.0.2",
        "udp.srcport == 53",
        "ip.dst == 10.0.0.1",
    };
    for (const std::string& text : filters) {
        const Numbers ours = numbers_selected(*opened, *index, text);
        const auto theirs = tshark_selects(dir / "sections.pcapng", text);
        // Fatal, because the value is used on the next line and a failed run must not count as an
        // empty selection.
        ASSERT_TRUE(theirs) << text;
        EXPECT_EQ(ours, *theirs) << text;
    }
    // The times of both sections, each at its own interface's resolution.
    auto fetcher = opened->fetcher(index->interfaces, index->sections);
    ASSERT_TRUE(fetcher);
    // All in microseconds, whatever the interface counted in; the second entry comes from the one
    // that uses nanoseconds.
    const std::uint64_t want_us[] = {filter_t0, filter_t0 + 5000, filter_t0 + 9000, filter_t0 + 20000,
                                     filter_t0 + 30000};
    for (std::size_t n = 0; n < 5; ++n) {
        auto packet = fetcher->fetch(n + 1, index->records[n].offset);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->timestamp_us, want_us[n]) << n;
        // Packets 1 and 3 were recorded on the Ethernet interface; the second packet and both of
        // the other section are raw IP.
        EXPECT_EQ(packet->link, n == 0 || n == 2 ? LinkType::ethernet : LinkType::raw) << n;
    }
}

// The TCP analysis flags on crafted streams against tshark's. The rules are
// fixed ones (a gap before a segment is out of order; a segment ending at or
// before the highest end seen is a retransmission; a pure ACK repeating the
// last one, once the other side sent data, is a duplicate): where tshark
// names a packet otherwise (a lost segment, a zero-window probe, a keep-alive,
// a window update) the difference is spelled out here.
TEST(FilterTcpAnalysis, CraftedStreamsAgainstTshark) {
    if (!have_tool("tshark")) GTEST_SKIP() << "tshark is not installed";
    // The first sequence numbers of the two sides. A SYN uses up one number, so data of the client
    // begins at s0 + 1 and the server is acknowledged with r0 + 1.
    constexpr std::uint32_t s0 = 1000, r0 = 5000;
    // With 100 bytes a segment the boundaries are easy to follow: s0 + 1, s0 + 101, s0 + 201 and
    // so on.
    const Buf data(100, 'x');
    // One segment to build: the time in seconds after filter_t0, the direction, and the TCP values
    // as they go into the header.
    struct Seg {
        double t;
        bool from_a;
        std::uint32_t seq, ack;
        std::uint8_t flags;
        std::uint16_t window;
        Buf payload;
    };
    // A segment from the client. The default flags 0x18 are PSH and ACK; the pure ACKs in the
    // handshake and the keep-alive case pass 0x10 instead.
    auto a = [](double t, std::uint32_t seq, std::uint32_t ack, Buf p = {}, std::uint8_t flags = 0x18) {
        return Seg{t, true, seq, ack, flags, 502, std::move(p)};
    };
    // An ACK without data. Its sequence number stays at r0 + 1 because the server sends no payload
    // in these streams, so only the number it acknowledges and the window can differ.
    auto b_ack = [](double t, std::uint32_t ack, std::uint16_t window = 500) {
        return Seg{t, false, r0 + 1, ack, 0x10, window, {}};
    };
    // These three packets precede the segments of a case, so the first segment of a case is packet
    // 4.
    const std::vector<Seg> handshake{Seg{0.0, true, s0, 0, 0x02, 64240, {}},
                                     Seg{0.01, false, r0, s0 + 1, 0x12, 65160, {}},
                                     a(0.02, s0 + 1, r0 + 1, {}, 0x10)};
    using Flags = std::map<std::string, std::vector<std::uint64_t>>;
    // A flag left out of the first map must select nothing. A flag left out of the second means
    // that tshark agrees, while an empty list there means that tshark selects nothing although the
    // fixed rules do.
    struct Case {
        std::string name;
        std::vector<Seg> segs;
        Flags ours;    // what the fixed rules select
        Flags theirs;  // what tshark selects, where it differs
    };
    // Traced for the lost segment: packet 4 ends at s0 + 101, and packet 5 starts at s0 + 201, so
    // it has a gap before it and is out of order. Packet 7 fills the gap but ends at s0 + 201,
    // below the highest end s0 + 301, and counts as a retransmission. In the zero window case
    // packet 6 brings one new byte, and packet 8 repeats it. Packet 11 starts at the same number
    // but reaches s0 + 201, past the highest end s0 + 102, and is therefore new data.
    const std::vector<Case> cases = {
        {"a segment lost, then sent again",
         {a(1.0, s0 + 1, r0 + 1, data), a(1.001, s0 + 201, r0 + 1, data), b_ack(1.01, s0 + 101),
          a(1.5, s0 + 101, r0 + 1, data), b_ack(1.51, s0 + 301)},
         {{"retransmission", {7}}, {"out_of_order", {5}}},
         // tshark calls the segment after the gap "previous segment not captured".
         {{"out_of_order", {}}}},
        {"a retransmission after a timeout",
         {a(1.0, s0 + 1, r0 + 1, data), a(2.0, s0 + 1, r0 + 1, data), b_ack(2.01, s0 + 101)},
         {{"retransmission", {5}}},
         {}},
        {"three duplicate ACKs and a fast retransmission",
         {a(1.0, s0 + 1, r0 + 1, data), a(1.001, s0 + 101, r0 + 1, data), a(1.002, s0 + 201, r0 + 1, data),
          a(1.003, s0 + 301, r0 + 1, data), b_ack(1.01, s0 + 101), b_ack(1.011, s0 + 101),
          b_ack(1.012, s0 + 101), b_ack(1.013, s0 + 101), a(1.02, s0 + 101, r0 + 1, data),
          b_ack(1.03, s0 + 401)},
         {{"retransmission", {12}}, {"duplicate_ack", {9, 10, 11}}},
         {}},
        {"a zero window, its probes and the window update",
         {a(1.0, s0 + 1, r0 + 1, data), b_ack(1.01, s0 + 101, 0), a(1.5, s0 + 101, r0 + 1, Buf(1, 'x')),
          b_ack(1.51, s0 + 101, 0), a(2.5, s0 + 101, r0 + 1, Buf(1, 'x')), b_ack(2.51, s0 + 101, 0),
          b_ack(3.0, s0 + 101), a(3.1, s0 + 101, r0 + 1, data)},
         {{"zero_window", {5, 7, 9}}, {"duplicate_ack", {7, 9, 10}}, {"retransmission", {8}}},
         // tshark: 6 and 8 are zero-window probes, 7 and 9 their ACKs, 10 a window update.
         {{"duplicate_ack", {}}, {"retransmission", {}}}},
        {"keep-alives and their ACKs",
         {a(1.0, s0 + 1, r0 + 1, data), b_ack(1.01, s0 + 101), a(60, s0 + 100, r0 + 1, {}, 0x10),
          b_ack(60.01, s0 + 101), a(120, s0 + 100, r0 + 1, Buf(1, 0), 0x10), b_ack(120.01, s0 + 101)},
         {{"duplicate_ack", {7, 9}}, {"retransmission", {8}}},
         // tshark: 6 and 8 are keep-alives, 7 and 9 their ACKs.
         {{"duplicate_ack", {}}, {"retransmission", {}}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Rec> recs;
        std::vector<Seg> all = handshake;
        // The order of this list sets the packet numbers used in the expectations, so segments
        // have to be listed as they were sent.
        all.insert(all.end(), c.segs.begin(), c.segs.end());
        for (const Seg& seg : all) {
            const Buf transport = seg.from_a
                                      ? tcp(5000, 80, seg.seq, seg.ack, seg.flags, seg.window, seg.payload)
                                      : tcp(80, 5000, seg.seq, seg.ack, seg.flags, seg.window, seg.payload);
            // Seconds become microseconds here, added to the common start.
            recs.push_back(
                {eth_ip(6, transport, seg.from_a), filter_t0 + static_cast<std::uint64_t>(seg.t * 1e6)});
        }
        // The same name serves all the cases; a case opens the file only after its own stream has
        // been written, and its capture is gone before the next one writes.
        const fs::path path = dir / "stream.pcap";
        write_file(path, pcap_file(recs));
        auto opened = CaptureFile::open(path);
        ASSERT_TRUE(opened);
        auto index = build(*opened, {});
        ASSERT_TRUE(index);
        // All four flags are checked for each stream, so a flag that fires where no case expects
        // it is caught as well.
        for (const std::string flag : {"retransmission", "duplicate_ack", "out_of_order", "zero_window"}) {
            const std::string text = "tcp.analysis." + flag;
            const Numbers ours = numbers_selected(*opened, *index, text);
            // Falls back to an empty list, which turns a flag the case does not mention into the
            // demand that it select nothing.
            const auto want = c.ours.contains(flag) ? c.ours.at(flag) : std::vector<std::uint64_t>{};
            EXPECT_EQ(ours, want) << text;
            const auto theirs = tshark_selects(path, text);
            ASSERT_TRUE(theirs) << text;
            // Without an entry for tshark its answer is measured against our own expected list and
            // not against our result, so both sides are judged by the same fixed numbers.
            EXPECT_EQ(*theirs, c.theirs.contains(flag) ? c.theirs.at(flag) : want) << text;
        }
    }
}

// tshark's -Y selects what we select, where the two languages agree.
TEST_F(FilterEval, MatchesTshark) {
    if (!have_tool("tshark")) GTEST_SKIP() << "tshark is not installed";
    std::vector<std::string> filters;
    // Takes only the filters marked as agreeing; the others are read differently by tshark and
    // would fail without telling anything about the filter.
    for (const auto& [text, agrees] : index_only_filters)
        if (agrees) filters.push_back(text);
    filters.insert(filters.end(), dissected_filters.begin(), dissected_filters.end());
    for (const std::string& text : filters) {
        std::string escaped;
        // Keeps the filter in one shell argument: a single quote inside it is closed, escaped and
        // opened again.
        for (char c : text) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
        // Kept without a redirection of the error output, because the command is used in two ways
        // below.
        const std::string command = "tshark -n -o tcp.desegment_tcp_streams:FALSE -r " +
                                    quoted(dir / "mixed.pcap") + " -Y '" + escaped +
                                    "' -T fields -e frame.number";
        const RunResult r = run(command + " 2>/dev/null");
        // The second run happens only when the first has failed. It joins the error output to the
        // result, so the failure shows what tshark complained about.
        ASSERT_TRUE(r.ok) << text << ": " << run(command + " 2>&1").out;
        Numbers theirs;
        std::istringstream in(r.out);
        // Reads numbers until the output ends. tshark counts frames from 1, as select() of the
        // fixture does, so the lists can be compared directly.
        for (std::uint64_t n = 0; in >> n;) theirs.push_back(n);
        EXPECT_EQ(select(text), theirs) << text;
    }
}

}  // namespace
}  // namespace corvane::pcap

/*
 * Pins down the JSON edge of the inventory: which trees become a device, bulk update, auth profile
 * or API session, and which exact text the listed records turn into. Error messages are compared
 * as whole strings, so their wording and the order in which faults are found count as behaviour.
 * DeviceInput also has a reader that works on raw text; the tree reader is its reference, and a
 * text it declines is left to the tree. The TypeScript interfaces are compared with, or on request
 * rewritten from, declarations generated out of the C++ field tables.
 */
#include "core/inventory/ipc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/expected.hpp"

namespace corvane::core::inventory {
namespace {

using corvane::testing::Succeeds;

constexpr std::string_view kMinimal = R"({"id":"r1","host":"10.0.0.1","vendor":"junos","auth":"lab"})";

// The patch follows JSON merge-patch rules: a key it names replaces the one in the base or is
// added, nested objects are merged, and a null removes the key from the result rather than storing
// null there. An array is replaced as a whole.
JsonInput with(std::string_view base, const JsonInput& patch) {
    JsonInput j = JsonInput::parse(base);
    j.merge_patch(patch);
    return j;
}

TEST(DeviceInput, MinimalObjectTakesDefaults) {
    const auto r = DeviceInput::read_json(JsonInput::parse(kMinimal));
    ASSERT_THAT(r, Succeeds());
    DeviceInput expected;
    expected.id = "r1";
    expected.host = "10.0.0.1";
    expected.vendor = "junos";
    expected.auth = "lab";
    EXPECT_EQ(*r, expected);
    // The expected record takes its port from the type's own default, so the comparison above
    // would hold whatever that default is. This line fixes the number.
    EXPECT_EQ(r->port, 22);
}

// Two suites share this type. The name becomes the last part of a generated test's name, so it has
// to be unique within its suite and made of letters, digits and underscores.
struct JsonRefusal {
    std::string name;
    std::string json;
    std::string message;
};

void PrintTo(const JsonRefusal& c, std::ostream* os) {
    *os << c.name;
}

class DeviceInputRefusals : public ::testing::TestWithParam<JsonRefusal> {};

TEST_P(DeviceInputRefusals, Message) {
    const auto r = DeviceInput::read_json(JsonInput::parse(GetParam().json));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().message);
    // The reader of the plain shape leaves every refusal to the tree.
    EXPECT_FALSE(DeviceInput::read_plain_json(GetParam().json));
}

// Some rows hold two faults to fix which one is named. With vendor and auth both missing, vendor
// is reported; with port and color both of the wrong type, color is reported although port stands
// first in the text. Numbers are quoted in the message, strings are not. In the array form seven
// elements stop short of auth, the eighth, and are refused with the full count of 17; eighteen are
// one too many.
INSTANTIATE_TEST_SUITE_P(
    Json, DeviceInputRefusals,
    ::testing::Values(
        JsonRefusal{"missing_id", R"({"host":"h","vendor":"v","auth":"a"})", "missing field `id`"},
        JsonRefusal{"missing_vendor_before_auth", R"({"id":"r","host":"h"})", "missing field `vendor`"},
        JsonRefusal{"port_null", R"({"id":"r","host":"h","vendor":"v","auth":"a","port":null})",
                    "invalid type: null, expected u16"},
        JsonRefusal{"tags_null", R"({"id":"r","host":"h","vendor":"v","auth":"a","tags":null})",
                    "invalid type: null, expected a sequence"},
        // A type fault is reported before a missing key, and the string itself is not.
        JsonRefusal{"port_text_before_missing_auth", R"({"id":"r","host":"h","vendor":"v","port":"s3cr3t"})",
                    "invalid type: string at `port`, expected u16"},
        JsonRefusal{"color_before_port",
                    R"({"id":"r","host":"h","vendor":"v","auth":"a","port":"x","color":1})",
                    "invalid type: integer `1`, expected a string"},
        JsonRefusal{"port_out_of_range", R"({"id":"r","host":"h","vendor":"v","auth":"a","port":70000})",
                    "invalid value: integer `70000`, expected u16"},
        JsonRefusal{"port_negative", R"({"id":"r","host":"h","vendor":"v","auth":"a","port":-1})",
                    "invalid value: integer `-1`, expected u16"},
        JsonRefusal{"port_float", R"({"id":"r","host":"h","vendor":"v","auth":"a","port":22.0})",
                    "invalid type: floating point `22.0`, expected u16"},
        JsonRefusal{"port_huge_float", R"({"id":"r","host":"h","vendor":"v","auth":"a","port":1e20})",
                    "invalid type: floating point `1e20`, expected u16"},
        JsonRefusal{"tag_not_text", R"({"id":"r","host":"h","vendor":"v","auth":"a","tags":["a",{}]})",
                    "invalid type: map, expected a string"},
        JsonRefusal{"flag_as_text", R"({"id":"r","host":"h","vendor":"v","auth":"a","forward_agent":"yes"})",
                    "invalid type: string at `forward_agent`, expected a boolean"},
        JsonRefusal{"not_a_record", R"("r1")", "invalid type: string, expected struct DeviceInput"},
        JsonRefusal{"array_too_short", R"(["r","h",22,"v","g","c",[]])",
                    "invalid length 7, expected struct DeviceInput with 17 elements"},
        JsonRefusal{"array_too_long",
                    R"(["r","h",22,"v",null,null,[],"a",null,null,null,null,null,null,null,null,null,1])",
                    "invalid length 18, expected fewer elements in array"},
        JsonRefusal{"array_element_type", R"(["r","h","22","v",null,null,[],"a"])",
                    "invalid type: string at `[2]`, expected u16"}),
    [](const auto& row) { return row.param.name; });

TEST(DeviceInput, NullOptionalsAndUnknownKeys) {
    const auto r =
        DeviceInput::read_json(with(kMinimal, {{"group", nullptr}, {"zone", 5}, {"font_size", nullptr}}));
    ASSERT_THAT(r, Succeeds());
    EXPECT_FALSE(r->group.has_value());
    EXPECT_FALSE(r->font_size.has_value());
}

// What the text reader takes it reads as the tree's reader does; what is not
// the plain shape it leaves to the tree, even where the tree takes it.
TEST(DeviceInput, PlainTextReadsAsTheTree) {
    const std::string_view plain[] = {
        kMinimal,
        R"( { "id" : "r1" , "host":"h", "vendor":"v", "auth":"a", "tags" : [ ] } )",
        R"({"auth":"a","vendor":"cisco_ios","host":"h","id":"r","port":0,"font_size":65535})",
        R"({"id":"r","host":"h","vendor":"v","auth":"a","port":22,"group":null,"color":"red",)"
        R"("tags":["a","\"b\"","Z\u00fcrich \ud83d\ude00","caf)"
        "\xc3\xa9"
        R"("],"syntax_highlighting":true,)"
        R"("quick_copy_paste":false,"font_family":null,"font_size":null,"bold_color":true,)"
        R"("allow_weak_crypto":null,"netbox_id":"17","jump_via":"j","forward_agent":false})",
        R"({"i\u0064":"r","host":"a\nb\\c\/","vendor":"","auth":""})",
    };
    for (const auto text : plain) {
        const auto read = DeviceInput::read_plain_json(text);
        ASSERT_TRUE(read) << text;
        const auto tree = DeviceInput::read_json(JsonInput::parse(text));
        ASSERT_THAT(tree, Succeeds()) << text;
        EXPECT_EQ(*read, *tree) << text;
    }
    // Declining is no verdict on the text: the tree reader takes the unknown key and the
    // eight-element array. 1e2 and -0 are valid JSON numbers but not plain digits, 65536 is one
    // past the 16-bit range, and 1000000 has more digits than such a number can have.
    const std::string_view not_plain[] = {
        R"({"id":"r","host":"h","vendor":"v","auth":"a","zone":5})",
        R"({"id":"r","id":"s","host":"h","vendor":"v","auth":"a"})",
        R"({"id":"r","host":"h","vendor":"v","auth":"a","port":1e2})",
        R"({"id":"r","host":"h","vendor":"v","auth":"a","port":-0})",
        R"({"id":"r","host":"h","vendor":"v","auth":"a","port":65536})",
        R"({"id":"r","host":"h","vendor":"v","auth":"a","port":1000000})",
        R"({"id":"r","host":"h","vendor":"v","auth":"a","font_size":-1})",
        R"({"id":"r","host":"h","vendor":"v","auth":"a","tags":[null]})",
        R"({"id":"r","host":"h","vendor":"v","auth":"a","group":1})",
        R"({"id":"r","host":"h","vendor":"v","auth":"a","bold_color":0})",
        R"({"id":"r","host":"h","vendor":"v"})",
        R"(["r","h",22,"v",null,null,[],"a"])",
        R"({"id":"r","host":"h","vendor":"v","auth":"a"} 1)",
        "{}",
        "null",
    };
    for (const auto text : not_plain) EXPECT_FALSE(DeviceInput::read_plain_json(text)) << text;
}

TEST(DeviceInput, ArrayForm) {
    // Eight elements are the fewest taken, since auth is the eighth: id, host, port, vendor,
    // group, color, tags, auth. Fields past the end of the array stay absent.
    const auto shortest =
        DeviceInput::read_json(JsonInput::parse(R"(["r","h",2222,"v",null,"red",["t"],"a"])"));
    ASSERT_THAT(shortest, Succeeds());
    EXPECT_EQ(shortest->port, 2222);
    EXPECT_EQ(shortest->color, "red");
    EXPECT_EQ(shortest->tags, std::vector<std::string>{"t"});
    EXPECT_FALSE(shortest->forward_agent.has_value());

    const auto full = DeviceInput::read_json(JsonInput::parse(
        R"(["r","h",22,"v",null,null,[],"a",true,null,"Mono",14,null,null,"17","j",false])"));
    ASSERT_THAT(full, Succeeds());
    EXPECT_EQ(full->syntax_highlighting, true);
    EXPECT_EQ(full->font_family, "Mono");
    EXPECT_EQ(full->font_size, 14);
    EXPECT_EQ(full->netbox_id, "17");
    EXPECT_EQ(full->jump_via, "j");
    EXPECT_EQ(full->forward_agent, false);
}

TEST(DeviceInput, IntoDeviceMovesFieldsAndConvertsTheVendor) {
    auto in = DeviceInput::read_json(with(
        kMinimal, {{"vendor", "cisco_nxos"}, {"group", ""}, {"tags", {"a"}}, {"allow_weak_crypto", false}}));
    ASSERT_TRUE(in.has_value());
    const Device d = std::move(*in).into_device();
    EXPECT_EQ(d.vendor, Vendor(Vendor::Kind::nxos));
    EXPECT_EQ(d.group, "");  // present, not absent
    EXPECT_EQ(d.tags, std::vector<std::string>{"a"});
    EXPECT_EQ(d.allow_weak_crypto, false);
    EXPECT_EQ(d.port, 22);

    // Goes through Vendor and back to text: a name with capitals returns as it was written.
    // cisco_nxos does not, as it is an alias that DeviceMeta writes as nxos.
    auto other = DeviceInput::read_json(with(kMinimal, {{"vendor", "MikroTik"}}));
    EXPECT_EQ(DeviceMeta::from(std::move(*other).into_device()).vendor, "MikroTik");
}

TEST(BulkDeviceUpdate, Forms) {
    const JsonInput input = JsonInput::parse(kMinimal);
    const auto object = BulkDeviceUpdate::read_json({{"id", "old"}, {"input", input}, {"note", 1}});
    ASSERT_THAT(object, Succeeds());
    EXPECT_EQ(object->id, "old");
    EXPECT_EQ(object->input.id, "r1");

    const auto pair = BulkDeviceUpdate::read_json(JsonInput::array({"old", input}));
    ASSERT_THAT(pair, Succeeds());
    EXPECT_EQ(*pair, *object);

    // The empty object lacks both fields, and id is the one named. A fault inside the nested
    // record is reported with its path from the outside, input.port rather than port. Unlike
    // DeviceInput's, the array form has no optional tail: one element is too few and three are too
    // many.
    const std::vector<std::pair<JsonInput, std::string>> refusals = {
        {{{"id", "old"}}, "missing field `input`"},
        {JsonInput::object(), "missing field `id`"},
        {{{"id", "old"},
          {"input", {{"id", "r"}, {"host", "h"}, {"vendor", "v"}, {"auth", "a"}, {"port", "x"}}}},
         "invalid type: string at `input.port`, expected u16"},
        {JsonInput::array({"old"}), "invalid length 1, expected struct BulkDeviceUpdate with 2 elements"},
        {JsonInput::array({"old", input, 3}), "invalid length 3, expected fewer elements in array"},
        {JsonInput::array({5, input}), "invalid type: integer `5`, expected a string"},
        {JsonInput(true), "invalid type: boolean `true`, expected struct BulkDeviceUpdate"},
    };
    for (const auto& [json, message] : refusals) {
        SCOPED_TRACE(json.dump());
        const auto r = BulkDeviceUpdate::read_json(json);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), message);
    }
}

TEST(AuthProfile, JsonForm) {
    const auto ok = AuthProfile::read_json(
        JsonInput::parse(R"({"username":"admin","secret":{"backend":"ssh_key","path":"~/.ssh/id"}})"));
    ASSERT_THAT(ok, Succeeds());
    EXPECT_EQ(ok->username, "admin");
    EXPECT_EQ(ok->secret, SecretRef(secret::SshKey("~/.ssh/id")));

    // This reader is stricter than DeviceInput's: an unknown key is refused, and an array is not a
    // second way to write the record. A secret given as bare text is reported by its place, so the
    // text itself does not reach the message.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"({"username":"u"})", "missing field `secret`"},
        {R"({})", "missing field `username`"},
        {R"({"username":"u","secret":{"backend":"prompt"},"password":"x"})",
         "unknown field `password`, expected `username` or `secret`"},
        {R"({"username":null,"secret":{"backend":"prompt"}})", "invalid type: null, expected a string"},
        {R"({"username":"u","secret":"hunter2"})",
         "invalid type: string at `secret`, expected internally tagged enum SecretRef"},
        {R"(["u",{"backend":"prompt"}])", "invalid type: sequence, expected struct AuthProfile"},
    };
    for (const auto& [json, message] : refusals) {
        SCOPED_TRACE(json);
        const auto r = AuthProfile::read_json(JsonInput::parse(json));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), message);
    }
}

TEST(DeviceMeta, WritesAllKeysInOrderWithNullForAbsentValues) {
    Device d;
    d.id = "r1";
    d.host = "h";
    d.vendor = Vendor::from_tag("cisco_nxos");
    d.auth = "lab";
    d.tags = {"a"};
    d.font_size = 12;
    // The port comes from the default of Device. Absent optionals are written as null instead of
    // being left out. The expected order is the record's and not alphabetical, so Json has to be a
    // type that keeps keys in the order of insertion.
    Json j = DeviceMeta::from(d);
    EXPECT_EQ(j.dump(),
              R"({"id":"r1","host":"h","port":22,"vendor":"nxos","group":null,"color":null,"tags":["a"],)"
              R"("auth":"lab","syntax_highlighting":null,"quick_copy_paste":null,"font_family":null,)"
              R"("font_size":12,"bold_color":null,"allow_weak_crypto":null,"netbox_id":null,"jump_via":null,)"
              R"("forward_agent":null})");
}

// The listing written straight to text must be the very bytes of its tree's
// dump, for every awkward value a hand-edited file can hold.
TEST(DeviceRows, TextIsTheTreesDumpByteForByte) {
    using namespace std::string_literals;
    // The suffix on the fourth text makes a string of the full length; a plain literal would be
    // taken up to the nul. The fifth is split before the e because a hex escape takes in all the
    // hex digits that follow, so \x9fe would be one escape. The sixth and seventh hold bytes that
    // are not valid UTF-8.
    const std::string awkward[] = {
        "",
        "quote \" and backslash \\",
        "controls \b\t\n\f\r\x01\x1f and \x7f",
        "nul \0 inside"s,
        "non-ASCII gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac \xf0\x9f\x98\x80",
        "invalid \xff\xfe, cut \xe2\x82, lone \x80, surrogate \xed\xa0\x80",
        "cut short at the end \xf0\x9f\x98",
    };
    DeviceRows list;
    // Seven texts give two rows each, fourteen in all. Zero and false are among the optional
    // values because they must be written as such and not as null.
    for (const auto& text : awkward) {
        DeviceMeta every;
        every.id = text;
        every.host = text;
        every.port = 65535;
        every.vendor = text;
        every.group = text;
        every.color = text;
        every.tags = {text, text, ""};
        every.auth = text;
        every.syntax_highlighting = true;
        every.quick_copy_paste = false;
        every.font_family = text;
        every.font_size = 0;
        every.bold_color = true;
        every.allow_weak_crypto = false;
        every.netbox_id = text;
        every.jump_via = text;
        every.forward_agent = true;
        list.rows.push_back(every);
        // Every optional empty, no tags.
        DeviceMeta bare;
        bare.id = text;
        bare.host = text;
        bare.vendor = text;
        bare.auth = text;
        list.rows.push_back(bare);
    }
    // Compact output, non-ASCII text left as UTF-8, and invalid bytes replaced by U+FFFD. The
    // default handler would throw on the invalid texts instead.
    const auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
    EXPECT_EQ(list.json_text(), dump(Json(list)));
    for (const auto& row : list.rows) EXPECT_EQ(DeviceRows{{row}}.json_text(), dump(Json(DeviceRows{{row}})));
    EXPECT_EQ(DeviceRows{}.json_text(), "[]");
    // A default-constructed Json is null, so the conversion must make an array even when there is
    // no row to add.
    EXPECT_EQ(Json(DeviceRows{}), Json::array());
}

// The interface's type of a listed record's field, by the member's type.
template <class T>
std::string_view typescript_type() {
    // Types are matched exactly, so an optional needs its own line beside the bare type, and a
    // table that gains a member of a new type needs a branch here.
    if constexpr (std::is_same_v<T, std::string>) return "string";
    if constexpr (std::is_same_v<T, std::optional<std::string>>) return "string | null";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "number";
    if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) return "number | null";
    if constexpr (std::is_same_v<T, std::optional<bool>>) return "boolean | null";
    if constexpr (std::is_same_v<T, std::vector<std::string>>) return "string[]";
    if constexpr (std::is_same_v<T, ApiEndpointKind>) return "ApiKind";
    if constexpr (std::is_same_v<T, AuthScheme>) return "ApiAuth";
}

template <class Table>
std::string typescript_interface(std::string_view name) {
    // The header and the closing brace must keep this exact shape, because FollowTheTables finds
    // the declaration in the source by them. Rows follow the order of the table; a std::uint16_t
    // member with the key port gives the line "port: number;" with two blanks before it.
    std::string out = "export interface " + std::string(name) + " {\n";
    for_each_row<Table>([&](const auto& field) {
        using T = typename std::decay_t<decltype(field)>::Member;
        out += "  " + std::string(field.key) + ": " + std::string(typescript_type<T>()) + ";\n";
    });
    return out + "}\n";
}

struct UiType {
    std::string file;  // under ui/src
    std::string name;
    // A plain function pointer, so the lambdas given for it can't capture anything. Its result has
    // to be the declaration of the very type called name, since that is what the test looks up in
    // the file.
    std::string (*declaration)();
};

void PrintTo(const UiType& t, std::ostream* os) {
    *os << t.name;
}

class InterfaceTypes : public ::testing::TestWithParam<UiType> {};

// The interface declares each listed record from its table; with
// CORVANE_WRITE_UI_TYPES=1 this writes the declaration there instead of
// comparing.
TEST_P(InterfaceTypes, FollowTheTables) {
    const std::string path = std::string(CORVANE_SOURCE_DIR) + "/ui/src/" + GetParam().file;
    std::stringstream read;
    read << std::ifstream(path).rdbuf();
    std::string text = read.str();
    const auto begin = text.find("export interface " + GetParam().name + " {\n");
    ASSERT_NE(begin, std::string::npos) << path;
    // Lines of the generated body end in a semicolon, so the first brace followed by a newline
    // closes the declaration. The 2 takes both characters into the range, which makes it
    // comparable with the generated text.
    const auto end = text.find("}\n", begin) + 2;
    const std::string wanted = GetParam().declaration();
    // Just the value 1 switches to writing. That run ends without a comparison, and the rest of
    // the file is written back as it was read; a run without the variable then does the comparing.
    if (const char* write = std::getenv("CORVANE_WRITE_UI_TYPES"); write && std::string_view(write) == "1") {
        text.replace(begin, end - begin, wanted);
        std::ofstream(path) << text;
        return;
    }
    EXPECT_EQ(text.substr(begin, end - begin), wanted);
}

// Another listed record needs a row here and a first declaration placed in its file by hand: even
// when writing, the test replaces only a declaration it has found.
INSTANTIATE_TEST_SUITE_P(
    ListedRecords, InterfaceTypes,
    ::testing::Values(UiType{"ipc/types.ts", "DeviceMeta",
                             [] { return typescript_interface<DeviceTable<std::string>>("DeviceMeta"); }},
                      UiType{"api/sessionForm.ts", "ApiSessionMeta",
                             [] { return typescript_interface<ApiSessionMetaTable>("ApiSessionMeta"); }}),
    [](const auto& row) { return row.param.name; });

TEST(AuthProfileMeta, RowsInNameOrderWithKeyPathOnlyForKeyFiles) {
    InventoryFile file;
    file.auth["zeta"] = AuthProfile{"z", SecretRef(secret::Keyring{"k"})};
    file.auth["alpha"] = AuthProfile{"a", SecretRef(secret::SshKey("/home/u/.ssh/id\xff"))};
    const auto rows = auth_profile_rows(file);
    ASSERT_EQ(rows.size(), 2u);
    // The key path ends in the byte 0xff, which is not UTF-8. dump() without arguments throws on
    // such a byte, so it must have become U+FFFD (ef bf bd) by the time the rows are a Json.
    Json list = rows;
    EXPECT_EQ(list.dump(),
              "[{\"name\":\"alpha\",\"username\":\"a\",\"backend\":\"ssh_key\",\"key_path\":\"/home/u/.ssh/"
              "id\xef\xbf\xbd\"},{\"name\":\"zeta\",\"username\":\"z\",\"backend\":\"keyring\",\"key_path\":"
              "null}]");
}

// An API session through its three records: the input as the editor sends
// it, the entry the file holds (secret chosen by the command, pin set apart),
// and the listed row, whose keys and order the interface reads.
TEST(ApiSessionRecords, InputBecomesEntryBecomesListedRow) {
    const auto input = ApiSessionInput::read_json(JsonInput::parse(
        R"({"id":"c1","name":"Lab","vendor":"unifi","kind":"network_local","host":"192.0.2.5","tags":["a"],)"
        R"("auth":{"scheme":"api_key","header":"X-K","value_prefix":"p "},"secret":{"backend":"env","var":"V"},)"
        R"("unknown":1})"));
    ASSERT_THAT(input, Succeeds());
    EXPECT_EQ(input->secret, SecretRef(secret::Env{"V"}));
    // Works on a copy, which leaves input whole. The secret passed in takes the place of the one
    // that was read: the input said env, the entry holds keyring.
    ApiSession entry = ApiSessionInput(*input).into_api_session(SecretRef(secret::Keyring{"k"}));
    EXPECT_EQ(entry.vendor.tag(), "unifi");
    EXPECT_EQ(entry.secret, SecretRef(secret::Keyring{"k"}));
    EXPECT_FALSE(entry.pinned_cert_sha256);
    entry.pinned_cert_sha256 = "ab";
    EXPECT_EQ(
        Json(ApiSessionMeta::from(entry)).dump(),
        R"({"id":"c1","name":"Lab","vendor":"unifi","kind":"network_local","host":"192.0.2.5",)"
        R"("console_id":null,"base_url":null,"group":null,"color":null,"tags":["a"],"backend":"keyring",)"
        R"("auth":{"scheme":"api_key","header":"X-K","value_prefix":"p "},"pinned_cert_sha256":"ab"})");
    entry.secret.reset();
    EXPECT_EQ(ApiSessionMeta::from(entry).backend, "none");
}

class ApiSessionInputRefusals : public ::testing::TestWithParam<JsonRefusal> {};

TEST_P(ApiSessionInputRefusals, Message) {
    const auto r = ApiSessionInput::read_json(JsonInput::parse(GetParam().json));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().message);
}

// Twelve elements are the full array form; three are too few and thirteen too many. A null auth is
// refused as a wrong type, not read as an absent one.
INSTANTIATE_TEST_SUITE_P(
    Json, ApiSessionInputRefusals,
    ::testing::Values(
        JsonRefusal{"missing_kind", R"({"id":"a","name":"A","vendor":"generic"})", "missing field `kind`"},
        JsonRefusal{"kind_not_text", R"({"id":"a","name":"A","vendor":"generic","kind":3})",
                    "invalid type: integer `3`, expected string or map"},
        JsonRefusal{"null_auth", R"({"id":"a","name":"A","vendor":"generic","kind":"generic","auth":null})",
                    "invalid type: null, expected internally tagged enum AuthScheme"},
        JsonRefusal{"short_array", R"(["a","A","generic"])",
                    "invalid length 3, expected struct ApiSessionInput with 12 elements"},
        JsonRefusal{"long_array",
                    R"(["a","A","generic","generic",null,null,null,null,null,[],{"scheme":"none"},null,1])",
                    "invalid length 13, expected fewer elements in array"},
        JsonRefusal{"neither", "true", "invalid type: boolean `true`, expected struct ApiSessionInput"}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace corvane::core::inventory

/*
 * Drives the command dispatcher from a call to its single reply, and compares reply lines written
 * directly as text with those built from a JSON tree. A dispatcher test builds a table of small
 * commands and sends a call whose responder hands the reply back to the test; the dispatcher finds
 * the command by name, reads its state objects and arguments in their declared order, and then
 * runs it. Synchronous commands answer on the calling thread, asynchronous ones through the
 * runtime, so those tests wait on a future or a condition variable. The reply line tests need no
 * dispatcher and use the tree's output as the expected text.
 */
#include "app/ipc/dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <optional>

#include "app/api/api_commands.hpp"
#include "app/ipc/reply_line.hpp"
#include "core/inventory/ipc.hpp"
#include "core/json_keys.hpp"
#include "files/types.hpp"

namespace corvane::app {
namespace {

using ::testing::HasSubstr;

// The fixture does not register this type, so commands that ask for it show the missing-state
// error. The name here is what the listing gives as the input's kind.
struct FakeMenuState {
    static constexpr std::string_view state_name = "MenuState";
};
// Registered by the fixture. add_group appends to groups, which lets a test tell whether the
// command really ran.
struct InventoryLike {
    static constexpr std::string_view state_name = "AppState";
    std::vector<std::string> groups;
};

// The handle needs a sink, but these tests look at replies alone, so events are dropped.
struct NullEvents final : EventSink {
    void emit(std::string_view, const Json&) override {}
};

// A small table shaped like the real one: the same kinds, modes and orders.
CommandTable test_table(std::shared_ptr<std::promise<void>> release_slow = {}) {
    // release_slow may stay null as long as slow_command is not called: the lambda captures it
    // here and dereferences it when it runs.
    std::vector<Command> c;
    // An unexpected value becomes the error reply as it stands, without the "invalid args" prefix
    // that extraction errors get. Success without a value is answered as JSON null.
    c.push_back(command<Mode::async>(
        "add_group",
        [](std::shared_ptr<InventoryLike> s,
           std::string path) -> asio::awaitable<std::expected<void, std::string>> {
            if (path.empty())
                co_return std::unexpected(std::string("invalid group path '': must be non-empty"));
            s->groups.push_back(path);
            co_return std::expected<void, std::string>{};
        },
        state<InventoryLike>("state"), arg<std::string>("path")));
    // A missing key and an explicit null both arrive as nullopt and so both answer "none".
    c.push_back(command<Mode::sync>(
        "set_pcap_dir", [](std::optional<std::string> dir) { return dir ? Json(*dir) : Json("none"); },
        arg<std::optional<std::string>>("dir")));
    // Echoes the two sizes so that a test can see the values after the range check. 65535 is the
    // largest that fits; 65536 and -1 are refused before the body runs.
    c.push_back(command<Mode::async>(
        "resize_pty",
        [](std::shared_ptr<InventoryLike>, std::string, std::uint16_t cols,
           std::uint16_t rows) -> asio::awaitable<Json> {
            co_return Json::array({cols, rows});
        },
        state<InventoryLike>("state"), arg<std::string>("sessionId"), arg<std::uint16_t>("cols"),
        arg<std::uint16_t>("rows")));
    // Reads its arguments before its state object, unlike every other command.
    c.push_back(command<Mode::sync>(
        "set_menu_checked", [](std::string, bool, std::shared_ptr<FakeMenuState>) {}, arg<std::string>("id"),
        arg<bool>("checked"), state<FakeMenuState>("menuState")));
    // Asks for the same type as set_menu_checked under another key. The key shows up in the
    // missing-state text, while the object is looked up by its type.
    c.push_back(command<Mode::sync>(
        "network_state", [](std::shared_ptr<FakeMenuState>) { return "connected"; },
        state<FakeMenuState>("state")));
    // The cast keeps the low byte of the number: 255 gives the bytes 1, 2, 255, and 256 would give
    // 1, 2, 0.
    c.push_back(command<Mode::sync>(
        "pcap_packet_bytes",
        [](std::uint64_t n) {
            return std::vector<std::uint8_t>{1, 2, static_cast<uint8_t>(n)};
        },
        arg<std::uint64_t>("number")));
    c.push_back(command<Mode::async>(
        "probe_ssh_keys",
        [](std::vector<std::string> paths) -> asio::awaitable<std::expected<std::uint64_t, std::string>> {
            co_return paths.size();
        },
        arg<std::vector<std::string>>("paths")));
    // Each endpoint comes in as an array of two strings, not as an object. Joining them as "a=1"
    // shows that order and pairing survive the reading.
    c.push_back(command<Mode::async>(
        "register_api_session",
        [](std::string, std::vector<std::pair<std::string, std::string>> endpoints) -> asio::awaitable<Json> {
            Json out = Json::array();
            for (auto& [k, v] : endpoints) out.push_back(k + "=" + v);
            co_return out;
        },
        arg<std::string>("id"), arg<std::vector<std::pair<std::string, std::string>>>("endpoints")));
    // The return type has to be spelled out: a body that just throws would otherwise be deduced as
    // void.
    c.push_back(command<Mode::sync>("throws_midway", []() -> Json { throw std::runtime_error("boom"); }));
    // Can run once for each release promise, because a second get_future on the same promise
    // throws.
    c.push_back(command<Mode::async>("slow_command", [release_slow]() -> asio::awaitable<Json> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex);
        // Wait until the test lets it go, so a later call can overtake it.
        auto fut = release_slow->get_future().share();
        // Polls without blocking and gives its thread back between polls. Waiting on the future
        // directly would hold a runtime thread for as long as the test keeps the command back.
        while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            t.expires_after(std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return "slow";
    }));
    c.push_back(command<Mode::async>("fast_command", []() -> asio::awaitable<Json> { co_return "fast"; }));
    return CommandTable(std::move(c));
}

// Holds what a dispatcher points to: the registry, the handle and the runtime. Tests build their
// own tables and dispatchers, so a table can differ from test to test while the registered
// inventory stays the same object.
class DispatchTest : public ::testing::Test {
protected:
    // Members are set up in the order they are declared, so events exists before handle takes it,
    // and inventory is already made when the body registers it.
    DispatchTest() : handle(events, [](int) {}) { states.manage(inventory); }

    // Sends one call and waits for its reply.
    IpcResult call(const CommandTable& table, std::string cmd, Json args, bool bytes = false) {
        // The responder refers to this local promise, so call may not return while a reply is
        // still to come. c is declared after p and is therefore destroyed first: if its unanswered
        // responder replies while going away, p is still there.
        std::promise<IpcResult> p;
        auto f = p.get_future();
        IpcCall c{std::move(cmd), std::move(args), bytes,
                  Responder([&p](IpcResult r) { p.set_value(std::move(r)); })};
        // Lives until f.get() has returned, so an asynchronous command does not outlive its
        // dispatcher before replying.
        Dispatcher d(table, {&states, &handle, &runtime});
        // False means that no command has this name. The call is then left unmoved, which is why
        // c.cmd can still be read for the message.
        if (!d.invoke_handler(std::move(c))) return std::unexpected(unknown_command_text(c.cmd));
        return f.get();
    }

    rt::Runtime runtime{2, 1};
    NullEvents events;
    AppHandle handle;
    StateRegistry states;
    // Shared with the registry, so the tests see what a command changed.
    std::shared_ptr<InventoryLike> inventory = std::make_shared<InventoryLike>();
};

// Near misses differ in case, in a trailing space, in a dash for the underscore, or by one byte
// more or less. "short", the empty name and the 30-byte name lie outside the lengths a table
// accepts, and must be answered with null like the others.
TEST_F(DispatchTest, NamesMatchExactlyByteForByte) {
    std::vector<Command> c;
    c.push_back(command<Mode::sync>("list_devices", [] { return 1; }));
    c.push_back(command<Mode::sync>("files_check_conflicts", [] { return 2; }));
    CommandTable table(std::move(c));
    EXPECT_NE(table.find("list_devices"), nullptr);
    EXPECT_NE(table.find("files_check_conflicts"), nullptr);
    // Same length, same first and last eight bytes: only the middle tells them apart.
    for (std::string_view name :
         {"files_chock_conflicts", "List_devices", "list_devices ", "list-devices", "list_device",
          "list_devicesx", "short", "", "a_name_that_is_longer_than_27b"})
        EXPECT_EQ(table.find(name), nullptr) << name;
    // The same miss through the dispatcher: the text repeats the name as it was sent.
    auto r = call(table, "List_devices", Json::object());
    EXPECT_EQ(r.error(), "Command List_devices not found");
}

// Names must be 8 to 27 bytes long. The refused ones have 7 and 28 bytes, the accepted ones sit
// exactly on the limits, and a repeated name is refused even though its length is fine.
TEST_F(DispatchTest, TableRefusesBadNamesAndDuplicates) {
    auto make = [](std::vector<std::string_view> names) {
        std::vector<Command> c;
        for (auto n : names) c.push_back(command<Mode::sync>(n, [] { return 1; }));
        return CommandTable(std::move(c));
    };
    EXPECT_THROW(make({"seven77"}), std::invalid_argument);
    EXPECT_THROW(make({"twenty_eight_bytes_long_name"}), std::invalid_argument);
    EXPECT_THROW(make({"list_devices", "list_devices"}), std::invalid_argument);
    EXPECT_NO_THROW(make({"eight888", "twenty_seven_bytes_long_nam"}));
}

// Extraction stops at the first input that cannot be read, and its error names that key and the
// command. The inventory is registered, so the add_group rows get past their state and fail on the
// path.
TEST_F(DispatchTest, ExtractionRefusals) {
    auto table = test_table();
    struct Case {
        std::string cmd;
        Json args;
        std::string expected;
    };
    // The cols rows separate three faults: 65536 and -1 are integers out of range (invalid value),
    // 1.5 is not an integer (invalid type), and text is not a number at all.
    const Case cases[] = {
        {"add_group", Json::object(),
         "invalid args `path` for command `add_group`: command add_group missing required key path"},
        {"add_group",
         {{"path", nullptr}},
         "invalid args `path` for command `add_group`: invalid type: null, expected a string"},
        {"set_pcap_dir",
         {{"dir", 5}},
         "invalid args `dir` for command `set_pcap_dir`: invalid type: integer `5`, expected a string"},
        {"resize_pty",
         {{"sessionId", "s"}, {"cols", 65536}, {"rows", 24}},
         "invalid args `cols` for command `resize_pty`: invalid value: integer `65536`, expected u16"},
        {"resize_pty",
         {{"sessionId", "s"}, {"cols", -1}, {"rows", 24}},
         "invalid args `cols` for command `resize_pty`: invalid value: integer `-1`, expected u16"},
        {"resize_pty",
         {{"sessionId", "s"}, {"cols", 1.5}, {"rows", 24}},
         "invalid args `cols` for command `resize_pty`: invalid type: floating point `1.5`, expected u16"},
        // snake_case keys are not the command's keys
        {"resize_pty",
         {{"session_id", "s"}, {"cols", 80}, {"rows", 24}},
         "invalid args `sessionId` for command `resize_pty`: command resize_pty missing required key "
         "sessionId"},
        // a string's content is never echoed: it may be a secret typed in the wrong field
        {"resize_pty",
         {{"sessionId", "s"}, {"cols", "hunter2"}, {"rows", 24}},
         "invalid args `cols` for command `resize_pty`: invalid type: string, expected u16"},
        {"probe_ssh_keys",
         {{"paths", {"a", 3}}},
         "invalid args `paths` for command `probe_ssh_keys`: invalid type: integer `3`, expected a string"},
        {"register_api_session",
         {{"id", "x"}, {"endpoints", Json::array({Json::array({"a"})})}},
         "invalid args `endpoints` for command `register_api_session`: invalid length 1, expected a tuple of "
         "size 2"},
    };
    for (const auto& c : cases) {
        auto r = call(table, c.cmd, c.args);
        ASSERT_FALSE(r.has_value()) << c.cmd << " " << c.args.dump();
        EXPECT_EQ(r.error(), c.expected);
    }
    EXPECT_TRUE(inventory->groups.empty()) << "a refused call must not run the command";
}

// A request line read as the driver reads it: with its array arguments kept as
// text, or, as before, built whole.
struct LineCall {
    // A line that is too deep or does not parse leaves call empty; the test then compares these
    // two fields alone.
    bool too_deep = false;
    std::string error;
    std::optional<IpcCall> call;
};

// The last argument of the parser names the member whose arrays stay text, and an empty name keeps
// none, so one function yields both readings of a line. The line must carry "cmd" as a string,
// because get throws on anything else.
LineCall read_line(std::string_view line, bool arrays_as_text) {
    core::CheckedJson parsed = core::parse_json_checked(line, 64, arrays_as_text ? "args" : "");
    LineCall out{parsed.too_deep, parsed.error, std::nullopt};
    if (parsed.too_deep || parsed.value.is_discarded()) return out;
    IpcCall call;
    call.cmd = parsed.value["cmd"].get<std::string>();
    // A line without "args" leaves the call's arguments at their default, so the missing key is
    // reported by the dispatcher and not here.
    if (auto args = parsed.value.find("args"); args != parsed.value.end()) call.args = std::move(*args);
    // Repeats are reported as pointers from the root of the line, while the dispatcher works from
    // the arguments. Cutting five characters turns "/args/devices" into "/devices"; repeats
    // outside the arguments are left out.
    for (const auto& pointer : parsed.repeated)
        if (pointer.starts_with("/args/")) call.repeated_keys.push_back(pointer.substr(5));
    call.array_texts = std::move(parsed.array_texts);
    out.call = std::move(call);
    return out;
}

// Balanced empty arrays: nested(3) is "[[[]]]".
std::string nested(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// Every request shape answers the same, and hands the command the same values,
// whether its array arguments are read from their text or from the tree.
TEST_F(DispatchTest, ArrayArgumentsReadFromTextAnswerAsTheTree) {
    // Shared between the command and the test, so that the devices themselves can be compared and
    // not just the count in the reply.
    auto received = std::make_shared<std::vector<core::inventory::DeviceInput>>();
    std::vector<Command> c;
    // Takes whatever the reader hands over, repeated ids included, so the reply depends on the
    // reading alone.
    c.push_back(command<Mode::sync>(
        "import_connections",
        [received](std::vector<core::inventory::DeviceInput> devices) {
            *received = std::move(devices);
            return received->size();
        },
        arg<std::vector<core::inventory::DeviceInput>>("devices")));
    c.push_back(command<Mode::sync>(
        "probe_ssh_keys", [](std::vector<std::string> paths) { return Json(paths); },
        arg<std::vector<std::string>>("paths")));
    // An optional list has three outcomes to keep apart: the list itself, null, which answers
    // "none", and a list with a wrong element, which is an error.
    c.push_back(command<Mode::sync>(
        "optional_paths",
        [](std::optional<std::vector<std::string>> paths) { return paths ? Json(*paths) : Json("none"); },
        arg<std::optional<std::vector<std::string>>>("paths")));
    c.push_back(command<Mode::sync>(
        "register_endpoints",
        [](std::vector<std::pair<std::string, std::string>> endpoints) { return Json(endpoints); },
        arg<std::vector<std::pair<std::string, std::string>>>("endpoints")));
    // Takes no list. Given "dir":["/tmp"], the array kept as text must lead to the same refusal as
    // the tree's array.
    c.push_back(command<Mode::sync>(
        "set_pcap_dir", [](std::optional<std::string> dir) { return dir ? Json(*dir) : Json("none"); },
        arg<std::optional<std::string>>("dir")));
    const CommandTable table(std::move(c));

    // Just the fields a device cannot do without; the next one sets the optional ones as well.
    const std::string dev = R"({"id":"r1","host":"10.0.0.1","vendor":"cisco_ios","auth":"ops"})";
    // The tag "b,]\"c" holds a comma, a bracket and an escaped quote inside a string, so a reader
    // that cut the array at those characters without following strings would split the element
    // wrongly.
    const std::string full =
        R"({"id":"r2","host":"h","port":2222,"vendor":"v","group":"Z\u00fcrich/\u6a5f","color":null,)"
        R"("tags":["a","b,]\"c"],"auth":"a","syntax_highlighting":true,"quick_copy_paste":false,)"
        R"("font_family":"Mono","font_size":14,"bold_color":null,"allow_weak_crypto":false,)"
        R"("netbox_id":"17","jump_via":"r1","forward_agent":true})";
    const auto import = [](std::string devices) {
        return R"({"id":1,"cmd":"import_connections","args":{"devices":)" + devices + "}}";
    };
    // No expected answers are listed: the tree's answer is the measure for each line. For the
    // nested lines, the outer object, "args" and the devices array already make three levels, so
    // nested(61) reaches 64 and nested(62) reaches 65, on either side of the 64 given to the
    // parser.
    const std::string lines[] = {
        import("[]"),
        import(" [ ] "),
        import("[" + dev + "," + full + "]"),
        import("[\n  " + dev + " ,\r\n\t" + full + "\n]"),
        // The same element again: the command refuses it, not the reader.
        import("[" + dev + "," + dev + "]"),
        // Not plain: read by the tree's rules, unknown keys skipped, the last of a repeat kept.
        import(R"([{"id":"a","host":"h","vendor":"v","auth":"a","zone":{"x":[1,2]}}])"),
        import(R"([{"id":"a","id":"b","host":"h","vendor":"v","auth":"a"}])"),
        import(R"([{"id":"a","host":"h","vendor":"v","auth":"a","port":1e2}])"),
        import(R"([["r","h",2222,"v",null,"red",["t"],"a"]])"),
        import(R"([{"id":"a","host":"h","vendor":"v","auth":"a","port":65535,"font_size":0}])"),
        // Refused: the first fault in array order, and in key order within an element.
        import(R"([{"host":"h","vendor":"v","auth":"a"}])"),
        import("[" + dev + R"(,{"id":"b","host":"h","vendor":"v","auth":"a","port":65536}])"),
        import("[" + dev + R"(,{"id":"b","host":"h","vendor":"v","auth":"a","port":-1}])"),
        import("[" + dev + R"(,{"id":"b","host":"h","vendor":"v","auth":"a","port":22.0}])"),
        import("[" + dev + R"(,{"id":"b","host":"h","vendor":"v","auth":null}])"),
        import("[" + dev + R"(,{"id":"b","host":"h","vendor":"v","auth":"a","tags":null}])"),
        import("[" + dev + R"(,{"id":"b","host":"h","vendor":"v","auth":"a","tags":["x",1]}])"),
        import("[" + dev + R"(,{"id":"b","host":"h","vendor":"v","auth":"a","port":"22","color":1}])"),
        import("[" + dev + R"(,{"id":"b","host":"h","vendor":"v","auth":"a","forward_agent":"yes"}])"),
        import("[" + dev + R"(,{"id":"b","host":"h","vendor":"v","auth":"a","port":1e400}])"),
        import("[" + dev + ",null]"),
        import("[" + dev + ",[]]"),
        import("[" + dev + ",\"r1\"]"),
        import(R"([{"id":"a","host":")" + std::string(1 << 20, 'h') + R"(","vendor":"v","auth":"a"}])"),
        // Not an array, or no devices at all.
        import("{}"),
        import("\"devices\""),
        import("null"),
        R"({"id":1,"cmd":"import_connections","args":{}})",
        R"({"id":1,"cmd":"import_connections"})",
        // Given twice: the last stands, array or not.
        R"({"cmd":"import_connections","args":{"devices":[)" + dev + R"(],"devices":"x"}})",
        R"({"cmd":"import_connections","args":{"devices":"x","devices":[)" + dev + "]}}",
        R"({"cmd":"import_connections","args":{"devices":[1]},"args":{"devices":[)" + dev + "]}}",
        // Deep nesting, inside the array and around it.
        import("[" + dev + ",{\"zone\":" + nested(57) + "}]"),
        import("[" + dev + ",{\"zone\":" + nested(58) + "}]"),
        import("[" + nested(61) + "]"),
        import("[" + nested(62) + "]"),
        // Not JSON, not UTF-8, cut short.
        import(R"([{"id":"a","host":"h)"
               "\xff"
               R"(","vendor":"v","auth":"a"}])"),
        import(R"([{"id":"a","host":"h)"
               "\xed\xa0\x80"
               R"(","vendor":"v","auth":"a"}])"),
        import(R"([{"id":"a","host":"\ud800","vendor":"v","auth":"a"}])"),
        import("[" + dev + ",]"),
        import("[" + dev),
        // Other lists, and arguments that are no list.
        R"({"cmd":"probe_ssh_keys","args":{"paths":["a","]",""]}})",
        R"({"cmd":"probe_ssh_keys","args":{"paths":["a",3]}})",
        R"({"cmd":"probe_ssh_keys","args":{"paths":[["a"]]}})",
        R"({"cmd":"optional_paths","args":{"paths":["a"]}})",
        R"({"cmd":"optional_paths","args":{"paths":null}})",
        R"({"cmd":"optional_paths","args":{"paths":[null]}})",
        R"({"cmd":"register_endpoints","args":{"endpoints":[["a","1"],["b","2"]]}})",
        R"({"cmd":"register_endpoints","args":{"endpoints":[["a"]]}})",
        R"({"cmd":"set_pcap_dir","args":{"dir":["/tmp"]}})",
        R"({"cmd":"set_pcap_dir","args":{"dir":[]}})",
    };
    for (const std::string& line : lines) {
        // One line holds a host of 1,048,576 characters, so failures print just the start.
        const std::string shown = line.substr(0, 160);
        LineCall tree = read_line(line, false);
        LineCall text = read_line(line, true);
        // The verdict on the line itself has to agree first; a difference here would make
        // comparing the answers pointless.
        EXPECT_EQ(text.too_deep, tree.too_deep) << shown;
        EXPECT_EQ(text.error, tree.error) << shown;
        ASSERT_EQ(text.call.has_value(), tree.call.has_value()) << shown;
        // Both readings refused the line, so there is no call to send.
        if (!tree.call) continue;
        // Sends one call and returns the reply with the devices the command got. All commands in
        // this table are synchronous, so the reply is there before the temporary dispatcher goes
        // away and f.get() does not wait.
        const auto answer = [&](IpcCall call) {
            // A refused call does not touch the list, so without this the devices of an earlier
            // call would be compared again.
            received->clear();
            std::promise<IpcResult> p;
            auto f = p.get_future();
            call.responder = Responder([&p](IpcResult r) { p.set_value(std::move(r)); });
            Dispatcher(table, {&states, &handle, &runtime}).invoke_handler(std::move(call));
            return std::pair{f.get(), *received};
        };
        const auto [tree_reply, tree_devices] = answer(std::move(*tree.call));
        const auto [text_reply, text_devices] = answer(std::move(*text.call));
        EXPECT_EQ(text_reply, tree_reply) << shown;
        EXPECT_EQ(text_devices, tree_devices) << shown;
    }
}

// Covers the other side of the refusals: values on the edge of their range, optional arguments
// left out or null, and a key the command does not know, which is ignored.
TEST_F(DispatchTest, ValuesAndReplies) {
    auto table = test_table();
    struct Case {
        std::string cmd;
        Json args;
        Json expected;
    };
    // The endpoints are spelled with Json::array because the JSON library reads a braced list of
    // pairs that begin with strings as an object: {{"a","1"},{"b","2"}} would become
    // {"a":"1","b":"2"}. Plain braces are enough for lists such as {"a","b"} or {1, 2, 255}.
    const Case cases[] = {
        {"add_group", {{"path", "Core/Spine"}, {"ignored", true}}, nullptr},
        {"set_pcap_dir", Json::object(), "none"},
        {"set_pcap_dir", {{"dir", nullptr}}, "none"},
        {"set_pcap_dir", {{"dir", "/tmp/c"}}, "/tmp/c"},
        {"resize_pty", {{"sessionId", "s"}, {"cols", 65535}, {"rows", 0}}, {65535, 0}},
        {"pcap_packet_bytes", {{"number", 255}}, {1, 2, 255}},
        {"probe_ssh_keys", {{"paths", {"a", "b"}}}, 2},
        {"register_api_session",
         {{"id", "x"}, {"endpoints", Json::array({Json::array({"a", "1"}), Json::array({"b", "2"})})}},
         {"a=1", "b=2"}},
    };
    for (const auto& c : cases) {
        auto r = call(table, c.cmd, c.args);
        ASSERT_TRUE(r.has_value()) << c.cmd << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.cmd;
    }
    // One group for the one add_group row. The unknown "ignored" key left no trace.
    EXPECT_EQ(inventory->groups, std::vector<std::string>{"Core/Spine"});
    // This path is read without trouble and refused by the command itself, so its text arrives
    // unchanged.
    EXPECT_EQ(call(table, "add_group", {{"path", ""}}).error(), "invalid group path '': must be non-empty");
}

// Inputs are read in the order they are declared and the first failure ends the call. When both a
// state object and an argument are missing, that order decides which of them is reported.
TEST_F(DispatchTest, MissingStateIsReportedBeforeArgumentsExceptWhereArgumentsComeFirst) {
    auto table = test_table();
    auto r = call(table, "network_state", Json::object());
    EXPECT_EQ(r.error(), missing_state_text("state", "network_state"));
    EXPECT_THAT(r.error(), HasSubstr("never registered"));

    // set_menu_checked reads its arguments before its state object
    EXPECT_THAT(call(table, "set_menu_checked", Json::object()).error(),
                HasSubstr("invalid args `id` for command `set_menu_checked`"));
    // With both arguments readable, extraction goes on to the state object and fails there.
    EXPECT_EQ(call(table, "set_menu_checked", {{"id", "x"}, {"checked", true}}).error(),
              missing_state_text("menuState", "set_menu_checked"));

    // every other command: state first
    StateRegistry empty;
    // An empty registry and no path: both inputs of add_group are missing, and the state has to
    // win because it is declared first.
    Dispatcher d(table, {&empty, &handle, &runtime});
    std::promise<IpcResult> p;
    d.invoke_handler({"add_group", Json::object(), false, Responder([&](IpcResult x) { p.set_value(x); })});
    // The future may be taken after the call, since the promise keeps a reply that has already
    // arrived.
    EXPECT_EQ(p.get_future().get().error(), missing_state_text("state", "add_group"));
}

// A bytes payload has no keys, so the first argument fails with a text of its own. A command
// without arguments never looks at the payload and runs as usual.
TEST_F(DispatchTest, BytesPayloadIsRefusedForCommandsWithArguments) {
    auto table = test_table();
    EXPECT_EQ(call(table, "add_group", Json::object(), true).error(),
              "invalid args `path` for command `add_group`: command add_group expected a value for key path "
              "but the "
              "IPC call used a bytes payload");
    EXPECT_EQ(call(table, "fast_command", Json::object(), true).value(), "fast");
}

TEST_F(DispatchTest, SyncRepliesBeforeReturningAsyncRepliesLaterAndMayOvertake) {
    // Shared with slow_command, which cannot finish until the test sets this promise.
    auto release = std::make_shared<std::promise<void>>();
    auto table = test_table(release);
    Dispatcher d(table, {&states, &handle, &runtime});

    std::optional<IpcResult> sync_reply;
    // The responder writes a plain local without a lock. That works because a synchronous command
    // replies on this thread, before invoke_handler returns.
    d.invoke_handler(
        {"set_pcap_dir", Json::object(), false, Responder([&](IpcResult r) { sync_reply = r; })});
    ASSERT_TRUE(sync_reply.has_value()) << "a synchronous command replies before the handler returns";

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> order;
    // Called from runtime threads, hence the lock around order. Both commands answer with text, so
    // the reply is read without a check for an error.
    auto record = [&](IpcResult r) {
        std::lock_guard lock(m);
        order.push_back(r->get<std::string>());
        // Notified while the lock is held: the waiting test cannot go on, and so cannot leave and
        // destroy the condition variable, before this call is done.
        cv.notify_all();
    };
    ASSERT_TRUE(d.invoke_handler({"slow_command", Json::object(), false, Responder(record)}));
    ASSERT_TRUE(d.invoke_handler({"fast_command", Json::object(), false, Responder(record)}));
    {
        std::unique_lock lock(m);
        // slow_command is still held back, so the first entry must come from the command that was
        // sent second. Releasing before this wait would leave the order to chance.
        cv.wait(lock, [&] { return order.size() == 1; });
    }
    // Lets the polling loop of slow_command end at its next check.
    release->set_value();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

// Takes the three ways a call could be answered twice or not at all: a command that throws, a
// second reply, and a responder dropped without any reply.
TEST_F(DispatchTest, ExactlyOneReply) {
    auto table = test_table();
    // A command that throws still answers once, with an error.
    EXPECT_EQ(call(table, "throws_midway", Json::object()).error(), "internal error: boom");

    int replies = 0;
    {
        // The inner scope destroys the responder before the count is checked, so a reply added by
        // its destructor would be counted too.
        Responder r([&](IpcResult) { ++replies; });
        r.reply(Json(1));
        r.reply(Json(2));
    }
    EXPECT_EQ(replies, 1);
    std::optional<IpcResult> dropped;
    {
        // No reply is made here: leaving the scope must produce an error by itself, so that a
        // caller is not left waiting.
        Responder r([&](IpcResult x) { dropped = x; });
    }
    ASSERT_TRUE(dropped.has_value()) << "a call dropped unanswered still gets its one reply";
    EXPECT_FALSE(dropped->has_value());
}

// A listing that writes its own text, as the device list does.
struct Numbers {
    // Both forms are built from this list, which keeps json_text and the tree made by to_json
    // equal.
    std::vector<int> values;
    std::string json_text() const { return Json(values).dump(); }
};
// Lets the JSON library build the tree for a sink that takes no text.
void to_json(Json& out, const Numbers& n) {
    out = n.values;
}

// A sink that takes text gets the value's own text and no tree; any other
// sink, and every error, goes the usual way.
TEST_F(DispatchTest, ValuesThatWriteTheirOwnTextReachATextSinkAsText) {
    std::vector<Command> c;
    c.push_back(command<Mode::async>(
        "list_numbers",
        [](bool fail) -> asio::awaitable<std::expected<Numbers, std::string>> {
            if (fail) co_return std::unexpected(std::string("no numbers"));
            co_return Numbers{{1, 2, 3}};
        },
        arg<bool>("fail")));
    c.push_back(command<Mode::sync>("list_numbers_now", [] { return Numbers{{4}}; }));
    const CommandTable table(std::move(c));
    Dispatcher d(table, {&states, &handle, &runtime});

    // The responder sets one of the two, so a test can tell which way the reply went.
    struct Reply {
        std::optional<IpcResult> value;
        std::optional<std::string> text;
    };
    // Sends one call with or without a text callback and waits for whichever callback fires. Both
    // callbacks refer to the local promise, so the wait before returning is needed; a second
    // callback would also throw, because the promise can be set just once.
    const auto send = [&](std::string cmd, Json args, bool with_text) {
        auto reply = std::make_shared<Reply>();
        std::promise<void> done;
        auto f = done.get_future();
        auto fn = [reply, &done](IpcResult r) {
            reply->value = std::move(r);
            done.set_value();
        };
        auto text = [reply, &done](std::string t) {
            reply->text = std::move(t);
            done.set_value();
        };
        EXPECT_TRUE(d.invoke_handler(
            {std::move(cmd), std::move(args), false, with_text ? Responder(fn, text) : Responder(fn)}));
        f.get();
        return *reply;
    };

    // The text sink gets the value's own text and the tree callback stays silent, for an
    // asynchronous command here and for a synchronous one further down.
    auto r = send("list_numbers", {{"fail", false}}, true);
    EXPECT_EQ(r.text, "[1,2,3]");
    EXPECT_FALSE(r.value.has_value());
    r = send("list_numbers", {{"fail", false}}, false);
    EXPECT_EQ(r.value, IpcResult(Json::array({1, 2, 3})));
    // An error has no text of its own, so it goes to the ordinary callback even though a text
    // callback is present.
    r = send("list_numbers", {{"fail", true}}, true);
    EXPECT_EQ(r.value, IpcResult(std::unexpected("no numbers")));
    EXPECT_FALSE(r.text.has_value());
    r = send("list_numbers_now", Json::object(), true);
    EXPECT_EQ(r.text, "[4]");
    r = send("list_numbers_now", Json::object(), false);
    EXPECT_EQ(r.value, IpcResult(Json::array({4})));

    // A text reply is still the one reply: the dropped responder adds none.
    int replies = 0;
    {
        Responder only([&](IpcResult) { ++replies; }, [&](std::string) { ++replies; });
        // Uses up the responder: neither the reply after it nor the destructor may reach a
        // callback, and both callbacks count into the same variable.
        only.reply_text("[]");
        only.reply(Json(1));
    }
    EXPECT_EQ(replies, 1);
}

// The inputs appear in the order they are read, so for this command the state object comes last.
// Strings are listed as "text" and booleans as "flag", while a state object is listed under its
// state_name.
TEST_F(DispatchTest, ListingNamesKeysKindsAndModes) {
    auto listing = test_table().listing();
    auto it = std::find_if(listing.begin(), listing.end(),
                           [](const Json& c) { return c["name"] == "set_menu_checked"; });
    // Stops here if the command is not listed, since the lines below dereference the iterator.
    ASSERT_NE(it, listing.end());
    EXPECT_EQ((*it)["mode"], "sync");
    EXPECT_EQ((*it)["inputs"], Json::parse(R"([
        {"source":"arg","key":"id","kind":"text","optional":false},
        {"source":"arg","key":"checked","kind":"flag","optional":false},
        {"source":"state","key":"menuState","kind":"MenuState","optional":false}])"));
}

// ---- the headless driver's reply lines ----

using namespace std::string_literals;

// Text a JSON writer must carry exactly, or replace as the library does.
const std::string reply_line_hostile[] = {
    "",
    "quote \" backslash \\ slash /",
    "controls \b\t\n\f\r \x01\x1f\x7f nul \0 end"s,
    "line separators \u2028 \u2029 and emoji \U0001F680",
    "invalid \xff\xfe, cut \xe2\x82, overlong \xc0\xaf, surrogate \xed\xa0\x80",
    std::string(70000, 'x') + "\"" + std::string(9, '\\'),
};

// The pieces the driver writes for a value that writes its own text.
template <class T>
std::string reply_line_written(const Json& id, const T& value) {
    // The tail brings the line break with it. reply_line returns the line without one, so the
    // comparisons add "\n" to the tree's side.
    return ok_line_head(id) + value.json_text() + std::string(ok_line_tail);
}

// The line written from the rows or the body is the line the tree gave.
TEST(ReplyLine, WrittenTextIsTheTreesLine) {
    // The id is echoed whatever JSON it is: a number, null, an array, or text whose invalid byte
    // must be replaced the same way in both writers.
    const Json ids[] = {Json(7), Json(nullptr), Json("id \" \u2028 \xff"), Json::array({1, "two"})};
    core::inventory::DeviceRows rows;
    std::vector<api_sessions::ApiResponseWire> wires;
    // Puts the same text into the free-text fields of a row and into the body and header names and
    // values of a response, so a field written without escaping would show up as a difference.
    for (const auto& text : reply_line_hostile) {
        core::inventory::DeviceMeta row;
        row.id = text;
        row.host = text;
        row.vendor = "junos";
        row.group = text;
        row.tags = {text, ""};
        row.auth = text;
        row.syntax_highlighting = true;
        row.jump_via = text;
        rows.rows.push_back(row);
        // The flag is true just for the text of 70,010 bytes, so both of its values are written.
        // The second header has the hostile text as its name.
        wires.push_back({200, text, text.size() > 1000, {{"x-value", text}, {text, ""}}});
    }
    for (const auto& id : ids) {
        EXPECT_EQ(reply_line_written(id, rows), reply_line(id, Json(rows)) + "\n") << id.dump();
        // Without rows the text must still be an empty array, not nothing.
        EXPECT_EQ(reply_line_written(id, core::inventory::DeviceRows{}),
                  reply_line(id, Json::array()) + "\n");
        for (const auto& wire : wires)
            EXPECT_EQ(reply_line_written(id, wire), reply_line(id, Json(wire)) + "\n")
                << wire.body.substr(0, 40);
    }
}

// A folder listing: every hostile name as the path, the parent, an entry name
// and a link target, with the number edges and the missing values.
TEST(ReplyLine, ListingTextIsTheTreesLine) {
    using files::EntryKind;
    using files::FileEntry;
    // Both values are optional, because an entry without a size or a time has to be written as the
    // tree writes it.
    struct SizeAndTime {
        std::optional<std::uint64_t> size;
        std::optional<std::int64_t> mtime;
    };
    // The edges of both types: no value, zero, the largest unsigned 64-bit size, the smallest and
    // largest signed 64-bit times, and 1u << 31, which no longer fits a signed 32-bit number.
    const SizeAndTime numbers[] = {
        {std::nullopt, std::nullopt},
        {0, 0},
        {std::numeric_limits<std::uint64_t>::max(), -1},
        {9, std::numeric_limits<std::int64_t>::min()},
        {1u << 31, std::numeric_limits<std::int64_t>::max()},
    };
    const EntryKind kinds[] = {EntryKind::file, EntryKind::dir, EntryKind::symlink, EntryKind::other};
    std::vector<files::DirListing> listings;
    // Collects the entries of all listings into one long list, with no parent and with the flag
    // set, where the single listings have a parent and the flag cleared.
    files::DirListing all{"/", std::nullopt, {}, true};
    // Keeps counting across the texts. With five number pairs and four kinds, the pairing shifts
    // by one from listing to listing, so the 30 entries cover all 20 combinations.
    std::size_t n = 0;
    for (const auto& text : reply_line_hostile) {
        files::DirListing one{text, text, {}, false};
        for (const auto& num : numbers) {
            // Decides whether the permissions and the link target are present, independent of the
            // entry's kind: an even n gives them to plain files as well as to symlinks.
            // Multiplying by octal 0111 repeats a digit for owner, group and others, so n = 6
            // gives 0666.
            const bool link = n % 2 == 0;
            FileEntry entry{text,
                            kinds[n % std::size(kinds)],
                            num.size,
                            num.mtime,
                            link ? std::optional<std::string>(files::perms_of_mode(n * 0111)) : std::nullopt,
                            link ? std::optional<std::string>(text) : std::nullopt};
            // Copied here before the next line moves it; the other way round this listing would
            // get an emptied entry.
            one.entries.push_back(entry);
            all.entries.push_back(std::move(entry));
            ++n;
        }
        listings.push_back(std::move(one));
    }
    listings.push_back(std::move(all));
    // A listing left at its defaults, with no entries.
    listings.push_back(files::DirListing{});
    for (const auto& id : {Json(7), Json("id \xff")})
        for (const auto& listing : listings)
            EXPECT_EQ(reply_line_written(id, listing), reply_line(id, files::to_json(listing)) + "\n")
                << listing.path.substr(0, 40) << " with " << listing.entries.size() << " entries";
}

// Non-ASCII characters such as U+2028 go out as they are instead of as escapes. In an error the
// quotes are escaped and the invalid byte 0xff becomes the replacement character, the bytes EF BF
// BD, so the line stays valid UTF-8.
TEST(ReplyLine, ErrorsAndValues) {
    EXPECT_EQ(reply_line(Json(3), Json::object({{"a", "\u2028"}})), "{\"id\":3,\"ok\":{\"a\":\"\u2028\"}}");
    EXPECT_EQ(reply_line(Json(nullptr), std::unexpected(std::string("bad \"x\" \xff"))),
              "{\"id\":null,\"err\":\"bad \\\"x\\\" \xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace corvane::app

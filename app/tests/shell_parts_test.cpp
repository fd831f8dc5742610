// Quit confirmation, menu, deep links, network state and the font order: the
// application side of the desktop shell, without a window.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <mutex>

#include "app/commands.hpp"
#include "app/deep_link.hpp"
#include "app/exit_state.hpp"
#include "app/fonts.hpp"
#include "app/menu.hpp"
#include "app/network.hpp"
#include "app/tests/recorded_events.hpp"
#include "rt/mutex.hpp"

namespace corvane::app {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// One call through a table, synchronous or not, to its reply.
IpcResult call(const CommandTable& table, DispatchContext ctx, std::string_view name,
               Json args = Json::object()) {
    // The reply may arrive on this thread or on one of the runtime's threads, and the promise
    // carries it across in both cases.
    std::promise<IpcResult> reply;
    IpcCall c;
    c.cmd = std::string(name);
    c.args = std::move(args);
    // The lambda refers to the local promise, so this function must not return before the reply
    // has come when a command was found. A second reply would make set_value throw.
    c.responder = Responder([&](IpcResult r) { reply.set_value(std::move(r)); });
    if (!Dispatcher(table, ctx).invoke_handler(std::move(c)))
        return std::unexpected(unknown_command_text(name));
    // This blocks until the responder runs. A command that never answers hangs the test here,
    // because the promise lives in this frame and is not destroyed while waiting. An unknown
    // command has already returned above, as no reply would follow.
    return reply.get_future().get();
}

// ---- quit ----

// A session table as the quit check sees it: entries with a closed flag behind an
// async lock that may be held by a task at the moment of the request.
struct StandInSessions final : OpenWork {
    // Uses try_lock so that the quit check does not wait for a task that holds the table. If the
    // lock is taken the contents are unknown, and the answer is the cautious one: work is open.
    bool has_open_work() const override {
        auto guard = lock.try_lock();
        if (!guard) return true;
        for (bool closed : sessions)
            if (!closed) return true;
        return false;
    }
    // Mutable because the const query above has to take the lock.
    mutable rt::Mutex lock;
    // An entry of true is a session that has ended and false is one still running, so {true,
    // false} counts as open work and {true, true} does not.
    std::vector<bool> sessions;  // closed flags
};

TEST(QuitCheck, HoldsBackWhileWorkIsOpen) {
    struct Case {
        const char* what;
        std::vector<bool> sessions;
        bool table_locked;
        bool confirmed;
        bool blocks;
    } cases[] = {
        {"nothing open", {}, false, false, false},
        {"a running session", {false}, false, false, true},
        {"only ended sessions", {true, true}, false, false, false},
        {"ended and running", {true, false}, false, false, true},
        {"the table's lock is held", {}, true, false, true},
        {"confirmed, session still running", {false}, false, true, false},
    };
    // Fresh state objects for every case keep a recorded consent or a held lock from leaking into
    // the next one.
    for (const auto& c : cases) {
        StateRegistry states;
        auto exit = std::make_shared<ExitState>();
        exit->confirmed = c.confirmed;
        states.manage(exit);
        auto work = std::make_shared<OpenWorkRegistry>();
        auto table = std::make_shared<StandInSessions>();
        table->sessions = c.sessions;
        work->add(table);
        states.manage(work);
        // Declared outside the if so that the guard lives until the end of the iteration. Inside
        // it, the lock would be released before should_block_exit looks at the table.
        std::optional<rt::MutexGuard> held;
        if (c.table_locked) held = table->lock.try_lock();
        EXPECT_EQ(should_block_exit(states), c.blocks) << c.what;
    }
}

TEST(QuitCheck, MissingStateObjectsCountAsNothingOpen) {
    StateRegistry states;
    // Without an ExitState there is no consent to read, and without an OpenWorkRegistry there is
    // nothing to ask. The check has to cope with both being absent and let the exit through.
    EXPECT_FALSE(should_block_exit(states));
}

TEST(QuitCheck, ConfirmQuitRecordsConsentAndExitsWithZero) {
    test_support::Recorded events;
    std::vector<int> exits;
    // The exit callback records the code and does not end the process, so the test can go on and
    // look at the state afterwards.
    AppHandle app_handle(events, [&](int code) { exits.push_back(code); });
    StateRegistry states;
    auto exit = std::make_shared<ExitState>();
    states.manage(exit);
    auto work = std::make_shared<OpenWorkRegistry>();
    auto table = std::make_shared<StandInSessions>();
    table->sessions = {false};
    work->add(table);
    states.manage(work);
    rt::Runtime runtime(1, 1);
    // Shows that the open session really holds the exit back beforehand. The session stays open
    // through the whole test, so the change to false at the end can come just from the recorded
    // consent.
    ASSERT_TRUE(should_block_exit(states));
    auto reply = call(command_table(), {&states, &app_handle, &runtime}, "confirm_quit");
    EXPECT_EQ(reply, IpcResult(Json(nullptr)));
    EXPECT_TRUE(exit->confirmed.load());
    EXPECT_THAT(exits, ElementsAre(0));
    EXPECT_FALSE(should_block_exit(states));
}

// ---- menu ----

struct FakeCheck final : shell::CheckItem {
    // A refusal returns before anything changes, so sets counts successful changes and value keeps
    // its last accepted state.
    std::expected<void, std::string> set_checked(bool c) override {
        if (refuse) return std::unexpected(std::string("the toolkit refused"));
        value = c;
        ++sets;
        return {};
    }
    bool checked() const override { return value; }
    bool value = false;
    bool refuse = false;
    int sets = 0;
};

// Runs the real menu installation against a builder that draws nothing: it keeps the requested
// layout and hands back two fake check items under their menu ids. Tests can then look at the
// layout, or drive the resulting state and watch the fakes.
struct InstalledMenu {
    std::vector<shell::MenuSpec> layout;
    std::shared_ptr<FakeCheck> button = std::make_shared<FakeCheck>();
    std::shared_ptr<FakeCheck> broadcast = std::make_shared<FakeCheck>();
    MenuState state;

    InstalledMenu() {
        auto s = menu::install([this](const std::vector<shell::MenuSpec>& menus) {
            layout = menus;
            return std::vector<std::pair<std::string, std::shared_ptr<shell::CheckItem>>>{
                {"view-button-bar", button}, {"view-broadcast-bar", broadcast}};
        });
        // The result is dereferenced unchecked, so this fixture relies on the installation having
        // succeeded.
        state = *s;
    }
};

TEST(NativeMenu, LayoutHasTheProgramItemsInOrder) {
    InstalledMenu m;
    std::vector<std::string> bar;
    std::vector<std::tuple<std::string, std::string, std::string>> items;
    // Items with an empty id are left out of the comparison, while every menu's label is kept.
    // That is why "Edit" appears in the bar but adds nothing to the expected items.
    for (const auto& menu : m.layout) {
        bar.push_back(menu.label);
        for (const auto& item : menu.items)
            if (!item.id.empty()) items.emplace_back(item.id, item.label, item.accelerator);
    }
    EXPECT_THAT(bar, ElementsAre("Corvane", "Edit", "View", "Window"));
    EXPECT_THAT(items,
                ElementsAre(std::tuple("app-about", "About Corvane", ""),
                            std::tuple("app-settings", "Settings\u2026", ""),
                            std::tuple("app-quit", "Quit", "<Control><Shift>q"),
                            std::tuple("view-button-bar", "Button Bar", ""),
                            std::tuple("view-broadcast-bar", "Broadcast Input", ""),
                            std::tuple("view-clear-terminal", "Clear Terminal", "<Control><Shift>k"),
                            std::tuple("window-jump-to-session", "Jump to Session\u2026", "<Control>k"),
                            std::tuple("window-sort-tabs", "Sort Tabs Alphabetically", "")));
}

TEST(NativeMenu, ClicksBecomeEventsOnlyForProgramItems) {
    test_support::Recorded events;
    std::vector<int> exits;
    AppHandle app_handle(events, [&exits](int code) { exits.push_back(code); });
    // Ids are matched exactly. The first seven each give one event. The other five, which differ
    // by case, are cut short, lack the prefix or are empty, give nothing. The real quit id is left
    // out because it requests an exit.
    for (const char* id : {"app-about", "app-settings", "view-button-bar", "view-broadcast-bar",
                           "view-clear-terminal", "window-jump-to-session", "window-sort-tabs",
                           "View-Button-Bar", "view-button", "quit", "App-Quit", ""})
        menu::forward_menu_event(app_handle, id);
    std::vector<std::string> names;
    for (auto& [name, payload] : events.snapshot()) {
        names.push_back(name);
        EXPECT_EQ(payload, Json(nullptr));
    }
    EXPECT_THAT(names, ElementsAre("menu:about", "menu:settings", "menu:toggle-button-bar",
                                   "menu:toggle-broadcast-bar", "menu:clear-terminal", "menu:jump-to-session",
                                   "menu:sort-tabs"));
    // "quit" and "App-Quit" come close to the real quit id, so this makes sure that neither ends
    // the program.
    EXPECT_TRUE(exits.empty());
}

TEST(NativeMenu, QuitAsksToExitThroughTheQuitQuestion) {
    test_support::Recorded events;
    std::vector<int> exits;
    AppHandle app_handle(events, [&exits](int code) { exits.push_back(code); });
    menu::forward_menu_event(app_handle, "app-quit");
    // The exit request is the one a window close makes: held back, with the quit
    // question, while sessions are open.
    EXPECT_THAT(exits, ElementsAre(0));
    // Unlike the other program items, quit is not announced as a menu event; the exit request is
    // its whole effect.
    EXPECT_TRUE(events.snapshot().empty());
}

TEST(NativeMenu, SetMenuCheckedTouchesOnlyTheTwoCheckItems) {
    InstalledMenu m;
    StateRegistry states;
    // The registry gets a copy of the menu state, but the check items are held by shared pointer,
    // so changes made through the command show up in m.button and m.broadcast.
    states.manage(std::make_shared<MenuState>(m.state));
    test_support::Recorded events;
    AppHandle app_handle(events, [](int) {});
    rt::Runtime runtime(1, 1);
    DispatchContext ctx{&states, &app_handle, &runtime};
    auto set = [&](Json args) { return call(command_table(), ctx, "set_menu_checked", std::move(args)); };

    EXPECT_EQ(set({{"id", "view-button-bar"}, {"checked", true}}), IpcResult(Json(nullptr)));
    EXPECT_TRUE(m.button->value);
    EXPECT_EQ(set({{"id", "view-broadcast-bar"}, {"checked", true}}), IpcResult(Json(nullptr)));
    EXPECT_EQ(set({{"id", "view-button-bar"}, {"checked", false}}), IpcResult(Json(nullptr)));
    EXPECT_FALSE(m.button->value);
    EXPECT_TRUE(m.broadcast->value);
    // A program item without a check mark, a shortened id and one in the wrong case are answered
    // with success and otherwise ignored, so the caller gets no error for them.
    for (const char* id : {"view-clear-terminal", "view-button", "VIEW-BUTTON-BAR"})
        EXPECT_EQ(set({{"id", id}, {"checked", true}}), IpcResult(Json(nullptr))) << id;
    // The three are button on, broadcast on and button off. A higher count would mean that one of
    // the ignored ids reached a check item.
    EXPECT_EQ(m.button->sets + m.broadcast->sets, 3);
    // From here on the fake fails, and its text must reach the caller unchanged as the command's
    // error.
    m.button->refuse = true;
    EXPECT_EQ(set({{"id", "view-button-bar"}, {"checked", true}}),
              IpcResult(std::unexpected("the toolkit refused")));
}

TEST(NativeMenu, SetMenuCheckedReadsItsArgumentsBeforeItsState) {
    StateRegistry states;  // no MenuState
    test_support::Recorded events;
    AppHandle app_handle(events, [](int) {});
    rt::Runtime runtime(1, 1);
    // This call has two things wrong, a missing id and no MenuState. The error names the id, which
    // shows that arguments are read before the state is looked up.
    auto reply =
        call(command_table(), {&states, &app_handle, &runtime}, "set_menu_checked", {{"checked", true}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(
        reply.error(),
        "invalid args `id` for command `set_menu_checked`: command set_menu_checked missing required key id");
    // With complete arguments the same registry now gives the missing state error.
    reply = call(command_table(), {&states, &app_handle, &runtime}, "set_menu_checked",
                 {{"id", "view-button-bar"}, {"checked", true}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), missing_state_text("menuState", "set_menu_checked"));
}

// ---- deep links ----

TEST(DeepLinks, OnlyOwnSchemeUrlsAreForwarded) {
    struct Case {
        const char* arg;
        std::optional<std::string> url;
    } cases[] = {
        {"corvane://auth/callback?code=abc", "corvane://auth/callback?code=abc"},
        {"CORVANE://Auth/Callback", "corvane://Auth/Callback"},
        {"Corvane:signin", "corvane:signin"},
        {"  corvane://x\n", "corvane://x"},
        {"corvane://a b", "corvane://a%20b"},
        {"https://corvane.app/", std::nullopt},
        {"corvanex://nope", std::nullopt},
        {"corvane-app://localhost/", std::nullopt},
        {"/home/me/corvane://x", std::nullopt},
        {"corvane", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(own_scheme_url(c.arg), c.url) << c.arg;
}

TEST(DeepLinks, SecondStartPresentsTheWindowAndEmitsOneEventPerUrlInOrder) {
    test_support::Recorded events;
    AppHandle app_handle(events, [](int) {});
    int presented = 0;
    // A second start without any arguments still brings the window forward, and emits nothing.
    on_second_instance(app_handle, {}, [&] { ++presented; });
    EXPECT_EQ(presented, 1);
    EXPECT_TRUE(events.snapshot().empty());

    // The program path and the https address are dropped by the scheme rule, and the two remaining
    // URLs are sent separately, each in an array of one. The second arrives with its scheme in
    // lowercase.
    on_second_instance(app_handle,
                       {"/usr/bin/corvane", "corvane://one", "https://x.example", "CORVANE://two"},
                       [&] { ++presented; });
    EXPECT_EQ(presented, 2);
    EXPECT_THAT(events.snapshot(),
                ElementsAre(Pair(std::string(deep_link_event), Json::array({"corvane://one"})),
                            Pair(std::string(deep_link_event), Json::array({"corvane://two"}))));
}

TEST(DeepLinks, ListenerStartsOneTaskPerUrlAndIgnoresMalformedPayloads) {
    DeepLinkListener listener;
    std::mutex mutex;
    std::vector<std::string> seen;
    // The URL is taken by value so that the coroutine owns it. The captures, by contrast, are read
    // through the lambda object, which therefore has to live until its tasks are done.
    listener.add_consumer([&](std::string url) -> asio::awaitable<void> {
        std::lock_guard lock(mutex);
        seen.push_back(url);
        co_return;
    });
    asio::io_context io;
    listener.on_event(Json::array({"corvane://a", "corvane://b", "corvane://c"}), io.get_executor());
    listener.on_event(Json("corvane://not-an-array"), io.get_executor());
    listener.on_event(Json::array({"corvane://d", 5}), io.get_executor());
    // The io_context has not been run until now, so this is where the queued tasks do their work,
    // and it returns once none are left.
    io.run();
    // The URLs are handled by separate tasks whose order is not part of what is tested, so the
    // results are sorted before comparing.
    std::sort(seen.begin(), seen.end());
    EXPECT_THAT(seen, ElementsAre("corvane://a", "corvane://b", "corvane://c"));
}

// ---- network state ----

TEST(NetworkState, ReportsConnectedAndNeverEmits) {
    StateRegistry states;
    test_support::Recorded events;
    AppHandle app_handle(events, [](int) {});
    rt::Runtime runtime(2, 1);
    network::install(app_handle, states, runtime.executor());
    EXPECT_EQ(call(command_table(), {&states, &app_handle, &runtime}, "network_state"),
              IpcResult(Json("connected")));
    // The runtime is shut down before the events are read, so the check also covers what its tasks
    // did up to that point.
    runtime.shutdown();
    EXPECT_TRUE(events.snapshot().empty());
}

TEST(NetworkState, WithoutTheWatcherTheCommandNamesTheMissingState) {
    StateRegistry states;
    test_support::Recorded events;
    AppHandle app_handle(events, [](int) {});
    rt::Runtime runtime(1, 1);
    // Nothing was installed into the registry here, so the command answers with an error and does
    // not guess a connection state.
    EXPECT_EQ(call(command_table(), {&states, &app_handle, &runtime}, "network_state"),
              IpcResult(std::unexpected(missing_state_text("state", "network_state"))));
}

TEST(NetworkState, ForwardsChangesWithTheLatestValueAndEndsWhenClosed) {
    test_support::Recorded events;
    AppHandle app_handle(events, [](int) {});
    asio::io_context io;
    auto [sender, receiver] = rt::Watch<NetworkState>::channel(NetworkState::connected);
    // The future both shows that the forwarder ended and carries any exception out of it, which
    // get() rethrows below.
    auto done = asio::co_spawn(io, forward_network_state(receiver, app_handle), asio::use_future);
    // poll() runs what is ready and returns, which leaves the forwarder suspended. The starting
    // value, connected, is not sent as an event.
    io.poll();  // the forwarder now waits for a change
    sender.send(NetworkState::disconnected);
    io.poll();
    // Two changes before the forwarder runs again: one event with the latest value.
    sender.send(NetworkState::connected);
    sender.send(NetworkState::disconnected);
    { auto closed = std::move(sender); }
    // The sender was moved into a scope that has ended, which closed the channel. The change still
    // pending at that moment must be delivered before the forwarder finishes.
    io.run();
    done.get();
    // The short return to connected is lost because the channel keeps just the newest value. The
    // second event repeats disconnected, so a change is forwarded even when its value equals the
    // one sent last.
    EXPECT_THAT(events.snapshot(),
                ElementsAre(Pair(std::string(network_changed_event), Json{{"state", "disconnected"}}),
                            Pair(std::string(network_changed_event), Json{{"state", "disconnected"}})));
}

// ---- fonts ----

TEST(FontOrder, CleansDeduplicatesAndOrdersByLowercaseCodePoints) {
    // Names that differ by case are separate families and both stay. They lower to the same text,
    // so their bytes decide, and "F" (0x46) comes before "f" (0x66).
    EXPECT_THAT(fonts::dedupe_and_sort({"ubuntu mono", "Fira Code", "fira code", "Cascadia Mono"}),
                ElementsAre("Cascadia Mono", "Fira Code", "fira code", "ubuntu mono"));
    // The order follows code points and not a language's alphabet. The accented capital lowers to
    // U+00E9, which lies above "z" at U+007A, so that name comes after "Zeta Mono".
    EXPECT_THAT(fonts::dedupe_and_sort({"Zeta Mono", "\u00c9cran Mono", "Ecran Mono"}),
                ElementsAre("Ecran Mono", "Zeta Mono", "\u00c9cran Mono"));
    // Exact repeats collapse to one entry. The remaining two are again equal in lowercase, and "V"
    // sorts before "v".
    EXPECT_THAT(fonts::dedupe_and_sort({"Dejavu Sans Mono", "DejaVu Sans Mono", "DejaVu Sans Mono"}),
                ElementsAre("DejaVu Sans Mono", "Dejavu Sans Mono"));
    // Unicode white space (an ideographic space, a no-break space) is trimmed; blanks go.
    EXPECT_THAT(fonts::dedupe_and_sort(
                    {"\u3000Padded Mono\u00a0", " \t ", "", "Noto Sans Mono CJK", "Noto Sans Mono"}),
                ElementsAre("Noto Sans Mono", "Noto Sans Mono CJK", "Padded Mono"));
    // Full lowercase mapping: a word-final capital sigma lowers to the final form, so
    // both names lower to the same text and the bytes of the names decide.
    EXPECT_THAT(fonts::dedupe_and_sort({"\u03b1\u03c2", "\u0391\u03a3"}),
                ElementsAre("\u0391\u03a3", "\u03b1\u03c2"));
}

TEST(FontOrder, KeepsTheFirstFamilyOfEachFixedPitchFace) {
    // The first face offers two names and gives just "Iosevka", which the second face repeats
    // without adding an entry. Arial is not fixed pitch, and a face with no names must be skipped
    // before its first name is read.
    std::vector<fonts::Face> faces = {
        {true, {"Iosevka", "Iosevka Term"}},
        {true, {"Iosevka"}},
        {false, {"Arial"}},
        {true, {}},
    };
    EXPECT_THAT(fonts::monospace_families(faces), ElementsAre("Iosevka"));
}

}  // namespace
}  // namespace corvane::app

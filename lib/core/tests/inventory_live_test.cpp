/*
 * Runs the loading, editing and saving of the inventory against real files in temporary folders.
 * Loading turns a path into a state that is either ready, with a document, or carries an error
 * text; LiveInventory keeps such a state together with the path and the stamp of the file it came
 * from. Reads are answered from memory, an edit first takes in what changed on disk and then
 * writes, and a reload happens on request. Failed edits must leave document and file untouched, so
 * both are compared byte for byte. run() drives the coroutines to their end, so steps happen in
 * the order written.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/inventory/live.hpp"
#include "core/inventory/loader.hpp"
#include "core/inventory/mutator.hpp"
#include "core/try.hpp"
#include "test_support.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::core::inventory {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::read_file;
using corvane::testing::Succeeds;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

template <class T>
T run(asio::awaitable<T> work) {
    // Blocks until the coroutine is done: io.run() returns when no work is left, so the locals
    // captured by reference outlive the coroutine. The optional holds the result because T need
    // not be default-constructible.
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); }, asio::detached);
    io.run();
    return std::move(*out);
}

void run(asio::awaitable<void> work) {
    asio::io_context io;
    asio::co_spawn(io, std::move(work), asio::detached);
    io.run();
}

// The odd spacing and the comments are the point: render() and the file are compared with this
// text, so a load or an edit that reformatted the document would be seen.
constexpr std::string_view valid_file = R"(# kept
[auth.lab]
username = "u"   # odd spacing
secret = { backend = "prompt" }

[[device]]
id = "r1"
host = "192.0.2.1"
vendor = "junos"
auth = "lab"
)";

TEST(InventoryStartup, LoadInitialState) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<fs::path()> prepare;
        std::optional<std::string> failure;  // none: ready
    };
    // A row's file is made when the loop calls prepare, while the expected messages are built here
    // from paths alone. A missing file counts as ready. ok.toml is loaded again after the loop, so
    // its row has to stay.
    const std::vector<Case> cases = {
        {"missing file", [&] { return dir / "absent.toml"; }, std::nullopt},
        {"valid file",
         [&] {
             write_file(dir / "ok.toml", std::string(valid_file));
             return dir / "ok.toml";
         },
         std::nullopt},
        {"a folder", [&] { return dir.path(); },
         "io error reading " + dir.path().string() + ": Is a directory"},
        {"a named pipe must not hang start-up",
         [&] {
             ::mkfifo((dir / "fifo.toml").c_str(), 0600);
             // Nothing opens the writing end, so an ordinary blocking open for reading would never
             // return.
             return dir / "fifo.toml";
         },
         "io error reading " + (dir / "fifo.toml").string() + ": not a regular file"},
        {"not UTF-8",
         [&] {
             // 0xe9 is é in Latin-1. In UTF-8 it would begin a three-byte sequence, and the
             // newline after it can't continue one.
             write_file(dir / "latin1.toml", "# caf\xe9\n");
             return dir / "latin1.toml";
         },
         "io error reading " + (dir / "latin1.toml").string() + ": stream did not contain valid UTF-8"},
        {"refused by the loader",
         [&] {
             write_file(dir / "bad.toml",
                        "[[device]]\nid = \"a\"\nhost = \"h\"\nvendor = \"junos\"\nauth = \"nope\"\n");
             return dir / "bad.toml";
         },
         "device 'a' references unknown auth profile 'nope'"},
        {"a symbolic link to /dev/zero",
         [&] {
             // The link is followed, and what it leads to is a character device that never runs
             // dry and reports a size of 0, so a check of the size alone would let it through.
             fs::create_symlink("/dev/zero", dir / "zero.toml");
             return dir / "zero.toml";
         },
         "io error reading " + (dir / "zero.toml").string() + ": not a regular file"},
        {"nested 60,000 tables deep",
         [&] {
             // Starts with one key and adds 59,999 more, for 60,000 in all, far past the limit of
             // 1000 that the message names.
             std::string header = "[a";
             for (int i = 1; i < 60000; ++i) header += ".a";
             write_file(dir / "deep.toml", header + "]\n");
             return dir / "deep.toml";
         },
         "TOML parse error at " + (dir / "deep.toml").string() +
             ":1: tables are nested more than 1000 levels deep"},
        {"too large",
         [&] {
             // One byte over the limit of 4 MiB (4194304). A run of # is a single comment and
             // valid TOML, so the size is the one ground for refusal.
             write_file(dir / "big.toml", std::string(max_file_size + 1, '#'));
             return dir / "big.toml";
         },
         "inventory file too large: 4194305 bytes (max 4194304)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = load_initial_state(c.prepare());
        if (c.failure) {
            EXPECT_FALSE(state.is_ready());
            EXPECT_EQ(state.error(), *c.failure);
        } else {
            ASSERT_TRUE(state.is_ready()) << state.error();
        }
    }
    auto ok = load_initial_state(dir / "ok.toml");
    EXPECT_EQ(ok.document()->render(), valid_file);
}

TEST(InventoryStartup, PathFromEnvironmentOrConfigFolder) {
    ::unsetenv("CORVANE_INVENTORY");
    EXPECT_EQ(inventory_path(fs::path("/cfg")), fs::path("/cfg/Corvane/corvane.toml"));
    EXPECT_EQ(inventory_path(std::nullopt), fs::path("corvane.toml"));
    ::setenv("CORVANE_INVENTORY", "rel/inv.toml", 1);
    EXPECT_EQ(inventory_path(fs::path("/cfg")), fs::path("rel/inv.toml"));
    ::setenv("CORVANE_INVENTORY", "\xff", 1);
    // 0xff can't occur in UTF-8, and the variable is then passed over as if it were not set. The
    // environment belongs to the whole process, so the test clears the variable at both ends.
    EXPECT_EQ(inventory_path(fs::path("/cfg")), fs::path("/cfg/Corvane/corvane.toml"));
    ::unsetenv("CORVANE_INVENTORY");
}

// A failed edit, whether refused, invalid or unwritable, leaves both the
// document and the file exactly as they were.
TEST(InventoryEditFrame, FailuresRestoreDocumentAndFile) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<fs::path()> target;
        Edit edit;
        std::string message;
    };
    // jump_via names a device that is not there, so the refusal comes from checking the inventory
    // as a whole and not from the record by itself.
    const auto add_ghost_jump = [](toml_edit::Document& doc) {
        Device d;
        d.id = "r2";
        d.host = "h";
        d.auth = "lab";
        d.jump_via = "ghost";
        return mutator::add_device(doc, d);
    };
    const auto add_group = [](toml_edit::Document& doc) { return mutator::add_group(doc, "site"); };
    const std::vector<Case> cases = {
        {"refused by re-validation", [&] { return dir / "a" / "corvane.toml"; }, add_ghost_jump,
         "device 'r2' references unknown jump host 'ghost'"},
        {"the folder is a file",
         [&] {
             write_file(dir / "plain", "x");
             return dir / "plain" / "corvane.toml";
         },
         add_group, "io error reading " + (dir / "plain").string()},
        {"the target is a folder",
         [&] {
             fs::create_directories(dir / "b" / "corvane.toml");
             return dir / "b" / "corvane.toml";
         },
         add_group, "io error reading " + (dir / "b" / "corvane.toml").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = c.target();
        const fs::path folder = target.parent_path();
        // Sets the stage for the first row alone: its folder is created and the valid file put in.
        // In the second the folder is a plain file, and in the third the target already exists as
        // a folder, so both are left as prepared.
        if (!fs::exists(folder)) fs::create_directories(folder);
        if (fs::is_directory(folder) && !fs::exists(target)) write_file(target, std::string(valid_file));
        auto doc = toml_edit::Document::parse(valid_file).value();
        EXPECT_THAT(mutate_and_persist(doc, target, c.edit), FailsWith(StartsWith(c.message)));
        EXPECT_EQ(doc.render(), valid_file);
        if (fs::is_regular_file(target)) {
            EXPECT_EQ(read_file(target), valid_file);
        }
        if (fs::is_directory(folder)) {
            EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
                << "no temporary file is left behind";
        }
    }
}

// Neither an edit nor a plain write may leave a file that the next start
// would refuse; the refused edit leaves document and file as they were.
TEST(InventoryEditFrame, NothingLargerThanTheLoadLimitIsWritten) {
    TempDir dir;
    const auto target = dir / "corvane.toml";
    std::string at_limit = std::string(valid_file) + "# ";
    // With n bytes there already, n + (4194304 - n - 1) + 1 for the newline comes to exactly
    // 4194304, the largest size that still loads. The filling is a comment, so the text stays
    // valid.
    at_limit.append(max_file_size - at_limit.size() - 1, 'x');
    at_limit += '\n';
    write_file(target, at_limit);
    auto state = load_initial_state(target);
    ASSERT_TRUE(state.is_ready()) << state.error();
    auto& doc = *state.document();

    // An added group makes the text longer and thus too large, although the edit itself is valid.
    // The exact size depends on how the group is written, hence the comparison of the two ends of
    // the message.
    const auto result =
        mutate_and_persist(doc, target, [](toml_edit::Document& d) { return mutator::add_group(d, "site"); });
    EXPECT_THAT(result, FailsWith(StartsWith("inventory file too large: ")));
    EXPECT_THAT(result, FailsWith(::testing::EndsWith(" bytes (max 4194304)")));
    EXPECT_EQ(doc.render(), at_limit);
    EXPECT_EQ(read_file(target), at_limit);
    EXPECT_THAT(write_inventory_file(target, at_limit + "\n"),
                FailsWith("inventory file too large: 4194305 bytes (max 4194304)"));
    EXPECT_EQ(read_file(target), at_limit);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"corvane.toml"});
}

// Root writes into read-only folders, so the edit runs in a child that has
// dropped to an unprivileged user.
TEST(InventoryEditFrame, ReadOnlyFolder) {
    TempDir dir;
    const auto target = dir / "corvane.toml";
    write_file(target, std::string(valid_file));
    ::chmod(target.c_str(), 0644);
    ::chmod(dir.path().c_str(), 0555);
    // Mode 0555 still lets others search the folder and 0644 lets them read the file, so after
    // dropping root the child fails at writing and not at reading.
    auto child = testing::run_in_child([&] {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. The exit codes tell the causes apart: 2 could not drop root, 3 the edit went
        // through, 4 the document was not restored.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
        auto doc = toml_edit::Document::parse(valid_file).value();
        auto result = mutate_and_persist(doc, target,
                                         [](toml_edit::Document& d) { return mutator::add_group(d, "x"); });
        if (result) return 3;
        std::fprintf(stderr, "%s", result.error().message().c_str());
        return doc.render() == valid_file ? 0 : 4;
    });
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_THAT(child.err, HasSubstr("Permission denied"));
    EXPECT_EQ(read_file(target), valid_file);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"corvane.toml"});
}

TEST(InventoryEditFrame, ErrorStateRefusesEditsAndReadsGiveTheStoredMessage) {
    TempDir dir;
    const auto target = dir / "corvane.toml";
    // Stamped as read: the file has not changed since, so the error stands.
    LiveInventory live(target,
                       InventoryState::failed("duplicate device id 'a' (first at line 2, again at line 7)"),
                       FileStamp{});
    auto read = run(live.read());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "duplicate device id 'a' (first at line 2, again at line 7)");
    auto edit =
        run(live.with_writable_doc([](toml_edit::Document& d) { return mutator::add_group(d, "x"); }));
    ASSERT_FALSE(edit);
    EXPECT_EQ(
        edit.error(),
        "inventory file is in error state — fix manually before editing in-app: duplicate device id 'a' "
        "(first at line 2, again at line 7)");
    EXPECT_FALSE(fs::exists(target));
}

// Sets a file's modification time well into the past, as a file left alone
// for a while has.
void age_file(const fs::path& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::last_write_time(path) - by);
}

// Begins with a newline and reuses the profile lab, so it is valid when appended to valid_file and
// not by itself.
constexpr std::string_view second_device = R"(
[[device]]
id = "r2"     # added by hand
host = "192.0.2.2"
vendor = "junos"
auth = "lab"
)";

// An error comes back as a single element starting with "error: ", so a failed read shows up in a
// comparison of lists instead of being dereferenced.
std::vector<std::string> device_ids(LiveInventory& live) {
    std::vector<std::string> ids;
    auto file = run(live.read());
    if (!file) return {"error: " + file.error()};
    for (const auto& d : file->device) ids.push_back(d.id);
    return ids;
}

// Another program's edit is loaded before the next in-app edit, which then
// applies to it: the hand-added device survives.
TEST(InventoryEditFrame, AnEditAppliesToTheFileAsItIsOnDisk) {
    TempDir dir;
    const auto target = dir / "corvane.toml";
    write_file(target, std::string(valid_file));
    auto loaded = load_inventory(target);
    LiveInventory live(target, std::move(loaded.state), loaded.stamp);

    write_file(target, std::string(valid_file) + std::string(second_device));
    EXPECT_EQ(device_ids(live), std::vector<std::string>{"r1"}) << "reads show memory until Refresh";
    auto added =
        run(live.with_writable_doc([](toml_edit::Document& d) { return mutator::add_group(d, "lab"); }));
    ASSERT_TRUE(added) << added.error();
    // groups is a key of the root table, and in TOML those must come before the first table
    // header, hence its place at the top. The hand-written lines, comment included, follow
    // unchanged.
    EXPECT_EQ(read_file(target),
              "groups = [\"lab\"]\n\n" + std::string(valid_file) + std::string(second_device));
    EXPECT_EQ(device_ids(live), (std::vector<std::string>{"r1", "r2"}));
}

// An edit that leaves the text as it was does not replace the file; the next
// real edit does.
TEST(InventoryEditFrame, AnEditThatChangesNoByteLeavesTheFileAlone) {
    TempDir dir;
    const auto target = dir / "corvane.toml";
    write_file(target, std::string(valid_file));
    auto loaded = load_inventory(target);
    LiveInventory live(target, std::move(loaded.state), loaded.stamp);
    // The content can't tell a file left alone from one written anew with the same text. The inode
    // can, as saving puts a new file in the place of the old.
    const auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(target.c_str(), &st), 0);
        return st.st_ino;
    };
    const auto before = inode();

    Device same;
    same.id = "r1";
    same.host = "192.0.2.1";
    same.vendor = Vendor::from_tag("junos");
    same.auth = "lab";
    // The second round starts from whatever the first left in the live inventory, so an edit
    // without effect must not unsettle the next one either.
    for (int round = 0; round < 2; ++round) {
        auto kept = run(live.with_writable_doc(
            [&](toml_edit::Document& d) { return mutator::update_device(d, "r1", same); }));
        ASSERT_TRUE(kept) << kept.error();
    }
    EXPECT_EQ(read_file(target), valid_file);
    EXPECT_EQ(inode(), before) << "the file was replaced although nothing changed";
    EXPECT_EQ(device_ids(live), std::vector<std::string>{"r1"});

    // Up to here the port was the default 22, which the file does not mention; 2222 has to be
    // written out, so the file is replaced.
    same.port = 2222;
    auto changed = run(live.with_writable_doc(
        [&](toml_edit::Document& d) { return mutator::update_device(d, "r1", same); }));
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_NE(inode(), before);
    EXPECT_THAT(read_file(target), HasSubstr("port = 2222"));
}

// Refresh picks up a change of the same size made within the same second, a
// broken file, and the file fixed again; a file touched without a change
// keeps the document as it is.
TEST(InventoryEditFrame, RefreshLoadsWhatChangedOnDisk) {
    TempDir dir;
    const auto target = dir / "corvane.toml";
    write_file(target, std::string(valid_file));
    auto loaded = load_inventory(target);
    LiveInventory live(target, std::move(loaded.state), loaded.stamp);

    std::string same_size(valid_file);
    // Nine characters replace nine, so the size stays the same, and as the file is written again
    // at once, its time may fall in the same second. Size and a time in whole seconds are not
    // enough to see this change.
    same_size.replace(same_size.find("id = \"r1\""), 9, "id = \"r9\"");
    write_file(target, same_size);
    run(live.reload_if_changed());
    EXPECT_EQ(device_ids(live), std::vector<std::string>{"r9"});

    write_file(target,
               same_size + "[[device]]\nid = \"r9\"\nhost = \"h\"\nvendor = \"junos\"\nauth = \"lab\"\n");
    run(live.reload_if_changed());
    EXPECT_THAT(device_ids(live).at(0), StartsWith("error: duplicate device id 'r9'"));
    auto refused =
        run(live.with_writable_doc([](toml_edit::Document& d) { return mutator::add_group(d, "lab"); }));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), StartsWith(std::string(error_state_prefix)));

    write_file(target, std::string(valid_file));
    run(live.reload_if_changed());
    EXPECT_EQ(device_ids(live), std::vector<std::string>{"r1"});

    // An old file whose stamp is settled: touching it reloads nothing, a
    // change of size does.
    age_file(target, std::chrono::hours(1));
    loaded = load_inventory(target);
    LiveInventory settled(target, std::move(loaded.state), loaded.stamp);
    fs::last_write_time(target, fs::file_time_type::clock::now());
    run(settled.reload_if_changed());
    EXPECT_EQ(device_ids(settled), std::vector<std::string>{"r1"});
    write_file(target, std::string(valid_file) + std::string(second_device));
    run(settled.reload_if_changed());
    EXPECT_EQ(device_ids(settled), (std::vector<std::string>{"r1", "r2"}));

    // A file deleted meanwhile reads as an empty inventory, as at start.
    fs::remove(target);
    run(settled.reload_if_changed());
    EXPECT_EQ(device_ids(settled), std::vector<std::string>{});
}

// Reads are served from the records kept beside the document; after an edit
// they are the records of exactly the text written, even when the edit
// changed the document after its own re-validation, and an edit that leaves
// a text the load would refuse writes nothing and keeps the old records.
TEST(InventoryEditFrame, ReadsShowTheRecordsOfTheTextOnDisk) {
    TempDir dir;
    const auto target = dir / "corvane.toml";
    write_file(target, std::string(valid_file));
    auto loaded = load_inventory(target);
    LiveInventory live(target, std::move(loaded.state), loaded.stamp);

    Device r2;
    r2.id = "r2";
    r2.host = "192.0.2.2";
    r2.vendor = Vendor::from_tag("junos");
    r2.auth = "lab";
    // add_group checks the document, then the device goes in unchecked. The records kept for reads
    // must therefore come from the final text and not from that earlier check.
    auto added = run(live.with_writable_doc([&](toml_edit::Document& d) -> mutator::Result {
        TRY(mutator::add_group(d, "lab"));
        return mutator::add_device_no_revalidate(d, r2);
    }));
    ASSERT_THAT(added, Succeeds());
    EXPECT_EQ(device_ids(live), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(run(live.read())->groups, std::vector<std::string>{"lab"});
    const std::string written = read_file(target);
    EXPECT_THAT(written, HasSubstr("id = \"r2\""));

    // Writes the entry into the document directly and reports success, so the empty host is found
    // by the check that follows the edit. If the push itself failed, device_not_found would give
    // another message than the one expected below.
    auto broken = run(live.with_writable_doc([](toml_edit::Document& d) -> mutator::Result {
        auto devices = d.root().get("device")->as_array_of_tables();
        if (!devices ||
            !devices->push_back({{"id", "r3"}, {"host", ""}, {"vendor", "junos"}, {"auth", "lab"}}))
            return std::unexpected(InventoryError::device_not_found("r3"));
        return {};
    }));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "invalid device definition: device 'r3' has an empty host");
    EXPECT_EQ(read_file(target), written);
    EXPECT_EQ(device_ids(live), (std::vector<std::string>{"r1", "r2"}));
    auto again =
        run(live.with_writable_doc([](toml_edit::Document& d) { return mutator::add_group(d, "x"); }));
    ASSERT_THAT(again, Succeeds());
    // Except for the first line the file is as it was, which shows that the refused r3 did not
    // stay behind in the document.
    EXPECT_EQ(read_file(target), "groups = [\"lab\", \"x\"]\n" + written.substr(written.find('\n') + 1));
}

// A batch's new entries keep the records they were written from: those must
// be what a load of the written file reads, whatever the text holds.
TEST(InventoryEditFrame, BatchRecordsAreWhatTheFileLoadsAs) {
    TempDir dir;
    const auto target = dir / "corvane.toml";
    write_file(target, std::string(valid_file) + "# trailing comment\n");
    auto loaded = load_inventory(target);
    LiveInventory live(target, std::move(loaded.state), loaded.stamp);

    const auto device = [](std::string id, std::string host, std::string vendor) {
        Device d;
        d.id = std::move(id);
        d.host = std::move(host);
        d.vendor = Vendor::from_tag(vendor);
        d.auth = "lab";
        return d;
    };
    std::vector<Device> batch;
    // With room for three set aside, adding the last entry does not move the vector's storage, so
    // the reference odd stays valid.
    batch.reserve(3);
    batch.push_back(device("plain", "192.0.2.10", "junos"));
    auto& odd =
        batch.emplace_back(device("Zürich 機架 \"q\" \\ x", "h#1 = \"x\" \\ ü.example", "cisco_nxos"));
    // Values that are easily lost on the way through text: a port equal to the default, an empty
    // group, zero and false must come back as they were set. Quotes, backslashes and # have a
    // meaning of their own in TOML, and jump_via points at the entry just before, in the same
    // batch.
    odd.port = 22;
    odd.group = "";
    odd.color = "#ff0000";
    odd.tags = {"", "a=b", "'single'", "é\u00a0"};
    odd.font_family = "Noto Sans Mono";
    odd.font_size = 0;
    odd.syntax_highlighting = false;
    odd.bold_color = true;
    odd.allow_weak_crypto = false;
    odd.forward_agent = true;
    odd.netbox_id = "0";
    odd.jump_via = "plain";
    auto& other = batch.emplace_back(device("other", "2001:db8::1", "a vendor of its own"));
    other.port = 65535;
    other.quick_copy_paste = true;

    // The batch goes in unchecked and is checked once at the end, when entries that refer to one
    // another are all there.
    auto added = run(live.with_writable_doc([&](toml_edit::Document& d) -> mutator::Result {
        TRY(mutator::add_devices_no_revalidate(d, batch));
        return mutator::revalidate(d);
    }));
    ASSERT_THAT(added, Succeeds());
    auto kept = run(live.read());
    ASSERT_THAT(kept, Succeeds());
    auto reloaded = load(target);
    ASSERT_THAT(reloaded, Succeeds());
    // kept is what memory holds, reloaded a fresh reading of the file. Entry 0 is r1 from the
    // original file, so batch[i] is found at i + 1 and the total is 4.
    EXPECT_EQ(*kept, *reloaded);
    ASSERT_EQ(kept->device.size(), 4u);
    for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(kept->device[i + 1], batch[i]) << batch[i].id;
    // The file's own text stays as it was, comments included.
    EXPECT_THAT(read_file(target), StartsWith(std::string(valid_file)));
    EXPECT_THAT(read_file(target), HasSubstr("\n# trailing comment\n"));

    // An entry changed again after it was added is read back, not taken.
    auto renamed = run(live.with_writable_doc([&](toml_edit::Document& d) -> mutator::Result {
        Device extra = device("extra", "192.0.2.11", "junos");
        TRY(mutator::add_device_no_revalidate(d, extra));
        extra.host = "192.0.2.12";
        TRY(mutator::update_device_no_revalidate(d, "extra", extra));
        return mutator::revalidate(d);
    }));
    ASSERT_THAT(renamed, Succeeds());
    EXPECT_EQ(run(live.read())->device.back().host, "192.0.2.12");
    EXPECT_EQ(*run(live.read()), *load(target));
}

TEST(InventoryEditFrame, FirstEditCreatesFolderAndFile) {
    TempDir dir;
    const auto target = dir / "Corvane" / "corvane.toml";
    LiveInventory live(target, load_initial_state(target));
    EXPECT_TRUE(run(live.read())->device.empty());
    auto added = run(live.with_writable_doc([](toml_edit::Document& d) {
        return mutator::add_auth_profile(d, "lab", {"u", SecretRef(secret::Keyring{"lab"})});
    }));
    ASSERT_THAT(added, Succeeds());
    EXPECT_EQ(read_file(target),
              "[auth.lab]\nusername = \"u\"\nsecret = { backend = \"keyring\", key = \"lab\" }\n");
    struct stat st {};
    ::stat(target.c_str(), &st);
    // The mask drops the file-type bits. What is left allows reading and writing by the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(run(live.read())->auth.size(), 1u);

    // An empty path has no folder to write into.
    LiveInventory nowhere("", load_initial_state(""));
    auto refused =
        run(nowhere.with_writable_doc([](toml_edit::Document& d) { return mutator::add_group(d, "x"); }));
    EXPECT_EQ(refused.error(), "io error reading : inventory path has no parent directory");
}

}  // namespace
}  // namespace corvane::core::inventory

// The policy gate as the application loads it at start-up: the shipped
// policies beside the program, a user folder with files it cannot use, and a
// shipped folder without policies, which stops start-up.

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "support/ipc_driver.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// GoogleTest builds a new fixture for each test, so each gets its own folder. Policies are read at
// start-up, so a test writes its files before it constructs the IpcDriver.
class PolicyE2E : public ::testing::Test {
protected:
    PolicyE2E() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/corvane-policy-e2e-XXXXXX";
        dir = ::mkdtemp(name);
        fs::create_directories(dir / "user");
    }
    ~PolicyE2E() override {
        // With an error_code, a failed removal is not thrown; an exception leaving this destructor
        // would end the whole test run.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next step. The parent folder must already exist.
    void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    std::vector<std::pair<std::string, std::string>> env(
        std::vector<std::pair<std::string, std::string>> extra) {
        std::vector<std::pair<std::string, std::string>> e = {
            {"CORVANE_CONFIG", (dir / "config.toml").string()},
            {"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
            {"CORVANE_USER_POLICIES", ""},
        };
        for (auto& x : extra) {
            // An extra replaces the base entry of the same name, so no name appears twice. The
            // comparison needs x.first, so it comes before the move.
            std::erase_if(e, [&](const auto& base) { return base.first == x.first; });
            e.push_back(std::move(x));
        }
        return e;
    }

    fs::path dir;
};

TEST_F(PolicyE2E, ShippedPoliciesLoadFromBesideTheProgram) {
    IpcDriver driver(env({}));
    auto settings = driver.call("get_policy_settings");
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ((*settings)["user_dir"], nullptr);
    EXPECT_EQ((*settings)["env_override"], false);
    // The array is compared whole and in order: adding, removing or renaming a shipped policy
    // means editing these nine names.
    EXPECT_EQ((*settings)["vendors"], Json::parse(R"(["arista_eos","cisco_ios","cisco_ios_xe","cisco_ios_xr",
        "junos","linux","nxos","pan_os","unifi"])"));
    EXPECT_EQ((*settings)["warnings"], Json::array());
}

TEST_F(PolicyE2E, UserFolderWarningsAreKeptAndShown) {
    // Three cases in one folder: nxos tries to loosen a shipped vendor, junos is broken YAML, and
    // acme_os is a valid policy for a new vendor.
    write(dir / "user" / "nxos.yaml", "mode: unrestricted\nwarning: anything\nallowed: ['.*']\n");
    write(dir / "user" / "junos.yaml", "precedence: [\n");
    write(dir / "user" / "acme_os.yaml", "precedence: block-wins\nallowed: ['^show ']\n");
    // The spaces around the path are deliberate: user_dir below is expected without them.
    IpcDriver driver(env({{"CORVANE_USER_POLICIES", " " + (dir / "user").string() + " "}}));
    auto settings = driver.call("get_policy_settings");
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ((*settings)["user_dir"], (dir / "user").string());
    EXPECT_EQ((*settings)["env_override"], true);
    // The names are sorted, and acme_os comes before arista_eos, so index 0 shows that the user's
    // vendor was added.
    EXPECT_EQ((*settings)["vendors"][0], "acme_os");
    const std::string junos = (dir / "user" / "junos.yaml").string();
    EXPECT_EQ(
        (*settings)["warnings"],
        Json::array({"skipped user policy " + junos + ": policy file " + junos +
                         " failed to parse: end of sequence flow not found at line 2 column 1",
                     "user policy for 'nxos' set mode: unrestricted; ignored — a shipped vendor cannot be "
                     "downgraded to unrestricted (it would dissolve the floor)"}));

    // Setting another folder acts at the next start only.
    ASSERT_TRUE(driver.call("set_user_policies_dir", {{"dir", (dir / "elsewhere").string()}}).has_value());
    auto after = driver.call("get_policy_settings");
    EXPECT_EQ((*after)["warnings"], (*settings)["warnings"]);
}

TEST_F(PolicyE2E, StartUpStopsWithoutVendorPoliciesOrWithABrokenOne) {
    fs::create_directories(dir / "empty");
    IpcDriver empty(env({{"CORVANE_POLICIES", (dir / "empty").string()}}));
    EXPECT_EQ(empty.finish(), 1);
    EXPECT_THAT(empty.lines(), IsEmpty());

    fs::create_directories(dir / "broken");
    // A bad file in the shipped folder ends the program with 1, whereas the bad junos file in the
    // user folder above only led to a warning.
    write(dir / "broken" / "junos.yaml", "precedence: sideways\n");
    IpcDriver broken(env({{"CORVANE_POLICIES", (dir / "broken").string()}}));
    EXPECT_EQ(broken.finish(), 1);
}

}  // namespace
}  // namespace corvane::e2e

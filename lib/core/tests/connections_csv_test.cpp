/*
 * Checks the CSV text that connections_to_csv makes from an inventory. The inventories are written
 * as TOML and read through the toml++ oracle, so the product's own TOML reader plays no part in
 * the result. One test fixes the output byte for byte, and another feeds it to the CSV importer
 * and compares the fields that come back.
 */
#include "core/export/connections_csv.hpp"

#include <gtest/gtest.h>

#include "core/import/import.hpp"
#include "core/testing/toml_oracle.hpp"

namespace corvane::core::exports {
namespace {

// A text that does not parse marks the test as failed but does not stop it; the caller then goes
// on with an empty inventory.
inventory::InventoryFile inventory_of(std::string_view toml) {
    auto file = inventory::read_inventory_text(toml);
    EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().message());
    return file ? *file : inventory::InventoryFile{};
}

TEST(ConnectionsCsv, EmptyInventoryIsTheHeaderAlone) {
    const auto text = connections_to_csv({});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "name,host,port,username,vendor,group,key_path\n");
    EXPECT_EQ(text->size(), 46u);
}

TEST(ConnectionsCsv, RowsQuotingAndCredentials) {
    // Each device covers its own cases. r1 has no port, so 22 is written, and its key path needs
    // quotes for the comma. The quote inside r2's host is doubled. r3 names a credential that is
    // not defined, which leaves username and key_path empty instead of failing the export. Only an
    // ssh_key secret fills key_path.
    const auto file = inventory_of(R"toml(
[auth.key]
username = "ops"
secret = { backend = "ssh_key", path = "/keys/id,1" }
[auth.ring]
username = "admin"
secret = { backend = "keyring", key = "k" }
[auth.agent]
username = "svc"
secret = { backend = "ssh_agent" }

[[device]]
id = "r1"
host = "10.0.0.1"
vendor = "cisco_nxos"
group = "Core/Site A"
auth = "key"

[[device]]
id = "r2"
host = "a\"b"
port = 2222
vendor = "my, vendor"
auth = "ring"

[[device]]
id = "r3"
host = " spaced "
vendor = "=HYPERLINK(1)"
group = "line\nbreak"
auth = "missing"

[[device]]
id = "r4"
host = "h"
vendor = "junos"
auth = "agent"
)toml");
    const auto text = connections_to_csv(file);
    ASSERT_TRUE(text.has_value());
    // Byte for byte: only a comma, quote, CR or LF brings quotes; no formula escaping.
    EXPECT_EQ(*text,
              "name,host,port,username,vendor,group,key_path\n"
              "r1,10.0.0.1,22,ops,nxos,Core/Site A,\"/keys/id,1\"\n"
              "r2,\"a\"\"b\",2222,admin,\"my, vendor\",,\n"
              "r3, spaced ,22,,=HYPERLINK(1),\"line\nbreak\",\n"
              "r4,h,22,svc,junos,,\n");
}

TEST(ConnectionsCsv, ReadsBackThroughTheCsvImporter) {
    const auto file = inventory_of(R"(
groups = ["g/h"]
[auth.key]
username = "ops"
secret = { backend = "ssh_key", path = "/keys/id" }
[[device]]
id = "r1"
host = "a,b"
port = 2200
vendor = "arista_eos"
group = "g/h"
auth = "key"
)");
    const auto text = connections_to_csv(file);
    ASSERT_TRUE(text.has_value());
    // The host "a,b" survives only if the writer's quoting and the importer's unquoting agree.
    const auto back = import::parse_csv(*text);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->connections.size(), 1u);
    const auto& c = back->connections[0];
    EXPECT_EQ(c.name, "r1");
    EXPECT_EQ(c.host, "a,b");
    EXPECT_EQ(c.port, 2200);
    EXPECT_EQ(c.username, "ops");
    EXPECT_EQ(c.vendor, "arista_eos");
    EXPECT_EQ(c.group, "g/h");
    EXPECT_EQ(c.key_path, std::string("/keys/id"));
}

}  // namespace
}  // namespace corvane::core::exports

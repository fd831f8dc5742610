// The client over a real SSH channel: sshd's sftp subsystem through the
// connection's subsystem stream.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/backends/keyring.hpp"
#include "auth/backends/op.hpp"
#include "auth/backends/ssh_agent.hpp"
#include "files/copy.hpp"
#include "files/tests/sftp_peer.hpp"
#include "rt/rt.hpp"
#include "ssh/connection.hpp"
#include "ssh/host_key.hpp"
#include "ssh/shell_channel.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::files {
namespace {

using corvane::testing::block_on;
using corvane::testing::HasValue;
using corvane::testing::TempDir;

// Starts an sshd, logs in with a generated key and copies one file up and back down. Comparing the
// two ends of the round trip checks the SSH channel and the SFTP client together.
TEST(OverSsh, CopiesBothWaysThroughTheSftpSubsystem) {
    rt::Runtime runtime{2, 2};
    TempDir keys;
    TempDir dir;
    test_peers::make_key(keys / "id", "ed25519");
    // The subsystem is an external program, so the OpenSSH sftp-server has to be installed at this
    // path.
    test_peers::Sshd sshd(
        test_peers::Sshd::Options{.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}});
    sshd.authorize(keys / "id");

    // The login uses a key file, so the keyring and agent backends are created in the state of not
    // being installed.
    auto registry = auth::SecretRegistry::create(
        std::make_shared<auth::KeyringBackend>(auth::BackendAvailability::needs_install("not used")),
        std::make_shared<auth::OpBackend>(std::nullopt),
        std::make_shared<auth::SshAgentBackend>(auth::BackendAvailability::needs_install("not used")));
    auto store = block_on(runtime.executor(), ssh::HostKeyStore::open(dir / "known_hosts.toml"));
    ASSERT_TRUE(store);
    auto [tofu_tx, tofu_rx] = rt::Mpsc<ssh::HostKeyConfirmRequest>::channel(1);
    auto [kbi_tx, kbi_rx] = rt::Mpsc<ssh::KbiPromptRequest>::channel(1);
    // Approves each host key it is asked about, until the channel yields nothing more. The
    // receiver is a parameter, not a capture, because parameters are moved into the coroutine's
    // frame while captures stay in the lambda object.
    auto trust_body = [](rt::Mpsc<ssh::HostKeyConfirmRequest>::Receiver rx) -> asio::awaitable<void> {
        while (auto r = co_await rx.recv()) (void)r->reply.send(true);
    };
    // This has to run on the runtime beside the connection attempt: the test thread is blocked in
    // connect and could not answer a confirmation itself.
    auto trust = rt::spawn(runtime.executor(), trust_body(std::move(tofu_rx)));
    ssh::ConnectParams params{"127.0.0.1",
                              "root",
                              core::inventory::secret::SshKey(keys / "id"),
                              registry,
                              *store,
                              std::move(tofu_tx),
                              std::move(kbi_tx),
                              nullptr,
                              sshd.port(),
                              false,
                              false,
                              std::nullopt,
                              ssh::Keepalive{}};
    auto c = block_on(runtime.executor(), ssh::Connection::connect(std::move(params)));
    trust.abort();
    ASSERT_TRUE(c) << c.error().message();
    auto channel = block_on(runtime.executor(), ssh::SubsystemStream::open(*c, "sftp"));
    ASSERT_TRUE(channel) << channel.error().message();

    // The stream watcher and RemoteFs below share this one flag, so the session has a single
    // record of being closed.
    auto [flag, rx] = ClosedFlag::create();
    auto stream = watched_stream(subsystem_byte_stream(*channel), flag);
    auto client =
        block_on(runtime.executor(), sftp::Client::start(std::move(stream), SftpLimits{}.client_config()));
    ASSERT_TRUE(client) << client.error().message();
    RemoteFs remote(*client, flag, 20000);

    const std::string root = dir.path().string();
    std::filesystem::create_directory(dir / "remote");
    std::filesystem::create_directory(dir / "back");
    // 6 MiB and 3 bytes, which is 6291459. The odd length cannot be divided into whole even-sized
    // chunks, so a short last piece is covered.
    const auto data = testing_support::random_bytes((6u << 20) + 3, 5);
    testing::write_file(dir / "f", data);
    CopyJob job{"job", OverwritePolicy::overwrite, {}};
    Progress progress;
    EXPECT_THAT(
        block_on(runtime.executor(), upload_file(remote, root + "/f", root + "/remote", "f", job, progress)),
        HasValue(true));
    EXPECT_THAT(block_on(runtime.executor(),
                         download_file(remote, root + "/remote/f", root + "/back", "f", job, progress)),
                HasValue(true));
    // A plain == inside EXPECT_TRUE keeps a mismatch from printing megabytes of random bytes.
    EXPECT_TRUE(testing::read_file(dir / "back" / "f") == data);
    EXPECT_FALSE(flag.is_closed());

    // Two finished copies leave the flag unset; closing the RemoteFs is what sets it.
    block_on(runtime.executor(), remote.close());
    EXPECT_TRUE(flag.is_closed());
}

}  // namespace
}  // namespace corvane::files

/*
 * Plays the agent's side of the SSH agent protocol on one socket. Each length-prefixed request is
 * read whole, answered and written back before the next is read, so replies keep the order of the
 * requests. A request that is refused or not understood gets a failure reply and the loop goes on;
 * a socket error or an unacceptable length ends it.
 */
#include "ssh/agent_proxy.hpp"

#include <array>
#include <expected>
#include <string>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "auth/agent_protocol.hpp"
#include "rt/use_tuple.hpp"

namespace corvane::ssh {

namespace {

namespace wire = auth::agent_protocol;

// One reply to one request; the failure message for anything not understood.
asio::awaitable<std::string> agent_proxy_reply(std::string_view body, auth::SshAgentSession& agent,
                                               bool is_rsa, bool allow_sha1) {
    std::string reply;
    // Needs a body that is not empty, which the caller's length check ensures.
    const auto type = static_cast<std::uint8_t>(body[0]);
    if (type == wire::request_identities) {
        reply.push_back(static_cast<char>(wire::identities_answer));
        wire::put_u32(reply, 1);
        wire::put_string(reply, agent.identity_blob());
        wire::put_string(reply, "corvane");
        co_return reply;
    }
    if (type != wire::sign_request) {
        reply.push_back(static_cast<char>(wire::failure));
        co_return reply;
    }
    // Skips the type byte; the fields must then be read in the order they are sent.
    wire::Reader request(body.substr(1));
    const auto key = request.string();
    const auto data = request.string();
    const auto flags = request.u32();
    // An RSA request with flags 0 gives true, and one with either rsa-sha2 bit gives false.
    // Missing flags also give false, but the next condition refuses those.
    const bool sha1 = is_rsa && flags && (*flags & (wire::rsa_sha2_256 | wire::rsa_sha2_512)) == 0;
    // Starts as an error, so a request that never reaches sign() ends in the failure reply.
    std::expected<std::string, std::string> signature = std::unexpected(std::string("refused"));
    if (key && data && flags && !(sha1 && !allow_sha1)) signature = co_await agent.sign(*data, *flags);
    if (signature) {
        reply.push_back(static_cast<char>(wire::sign_response));
        wire::put_string(reply, *signature);
    } else {
        reply.push_back(static_cast<char>(wire::failure));
    }
    co_return reply;
}

}  // namespace

asio::awaitable<void> serve_agent_proxy(asio::local::stream_protocol::socket socket,
                                        auth::SshAgentSession& agent, bool is_rsa, bool allow_sha1) {
    for (;;) {
        std::array<char, wire::frame_header> header{};
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), rt::use_tuple);
        if (ec) co_return;
        const auto length = wire::Reader(std::string_view(header.data(), header.size())).u32().value_or(0);
        // Checked before the allocation, since the peer chooses this number.
        if (length == 0 || length > wire::max_message) co_return;
        std::string body(length, '\0');
        auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(body), rt::use_tuple);
        if (ec2) co_return;
        const std::string reply = co_await agent_proxy_reply(body, agent, is_rsa, allow_sha1);
        // A string on the wire has the same layout as a frame, so a one-byte failure goes out as
        // length 1 and that byte.
        std::string framed;
        wire::put_string(framed, reply);
        auto [ec3, n3] = co_await asio::async_write(socket, asio::buffer(framed), rt::use_tuple);
        if (ec3) co_return;
    }
}

}  // namespace corvane::ssh

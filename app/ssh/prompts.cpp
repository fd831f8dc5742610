/*
 * Carries a connection attempt's questions to the interface and the user's answers back. Each
 * bridge is a spawned loop that receives a request, builds its JSON payload, files the question in
 * shared state and emits an event; it ends when its channel yields nothing more. The commands
 * later reach the filed question by host and port and complete it, so that shared state is where
 * bridge and command meet. The read_json functions decode the commands' arguments.
 */
#include "app/ssh/prompts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/ipc/record_args.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "redact/values.hpp"

namespace corvane::app {

namespace rec = record_args::rec;
using rec::Reader;
using rec::Status;
using rec::ValueRef;

namespace {

// Stops at the first element that is not a string. Clearing first means the list holds only what
// this array gave, and its order matters because submit_kbi_answers pairs answers with prompts by
// index.
Status read_answers(Reader& r, ValueRef v, SubmitKbiAnswersArgs& a) {
    if (v.kind() != ValueRef::Kind::array) return r.invalid_type(v, "a sequence");
    a.answers.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto scope = r.index(i);
        ValueRef item = v.at(i);
        if (item.kind() != ValueRef::Kind::string) return r.invalid_type(item, "a string");
        a.answers.emplace_back(item.string());
    }
    return {};
}

Json prompt_payload(const ssh::KbiPromptRequest& request) {
    Json prompts = Json::array();
    for (const auto& p : request.prompts) {
        Json wire = Json::object();
        wire["text"] = p.text;
        wire["echo"] = p.echo;
        prompts.push_back(std::move(wire));
    }
    Json payload = Json::object();
    payload["host"] = request.host;
    payload["port"] = request.port;
    payload["username"] = request.username;
    payload["name"] = request.name;
    payload["instruction"] = request.instruction;
    payload["prompts"] = std::move(prompts);
    return payload;
}

Json host_key_payload(const ssh::HostKeyConfirmRequest& request) {
    Json payload = Json::object();
    payload["host"] = request.host;
    payload["port"] = request.port;
    payload["fingerprint"] = request.fingerprint;
    payload["algorithm"] = request.algorithm;
    // The field is present in both cases: null tells the interface that no earlier fingerprint
    // came with the request.
    if (request.previous_fingerprint)
        payload["previous_fingerprint"] = *request.previous_fingerprint;
    else
        payload["previous_fingerprint"] = nullptr;
    return payload;
}

}  // namespace

std::expected<VerifyHostKeyArgs, std::string> VerifyHostKeyArgs::read_json(const JsonInput& value) {
    static constexpr std::array<rec::Field<VerifyHostKeyArgs>, 4> fields{{
        record_args::host<VerifyHostKeyArgs>,
        record_args::port<VerifyHostKeyArgs>,
        {true, false,
         [](Reader& r, ValueRef v, VerifyHostKeyArgs& a) { return rec::read_bool(r, v, a.trust); }},
        {false, true,
         [](Reader& r, ValueRef v, VerifyHostKeyArgs& a) { return rec::read_string(r, v, a.fingerprint); }},
    }};
    // Listed in the order of the fields above; keep the two in step when adding one.
    static constexpr std::array<std::string_view, 4> names{"host", "port", "trust", "fingerprint"};
    return record_args::read(value, fields, names, "struct VerifyHostKeyArgs",
                             "struct VerifyHostKeyArgs with 3 elements");
}

std::expected<SubmitKbiAnswersArgs, std::string> SubmitKbiAnswersArgs::read_json(const JsonInput& value) {
    static constexpr std::array<rec::Field<SubmitKbiAnswersArgs>, 3> fields{{
        record_args::host<SubmitKbiAnswersArgs>,
        record_args::port<SubmitKbiAnswersArgs>,
        {true, false, read_answers},
    }};
    static constexpr std::array<std::string_view, 3> names{"host", "port", "answers"};
    return record_args::read(value, fields, names, "struct SubmitKbiAnswersArgs",
                             "struct SubmitKbiAnswersArgs with 3 elements");
}

std::expected<CancelKbiArgs, std::string> CancelKbiArgs::read_json(const JsonInput& value) {
    static constexpr std::array<rec::Field<CancelKbiArgs>, 2> fields{{
        record_args::host<CancelKbiArgs>,
        record_args::port<CancelKbiArgs>,
    }};
    static constexpr std::array<std::string_view, 2> names{"host", "port"};
    return record_args::read(value, fields, names, "struct CancelKbiArgs",
                             "struct CancelKbiArgs with 2 elements");
}

rt::Task<void> spawn_tofu_bridge(const asio::any_io_executor& executor, AppHandle app,
                                 rt::Mpsc<ssh::HostKeyConfirmRequest>::Receiver requests,
                                 std::shared_ptr<HostKeyQuestions> questions) {
    // A lambda coroutine reads its captures from the closure object, not from its own frame, so
    // the closure has to outlive every suspension of the loop.
    return rt::spawn(executor,
                     [app = std::move(app), requests = std::move(requests),
                      questions = std::move(questions)]() mutable -> asio::awaitable<void> {
                         for (;;) {
                             auto request = co_await requests.recv();
                             if (!request) co_return;
                             // Built before the request is handed to file(), so the event does not
                             // depend on what is left in the request afterwards.
                             Json payload = host_key_payload(*request);
                             // Only a question nobody is asking yet reaches the user.
                             if (co_await questions->file(*request)) app.emit("host-key:confirm", payload);
                         }
                     });
}

rt::Task<void> spawn_kbi_bridge(const asio::any_io_executor& executor, AppHandle app,
                                rt::Mpsc<ssh::KbiPromptRequest>::Receiver requests,
                                std::shared_ptr<PendingTable<HostPort, PendingKbi>> pending) {
    return rt::spawn(executor,
                     [app = std::move(app), requests = std::move(requests),
                      pending = std::move(pending)]() mutable -> asio::awaitable<void> {
                         for (;;) {
                             auto request = co_await requests.recv();
                             if (!request) co_return;
                             Json payload = prompt_payload(*request);
                             // Host and port alone identify the question, and the commands rebuild
                             // the same key from their arguments.
                             HostPort key{request->host, request->port};
                             // The reply moves out of the request here, so from now on the
                             // question is completed through the pending entry.
                             PendingKbi entry{std::move(request->reply), {}};
                             // One flag per prompt, in prompt order: echo values true, false give
                             // hidden values false, true. submit_kbi_answers reads them to tell
                             // concealed input from visible input.
                             for (const auto& prompt : request->prompts) entry.hidden.push_back(!prompt.echo);
                             co_await pending->insert(std::move(key), std::move(entry));
                             app.emit("auth:kbi:request", payload);
                         }
                     });
}

asio::awaitable<std::expected<void, std::string>> verify_host_key(const SshState& ssh,
                                                                  VerifyHostKeyArgs args) {
    const HostPort key{args.host, args.port};
    co_return co_await ssh.host_key_answers()->answer(key, args.trust, args.fingerprint);
}

asio::awaitable<std::expected<void, std::string>> submit_kbi_answers(const SshState& ssh,
                                                                     SubmitKbiAnswersArgs args) {
    const HostPort key{args.host, args.port};
    auto entry = co_await ssh.kbi_answers()->take(key);
    // Refused answers are wiped as `args` goes.
    if (!entry)
        co_return std::unexpected(
            fmt::format("no pending interactive auth prompt for {}:{}", args.host, args.port));
    // A password the user typed into a hidden prompt is one the program
    // held: never shown, should the device print it back. A code of digits
    // alone is a one-time code, spent once sent, and as a value it would
    // blank out every number it is part of.
    for (std::size_t i = 0; i < args.answers.size() && i < entry->hidden.size(); ++i) {
        // The loop stops at the shorter of the two lists. That limits only what is remembered; the
        // answers are sent on in full.
        const std::string_view answer = args.answers[i].view();
        // all_of is true for an empty string, so an empty answer counts as digits and is not
        // remembered. In a hidden prompt "123456" is skipped too, while "pass123" is remembered.
        const bool digits = std::ranges::all_of(answer, [](char c) { return c >= '0' && c <= '9'; });
        if (entry->hidden[i] && !digits) redact::KnownSecrets::process().remember("known-password", answer);
    }
    // Has to come after the loop, since it moves the answers away. A send that fails is reported
    // to the caller instead of passing as delivered.
    if (!entry->reply.send(std::move(args.answers)))
        co_return std::unexpected(std::string("interactive auth responder already consumed"));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> cancel_kbi(const SshState& ssh, CancelKbiArgs args) {
    const HostPort key{args.host, args.port};
    auto entry = co_await ssh.kbi_answers()->take(key);
    // Nothing pending counts as success, because a cancel then has nothing left to do; submitting
    // answers in the same situation is an error.
    if (!entry) co_return std::expected<void, std::string>{};
    // The empty optional stands for cancellation, as distinct from an answer list that merely has
    // no elements.
    if (!entry->reply.send(std::nullopt))
        co_return std::unexpected(std::string("interactive auth responder already consumed"));
    co_return std::expected<void, std::string>{};
}

}  // namespace corvane::app

#include "support/terminal.hpp"

#include <thread>

#include "core/base64.hpp"

namespace corvane::e2e {

std::string output_of(const IpcDriver& d, const std::string& session) {
    const std::string name = "pty:" + session + ":output";
    std::string out;
    for (const auto& event : d.events())
        if (event.name == name)
            out += core::base64_decode_unpadded(event.payload["data_b64"].get<std::string>()).value();
    return out;
}

::testing::AssertionResult output_shows(const IpcDriver& d, const std::string& session, std::string_view text,
                                        std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string shown = output_of(d, session);
        if (shown.find(text) != std::string::npos) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure() << "no \"" << text << "\" in: " << shown;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Json input(const std::string& session, std::string_view text) {
    return Json{{"sessionId", session}, {"dataB64", core::base64_encode_unpadded(text)}};
}

void type(IpcDriver& d, const std::string& session, std::string_view text) {
    auto sent = d.call("send_input", input(session, text));
    EXPECT_TRUE(sent.has_value()) << "send_input: " << sent.error();
}

}  // namespace corvane::e2e

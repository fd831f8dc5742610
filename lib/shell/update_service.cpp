/*
 * Answers the page's update requests, passing each result or failure to the request's reply
 * callback. A check downloads the release manifest and keeps a newer offer under a numeric id. An
 * install looks that id up, so a check has to come first, then downloads the package and hands it
 * on for verification and replacement. The downloader's callbacks work on this object's config,
 * version and stored offers.
 */
#include "shell/update_service.hpp"

#include <fmt/format.h>
#include <filesystem>
#include <optional>
#include <span>

namespace corvane::shell {

namespace {

// Negative, fractional and text ids give nothing, just like a missing one, so callers handle a
// single case.
std::optional<std::uint64_t> resource_id(const Json& args) {
    auto it = args.find("rid");
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace

UpdateService::UpdateService(UpdaterConfig config, std::string current_version, Emit emit)
    : m_config(std::move(config)), m_version(std::move(current_version)), m_emit(std::move(emit)) {
}

void UpdateService::check(Reply reply) {
    // Updates stay off until both the release endpoint and the signing key are configured.
    if (m_config.endpoint.empty() || m_config.public_key.empty()) return reply(Json(nullptr));
    m_downloader.fetch(m_config.endpoint, [this, reply = std::move(reply)](
                                              std::expected<std::string, std::string> body) mutable {
        if (!body) return reply(failure(body.error()));
        // An error means an unusable manifest; an empty value means nothing newer, which the page
        // gets as null and not as a failure.
        auto offer = parse_manifest(*body, m_version, updater_target());
        if (!offer) return reply(failure(offer.error()));
        if (!*offer) return reply(Json(nullptr));
        // Ids start at 1 and only rise, so a closed id is not handed out again.
        const auto rid = m_next_resource++;
        const UpdateOffer& o = m_offers[rid] = std::move(**offer);
        reply(Json{{"rid", rid},
                   {"version", o.version},
                   {"currentVersion", o.current_version},
                   {"date", o.date},
                   {"body", o.body},
                   {"rawJson", Json::parse(o.raw_json, nullptr, false)}});
    });
}

void UpdateService::download_and_install(const Json& args, Reply reply) {
    auto rid = resource_id(args);
    if (!rid || !m_offers.contains(*rid))
        return reply(failure("updater.download_and_install: unknown update handle"));
    // Copied, and captured by value below, so closing the id during the download does not disturb
    // this install.
    const UpdateOffer offer = m_offers.at(*rid);
    const std::string channel = fmt::format("updater://progress/{}", *rid);
    m_emit(channel, Json{{"event", "Started"}, {"data", Json::object()}});
    m_downloader.fetch(offer.url, [this, offer, channel, reply = std::move(reply)](
                                      std::expected<std::string, std::string> body) mutable {
        if (!body) return reply(failure(body.error()));
        // The body arrives whole, so one event covers it: a 5000-byte package reports chunkLength
        // 5000.
        m_emit(channel, Json{{"event", "Progress"}, {"data", {{"chunkLength", body->size()}}}});
        std::error_code ec;
        // Resolves to the running executable, which is the file to replace.
        auto self_path = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return reply(failure("updater: cannot find this program's file"));
        auto installed =
            install_package(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()),
                            offer.signature, m_config.public_key, self_path);
        if (!installed) return reply(failure(installed.error()));
        m_emit(channel, Json{{"event", "Finished"}, {"data", Json::object()}});
        reply(Json(nullptr));
    });
}

// A missing, malformed or already closed id also gets null, so closing twice does no harm.
void UpdateService::close_resource(const Json& args, Reply reply) {
    if (auto rid = resource_id(args)) m_offers.erase(*rid);
    reply(Json(nullptr));
}

}  // namespace corvane::shell

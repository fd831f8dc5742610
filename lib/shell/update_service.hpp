#pragma once

// The updater the page drives: checking the release manifest, and downloading,
// verifying and installing an offered package. Offers are resources the page
// holds by id until it closes them. Main thread.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/downloader.hpp"
#include "shell/reply.hpp"
#include "shell/updater.hpp"

namespace corvane::shell {

class UpdateService {
public:
    // Hands one event to the page.
    using Emit = std::function<void(std::string_view event, const Json& payload)>;

    UpdateService(UpdaterConfig config, std::string current_version, Emit emit);

    // Null when no newer version is offered or updates are not configured, else
    // the offer with its resource id.
    void check(Reply reply);
    // Installs the offer `rid`, sending "updater://progress/<rid>" events.
    void download_and_install(const Json& args, Reply reply);
    // Forgets the resource `rid`.
    void close_resource(const Json& args, Reply reply);

private:
    UpdaterConfig m_config;
    std::string m_version;
    Emit m_emit;
    Downloader m_downloader;
    std::map<std::uint64_t, UpdateOffer> m_offers;
    std::uint64_t m_next_resource = 1;
};

}  // namespace corvane::shell

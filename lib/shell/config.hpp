#pragma once

// What the shell is built from: the application's identity, the window, the
// interface's assets and the shell services' settings.

#include <span>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/updater.hpp"

namespace corvane::shell {

struct WindowConfig {
    std::string title = "Corvane";
    int width = 1400;
    int height = 900;
    int min_width = 1024;
    int min_height = 640;
};

struct ShellConfig {
    std::string app_id;        // D-Bus name of the single instance
    std::string version;       // what the page's app `version` answers
    std::string asset_scheme;  // the web view's scheme for the embedded interface
    std::string content_security_policy;
    std::vector<std::string> opener_allow_list;
    WindowConfig window;
    std::span<const Asset> assets;
    std::string dev_url;  // when set, the window loads this instead of the assets
    UpdaterConfig updater;
    bool automation = false;  // WebDriver may drive the window (tests only)
};

}  // namespace corvane::shell

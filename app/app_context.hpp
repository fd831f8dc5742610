#pragma once

// The fixed description of the desktop application: product data, the main
// window, the content security policy, the URL opener's allow-list and the
// updater's configuration. Built once at start-up; nothing in it changes.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

inline constexpr std::string_view product_name = "Corvane";
inline constexpr std::string_view product_version = "0.1.0";
inline constexpr std::string_view product_identifier = "com.corvane.app";
inline constexpr std::string_view product_description =
    "Desktop SSH client for network engineers, with a read-only AI agent";
inline constexpr std::string_view deep_link_scheme = "corvane";
// The web view's own scheme for the embedded interface; kept apart from the
// deep-link scheme so a deep link can never load into the window.
inline constexpr std::string_view asset_scheme = "corvane-app";

struct WindowSettings {
    std::string label = "main";
    std::string title = "Corvane";
    int width = 1400;
    int height = 900;
    int min_width = 1024;
    int min_height = 640;
};

struct UpdaterSettings {
    std::string endpoint;
    std::string public_key;  // base64 of a minisign public-key file; empty: updates off
};

struct AppContext {
    WindowSettings window;
    std::string content_security_policy;
    std::vector<std::string> opener_allow_list;
    UpdaterSettings updater;
};

// The cloud service's origins this build names (app/cloud's configured_origins);
// empty when it names none, and then no cloud host appears in the context.
struct ServiceOrigins {
    std::string cloud_api;
    std::string cloud_web;
};

// Six directives, in order, separated by "; ".
std::string content_security_policy(const ServiceOrigins& origins);
std::vector<std::string> opener_allow_list(const ServiceOrigins& origins);

// The context this build was configured with (the updater's endpoint and key and
// the service's origins are build settings, never hosts in the code).
AppContext generated_context(const ServiceOrigins& origins);

}  // namespace corvane::app

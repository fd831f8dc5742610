#pragma once

// The interface's files, embedded brotli-compressed at build time, and how the
// asset scheme answers a request path with them.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvane::shell {

struct Asset {
    std::string_view path;  // absolute: "/index.html", "/assets/x.js"
    std::string_view mime;
    std::span<const unsigned char> brotli;
    std::size_t size = 0;  // decoded bytes
};

struct AssetResponse {
    std::string path;  // the asset that answered
    std::string mime;
    std::string body;
    bool is_html = false;
};

class AssetTable {
public:
    explicit AssetTable(std::span<const Asset> assets) : m_assets(assets) {}

    const Asset* find(std::string_view path) const noexcept;

    // Serves a request path: "" and "/" mean the index document; a path that names
    // no asset falls back to path + ".html", path + "/index.html", then the index
    // document. Fails only when not even the index document exists or a stored
    // stream does not decode.
    std::expected<AssetResponse, std::string> serve(std::string_view request_path) const;

private:
    std::span<const Asset> m_assets;
};

std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> data, std::size_t size);

// The assets linked into this program (generated from the interface folder).
std::span<const Asset> embedded_assets();

}  // namespace corvane::shell

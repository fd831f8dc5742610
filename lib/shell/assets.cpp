/*
 * Finds the asset for a request path and unpacks it. `serve` normalises the path, tries the exact
 * name and then the fallbacks through `find`, and passes the match to `brotli_decode`. The decoded
 * body is not kept, so each request decompresses again.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include "core/log.hpp"
#include "core/try.hpp"

namespace corvane::shell {

const Asset* AssetTable::find(std::string_view path) const noexcept {
    for (const auto& a : m_assets)
        if (a.path == path) return &a;
    return nullptr;
}

std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> data, std::size_t size) {
    std::string out(size, '\0');
    std::size_t decoded = size;
    auto r = BrotliDecoderDecompress(data.size(), data.data(), &decoded,
                                     reinterpret_cast<std::uint8_t*>(out.data()));
    // `decoded` goes in as the room in `out` and comes back as the bytes written. A stream longer
    // than `size` fails to decode, and a shorter one is caught by the comparison.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != size)
        return std::unexpected(std::string("embedded asset does not decode"));
    return out;
}

std::expected<AssetResponse, std::string> AssetTable::serve(std::string_view request_path) const {
    std::string path;
    if (request_path.empty() || request_path == "/")
        path = "index.html";
    else
        path = request_path.starts_with('/') ? request_path.substr(1) : request_path;

    const Asset* asset = find("/" + path);
    if (!asset) {
        // For "/settings" the names tried are "/settings", "/settings.html",
        // "/settings/index.html" and "/index.html"; the first match wins.
        const std::string tries[] = {path + ".html", path + "/index.html", "index.html"};
        std::string missing = path;
        for (const auto& next : tries) {
            CORVANE_LOG_DEBUG("shell::assets", "asset not found, trying the next name",
                              field("missing", missing), field("next", next));
            asset = find("/" + next);
            if (asset) break;
            missing = next;
        }
    }
    if (!asset) return std::unexpected(std::string("the embedded interface has no index.html"));
    auto body = TRY(brotli_decode(asset->brotli, asset->size));
    return AssetResponse{std::string(asset->path), std::string(asset->mime), std::move(body),
                         asset->mime.starts_with("text/html")};
}

}  // namespace corvane::shell

#include "app/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include <algorithm>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <set>
#include <utility>

#include "core/utf8.hpp"
#include "rt/blocking.hpp"

namespace corvane::app::fonts {

namespace {

std::string utf16be_to_utf8(const FT_Byte* data, FT_UInt len) {
    icu::UnicodeString u;
    for (FT_UInt i = 0; i + 1 < len; i += 2) u.append(static_cast<char16_t>((data[i] << 8) | data[i + 1]));
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string mac_roman_to_utf8(const FT_Byte* data, FT_UInt len) {
    icu::UnicodeString u(reinterpret_cast<const char*>(data), static_cast<int32_t>(len), "macintosh");
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_us_english(const FT_SfntName& n) {
    return (n.platform_id == TT_PLATFORM_MICROSOFT && n.language_id == TT_MS_LANGID_ENGLISH_UNITED_STATES) ||
           (n.platform_id == TT_PLATFORM_MACINTOSH && n.language_id == TT_MAC_LANGID_ENGLISH);
}

// Name ID 16 when the font has any, else name ID 1; US-English moved to the front.
std::vector<std::string> family_names(FT_Face face) {
    struct Named {
        std::string text;
        bool us_english;
        bool unicode;  // a Windows or Unicode record, which says more than a Mac Roman one
    };
    std::vector<Named> typographic, legacy;
    const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
    for (FT_UInt i = 0; i < count; ++i) {
        FT_SfntName n;
        if (FT_Get_Sfnt_Name(face, i, &n) != 0) continue;
        if (n.name_id != TT_NAME_ID_TYPOGRAPHIC_FAMILY && n.name_id != TT_NAME_ID_FONT_FAMILY) continue;
        std::string text;
        if (n.platform_id == TT_PLATFORM_MICROSOFT || n.platform_id == TT_PLATFORM_APPLE_UNICODE)
            text = utf16be_to_utf8(n.string, n.string_len);
        else if (n.platform_id == TT_PLATFORM_MACINTOSH && n.encoding_id == TT_MAC_ID_ROMAN)
            text = mac_roman_to_utf8(n.string, n.string_len);
        else
            continue;
        (n.name_id == TT_NAME_ID_TYPOGRAPHIC_FAMILY ? typographic : legacy)
            .push_back({text, is_us_english(n), n.platform_id != TT_PLATFORM_MACINTOSH});
    }
    auto& chosen = typographic.empty() ? legacy : typographic;
    std::stable_sort(chosen.begin(), chosen.end(), [](const Named& a, const Named& b) {
        return std::pair(a.us_english, a.unicode) > std::pair(b.us_english, b.unicode);
    });
    std::vector<std::string> out;
    for (auto& n : chosen) out.push_back(std::move(n.text));
    if (out.empty() && count == 0 && face->family_name) out.emplace_back(face->family_name);
    return out;
}

}  // namespace

std::vector<Face> load_system_faces() {
    std::vector<Face> faces;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return faces;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_INDEX, nullptr);
    FcFontSet* set = FcFontList(config, pattern, objects);
    FT_Library ft = nullptr;
    if (set && FT_Init_FreeType(&ft) == 0) {
        std::set<std::pair<std::string, int>> seen;
        for (int i = 0; i < set->nfont; ++i) {
            FcChar8* file = nullptr;
            int index = 0;
            if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
            FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
            if (!seen.emplace(reinterpret_cast<const char*>(file), index).second) continue;
            FT_Face face = nullptr;
            if (FT_New_Face(ft, reinterpret_cast<const char*>(file), index, &face) != 0) continue;
            // The fixed-pitch flag FreeType reads from the font's own tables (post.isFixedPitch).
            faces.push_back({FT_IS_FIXED_WIDTH(face) != 0, family_names(face)});
            FT_Done_Face(face);
        }
        FT_Done_FreeType(ft);
    }
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return faces;
}

std::vector<std::string> monospace_families(const std::vector<Face>& faces) {
    std::vector<std::string> names;
    for (const auto& f : faces)
        if (f.monospaced && !f.families.empty()) names.push_back(f.families.front());
    return dedupe_and_sort(std::move(names));
}

std::vector<std::string> dedupe_and_sort(std::vector<std::string> names) {
    struct Keyed {
        std::string lower;
        std::string name;
    };
    std::vector<Keyed> keyed;
    std::set<std::string> seen;
    for (auto& n : names) {
        std::string t(core::trim_unicode_space(n));
        if (t.empty() || !seen.insert(t).second) continue;
        std::string lower;
        // Full default lowercase mapping, final sigma included.
        icu::UnicodeString::fromUTF8(t).toLower(icu::Locale::getRoot()).toUTF8String(lower);
        keyed.push_back({std::move(lower), std::move(t)});
    }
    // std::string compares bytes as unsigned char, so UTF-8 byte order is code point order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.lower != b.lower) return a.lower < b.lower;
        return a.name < b.name;
    });
    std::vector<std::string> out;
    for (auto& k : keyed) out.push_back(std::move(k.name));
    return out;
}

}  // namespace corvane::app::fonts

namespace corvane::app {

void add_font_commands(std::vector<Command>& commands) {
    commands.push_back(
        command<Mode::async>("list_monospace_fonts",
                             []() -> asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
                                 try {
                                     // The scan opens every font file: on the blocking pool, never on a
                                     // worker.
                                     co_return co_await rt::spawn_blocking([] {
                                         return fonts::monospace_families(fonts::load_system_faces());
                                     });
                                 } catch (const std::exception& e) {
                                     co_return std::unexpected(fmt::format("font scan failed: {}", e.what()));
                                 }
                             }));
}

}  // namespace corvane::app

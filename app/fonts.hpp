#pragma once

// The monospace font listing: family names of the installed fixed-pitch fonts,
// scanned afresh on every call, on the blocking pool.

#include <expected>
#include <string>
#include <vector>

#include "app/ipc/dispatch.hpp"

namespace corvane::app::fonts {

struct Face {
    bool monospaced = false;
    std::vector<std::string> families;  // US-English first when there are several
};

// Every face of the fonts the font configuration names (FONTCONFIG_FILE and the
// usual files). Unreadable or malformed files are skipped.
std::vector<Face> load_system_faces();

std::vector<std::string> monospace_families(const std::vector<Face>& faces);

// Trimmed, blanks dropped, one copy of each text, ordered by the lowercase form's
// code points and then by the text itself.
std::vector<std::string> dedupe_and_sort(std::vector<std::string> names);

}  // namespace corvane::app::fonts

namespace corvane::app {

void add_font_commands(std::vector<Command>& commands);

}  // namespace corvane::app

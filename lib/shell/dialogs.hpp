#pragma once

// The native file dialogs the page may open. Main thread.

#include <gtk/gtk.h>

#include "shell/reply.hpp"

namespace corvane::shell {

enum class FileDialogKind { open, save };

// Shows a file chooser over `parent` and answers with the chosen path, a list of
// paths (`multiple`), or null when cancelled. Arguments: `title`, `filters`
// ([{"name","extensions"}], "*" for all), `defaultPath`, and for open
// `directory` and `multiple`.
void show_file_dialog(GtkWindow* parent, FileDialogKind kind, const Json& args, Reply reply);

}  // namespace corvane::shell

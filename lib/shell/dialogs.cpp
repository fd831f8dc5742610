/*
 * Turns a page's request into a native GTK file chooser and the user's response into JSON.
 * `show_file_dialog` sets the chooser up from the arguments and returns with the dialog still
 * open; the reply travels in a heap-allocated `PendingDialog`, passed as the signal's data.
 * `on_response` later takes that over, answers and frees it. The two small argument readers treat
 * a value of the wrong type as absent.
 */
#include "shell/dialogs.hpp"

#include <filesystem>
#include <memory>

#include "shell/g_handle.hpp"
#include "shell/gobject_ptr.hpp"

namespace corvane::shell {

namespace {

std::string string_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

void add_filters(GtkFileChooser* chooser, const Json& args) {
    auto f = args.find("filters");
    if (f == args.end() || !f->is_array()) return;
    for (const auto& def : *f) {
        if (!def.is_object()) continue;
        // The chooser sinks the new filter's floating reference and owns it.
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, def.value("name", std::string()).c_str());
        if (auto ex = def.find("extensions"); ex != def.end() && ex->is_array())
            for (const auto& e : *ex)
                if (e.is_string()) {
                    // An extension "png" becomes the pattern "*.png"; a lone "*" stays as it is
                    // and matches every name.
                    const std::string pattern =
                        e.get<std::string>() == "*" ? "*" : "*." + e.get<std::string>();
                    gtk_file_filter_add_pattern(filter, pattern.c_str());
                }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

void set_default_path(GtkFileChooser* chooser, const std::string& def, bool save) {
    if (def.empty()) return;
    std::filesystem::path p(def);
    std::error_code ec;
    // With the error code a failed lookup counts as "not a directory" instead of throwing. So
    // "/tmp/a.txt", when not a directory, opens the chooser in "/tmp" and, when saving, proposes
    // the name "a.txt".
    if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
        return;
    }
    if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
}

void free_file_names(GSList* names) {
    g_slist_free_full(names, g_free);
}
using FileNames = GHandle<GSList, free_file_names>;

struct PendingDialog {
    GObjectPtr<GtkFileChooserNative> dialog;
    Reply reply;
    bool multiple;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Owns the pending answer from here on; its dialog reference is dropped only on return, after
    // the file names are read and the reply has run.
    std::unique_ptr<PendingDialog> p(static_cast<PendingDialog*>(data));
    Json result(nullptr);
    if (response == GTK_RESPONSE_ACCEPT) {
        Json paths = Json::array();
        FileNames files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
        for (GSList* l = files.get(); l; l = l->next) paths.push_back(static_cast<const char*>(l->data));
        // With `multiple` a single chosen file still answers as a list, ["/a/b"]; without it the
        // answer is the bare string "/a/b".
        if (p->multiple)
            result = std::move(paths);
        else if (!paths.empty())
            result = paths[0];
    }
    p->reply(std::move(result));
}

}  // namespace

void show_file_dialog(GtkWindow* parent, FileDialogKind kind, const Json& args, Reply reply) {
    const bool save = kind == FileDialogKind::save;
    // Both flags apply to opening only: a save request that sets them still gets a save chooser
    // with a single name.
    const bool directory = !save && flag_arg(args, "directory");
    const bool multiple = !save && flag_arg(args, "multiple");
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = string_arg(args, "title");
    auto dialog = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), parent, action, nullptr, nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, args);
    set_default_path(chooser, string_arg(args, "defaultPath"), save);
    // Taken before the move below empties `dialog`; the raw pointer stays valid because the
    // pending answer then holds the reference.
    GtkNativeDialog* native = GTK_NATIVE_DIALOG(dialog.get());
    // The pending answer holds the dialog until its one response.
    auto* pending = new PendingDialog{std::move(dialog), std::move(reply), multiple};
    g_signal_connect(native, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(native);
}

}  // namespace corvane::shell

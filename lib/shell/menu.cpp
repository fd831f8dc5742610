/*
 * Turns the menu description into GTK widgets in one pass and returns the bar, its accelerator
 * group and handles for the check items, keyed by id. Activations go to the two callbacks; each
 * connected item carries its own heap copy of the callback with its id or kind, freed when the
 * signal connection ends. Check handles work from other threads too, since they run their widget
 * calls through invoke(), which then needs a running main loop. The first bad entry ends the build
 * with an error.
 */
#include "shell/menu.hpp"

#include "shell/main_thread.hpp"

namespace corvane::shell {

namespace {

struct ItemData {
    std::string id;
    std::function<void(const std::string&)> clicked;
};

// Holds its own reference to the widget, so the handle stays usable after the bar it came from has
// been replaced. `m_handler` must be the id of the item's own `activate` connection, as that is
// what set_checked() blocks.
class GtkCheckItem final : public CheckItem {
public:
    GtkCheckItem(GtkCheckMenuItem* item, gulong handler)
        : m_item(GObjectPtr<GtkCheckMenuItem>::ref(item)), m_handler(handler) {}

    std::expected<void, std::string> set_checked(bool checked) override {
        // Runs inline when already on the main thread (an IPC command there), so the
        // wait cannot deadlock. The click handler is blocked: GTK reports a programmatic
        // change as an activation, which is not a user's click.
        return invoke([&]() -> std::expected<void, std::string> {
            // All three calls run in one main-loop task, so no user click can fall between block
            // and unblock and go unreported.
            g_signal_handler_block(m_item.get(), m_handler);
            gtk_check_menu_item_set_active(m_item.get(), checked);
            g_signal_handler_unblock(m_item.get(), m_handler);
            return {};
        });
    }

    // Off the main thread this waits until the loop gets to it, so the caller must not hold a lock
    // that the loop's other work needs.
    bool checked() const override {
        return invoke([&] { return gtk_check_menu_item_get_active(m_item.get()) != FALSE; });
    }

private:
    GObjectPtr<GtkCheckMenuItem> m_item;
    gulong m_handler;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* d = static_cast<ItemData*>(data);
    if (d->clicked) d->clicked(d->id);
}

// Runs as the closure's destroy notifier once the connection ends, for example when the item is
// destroyed; nothing else may delete the data.
void free_item_data(gpointer data, GClosure*) {
    delete static_cast<ItemData*>(data);
}

struct EditData {
    MenuItemKind kind;
    std::function<void(MenuItemKind)> edit;
};

void on_edit(GtkMenuItem*, gpointer data) {
    auto* d = static_cast<EditData*>(data);
    if (d->edit) d->edit(d->kind);
}

void free_edit_data(gpointer data, GClosure*) {
    delete static_cast<EditData*>(data);
}

// The letter after an underscore is the mnemonic, so "Cu_t" shows as Cut with t as its key. The
// empty default is not reached from build_menu(), which handles the other kinds before it asks for
// a label.
const char* edit_label(MenuItemKind kind) {
    switch (kind) {
        case MenuItemKind::cut:
            return "Cu_t";
        case MenuItemKind::copy:
            return "_Copy";
        case MenuItemKind::paste:
            return "_Paste";
        case MenuItemKind::select_all:
            return "Select _All";
        default:
            return "";
    }
}

}  // namespace

std::expected<BuiltMenu, std::string> build_menu(const std::vector<MenuSpec>& menus,
                                                 std::function<void(const std::string&)> clicked,
                                                 std::function<void(MenuItemKind)> edit) {
    BuiltMenu built;
    built.accelerators = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
    built.bar = GObjectPtr<GtkWidget>::sink(gtk_menu_bar_new());
    for (const auto& menu : menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(menu.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), built.accelerators.get());
        for (const auto& entry : menu.items) {
            GtkWidget* item = nullptr;
            switch (entry.kind) {
                case MenuItemKind::separator:
                    item = gtk_separator_menu_item_new();
                    break;
                case MenuItemKind::item:
                case MenuItemKind::check: {
                    if (entry.id.empty()) return std::unexpected("menu item `" + entry.label + "` has no id");
                    item = entry.kind == MenuItemKind::check
                               ? gtk_check_menu_item_new_with_label(entry.label.c_str())
                               : gtk_menu_item_new_with_label(entry.label.c_str());
                    if (entry.kind == MenuItemKind::check)
                        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), FALSE);
                    gulong handler = g_signal_connect_data(item, "activate", G_CALLBACK(on_activate),
                                                           new ItemData{entry.id, clicked}, free_item_data,
                                                           GConnectFlags{});
                    if (!entry.accelerator.empty()) {
                        guint key = 0;
                        GdkModifierType mods{};
                        gtk_accelerator_parse(entry.accelerator.c_str(), &key, &mods);
                        // The parser reports failure only through a zero key: `<Control>k` gives k
                        // with the Control modifier, while unreadable text gives 0 and ends the
                        // build.
                        if (key == 0)
                            return std::unexpected("menu item `" + entry.id + "`: bad accelerator " +
                                                   entry.accelerator);
                        if (entry.key_owner == KeyOwner::page)
                            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key,
                                                      mods);
                        else
                            gtk_widget_add_accelerator(item, "activate", built.accelerators.get(), key, mods,
                                                       GTK_ACCEL_VISIBLE);
                    }
                    // A repeated id replaces the earlier handle: two check items with id `a` both
                    // appear and both report `a`, but `checks` reaches only the second.
                    if (entry.kind == MenuItemKind::check)
                        built.checks[entry.id] =
                            std::make_shared<GtkCheckItem>(GTK_CHECK_MENU_ITEM(item), handler);
                    break;
                }
                default:
                    // The predefined editing items carry no accelerator of the window: the
                    // keys stay with the page (a terminal needs Ctrl+C), where the web view's
                    // own editing handles them in text fields.
                    item = gtk_menu_item_new_with_mnemonic(edit_label(entry.kind));
                    g_signal_connect_data(item, "activate", G_CALLBACK(on_edit),
                                          new EditData{entry.kind, edit}, free_edit_data, GConnectFlags{});
                    break;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(sub), item);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
        gtk_menu_shell_append(GTK_MENU_SHELL(built.bar.get()), top);
    }
    return built;
}

}  // namespace corvane::shell

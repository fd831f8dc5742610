#pragma once

// A native menu bar described as data, so the application can state its menus
// without GTK. The shell turns it into widgets.

#include <expected>
#include <string>
#include <vector>

namespace corvane::shell {

enum class MenuItemKind { item, check, separator, cut, copy, paste, select_all };

// Who answers an item's accelerator. A window accelerator is taken before the page
// sees the key; a page key is only shown beside the item and reaches the page, whose
// own shortcut handler does the same as the item (and may do more, such as toggling).
enum class KeyOwner { window, page };

struct MenuItemSpec {
    MenuItemKind kind = MenuItemKind::item;
    std::string id;           // Item and Check
    std::string label;        // Item and Check
    std::string accelerator;  // GTK syntax, "<Control><Shift>k"; empty for none
    KeyOwner key_owner = KeyOwner::window;
};

struct MenuSpec {
    std::string label;
    std::vector<MenuItemSpec> items;
};

// A check item of the built menu. set_checked changes the mark without reporting a click.
class CheckItem {
public:
    virtual ~CheckItem() = default;
    virtual std::expected<void, std::string> set_checked(bool checked) = 0;
    virtual bool checked() const = 0;
};

}  // namespace corvane::shell

// Our own TOML parser against toml++ on any input, at every level the
// inventory load relies on now that toml++ is off its path:
//  1. both accept or both refuse the text, and read the same values from it;
//  2. the typed read of our document gives the records (or the refusal, at
//     the same line) that the typed read of toml++'s table gives;
//  3. the whole load check (parse_and_validate) gives what the same steps
//     over toml++ give: the same records, or the same error text.
// The TOML dictionary of lib/toml_edit is used unless another is named.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "../../toml_edit/tests/reference.hpp"
#include "core/inventory/loader.hpp"
#include "core/inventory/record_reader.hpp"
#include "core/testing/toml_oracle.hpp"
#include "core/utf8.hpp"

using namespace corvane::core::inventory;
namespace reference = corvane::toml_edit::reference;
using corvane::toml_edit::Document;

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

constexpr std::array<std::string_view, 6> secret_keys{"token",    "secret",     "api_key",
                                                      "password", "passphrase", "private_key"};

bool secret_key(std::string_view key) {
    return std::any_of(secret_keys.begin(), secret_keys.end(), [&](std::string_view name) {
        return key.size() == name.size() &&
               std::equal(key.begin(), key.end(), name.begin(),
                          [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
    });
}

// The structural scan over toml++'s table, as the loader ran it before it
// read our own document: depth first, keys in ascending order.
std::optional<std::string> first_secret_key(const toml::table& root) {
    struct Pending {
        std::string_view key;
        const toml::node* node;
    };
    std::vector<Pending> stack;
    const auto push_table = [&](const toml::table& table) {
        const std::size_t base = stack.size();
        for (auto&& [key, node] : table) stack.push_back({key.str(), &node});
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
    };
    push_table(root);
    while (!stack.empty()) {
        const Pending next = stack.back();
        stack.pop_back();
        if (next.node->is_string()) {
            if (secret_key(next.key)) return std::string(next.key);
        } else if (const auto* table = next.node->as_table()) {
            push_table(*table);
        } else if (const auto* array = next.node->as_array()) {
            const std::size_t base = stack.size();
            for (const auto& element : *array)
                if (element.is_table() || element.is_array()) stack.push_back({{}, &element});
            std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
        }
    }
    return std::nullopt;
}

// parse_and_validate's steps after its line scan, over toml++.
std::expected<InventoryFile, InventoryError> reference_validate(const toml::table& table,
                                                                std::string_view text) {
    constexpr std::string_view source = "<fuzz>";
    if (auto key = first_secret_key(table))
        return std::unexpected(
            InventoryError::inline_secret(std::string(source), 0, fmt::format("{} = \"...\"", *key)));
    records::Reader reader;
    auto file = records::read_inventory(reader, oracle::TomlTree(table).root());
    if (!file) {
        std::string message = file.error().message();
        if (message.find("unknown field") != std::string::npos) message += upgrade_hint;
        return std::unexpected(
            InventoryError::parse(std::string(source), file.error().line(), std::move(message)));
    }
    if (auto checked = check_records(*file, text); !checked) return std::unexpected(checked.error());
    return std::move(*file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-dict=", 6) == 0) return 0;
    static std::vector<char*> args(*argv, *argv + *argc);
    static std::string dict = std::string("-dict=") + CORVANE_TOML_DICT;
    args.insert(args.begin() + 1, dict.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = Document::parse(text);
    const reference::Result ref = reference::parse(text);
    if (doc.has_value() != ref.table.has_value()) {
        if (doc) fault("toml++ refuses what we accept", ref.error);
        fault("toml++ accepts what we refuse", doc.error().message());
    }
    if (!doc) return 0;
    if (reference::sorted(doc->root().to_value()) != reference::sorted(reference::table_to_value(*ref.table)))
        fault("toml++ reads other values", text);

    records::Reader reader;
    const auto theirs = records::read_inventory(reader, oracle::TomlTree(*ref.table).root());
    const auto ours = records::read_inventory_document(*doc);
    if (ours.has_value() != theirs.has_value())
        fault("the typed reads disagree", ours ? theirs.error().message() : ours.error().message());
    if (ours && *ours != *theirs) fault("the typed reads give other records", text);
    if (!ours &&
        (ours.error().message() != theirs.error().message() || ours.error().line() != theirs.error().line()))
        fault("the typed reads refuse differently",
              fmt::format("{} (line {})\n{} (line {})", ours.error().message(), ours.error().line(),
                          theirs.error().message(), theirs.error().line()));

    // The whole check; the line scan before it is the same code on both sides.
    if (corvane::core::utf8_valid_up_to(text) != text.size() || !prescan_inline_secrets(text, "<fuzz>"))
        return 0;
    const auto loaded = parse_and_validate(text, "<fuzz>");
    const auto expected = reference_validate(*ref.table, text);
    if (loaded.has_value() != expected.has_value())
        fault("the load checks disagree", loaded ? expected.error().message() : loaded.error().message());
    if (loaded && *loaded != *expected) fault("the load checks give other records", text);
    if (!loaded && loaded.error().message() != expected.error().message())
        fault("the load checks refuse differently",
              loaded.error().message() + "\n" + expected.error().message());
    return 0;
}

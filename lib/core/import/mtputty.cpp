// The MTPuTTY server-list reader: <Node Type="1"> servers inside folder nodes,
// one level below <Servers>. What is not in the file (a PuTTY saved session
// lives in the Windows registry) is reported by name; a stored password only
// sets the authentication hint.

#include <fmt/format.h>

#include "core/import/import.hpp"
#include "core/import/xml.hpp"

namespace corvane::core::import {

namespace {

using xml::Document;
using xml::Node;

// What a server's PuTTY options say. server() falls back on the host, user and port when the XML
// elements are absent, while the key has no other source.
struct CommandLine {
    std::optional<std::string> host;
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;
    std::optional<std::string> key;
};

// Goes through the words once, with options consuming the word after them. "-P 2222 admin@sw1"
// gives port 2222, user "admin" and host "sw1". A repeated option overrides the earlier one, but
// the first bare word stays the host.
CommandLine read_command_line(std::string_view text) {
    CommandLine cl;
    const auto t = split_whitespace(text);
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto tok = t[i];
        const bool has_next = i + 1 < t.size();
        // The session name after -load is stepped over; otherwise it would be taken for the host.
        if (tok == "-load") {
            ++i;
        } else if (tok == "-l") {
            // With no word left, the option clears any value set before it.
            cl.user = has_next ? std::optional<std::string>(t[++i]) : std::nullopt;
        } else if (tok == "-P") {
            cl.port = has_next ? read_port(t[++i]) : std::nullopt;
        } else if (tok == "-i") {
            cl.key = has_next ? std::optional<std::string>(expand_tilde(t[++i])) : std::nullopt;
        } else if (tok.starts_with('-')) {
            // Unknown options take no value of their own here.
        } else if (!cl.host) {
            // A user given with -l wins over the one before "@" in either order: here it is not
            // replaced, and a later -l overwrites it.
            if (const auto at = tok.find('@'); at != std::string_view::npos) {
                cl.host = std::string(tok.substr(at + 1));
                if (!cl.user) cl.user = std::string(tok.substr(0, at));
            } else {
                cl.host = std::string(tok);
            }
        }
    }
    return cl;
}

// No label means the server is accepted as SSH, which includes a server with no connection type.
// Any other code yields text for the warning.
std::optional<std::string_view> type_label(const std::optional<std::string>& type) {
    if (!type || *type == "4") return std::nullopt;
    if (*type == "1") return "raw";
    if (*type == "2") return "telnet";
    if (*type == "3") return "rlogin";
    if (*type == "5") return "serial";
    // An unlisted code is shown as written. The view points into the caller's string, which must
    // outlive the label.
    return *type;
}

// Collects servers into `out` while `path` holds the names of the folders around the current node.
// It keeps references only, so the document and the result must outlive it.
struct Walker {
    const Document& doc;
    ParsedImport& out;
    std::vector<std::string> path;

    std::optional<std::string> child_text(const Node& element, std::string_view name) const {
        const auto* c = doc.first_child(element, name);
        if (!c) return std::nullopt;
        return doc.text(*c);
    }

    // The tree's depth is bounded by the XML layer's nesting limit.
    void walk(const Node& parent) {
        // Recurses through the folder nodes and hands each server to server(). Child elements with
        // other names are passed over.
        doc.for_each_child_element(parent, [this](const Node& node) {
            if (node.value != "Node") return;
            const auto* type = xml::attribute(node, "Type");
            // A server is a leaf: nodes inside it are not visited.
            if (type && *type == "1") {
                server(node);
                return;
            }
            if (auto display = child_text(node, "DisplayName")) {
                // The name is on the path only while the folder's children are walked; the pop
                // afterwards keeps it from showing up in the groups of later siblings.
                path.push_back(folder_segment(std::move(*display)));
                walk(node);
                path.pop_back();
            } else {
                // A folder without a display name adds no level, so its servers land in the
                // enclosing folder's group.
                walk(node);
            }
        });
    }

    void server(const Node& node) {
        const std::string saved = child_text(node, "SavedSession").value_or("");
        const auto server_name = child_text(node, "ServerName");
        // Settled before any check because the warnings below need a name: the display name, else
        // the server name, else the saved session.
        std::string name = child_text(node, "DisplayName").value_or(server_name.value_or(saved));
        const auto cl = read_command_line(child_text(node, "CLParams").value_or(""));
        std::string host = server_name ? *server_name : cl.host.value_or("");
        // Comes before the type check, so a server known only by its saved session gets the
        // registry explanation whatever its connection type.
        if (host.empty()) {
            if (!saved.empty())
                out.warnings.push_back(fmt::format(
                    "skipped '{}': its connection details live in the PuTTY saved session '{}' (Windows "
                    "registry), not in mtputty.xml",
                    name, saved));
            else
                out.warnings.push_back(fmt::format("skipped '{}': no host", name));
            return;
        }
        const auto type = child_text(node, "PuttyConType");
        if (const auto label = type_label(type)) {
            out.warnings.push_back(
                fmt::format("skipped non-SSH server '{}' (connection type: {})", name, *label));
            return;
        }
        ImportedConnection c;
        c.name = std::move(name);
        c.host = std::move(host);
        std::optional<std::uint16_t> port;
        if (auto p = child_text(node, "Port")) port = read_port(*p);
        // The Port element wins if it can be read, then -P from the command line, then 22. With no
        // usable element and "-P 2222" the port is 2222.
        c.port = port ? *port : cl.port.value_or(22);
        c.username = child_text(node, "UserName");
        if (!c.username) c.username = cl.user;
        // A key file decides the authentication hint by itself; stored passwords are looked for
        // only when there is none.
        if (cl.key) {
            c.key_path = cl.key;
            c.auth = AuthKind::public_key_file;
        } else {
            c.auth = AuthKind::unknown;
            // Only whether a password is stored matters; its text is never kept.
            doc.for_each_child_element(node, [&](const Node& child) {
                if ((child.value == "Password" || child.value == "PlainPassword") && doc.has_text(child))
                    c.auth = AuthKind::password;
            });
        }
        c.group = group_of(path);
        out.connections.push_back(std::move(c));
    }
};

}  // namespace

// Accepts either <Servers> as the root or an <MTPutty> root that contains it. A well-formed list
// without servers gives an empty result, not an error.
ImportResult parse_mtputty(std::string_view text) {
    auto parsed = Document::parse(text);
    if (!parsed) return std::unexpected(ImportError::xml(std::move(parsed.error())));
    const Document& doc = *parsed;
    const Node* servers = &doc.root();
    if (servers->value == "MTPutty") {
        servers = doc.first_child(*servers, "Servers");
        if (!servers) return std::unexpected(ImportError::nothing_found("no <Servers> element"));
    } else if (servers->value != "Servers") {
        return std::unexpected(
            ImportError::xml("not an MTPuTTY server list (expected a <Servers> or <MTPutty> root)"));
    }
    ParsedImport out;
    Walker walker{doc, out, {}};
    // The walk starts inside each child of <Servers>, so the display name of that top container is
    // not part of any group.
    doc.for_each_child_element(*servers, [&walker](const Node& group) { walker.walk(group); });
    return out;
}

}  // namespace corvane::core::import

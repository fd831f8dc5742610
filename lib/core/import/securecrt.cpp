// The SecureCRT XML export reader: a tree of <key name="…"> folders under
// <key name="Sessions">, sessions being the keys that hold a Hostname. Shared
// credential sets are resolved for the username, key file and method list;
// stored passwords are never looked at.

#include <fmt/format.h>
#include <map>

#include "core/import/import.hpp"
#include "core/import/xml.hpp"

namespace corvane::core::import {

namespace {

using xml::Document;
using xml::Node;

// One shared credential set. A field the set lacks stays none, so it cannot fill a gap in a
// session.
struct Credential {
    std::optional<std::string> username;
    std::optional<std::string> identity;
    std::optional<std::string> auth_methods;
};

// Looks at direct children only and returns the first whose tag and name both match exactly, case
// included. The pointer refers into doc and is good only while doc lives.
const Node* typed_field(const Document& doc, const Node& element, std::string_view tag,
                        std::string_view name) {
    for (const auto i : element.children) {
        const auto& n = doc.node(i);
        if (n.kind != Node::Kind::element || n.value != tag) continue;
        const auto* a = xml::attribute(n, "name");
        if (a && *a == name) return &n;
    }
    return nullptr;
}

std::optional<std::string> string_field(const Document& doc, const Node& element, std::string_view name) {
    const auto* f = typed_field(doc, element, "string", name);
    if (!f) return std::nullopt;
    return doc.text(*f);
}

const Node* find_named_key(const Document& doc, const Node& element, std::string_view name) {
    return typed_field(doc, element, "key", name);
}

// Serves sessions and credential sets alike, so a key path has the same expanded form whichever it
// came from.
std::optional<std::string> identity_file(const Document& doc, const Node& element) {
    auto f = string_field(doc, element, "Identity Filename V2");
    if (!f) return std::nullopt;
    return expand_tilde(*f);
}

// The first non-empty method in the comma-separated list decides. "publickey,password" gives
// public_key_file with a key and agent without one; " ,password" skips the blank part and gives
// password.
AuthKind auth_hint(const std::optional<std::string>& methods, bool has_key) {
    const AuthKind fallback = has_key ? AuthKind::public_key_file : AuthKind::unknown;
    if (!methods) return fallback;
    std::string_view rest = *methods;
    for (;;) {
        const auto comma = rest.find(',');
        const auto part = trim(rest.substr(0, comma));
        if (!part.empty()) {
            if (part == "password" || part == "keyboard-interactive") return AuthKind::password;
            if (part == "publickey") return has_key ? AuthKind::public_key_file : AuthKind::agent;
            // An unknown first method ends the search: "gssapi,password" gives the fallback, not
            // password.
            return fallback;
        }
        if (comma == std::string_view::npos) return fallback;
        rest.remove_prefix(comma + 1);
    }
}

// Holds references, so it must not outlive the document, the credential map or the output. path
// lists the folders around the key being visited; each push in walk has its pop, so siblings start
// from the same path.
struct SecureCrtWalker {
    const Document& doc;
    const std::map<std::string, Credential, std::less<>>& credentials;
    ParsedImport& out;
    std::vector<std::string> path;

    // The tree's depth is bounded by the XML layer's nesting limit.
    void walk(const Node& parent) {
        doc.for_each_child_element(parent, [this](const Node& key) {
            if (key.value != "key") return;
            const auto* name = xml::attribute(key, "name");
            if (!name) return;
            // These names are skipped at any depth, along with everything beneath them.
            if (*name == "Default" || *name == "Default_RDP" || *name == "Default_LocalShell") return;
            auto host = string_field(doc, key, "Hostname");
            // Only a key without a Hostname counts as a folder and is descended into; keys nested
            // inside a session are not visited as sessions.
            if (!host) {
                path.push_back(folder_segment(*name));
                walk(key);
                path.pop_back();
                return;
            }
            session(key, *name, std::move(*host));
        });
    }

    void session(const Node& key, const std::string& name, std::string host) {
        const auto protocol = string_field(doc, key, "Protocol Name");
        // A missing protocol also differs from "SSH2", so such a session is skipped and its
        // warning shows "?".
        if (protocol != "SSH2") {
            out.warnings.push_back(
                fmt::format("skipped non-SSH session '{}' (protocol: {})", name, protocol.value_or("?")));
            return;
        }
        ImportedConnection c;
        c.name = name;
        c.host = std::move(host);
        // If the field is absent, unreadable or above 65535, as 70000 is, the port keeps its
        // default and the session is still imported.
        if (const auto* p = typed_field(doc, key, "dword", "[SSH2] Port"))
            if (auto text = doc.text(*p))
                if (auto n = read_number(*text, UINT32_MAX); n && *n <= 65535)
                    c.port = static_cast<std::uint16_t>(*n);
        if (auto fw = string_field(doc, key, "Firewall Name")) {
            // The lowered copy serves only the comparison, so "None" and "NONE" both mean no jump
            // host while a real name keeps its spelling.
            std::string lower = *fw;
            for (auto& ch : lower)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
            if (lower != "none") c.jump_host = std::move(fw);
        }
        c.credential = string_field(doc, key, "Credential Title");
        c.username = string_field(doc, key, "Username");
        c.key_path = identity_file(doc, key);
        auto methods = string_field(doc, key, "SSH2 Authentications V2");
        // A set fills only what the session leaves out, field by field: a session with its own
        // username can still take the set's key file. A title that matches no set changes nothing,
        // and the title itself is kept.
        if (c.credential) {
            if (auto it = credentials.find(*c.credential); it != credentials.end()) {
                if (!c.username) c.username = it->second.username;
                if (!c.key_path) c.key_path = it->second.identity;
                if (!methods) methods = it->second.auth_methods;
            }
        }
        // Must follow the merge, since the methods and the key may both have come from the set.
        c.auth = auth_hint(methods, c.key_path.has_value());
        c.group = group_of(path);
        out.connections.push_back(std::move(c));
    }
};

}  // namespace

// Credential sets are collected before the walk because each session looks its title up as it is
// met. Bad XML, another root element or no Sessions key is an error, whereas a Sessions key with
// nothing usable gives an empty result.
ImportResult parse_securecrt(std::string_view text) {
    auto parsed = Document::parse(text);
    if (!parsed) return std::unexpected(ImportError::xml(std::move(parsed.error())));
    const Document& doc = *parsed;
    const Node& root = doc.root();
    if (root.value != "VanDyke")
        return std::unexpected(ImportError::xml("not a SecureCRT config (missing <VanDyke> root)"));

    std::map<std::string, Credential, std::less<>> credentials;
    // Without this dictionary the map stays empty and sessions keep just their own fields.
    if (const auto* dict = find_named_key(doc, root, "Credentials")) {
        doc.for_each_child_element(*dict, [&](const Node& entry) {
            if (entry.value != "key") return;
            const auto* name = xml::attribute(entry, "name");
            if (!name) return;
            // When two sets share a name, the later one replaces the earlier.
            credentials[*name] = Credential{string_field(doc, entry, "Username"), identity_file(doc, entry),
                                            string_field(doc, entry, "SSH2 Authentications V2")};
        });
    }
    const auto* sessions = find_named_key(doc, root, "Sessions");
    if (!sessions)
        return std::unexpected(ImportError::nothing_found("no <key name=\"Sessions\"> dictionary"));
    ParsedImport out;
    SecureCrtWalker{doc, credentials, out, {}}.walk(*sessions);
    return out;
}

}  // namespace corvane::core::import

/*
 * Turns a decoded XML text into a flat vector of nodes that refer to one another by index, then
 * answers lookups on it. Document::parse registers Builder's static callbacks with expat and feeds
 * it the text; the callbacks get their Builder back from the user data pointer and keep a stack of
 * open elements, so a new node joins the innermost one. A callback that refuses the input records
 * a reason and stops the parser, which makes XML_Parse fail, and parse returns that reason with
 * its position.
 */
#include "core/import/xml.hpp"

#include <expat.h>
#include <fmt/format.h>
#include <algorithm>
#include <climits>
#include <memory>

#include "core/import/import.hpp"

namespace corvane::core::import::xml {

namespace {

// Names arrive as "namespace-uri\x01local" for namespaced ones.
constexpr char ns_separator = '\x01';

// Keeps what follows the last separator: "urn:a\x01device" gives "device", and a name without a
// separator comes back whole. The view points into expat's memory, so a callback must copy it
// before returning.
std::string_view local_name(const XML_Char* name) {
    std::string_view n(name);
    if (const auto at = n.rfind(ns_separator); at != std::string_view::npos) n.remove_prefix(at + 1);
    return n;
}

struct ParserDeleter {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

// Stays outside the unnamed namespace because Document's friend declaration names this type; a
// Builder inside it would be another type, without access to m_nodes.
struct Builder {
    Document doc;
    std::vector<std::size_t> open;  // the elements being read, innermost last
    XML_Parser parser = nullptr;
    std::string stop_reason;
    bool have_root = false;

    // The first reason wins: expat may still deliver a callback after a stop, and that one can
    // call stop again. XML_FALSE makes the stop final rather than resumable.
    void stop(std::string reason) {
        if (stop_reason.empty()) stop_reason = std::move(reason);
        XML_StopParser(parser, XML_FALSE);
    }

    // False once the document holds max_nodes: the parse is stopped.
    bool room() {
        if (doc.m_nodes.size() < max_nodes) return true;
        stop(fmt::format("more than {} elements and texts, more than an import reads", max_nodes));
        return false;
    }

    // Links by index because push_back may move every node. With no element open the node gets no
    // parent; on_text and on_other leave early in that case, so this happens just for the root.
    std::size_t add(Node node) {
        doc.m_nodes.push_back(std::move(node));
        const std::size_t index = doc.m_nodes.size() - 1;
        if (!open.empty()) doc.m_nodes[open.back()].children.push_back(index);
        return index;
    }

    static void on_start(void* self, const XML_Char* name, const XML_Char** atts) {
        auto& b = *static_cast<Builder*>(self);
        // Level 512 is still accepted and the 513th is refused before it gets a node or a place on
        // the stack.
        if (b.open.size() >= max_depth) {
            b.stop(fmt::format("elements nested deeper than {} levels", max_depth));
            return;
        }
        if (!b.room()) return;
        Node node;
        node.value = std::string(local_name(name));
        // Names and values alternate in the array and a null name ends it, hence the step of two.
        for (std::size_t i = 0; atts[i]; i += 2)
            node.attributes.emplace_back(local_name(atts[i]), atts[i + 1]);
        const std::size_t index = b.add(std::move(node));
        if (b.open.empty()) {
            b.doc.m_root = index;
            b.have_root = true;
        }
        b.open.push_back(index);
    }

    static void on_end(void* self, const XML_Char*) {
        auto& b = *static_cast<Builder*>(self);
        // After a stop in on_start, expat may still report the end of an empty element such as
        // <a/>. That element was never pushed, so popping here would remove its parent.
        if (!b.stop_reason.empty()) return;
        if (!b.open.empty()) b.open.pop_back();
    }

    // Adjacent character data (chunks, references, CDATA) forms one text node.
    static void on_text(void* self, const XML_Char* s, int len) {
        auto& b = *static_cast<Builder*>(self);
        if (b.open.empty()) return;
        auto& parent = b.doc.m_nodes[b.open.back()];
        // White space is kept once a text node has begun: "a", "\n", "b" become "a\nb".
        if (!parent.children.empty() && b.doc.m_nodes[parent.children.back()].kind == Node::Kind::text) {
            b.doc.m_nodes[parent.children.back()].value.append(s, static_cast<std::size_t>(len));
            return;
        }
        // White space alone between elements is no element's text (text() trims
        // it away), so it takes no node: a pretty-printed export stays half
        // the size.
        const std::string_view chunk(s, static_cast<std::size_t>(len));
        if (chunk.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
        if (!b.room()) return;
        b.add(Node{Node::Kind::text, std::string(chunk), {}, {}});
    }

    // Comments and processing instructions are nodes too: an element whose
    // first child is one has no text.
    static void on_other(void* self) {
        auto& b = *static_cast<Builder*>(self);
        // Outside the root element these are dropped. Inside an element they also split its text:
        // a<!--c-->b gives two text nodes.
        if (!b.open.empty() && b.room()) b.add(Node{Node::Kind::other, {}, {}, {}});
    }
    static void on_comment(void* self, const XML_Char*) { on_other(self); }
    static void on_pi(void* self, const XML_Char*, const XML_Char*) { on_other(self); }

    static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<Builder*>(self)->stop("document type declarations are not allowed");
    }
};

std::expected<Document, std::string> Document::parse(std::string_view text) {
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS("UTF-8", ns_separator));
    if (!parser) return std::unexpected(std::string("out of memory"));
    Builder b;
    b.parser = parser.get();
    XML_SetUserData(parser.get(), &b);
    XML_SetElementHandler(parser.get(), &Builder::on_start, &Builder::on_end);
    XML_SetCharacterDataHandler(parser.get(), &Builder::on_text);
    XML_SetCommentHandler(parser.get(), &Builder::on_comment);
    XML_SetProcessingInstructionHandler(parser.get(), &Builder::on_pi);
    XML_SetStartDoctypeDeclHandler(parser.get(), &Builder::on_doctype);
    // No external entity is ever loaded.
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

    std::size_t offset = 0;
    // The body runs once even for empty text, so expat gets its final call and reports the missing
    // element itself.
    do {
        // XML_Parse takes an int length, so 2500000000 bytes go in as 1073741823, 1073741823 and
        // 352516354, with the last flag set on the third call.
        const std::size_t chunk = std::min<std::size_t>(text.size() - offset, INT_MAX / 2);
        const bool last = offset + chunk == text.size();
        if (XML_Parse(parser.get(), text.data() + offset, static_cast<int>(chunk), last) ==
            XML_STATUS_ERROR) {
            const auto line = XML_GetCurrentLineNumber(parser.get());
            // expat counts columns from 0 and lines from 1; adding one makes both start at 1.
            const auto column = XML_GetCurrentColumnNumber(parser.get()) + 1;
            const std::string what = !b.stop_reason.empty()
                                         ? b.stop_reason
                                         : std::string(XML_ErrorString(XML_GetErrorCode(parser.get())));
            return std::unexpected(fmt::format("{} at {}:{}", what, line, column));
        }
        offset += chunk;
    } while (offset < text.size());
    // root() indexes the nodes unchecked, so a document without a root must not be returned.
    if (!b.have_root) return std::unexpected(std::string("no element found"));
    return std::move(b.doc);
}

// Looks at direct children only and compares local names, whatever their namespace. The pointer
// refers to the document's own node and must not outlive it.
const Node* Document::first_child(const Node& parent, std::string_view name) const {
    for (const auto i : parent.children) {
        const auto& n = m_nodes[i];
        if (n.kind == Node::Kind::element && n.value == name) return &n;
    }
    return nullptr;
}

std::optional<std::string> Document::text(const Node& element) const {
    // Only the first child counts: <a>x<b/>y</a> gives "x", while <a><b/>x</a> gives nothing.
    if (element.children.empty()) return std::nullopt;
    const auto& first = m_nodes[element.children.front()];
    if (first.kind != Node::Kind::text) return std::nullopt;
    auto t = trim(first.value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool Document::has_text(const Node& element) const {
    if (element.children.empty()) return false;
    const auto& first = m_nodes[element.children.front()];
    return first.kind == Node::Kind::text && !trim(first.value).empty();
}

// Null means the attribute is absent; one that is present but empty gives a pointer to an empty
// string. Two attributes that differ only in namespace share a local name, and the earlier one is
// returned.
const std::string* attribute(const Node& element, std::string_view name) {
    for (const auto& [k, v] : element.attributes)
        if (k == name) return &v;
    return nullptr;
}

}  // namespace corvane::core::import::xml

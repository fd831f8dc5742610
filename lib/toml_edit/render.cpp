/*
 * Walks a parsed document model in source order and feeds its text slices to a sink, which either
 * rebuilds the text or counts lines. The rendering functions and the line lookups share one
 * traversal, so a line number always refers to the text that a full render would produce. Sinks
 * answer each callback with a bool, and a false passes up through the nested calls to end the
 * walk. The walker only borrows the model and the sink, so results are read from the sink
 * afterwards.
 */
#include <algorithm>

#include "toml_edit/detail/model.hpp"

namespace corvane::toml_edit::detail {
namespace {

// Visits the text of the document in order. The sink sees every slice of
// text and a mark before each section header, key-value and value; any
// callback returning false stops the walk.
template <class Sink>
class Walker {
public:
    Walker(const Model& model, Sink& out) : m(model), sink(out) {}

    bool document() {
        if (!text(m.bom)) return false;
        for (const Id s : m.order) {
            if (!section(s)) return false;
        }
        return text(m.trailer);
    }

    bool section(Id id) {
        const Section& s = m.sections[id];
        // The mark falls between prefix and header, so newlines in the prefix count towards the
        // section's line.
        if (!text(s.prefix) || !sink.section(id) || !text(s.header)) return false;
        for (const BodyItem& item : s.body) {
            // A body item is either loose trivia, marked by kv being kNone, or a key-value.
            if (!(item.kv == kNone ? text(item.trivia) : key_value(item.kv))) return false;
        }
        return true;
    }

    bool key_value(Id id) {
        const KeyValue& kv = m.kvs[id];
        return sink.key_value(id) && text(kv.lead) && value(kv.value) && text(kv.tail);
    }

    bool value(Id id) {
        if (!sink.value(id)) return false;
        const ValueNode& node = m.values[id];
        if (node.kind == ValueKind::array) {
            const Container& v = m.containers[node.container];
            if (!sink.text("[")) return false;
            for (const ArrayElem& e : v.elems) {
                if (!text(e.pre) || !value(e.value) || !text(e.post)) return false;
                // The comma is stored per element, so one after the last element is reproduced
                // too.
                if (e.comma && !sink.text(",")) return false;
            }
            return text(v.close) && sink.text("]");
        }
        if (node.kind == ValueKind::inline_table) {
            const Container& v = m.containers[node.container];
            if (!sink.text("{")) return false;
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                if (i > 0 && !sink.text(",")) return false;
                if (!key_value(v.members[i])) return false;
            }
            // With members present, the last member's tail is the final text before the brace;
            // close is used only for an empty table.
            if (v.members.empty() && !text(v.close)) return false;
            return sink.text("}");
        }
        return text(node.raw);
    }

private:
    bool text(Span s) { return s.len == 0 || sink.text(m.view(s)); }
    const Model& m;
    Sink& sink;
};

struct Appender {
    std::string& out;
    bool text(std::string_view s) {
        out.append(s);
        return true;
    }
    bool section(Id) { return true; }
    bool key_value(Id) { return true; }
    bool value(Id) { return true; }
};

// Counts lines up to a node; stops there.
struct LineCounter {
    enum class Target { section, key_value, value } target;
    Id id;
    std::size_t line = 1;
    bool found = false;
    bool text(std::string_view s) {
        line += static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
        return true;
    }
    bool hit(Target t, Id i) {
        // Ids index separate arrays for sections, key-values and values, so the same number can
        // occur in each and the kind must match as well. Returning false on the hit keeps later
        // newlines out of the count: after "a = 1\n\n" the result is 3.
        if (t == target && i == id) found = true;
        return !found;
    }
    bool section(Id i) { return hit(Target::section, i); }
    bool key_value(Id i) { return hit(Target::key_value, i); }
    bool value(Id i) { return hit(Target::value, i); }
};

std::size_t count_to(const Model& m, LineCounter::Target target, Id id) {
    LineCounter counter{target, id};
    Walker<LineCounter>(m, counter).document();
    // Lines start at 1, which leaves 0 free to mean that the walk never met the node.
    return counter.found ? counter.line : 0;
}

}  // namespace

// Appends to out without clearing it, as do the two functions below.
void render(const Model& m, std::string& out) {
    Appender sink{out};
    Walker<Appender>(m, sink).document();
}

void render_value(const Model& m, Id value, std::string& out) {
    Appender sink{out};
    Walker<Appender>(m, sink).value(value);
}

void render_section(const Model& m, Id section, std::string& out) {
    Appender sink{out};
    Walker<Appender>(m, sink).section(section);
}

std::size_t line_of_section(const Model& m, Id section) {
    return count_to(m, LineCounter::Target::section, section);
}
std::size_t line_of_kv(const Model& m, Id kv) {
    return count_to(m, LineCounter::Target::key_value, kv);
}
std::size_t line_of_value(const Model& m, Id value) {
    return count_to(m, LineCounter::Target::value, value);
}

}  // namespace corvane::toml_edit::detail

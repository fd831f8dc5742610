// Properties checked on every input the parser accepts:
//  1. rendering gives the input back byte for byte;
//  2. toml++ accepts it too;
//  3. both read the same values from it;
//  4. after random edits anywhere in a copy, the rendered text still parses,
//     with toml_edit and with toml++, to the values of the edited model; a
//     refused edit changes nothing, and the original stays as it was.
// With TOML_EDIT_FUZZ_BOTH_WAYS set, an input toml++ accepts but toml_edit
// refuses is reported as well (a search aid: toml++ accepts some invalid TOML).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/reference.hpp"
#include "toml_edit/document.hpp"

namespace {

using namespace corvane::toml_edit;

// Aborting is what makes libFuzzer keep the input as a failure. The detail is printed with an
// explicit length because a string_view need not end in a NUL.
[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The rendered text must parse again, and the edited model, toml_edit's
// reading of the text and toml++'s reading must all agree.
void check_edited(Document& doc) {
    const std::string text = doc.render();
    auto again = Document::parse(text);
    if (!again) fault("edited document does not parse", again.error().message() + "\n" + text);
    // Rendering has to be a fixed point: text that came out of render() must come out unchanged
    // after another parse.
    if (again->render() != text) fault("edited document does not render back", text);
    const reference::Result ref = reference::parse(text);
    if (!ref.table) fault("toml++ refuses an edited document", ref.error + "\n" + text);
    // toml++ keeps the keys of a table in its own order rather than the document's, so both sides
    // go through reference::sorted before they are compared.
    const Value expected = reference::sorted(reference::table_to_value(*ref.table));
    if (reference::sorted(again->root().to_value()) != expected) {
        fault("toml_edit and toml++ read the edited document differently", text);
    }
    if (reference::sorted(doc.root().to_value()) != expected)
        fault("the edited model differs from its text", text);
}

// Handles to the places an edit may pick. They belong to one state of the document, so edit()
// collects them afresh before each step: an earlier removal may have left old ones stale.
struct Targets {
    std::vector<TableRef> tables;
    std::vector<ArrayOfTablesRef> arrays_of_tables;
    std::vector<ArrayRef> arrays;
};

void collect_value(ValueRef v, Targets& out);

void collect_table(TableRef t, Targets& out) {
    // The cap bounds the work on large inputs. The root is pushed on the first call, when the list
    // is still empty, so tables holds at least one entry and edit() can index it without a check.
    if (out.tables.size() >= 64) return;
    out.tables.push_back(t);
    for (std::size_t i = 0; i < t.size(); ++i) {
        const ItemRef item = t.item_at(i);
        if (auto sub = item.as_table()) {
            collect_table(*sub, out);
        } else if (auto a = item.as_array_of_tables()) {
            out.arrays_of_tables.push_back(*a);
            // The elements are recorded as tables in their own right, so an edit can hit either
            // the array as a whole or the inside of one element.
            for (std::size_t k = 0; k < a->size(); ++k) collect_table(*a->at(k), out);
        } else {
            collect_value(*item.as_value(), out);
        }
    }
}

void collect_value(ValueRef v, Targets& out) {
    if (auto a = v.as_array()) {
        out.arrays.push_back(*a);
        // Only the first eight elements are searched for nested containers; the array itself is
        // already a target, whatever its length.
        for (std::size_t k = 0; k < a->size() && k < 8; ++k) collect_value(*a->at(k), out);
    } else if (auto t = v.as_table()) {
        collect_table(*t, out);
    }
}

// A xorshift generator. A state of zero would stay zero for ever, so the seed must be non-zero.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // An empty range gives 0, which is not a valid index into an empty list; callers test for
    // emptiness first.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

Value some_value(Random& r) {
    switch (r.below(6)) {
        case 0:
            // The shift clears the top bit, so the conversion to a signed integer cannot turn
            // negative.
            return Value(static_cast<std::int64_t>(r.next() >> 1));
        case 1:
            // Quotes, a backslash, a tab, a control character and non-ASCII letters make the
            // writer choose between escaping and copying.
            return Value("text \"quoted\" \\ \t\x01 ünï");
        case 2:
            return Value::array({1, "two", Value::array({})});
        case 3:
            // The second key contains a dot and must be written quoted, or it would read back as
            // two nested keys.
            return Value::inline_table({{"k", true}, {"dotted.key", 1.5}});
        case 4:
            return Value(DateTime{{2024, 2, 29}, {23, 59, 59, 5}, -90});
        default:
            return Value(std::numeric_limits<double>::quiet_NaN());
    }
}

// Builds zero, one or two entries. The keys are numbered k0 and k1, so they cannot collide with
// each other.
Table some_table(Random& r) {
    Table t;
    const std::size_t n = r.below(3);
    for (std::size_t i = 0; i < n; ++i) t.push_back(Entry{"k" + std::to_string(i), some_value(r)});
    return t;
}

std::string existing_key(TableRef t, Random& r) {
    // For an empty table the key is the word none, so set and remove are also tried on a key that
    // is absent.
    return t.size() ? std::string(t.key_at(r.below(t.size()))) : "none";
}

// Random edits anywhere in the document; a refused edit must change nothing.
void edit(Document& doc, std::uint64_t seed) {
    // Setting the lowest bit rules out the zero state that the generator cannot leave.
    Random r{seed | 1};
    for (int step = 0; step < 6; ++step) {
        Targets targets;
        collect_table(doc.root(), targets);
        const std::string before = doc.render();
        bool ok = true;
        const std::string key = "fz" + std::to_string(step);
        // Outcomes 0 to 6 edit a table, 7 to 9 an array of tables, 10 and 11 an array. Without
        // arrays of tables, 7 to 9 fall through to a replace in a plain array; if there is no
        // array either, the step edits nothing and ok stays true.
        const std::size_t what = r.below(12);
        if (what < 7) {
            TableRef t = targets.tables[r.below(targets.tables.size())];
            switch (what) {
                case 0:
                    ok = t.insert(key, some_value(r)).has_value();
                    break;
                case 1:
                    ok = t.set(existing_key(t, r), some_value(r)).has_value();
                    break;
                case 2:
                    ok = t.remove(existing_key(t, r)).has_value();
                    break;
                case 3:
                    ok = t.assign(some_table(r)).has_value();
                    break;
                case 4:
                    ok = t.insert_table(key, some_table(r)).has_value();
                    break;
                case 5: {
                    // An empty sub-table is implicit until a key arrives.
                    auto sub = t.insert_table(key);
                    // The handle is tested first because the sub-table itself may have been
                    // refused.
                    ok = sub && sub->insert("x", some_value(r)).has_value();
                    break;
                }
                default: {
                    auto a = t.insert_array_of_tables(key);
                    ok = a && a->push_back(some_table(r)).has_value();
                    break;
                }
            }
        } else if (what < 10 && !targets.arrays_of_tables.empty()) {
            ArrayOfTablesRef a = targets.arrays_of_tables[r.below(targets.arrays_of_tables.size())];
            if (what == 7) ok = a.push_back(some_table(r)).has_value();
            // The + 1 lets the index land one past the end: with three elements the draw is 0 to
            // 3, and 3 tries the out-of-range refusal.
            if (what == 8) ok = a.replace(r.below(a.size() + 1), some_table(r)).has_value();
            if (what == 9) ok = a.erase(r.below(a.size() + 1)).has_value();
        } else if (!targets.arrays.empty()) {
            ArrayRef a = targets.arrays[r.below(targets.arrays.size())];
            if (what == 10) ok = a.push_back(some_value(r)).has_value();
            if (what == 11) ok = a.erase(r.below(a.size() + 1)).has_value();
            if (what >= 7 && what <= 9) ok = a.replace(r.below(a.size() + 1), some_value(r)).has_value();
        }
        if (!ok && doc.render() != before) fault("a refused edit changed the document", before);
        // Checked after each step, refused or not, so a fault shows up at the edit that caused it
        // and not several edits later.
        check_edited(doc);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = Document::parse(text);
    if (!doc) {
        // The environment is read once per process, at the first refused input, and the answer is
        // kept for the later ones.
        static const bool both_ways = std::getenv("TOML_EDIT_FUZZ_BOTH_WAYS") != nullptr;
        if (both_ways && reference::parse(text).table)
            fault("toml++ accepts what toml_edit refuses", doc.error().message());
        return 0;
    }
    if (doc->render() != text) fault("render differs from the input", doc->render());
    const reference::Result ref = reference::parse(text);
    if (!ref.table) fault("toml++ refuses an accepted document", ref.error);
    if (reference::sorted(doc->root().to_value()) !=
        reference::sorted(reference::table_to_value(*ref.table))) {
        fault("toml_edit and toml++ read the document differently", text);
    }
    std::uint64_t seed = 1469598103934665603ULL;
    // Folds each byte in by xor and multiply, in the manner of FNV-1a; unsigned overflow simply
    // wraps. The seed depends on nothing but the input, so a saved failing input repeats the same
    // edits.
    for (const std::uint8_t b : text) seed = (seed ^ b) * 1099511628211ULL;
    // Editing a copy lets the last check notice whether the two documents still share state.
    Document copy = *doc;
    edit(copy, seed);
    if (doc->render() != text) fault("editing a copy changed the original", doc->render());
    return 0;
}

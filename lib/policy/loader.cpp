/*
 * Turns YAML text into compiled vendor policies, for one file or a whole folder. The vendor comes
 * from the file name; the content goes through read_yaml, where Reader fills a PolicyFile, and
 * load_text then checks the mode, compiles the patterns, lowers the aliases and cleans the
 * phrasebook. Errors travel back as values: what yaml-cpp throws becomes text inside read_yaml,
 * and load_text adds the path. load_dir and load_user_dir share the sorted listing of policy_files
 * and differ in what a bad file does: the first stops at it, the second skips it with a warning.
 */
#include "policy/loader.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "core/file.hpp"
#include "core/utf8.hpp"

namespace corvane::policy {

namespace fs = std::filesystem;

namespace {

// The record a policy file is read into, before compiling.
struct PolicyFile {
    // False stands for gated, so a file without `mode` is gated and load_text then demands a
    // precedence from it.
    bool unrestricted = false;
    // Stays empty when the file names none, so that load_text can tell a missing choice from a
    // made one.
    std::optional<Precedence> precedence;
    std::vector<std::pair<std::string, std::string>> aliases;
    std::vector<std::pair<std::string, std::string>> pipe_aliases;
    std::vector<std::string> allowed, blocked, pipe_allowed, pipe_blocked;
    std::optional<std::string> warning;
    std::vector<std::string> phrasebook;
};

// Used in the error text and not for matching, so a field added to Reader::read has to be added
// here as well.
constexpr std::string_view kFields =
    "`mode`, `precedence`, `canonicalization`, `allowed`, `blocked`, `pipe_allowed`, `pipe_blocked`, "
    "`warning`, "
    "`phrasebook`";

// Merge keys pulling mappings through more mappings: a bound on the work, so
// a small file of aliases cannot expand into an exponential walk.
constexpr int kMergeBudget = 100000;
// Bounds the recursion of Reader::mapping: sources nested 64 deep are still read, the next level
// is refused. A mapping that merges itself through its own anchor ends here too.
constexpr int kMergeDepth = 64;

using Read = std::expected<void, std::string>;

std::string at(const YAML::Node& node) {
    const YAML::Mark m = node.Mark();
    if (m.is_null()) return {};
    return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

// Numbers and booleans are called strings too, because yaml-cpp keeps every scalar as its text and
// leaves the typing to the reader.
std::string describe(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Null:
            return "null";
        case YAML::NodeType::Sequence:
            return "sequence";
        case YAML::NodeType::Map:
            return "map";
        case YAML::NodeType::Scalar:
            return "string " + quote_text(node.Scalar());
        default:
            return "nothing";
    }
}

std::string invalid_type(const YAML::Node& node, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}{}", describe(node), expected, at(node));
}

// yaml-cpp tags a plain scalar "?" and a quoted one "!", so a quoted "<<" stays an ordinary key.
bool is_merge_key(const YAML::Node& key) {
    return key.IsScalar() && key.Scalar() == "<<" &&
           (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

// One reading of one document. The merge budget is spent as mappings are walked and never
// refilled, so a second reading needs a new Reader.
class Reader {
public:
    explicit Reader(bool merges) : m_merges(merges) {}

    std::expected<PolicyFile, std::string> read(const YAML::Node& doc) {
        PolicyFile file;
        // An empty document gives the defaults. That is no usable policy yet: load_text refuses
        // it, as gated mode without a precedence.
        if (doc.IsNull()) return file;
        if (!doc.IsMap()) return std::unexpected(invalid_type(doc, "struct PolicyFile"));
        auto pairs = mapping(doc, 0);
        if (!pairs) return std::unexpected(std::move(pairs.error()));
        for (const auto& [key, value] : *pairs) {
            const std::string& name = key.Scalar();
            // Starts out as success, which is what a null `warning` leaves in place for the check
            // after the chain.
            Read r;
            if (name == "mode") {
                r = read_mode(value, file);
            } else if (name == "precedence") {
                r = read_precedence(value, file);
            } else if (name == "canonicalization") {
                r = read_canonicalization(value, file);
            } else if (name == "allowed") {
                r = string_list(value, file.allowed);
            } else if (name == "blocked") {
                r = string_list(value, file.blocked);
            } else if (name == "pipe_allowed") {
                r = string_list(value, file.pipe_allowed);
            } else if (name == "pipe_blocked") {
                r = string_list(value, file.pipe_blocked);
            } else if (name == "warning") {
                // Null counts as no warning, as it does for `mode` and `precedence`. The list
                // fields are stricter: a null there fails as not being a sequence.
                if (!value.IsNull()) {
                    auto text = string_value(value);
                    if (!text) return std::unexpected(std::move(text.error()));
                    file.warning = std::move(*text);
                }
            } else if (name == "phrasebook") {
                r = string_list(value, file.phrasebook);
            } else {
                return std::unexpected(
                    fmt::format("unknown field `{}`, expected one of {}{}", name, kFields, at(key)));
            }
            if (!r) return std::unexpected(std::move(r.error()));
        }
        return file;
    }

private:
    // The pairs of a mapping with string keys, refusing a key given twice;
    // with merges on, `<<` entries supply the keys the mapping lacks.
    std::expected<std::vector<std::pair<YAML::Node, YAML::Node>>, std::string> mapping(const YAML::Node& map,
                                                                                       int depth) {
        if (depth > kMergeDepth) return std::unexpected("merge keys nest too deeply" + at(map));
        std::vector<std::pair<YAML::Node, YAML::Node>> out;
        // Merge sources wait until the mapping's own keys are all in `seen`, so those keys win
        // even when they stand below the `<<`.
        std::vector<YAML::Node> sources;
        std::set<std::string> seen;
        for (auto it = map.begin(); it != map.end(); ++it) {
            // Each pair visited costs one, over all nested calls of this Reader: 100000 pairs pass
            // and the next one fails.
            if (--m_budget < 0) return std::unexpected("merge keys expand too far" + at(map));
            const YAML::Node key = it->first;
            if (!key.IsScalar() || key.IsNull()) return std::unexpected(invalid_type(key, "a string key"));
            // Keys are compared by their text, so `1` and "1" are the same key. A second `<<` in
            // one mapping is a duplicate as well; several sources go in one sequence.
            if (!seen.insert(key.Scalar()).second)
                return std::unexpected(
                    fmt::format("duplicate entry with key {}{}", quote_text(key.Scalar()), at(key)));
            if (m_merges && is_merge_key(key)) {
                sources.push_back(it->second);
                continue;
            }
            out.emplace_back(key, it->second);
        }
        for (const YAML::Node& source : sources) {
            std::vector<YAML::Node> maps;
            if (source.IsMap()) {
                maps.push_back(source);
            } else if (source.IsSequence()) {
                for (const auto& item : source) {
                    if (!item.IsMap()) return std::unexpected(invalid_type(item, "a mapping to merge"));
                    maps.push_back(item);
                }
            } else {
                return std::unexpected(invalid_type(source, "a mapping or a sequence of mappings to merge"));
            }
            // Keys set by the mapping itself, or by an earlier source, win.
            for (const auto& m : maps) {
                // The nested call starts its own `seen`, so a key repeated inside one source is an
                // error, while a key shared between sources is quietly settled below.
                auto merged = mapping(m, depth + 1);
                if (!merged) return merged;
                // For {a: 1, <<: [{a: 2, b: 3}, {b: 4}]} the result is a: 1 and b: 3. The insert
                // fails for the second a and the second b, and these pairs are dropped.
                for (auto& [key, value] : *merged)
                    if (seen.insert(key.Scalar()).second) out.emplace_back(key, value);
            }
        }
        return out;
    }

    // Gives the scalar's text as written, so 007 stays "007" and yes stays "yes". Null is not a
    // scalar in yaml-cpp and is refused.
    static std::expected<std::string, std::string> string_value(const YAML::Node& node) {
        if (!node.IsScalar()) return std::unexpected(invalid_type(node, "a string"));
        return node.Scalar();
    }

    // Appends as it goes, so an error can leave `out` partly filled; read then gives up the whole
    // record.
    static Read string_list(const YAML::Node& node, std::vector<std::string>& out) {
        if (!node.IsSequence()) return std::unexpected(invalid_type(node, "a sequence"));
        for (const auto& item : node) {
            // A null item is refused, never read as an empty pattern.
            auto text = string_value(item);
            if (!text) return std::unexpected(std::move(text.error()));
            out.push_back(std::move(*text));
        }
        return {};
    }

    // Null leaves the default, gated. The two names must match exactly, letter case included.
    static Read read_mode(const YAML::Node& node, PolicyFile& file) {
        if (node.IsNull()) return {};
        auto text = string_value(node);
        if (!text) return std::unexpected(std::move(text.error()));
        if (*text == "gated") {
            file.unrestricted = false;
        } else if (*text == "unrestricted") {
            file.unrestricted = true;
        } else {
            return std::unexpected(
                fmt::format("unknown variant `{}`, expected `gated` or `unrestricted`{}", *text, at(node)));
        }
        return {};
    }

    static Read read_precedence(const YAML::Node& node, PolicyFile& file) {
        if (node.IsNull()) return {};
        auto text = string_value(node);
        if (!text) return std::unexpected(std::move(text.error()));
        if (*text == "block-wins") {
            file.precedence = Precedence::block_wins;
        } else if (*text == "allow-wins") {
            file.precedence = Precedence::allow_wins;
        } else {
            return std::unexpected(fmt::format(
                "unknown variant `{}`, expected `block-wins` or `allow-wins`{}", *text, at(node)));
        }
        return {};
    }

    // Not static like its neighbours, because it calls mapping and so draws on the shared budget.
    Read read_canonicalization(const YAML::Node& node, PolicyFile& file) {
        if (node.IsNull()) return {};
        if (!node.IsMap()) return std::unexpected(invalid_type(node, "struct Canonicalization"));
        auto pairs = mapping(node, 0);
        if (!pairs) return std::unexpected(std::move(pairs.error()));
        for (const auto& [key, value] : *pairs) {
            const bool pipe = key.Scalar() == "pipe_aliases";
            if (key.Scalar() != "aliases" && !pipe)
                return std::unexpected(fmt::format(
                    "unknown field `{}`, expected `aliases` or `pipe_aliases`{}", key.Scalar(), at(key)));
            // Null is accepted for the whole `canonicalization` block but not for the alias maps
            // in it: a bare `aliases:` is an error.
            if (!value.IsMap()) return std::unexpected(invalid_type(value, "a map"));
            auto aliases = mapping(value, 0);
            if (!aliases) return std::unexpected(std::move(aliases.error()));
            for (const auto& [from, to] : *aliases) {
                auto text = string_value(to);
                if (!text) return std::unexpected(std::move(text.error()));
                (pipe ? file.pipe_aliases : file.aliases).emplace_back(from.Scalar(), std::move(*text));
            }
        }
        return {};
    }

    // Whether `<<` pulls in other mappings. When false it is a key like the rest, which the top
    // level refuses as an unknown field.
    bool m_merges;
    // Pairs this Reader may still visit, counted down in mapping.
    int m_budget = kMergeBudget;
};

// Counts documents without building them.
struct DocumentCounter final : YAML::EventHandler {
    // The callbacks do nothing but must exist for the parser to call; the counting itself is done
    // in read_yaml, one step per document handled.
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// Parses the text twice, first to count documents and then to build the tree, and lets no yaml-cpp
// exception out. The caller gets a filled record or an error text without the path.
std::expected<PolicyFile, std::string> read_yaml(std::string_view text) {
    YAML::Node doc;
    try {
        // yaml-cpp's LoadAll never ends on a stray ',' outside a flow
        // collection (it yields empty documents forever), so documents are
        // counted with a bound and only the first one is built.
        const std::string owned(text);
        // The parser reads from this stream while it works, so the stream has to outlive it.
        std::istringstream in(owned);
        YAML::Parser parser(in);
        DocumentCounter counter;
        int count = 0;
        while (count < 2 && parser.HandleNextDocument(counter)) ++count;
        // An empty text ends here, with its own message instead of a complaint about missing
        // fields.
        if (count == 0) return std::unexpected(std::string("no YAML document in the file"));
        if (count > 1) return std::unexpected(std::string("more than one YAML document in the file"));
        doc = YAML::Load(owned);
    } catch (const YAML::Exception& e) {
        // YAML::Exception is caught ahead of std::exception, its base, since only it carries a
        // position to report.
        std::string where;
        if (!e.mark.is_null())
            where = fmt::format(" at line {} column {}", e.mark.line + 1, e.mark.column + 1);
        return std::unexpected(e.msg + where);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    try {
        // Plain reading comes first so that `<<` can be an ordinary key where it fits: under
        // `aliases`, `<<: show` is taken as an alias. With a mapping as its value it fails as a
        // string and the merging reader takes over.
        auto first = Reader(false).read(doc);
        if (first) return first;
        // Merge keys are resolved only when the plain reading fails; this
        // reading then decides.
        return Reader(true).read(doc);
    } catch (const YAML::Exception& e) {
        return std::unexpected(e.msg);
    }
}

// Unicode white space at both ends removed, control characters and the
// brackets and backquotes of markdown dropped.
std::optional<std::string> clean_phrase(std::string_view raw) {
    const std::string_view trimmed = core::trim_unicode_space(raw);
    std::string out;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        // Made unsigned because a plain char may be negative for bytes from 0x80 up, and the test
        // against 0x20 would then drop all non-ASCII text.
        const auto c = static_cast<unsigned char>(trimmed[i]);
        if (c < 0x20 || c == 0x7f || c == '[' || c == ']' || c == '`') continue;
        // The control characters U+0080 to U+009F are two bytes in UTF-8, 0xC2 and then 0x80 to
        // 0x9F. Both are skipped together, so no half character is left; 0xC2 0xA0, the no-break
        // space, is kept.
        if (c == 0xc2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) <= 0x9f) {
            ++i;
            continue;
        }
        out += static_cast<char>(c);
    }
    // Measured after cleaning and in bytes, not characters: 60 bytes pass, 61 drop the whole
    // phrase. It is never cut, which could split a character.
    if (out.empty() || out.size() > kPhrasebookBytes) return std::nullopt;
    return out;
}

// Cuts the five bytes of ".yaml" without looking at them, so "junos.yaml" gives "junos"; the path
// is expected to have that extension. Shorter names and stems that are not valid UTF-8 come out
// empty, which the loaders refuse.
std::string stem_of(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::string stem = name.substr(0, name.size() - std::min<std::size_t>(name.size(), 5));
    if (core::utf8_valid_up_to(stem) != stem.size()) return {};
    return stem;
}

std::string io_text(const core::FileError& e) {
    switch (e.step) {
        case core::FileStep::not_regular:
            return e.errc == std::errc::is_a_directory ? e.errc.message() : "not a regular file";
        case core::FileStep::too_large:
            return fmt::format("the file is larger than the limit of {} bytes", e.limit);
        default:
            return e.errc.message();
    }
}

// The policy file names of a folder, sorted by bytes so that two files for one
// vendor resolve the same way on every file system.
struct ListError {
    std::error_code ec;
    bool entry = false;  // listing began, then an entry could not be read
};

// Picks entries by name alone. A folder called x.yaml is listed too, and it is the reading step
// that has to deal with it.
std::expected<std::vector<fs::path>, ListError> policy_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ListError{ec, false});
    std::vector<fs::path> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(ListError{ec, true});
        if (is_policy_file_name(it->path().filename().native())) names.push_back(it->path());
    }
    // Checked again because a failed increment may leave the iterator at the end, and the loop
    // then stops before its own check runs.
    if (ec) return std::unexpected(ListError{ec, true});
    std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return names;
}

}  // namespace

// The last dot decides: "a.b.yaml" passes, "a.yml" and "a.YAML" do not. A bare ".yaml" is refused,
// as it would leave no vendor name.
bool is_policy_file_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "yaml";
}

// All or nothing: the first bad pattern ends the work and the ones already compiled are dropped.
// The order is kept.
std::expected<std::vector<Pattern>, PolicyError> compile_each(const std::vector<std::string>& patterns,
                                                              const fs::path& path) {
    std::vector<Pattern> out;
    out.reserve(patterns.size());
    for (const auto& source : patterns) {
        if (source.empty())
            return std::unexpected(
                PolicyError::invalid_regex(path, source, "an empty pattern would match every command"));
        auto compiled = Pattern::compile(source);
        if (!compiled)
            return std::unexpected(PolicyError::invalid_regex(path, source, std::move(compiled.error())));
        out.push_back(std::move(*compiled));
    }
    return out;
}

std::expected<VendorPolicyPair, PolicyError> load_text(const fs::path& path, std::string_view text) {
    const std::string stem = stem_of(path);
    // "unknown" is refused along with the empty stem, so no file can supply a policy under that
    // name.
    if (stem.empty() || stem == "unknown") return std::unexpected(PolicyError::vendor_stem(path, stem));
    const Vendor vendor = Vendor::from_tag(stem);
    if (core::utf8_valid_up_to(text) != text.size())
        return std::unexpected(PolicyError::read(path, "stream did not contain valid UTF-8"));

    auto file = read_yaml(text);
    if (!file) return std::unexpected(PolicyError::parse(path, std::move(file.error())));

    VendorPolicy policy;
    // An unrestricted file must bring a warning that is more than white space. Any `precedence` it
    // gives is replaced by block_wins, while its pattern lists are still compiled below and can
    // still fail. A gated file's `warning` is not carried over.
    if (file->unrestricted) {
        const bool blank = !file->warning || core::trim_unicode_space(*file->warning).empty();
        if (blank)
            return std::unexpected(
                PolicyError::schema(path, "mode: unrestricted requires a non-empty `warning:` field"));
        policy.warning = file->warning;
        policy.precedence = Precedence::block_wins;
    } else {
        if (!file->precedence)
            return std::unexpected(
                PolicyError::schema(path, "mode: gated requires `precedence:` (block-wins or allow-wins)"));
        policy.precedence = *file->precedence;
    }

    auto allowed = compile_each(file->allowed, path);
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    auto blocked = compile_each(file->blocked, path);
    if (!blocked) return std::unexpected(std::move(blocked.error()));
    auto pipe_allowed = compile_each(file->pipe_allowed, path);
    if (!pipe_allowed) return std::unexpected(std::move(pipe_allowed.error()));
    auto pipe_blocked = compile_each(file->pipe_blocked, path);
    if (!pipe_blocked) return std::unexpected(std::move(pipe_blocked.error()));
    policy.allowed = std::move(*allowed);
    policy.blocked = std::move(*blocked);
    policy.pipe_allowed = std::move(*pipe_allowed);
    policy.pipe_blocked = std::move(*pipe_blocked);

    // Keys that differ only in case, such as SH and sh, pass the duplicate check in Reader and
    // meet here; the later pair wins.
    for (const auto& [key, value] : file->aliases)
        policy.aliases.insert_or_assign(lower_unicode(key), lower_unicode(value));
    for (const auto& [key, value] : file->pipe_aliases)
        policy.pipe_aliases.insert_or_assign(lower_unicode(key), lower_unicode(value));

    for (const auto& raw : file->phrasebook) {
        // Counts the phrases kept, not those read: an entry that clean_phrase rejects does not use
        // up one of the 20 places.
        if (policy.phrasebook.size() == kPhrasebookEntries) break;
        if (auto line = clean_phrase(raw)) policy.phrasebook.push_back(std::move(*line));
    }
    return VendorPolicyPair{vendor, std::move(policy)};
}

std::expected<VendorPolicyPair, PolicyError> load_file(const fs::path& path) {
    const std::string stem = stem_of(path);
    // The name is checked before the disk is touched, so a bad name is reported even if the file
    // cannot be read. load_text checks again because it is also called on its own.
    if (stem.empty() || stem == "unknown") return std::unexpected(PolicyError::vendor_stem(path, stem));
    auto text = core::read_bounded(path, kPolicyFileLimit);
    if (!text) return std::unexpected(PolicyError::read(path, io_text(text.error())));
    return load_text(path, *text);
}

std::expected<std::vector<VendorPolicyPair>, PolicyError> load_dir(const fs::path& dir) {
    auto files = policy_files(dir);
    if (!files) {
        const ListError& e = files.error();
        // A missing folder is no error, but one that fails after its listing began is, whatever
        // the code.
        if (!e.entry && e.ec == std::errc::no_such_file_or_directory) return std::vector<VendorPolicyPair>{};
        return std::unexpected(PolicyError::read(dir, e.ec.message()));
    }
    std::vector<VendorPolicyPair> out;
    for (const auto& path : *files) {
        auto loaded = load_file(path);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        out.push_back(std::move(*loaded));
    }
    return out;
}

UserLoad load_user_dir(const fs::path& dir) {
    UserLoad out;
    auto files = policy_files(dir);
    if (!files) {
        const ListError& e = files.error();
        // A listing that breaks off yields no policies at all, not the part already seen, since
        // policy_files returns either the full list or an error.
        if (e.entry)
            out.warnings.push_back("user policy directory entry error: " + e.ec.message());
        else if (e.ec != std::errc::no_such_file_or_directory)
            out.warnings.push_back(fmt::format("user policy directory {} could not be read: {}",
                                               core::utf8_lossy(dir.native()), e.ec.message()));
        return out;
    }
    for (const auto& path : *files) {
        auto loaded = load_file(path);
        if (!loaded) {
            out.warnings.push_back(fmt::format("skipped user policy {}: {}", core::utf8_lossy(path.native()),
                                               loaded.error().message()));
            continue;
        }
        out.policies.push_back(std::move(*loaded));
    }
    return out;
}

}  // namespace corvane::policy

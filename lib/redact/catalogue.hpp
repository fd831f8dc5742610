#pragma once

// The fixed catalogue of secret patterns and the one redaction pass that every
// redactor runs. The catalogue finds the secrets and keeps what stands around
// them; the redactor's marker function writes what takes each secret's place.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redact/patterns.hpp"

namespace corvane::redact {

class Catalogue {
public:
    // From (pattern name, secret text) to the text that takes the secret's place.
    // Called once per match: the PEM blocks in text order, then row by row, each
    // row's matches in text order.
    using Marker = std::function<std::string(std::string_view name, std::string_view secret)>;

    // Whether the pass first asks one combined expression which rows match at
    // all, and looks for the blob rows' runs and the keyword rows' keywords
    // itself before it asks the engine. Bypassing that gives the same result,
    // only slower; the fuzz target and the corpus test hold the two against
    // each other.
    enum class Prefilter { use, bypass };

    // The standard patterns and the PEM expression, compiled once per process
    // and shared: a catalogue never changes after it is built and serves
    // several threads at once.
    static std::shared_ptr<const Catalogue> standard();

    ~Catalogue();
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    // Runs the pass over `text`, leaving out the patterns named in `skip` (the
    // PEM step always runs). Never fails.
    std::string redact_with_skipping(std::string_view text, std::span<const std::string_view> skip,
                                     const Marker& marker, Prefilter prefilter = Prefilter::use) const;

    // Which form of terminal text a redaction returns. Secrets are looked for
    // in both: the text as the terminal shows it (colours, mode switches and
    // overwrites resolved) and the bytes as they came. `as_sent` keeps the
    // bytes (logs and exports keep their sequences); `as_shown` returns the
    // shown text (what the agent reads).
    enum class Form { as_sent, as_shown };

    // The one redaction every sink runs. The pass, repeated until it changes
    // nothing (at most kMaxPasses times): one pass leaves a secret behind
    // where a marker is what lets a pattern reach it (a second "secret" on a
    // username line, whose first value the pass has already replaced), so a
    // single pass is not idempotent. From the second pass on, a secret that is
    // one whole marker already is written back as it is, so numbered markers
    // keep their numbers. A text with terminal controls is also read as shown,
    // every secret either form shows is replaced by value in the returned
    // form, and that is repeated until the text stays as it is. Last, the values the program itself holds
    // (KnownSecrets) are replaced wherever they stand.
    std::string redact_settled(std::string_view text, std::span<const std::string_view> skip,
                               const Marker& marker, Prefilter prefilter = Prefilter::use,
                               Form form = Form::as_sent) const;

    static constexpr int kMaxPasses = 8;

    const std::vector<Pattern>& patterns() const noexcept { return m_patterns; }

private:
    struct Engine;
    // The second buffer of a pass and the room for the text's lower-cased copy.
    struct Buffers {
        std::string& scratch;
        std::string& folded;
    };
    Catalogue();

    // One pass over `text` in place; returns whether the text changed. With
    // `first` it finds the rows that can match at all (`candidate`); otherwise
    // it reuses those of the pass before.
    std::string settle(std::string_view text, std::span<const std::string_view> skip, const Marker& marker,
                       Prefilter prefilter) const;

    // The text's own form settled, then every secret its other form shows
    // replaced by value in it.
    std::string settle_both_forms(std::string_view text, std::span<const std::string_view> skip,
                                  const Marker& marker, Prefilter prefilter, Form form) const;

    bool pass(std::string& text, Buffers& buffers, std::span<const std::string_view> skip,
              const Marker& marker, Prefilter prefilter, std::vector<bool>& candidate, bool first) const;

    std::vector<Pattern> m_patterns;
    std::unique_ptr<Engine> m_engine;
};

}  // namespace corvane::redact

#include "core/diff.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <span>
#include <unordered_map>

#include "core/utf8.hpp"

namespace corvane::core {

namespace {

using Word = std::uint64_t;
constexpr std::size_t kBits = 64;

// Rows of the suffix LCS table, one per old line i: L(i, j) = LCS(old[i..],
// new[j..]). A row is a bit vector over the new lines in reverse order (bit p
// stands for new line m-1-p); with the bit-parallel LCS recurrence, the zero
// bits below p = m-j count L(i, j). Row n (empty old suffix) is all ones, and
// row i follows from row i+1 and old line i alone:
//     U = R & M(line),  R' = (R + U) | (R & ~U)
// where M(line) marks the new lines equal to it.
class BitRows {
public:
    BitRows(std::span<const std::uint32_t> x, std::span<const std::uint32_t> y, std::uint32_t symbols)
        : m_x(x), m_m(y.size()), m_words((y.size() + kBits - 1) / kBits), m_scratch(m_words, 0) {
        // Positions of each symbol among the new lines (reversed), grouped by symbol.
        m_offsets.assign(symbols + 1, 0);
        for (auto s : y) ++m_offsets[s + 1];
        for (std::size_t s = 0; s < symbols; ++s) m_offsets[s + 1] += m_offsets[s];
        m_positions.resize(y.size());
        std::vector<std::uint32_t> fill(m_offsets.begin(), m_offsets.end() - 1);
        for (std::size_t j = 0; j < y.size(); ++j)
            m_positions[fill[y[j]]++] = static_cast<std::uint32_t>(m_m - 1 - j);
    }

    std::size_t words() const { return m_words; }
    std::size_t old_lines() const { return m_x.size(); }

    void bottom_row(Word* out) const { std::fill(out, out + m_words, ~Word{0}); }

    // Row i from row i+1.
    void step(std::size_t i, const Word* below, Word* out) {
        const std::uint32_t s = m_x[i];
        const std::size_t occ = m_offsets[s + 1] - m_offsets[s];
        if (occ == 0) {
            std::copy(below, below + m_words, out);
            return;
        }
        // A symbol that appears often gets a mask of its own: setting its bits
        // one by one would cost more than the word loop.
        if (occ * 8 > m_words) {
            const Word* mask = dense_mask(s);
            add_rows(below, mask, out);
            return;
        }
        const std::uint32_t* p = m_positions.data() + m_offsets[s];
        for (std::size_t k = 0; k < occ; ++k) m_scratch[p[k] / kBits] |= Word{1} << (p[k] % kBits);
        add_rows(below, m_scratch.data(), out);
        for (std::size_t k = 0; k < occ; ++k) m_scratch[p[k] / kBits] = 0;
    }

    // L(row, j): the zero bits of the row below position m - j.
    std::size_t lcs_from(const Word* row, std::size_t j) const {
        const std::size_t k = m_m - j;
        std::size_t ones = 0;
        const std::size_t full = k / kBits;
        for (std::size_t w = 0; w < full; ++w) ones += static_cast<std::size_t>(std::popcount(row[w]));
        if (const std::size_t rest = k % kBits; rest != 0)
            ones += static_cast<std::size_t>(std::popcount(row[full] & ((Word{1} << rest) - 1)));
        return k - ones;
    }

private:
    void add_rows(const Word* v, const Word* mask, Word* out) const {
        Word carry = 0;
        for (std::size_t w = 0; w < m_words; ++w) {
            const Word u = v[w] & mask[w];
            Word sum;
            const bool c1 = __builtin_add_overflow(v[w], u, &sum);
            const bool c2 = __builtin_add_overflow(sum, carry, &sum);
            carry = (c1 || c2) ? 1 : 0;
            out[w] = sum | (v[w] & ~u);
        }
    }

    const Word* dense_mask(std::uint32_t s) {
        auto [it, fresh] = m_dense.try_emplace(s);
        if (fresh) {
            it->second.assign(m_words, 0);
            for (std::size_t k = m_offsets[s]; k < m_offsets[s + 1]; ++k)
                it->second[m_positions[k] / kBits] |= Word{1} << (m_positions[k] % kBits);
        }
        return it->second.data();
    }

    std::span<const std::uint32_t> m_x;
    std::size_t m_m;
    std::size_t m_words;
    std::vector<std::size_t> m_offsets;
    std::vector<std::uint32_t> m_positions;
    std::vector<Word> m_scratch;
    std::unordered_map<std::uint32_t, std::vector<Word>> m_dense;
};

// Hands the rows to `visit(i, row_i, row_i_plus_1)` for i = lo, lo+1, ... in
// that order, although they can only be computed from the bottom up: a range
// that fits the budget is computed whole; a larger one keeps a few checkpoint
// rows and recurses into the stretches between them, top stretch first.
constexpr std::size_t kRowBudgetWords = std::size_t{1} << 20;  // 8 MiB of rows per stretch
constexpr std::size_t kFanOut = 64;
constexpr std::size_t kMinLeafRows = 8;

template <class Visit>
bool provide(BitRows& rows, std::size_t lo, std::size_t hi, const Word* bottom, Visit& visit,
             std::size_t budget) {
    const std::size_t w = rows.words();
    const std::size_t leaf = std::max(kMinLeafRows, budget / std::max<std::size_t>(w, 1));
    if (hi - lo <= leaf) {
        std::vector<Word> block((hi - lo + 1) * w);
        std::copy(bottom, bottom + w, block.data() + (hi - lo) * w);
        for (std::size_t i = hi; i-- > lo;)
            rows.step(i, block.data() + (i - lo + 1) * w, block.data() + (i - lo) * w);
        for (std::size_t i = lo; i < hi; ++i)
            if (!visit(i, block.data() + (i - lo) * w, block.data() + (i - lo + 1) * w)) return false;
        return true;
    }
    const std::size_t stretch = (hi - lo + kFanOut - 1) / kFanOut;
    std::vector<std::size_t> marks;  // stretch boundaries, top to bottom
    for (std::size_t b = lo; b < hi; b += stretch) marks.push_back(b);
    marks.push_back(hi);
    // Checkpoint k holds the row at marks[k] (k >= 1); the last is `bottom`.
    std::vector<Word> checkpoints((marks.size() - 2) * w);
    std::vector<Word> a(bottom, bottom + w), b(w);
    std::size_t next = marks.size() - 2;
    for (std::size_t i = hi; i-- > marks[1];) {
        rows.step(i, a.data(), b.data());
        a.swap(b);
        if (i == marks[next]) {
            std::copy(a.begin(), a.end(), checkpoints.begin() + static_cast<std::ptrdiff_t>((next - 1) * w));
            --next;
        }
    }
    for (std::size_t k = 0; k + 1 < marks.size(); ++k) {
        const Word* below = k + 2 == marks.size() ? bottom : checkpoints.data() + k * w;
        if (!provide(rows, marks[k], marks[k + 1], below, visit, budget)) return false;
    }
    return true;
}

struct Emitter {
    DiffResult& out;
    void equal(std::string_view line) { out.lines.push_back({DiffOp::equal, std::string(line)}); }
    void insert(std::string_view line) {
        out.lines.push_back({DiffOp::insert, std::string(line)});
        ++out.added;
    }
    void remove(std::string_view line) {
        out.lines.push_back({DiffOp::remove, std::string(line)});
        ++out.removed;
    }
};

// The walk over old[0..n) and new[0..m) (both non-empty), emitting until one
// side runs out. Returns where it stopped.
std::pair<std::size_t, std::size_t> walk_core(std::span<const std::string_view> old_lines,
                                              std::span<const std::string_view> new_lines, Emitter& emit,
                                              std::size_t budget) {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    ids.reserve(old_lines.size() + new_lines.size());
    auto id_of = [&](std::string_view line) {
        return ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second;
    };
    std::vector<std::uint32_t> x(old_lines.size()), y(new_lines.size());
    for (std::size_t j = 0; j < y.size(); ++j) y[j] = id_of(new_lines[j]);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = id_of(old_lines[i]);

    BitRows rows(x, y, static_cast<std::uint32_t>(ids.size()));
    const std::size_t m = y.size();
    std::size_t j = 0;
    std::size_t stop = x.size();
    auto visit = [&](std::size_t i, const Word* row, const Word* below) {
        while (j < m) {
            if (x[i] == y[j]) {
                emit.equal(old_lines[i]);
                ++j;
                return true;
            }
            if (rows.lcs_from(below, j) < rows.lcs_from(row, j + 1)) {
                emit.insert(new_lines[j]);
                ++j;
                continue;
            }
            emit.remove(old_lines[i]);
            return true;
        }
        stop = i;
        return false;
    };
    std::vector<Word> bottom(rows.words());
    rows.bottom_row(bottom.data());
    provide(rows, 0, x.size(), bottom.data(), visit, budget);
    return {stop, j};
}

}  // namespace

std::string_view diff_op_name(DiffOp op) noexcept {
    switch (op) {
        case DiffOp::equal:
            return "equal";
        case DiffOp::insert:
            return "insert";
        case DiffOp::remove:
            return "delete";
    }
    return "equal";
}

std::vector<std::string_view> split_diff_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

DiffResult diff_lines(std::string_view old_text, std::string_view new_text) {
    return detail::diff_lines(old_text, new_text, kRowBudgetWords);
}

DiffResult detail::diff_lines(std::string_view old_text, std::string_view new_text,
                              std::size_t row_budget_words) {
    const auto a = split_diff_lines(old_text);
    const auto b = split_diff_lines(new_text);
    const std::size_t n = a.size(), m = b.size();
    DiffResult result;
    result.lines.reserve(std::max(n, m));
    Emitter emit{result};

    // The walk takes equal lines as soon as it meets them, so a common head is
    // emitted as is.
    std::size_t i = 0, j = 0;
    while (i < n && j < m && a[i] == b[j]) {
        emit.equal(a[i]);
        ++i, ++j;
    }

    // A common tail S changes no decision inside the rest (every suffix LCS
    // there is larger by |S|); only where the walk meets S's edge may it match
    // a line of S early, which the greedy passes below reproduce.
    std::size_t s = 0;
    while (s < n - i && s < m - j && a[n - 1 - s] == b[m - 1 - s]) ++s;
    const std::size_t n2 = n - s, m2 = m - s;
    if (i < n2 && j < m2) {
        auto [di, dj] = walk_core(std::span(a).subspan(i, n2 - i), std::span(b).subspan(j, m2 - j), emit,
                                  row_budget_words);
        i += di;
        j += dj;
    }
    if (i == n2) {
        // What is left of the old text is a suffix of what is left of the new:
        // a mismatch keeps more common lines by inserting.
        while (i < n && j < m) {
            if (a[i] == b[j]) {
                emit.equal(a[i]);
                ++i, ++j;
            } else {
                emit.insert(b[j++]);
            }
        }
    } else {
        // And the other way round: deleting keeps more.
        while (i < n && j < m) {
            if (a[i] == b[j]) {
                emit.equal(a[i]);
                ++i, ++j;
            } else {
                emit.remove(a[i++]);
            }
        }
    }
    while (i < n) emit.remove(a[i++]);
    while (j < m) emit.insert(b[j++]);
    return result;
}

namespace {

void write_line(Json& out, const DiffLine& line) {
    out = Json::object();
    out["op"] = diff_op_name(line.op);
    if (utf8_valid_up_to(line.text) == line.text.size())
        out["text"] = line.text;
    else
        out["text"] = utf8_lossy(line.text);
}

void write_result(Json& out, const DiffResult& result) {
    out = Json::object();
    Json lines = Json::array();
    for (const auto& line : result.lines) {
        Json item;
        write_line(item, line);
        lines.push_back(std::move(item));
    }
    out["lines"] = std::move(lines);
    out["added"] = result.added;
    out["removed"] = result.removed;
}

}  // namespace

void to_json(Json& out, const DiffResult& result) {
    write_result(out, result);
}
void to_json(Json& out, const DiffLine& line) {
    write_line(out, line);
}

}  // namespace corvane::core

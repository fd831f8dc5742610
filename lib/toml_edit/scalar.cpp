/*
 * Turns the text of one unquoted TOML scalar into a typed value: a date, time, integer or float.
 * The entry point picks a reader from the shape of the first characters, and the chosen reader
 * must account for the whole token or fail with a message in error. The readers rely on that
 * dispatch for their preconditions, such as non-empty input or a date pattern already matched. On
 * failure the output may be partly written, so it is meaningful only when true is returned.
 */
#include "toml_edit/detail/scalar.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "toml_edit/detail/text.hpp"

namespace corvane::toml_edit::detail {
namespace {

bool is_leap(int y) {
    // Century years need divisibility by 400: 2000 is a leap year, 1900 is not.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be within 1 to 12, since it indexes the table directly.
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

bool digits_at(std::string_view s, std::size_t at, std::size_t n, int& value) {
    // Too short an input fails before value is touched, while a non-digit later on leaves a
    // partial value behind.
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_digit(s[at + i])) return false;
        value = value * 10 + (s[at + i] - '0');
    }
    return true;
}

bool is_digit_of_base(char c, int base) {
    switch (base) {
        case 2:
            return c == '0' || c == '1';
        case 8:
            return c >= '0' && c <= '7';
        case 10:
            return is_digit(c);
        default:
            // Every base other than 2, 8 and 10 is treated as hexadecimal.
            return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
}

int digit_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Expects a character that already passed the base check, so what remains here is an
    // upper-case letter.
    return c - 'A' + 10;
}

// A run of digits where each underscore stands between two digits; returns
// the index after the run, or npos when an underscore is misplaced or the run
// is empty.
std::size_t digit_run(std::string_view s, std::size_t i, int base) {
    if (i >= s.size() || !is_digit_of_base(s[i], base)) return std::string_view::npos;
    ++i;
    while (i < s.size()) {
        if (is_digit_of_base(s[i], base)) {
            ++i;
        } else if (s[i] == '_') {
            // Looking one character ahead rejects both "1_" and "1__2"; on success the underscore
            // and the digit after it are skipped together.
            if (i + 1 >= s.size() || !is_digit_of_base(s[i + 1], base)) return std::string_view::npos;
            i += 2;
        } else {
            // Any other character ends the run without an error, so "12.5" gives 2 and the caller
            // decides what may follow.
            break;
        }
    }
    return i;
}

// HH:MM:SS[.fraction]; n receives the length read.
bool read_time(std::string_view s, Time& t, std::size_t& n, std::string& error) {
    // The order matters: each size test runs before the colon at that index is read, and
    // short-circuiting stops at the first mismatch.
    if (!digits_at(s, 0, 2, t.hour) || s.size() < 3 || s[2] != ':' || !digits_at(s, 3, 2, t.minute) ||
        s.size() < 6 || s[5] != ':' || !digits_at(s, 6, 2, t.second)) {
        error = "malformed time: expected HH:MM:SS";
        return false;
    }
    // Only digits were read, so no lower bounds are needed. A second of 60 is rejected.
    if (t.hour > 23 || t.minute > 59 || t.second > 59) {
        error = "time out of range";
        return false;
    }
    n = 8;
    t.nanosecond = 0;
    if (n < s.size() && s[n] == '.') {
        std::size_t i = n + 1;
        std::size_t count = 0;
        while (i < s.size() && is_digit(s[i])) {
            // Digits past the ninth are counted but dropped, so the fraction is truncated rather
            // than rounded and the 32-bit field cannot overflow.
            if (count < 9) t.nanosecond = t.nanosecond * 10 + static_cast<std::uint32_t>(s[i] - '0');
            ++count;
            ++i;
        }
        if (count == 0) {
            error = "malformed time: expected digits after the decimal point";
            return false;
        }
        if (count > kMaxFractionDigits) {
            error = "fractional seconds have more than 64 digits";
            return false;
        }
        // Scales a short fraction up to nanoseconds: ".5" stores 5 with count 1, then eight
        // multiplications give 500000000.
        for (std::size_t k = count; k < 9; ++k) t.nanosecond *= 10;
        n = i;
    }
    return true;
}

bool read_date_time(std::string_view s, Scalar& out, std::string& error) {
    Date d;
    // The results can be ignored because read_scalar has already checked that these positions hold
    // digits.
    digits_at(s, 0, 4, d.year);
    digits_at(s, 5, 2, d.month);
    digits_at(s, 8, 2, d.day);
    if (!valid_date(d)) {
        error = "date out of range";
        return false;
    }
    out.date_time = {};
    out.date_time.date = d;
    if (s.size() == 10) {
        out.kind = ValueKind::local_date;
        return true;
    }
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') {
        error = "malformed date-time: expected 'T' or a space after the date";
        return false;
    }
    std::size_t n = 0;
    // At least 11 characters are present here, so substr cannot throw; with nothing after the
    // separator, read_time gets an empty view and reports the error.
    if (!read_time(s.substr(11), out.date_time.time, n, error)) return false;
    std::string_view rest = s.substr(11 + n);
    if (rest.empty()) {
        out.kind = ValueKind::local_date_time;
        return true;
    }
    out.kind = ValueKind::offset_date_time;
    if (rest == "Z" || rest == "z") {
        out.date_time.offset_minutes = 0;
        return true;
    }
    int hh = 0;
    int mm = 0;
    // Checking for exactly six characters first makes the fixed indexes below valid.
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || !digits_at(rest, 1, 2, hh) ||
        rest[3] != ':' || !digits_at(rest, 4, 2, mm)) {
        error = "malformed date-time offset: expected Z or +HH:MM";
        return false;
    }
    if (hh > 23 || mm > 59) {
        error = "date-time offset out of range";
        return false;
    }
    // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
    out.date_time.offset_minutes = (rest[0] == '-' ? -1 : 1) * (hh * 60 + mm);
    return true;
}

bool read_number(std::string_view s, Scalar& out, std::string& error) {
    // Needs a non-empty s, which read_scalar ensures.
    const bool negative = s[0] == '-';
    const bool has_sign = s[0] == '-' || s[0] == '+';
    std::string_view body = has_sign ? s.substr(1) : s;
    if (body == "inf" || body == "nan") {
        out.kind = ValueKind::float_;
        out.real = body == "inf" ? std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::quiet_NaN();
        if (negative) out.real = -out.real;
        return true;
    }
    // Only lower-case prefixes match; "0X1F" goes on to the decimal path and fails there at the X.
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
        const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
        if (has_sign) {
            error = "a hexadecimal, octal or binary integer cannot have a sign";
            return false;
        }
        // A bare "0x" makes digit_run return npos, which never equals the size, so it is rejected
        // here too.
        if (digit_run(body, 2, base) != body.size()) {
            error = "malformed integer";
            return false;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 2; i < body.size(); ++i) {
            if (body[i] == '_') continue;
            const auto d = static_cast<std::uint64_t>(digit_value(body[i]));
            // Tests v * base + d against the maximum without computing it, as the product itself
            // could wrap. The largest accepted hexadecimal value is 0x7fffffffffffffff.
            if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) / base) {
                error = "integer out of range";
                return false;
            }
            v = v * base + d;
        }
        out.kind = ValueKind::integer;
        out.integer = static_cast<std::int64_t>(v);
        return true;
    }
    std::size_t i = digit_run(body, 0, 10);
    if (i == std::string_view::npos) {
        error = "malformed number";
        return false;
    }
    // A lone zero has a run of length 1, so "0" and "0.5" pass while "00" and "0_1" do not.
    if (body[0] == '0' && i > 1) {
        error = "leading zeros are not allowed";
        return false;
    }
    bool is_float = false;
    // Kept for the range error after conversion, where it tells underflow from overflow.
    bool negative_exponent = false;
    if (i < body.size() && body[i] == '.') {
        i = digit_run(body, i + 1, 10);
        if (i == std::string_view::npos) {
            error = "malformed float: expected digits after the decimal point";
            return false;
        }
        is_float = true;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            negative_exponent = body[i] == '-';
            ++i;
        }
        // Leading zeros are allowed in an exponent, so "1e05" is accepted.
        i = digit_run(body, i, 10);
        if (i == std::string_view::npos) {
            error = "malformed float: expected digits in the exponent";
            return false;
        }
        is_float = true;
    }
    if (i != body.size()) {
        error = "malformed number";
        return false;
    }
    if (!is_float) {
        std::uint64_t v = 0;
        // The negative range reaches one further, so -9223372036854775808 is accepted while the
        // same digits without the minus are out of range.
        const std::uint64_t limit =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
        for (char c : body) {
            if (c == '_') continue;
            const auto d = static_cast<std::uint64_t>(c - '0');
            if (v > (limit - d) / 10) {
                error = "integer out of range";
                return false;
            }
            v = v * 10 + d;
        }
        out.kind = ValueKind::integer;
        // Negating in unsigned arithmetic avoids signed overflow for the minimum value, whose
        // magnitude does not fit in int64_t.
        out.integer = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
        return true;
    }
    // std::from_chars does not accept underscores, so the digits are copied without them. It takes
    // a pointer range, so no terminator is needed.
    char buf[kMaxTokenLength + 2];
    std::size_t n = 0;
    for (char c : body) {
        if (c != '_' && n < sizeof buf) buf[n++] = c;
    }
    double v = 0;
    const auto r = std::from_chars(buf, buf + n, v);
    if (r.ec == std::errc::result_out_of_range) {
        // Within the token length limit a result out of range with a negative
        // exponent can only be an underflow, which reads as zero.
        if (!negative_exponent) {
            error = "float out of range";
            return false;
        }
        // The sign is still applied below, so "-1e-400" reads as negative zero.
        v = 0;
    } else if (r.ec != std::errc() || r.ptr != buf + n) {
        error = "malformed float";
        return false;
    }
    out.kind = ValueKind::float_;
    out.real = negative ? -v : v;
    return true;
}

}  // namespace

bool valid_date(const Date& d) {
    // The month range is tested before days_in_month is called, which keeps its table index in
    // bounds.
    return d.year >= 0 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
           d.day <= days_in_month(d.year, d.month);
}

bool valid_time(const Time& t) {
    // The nanosecond field is unsigned, so it needs only an upper bound.
    return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
           t.second <= 59 && t.nanosecond < 1'000'000'000;
}

bool read_scalar(std::string_view s, Scalar& out, std::string& error) {
    if (s.empty()) {
        error = "expected a value";
        return false;
    }
    // Dates are tested before numbers, since read_number would take the 1979 of "1979-05-27" and
    // then fail at the hyphen.
    if (s.size() >= 10 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) &&
        s[4] == '-' && is_digit(s[5]) && is_digit(s[6]) && s[7] == '-' && is_digit(s[8]) && is_digit(s[9])) {
        return read_date_time(s, out, error);
    }
    if (s.size() >= 3 && is_digit(s[0]) && is_digit(s[1]) && s[2] == ':') {
        std::size_t n = 0;
        out.date_time = {};
        if (!read_time(s, out.date_time.time, n, error)) return false;
        // A time without a date takes no offset, so "07:32:00Z" stops at 8 of 9 characters and is
        // refused.
        if (n != s.size()) {
            error = "malformed time";
            return false;
        }
        out.kind = ValueKind::local_time;
        return true;
    }
    return read_number(s, out, error);
}

}  // namespace corvane::toml_edit::detail

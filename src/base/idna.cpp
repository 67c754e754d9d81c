/*
 * Turns a host name into its ASCII form, one label at a time. to_ascii validates and decodes the
 * UTF-8, cuts the text at the four dot characters and hands each label to label_to_ascii, which
 * sends a non-ASCII label through nameprep and, if non-ASCII text remains, through punycode.
 * nameprep maps characters, normalises with nfkc and only then checks the result. The lookups are
 * binary searches over constant sorted tables, and a failure at any step travels up as an empty
 * optional.
 */
#include "base/idna.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.hpp"

namespace kestrune::idna {
namespace {

struct Range {
    char32_t first, last;
};
struct Mapping {
    char32_t from;
    std::uint8_t length;
    char32_t to[4];
};
struct CombiningClass {
    char32_t first, last;
    std::uint8_t value;
};
// The expansions share one array, DECOMPOSED, and an entry points into it. decompose does a single
// lookup without recursing, so each stored expansion must already be complete.
struct Decomposition {
    char32_t from;
    std::uint16_t offset;
    std::uint8_t length;
};
struct Composition {
    char32_t first, second, composed;
};

#include "idna_tables.inc"

// Only the last range starting at or before c can hold it, and that is the one before
// upper_bound's result. This needs the table sorted by first and free of overlaps; a c below the
// first range is answered before prev could step off the front.
template <std::size_t N>
bool in(const Range (&table)[N], char32_t c) {
    const Range* found =
        std::upper_bound(std::begin(table), std::end(table), c, [](char32_t v, const Range& r) { return v < r.first; });
    return found != std::begin(table) && c <= std::prev(found)->last;
}

std::uint8_t combining_class(char32_t c) {
    const auto* found = std::upper_bound(std::begin(COMBINING_CLASSES), std::end(COMBINING_CLASSES), c,
                                         [](char32_t v, const CombiningClass& r) { return v < r.first; });
    if (found == std::begin(COMBINING_CLASSES)) return 0;
    --found;
    // A c in the gap between two ranges lands on the earlier one and must still get class 0, which
    // nfkc treats as a starter.
    return c <= found->last ? found->value : 0;
}

// Hangul syllables are composed and decomposed by their algorithm (Unicode 3.2, section 3.12).
constexpr char32_t S_BASE = 0xAC00, L_BASE = 0x1100, V_BASE = 0x1161, T_BASE = 0x11A7;
constexpr char32_t L_COUNT = 19, V_COUNT = 21, T_COUNT = 28, N_COUNT = V_COUNT * T_COUNT, S_COUNT = L_COUNT * N_COUNT;

void decompose(char32_t c, std::u32string& out) {
    if (c >= S_BASE && c < S_BASE + S_COUNT) {
        // For U+D55C the index is 10588: 10588 / 588 = 18 gives U+1112, the remainder 4 / 28 = 0
        // gives U+1161, and 10588 % 28 = 4 gives U+11AB.
        const char32_t index = c - S_BASE;
        out += L_BASE + index / N_COUNT;
        out += V_BASE + index % N_COUNT / T_COUNT;
        if (index % T_COUNT) out += T_BASE + index % T_COUNT;
        return;
    }
    const auto* found = std::lower_bound(std::begin(DECOMPOSITIONS), std::end(DECOMPOSITIONS), c,
                                         [](const Decomposition& d, char32_t v) { return d.from < v; });
    if (found != std::end(DECOMPOSITIONS) && found->from == c)
        out.append(DECOMPOSED + found->offset, DECOMPOSED + found->offset + found->length);
    else out += c;
}

// The primary composite of two characters, or 0.
char32_t compose(char32_t first, char32_t second) {
    if (first >= L_BASE && first < L_BASE + L_COUNT && second >= V_BASE && second < V_BASE + V_COUNT)
        return S_BASE + ((first - L_BASE) * V_COUNT + (second - V_BASE)) * T_COUNT;
    // T_BASE itself stands for no trailing consonant, hence the strict comparison. Only a syllable
    // without one can take one: U+D558 with U+11AB gives U+D55C.
    if (first >= S_BASE && first < S_BASE + S_COUNT && (first - S_BASE) % T_COUNT == 0 && second > T_BASE &&
        second < T_BASE + T_COUNT)
        return first + (second - T_BASE);
    const auto* found = std::lower_bound(
        std::begin(COMPOSITIONS), std::end(COMPOSITIONS), std::pair(first, second),
        [](const Composition& c, const std::pair<char32_t, char32_t>& v) { return std::pair(c.first, c.second) < v; });
    return found != std::end(COMPOSITIONS) && found->first == first && found->second == second ? found->composed : 0;
}

// Unicode 3.2 NFKC: full compatibility decomposition, canonical order, canonical composition.
std::u32string nfkc(std::u32string_view text) {
    std::u32string s;
    for (char32_t c : text) decompose(c, s);
    // Each run of combining marks in the order of their classes, equal classes as they came.
    for (std::size_t i = 0; i < s.size();) {
        if (combining_class(s[i]) == 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < s.size() && combining_class(s[end]) != 0) ++end;
        std::stable_sort(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(end),
                         [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
        i = end;
    }
    if (s.empty()) return s;
    // A character composes with the last starter unless the character kept before it has its
    // class. This is the rule as Unicode 3.2 applied it, and as libidn (and so the lists users
    // saved) has it: a starter after marks still composes with the starter before them, which
    // Unicode 4.1 later forbade (corrigendum 5).
    std::size_t starter = 0, kept = 1;
    int last_class = combining_class(s[0]);
    // Works in place: kept never passes i, so no unread character is overwritten. A character that
    // composes vanishes into the starter and leaves last_class alone, so the next one is judged
    // against the last character kept. For a, U+0301, U+0300 the first mark gives U+00E1, and the
    // second, having no composite with that, is kept.
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char32_t c = s[i];
        const int cls = combining_class(c);
        const char32_t composite = last_class == 0 || last_class != cls ? compose(s[starter], c) : 0;
        if (composite) {
            s[starter] = composite;
            continue;
        }
        if (cls == 0) starter = kept;
        last_class = cls;
        s[kept++] = c;
    }
    s.resize(kept);
    return s;
}

bool ascii(std::u32string_view text) {
    return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

// RFC 3492 Punycode of a label; absent on overflow.
std::optional<std::string> punycode(std::u32string_view input) {
    constexpr std::uint32_t BASE = 36, T_MIN = 1, T_MAX = 26, SKEW = 38, DAMP = 700, INITIAL_BIAS = 72, INITIAL_N = 128,
                            MAX = 0xFFFFFFFF;
    const auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
    const auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / DAMP : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((BASE - T_MIN) * T_MAX) / 2) {
            delta /= BASE - T_MIN;
            k += BASE;
        }
        return k + (BASE - T_MIN + 1) * delta / (delta + SKEW);
    };
    std::string out;
    for (char32_t c : input)
        if (c < 0x80) out += static_cast<char>(c);
    const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    if (basic > 0) out += '-';
    std::uint32_t n = INITIAL_N, delta = 0, bias = INITIAL_BIAS;
    while (handled < input.size()) {
        std::uint32_t m = MAX;
        // Finds the smallest code point not yet written. One exists while handled is below
        // input.size(), because a pass writes every occurrence of n and then moves n past it.
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        // Dividing instead of multiplying keeps the test itself from overflowing. For bücher, m -
        // n is 252 - 128 = 124 and handled + 1 is 6, so delta becomes 744.
        if (m - n > (MAX - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c != n) continue;
            std::uint32_t q = delta;
            // Writes delta in digits of varying base, lowest first. In bücher the b has brought
            // delta to 745; with bias 72 the thresholds are 1, 1 and 26 and the digits 10, 21 and
            // 0, so kva follows bcher and the hyphen.
            for (std::uint32_t k = BASE;; k += BASE) {
                const std::uint32_t t = k <= bias ? T_MIN : k >= bias + T_MAX ? T_MAX : k - bias;
                if (q < t) break;
                out += digit(t + (q - t) % (BASE - t));
                q = (q - t) / (BASE - t);
            }
            out += digit(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

bool is_dot(char32_t c) { return c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

}  // namespace

std::optional<std::u32string> nameprep(std::u32string_view label) {
    std::u32string mapped;
    for (char32_t c : label) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        if (in(MAP_TO_NOTHING, c)) continue;
        const auto* found = std::lower_bound(std::begin(CASE_FOLDING), std::end(CASE_FOLDING), c,
                                             [](const Mapping& m, char32_t v) { return m.from < v; });
        if (found != std::end(CASE_FOLDING) && found->from == c) mapped.append(found->to, found->to + found->length);
        else mapped += c;
    }
    std::u32string out = nfkc(mapped);
    // When every character was mapped to nothing, out is empty and rand_al stays false, which
    // keeps front() and back() from being called on an empty string.
    bool rand_al = false, l_cat = false;
    for (char32_t c : out) {
        // Tested on the normalised text, since folding and normalisation can bring in characters
        // the input did not have.
        if (in(PROHIBITED, c) || in(UNASSIGNED, c)) return std::nullopt;
        rand_al = rand_al || in(RAND_AL, c);
        l_cat = l_cat || in(L_CAT, c);
    }
    // Right-to-left text: no left-to-right character in it, and one at each end.
    if (rand_al && (l_cat || !in(RAND_AL, out.front()) || !in(RAND_AL, out.back()))) return std::nullopt;
    return out;
}

std::optional<std::string> label_to_ascii(std::u32string_view label) {
    std::string out;
    if (ascii(label)) {
        out.assign(label.begin(), label.end());
    } else {
        const auto prepared = nameprep(label);
        if (!prepared) return std::nullopt;
        if (ascii(*prepared)) {
            out.assign(prepared->begin(), prepared->end());
        } else {
            // Nameprep has lower-cased it: the ACE prefix can only appear in this form.
            if (prepared->compare(0, 4, U"xn--") == 0) return std::nullopt;
            const auto encoded = punycode(*prepared);
            if (!encoded) return std::nullopt;
            out = "xn--" + *encoded;
        }
    }
    // The limit counts the prefix, so at most 59 characters of Punycode fit. The empty case covers
    // both an empty label and one whose characters were all mapped away.
    if (out.empty() || out.size() > 63) return std::nullopt;
    return out;
}

std::optional<std::string> to_ascii(std::string_view name) {
    if (!utf8::valid(name)) return std::nullopt;
    const std::u32string text = utf8::decode(std::string(name));
    if (text.empty()) return std::string();
    // Handled apart from the loop, which would see an empty first label and refuse it.
    if (text.size() == 1 && is_dot(text[0])) return std::string(".");
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < text.size() && !is_dot(text[end])) ++end;
        // Written ahead of the label, so a trailing dot is already in out when the empty last
        // label returns. In a..b the empty label is not the last, so it reaches label_to_ascii and
        // fails.
        if (start > 0) out += '.';
        // A final full stop: the root's empty label.
        if (end == text.size() && start == end) return out;
        const auto label = label_to_ascii(std::u32string_view(text).substr(start, end - start));
        if (!label) return std::nullopt;
        out += *label;
        if (end == text.size()) return out;
        start = end + 1;
    }
}

}  // namespace kestrune::idna

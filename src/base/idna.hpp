// IDNA 2003 (RFC 3490 ToASCII, with the nameprep profile of RFC 3491 over the stringprep tables
// of RFC 3454 and Unicode 3.2): unassigned code points are refused and the STD3 rules are not
// applied. Our own implementation, over tables generated at build time from Python's stringprep
// and Unicode 3.2 database (idna_tables.py), so that no copyleft library is linked into the
// client; tests hold it to GNU libidn's answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::idna {

// Nameprep of one label; absent when a code point is prohibited or unassigned or the
// bidirectional rules fail.
std::optional<std::u32string> nameprep(std::u32string_view label);

// ToASCII of one label: an ASCII label unchanged; any other through nameprep and, unless it is
// ASCII then, refused with the ACE prefix and otherwise written as the prefix and its Punycode.
// Absent on any failure, a result outside 1 to 63 characters included.
std::optional<std::string> label_to_ascii(std::u32string_view label);

// ToASCII of a name as UTF-8 text: labels split at "." and the full stops U+3002, U+FF0E and
// U+FF61, each converted, joined with "."; a final full stop stays as ".". Absent on any
// failure (text that is not UTF-8, an empty label, a label that fails).
std::optional<std::string> to_ascii(std::string_view name);

}  // namespace kestrune::idna

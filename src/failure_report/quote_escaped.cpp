#include "failure_report/quote_escaped.h"

#include <charconv>
#include <cstdint>

#include "unicode/unicode_tables.h"
#include "unicode/utf.h"

namespace fr {
namespace {

void append_escaped(std::string& out, char32_t cp) {
  switch (cp) {
    case U'\\':
      out += "\\\\";
      return;
    case U'"':
      out += "\\\"";
      return;
    case U'\0':
      out += "\\0";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    default:
      break;
  }
  // A combining mark would fuse with the quote or the character before it, and
  // an invisible or unassigned character would not show at all.
  if (is_grapheme_extend(cp) || (cp != U' ' && is_not_printable(cp))) {
    char hex[8];
    const auto result = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16);
    out += "\\u{";
    out.append(hex, result.ptr);
    out += '}';
    return;
  }
  append_utf8(out, cp);
}

template <typename Text>
std::string quote(Text text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for_each_code_point(text, [&](char32_t cp) { append_escaped(out, cp); });
  out += '"';
  return out;
}

}  // namespace

std::string quote_escaped(std::string_view text) { return quote(text); }

std::string quote_escaped(std::u16string_view units) { return quote(units); }

}  // namespace fr

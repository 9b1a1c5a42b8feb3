// quote_escaped on UTF-8 and on UTF-16.
//
// The input is taken twice: its bytes made into valid UTF-8 (each ill-formed
// byte becomes U+FFFD), and its bytes read as UTF-16 units (see ByteReader),
// unpaired surrogates included. The quoted text must be valid UTF-8 between
// double quotes, show no character raw that the escape table escapes, use an
// escape only where the table asks for one, and un-escape to the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure_report/quote_escaped.h"
#include "fuzz_support.h"
#include "unicode/unicode_tables.h"

namespace {

bool needs_code_point_escape(char32_t cp) {
  return fr::is_grapheme_extend(cp) || (cp != U' ' && fr::is_not_printable(cp));
}

bool has_short_escape(char32_t cp) {
  return cp == U'\\' || cp == U'"' || cp == U'\0' || cp == U'\t' || cp == U'\n' || cp == U'\r';
}

// Reads "{hex}" of a code point escape; lowercase, no leading zero.
std::optional<char32_t> read_braced_hex(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '{') {
    return std::nullopt;
  }
  ++pos;
  const std::size_t first = pos;
  char32_t value = 0;
  while (pos < text.size() && text[pos] != '}') {
    const char c = text[pos];
    char32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<char32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (pos - first >= 6) {
      return std::nullopt;  // beyond U+10FFFF
    }
    value = value * 16 + digit;
    ++pos;
  }
  if (pos == text.size() || pos == first || text[first] == '0') {
    return std::nullopt;
  }
  ++pos;
  return value;
}

// Checks the form of a quoted text and yields the code points it stands for.
std::vector<char32_t> unescape(std::string_view quoted) {
  FUZZ_CHECK(fr::fuzz::is_valid_utf8(quoted));
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    if (body[pos] != '\\') {
      const auto cp = fr::fuzz::decode_utf8(body, pos);
      FUZZ_CHECK(cp.has_value());
      FUZZ_CHECK(*cp != U'"');
      FUZZ_CHECK(!needs_code_point_escape(*cp));
      out.push_back(*cp);
      continue;
    }
    ++pos;
    FUZZ_CHECK(pos < body.size());
    const char kind = body[pos++];
    switch (kind) {
      case '\\':
        out.push_back(U'\\');
        break;
      case '"':
        out.push_back(U'"');
        break;
      case '0':
        out.push_back(U'\0');
        break;
      case 't':
        out.push_back(U'\t');
        break;
      case 'n':
        out.push_back(U'\n');
        break;
      case 'r':
        out.push_back(U'\r');
        break;
      case 'u': {
        const auto cp = read_braced_hex(body, pos);
        FUZZ_CHECK(cp.has_value());
        // Only where no earlier rule of the table applies and the character
        // would not show as itself.
        FUZZ_CHECK(!has_short_escape(*cp));
        FUZZ_CHECK(needs_code_point_escape(*cp));
        out.push_back(*cp);
        break;
      }
      default:
        FUZZ_CHECK(false && "unknown escape");
    }
  }
  return out;
}

// The bytes as valid UTF-8: every ill-formed byte becomes U+FFFD.
std::string as_valid_utf8(std::string_view bytes, std::vector<char32_t>& code_points) {
  std::string text;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto cp = fr::fuzz::decode_utf8(bytes, pos);
    if (!cp) {
      cp = U'\uFFFD';
      ++pos;
    }
    code_points.push_back(*cp);
    fr::fuzz::encode_utf8(text, *cp);
  }
  return text;
}

// UTF-16 as code points: a surrogate pair as the character it encodes, an
// unpaired surrogate as its own value.
std::vector<char32_t> code_points_of(std::u16string_view units) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (fr::fuzz::is_high_surrogate(u) && i + 1 < units.size() &&
        fr::fuzz::is_low_surrogate(units[i + 1])) {
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::vector<char32_t> code_points;
  const std::string text = as_valid_utf8(bytes, code_points);
  const std::string quoted = fr::quote_escaped(text);
  FUZZ_CHECK(unescape(quoted) == code_points);

  fr::fuzz::ByteReader reader(data, size);
  const std::u16string units = reader.units();
  const std::string quoted_units = fr::quote_escaped(std::u16string_view(units));
  FUZZ_CHECK(unescape(quoted_units) == code_points_of(units));
  // Well-formed UTF-16 is quoted exactly as its UTF-8 form.
  if (!fr::fuzz::has_unpaired_surrogate(units)) {
    FUZZ_CHECK(quoted_units == fr::quote_escaped(fr::fuzz::reference_utf8_lossy(units)));
  }
  return 0;
}

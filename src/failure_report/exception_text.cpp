#include "failure_report/exception_text.h"

#include <cstddef>
#include <cstdint>

#include "failure_report/fixed_text.h"

namespace fr {

namespace {

using NameParts = std::array<std::string_view, 8>;

// Reads a mangled class name into the parts C++ spells it with:
// "St12length_error" is std::length_error, "NSt8ios_base7failureE" is
// std::ios_base::failure. Returns how many parts, or 0 for any other form.
std::size_t read_class_name(std::string_view mangled, NameParts& parts) {
  std::size_t count = 0;
  std::string_view rest = mangled;
  const bool nested = rest.starts_with('N');
  if (nested) {
    rest.remove_prefix(1);
  }
  if (rest.starts_with("St")) {
    parts[count++] = "std";
    rest.remove_prefix(2);
  }
  while (!rest.empty() && rest != "E") {
    std::size_t length = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      length = length * 10 + static_cast<std::size_t>(rest[digits] - '0');
      ++digits;
    }
    if (digits == 0 || length == 0 || length > rest.size() - digits || count == parts.size()) {
      return 0;
    }
    parts[count++] = rest.substr(digits, length);
    rest.remove_prefix(digits + length);
  }
  const bool complete = nested ? rest == "E" && count > 1 : rest.empty();
  return complete ? count : 0;
}

}  // namespace

std::string_view uncaught_exception_message(ExceptionText& buffer, std::string_view mangled_type,
                                            std::string_view what) {
  FixedText out(buffer);
  out.put(UNCAUGHT_EXCEPTION_PREFIX);
  std::string_view type = mangled_type;
  // Some ABIs mark a name that must be compared by address.
  if (type.starts_with('*')) {
    type.remove_prefix(1);
  }
  NameParts parts{};
  const std::size_t count = read_class_name(type, parts);
  if (count == 0) {
    out.put(type);
  }
  for (std::size_t i = 0; i < count; ++i) {
    out.put(i > 0 ? "::" : "");
    out.put(parts[i]);
  }
  if (!what.empty()) {
    out.put(": ");
    out.put(what);
  }
  return out.text();
}

std::string_view library_check_text(ExceptionText& buffer, const char* format, va_list arguments) {
  FixedText out(buffer);
  std::string_view rest(format);
  while (!rest.empty()) {
    const std::size_t percent = rest.find('%');
    out.put(rest.substr(0, percent));
    if (percent == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(percent);
    if (rest.starts_with("%s")) {
      out.put(va_arg(arguments, const char*));
      rest.remove_prefix(2);
    } else if (rest.starts_with("%zu")) {
      out.put_decimal(va_arg(arguments, std::size_t));
      rest.remove_prefix(3);
    } else {
      // "%%", and any other directive shown as it stands.
      out.put("%");
      rest.remove_prefix(rest.starts_with("%%") ? 2 : 1);
    }
  }
  return out.text();
}

}  // namespace fr

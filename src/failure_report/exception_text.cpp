/*
 * Composes exception messages in the caller's buffer through FixedText, which cuts what does not
 * fit; the returned views point into that buffer and live no longer than it.
 */
#include "failure_report/exception_text.h"

#include <cstddef>

#include "failure_report/fixed_text.h"

namespace fr {

std::string_view uncaught_exception_message(ExceptionText& buffer, std::string_view type,
                                            std::string_view what) {
  FixedText out(buffer);
  out.put(UNCAUGHT_EXCEPTION_PREFIX);
  out.put(type);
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
    // Without a '%' left, percent is npos and this puts the whole rest.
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
      // "%%" gives one '%'. For "%d" only the '%' is consumed, the 'd' follows as plain text, and
      // no argument is taken.
      rest.remove_prefix(rest.starts_with("%%") ? 2 : 1);
    }
  }
  return out.text();
}

}  // namespace fr

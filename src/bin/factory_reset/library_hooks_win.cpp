// Replacements for the parts of libstdc++ that would pull its demangler, printf
// core, reference-counted strings and exception classes into the exe. They
// write what the library's own would before abort(), for the types the tool can
// meet. The tool reports its failures as values; none of this runs in a run
// that goes as planned.
#include <cxxabi.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <typeinfo>

// NOLINTBEGIN(bugprone-reserved-identifier): the library's own names.
namespace __gnu_cxx {
// libstdc++'s own small formatter (%s, %zu, %%), used for its range errors.
int __snprintf_lite(char* buffer, std::size_t size, const char* format, va_list arguments);
}  // namespace __gnu_cxx
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// To the C runtime's standard error, as the library writes. Nothing can be
// done about a failed write on the way to abort().
void put(const char* text) { (void)std::fputs(text, stderr); }

// Writes a mangled class name as C++ spells it: "St12length_error" is
// std::length_error, "N2fr5ErrorE" is fr::Error. Any other name is written as it
// is, as the library does with a name it cannot read.
void put_class_name(const char* mangled) {
  std::array<std::string_view, 8> parts{};
  std::size_t count = 0;
  std::string_view rest(mangled);
  const bool nested = rest.starts_with('N');
  if (nested) {
    rest.remove_prefix(1);
  }
  if (rest.starts_with("St")) {
    parts[count++] = "std";
    rest.remove_prefix(2);
  }
  bool readable = true;
  while (readable && !rest.empty() && rest != "E") {
    std::size_t length = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      length = length * 10 + static_cast<std::size_t>(rest[digits] - '0');
      ++digits;
    }
    readable = digits > 0 && length > 0 && digits + length <= rest.size() && count < parts.size();
    if (readable) {
      parts[count++] = rest.substr(digits, length);
      rest.remove_prefix(digits + length);
    }
  }
  readable = readable && count > 0 && (nested ? rest == "E" && count > 1 : rest.empty());
  if (!readable) {
    put(mangled);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      put("::");
    }
    (void)std::fwrite(parts[i].data(), 1, parts[i].size(), stderr);
  }
}

[[noreturn]] void end_with_uncaught(const char* type, const char* what) {
  put("terminate called after throwing an instance of '");
  put(type);
  put("'\n  what():  ");
  put(what);
  put("\n");
  std::abort();
}

}  // namespace

// libstdc++'s documented points of replacement.
// NOLINTBEGIN(cert-dcl58-cpp,bugprone-reserved-identifier)
namespace __gnu_cxx {

// Writes what the library's verbose handler writes, without its demangler.
void __verbose_terminate_handler() {
  static bool terminating = false;
  if (terminating) {
    put("terminate called recursively\n");
    std::abort();
  }
  terminating = true;
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    const char* name = type->name();
    if (*name == '*') {
      ++name;
    }
    put("terminate called after throwing an instance of '");
    put_class_name(name);
    put("'\n");
    try {
      throw;
    } catch (const std::exception& exception) {
      put("  what():  ");
      put(exception.what());
      put("\n");
    } catch (...) {
    }
  } else {
    put("terminate called without an active exception\n");
  }
  std::abort();
}

}  // namespace __gnu_cxx

// The library throws these from its containers and strings; nothing in the tool
// catches them, so each ends as the uncaught exception would.
namespace std {

void __throw_bad_alloc() { end_with_uncaught("std::bad_alloc", "std::bad_alloc"); }

void __throw_bad_array_new_length() {
  end_with_uncaught("std::bad_array_new_length", "std::bad_array_new_length");
}

void __throw_length_error(const char* what) { end_with_uncaught("std::length_error", what); }

void __throw_logic_error(const char* what) { end_with_uncaught("std::logic_error", what); }

void __throw_out_of_range_fmt(const char* format, ...) {
  char what[1024];
  va_list arguments;
  va_start(arguments, format);
  __gnu_cxx::__snprintf_lite(what, sizeof what, format, arguments);
  va_end(arguments);
  end_with_uncaught("std::out_of_range", what);
}

}  // namespace std
// NOLINTEND(cert-dcl58-cpp,bugprone-reserved-identifier)

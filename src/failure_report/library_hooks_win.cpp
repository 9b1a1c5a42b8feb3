// The exe's points of replacement in the C++ runtime: operator new, the
// terminate handler, the library's throw points, abort and the landing place
// of a pure or deleted virtual call. Each ends a run that cannot go on through
// the tool's own reports, on the run's state defined here. Replacing the
// library's own handler and throw points also keeps its demangler, printf core
// and exception classes out of the exe. The tool reports its failures as
// values and is built without exceptions, so nothing here meets a thrown
// exception, and the exception runtime (the unwinder, its per-thread state,
// the thread library under it) stays out of the exe. None of this runs in a
// run that goes as planned, apart from the allocations.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "console/console_win.h"
#include "failure_report/exception_text.h"
#include "failure_report/process_win.h"
#include "failure_report/report.h"
#include "failure_report/runtime.h"
#include "os_file/os_file_win.h"

namespace fr {

constinit Runtime tool_runtime{windows_console, windows_os_file, windows_process};

}  // namespace fr

namespace {

// Ends the run as the exception of `type` would if nothing caught it.
[[noreturn]] void stop_for_uncaught(std::string_view type, std::string_view what,
                                    fr::SourcePosition where = fr::SourcePosition::current()) {
  fr::ExceptionText text{};
  fr::stop_with_report(fr::tool_runtime, fr::uncaught_exception_message(text, type, what), where);
}

}  // namespace

// Every allocation goes through here, so a failure is reported with the size
// that was asked for.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    fr::report_allocation_failure(fr::tool_runtime, size);
  }
  return p;
}
// Built without exceptions, a new-expression whose length overflows asks for
// SIZE_MAX bytes where it would throw bad_array_new_length: the same report.
void* operator new[](std::size_t size) {
  if (size == SIZE_MAX) {
    fr::report_oversized_allocation(fr::tool_runtime);
  }
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// libstdc++'s documented points of replacement.
// NOLINTBEGIN(cert-dcl58-cpp,bugprone-reserved-identifier)
namespace __gnu_cxx {

// The library's default terminate handler. Without exceptions only an explicit
// std::terminate reaches it, never with an active exception.
void __verbose_terminate_handler() {
  // A report that itself ends in terminate ends the process at once.
  static bool terminating = false;
  if (terminating) {
    fr::tool_runtime.process.fail_fast(fr::WIN32_FAST_FAIL_FATAL_APP_EXIT);
  }
  terminating = true;
  fr::stop_with_report(fr::tool_runtime, fr::NO_ACTIVE_EXCEPTION_MESSAGE);
}

}  // namespace __gnu_cxx

// Built without exceptions, the library's header-only checks (value() of an
// empty optional, std::get of the wrong alternative, any_cast, ...) call abort
// in place of throwing, and would end the run with status 3 and nothing
// written. This definition is linked ahead of msvcrt's, so every call from the
// exe's own code and from the statically linked runtime ends through the
// report. Calls to abort from inside msvcrt.dll itself bind to msvcrt's own
// and are out of reach.
extern "C" void abort() {
  // A report that itself ends in abort ends the process at once.
  static bool aborting = false;
  if (aborting) {
    fr::tool_runtime.process.fail_fast(fr::WIN32_FAST_FAIL_FATAL_APP_EXIT);
  }
  aborting = true;
  fr::stop_with_report(fr::tool_runtime, fr::LIBRARY_ABORT_MESSAGE);
}

// A virtual call that reaches a pure or deleted function lands here. The
// compiler refers to __cxa_pure_virtual weakly, so in a static link without
// this definition the vtable slot would be 0 and the call would crash with no
// report.
extern "C" [[noreturn]] void __cxa_pure_virtual() {
  fr::stop_with_report(fr::tool_runtime, fr::PURE_VIRTUAL_MESSAGE);
}

extern "C" [[noreturn]] void __cxa_deleted_virtual() {
  fr::stop_with_report(fr::tool_runtime, fr::DELETED_VIRTUAL_MESSAGE);
}

// The library calls these in place of throwing from its containers and
// strings. Nothing in the tool catches what they would throw, so each ends as
// that uncaught exception would, at once.
namespace std {

void __throw_bad_alloc() { fr::report_oversized_allocation(fr::tool_runtime); }

void __throw_bad_array_new_length() { fr::report_oversized_allocation(fr::tool_runtime); }

void __throw_length_error(const char* what) { stop_for_uncaught("std::length_error", what); }

void __throw_logic_error(const char* what) { stop_for_uncaught("std::logic_error", what); }

void __throw_out_of_range_fmt(const char* format, ...) {
  fr::ExceptionText what{};
  va_list arguments;
  va_start(arguments, format);
  const std::string_view text = fr::library_check_text(what, format, arguments);
  va_end(arguments);
  stop_for_uncaught("std::out_of_range", text);
}

}  // namespace std
// NOLINTEND(cert-dcl58-cpp,bugprone-reserved-identifier)

// libstdc++ 13 and later keep the cold path of std::string's replace out of
// line, and the library's own instance of it sits in the object that holds the
// string members built with exceptions: linking it would bring the exception
// runtime and the thread library back. An instance built here, without
// exceptions, satisfies the reference first.
#if defined(__GLIBCXX__) && _GLIBCXX_RELEASE >= 13
template void std::basic_string<char>::_M_replace_cold(char*, std::size_t, const char*, std::size_t,
                                                       std::size_t);
#endif

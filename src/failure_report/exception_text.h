// The message of a report for an exception the library would throw, composed
// in fixed storage: the library's throw points may run when little else can.
#pragma once

#include <array>
#include <cstdarg>
#include <string_view>

namespace fr {

using ExceptionText = std::array<char, 1024>;

inline constexpr std::string_view UNCAUGHT_EXCEPTION_PREFIX = "uncaught exception ";
inline constexpr std::string_view NO_ACTIVE_EXCEPTION_MESSAGE =
    "terminate called without an active exception";
// A check of the library's own that gave up without a way to throw: an empty
// optional's value(), the wrong alternative of a variant, and the like.
inline constexpr std::string_view LIBRARY_ABORT_MESSAGE = "the C++ library gave up: abort called";
// A virtual call that reached a function with no body: one that is pure (from
// a constructor or destructor of its class) or deleted.
inline constexpr std::string_view PURE_VIRTUAL_MESSAGE = "pure virtual method called";
inline constexpr std::string_view DELETED_VIRTUAL_MESSAGE = "deleted virtual method called";

// "uncaught exception ", the type as C++ spells it ("std::length_error"), then
// ": " and `what` unless it is empty.
std::string_view uncaught_exception_message(ExceptionText& buffer, std::string_view type,
                                            std::string_view what);

// The library's text for a failed range check: `format` with each %s (a C
// string), %zu (a size_t) and %% filled in, the only directives it uses.
std::string_view library_check_text(ExceptionText& buffer, const char* format, va_list arguments);

}  // namespace fr

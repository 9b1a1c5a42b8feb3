// Seam over the process-level Win32 calls of the program entry.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "win32/win32_facts.h"

namespace fr {

// Takes the lines of a backtrace one by one; each line is without its line feed.
class BacktraceSink {
 public:
  virtual void line(std::string_view text) = 0;

 protected:
  ~BacktraceSink() = default;
};

// The calls a failure report makes need no heap: it may have just run out.
class ProcessApi {
 public:
  virtual std::u16string command_line() = 0;      // GetCommandLineW
  virtual std::uint32_t current_thread_id() = 0;  // GetCurrentThreadId
  // GetEnvironmentVariableW for an ASCII name: the length of the value in UTF-16
  // units, nothing when it is not set. The value is in `value` when it is
  // shorter than `value`, which also takes the NUL the system writes after it.
  virtual std::optional<std::size_t> environment_variable(std::string_view name,
                                                          std::span<char16_t> value) = 0;
  // One line per frame of the calling thread's stack, each composed in fixed storage.
  virtual void stack_backtrace(bool full, BacktraceSink& sink) = 0;
  [[noreturn]] virtual void exit(int status) = 0;  // the C runtime's exit()
  [[noreturn]] virtual void fail_fast(unsigned code) = 0;

 protected:
  // Never deleted through this interface; the real one is never destroyed.
  ~ProcessApi() = default;
};

// One GetEnvironmentVariableW call: its result and the last error after it.
struct EnvironmentCall {
  std::uint32_t result;
  std::uint32_t last_error;
};

// How environment_variable reads its answer from the two calls it makes;
// `call(buffer, size)` makes one with the last error cleared first. A variable
// set to an empty value may give 0 as the size it needs, as an unset one does:
// only ERROR_ENVVAR_NOT_FOUND tells them apart.
template <typename Call>
std::optional<std::size_t> read_environment_value(Call&& call, std::span<char16_t> value) {
  const EnvironmentCall first = call(nullptr, 0);
  if (first.result == 0) {
    if (first.last_error == WIN32_ERROR_ENVVAR_NOT_FOUND) {
      return std::nullopt;
    }
    return 0;
  }
  const std::uint32_t needed = first.result;  // with the NUL
  const auto capacity = static_cast<std::uint32_t>(std::min<std::size_t>(value.size(), needed));
  const std::uint32_t length = call(value.data(), capacity).result;
  if (needed > value.size()) {
    return needed - 1;  // does not fit: only its length is known
  }
  return length < needed ? length : 0;
}

}  // namespace fr

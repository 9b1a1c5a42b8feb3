/*
 * Answers the program entry's process-level questions with Win32 calls: command line, thread id,
 * environment, stack frames and two ways to end. Callers reach a single object without state
 * through windows_process_api(). Names and values are turned into UTF-8 here, while the command
 * line is handed on as UTF-16. The casts between wchar_t and char16_t rely on both being 16 bits
 * wide on Windows.
 */
#include <windows.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "bin/factory_reset/process_api.h"
#include "unicode/utf.h"
#include "win32/win32_facts.h"

namespace fr {

namespace {

// report.cpp uses the project's own constant; this stops the build if it ever differs from the
// SDK's.
static_assert(WIN32_FAST_FAIL_FATAL_APP_EXIT == FAST_FAIL_FATAL_APP_EXIT);

constexpr DWORD MAX_FRAMES = 62;
constexpr std::size_t SHORT_BACKTRACE_FRAMES = 16;

std::string hex(std::uintptr_t value) {
  // A 64-bit value needs at most 16 hex digits, so to_chars cannot run out of room and its error
  // code is not looked at.
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return "0x" + std::string(digits.data(), result.ptr);
}

std::string module_name(HMODULE module, bool full) {
  std::array<wchar_t, MAX_PATH> name{};
  const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
  // The returned length bounds the view: 0 after a failure gives an empty name, and a path too
  // long for the array is cut at its end.
  std::u16string_view text(reinterpret_cast<const char16_t*>(name.data()), length);
  if (!full) {
    const auto slash = text.find_last_of(u"\\/");
    if (slash != std::u16string_view::npos) {
      text.remove_prefix(slash + 1);
    }
  }
  return utf16_to_utf8_lossy(text);
}

class WindowsProcess final : public ProcessApi {
 public:
  std::u16string command_line() override {
    return reinterpret_cast<const char16_t*>(GetCommandLineW());
  }
  std::uint32_t current_thread_id() override { return GetCurrentThreadId(); }
  std::optional<std::string> environment_variable(std::string_view name) override {
    const std::u16string wide_name = utf8_to_utf16(name);
    const auto* key = reinterpret_cast<const wchar_t*>(wide_name.c_str());
    // The size asked for includes the terminating null, so a variable set to nothing needs 1 and
    // yields an empty string, while a missing one gives 0 and nullopt.
    const DWORD needed = GetEnvironmentVariableW(key, nullptr, 0);
    if (needed == 0) {
      return std::nullopt;
    }
    std::u16string value(needed, u'\0');
    const DWORD length =
        GetEnvironmentVariableW(key, reinterpret_cast<wchar_t*>(value.data()), needed);
    // On success the length leaves out the null: "full" needs 5 and returns 4. If the variable
    // grew between the two calls, the new size comes back instead, and the value is taken as
    // empty.
    value.resize(length < needed ? length : 0);
    return utf16_to_utf8_lossy(value);
  }
  std::vector<std::string> stack_backtrace(bool full) override {
    std::array<void*, MAX_FRAMES> frames{};
    // Skip this function itself.
    const USHORT count = RtlCaptureStackBackTrace(1, MAX_FRAMES, frames.data(), nullptr);
    std::vector<std::string> lines;
    for (USHORT i = 0; i < count && (full || i < SHORT_BACKTRACE_FRAMES); ++i) {
      const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
      if (address == 0) {
        break;
      }
      std::string line = (i < 10 ? "   " : "  ") + std::to_string(i) + ": ";
      HMODULE module = nullptr;
      // The flags make the pointer an address inside the module rather than a name, and leave the
      // reference count alone, so there is nothing to free.
      if (GetModuleHandleExW(
              GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
              static_cast<LPCWSTR>(frames[i]), &module) != 0) {
        const auto base = reinterpret_cast<std::uintptr_t>(module);
        if (full) {
          line += hex(address) + " - ";
        }
        // The offset does not depend on where the module was loaded: address 0x401234 in a module
        // at 0x400000 ends in "+0x1234".
        line += module_name(module, full) + "+" + hex(address - base);
      } else {
        line += hex(address) + " - <unknown>";
      }
      lines.push_back(std::move(line));
    }
    return lines;
  }
  [[noreturn]] void exit(int status) override { std::exit(status); }
  [[noreturn]] void fail_fast(unsigned code) override {
    // The fail-fast interrupt: ends the process at once, with no clean-up.
#if defined(__GNUC__)
    __asm__ volatile("int $0x29" : : "c"(code) : "memory");
#else
    __fastfail(code);
#endif
    // The compiler cannot tell that the inline assembly does not return; this keeps the
    // [[noreturn]] promise.
    std::abort();
  }
};

}  // namespace

ProcessApi& windows_process_api() {
  static WindowsProcess api;
  return api;
}

}  // namespace fr

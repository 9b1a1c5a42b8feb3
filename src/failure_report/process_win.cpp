/*
 * Carries out the process-level calls behind ProcessApi with Win32. The backtrace path captures
 * raw return addresses, finds the module that holds each one and composes a line in stack storage
 * before passing it to the sink, so this code allocates nothing from the heap on the way.
 * Environment lookups supply the system call, while read_environment_value decides what its
 * results mean.
 */
#include "failure_report/process_win.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "failure_report/fixed_text.h"
#include "unicode/utf.h"
#include "win32/win32_facts.h"

namespace fr {

namespace {

static_assert(WIN32_FAST_FAIL_FATAL_APP_EXIT == FAST_FAIL_FATAL_APP_EXIT);
static_assert(WIN32_ERROR_ENVVAR_NOT_FOUND == ERROR_ENVVAR_NOT_FOUND);

constexpr DWORD MAX_FRAMES = 62;
constexpr std::size_t SHORT_BACKTRACE_FRAMES = 16;
// Environment variable names the tool reads are short and ASCII.
constexpr std::size_t NAME_UNITS = 64;

// Room for a full module path (MAX_PATH units, up to three bytes each) and two addresses.
using LineStorage = std::array<char, 4 + 10 + MAX_PATH * 3 + 2 * 20 + 8>;

// UTF-16 from the system, each unpaired surrogate shown as U+FFFD.
void put_lossy(FixedText& line, std::u16string_view units) {
  for_each_code_point(units, [&](char32_t cp) {
    std::array<char, 4> bytes{};
    line.put({bytes.data(), encode_utf8(is_surrogate(cp) ? U'\uFFFD' : cp, bytes.data())});
  });
}

void put_module_name(FixedText& line, HMODULE module, bool full) {
  std::array<wchar_t, MAX_PATH> name{};
  // The result is 0 on failure, which leaves the name empty, and at most the array's size when the
  // path is cut, so the view stays inside the array.
  const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
  std::u16string_view text(reinterpret_cast<const char16_t*>(name.data()), length);
  if (!full) {
    const auto slash = text.find_last_of(u"\\/");
    if (slash != std::u16string_view::npos) {
      text.remove_prefix(slash + 1);
    }
  }
  put_lossy(line, text);
}

}  // namespace

constinit WindowsProcess windows_process;

std::u16string WindowsProcess::command_line() {
  return reinterpret_cast<const char16_t*>(GetCommandLineW());
}

std::uint32_t WindowsProcess::current_thread_id() { return GetCurrentThreadId(); }

std::optional<std::size_t> WindowsProcess::environment_variable(std::string_view name,
                                                                std::span<char16_t> value) {
  std::array<wchar_t, NAME_UNITS> key{};
  // A name of 64 or more units counts as not set. The longest accepted, 63, leaves the last zero
  // of key as its NUL.
  if (name.size() >= key.size()) {
    return std::nullopt;
  }
  std::copy(name.begin(), name.end(), key.begin());
  return read_environment_value(
      [&](char16_t* buffer, std::uint32_t size) {
        // A successful call need not reset the last error, so a stale ERROR_ENVVAR_NOT_FOUND could
        // make a variable with an empty value look unset.
        SetLastError(ERROR_SUCCESS);
        const DWORD result =
            GetEnvironmentVariableW(key.data(), reinterpret_cast<wchar_t*>(buffer), size);
        return EnvironmentCall{result, GetLastError()};
      },
      value);
}

void WindowsProcess::stack_backtrace(bool full, BacktraceSink& sink) {
  std::array<void*, MAX_FRAMES> frames{};
  // Skip this function itself.
  const USHORT count = RtlCaptureStackBackTrace(1, MAX_FRAMES, frames.data(), nullptr);
  // The short form stops after frame 15, the full one after what was captured, at most 62 frames.
  for (USHORT i = 0; i < count && (full || i < SHORT_BACKTRACE_FRAMES); ++i) {
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (address == 0) {
      break;
    }
    LineStorage storage{};
    FixedText line(storage);
    // Pads the index to one width, so frames 9 and 10 line up.
    line.put(i < 10 ? "   " : "  ");
    line.put_decimal(i);
    line.put(": ");
    HMODULE module = nullptr;
    // The address may lie anywhere in the module. The reference count is left alone, so there is
    // no handle to free afterwards.
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &module) != 0) {
      const auto base = reinterpret_cast<std::uintptr_t>(module);
      if (full) {
        line.put_hex(address);
        line.put(" - ");
      }
      put_module_name(line, module, full);
      line.put("+");
      // The offset from the module's base stays the same wherever the module is loaded: address
      // 0x7ff600001234 in a module at 0x7ff600000000 gives "+0x1234".
      line.put_hex(address - base);
    } else {
      line.put_hex(address);
      line.put(" - <unknown>");
    }
    // The view points into this iteration's storage, so a sink that keeps the line must copy it.
    sink.line(line.text());
  }
}

// Runs the atexit handlers and static destructors, unlike fail_fast.
void WindowsProcess::exit(int status) { std::exit(status); }

void WindowsProcess::fail_fast(unsigned code) {
  // The fail-fast interrupt: ends the process at once, with no clean-up.
#if defined(__GNUC__)
  __asm__ volatile("int $0x29" : : "c"(code) : "memory");
  // Never reached. A trap, not abort: abort is the library hook, which ends
  // through this function again.
  __builtin_trap();
#else
  __fastfail(code);
#endif
}

}  // namespace fr

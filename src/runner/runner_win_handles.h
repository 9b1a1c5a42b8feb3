// What both files of the runner's real calls share: an owned Win32 handle, and
// the conversions between the seam's types and the system's.
#pragma once

#include <windows.h>

#include <string>

#include "runner/runner_api.h"
#include "win32/unique_resource.h"

namespace fr::runner_win {

struct CloseWin32Handle {
  static bool owns(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = UniqueResource<HANDLE, CloseWin32Handle>;

inline const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// A handle travels as a number: on the command line (--after-handle) and across the seam.
inline HANDLE as_handle(std::uintptr_t value) {
  return reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace fr::runner_win

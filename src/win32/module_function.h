// A function looked up by name at run time, so that the exe need not import it:
// from a DLL loaded from System32 only, or from one every process already has.
#pragma once

#include <windows.h>

#include <bit>

namespace fr {

template <typename Fn>
Fn function_of(HMODULE module, const char* name) {
  return module == nullptr ? nullptr : std::bit_cast<Fn>(GetProcAddress(module, name));
}

// Loads the DLL from System32, never from the exe's folder or the current one.
template <typename Fn>
Fn system32_function(const wchar_t* library, const char* name) {
  return function_of<Fn>(LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), name);
}

// For a DLL already in the process (ntdll, kernel32, kernelbase): found, never loaded.
template <typename Fn>
Fn loaded_function(const wchar_t* module_name, const char* name) {
  return function_of<Fn>(GetModuleHandleW(module_name), name);
}

}  // namespace fr

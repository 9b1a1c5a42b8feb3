// A function looked up by name at run time, so that the exe need not import it:
// from a DLL loaded from System32 only, or from one every process already has.
// The project's only LoadLibrary*, GetProcAddress and GetModuleHandle* calls are
// here (the few others are listed in tools/runtime_loads.py). Each call of these
// helpers names its DLL and function as literals, which the link reads as the
// exe's run-time loads and holds to the exe's list in imports/ (`@runtime` lines).
#pragma once

#include <windows.h>

#include <bit>
#include <cstddef>

namespace fr {

namespace module_name_rules {

// Not constexpr: reached while a name is checked, each stops the build with its
// own name in the message.
void function_name_is_empty();
void dll_name_is_not_a_bare_file_name_ending_in_dll();
void dll_is_not_one_every_process_has();

template <typename Char>
consteval bool equal_ignoring_case(const Char* name, std::size_t length, const char* other) {
  for (std::size_t i = 0; i < length; ++i) {
    const Char c =
        name[i] >= 'A' && name[i] <= 'Z' ? static_cast<Char>(name[i] - 'A' + 'a') : name[i];
    if (other[i] == '\0' || c != static_cast<Char>(other[i])) {
      return false;
    }
  }
  return other[length] == '\0';
}

}  // namespace module_name_rules

// A function's name, read at compile time: a literal or constant, never text
// made at run time.
struct FunctionName {
  template <std::size_t N>
  consteval FunctionName(const char (&name)[N]) : text(name) {
    if (N < 2 || name[N - 1] != '\0') {
      module_name_rules::function_name_is_empty();
    }
  }
  const char* text;
};

// A DLL's bare file name (`rstrtmgr.dll`), read at compile time: with no folder,
// the loader searches System32 alone.
struct DllName {
  template <std::size_t N>
  consteval DllName(const wchar_t (&name)[N]) : text(name) {
    if (name[N - 1] != L'\0' || N < 6 ||
        !module_name_rules::equal_ignoring_case(name + N - 5, 4, ".dll")) {
      module_name_rules::dll_name_is_not_a_bare_file_name_ending_in_dll();
    }
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (name[i] == L'\\' || name[i] == L'/' || name[i] == L':') {
        module_name_rules::dll_name_is_not_a_bare_file_name_ending_in_dll();
      }
    }
  }
  const wchar_t* text;
};

// A DLL every process has before main, found rather than loaded.
struct LoadedDllName {
  template <std::size_t N>
  consteval LoadedDllName(const wchar_t (&name)[N]) : text(name) {
    using module_name_rules::equal_ignoring_case;
    if (name[N - 1] != L'\0' || !(equal_ignoring_case(name, N - 1, "ntdll.dll") ||
                                  equal_ignoring_case(name, N - 1, "kernel32.dll") ||
                                  equal_ignoring_case(name, N - 1, "kernelbase.dll"))) {
      module_name_rules::dll_is_not_one_every_process_has();
    }
  }
  const wchar_t* text;
};

// From a module that one of the listed calls found (its DLL named by a literal in
// `module`'s expression, where the link reads it).
template <typename Fn>
Fn function_of(HMODULE module, FunctionName name) {
  return module == nullptr ? nullptr : std::bit_cast<Fn>(GetProcAddress(module, name.text));
}

// Loads the DLL from System32, never from the exe's folder or the current one.
template <typename Fn>
Fn system32_function(DllName library, FunctionName name) {
  return function_of<Fn>(LoadLibraryExW(library.text, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), name);
}

// For a DLL already in the process (ntdll, kernel32, kernelbase): found, never loaded.
template <typename Fn>
Fn loaded_function(LoadedDllName module_name, FunctionName name) {
  return function_of<Fn>(GetModuleHandleW(module_name.text), name);
}

}  // namespace fr

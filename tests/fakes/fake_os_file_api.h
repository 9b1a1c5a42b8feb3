// Scripted stand-in for the file-deletion and message-table calls. Every call is
// recorded in order; results come from the public fields set by the test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os_file/os_file_api.h"

namespace fr {

class FakeOsFileApi : public OsFileApi {
 public:
  // --- Script ---
  // DeleteFileW: the code for a path, else default_delete_code (success when empty).
  std::map<std::u16string, std::uint32_t> delete_codes;
  std::optional<std::uint32_t> default_delete_code;
  // GetFullPathNameW: the current folder C:\cwd is put in front of relative input
  // unless the test supplies its own.
  std::function<std::variant<std::u16string, std::uint32_t>(std::u16string_view)> full_path =
      [](std::u16string_view p) -> std::variant<std::u16string, std::uint32_t> {
    return u"C:\\cwd\\" + std::u16string(p);
  };
  std::optional<std::uint32_t> create_error;    // CreateFileW refuses with this
  std::optional<std::uint32_t> set_info_error;  // SetFileInformationByHandle refuses with this
  void* ntdll = nullptr;                        // GetModuleHandleW(L"NTDLL.DLL")
  std::u16string message = u"The operation completed.\r\n";
  std::optional<std::uint32_t> format_error;  // FormatMessageW returns 0, GetLastError this

  // --- Journal ---
  struct CreateCall {
    std::u16string path;
    std::uint32_t access, share, creation, flags;
  };
  struct SetInfoCall {
    FileHandle handle;
    std::uint32_t info_class, flags;
  };
  struct FormatCall {
    std::uint32_t flags;
    void* module;
    std::uint32_t code, language, size;
    bool buffer_zeroed;
  };
  std::vector<std::string> calls;  // Win32 names, in order
  std::vector<std::u16string> deleted;
  std::vector<std::u16string> full_path_inputs;
  std::vector<CreateCall> creates;
  std::vector<SetInfoCall> set_infos;
  std::vector<FileHandle> closed;
  std::vector<std::u16string> module_names;
  std::vector<FormatCall> formats;

  static FileHandle handle_value() { return reinterpret_cast<FileHandle>(std::uintptr_t{0x1234}); }

  std::optional<std::uint32_t> delete_file(const char16_t* path) override {
    calls.emplace_back("DeleteFileW");
    deleted.emplace_back(path);
    if (auto it = delete_codes.find(path); it != delete_codes.end()) {
      return it->second;
    }
    return default_delete_code;
  }

  std::variant<std::u16string, std::uint32_t> full_path_name(const char16_t* path) override {
    calls.emplace_back("GetFullPathNameW");
    full_path_inputs.emplace_back(path);
    return full_path(path);
  }

  std::variant<FileHandle, std::uint32_t> create_file(const char16_t* path, std::uint32_t access,
                                                      std::uint32_t share, std::uint32_t creation,
                                                      std::uint32_t flags) override {
    calls.emplace_back("CreateFileW");
    creates.push_back({path, access, share, creation, flags});
    if (create_error) {
      return *create_error;
    }
    return handle_value();
  }

  std::optional<std::uint32_t> set_file_information(FileHandle handle, std::uint32_t info_class,
                                                    std::uint32_t flags) override {
    calls.emplace_back("SetFileInformationByHandle");
    set_infos.push_back({handle, info_class, flags});
    return set_info_error;
  }

  void close_handle(FileHandle handle) override {
    calls.emplace_back("CloseHandle");
    closed.push_back(handle);
  }

  void* module_handle(const char16_t* name) override {
    calls.emplace_back("GetModuleHandleW");
    module_names.emplace_back(name);
    return ntdll;
  }

  Formatted format_message(std::uint32_t flags, void* module, std::uint32_t code,
                           std::uint32_t language, char16_t* buffer, std::uint32_t size) override {
    calls.emplace_back("FormatMessageW");
    const bool zeroed = std::all_of(buffer, buffer + size, [](char16_t c) { return c == 0; });
    formats.push_back({flags, module, code, language, size, zeroed});
    if (format_error) {
      return {0, *format_error};
    }
    const auto n = std::min<std::size_t>(message.size(), size);
    std::copy_n(message.begin(), n, buffer);
    return {static_cast<std::uint32_t>(n), 0};
  }
};

}  // namespace fr

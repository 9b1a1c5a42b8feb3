// Stand-in for the file-deletion and message-table calls over a folder held in
// memory: which paths exist and how each answers a deletion. Every call is
// recorded in order; the rest of the script is in the public fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "os_file/os_file_api.h"
#include "win32/win32_facts.h"

namespace fr {

// How a file in the fake folder answers.
struct FakeFile {
  enum class Kind {
    Removable,  // DeleteFileW removes it
    ReadOnly,   // DeleteFileW answers 5; a disposition through an open handle removes it
    Held,       // another process holds it: every deletion and opening answers 32
    Refused,    // DeleteFileW answers `code`; opening it answers 5 (a folder, an ACL)
  };
  Kind kind = Kind::Removable;
  std::uint32_t code = 0;

  static FakeFile read_only() { return {Kind::ReadOnly}; }
  static FakeFile held() { return {Kind::Held}; }
  static FakeFile refused(std::uint32_t code) { return {Kind::Refused, code}; }
};

class FakeOsFileApi : public OsFileApi {
 public:
  // --- The folder ---
  // Each file by the path DeleteFileW and CreateFileW get.
  std::map<std::u16string, FakeFile> files;
  // What a path that is not there answers: ERROR_FILE_NOT_FOUND, or
  // ERROR_PATH_NOT_FOUND (3) when its folder is missing too.
  std::uint32_t absent_code = WIN32_ERROR_FILE_NOT_FOUND;

  void add(std::u16string path, FakeFile file = {}) { files[std::move(path)] = file; }
  std::vector<std::u16string> remaining() const {
    std::vector<std::u16string> paths;
    for (const auto& entry : files) {
      paths.push_back(entry.first);
    }
    return paths;
  }

  // --- Faults scripted over the folder ---
  // GetFullPathNameW: the current folder C:\cwd is put in front of relative input
  // unless the test supplies its own.
  std::function<std::variant<std::u16string, std::uint32_t>(std::u16string_view)> full_path =
      [](std::u16string_view p) -> std::variant<std::u16string, std::uint32_t> {
    return u"C:\\cwd\\" + std::u16string(p);
  };
  std::optional<std::uint32_t> create_error;    // CreateFileW refuses every path with this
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
  std::vector<std::string> calls;       // Win32 names, in order
  std::vector<std::u16string> deleted;  // every path DeleteFileW got
  std::vector<std::u16string> removed;  // the files that went, in order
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
    const auto it = files.find(path);
    if (it == files.end()) {
      return absent_code;
    }
    switch (it->second.kind) {
      case FakeFile::Kind::Removable:
        remove(it);
        return std::nullopt;
      case FakeFile::Kind::ReadOnly:
        return WIN32_ERROR_ACCESS_DENIED;
      case FakeFile::Kind::Held:
        return WIN32_ERROR_SHARING_VIOLATION;
      case FakeFile::Kind::Refused:
        break;
    }
    return it->second.code;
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
    const auto it = files.find(path);
    if (it == files.end()) {
      return absent_code;
    }
    if (it->second.kind == FakeFile::Kind::Held) {
      return WIN32_ERROR_SHARING_VIOLATION;
    }
    if (it->second.kind == FakeFile::Kind::Refused) {
      return WIN32_ERROR_ACCESS_DENIED;
    }
    open_path_ = path;
    return handle_value();
  }

  std::optional<std::uint32_t> set_file_information(FileHandle handle, std::uint32_t info_class,
                                                    std::uint32_t flags) override {
    calls.emplace_back("SetFileInformationByHandle");
    set_infos.push_back({handle, info_class, flags});
    if (set_info_error) {
      return set_info_error;
    }
    const auto it = files.find(open_path_);
    if (it == files.end() || (flags & WIN32_FILE_DISPOSITION_FLAG_DELETE) == 0) {
      return std::nullopt;
    }
    if (it->second.kind == FakeFile::Kind::ReadOnly &&
        (flags & WIN32_FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE) == 0) {
      return WIN32_ERROR_ACCESS_DENIED;
    }
    // The file goes when its handle closes, which the caller does next.
    remove(it);
    return std::nullopt;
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

 private:
  void remove(std::map<std::u16string, FakeFile>::iterator it) {
    removed.push_back(it->first);
    files.erase(it);
  }

  std::u16string open_path_;
};

}  // namespace fr

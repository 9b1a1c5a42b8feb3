// Seams over the Win32 calls that delete a file and that describe an error code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace fr {

using FileHandle = void*;

// The system's message table, through which a Windows error code reaches the user.
class SystemMessageApi {
 public:
  // GetModuleHandleW(name); null when not loaded.
  virtual void* module_handle(const char16_t* name) = 0;
  struct Formatted {
    std::uint32_t length;      // FormatMessageW's result
    std::uint32_t last_error;  // GetLastError right after the call
  };
  // FormatMessageW(flags, module, code, language, buffer, size, NULL).
  virtual Formatted format_message(std::uint32_t flags, void* module, std::uint32_t code,
                                   std::uint32_t language, char16_t* buffer,
                                   std::uint32_t size) = 0;

 protected:
  ~SystemMessageApi() = default;
};

// The file calls. A file's failure is shown through the message table, so the
// same object answers both.
class OsFileApi : public SystemMessageApi {
 public:
  // Each call that can fail returns the GetLastError code read right after it.
  virtual std::optional<std::uint32_t> delete_file(const char16_t* path) = 0;  // DeleteFileW
  // GetFullPathNameW: the absolute path without its NUL, or the error code.
  virtual std::variant<std::u16string, std::uint32_t> full_path_name(const char16_t* path) = 0;
  // CreateFileW(path, access, share, NULL, creation, flags, NULL).
  virtual std::variant<FileHandle, std::uint32_t> create_file(const char16_t* path,
                                                              std::uint32_t access,
                                                              std::uint32_t share,
                                                              std::uint32_t creation,
                                                              std::uint32_t flags) = 0;
  // SetFileInformationByHandle(handle, info_class, &flags, sizeof flags).
  virtual std::optional<std::uint32_t> set_file_information(FileHandle handle,
                                                            std::uint32_t info_class,
                                                            std::uint32_t flags) = 0;
  virtual void close_handle(FileHandle handle) = 0;

 protected:
  // Never deleted through this interface; the real one is never destroyed.
  ~OsFileApi() = default;
};

}  // namespace fr

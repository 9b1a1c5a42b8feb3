// The real file calls, as an object with a fixed address: stateless,
// constant-initialised and never destroyed.
#pragma once

#include "os_file/os_file_api.h"

namespace fr {

// Each override turns the Win32 result into a value and, where a call can fail with a code, reads
// that code before returning, so callers have no need of GetLastError. With no data members, the
// object leaves ownership of handles and buffers with the caller.
class WindowsOsFileApi final : public OsFileApi {
 public:
  std::optional<std::uint32_t> delete_file(const char16_t* path) override;
  std::variant<std::u16string, std::uint32_t> full_path_name(const char16_t* path) override;
  std::variant<FileHandle, std::uint32_t> create_file(const char16_t* path, std::uint32_t access,
                                                      std::uint32_t share, std::uint32_t creation,
                                                      std::uint32_t flags) override;
  std::optional<std::uint32_t> set_file_information(FileHandle handle, std::uint32_t info_class,
                                                    std::uint32_t flags) override;
  void close_handle(FileHandle handle) override;
  void* module_handle(const char16_t* name) override;
  Formatted format_message(std::uint32_t flags, void* module, std::uint32_t code,
                           std::uint32_t language, char16_t* buffer, std::uint32_t size) override;
};

// Defined with constinit in the source file, so its use does not depend on the order in which
// static objects are initialised.
extern WindowsOsFileApi windows_os_file;

}  // namespace fr

/*
 * Deletes a file by path and turns Windows error codes into readable text. A path first passes
 * through long_path_form, and delete_file then tries the plain call and, on access denied alone, a
 * second route through an open handle. Failures come back as values holding the code, which
 * os_error_text can turn into a sentence with the number after it. System calls go through the
 * interface passed in, and no state is kept between calls.
 */
#include "os_file/os_file.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "path_text/path_text.h"
#include "unicode/utf.h"
#include "win32/unique_resource.h"
#include "win32/win32_facts.h"

namespace fr {

namespace {

constexpr std::uint32_t MESSAGE_BUFFER_UNITS = 2048;

// Closes the retry's handle on every way out.
struct CloseThrough {
  OsFileApi& api;
  void operator()(FileHandle handle) const { api.close_handle(handle); }
  static bool owns(FileHandle) { return true; }  // held only once CreateFileW succeeded
};

// Read-only files refuse DeleteFileW; a POSIX-semantics disposition that
// ignores the attribute removes them without touching the attribute first.
bool delete_through_disposition(OsFileApi& api, const std::u16string& path) {
  // The reparse-point flag opens a symbolic link itself; without it the link would be followed and
  // its target deleted.
  auto opened =
      api.create_file(path.c_str(), WIN32_DELETE,
                      WIN32_FILE_SHARE_READ | WIN32_FILE_SHARE_WRITE | WIN32_FILE_SHARE_DELETE,
                      WIN32_OPEN_EXISTING, WIN32_FILE_FLAG_OPEN_REPARSE_POINT);
  const auto* file = std::get_if<FileHandle>(&opened);
  if (file == nullptr) {
    return false;
  }
  // With POSIX semantics the name disappears once this handle closes, so it must close before the
  // caller is told the file is gone.
  const UniqueResource handle(*file, CloseThrough{api});
  const std::uint32_t flags = WIN32_FILE_DISPOSITION_FLAG_DELETE |
                              WIN32_FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                              WIN32_FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
  return !api.set_file_information(handle.get(), WIN32_FILE_DISPOSITION_INFO_EX_CLASS, flags)
              .has_value();
}

// Unicode's White_Space characters all fit in one UTF-16 unit, so testing single units is enough.
bool is_white_space(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Codes with the top bit set print as negative numbers: 0x80070005 becomes -2147024891.
std::string signed_decimal(std::uint32_t code) {
  return std::to_string(static_cast<std::int32_t>(code));
}

}  // namespace

std::variant<std::u16string, DeleteFailure> long_path_form(OsFileApi& api,
                                                           std::u16string_view path) {
  // c_str() would end at the inner NUL, so "a\0b" would delete "a".
  if (path.find(u'\0') != std::u16string_view::npos) {
    return DeleteFailure{std::nullopt};
  }
  std::u16string units(path);
  if (needs_no_long_form(units)) {
    return units;
  }
  // The verbatim prefix turns off the system's handling of relative parts, so the path is made
  // absolute first. Even a short "a.txt" comes this way, as its full form may be long.
  auto absolute = api.full_path_name(units.c_str());
  if (auto* code = std::get_if<std::uint32_t>(&absolute)) {
    return DeleteFailure{*code};
  }
  // The other alternative returned above: get_if, not get, here and below,
  // which would add a check that cannot fail here.
  return verbatim_form(std::move(*std::get_if<std::u16string>(&absolute)));
}

std::optional<DeleteFailure> delete_file(OsFileApi& api, std::u16string_view path) {
  auto formed = long_path_form(api, path);
  if (auto* failure = std::get_if<DeleteFailure>(&formed)) {
    return *failure;
  }
  const auto& units = *std::get_if<std::u16string>(&formed);
  const auto code = api.delete_file(units.c_str());
  if (!code) {
    return std::nullopt;
  }
  if (*code == WIN32_ERROR_ACCESS_DENIED && delete_through_disposition(api, units)) {
    return std::nullopt;
  }
  // The retry's own errors would hide why the file was refused.
  return DeleteFailure{code};
}

std::string system_message(SystemMessageApi& api, std::uint32_t code) {
  std::array<char16_t, MESSAGE_BUFFER_UNITS> buffer{};
  std::uint32_t flags = WIN32_FORMAT_MESSAGE_FROM_SYSTEM | WIN32_FORMAT_MESSAGE_IGNORE_INSERTS;
  void* module = nullptr;
  // This bit marks a wrapped NTSTATUS, whose text is in ntdll's message table under the number
  // without the bit. The bit stays if the module is not found. Only the local copy changes, so
  // os_error_text's suffix still shows the original code.
  if ((code & WIN32_FACILITY_NT_BIT) != 0) {
    if (void* ntdll = api.module_handle(u"NTDLL.DLL")) {
      flags |= WIN32_FORMAT_MESSAGE_FROM_HMODULE;
      module = ntdll;
      code &= ~WIN32_FACILITY_NT_BIT;
    }
  }
  const auto formatted =
      api.format_message(flags, module, code, 0, buffer.data(), MESSAGE_BUFFER_UNITS);
  if (formatted.length == 0) {
    return "OS Error " + signed_decimal(code) + " (FormatMessageW() returned error " +
           signed_decimal(formatted.last_error) + ")";
  }
  std::u16string_view units(buffer.data(), std::min(formatted.length, MESSAGE_BUFFER_UNITS));
  // System messages end in a line break. Trimming first changes nothing about
  // validity: White_Space holds no surrogate.
  while (!units.empty() && is_white_space(units.back())) {
    units.remove_suffix(1);
  }
  auto text = utf16_to_utf8(units);
  if (!text) {
    return "OS Error " + signed_decimal(code) + " (FormatMessageW() returned invalid UTF-16)";
  }
  return *std::move(text);
}

std::string os_error_suffix(std::uint32_t code) {
  return " (os error " + signed_decimal(code) + ")";
}

// On an English system code 5 gives "Access is denied. (os error 5)".
std::string os_error_text(SystemMessageApi& api, std::uint32_t code) {
  return system_message(api, code) + os_error_suffix(code);
}

}  // namespace fr

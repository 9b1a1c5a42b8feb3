// The real Win32 calls behind OsFileApi.
#include "os_file/os_file_win.h"

#include <windows.h>

#include <vector>

#include "win32/win32_facts.h"

namespace fr {

namespace {

// The values os_file passes in or reads back, as <windows.h> has them.
static_assert(WIN32_ERROR_ACCESS_DENIED == ERROR_ACCESS_DENIED);
static_assert(WIN32_ERROR_FILE_NOT_FOUND == ERROR_FILE_NOT_FOUND);
static_assert(WIN32_ERROR_PATH_NOT_FOUND == ERROR_PATH_NOT_FOUND);
static_assert(WIN32_ERROR_INVALID_DRIVE == ERROR_INVALID_DRIVE);
static_assert(WIN32_ERROR_BAD_NETPATH == ERROR_BAD_NETPATH);
static_assert(WIN32_ERROR_BAD_NET_NAME == ERROR_BAD_NET_NAME);
static_assert(WIN32_DELETE == DELETE);
static_assert(WIN32_FILE_SHARE_READ == FILE_SHARE_READ);
static_assert(WIN32_FILE_SHARE_WRITE == FILE_SHARE_WRITE);
static_assert(WIN32_FILE_SHARE_DELETE == FILE_SHARE_DELETE);
static_assert(WIN32_OPEN_EXISTING == OPEN_EXISTING);
static_assert(WIN32_FILE_FLAG_OPEN_REPARSE_POINT == FILE_FLAG_OPEN_REPARSE_POINT);
static_assert(WIN32_FORMAT_MESSAGE_IGNORE_INSERTS == FORMAT_MESSAGE_IGNORE_INSERTS);
static_assert(WIN32_FORMAT_MESSAGE_FROM_HMODULE == FORMAT_MESSAGE_FROM_HMODULE);
static_assert(WIN32_FORMAT_MESSAGE_FROM_SYSTEM == FORMAT_MESSAGE_FROM_SYSTEM);
static_assert(WIN32_FACILITY_NT_BIT == FACILITY_NT_BIT);

// MinGW leaves FILE_DISPOSITION_INFO_EX out at our target version: the
// information class and the flags come from the caller as plain numbers.
struct DispositionInfoEx {
  // Must match the system's layout, a single flags word, because its size is passed along with it.
  ULONG Flags;
};

// wchar_t is 16 bits wide on Windows, so the cast only changes the type; the string must already
// end in a NUL.
const wchar_t* wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }

}  // namespace

// constinit makes the build fail if this ever needed run-time initialisation, so code that runs
// before main can use the object.
constinit WindowsOsFileApi windows_os_file;

std::optional<std::uint32_t> WindowsOsFileApi::delete_file(const char16_t* path) {
  if (DeleteFileW(wide(path)) != 0) {
    return std::nullopt;
  }
  // Read before any other system call, which could overwrite the thread's last error.
  return GetLastError();
}

std::variant<std::u16string, std::uint32_t> WindowsOsFileApi::full_path_name(const char16_t* path) {
  std::vector<char16_t> buffer(MAX_PATH);
  // A full path of 300 units makes the first call return 301; the buffer grows to that and the
  // second call returns 300, which fits. It loops rather than retrying once because the current
  // directory, and with it the length needed, can change between calls.
  for (;;) {
    const DWORD capacity = static_cast<DWORD>(buffer.size());
    const DWORD length =
        GetFullPathNameW(wide(path), capacity, reinterpret_cast<wchar_t*>(buffer.data()), nullptr);
    if (length == 0) {
      return static_cast<std::uint32_t>(GetLastError());
    }
    // On success the length leaves out the NUL, so a result that fits is strictly below the
    // capacity.
    if (length < capacity) {
      return std::u16string(buffer.data(), length);
    }
    // Too small: length is the size needed, NUL included.
    buffer.resize(length);
  }
}

std::variant<FileHandle, std::uint32_t> WindowsOsFileApi::create_file(const char16_t* path,
                                                                      std::uint32_t access,
                                                                      std::uint32_t share,
                                                                      std::uint32_t creation,
                                                                      std::uint32_t flags) {
  HANDLE handle = CreateFileW(wide(path), access, share, nullptr, creation, flags, nullptr);
  // CreateFileW reports failure with this value, not with null, so a null check would let a failed
  // open through. On success the caller owns the handle and must pass it to close_handle.
  if (handle == INVALID_HANDLE_VALUE) {
    return static_cast<std::uint32_t>(GetLastError());
  }
  return FileHandle{handle};
}

std::optional<std::uint32_t> WindowsOsFileApi::set_file_information(FileHandle handle,
                                                                    std::uint32_t info_class,
                                                                    std::uint32_t flags) {
  DispositionInfoEx info{flags};
  // The handle must have been opened with DELETE access for a disposition change to be accepted.
  if (SetFileInformationByHandle(handle, static_cast<FILE_INFO_BY_HANDLE_CLASS>(info_class), &info,
                                 sizeof info) != 0) {
    return std::nullopt;
  }
  return GetLastError();
}

void WindowsOsFileApi::close_handle(FileHandle handle) { CloseHandle(handle); }

// GetModuleHandleW does not raise the module's reference count, so the result must not be freed.
void* WindowsOsFileApi::module_handle(const char16_t* name) {
  return reinterpret_cast<void*>(GetModuleHandleW(wide(name)));
}

SystemMessageApi::Formatted WindowsOsFileApi::format_message(std::uint32_t flags, void* module,
                                                             std::uint32_t code,
                                                             std::uint32_t language,
                                                             char16_t* buffer, std::uint32_t size) {
  // The size counts UTF-16 units, not bytes. No insert arguments are passed, so the caller's flags
  // need IGNORE_INSERTS for messages holding markers such as %1.
  const DWORD length = FormatMessageW(flags, module, code, language,
                                      reinterpret_cast<wchar_t*>(buffer), size, nullptr);
  // Means something only when length is 0; after a success it may be left over from an earlier
  // call.
  const DWORD last_error = GetLastError();
  return Formatted{length, last_error};
}

}  // namespace fr

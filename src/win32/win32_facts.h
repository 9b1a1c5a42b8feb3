// The Win32 values the portable code passes to the seams or reads back from
// them, under the SDK's names with a WIN32_ prefix (the SDK's own names are
// macros). The _win.cpp file behind each seam checks them against <windows.h>.
#pragma once

#include <cstdint>

namespace fr {

// System error codes, as GetLastError returns them.
inline constexpr std::uint32_t WIN32_ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t WIN32_ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t WIN32_ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t WIN32_ERROR_INVALID_DRIVE = 15;
inline constexpr std::uint32_t WIN32_ERROR_SHARING_VIOLATION = 32;
inline constexpr std::uint32_t WIN32_ERROR_LOCK_VIOLATION = 33;
inline constexpr std::uint32_t WIN32_ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t WIN32_ERROR_BAD_NETPATH = 53;
inline constexpr std::uint32_t WIN32_ERROR_BAD_NET_NAME = 67;
inline constexpr std::uint32_t WIN32_ERROR_FILE_EXISTS = 80;
inline constexpr std::uint32_t WIN32_ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t WIN32_ERROR_BAD_PATHNAME = 161;
inline constexpr std::uint32_t WIN32_ERROR_ALREADY_EXISTS = 183;
inline constexpr std::uint32_t WIN32_ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr std::uint32_t WIN32_ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr std::uint32_t WIN32_ERROR_INVALID_FLAGS = 1004;
inline constexpr std::uint32_t WIN32_ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr std::uint32_t WIN32_ERROR_NOT_FOUND = 1168;
inline constexpr std::uint32_t WIN32_ERROR_NO_SUCH_LOGON_SESSION = 1312;
inline constexpr std::uint32_t WIN32_ERROR_BAD_USERNAME = 2202;

inline constexpr long WIN32_S_OK = 0;  // HRESULT

// CreateFileW: access right, share modes, creation disposition, flag.
inline constexpr std::uint32_t WIN32_DELETE = 0x00010000;
inline constexpr std::uint32_t WIN32_FILE_SHARE_READ = 0x1;
inline constexpr std::uint32_t WIN32_FILE_SHARE_WRITE = 0x2;
inline constexpr std::uint32_t WIN32_FILE_SHARE_DELETE = 0x4;
inline constexpr std::uint32_t WIN32_OPEN_EXISTING = 3;
inline constexpr std::uint32_t WIN32_FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

// SetFileInformationByHandle. MinGW declares none of these at our _WIN32_WINNT (0x0A00).
inline constexpr std::uint32_t WIN32_FILE_DISPOSITION_INFO_EX_CLASS = 21;  // FileDispositionInfoEx
inline constexpr std::uint32_t WIN32_FILE_DISPOSITION_FLAG_DELETE = 0x1;
inline constexpr std::uint32_t WIN32_FILE_DISPOSITION_FLAG_POSIX_SEMANTICS = 0x2;
inline constexpr std::uint32_t WIN32_FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE = 0x10;

// FormatMessageW, and the bit that marks an NTSTATUS carried as an error code.
inline constexpr std::uint32_t WIN32_FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
inline constexpr std::uint32_t WIN32_FORMAT_MESSAGE_FROM_HMODULE = 0x800;
inline constexpr std::uint32_t WIN32_FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr std::uint32_t WIN32_FACILITY_NT_BIT = 0x10000000;

// Credential Manager: the credential type and the field limits.
inline constexpr std::uint32_t WIN32_CRED_TYPE_GENERIC = 1;
inline constexpr std::uint32_t WIN32_CRED_MAX_USERNAME_LENGTH = 513;
inline constexpr std::uint32_t WIN32_CRED_MAX_GENERIC_TARGET_NAME_LENGTH = 32767;
inline constexpr std::uint32_t WIN32_CRED_MAX_STRING_LENGTH = 256;

inline constexpr std::uint32_t WIN32_CP_UTF8 = 65001;  // code page

// JOBOBJECT_BASIC_LIMIT_INFORMATION's LimitFlags: the job ends its processes when closed.
inline constexpr std::uint32_t WIN32_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x2000;

inline constexpr unsigned WIN32_FAST_FAIL_FATAL_APP_EXIT = 7;  // __fastfail code

}  // namespace fr

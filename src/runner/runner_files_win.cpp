// The runner's real calls on files: the report, the old report through its
// handle, a file's identity, and who holds a file (the Restart Manager).
// rand_s is declared only with this, before the C runtime's headers.
#define _CRT_RAND_S  // NOLINT(bugprone-reserved-identifier): the C runtime's own switch
#include <windows.h>

#include <array>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "runner/runner_win.h"
#include "runner/runner_win_handles.h"
#include "win32/module_function.h"
#include "win32/win32_facts.h"

namespace fr {

namespace {

using runner_win::as_handle;
using runner_win::Handle;
using runner_win::wide;

// The Restart Manager's calls and records (restartmanager.h), loaded from
// System32 only when a run stops at a held file.
constexpr std::size_t RM_SESSION_KEY_UNITS = 33;   // CCH_RM_SESSION_KEY + 1
// Both name lengths shape RmProcessInfo below: a wrong one would shift the fields after the names
// and the stride of the array that RmGetList fills.
constexpr std::size_t RM_APP_NAME_UNITS = 256;     // CCH_RM_MAX_APP_NAME + 1
constexpr std::size_t RM_SERVICE_NAME_UNITS = 64;  // CCH_RM_MAX_SVC_NAME + 1
struct RmUniqueProcess {
  DWORD process_id;
  FILETIME start_time;
};
// Must match the system's record field for field, because RmGetList writes an array of these
// straight into held_by's vector.
struct RmProcessInfo {
  RmUniqueProcess process;
  WCHAR app_name[RM_APP_NAME_UNITS];
  WCHAR service_short_name[RM_SERVICE_NAME_UNITS];
  DWORD application_type;
  ULONG app_status;
  DWORD ts_session_id;
  BOOL restartable;
};
using RmStartSessionFn = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
using RmRegisterResourcesFn = DWORD(WINAPI*)(DWORD, UINT, const WCHAR**, UINT, RmUniqueProcess*,
                                             UINT, const WCHAR**);
using RmGetListFn = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RmProcessInfo*, DWORD*);
using RmEndSessionFn = DWORD(WINAPI*)(DWORD);

// MinGW leaves FILE_DISPOSITION_INFO_EX out at our target version.
struct DispositionInfoEx {
  ULONG Flags;
};
constexpr auto DISPOSITION_INFO_EX =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(WIN32_FILE_DISPOSITION_INFO_EX_CLASS);

}  // namespace

// Gives 0 when a file or directory stands at the path, otherwise the error that kept its
// attributes from being read.
std::uint32_t WindowsRunner::probe_file(const std::u16string& path) {
  if (GetFileAttributesW(wide(path)) != INVALID_FILE_ATTRIBUTES) {
    return 0;
  }
  const DWORD error = GetLastError();
  // A failure that set no error must not come back as the 0 that means success.
  return error != 0 ? error : ERROR_GEN_FAILURE;
}

std::optional<std::uint64_t> WindowsRunner::random_number() {
  std::uint64_t value = 0;
  for (int half = 0; half < 2; ++half) {
    unsigned int bits = 0;
    if (rand_s(&bits) != 0) {
      return std::nullopt;
    }
    // The first draw ends up in the upper 32 bits: draws of 1 and then 2 give 0x0000000100000002.
    value = value << 32 | bits;
  }
  return value;
}

// The file is opened with no sharing, so others cannot open it for reading or writing until
// close_file. DELETE access is asked for because set_delete_on_close needs it on this same handle.
OpenedFile WindowsRunner::create_new_file(const std::u16string& path) {
  // CREATE_NEW fails on anything at the name, a link included: nothing is followed.
  const HANDLE file = CreateFileW(wide(path), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {0, GetLastError()};
  }
  return {reinterpret_cast<FileToken>(file), 0};
}

// Sets or takes back the mark that deletes the file once its handles are closed. It works on the
// handle, not the path, so a rename in between does not matter.
std::uint32_t WindowsRunner::set_delete_on_close(FileToken file, bool remove) {
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(remove)};
  return SetFileInformationByHandle(as_handle(file), FileDispositionInfo, &disposition,
                                    sizeof disposition) == FALSE
             ? GetLastError()
             : 0;
}

// The open handle is the lock. Others may read the file, but a second open_lock_file on the same
// path asks for write access, which is not shared, and fails with a sharing violation. The system
// removes the file when the handle closes, even if the process dies.
OpenedFile WindowsRunner::open_lock_file(const std::u16string& path) {
  // Never through a link: closing it would delete what the link points to.
  const HANDLE file = CreateFileW(
      wide(path), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {0, GetLastError()};
  }
  return {reinterpret_cast<FileToken>(file), 0};
}

// Write and delete must be shared too: the holder of a lock file has both kinds of access, and an
// open that did not allow them would fail. The handle closes on return, after the bytes are copied
// out.
FileHead WindowsRunner::read_shared(const std::u16string& path, std::size_t bytes) {
  const Handle file(CreateFileW(wide(path), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    return {GetLastError(), {}};
  }
  return read_head(reinterpret_cast<FileToken>(file.get()), bytes);
}

std::uint32_t WindowsRunner::write_file(FileToken file, std::string_view bytes) {
  const HANDLE handle = as_handle(file);
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile counts in a DWORD, so the bytes go out in pieces of at most 1 MiB: 2.5 MiB takes
    // pieces of 1, 1 and 0.5 MiB.
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20));
    if (WriteFile(handle, bytes.data(), size, &written, nullptr) == FALSE) {
      return GetLastError();
    }
    bytes.remove_prefix(written);
  }
  // Success is reported only after the flush, so a 0 also covers data that was still in the
  // system's cache. Empty input skips the loop but is flushed all the same.
  return FlushFileBuffers(handle) == FALSE ? GetLastError() : 0;
}

void WindowsRunner::close_file(FileToken file) { CloseHandle(as_handle(file)); }

// Without the replace flag the move fails if something already has the new name, and without the
// copy flag it fails across volumes.
std::uint32_t WindowsRunner::move_file(const std::u16string& from, const std::u16string& to) {
  return MoveFileExW(wide(from), wide(to), MOVEFILE_WRITE_THROUGH) == FALSE ? GetLastError() : 0;
}

// One handle serves the whole job: FILE_READ_DATA for read_head, FILE_READ_ATTRIBUTES for
// check_removable and DELETE for remove_opened_file. No sharing means the open fails while another
// handle reads or writes the file.
OpenedFile WindowsRunner::open_old_report(const std::u16string& path) {
  const HANDLE file = CreateFileW(wide(path), DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES, 0,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {0, GetLastError()};
  }
  return {reinterpret_cast<FileToken>(file), 0};
}

// Reads from the handle's current position, so a second call on the same handle goes on where the
// first stopped. On an error the bytes read so far are kept beside it.
FileHead WindowsRunner::read_head(FileToken file, std::size_t bytes) {
  FileHead head;
  head.bytes.resize(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    DWORD read = 0;
    if (ReadFile(as_handle(file), head.bytes.data() + got, static_cast<DWORD>(bytes - got), &read,
                 nullptr) == FALSE) {
      head.error = GetLastError();
      break;
    }
    if (read == 0) {
      break;
    }
    got += read;
  }
  // Cuts the buffer to what arrived: asking for 4096 bytes of a 100-byte file gives 100 bytes and
  // error 0.
  head.bytes.resize(got);
  return head;
}

std::uint32_t WindowsRunner::check_removable(FileToken file) {
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(as_handle(file), FileBasicInfo, &basic, sizeof basic) == FALSE) {
    return GetLastError();
  }
  if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return 0;
  }
  // A read-only file goes only where the disposition that ignores the attribute
  // exists. Asking with no flags (do not delete) changes nothing.
  DispositionInfoEx ask{0};
  if (SetFileInformationByHandle(as_handle(file), DISPOSITION_INFO_EX, &ask, sizeof ask) == FALSE) {
    // The caller gets the plain reason, a read-only file, instead of the error about an unknown
    // information class.
    return ERROR_ACCESS_DENIED;
  }
  return 0;
}

// The file is named by its handle alone, which needs DELETE access. With the POSIX flag the name
// is gone once this handle closes, even if others still have the file open.
std::uint32_t WindowsRunner::remove_opened_file(FileToken file) {
  DispositionInfoEx ex{WIN32_FILE_DISPOSITION_FLAG_DELETE |
                       WIN32_FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                       WIN32_FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  if (SetFileInformationByHandle(as_handle(file), DISPOSITION_INFO_EX, &ex, sizeof ex) != FALSE) {
    return 0;
  }
  // Older systems (and Wine) know only the plain disposition.
  FILE_DISPOSITION_INFO plain{TRUE};
  if (SetFileInformationByHandle(as_handle(file), FileDispositionInfo, &plain, sizeof plain) !=
      FALSE) {
    return 0;
  }
  // This is the error of the second, plain attempt; the first one's error is dropped.
  return GetLastError();
}

// Two paths lead to the same file when both the volume serial and the index agree. Links are
// followed here, unlike in the opens above, and the backup flag lets a directory be opened too.
FileIdentity WindowsRunner::file_identity(const std::u16string& path) {
  const Handle file(CreateFileW(wide(path), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || GetFileInformationByHandle(file.get(), &info) == FALSE) {
    return {GetLastError(), 0, 0};
  }
  // The high half goes above the low one: high 1 and low 2 give 0x100000002.
  return {0, info.dwVolumeSerialNumber,
          static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

HeldBy WindowsRunner::held_by(const std::u16string& path) {
  const auto start = system32_function<RmStartSessionFn>(L"rstrtmgr.dll", "RmStartSession");
  const auto add = system32_function<RmRegisterResourcesFn>(L"rstrtmgr.dll", "RmRegisterResources");
  const auto list = system32_function<RmGetListFn>(L"rstrtmgr.dll", "RmGetList");
  const auto end = system32_function<RmEndSessionFn>(L"rstrtmgr.dll", "RmEndSession");
  // All four are needed before a session starts, because a session that could not be ended would
  // be left behind.
  if (start == nullptr || add == nullptr || list == nullptr || end == nullptr) {
    return {ERROR_CALL_NOT_IMPLEMENTED, {}};
  }
  DWORD session = 0;
  std::array<WCHAR, RM_SESSION_KEY_UNITS> key{};
  if (const DWORD error = start(&session, 0, key.data())) {
    return {error, {}};
  }
  HeldBy held;
  const WCHAR* file = wide(path);
  held.error = add(session, 1, &file, 0, nullptr, 0, nullptr);
  std::vector<RmProcessInfo> found(4);
  // The set of holders can grow between two calls, so the list is asked for again, at most four
  // times. With six holders the first call finds room for 4 and reports 6 needed; the second then
  // fits.
  for (int tries = 0; held.error == 0 && tries < 4; ++tries) {
    UINT needed = 0;
    auto count = static_cast<UINT>(found.size());
    DWORD reasons = 0;
    held.error = list(session, &needed, &count, found.data(), &reasons);
    if (held.error == ERROR_MORE_DATA) {
      found.resize(needed);
      held.error = 0;
      continue;
    }
    if (held.error == 0) {
      // After the call, count holds the number of records filled in, which can be less than the
      // size of the vector.
      for (UINT i = 0; i < count; ++i) {
        const RmProcessInfo& process = found[i];
        held.holders.push_back({std::u16string(reinterpret_cast<const char16_t*>(process.app_name),
                                               wcsnlen(process.app_name, RM_APP_NAME_UNITS)),
                                process.process.process_id});
      }
      break;
    }
  }
  // Reached whether registering and listing worked or not, so a started session is ended on each
  // path.
  end(session);
  return held;
}

}  // namespace fr

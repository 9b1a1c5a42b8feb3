/*
 * Carries out the runner's process, pipe, file and output calls through Win32 and hands failures
 * back as error codes or states. run_tool does the most: it makes a pipe, starts the tool through
 * create_process with the write end as its one inherited handle, then alternates between draining
 * the pipe and short waits until the tool ends or the limit passes. Local handles sit in owning
 * wrappers that close them on return. The handle from open_process instead belongs to the caller
 * until close_handle.
 */
#include "bin/start_factory_reset/runner_win.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <vector>

#include "win32/unique_resource.h"
#include "win32/win32_facts.h"

namespace fr {

namespace {

static_assert(WIN32_ERROR_SHARING_VIOLATION == ERROR_SHARING_VIOLATION);

constexpr DWORD POLL_MS = 20;
constexpr DWORD ENDED_TOOL_WAIT_MS = 10000;
constexpr DWORD LONGEST_PATH_UNITS = 32768;

struct CloseWin32Handle {
  // Both values count as no handle: CreateFileW reports failure with INVALID_HANDLE_VALUE,
  // OpenProcess with null.
  static bool owns(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = UniqueResource<HANDLE, CloseWin32Handle>;
using AttributeList =
    UniqueResource<LPPROC_THREAD_ATTRIBUTE_LIST, ReleaseWith<&DeleteProcThreadAttributeList>>;

const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// A handle travels as a number: on the command line (--after-handle) and across the seam.
HANDLE as_handle(ProcessHandle value) {
  return reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr)
}

void write_all(DWORD which, std::string_view text) {
  const HANDLE out = GetStdHandle(which);
  while (!text.empty() && out != nullptr && out != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    // Pieces of at most 1 MiB keep the size within a DWORD however long the text is.
    const auto size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1U << 20));
    if (WriteFile(out, text.data(), size, &written, nullptr) == FALSE || written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

// Appends what the pipe holds now, without waiting for more.
void read_available(HANDLE pipe, std::string& text) {
  std::array<char, 4096> buffer{};
  DWORD waiting = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) != FALSE && waiting > 0) {
    DWORD got = 0;
    // Asking for no more than is waiting keeps ReadFile from blocking: 10000 waiting bytes are
    // read as 4096, 4096 and 1808.
    const DWORD wanted = std::min<DWORD>(waiting, static_cast<DWORD>(buffer.size()));
    if (ReadFile(pipe, buffer.data(), wanted, &got, nullptr) == FALSE || got == 0) {
      return;
    }
    text.append(buffer.data(), got);
  }
}

// CreateProcessW letting the child inherit exactly `inherited` (already
// inheritable) and no other handle: 0 or the error.
DWORD create_process(const std::u16string& exe, std::u16string& command_line, DWORD flags,
                     STARTUPINFOW startup, HANDLE inherited, PROCESS_INFORMATION& info) {
  SIZE_T size = 0;
  // This call is meant to fail: with no list it only stores in size the bytes that one attribute
  // needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (InitializeProcThreadAttributeList(list, 1, 0, &size) == FALSE) {
    return GetLastError();
  }
  // Declared after storage, so the list is deleted before its memory is freed.
  const AttributeList owned(list);
  // The list keeps a pointer to inherited, not its value, so the variable must live until
  // CreateProcessW returns.
  if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                static_cast<void*>(&inherited), sizeof inherited, nullptr,
                                nullptr) == FALSE) {
    return GetLastError();
  }
  STARTUPINFOEXW extended{};
  extended.StartupInfo = startup;
  extended.StartupInfo.cb = sizeof extended;
  extended.lpAttributeList = list;
  // Inheritance must be TRUE for the handle list to work; the list then narrows it to one handle.
  // CreateProcessW may write to the command line, so it gets the string's own buffer.
  if (CreateProcessW(wide(exe), reinterpret_cast<wchar_t*>(command_line.data()), nullptr, nullptr,
                     TRUE, flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                     &extended.StartupInfo, &info) == FALSE) {
    return GetLastError();
  }
  return 0;
}

}  // namespace

constinit WindowsRunner windows_runner;

std::u16string WindowsRunner::command_line() {
  return reinterpret_cast<const char16_t*>(GetCommandLineW());
}

std::u16string WindowsRunner::own_path() {
  std::u16string path(LONGEST_PATH_UNITS, u'\0');
  // The returned length leaves out the terminator; a failure returns 0 and so gives an empty path.
  path.resize(
      GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(path.data()), LONGEST_PATH_UNITS));
  return path;
}

std::uint32_t WindowsRunner::process_id() { return GetCurrentProcessId(); }

void WindowsRunner::write_output(std::string_view text) { write_all(STD_OUTPUT_HANDLE, text); }

void WindowsRunner::write_error(std::string_view text) { write_all(STD_ERROR_HANDLE, text); }

OpenedProcess WindowsRunner::open_process(std::uint32_t pid) {
  // The open handle also keeps the process ID from being reused, so a later wait is on this same
  // process.
  const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    return {0, GetLastError()};
  }
  return {reinterpret_cast<ProcessHandle>(process), 0};
}

WaitResult WindowsRunner::wait_process(ProcessHandle process, std::uint32_t milliseconds) {
  switch (WaitForSingleObject(as_handle(process), milliseconds)) {
    case WAIT_OBJECT_0:
      return {WaitEnd::ended, 0};
    case WAIT_TIMEOUT:
      return {WaitEnd::timed_out, 0};
    default:
      return {WaitEnd::failed, GetLastError()};
  }
}

void WindowsRunner::close_handle(ProcessHandle handle) { CloseHandle(as_handle(handle)); }

ToolRun WindowsRunner::run_tool(const std::u16string& exe, std::u16string command_line,
                                std::uint32_t milliseconds) {
  ToolRun run;
  Handle reader;
  Handle writer;
  // Null security attributes make both ends non-inheritable; only the write end is then made
  // inheritable, as the handle list requires.
  if (CreatePipe(reader.put(), writer.put(), nullptr, 0) == FALSE ||
      SetHandleInformation(writer.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) == FALSE) {
    run.start_error = GetLastError();
    return run;
  }
  // The tool reads no standard input and writes no standard output: it gets neither.
  STARTUPINFOW startup{};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = writer.get();
  PROCESS_INFORMATION info{};
  run.start_error =
      create_process(exe, command_line, CREATE_NO_WINDOW, startup, writer.get(), info);
  writer.reset();  // the pipe ends when the tool's copy closes
  if (run.start_error != 0) {
    return run;
  }
  const Handle process(info.hProcess);
  const Handle thread(info.hThread);
  // Read as it comes, so that a full pipe never stalls the tool.
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  DWORD waited = WAIT_TIMEOUT;
  // With a limit of 0 the loop never runs and the tool is ended at once. Otherwise each turn
  // drains first and then waits up to 20 ms, so the limit can be overrun by about one poll.
  while (waited == WAIT_TIMEOUT && GetTickCount64() < deadline) {
    read_available(reader.get(), run.standard_error);
    waited = WaitForSingleObject(process.get(), POLL_MS);
  }
  DWORD status = 0;
  // A failed wait or an unreadable exit status also takes the else branch, so it is reported as
  // timed_out too.
  if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(process.get(), &status) != FALSE) {
    run.exit_status = status;
  } else {  // a stalled credential store, a hung system: never wait on it for ever
    TerminateProcess(process.get(), ERROR_TIMEOUT);
    // TerminateProcess only starts the ending; this bounded wait gives the tool time to be gone
    // before the last drain.
    WaitForSingleObject(process.get(), ENDED_TOOL_WAIT_MS);
    run.timed_out = true;
  }
  // All it wrote is in the pipe now.
  read_available(reader.get(), run.standard_error);
  return run;
}

std::uint32_t WindowsRunner::start_app(const std::u16string& exe, std::u16string command_line) {
  // The app's own window: no CREATE_NO_WINDOW.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(wide(exe), reinterpret_cast<wchar_t*>(command_line.data()), nullptr, nullptr,
                     FALSE, 0, nullptr, nullptr, &startup, &info) == FALSE) {
    return GetLastError();
  }
  const Handle process(info.hProcess);
  const Handle thread(info.hThread);
  return 0;
}

FileState WindowsRunner::file_state(const std::u16string& path) {
  if (GetFileAttributesW(wide(path)) != INVALID_FILE_ATTRIBUTES) {
    return FileState::present;
  }
  const DWORD error = GetLastError();
  // Other errors, such as access denied, do not prove that the file is gone, so they give unknown.
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileState::absent
                                                                        : FileState::unknown;
}

std::uint32_t WindowsRunner::write_file(const std::u16string& path, std::string_view bytes) {
  const Handle file(CreateFileW(wide(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return GetLastError();
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20));
    if (WriteFile(file.get(), bytes.data(), size, &written, nullptr) == FALSE) {
      // The code is read before the destructor of file closes the handle, which could change it.
      return GetLastError();
    }
    bytes.remove_prefix(written);
  }
  return FlushFileBuffers(file.get()) == FALSE ? GetLastError() : 0;
}

std::uint32_t WindowsRunner::replace_file(const std::u16string& from, const std::u16string& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy.
  return MoveFileExW(wide(from), wide(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ==
                 FALSE
             ? GetLastError()
             : 0;
}

void WindowsRunner::delete_file(const std::u16string& path) { (void)DeleteFileW(wide(path)); }

}  // namespace fr

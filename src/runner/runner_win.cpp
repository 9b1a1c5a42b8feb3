/*
 * Starts and watches child processes, answers questions about processes, handles, jobs and the
 * environment, and writes to the standard outputs. run_copy and run_tool both make pipes, start
 * the child through create_process with an exact list of inherited handles, and then alternate
 * between draining the pipes and a short wait. The copy learns the first runner's handle from an
 * environment variable that run_copy sets around the start and take_copy_mark reads and clears.
 * Failed system calls come back as error codes, empty values or false. State shared between calls
 * is the process's own: its environment and its standard handles.
 */
#include "runner/runner_win.h"

#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "runner/runner_win_handles.h"
#include "win32/module_function.h"
#include "win32/unique_resource.h"
#include "win32/win32_facts.h"

namespace fr {

namespace {

using runner_win::as_handle;
using runner_win::Handle;
using runner_win::wide;

// These names are the project's own copies of Windows values. A copy that differed would send
// comparisons with a returned error down the wrong branch, so the build stops instead.
static_assert(WIN32_ERROR_SHARING_VIOLATION == ERROR_SHARING_VIOLATION);
static_assert(WIN32_ERROR_ACCESS_DENIED == ERROR_ACCESS_DENIED);
static_assert(WIN32_ERROR_FILE_NOT_FOUND == ERROR_FILE_NOT_FOUND);
static_assert(WIN32_ERROR_PATH_NOT_FOUND == ERROR_PATH_NOT_FOUND);
static_assert(WIN32_ERROR_INVALID_DRIVE == ERROR_INVALID_DRIVE);
static_assert(WIN32_ERROR_BAD_NETPATH == ERROR_BAD_NETPATH);
static_assert(WIN32_ERROR_BAD_NET_NAME == ERROR_BAD_NET_NAME);
static_assert(WIN32_ERROR_FILE_EXISTS == ERROR_FILE_EXISTS);
static_assert(WIN32_ERROR_ALREADY_EXISTS == ERROR_ALREADY_EXISTS);
static_assert(WIN32_ERROR_BAD_PATHNAME == ERROR_BAD_PATHNAME);
static_assert(WIN32_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE == JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);

// The line feed is part of the signal: run_copy compares it with the start of the collected
// output, so a half-arrived word does not count yet.
constexpr std::string_view READY = "ready\n";
// The first runner's process handle, for its copy: read and removed at its start.
constexpr std::u16string_view COPY_MARK_NAME = u"START_FACTORY_RESET_FIRST_RUNNER";
// The same name in the other character type, for SetEnvironmentVariableW. Both spellings must stay
// equal, or take_copy_mark would read one variable and clear another.
constexpr const wchar_t* COPY_MARK = L"START_FACTORY_RESET_FIRST_RUNNER";
static_assert(WIN32_ERROR_ENVVAR_NOT_FOUND == ERROR_ENVVAR_NOT_FOUND);

// The user a token stands for, as its TOKEN_USER record; empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process) {
  Handle token;
  if (OpenProcessToken(process, TOKEN_QUERY, token.put()) == FALSE) {
    return {};
  }
  // The first call has no buffer and is expected to fail; it only tells the size. A size still 0
  // means that even this could not be learned.
  DWORD size = 0;
  (void)GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The record's Sid pointer points into this same buffer, so the vector must live as long as the
  // SID is used. Returning it keeps the storage where it is.
  std::vector<unsigned char> user(size);
  if (size == 0 || GetTokenInformation(token.get(), TokenUser, user.data(), size, &size) == FALSE) {
    return {};
  }
  return user;
}

// NtQueryObject(ObjectTypeInformation): the type's name needs no access right.
constexpr ULONG OBJECT_TYPE_INFORMATION_CLASS = 2;
// The counted string at the start of the query's answer. Its buffer pointer leads into the same
// answer, so it is valid only while that storage lives.
struct TypeName {
  USHORT length;  // in bytes
  USHORT maximum_length;
  PWSTR buffer;
};
using NtQueryObjectFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using CompareObjectHandlesFn = BOOL(WINAPI*)(HANDLE, HANDLE);

// Asks for the name of the object's type and compares it with Process. If the function is absent
// or the query fails the answer is false, so check_handle then reports a handle that is not a
// process.
bool is_process_object(HANDLE handle) {
  const auto query = loaded_function<NtQueryObjectFn>(L"ntdll.dll", "NtQueryObject");
  if (query == nullptr) {
    return false;
  }
  // The answer begins with a record that holds a pointer, hence the alignment; the name's
  // characters follow in the same bytes.
  alignas(8) std::array<unsigned char, 1024> buffer{};
  ULONG size = 0;
  if (query(handle, OBJECT_TYPE_INFORMATION_CLASS, buffer.data(), static_cast<ULONG>(buffer.size()),
            &size) < 0) {
    return false;
  }
  const auto* name = reinterpret_cast<const TypeName*>(buffer.data());
  const std::wstring_view process = L"Process";
  // The length is in bytes and is used instead of looking for a NUL: 14 bytes make the 7 units of
  // Process.
  return name->buffer != nullptr &&
         std::wstring_view(name->buffer, name->length / sizeof(wchar_t)) == process;
}

constexpr DWORD POLL_MS = 20;
constexpr DWORD ENDED_TOOL_WAIT_MS = 10000;
// The longest path Windows handles, in UTF-16 units, so one call is enough and no growing loop is
// needed.
constexpr DWORD LONGEST_PATH_UNITS = 32768;

using AttributeList =
    UniqueResource<LPPROC_THREAD_ATTRIBUTE_LIST, ReleaseWith<&DeleteProcThreadAttributeList>>;

// True when all of `text` was written.
bool write_all(DWORD which, std::string_view text) {
  const HANDLE out = GetStdHandle(which);
  while (!text.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1U << 20));
    // The handle is checked inside the loop, so empty text counts as written even without a
    // standard output. A write that takes 0 bytes ends the loop, which would otherwise spin.
    if (out == nullptr || out == INVALID_HANDLE_VALUE ||
        WriteFile(out, text.data(), size, &written, nullptr) == FALSE || written == 0) {
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

// Appends what the pipe holds now, without waiting for more.
void read_available(HANDLE pipe, std::string& text) {
  std::array<char, 4096> buffer{};
  DWORD waiting = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) != FALSE && waiting > 0) {
    DWORD got = 0;
    // Asking for no more than the pipe already holds keeps ReadFile from blocking. With 5000 bytes
    // waiting, the loop reads 4096 and then 904.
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
                     STARTUPINFOW startup, std::vector<HANDLE> inherited,
                     PROCESS_INFORMATION& info) {
  // The first call only reports how much room a list with one attribute takes.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // Declared before the owner below, so the list is torn down before its memory is freed.
  std::vector<char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (InitializeProcThreadAttributeList(list, 1, 0, &size) == FALSE) {
    return GetLastError();
  }
  // Taken into ownership only once it is initialised, as deleting an uninitialised list is not
  // allowed.
  const AttributeList owned(list);
  // The list keeps a pointer to the handle array, not a copy. The array is this function's own
  // parameter and so lives until the process has been created.
  if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                static_cast<void*>(inherited.data()),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr) == FALSE) {
    return GetLastError();
  }
  STARTUPINFOEXW extended{};
  extended.StartupInfo = startup;
  // The size must be that of the extended record, and the matching flag must be passed below, or
  // the attribute list is not used.
  extended.StartupInfo.cb = sizeof extended;
  extended.lpAttributeList = list;
  // CreateProcessW may write into the command line, so it gets the caller's modifiable string.
  // Inheritance must be TRUE for the handle list to work. On success the two handles in info
  // belong to the caller.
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

// The call returns the length without the NUL, or 0 on failure, so a failure gives an empty path.
std::u16string WindowsRunner::own_path() {
  std::u16string path(LONGEST_PATH_UNITS, u'\0');
  path.resize(
      GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(path.data()), LONGEST_PATH_UNITS));
  return path;
}

std::uint32_t WindowsRunner::process_id() { return GetCurrentProcessId(); }

std::uint64_t WindowsRunner::tick_ms() { return GetTickCount64(); }

void WindowsRunner::sleep_ms(std::uint32_t milliseconds) { Sleep(milliseconds); }

UtcTime WindowsRunner::utc_now() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

// A failed query counts as being in a job, so the caller is not told it is free of one without
// proof.
bool WindowsRunner::in_job() {
  BOOL in = TRUE;
  return IsProcessInJob(GetCurrentProcess(), nullptr, &in) == FALSE || in != FALSE;
}

JobLimits WindowsRunner::job_limits() {
  JOBOBJECT_BASIC_LIMIT_INFORMATION limits{};
  // A null job handle means the job this process runs in; outside a job the call fails and its
  // error is returned.
  if (QueryInformationJobObject(nullptr, JobObjectBasicLimitInformation, &limits, sizeof limits,
                                nullptr) == FALSE) {
    return {GetLastError(), 0};
  }
  return {0, limits.LimitFlags};
}

// GetCurrentProcess gives a pseudo-handle that means whichever process uses it, so a child needs
// this real duplicate. It is inheritable and carries just the rights to wait for the process and
// to query it.
OpenedProcess WindowsRunner::share_own_process() {
  HANDLE own = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &own,
                      SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0) == FALSE) {
    return {0, GetLastError()};
  }
  return {reinterpret_cast<ProcessHandle>(own), 0};
}

// The variable is removed after reading, so processes started later do not inherit a handle number
// that means nothing to them.
std::optional<std::u16string> WindowsRunner::take_copy_mark() {
  std::optional<std::u16string> mark = environment_value(COPY_MARK_NAME);
  (void)SetEnvironmentVariableW(COPY_MARK, nullptr);
  return mark;
}

std::optional<std::u16string> WindowsRunner::environment_value(std::u16string_view name) {
  const std::u16string terminated(name);
  // Starts with room for 63 characters and a NUL. A value of 100 makes the call return 101; the
  // buffer grows to that, and the next round returns 100, which fits.
  std::u16string value(64, u'\0');
  for (;;) {
    // An empty value gives 0 and leaves the last error alone: told from an absent one by it.
    SetLastError(0);
    const DWORD length =
        GetEnvironmentVariableW(wide(terminated), reinterpret_cast<wchar_t*>(value.data()),
                                static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::u16string();
    }
    // On success the length leaves out the NUL and is below the size; when the buffer is too small
    // it counts the NUL and is not. The loop repeats because the value may have grown in between.
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // the size it needs, its NUL included
  }
}

bool WindowsRunner::output_is_pipe() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_PIPE;
}

// Starts this same program again and relays its output until it says it is ready or ends. The
// number in own is only written into the mark; for the copy to use that handle it must also be in
// inherited, and already be inheritable.
CopyRun WindowsRunner::run_copy(std::u16string command_line, ProcessHandle own,
                                std::vector<ProcessHandle> inherited, bool breakaway) {
  CopyRun copy;
  Handle out_reader;
  Handle out_writer;
  Handle err_reader;
  Handle err_writer;
  for (auto [reader, writer] : {std::pair{&out_reader, &out_writer}, {&err_reader, &err_writer}}) {
    // Pipes are created uninheritable and only the write ends are then changed, so the read ends
    // stay with this process.
    if (CreatePipe(reader->put(), writer->put(), nullptr, 0) == FALSE ||
        SetHandleInformation(writer->get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) == FALSE) {
      copy.start_error = GetLastError();
      return copy;
    }
  }
  // Its own standard handles: nothing of the app's reaches it.
  STARTUPINFOW startup{};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out_writer.get();
  startup.hStdError = err_writer.get();
  std::vector<HANDLE> handles = {out_writer.get(), err_writer.get()};
  for (const ProcessHandle handle : inherited) {
    handles.push_back(as_handle(handle));
  }
  PROCESS_INFORMATION info{};
  const DWORD flags = CREATE_NO_WINDOW | (breakaway ? CREATE_BREAKAWAY_FROM_JOB : 0);
  std::wstring mark;
  // Writes the number in decimal, last digit first: 508 gives 8, then 08, then 508. The test for
  // an empty mark makes 0 come out as one digit.
  for (ProcessHandle rest = own; mark.empty() || rest != 0; rest /= 10) {
    mark.insert(mark.begin(), static_cast<wchar_t>(L'0' + rest % 10));
  }
  (void)SetEnvironmentVariableW(COPY_MARK, mark.c_str());
  // The child gets its copy of the environment during this call, so the mark is needed here only
  // and is cleared right after.
  copy.start_error =
      create_process(own_path(), command_line, flags, startup, std::move(handles), info);
  (void)SetEnvironmentVariableW(COPY_MARK, nullptr);
  // From here on only the child side holds write ends, so the pipes break when it has closed them.
  out_writer.reset();
  err_writer.reset();
  if (copy.start_error != 0) {
    return copy;
  }
  const Handle process(info.hProcess);
  const Handle thread(info.hThread);
  std::string output;
  std::size_t passed = 0;
  bool passed_in_full = true;
  std::string errors;
  // Output is kept whole, to be searched for the ready line, and passed marks how far it has been
  // forwarded. Error text is forwarded and dropped.
  const auto pass_on = [&] {
    read_available(out_reader.get(), output);
    // write_all stands first so that it still runs after an earlier failure. One failed write
    // leaves the flag false for good, since passed moves on and the lost text is not sent again.
    passed_in_full =
        write_all(STD_OUTPUT_HANDLE, std::string_view(output).substr(passed)) && passed_in_full;
    passed = output.size();
    read_available(err_reader.get(), errors);
    (void)write_all(STD_ERROR_HANDLE, errors);
    errors.clear();
  };
  DWORD waited = WAIT_TIMEOUT;
  while (waited == WAIT_TIMEOUT) {
    pass_on();
    // Tested after pass_on, so the ready line has already been offered to this runner's own output
    // when the flags are set.
    if (output.starts_with(READY)) {
      // The copy holds the app now and waits for this runner to end.
      copy.said_ready = true;
      copy.ready_passed_on = passed_in_full;
      // Returning closes this side's pipe ends and process handles, but the copy keeps running. No
      // exit status is recorded on this path.
      return copy;
    }
    waited = WaitForSingleObject(process.get(), POLL_MS);
  }
  // Fetches what the copy wrote between the last poll and its end, which may include the ready
  // line.
  pass_on();
  DWORD status = 0;
  copy.said_ready = output.starts_with(READY);
  copy.ready_passed_on = copy.said_ready && passed_in_full;
  // A status that cannot be read is reported as 1, so it does not pass for success.
  copy.exit_status = GetExitCodeProcess(process.get(), &status) != FALSE ? status : 1;
  return copy;
}

// Looks this process up in a snapshot of the system; 0 means not found. The id was recorded when
// this process started, so the parent may have ended since and its number may belong to another
// process.
std::uint32_t WindowsRunner::parent_process_id() {
  const Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    return 0;
  }
  PROCESSENTRY32W entry{};
  // The size must be set before the first call, which otherwise fails.
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more != FALSE;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      return entry.th32ParentProcessID;
    }
  }
  return 0;
}

std::u16string WindowsRunner::process_image(ProcessHandle process) {
  std::u16string path(LONGEST_PATH_UNITS, u'\0');
  // Goes in as the room available and comes back as the length without the NUL.
  DWORD size = LONGEST_PATH_UNITS;
  if (QueryFullProcessImageNameW(as_handle(process), 0, reinterpret_cast<wchar_t*>(path.data()),
                                 &size) == FALSE) {
    return {};
  }
  path.resize(size);
  return path;
}

std::vector<ProcessEntry> WindowsRunner::processes() {
  std::vector<ProcessEntry> all;
  const Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    return all;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more != FALSE;
       more = Process32NextW(snapshot.get(), &entry)) {
    all.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
  }
  return all;
}

std::optional<std::uint32_t> WindowsRunner::session_of(std::uint32_t pid) {
  DWORD session = 0;
  if (ProcessIdToSessionId(pid, &session) == FALSE) {
    return std::nullopt;
  }
  return session;
}

// Empty when either token cannot be read, so that an unknown user is not mistaken for a different
// one. The SIDs are compared rather than the raw records, which contain pointers.
std::optional<bool> WindowsRunner::same_user(ProcessHandle process) {
  const std::vector<unsigned char> theirs = token_user(as_handle(process));
  const std::vector<unsigned char> ours = token_user(GetCurrentProcess());
  if (theirs.empty() || ours.empty()) {
    return std::nullopt;
  }
  return EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                  reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid) != FALSE;
}

ProcessTimes WindowsRunner::process_times(ProcessHandle process) {
  FILETIME created{};
  FILETIME ended{};
  FILETIME kernel{};
  FILETIME user{};
  if (GetProcessTimes(as_handle(process), &created, &ended, &kernel, &user) == FALSE) {
    return {GetLastError(), 0, 0};
  }
  // Joins the two halves into one count of 100 ns steps: high 1 and low 5 give 4294967301.
  const auto ticks = [](const FILETIME& time) {
    return static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
  };
  // A running process has no end time; Windows leaves it 0.
  DWORD status = 0;
  // STILL_ACTIVE is an ordinary number, 259, that a process can also exit with. The wait of 0 ms
  // settles it: a process that has ended is signalled and does not time out.
  const bool running = GetExitCodeProcess(as_handle(process), &status) != FALSE &&
                       status == STILL_ACTIVE &&
                       WaitForSingleObject(as_handle(process), 0) == WAIT_TIMEOUT;
  return {0, ticks(created), running ? 0 : ticks(ended)};
}

// Empty both when the query fails and when the status reads as STILL_ACTIVE.
std::optional<std::uint32_t> WindowsRunner::exit_code(ProcessHandle process) {
  DWORD status = 0;
  if (GetExitCodeProcess(as_handle(process), &status) == FALSE || status == STILL_ACTIVE) {
    return std::nullopt;
  }
  return status;
}

// Sorts a number that may not be a handle to a process at all. The pseudo-handle is tested first,
// then the object's type, and only then is the process id asked for.
HandleCheck WindowsRunner::check_handle(ProcessHandle value) {
  const HANDLE handle = as_handle(value);
  if (handle == GetCurrentProcess()) {
    return {HandleKind::own_process, GetCurrentProcessId()};
  }
  if (!is_process_object(handle)) {
    return {HandleKind::not_a_process, 0};
  }
  // Needs PROCESS_QUERY_LIMITED_INFORMATION, which a SYNCHRONIZE-only handle lacks.
  const DWORD pid = GetProcessId(handle);
  bool own = pid == GetCurrentProcessId();
  // Without an id the two handles are compared as objects instead. The returned id stays 0 even
  // when that shows the process to be this one.
  if (pid == 0) {
    if (const auto compare =
            loaded_function<CompareObjectHandlesFn>(L"kernelbase.dll", "CompareObjectHandles")) {
      own = compare(handle, GetCurrentProcess()) != FALSE;
    }
  }
  return {own ? HandleKind::own_process : HandleKind::other_process, pid};
}

bool WindowsRunner::write_output(std::string_view text) {
  return write_all(STD_OUTPUT_HANDLE, text);
}

void WindowsRunner::write_error(std::string_view text) { (void)write_all(STD_ERROR_HANDLE, text); }

// The rights suffice for wait_process, exit_code, process_times and process_image. The handle is
// not inheritable and stays open until close_handle.
OpenedProcess WindowsRunner::open_process(std::uint32_t pid) {
  const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    return {0, GetLastError()};
  }
  return {reinterpret_cast<ProcessHandle>(process), 0};
}

// A wait of 0 ms only asks whether the process has ended. The last error is read just for a failed
// wait, because the other outcomes do not set it.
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

// Runs a tool to its end or to the time limit and collects its error output. The program and its
// command line are given separately.
ToolRun WindowsRunner::run_tool(const std::u16string& exe, std::u16string command_line,
                                std::uint32_t milliseconds) {
  ToolRun run;
  Handle reader;
  Handle writer;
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
      create_process(exe, command_line, CREATE_NO_WINDOW, startup, {writer.get()}, info);
  writer.reset();  // the pipe ends when the tool's copy closes
  if (run.start_error != 0) {
    return run;
  }
  const Handle process(info.hProcess);
  const Handle thread(info.hThread);
  // Read as it comes, so that a full pipe never stalls the tool.
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  DWORD waited = WAIT_TIMEOUT;
  // Each wait lasts up to 20 ms, so the limit can be passed by about that much. A limit of 0 skips
  // the loop, and the tool is ended at once.
  while (waited == WAIT_TIMEOUT && GetTickCount64() < deadline) {
    read_available(reader.get(), run.standard_error);
    waited = WaitForSingleObject(process.get(), POLL_MS);
  }
  DWORD status = 0;
  if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(process.get(), &status) != FALSE) {
    run.exit_status = status;
  } else {  // a stalled credential store, a hung system: never wait on it for ever
    // Ending a process is only requested here; the wait lets it finish, so the last read below
    // sees its final output. A failed wait or an unreadable status also takes this branch and is
    // reported as timed out.
    TerminateProcess(process.get(), ERROR_TIMEOUT);
    WaitForSingleObject(process.get(), ENDED_TOOL_WAIT_MS);
    run.timed_out = true;
  }
  // All it wrote is in the pipe now.
  read_available(reader.get(), run.standard_error);
  return run;
}

// Returns 0 once the process exists, without waiting for its window. No handles are inherited, so
// the app does not keep this runner's pipes open.
std::uint32_t WindowsRunner::start_app(const std::u16string& exe, std::u16string command_line) {
  // The app's own window: no CREATE_NO_WINDOW.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(wide(exe), reinterpret_cast<wchar_t*>(command_line.data()), nullptr, nullptr,
                     FALSE, 0, nullptr, nullptr, &startup, &info) == FALSE) {
    return GetLastError();
  }
  // Both handles are owned only to be closed on return; the app runs on without them.
  const Handle process(info.hProcess);
  const Handle thread(info.hThread);
  return 0;
}

}  // namespace fr

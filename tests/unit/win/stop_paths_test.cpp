// Each way a run stops, in a real process: stop_paths.exe, built and linked
// like the tool, is started with the path to take, and what it writes to
// standard error and its exit status are read back. std::terminate, which brings
// the exception runtime, is taken by terminate_with_exception_runtime.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "failure_report/exception_text.h"
#include "failure_report/report.h"
#include "win32/unique_resource.h"

namespace fr {
namespace {

using Handle = UniqueResource<HANDLE, ReleaseWith<&CloseHandle>>;

constexpr DWORD CHILD_TIMEOUT_MS = 120000;
constexpr int START_ATTEMPTS = 3;
// How Windows ends a process through the fail-fast interrupt.
constexpr DWORD STATUS_STACK_BUFFER_OVERRUN_CODE = 0xC0000409;

// What one finished child left behind. The thread id is kept because the report prints it and it
// differs from run to run.
struct Stopped {
  std::string err;
  DWORD status;
  DWORD thread_id;  // of the child's main thread
};

std::wstring beside_this_exe(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// This process's environment without the backtrace variable, then the
// variable itself when `backtrace` is given, empty values included.
std::wstring environment_block(const std::optional<std::wstring>& backtrace) {
  std::wstring block;
  const UniqueResource<wchar_t*, ReleaseWith<&FreeEnvironmentStringsW>> strings(
      GetEnvironmentStringsW());
  const std::wstring_view name = L"FACTORY_RESET_BACKTRACE=";
  // The block is a run of null-terminated entries closed by an empty one, so each step skips the
  // text and its terminator and the loop stops at the empty entry.
  for (const wchar_t* entry = strings.get(); *entry != L'\0'; entry += wcslen(entry) + 1) {
    // Windows compares variable names without regard to case, so this does too. The "=" is part of
    // the compared text, so a variable whose name merely begins the same way is kept.
    if (_wcsnicmp(entry, name.data(), name.size()) != 0) {
      block.append(entry).push_back(L'\0');
    }
  }
  if (backtrace) {
    block.append(name).append(*backtrace).push_back(L'\0');
  }
  // The extra null ends the whole block; CreateProcessW would read past the buffer without it.
  block.push_back(L'\0');
  return block;
}

std::string read_all(HANDLE file) {
  std::string bytes;
  // The child wrote through an inherited handle that shares this one's file position, which
  // therefore stands at the end of the output. Without the rewind nothing would be read.
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char chunk[4096];
  DWORD read = 0;
  while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) {
    bytes.append(chunk, read);
  }
  return bytes;
}

Handle scratch_file(const std::wstring& path) {
  // The TRUE makes the handle inheritable, without which the child could not write to it.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // The file goes away when its last handle closes, so no run has to clean up. CREATE_ALWAYS lets
  // every attempt of this process use the same name.
  return Handle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
}

constexpr const wchar_t* STOP_PATHS = L"stop_paths.exe";
constexpr const wchar_t* WITH_EXCEPTION_RUNTIME = L"terminate_with_exception_runtime.exe";

// Runs `program` (beside this exe) once; nothing when it never ran.
std::optional<Stopped> run_once(const wchar_t* program, const std::wstring& path,
                                const std::optional<std::wstring>& backtrace) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring stem =
      std::wstring(temp) + L"fr-stop-" + std::to_wstring(GetCurrentProcessId());
  // Files rather than pipes: a child can write any amount without waiting for a reader, and the
  // output is read once it has ended.
  const Handle out = scratch_file(stem + L".out");
  const Handle err = scratch_file(stem + L".err");
  EXPECT_NE(out.get(), INVALID_HANDLE_VALUE);
  EXPECT_NE(err.get(), INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  const std::wstring exe = beside_this_exe(program);
  // The program name comes first because the child takes the first word as its own name; path
  // becomes its first argument. The string is a modifiable local because CreateProcessW may write
  // to this buffer.
  std::wstring command_line = std::wstring(program) + L" " + path;
  std::wstring environment = environment_block(backtrace);
  PROCESS_INFORMATION started{};
  // Handle inheritance must be on for the two output files to reach the child, and the Unicode
  // flag is needed because the environment block is made of wide characters.
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                      &started)) {
    return std::nullopt;
  }
  const Handle process(started.hProcess);
  const Handle thread(started.hThread);
  // A child that hangs is ended and recorded as a test failure at once. The caller may still try
  // again, but a later success does not undo that failure.
  if (WaitForSingleObject(process.get(), CHILD_TIMEOUT_MS) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    ADD_FAILURE() << testing::PrintToString(std::wstring(program)) << " did not end";
    return std::nullopt;
  }
  DWORD status = 0;
  GetExitCodeProcess(process.get(), &status);
  // The line on standard output shows that the program reached its own code. Without it the exit
  // status says nothing about the path under test, so the attempt counts as never run, whatever
  // the status was.
  if (read_all(out.get()) != "stop_paths\n") {
    return std::nullopt;
  }
  return Stopped{read_all(err.get()), status, started.dwThreadId};
}

// Returns the first attempt that ran. With the default backtrace argument the variable is absent
// from the child's environment, even if this process has it set.
Stopped run(const std::wstring& path, const std::optional<std::wstring>& backtrace = {},
            const wchar_t* program = STOP_PATHS) {
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    if (auto stopped = run_once(program, path, backtrace)) {
      return *stopped;
    }
  }
  ADD_FAILURE() << testing::PrintToString(std::wstring(program)) << " did not start";
  // The zeroed result has status 0, which differs from the statuses the tests expect, so the
  // caller's checks fail too.
  return {};
}

// The report's header with its source position (which moves with the code)
// written as "<position>".
std::string without_position(const std::string& err) {
  // For example, "panicked at src\a.cpp:12:5:" and its line break become "panicked at <position>:"
  // and a line break. Only the first match is replaced, so the message and anything after it stay
  // as written.
  static const std::regex position(R"(panicked at [\w.\\-]+:\d+:\d+:\n)");
  return std::regex_replace(err, position, "panicked at <position>:\n",
                            std::regex_constants::format_first_only);
}

// Builds the expected text for a run without a backtrace, using the thread id that CreateProcessW
// gave for this very child.
std::string report(const Stopped& stopped, std::string_view message) {
  return "\nthread 'main' (" + std::to_string(stopped.thread_id) + ") panicked at <position>:\n" +
         std::string(message) + "\n" + std::string(BACKTRACE_NOTE);
}

TEST(StopPaths, LibraryExceptionsEndThroughTheReportWithStatus101) {
  const std::string hooks = "src\\failure_report\\library_hooks_win.cpp:";
  struct Case {
    const wchar_t* path;
    std::string_view message;
    std::string file;  // of the check that gave up
    // Cases that leave this out run stop_paths.exe; only the terminate case names the other
    // program.
    const wchar_t* program = STOP_PATHS;
  };
  const Case cases[] = {
      {L"report", "a check gave up", "tests\\stop_paths\\stop_paths.cpp:"},
      {L"terminate", NO_ACTIVE_EXCEPTION_MESSAGE, hooks, WITH_EXCEPTION_RUNTIME},
      // Checks in the library's headers that call abort in place of throwing.
      {L"empty-optional", LIBRARY_ABORT_MESSAGE, hooks},
      {L"wrong-alternative", LIBRARY_ABORT_MESSAGE, hooks},
      // A virtual call that lands on a function with no body.
      {L"pure-virtual", PURE_VIRTUAL_MESSAGE, hooks},
      {L"deleted-virtual", DELETED_VIRTUAL_MESSAGE, hooks},
      {L"length", "uncaught exception std::length_error: vector::reserve", hooks},
      {L"logic",
       "uncaught exception std::logic_error: basic_string: construction from null is not valid",
       hooks},
      {L"range",
       "uncaught exception std::out_of_range: vector::_M_range_check: __n (which is 5) >= "
       "this->size() (which is 3)",
       hooks},
      {L"substr",
       "uncaught exception std::out_of_range: basic_string::substr: __pos (which is 9) > "
       "this->size() (which is 3)",
       hooks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
    const Stopped stopped = run(c.path, {}, c.program);
    EXPECT_EQ(stopped.status, static_cast<DWORD>(FAILURE_EXIT_STATUS));
    EXPECT_EQ(without_position(stopped.err), report(stopped, c.message));
    // The comparison above has blanked the position, so the file is checked here on the raw text.
    // The trailing colon in c.file ties the match to the whole file name, while line and column
    // stay free to change.
    EXPECT_NE(stopped.err.find(") panicked at " + c.file), std::string::npos) << stopped.err;
  }
}

TEST(StopPaths, RequestsBeyondTheAllocatorEndAsAFailedAllocation) {
  // The number is 2^63 - 1, the largest signed 64-bit value. Three of the cases report only that
  // the request was above it; the last one names its exact size, one byte more.
  const std::string oversized =
      "memory allocation of more than 9223372036854775807 bytes failed\n" +
      std::string(BACKTRACE_NOTE);
  const std::pair<const wchar_t*, std::string> cases[] = {
      {L"bad-alloc", oversized},
      {L"bad-array-new-length", oversized},
      {L"new-array", oversized},
      {L"out-of-memory",
       "memory allocation of 9223372036854775808 bytes failed\n" + std::string(BACKTRACE_NOTE)},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(path)));
    const Stopped stopped = run(path);
    EXPECT_EQ(stopped.status, STATUS_STACK_BUFFER_OVERRUN_CODE);
    // The whole of standard error is compared: this ending prints no thread header or source
    // position, so nothing needs replacing first.
    EXPECT_EQ(stopped.err, expected);
  }
}

TEST(StopPaths, AnEmptyBacktraceVariableAsksForAShortBacktrace) {
  // An empty string is still a value, so environment_block adds the variable with nothing after
  // the "=". Passing {} would leave it out and give the report without a backtrace.
  const Stopped empty = run(L"report", std::wstring());
  EXPECT_EQ(empty.status, static_cast<DWORD>(FAILURE_EXIT_STATUS));
  EXPECT_NE(empty.err.find(":\na check gave up\nstack backtrace:\n   0: "), std::string::npos)
      << empty.err;
  EXPECT_TRUE(empty.err.ends_with(SHORT_BACKTRACE_NOTE)) << empty.err;
  // The value "0" turns the backtrace off: the output must equal the report of a child that has no
  // such variable.
  const Stopped off = run(L"report", std::wstring(L"0"));
  EXPECT_EQ(without_position(off.err), report(off, "a check gave up"));
}

}  // namespace
}  // namespace fr

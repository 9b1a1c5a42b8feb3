// How an app starts factory_reset.exe and reads its result; copy what stands above wmain.
//
//   start_factory_reset.exe [-n] [--time-limit <seconds>] [--after-handle <handle>]
//                           [--restart <path of the app's exe>] [<path of factory_reset.exe>]
//
// By default the tool is the factory_reset.exe beside this program, and it gets
// 30 seconds before it is ended. With --after-handle this program is the runner of
// a hand-off: the app starts it with an inheritable handle to the app's own
// process (its value in decimal) and exits; the reset starts once the app has ended.
// Prints what it read from the tool. With --restart it then starts the app again,
// whatever the outcome, with one argument naming it:
// --factory-reset-outcome=completed, =dry-run, =failed, =timed-out or =not-started
// (the app can show the failure's details by running the tool with -n itself).
// Exit status: 0 reset completed (or dry run done), 1 failed, 2 not started,
// 3 timed out (the tool was ended, or the app did not end), 64 bad usage; a restart
// that fails changes none of them.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

enum class Outcome { kCompleted, kDryRun, kFailed, kTimedOut, kNotStarted };

struct ResetResult {
  Outcome outcome = Outcome::kNotStarted;
  DWORD start_error = 0;    // kNotStarted: why
  DWORD exit_status = 0;    // the tool's status; 0 alone is not success
  std::string app_folder;   // the folder it works on (UTF-8)
  std::wstring message;     // the system's message of a failure, for display (localized:
                            // show it, never match on it); a file's ends in "(os error N)"
  std::wstring stopped_at;  // a reset that did not complete: the first of the four files
                            // still there, else "a credential"
  std::string report;       // all of standard error, for a log
};

std::wstring utf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  std::wstring out(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), static_cast<int>(out.size()));
  return out;
}

std::string utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  std::string out(WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr),
                  '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), static_cast<int>(out.size()),
                      nullptr, nullptr);
  return out;
}

// A one-letter escape of the tool: the character it stands for, or -1.
int unescaped(char letter) {
  switch (letter) {
    case '\\':
    case '"':
      return letter;
    case '0':
      return '\0';
    case 't':
      return '\t';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    default:
      return -1;
  }
}

// A code point escape such as "\u{200b}" at the start of `text`: its length, or 0.
std::size_t code_point_escape(std::string_view text, std::uint32_t& code_point) {
  const std::size_t close = text.find('}');
  if (!text.starts_with("\\u{") || close == std::string_view::npos || close == 3) return 0;
  const auto [end, error] = std::from_chars(text.data() + 3, text.data() + close, code_point, 16);
  const bool whole = error == std::errc() && end == text.data() + close;
  return whole && code_point <= 0x10FFFF ? close + 1 : 0;
}

// The tool writes its message between double quotes, with \\ \" \0 \t \n \r and
// \u{hex} (for combining, invisible and unassigned characters) escaped: undo exactly those.
std::wstring displayable(std::string_view quoted) {
  if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') {
    quoted = quoted.substr(1, quoted.size() - 2);
  }
  std::wstring out;
  std::string plain;  // UTF-8 not yet converted
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    std::uint32_t code_point = 0;
    const int letter = i + 1 < quoted.size() ? unescaped(quoted[i + 1]) : -1;
    if (quoted[i] == '\\' && letter >= 0) {
      plain += static_cast<char>(letter);
      ++i;
    } else if (const std::size_t length = code_point_escape(quoted.substr(i), code_point)) {
      out += utf16(plain);
      plain.clear();
      if (code_point >= 0x10000) {  // a surrogate pair
        out += static_cast<wchar_t>(0xD800 + ((code_point - 0x10000) >> 10));
        out += static_cast<wchar_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
      } else {
        out += static_cast<wchar_t>(code_point);
      }
      i += length - 1;
    } else {
      plain += quoted[i];
    }
  }
  return out + utf16(plain);
}

// The "\\?\" form lifts the 260-character limit. Windows does not normalize such a
// path, so only an absolute one, as the tool prints it, is given that form.
std::wstring long_form(const std::wstring& path) {
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') return L"\\\\?\\" + path;
  if (path.starts_with(L"\\\\") && !path.starts_with(L"\\\\?\\") && !path.starts_with(L"\\\\.\\")) {
    return L"\\\\?\\UNC" + path.substr(1);
  }
  return path;
}

std::wstring first_target_left(const std::wstring& folder) {
  const std::wstring prefix = long_form(folder) + L"\\";
  for (const wchar_t* name :
       {L"corvantix.db", L"corvantix.db-wal", L"corvantix.db-shm", L"premium_session_v1.json"}) {
    if (GetFileAttributesW((prefix + name).c_str()) != INVALID_FILE_ATTRIBUTES) return name;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return name;  // unsure
  }
  return L"a credential";
}

struct Reading {
  HANDLE pipe;
  std::string text;
};

DWORD WINAPI read_to_end(void* arg) {
  auto& reading = *static_cast<Reading*>(arg);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(reading.pipe, buffer, sizeof buffer, &got, nullptr) != FALSE && got > 0) {
    reading.text.append(buffer, got);
  }
  return 0;
}

// Starts `exe` with `startup`, letting it inherit exactly `handles` (each already
// inheritable) and nothing else of the app. Start every child of the app this way,
// so that none takes a copy of a handle meant for another, such as the tool's pipe.
// Returns 0 once started, else the error.
DWORD create_process_inheriting(const std::wstring& exe, std::wstring command_line, DWORD flags,
                                const STARTUPINFOW& startup, std::vector<HANDLE> handles,
                                PROCESS_INFORMATION& info) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (InitializeProcThreadAttributeList(list, 1, 0, &size) == FALSE) return GetLastError();
  const std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)>
      list_owner(list, &DeleteProcThreadAttributeList);
  if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                handles.size() * sizeof(HANDLE), nullptr, nullptr) == FALSE) {
    return GetLastError();
  }
  STARTUPINFOEXW extended{};
  extended.StartupInfo = startup;
  extended.StartupInfo.cb = sizeof extended;
  extended.lpAttributeList = list;
  if (CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &extended.StartupInfo,
                     &info) == FALSE) {
    return GetLastError();
  }
  return 0;
}

// Waits for the tool (well under a second), at most time_limit_ms: call it off the UI thread.
ResetResult run_factory_reset(const std::wstring& exe, bool dry_run, DWORD time_limit_ms) {
  ResetResult result;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (CreatePipe(&read_end, &write_end, nullptr, 0) == FALSE) {
    result.start_error = GetLastError();
    return result;
  }
  Handle reader(read_end);
  Handle writer(write_end);

  // Read on a thread of its own, so that the wait below can have a limit.
  Reading reading{read_end, {}};
  const Handle reading_thread(CreateThread(nullptr, 0, read_to_end, &reading, 0, nullptr));
  if (!reading_thread) {
    result.start_error = GetLastError();
    return result;
  }

  // The tool inherits the pipe's write end and nothing else of the app. The write end
  // is inheritable only until the tool has it; meanwhile any child started with
  // bInheritHandles and no handle list of its own would take a copy too.
  // The tool reads no standard input and writes no standard output: give it neither.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = write_end;
  const std::wstring command_line = L"\"" + exe + L"\"" + (dry_run ? L" -n" : L"");
  PROCESS_INFORMATION info{};
  result.start_error =
      SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) == FALSE
          ? GetLastError()
          : create_process_inheriting(exe, command_line, CREATE_NO_WINDOW, startup, {write_end},
                                      info);
  const bool started = result.start_error == 0;
  writer.reset();  // end of file comes when the tool's copy closes
  if (started) {
    const Handle process(info.hProcess);
    const Handle thread(info.hThread);
    if (WaitForSingleObject(process.get(), time_limit_ms) == WAIT_OBJECT_0) {
      GetExitCodeProcess(process.get(), &result.exit_status);
    } else {  // a stalled credential store, a hung system: never hang the app with it
      TerminateProcess(process.get(), ERROR_TIMEOUT);
      WaitForSingleObject(process.get(), 10000);
      result.outcome = Outcome::kTimedOut;
    }
  }
  // All the tool wrote is in the pipe now. A child that the app started with
  // inheritance while the write end was inheritable holds a copy of it, and then no
  // end of file comes: once the pipe is empty, stop the read.
  while (WaitForSingleObject(reading_thread.get(), 20) == WAIT_TIMEOUT) {
    DWORD waiting = 0;
    if (PeekNamedPipe(read_end, nullptr, 0, nullptr, &waiting, nullptr) == FALSE || waiting == 0) {
      CancelSynchronousIo(reading_thread.get());
    }
  }
  if (!started) return result;
  result.report = std::move(reading.text);

  // UTF-8 lines ending in "\n". Match the fixed prefixes, never the message text.
  constexpr std::string_view kFolder = "App config dir: ";
  constexpr std::string_view kCompleted = "Factory reset completed.";
  constexpr std::string_view kDryRun = "Dry run: no files or credentials removed.";
  constexpr std::string_view kFailed = "factory reset failed: ";
  bool success_line = false;
  std::string_view rest = result.report;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.starts_with(kFolder)) {
      result.app_folder = line.substr(kFolder.size());
    } else if (line.starts_with(kFailed)) {
      result.message = displayable(line.substr(kFailed.size()));
    } else if (line == (dry_run ? kDryRun : kCompleted)) {
      success_line = true;
    }
  }
  if (result.outcome != Outcome::kTimedOut) {
    // Whoever kills a process chooses its exit status: 0 alone is not success.
    if (result.exit_status == 0 && success_line) {
      result.outcome = dry_run ? Outcome::kDryRun : Outcome::kCompleted;
      return result;
    }
    result.outcome = Outcome::kFailed;
  }
  if (!dry_run && !result.app_folder.empty()) {
    result.stopped_at = first_target_left(utf16(result.app_folder));
  }
  return result;
}

void print_line(std::string_view label, const std::wstring& text) {
  const std::string line = std::string(label) + utf8(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

bool parse_number(std::wstring_view text, std::uint64_t& value) {
  value = 0;
  for (const wchar_t digit : text) {
    if (digit < L'0' || digit > L'9' || value > 0xFFFFFFFF) return false;
    value = value * 10 + static_cast<std::uint64_t>(digit - L'0');
  }
  return !text.empty();
}

// Waits for the app when app_handle is set, runs the tool and prints what came of it.
Outcome wait_run_and_print(HANDLE app_handle, const std::wstring& exe, bool dry_run,
                           std::uint64_t time_limit_s) {
  const DWORD time_limit_ms = static_cast<DWORD>(time_limit_s * 1000);
  if (app_handle != nullptr) {  // hand-off: the app's handles on its files go when it ends
    const Handle app(app_handle);
    const DWORD waited = WaitForSingleObject(app.get(), time_limit_ms);
    if (waited == WAIT_TIMEOUT) {
      std::printf("timed out: the app did not end within %lu s\n",
                  static_cast<unsigned long>(time_limit_s));
      return Outcome::kTimedOut;
    }
    if (waited != WAIT_OBJECT_0) {
      std::printf("not started: cannot wait for the app: error %lu\n", GetLastError());
      return Outcome::kNotStarted;
    }
  }
  const ResetResult r = run_factory_reset(exe, dry_run, time_limit_ms);
  switch (r.outcome) {
    case Outcome::kNotStarted:
      std::printf("not started: error %lu\n", r.start_error);
      return r.outcome;
    case Outcome::kTimedOut:
      std::printf("timed out: the tool was ended after %lu s\n",
                  static_cast<unsigned long>(time_limit_s));
      break;
    default:
      std::printf("exit status: %lu\n", r.exit_status);
  }
  if (!r.app_folder.empty()) std::printf("folder: %s\n", r.app_folder.c_str());
  if (!r.stopped_at.empty()) print_line("stopped at: ", r.stopped_at);
  if (r.outcome == Outcome::kCompleted) std::printf("reset completed\n");
  if (r.outcome == Outcome::kDryRun) std::printf("dry run\n");
  if (r.outcome != Outcome::kFailed) return r.outcome;
  if (r.message.ends_with(L"(os error 32)")) {  // a file in use: the app still runs
    print_line("close the app first: ", r.message);
  } else if (!r.message.empty()) {
    print_line("reset failed: ", r.message);
  } else {
    std::printf("failed:\n%s", r.report.c_str());
  }
  return r.outcome;
}

// Starts the app again, told the outcome. It is the app's own window, so no
// CREATE_NO_WINDOW; it gets none of this program's handles and is not waited for.
void restart_app(const std::wstring& app, Outcome outcome) {
  constexpr const wchar_t* kWords[] = {L"completed", L"dry-run", L"failed", L"timed-out",
                                       L"not-started"};  // in the order of Outcome
  std::wstring command_line =
      L"\"" + app + L"\" --factory-reset-outcome=" + kWords[static_cast<int>(outcome)];
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &info) == FALSE) {
    std::printf("app not restarted: error %lu\n", GetLastError());
    return;
  }
  const Handle process(info.hProcess);
  const Handle thread(info.hThread);
}

int wmain(int argc, wchar_t** argv) {
  bool dry_run = false;
  std::uint64_t time_limit_s = 30;
  std::uint64_t app_handle = 0;  // hand-off: the app's process
  std::wstring exe;
  std::wstring restart;  // the app's exe
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view arg = argv[i];
    std::uint64_t value = 0;
    if (arg == L"-n") {
      dry_run = true;
    } else if ((arg == L"--time-limit" || arg == L"--after-handle") && i + 1 < argc &&
               parse_number(argv[i + 1], value) && value != 0) {
      (arg == L"--time-limit" ? time_limit_s : app_handle) = value;
      ++i;
    } else if (arg == L"--restart" && i + 1 < argc && argv[i + 1][0] != L'\0') {
      restart = argv[++i];
    } else if (!arg.starts_with(L"-")) {
      exe = arg;
    } else {
      std::fprintf(stderr,
                   "usage: start_factory_reset.exe [-n] [--time-limit <seconds>] "
                   "[--after-handle <handle>] [--restart <path of the app's exe>] "
                   "[<path of factory_reset.exe>]\n");
      return 64;
    }
  }
  time_limit_s = std::min<std::uint64_t>(time_limit_s, 24 * 60 * 60);
  if (exe.empty()) {                  // beside this program
    std::wstring self(32768, L'\0');  // the longest path Windows has
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    exe = self.substr(0, self.find_last_of(L'\\') + 1) + L"factory_reset.exe";
  }

  _setmode(_fileno(stdout), _O_BINARY);  // print "\n" as itself
  const Outcome outcome =
      wait_run_and_print(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(app_handle)), exe,
                         dry_run, time_limit_s);
  if (!restart.empty()) {
    std::fflush(stdout);  // its lines before any of the app's
    restart_app(restart, outcome);
  }
  switch (outcome) {
    case Outcome::kCompleted:
    case Outcome::kDryRun:
      return 0;
    case Outcome::kFailed:
      return 1;
    case Outcome::kNotStarted:
      return 2;
    case Outcome::kTimedOut:
      return 3;
  }
  return 1;
}

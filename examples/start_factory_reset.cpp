// How an app starts factory_reset.exe and reads its result; copy run_factory_reset.
//
//   start_factory_reset.exe [-n] [<path of factory_reset.exe>]
//
// By default the tool is the factory_reset.exe beside this program. Prints what
// it read from the tool and exits with the tool's status (2 if it did not start).

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct ResetResult {
  DWORD start_error = 0;   // set when the tool could not be started
  DWORD exit_status = 0;   // 0: dry run or reset completed; 101: failure report
  std::string app_folder;  // the folder it works on (UTF-8)
  bool completed = false;  // the reset removed everything
  std::string failure;     // quoted system message (localized: show it, never match on it)
                           // and " (os error N)"
  std::string report;      // all of standard error, for a log
};

// Waits for the tool (well under a second): call it off the UI thread.
ResetResult run_factory_reset(const std::wstring& exe, bool dry_run) {
  ResetResult result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (CreatePipe(&read_end, &write_end, &inherit, 0) == FALSE) {
    result.start_error = GetLastError();
    return result;
  }
  Handle reader(read_end);
  Handle writer(write_end);
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);  // only the write end goes to the tool

  // The tool reads no standard input and writes no standard output: give it neither.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = write_end;
  std::wstring command_line = L"\"" + exe + L"\"" + (dry_run ? L" -n" : L"");
  PROCESS_INFORMATION info{};
  if (CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                     nullptr, nullptr, &startup, &info) == FALSE) {
    result.start_error = GetLastError();
    return result;
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  writer.reset();  // the tool now holds the only write end: end of file comes when it ends

  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(reader.get(), buffer, sizeof buffer, &got, nullptr) != FALSE && got > 0) {
    result.report.append(buffer, got);
  }
  WaitForSingleObject(process.get(), INFINITE);
  GetExitCodeProcess(process.get(), &result.exit_status);

  // UTF-8 lines ending in "\n". Match the fixed prefixes, never the message text.
  constexpr std::string_view kFolder = "App config dir: ";
  constexpr std::string_view kCompleted = "Factory reset completed.";
  constexpr std::string_view kFailed = "factory reset failed: ";
  std::string_view rest = result.report;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.starts_with(kFolder)) {
      result.app_folder = line.substr(kFolder.size());
    } else if (line.starts_with(kFailed)) {
      result.failure = line.substr(kFailed.size());
    } else if (line == kCompleted) {
      result.completed = true;
    }
  }
  return result;
}

int wmain(int argc, wchar_t** argv) {
  bool dry_run = false;
  std::wstring exe;
  for (int i = 1; i < argc; ++i) {
    if (std::wstring_view(argv[i]) == L"-n") {
      dry_run = true;
    } else {
      exe = argv[i];
    }
  }
  if (exe.empty()) {                  // beside this program
    std::wstring self(32768, L'\0');  // the longest path Windows has
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    exe = self.substr(0, self.find_last_of(L'\\') + 1) + L"factory_reset.exe";
  }

  _setmode(_fileno(stdout), _O_BINARY);  // print "\n" as itself
  const ResetResult r = run_factory_reset(exe, dry_run);
  if (r.start_error != 0) {
    std::printf("not started: error %lu\n", r.start_error);
    return 2;
  }
  std::printf("exit status: %lu\n", r.exit_status);
  if (!r.app_folder.empty()) {
    std::printf("folder: %s\n", r.app_folder.c_str());
  }
  if (r.exit_status == 0) {
    std::printf("%s\n", r.completed ? "reset completed" : "dry run");
  } else if (r.failure.ends_with("(os error 32)\"")) {  // a file in use: the app still runs
    std::printf("close the app first: %s\n", r.failure.c_str());
  } else if (!r.failure.empty()) {
    std::printf("reset failed: %s\n", r.failure.c_str());
  } else {
    std::printf("failed:\n%s", r.report.c_str());
  }
  return static_cast<int>(r.exit_status);
}

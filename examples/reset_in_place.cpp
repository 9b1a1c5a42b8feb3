// Runs factory_reset.exe in place from a C++ app (C++20, Windows): copy
// run_factory_reset and call it off the UI thread, once the app has released its
// files (database connections closed, session file closed, helper processes
// stopped). An app that cannot release them hands off to start_factory_reset.exe.
//
//   reset_in_place.exe <path of factory_reset.exe> [-n]
// prints the tool's standard error and "completed", "dry run" or "failed".

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <string_view>

struct ResetRun {
  DWORD start_error = 0;       // not 0: the tool never started
  bool timed_out = false;      // it was ended after the limit
  DWORD exit_status = 0;       // when it ended by itself
  std::string standard_error;  // UTF-8 lines ending in "\n"

  // Status 0 alone is not success: whoever kills a process chooses its status.
  bool succeeded(bool dry_run) const {
    const std::string_view line =
        dry_run ? "Dry run: no files or credentials removed.\n" : "Factory reset completed.\n";
    return start_error == 0 && !timed_out && exit_status == 0 &&
           standard_error.find(line) != std::string::npos;
  }
};

namespace {

struct Reading {
  HANDLE pipe;
  std::string text;
};

DWORD WINAPI read_to_end(void* context) {
  auto& reading = *static_cast<Reading*>(context);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(reading.pipe, buffer, sizeof buffer, &got, nullptr) != FALSE && got > 0) {
    reading.text.append(buffer, got);
  }
  return 0;
}

}  // namespace

ResetRun run_factory_reset(const std::wstring& exe, bool dry_run, DWORD time_limit_ms) {
  ResetRun run;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (CreatePipe(&read_end, &write_end, nullptr, 0) == FALSE ||
      SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) == FALSE) {
    run.start_error = GetLastError();
    if (read_end != nullptr) CloseHandle(read_end);
    if (write_end != nullptr) CloseHandle(write_end);
    return run;
  }
  // The tool inherits the pipe's write end and nothing else: a handle list, so
  // that no other handle of the app (and no other child) gets a copy.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;  // standard error only
  startup.StartupInfo.hStdError = write_end;
  startup.lpAttributeList = list;
  std::wstring command_line = L"\"" + exe + L"\"" + (dry_run ? L" -n" : L"");
  PROCESS_INFORMATION info{};
  const bool listed = InitializeProcThreadAttributeList(list, 1, 0, &size) != FALSE;
  const bool started =
      listed &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &write_end,
                                sizeof write_end, nullptr, nullptr) != FALSE &&
      CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                     &startup.StartupInfo, &info) != FALSE;
  if (!started) run.start_error = GetLastError();
  if (listed) DeleteProcThreadAttributeList(list);
  CloseHandle(write_end);  // end of file comes when the tool's copy closes
  if (!started) {
    CloseHandle(read_end);
    return run;
  }
  // Read on a thread of its own, so that the wait below can have a limit.
  Reading reading{read_end, {}};
  const HANDLE reader = CreateThread(nullptr, 0, read_to_end, &reading, 0, nullptr);
  if (WaitForSingleObject(info.hProcess, time_limit_ms) == WAIT_OBJECT_0) {
    GetExitCodeProcess(info.hProcess, &run.exit_status);
  } else {  // a stalled credential store, a hung system: never hang the app with it
    TerminateProcess(info.hProcess, ERROR_TIMEOUT);
    WaitForSingleObject(info.hProcess, 10000);
    run.timed_out = true;
  }
  // All the tool wrote is in the pipe now. A child that another thread of the app
  // started with inheritance while the write end was inheritable holds a copy,
  // and then no end of file comes: once the pipe is empty, stop the read.
  while (reader != nullptr && WaitForSingleObject(reader, 20) == WAIT_TIMEOUT) {
    DWORD waiting = 0;
    if (PeekNamedPipe(read_end, nullptr, 0, nullptr, &waiting, nullptr) == FALSE || waiting == 0) {
      CancelSynchronousIo(reader);
    }
  }
  if (reader != nullptr) CloseHandle(reader);
  CloseHandle(read_end);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  run.standard_error = std::move(reading.text);
  return run;
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 64;
  _setmode(_fileno(stdout), _O_BINARY);  // print "\n" as itself
  const bool dry_run = argc > 2 && std::wstring_view(argv[2]) == L"-n";
  const ResetRun run = run_factory_reset(argv[1], dry_run, 30000);
  if (run.start_error != 0) {
    std::printf("not started: error %lu\n", run.start_error);
    return 2;
  }
  std::fwrite(run.standard_error.data(), 1, run.standard_error.size(), stdout);
  const bool ok = run.succeeded(dry_run);
  std::printf("%s\n", ok ? (dry_run ? "dry run" : "completed") : "failed");
  return ok ? 0 : 1;
}

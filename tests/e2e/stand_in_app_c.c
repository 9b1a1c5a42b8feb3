/* Stands in for an app in plain C that hands the reset off to the runner, as an
 * app in any language can. Test code only.
 *
 *   hand-off <how> <runner> <report> <linger s> [runner options...]
 *        starts the runner with a pipe on its standard output and
 *        --after-pid <own pid> --restart <this exe> --report <report> [options],
 *        reads one line, prints "app: ready" (or what it read instead), then
 *        stays <linger s> waiting for the runner (prints "runner status <n>" if
 *        it ended meanwhile), prints "app: exiting" and exits. <how> is a list
 *        joined by "+":
 *          pid        as above
 *          handle     --after-handle with a handle to itself duplicated with
 *                     SYNCHRONIZE alone, inherited through a handle list
 *          value=<n>  --after-handle <n>, whatever that number is in the runner
 *          in-place   neither --after-* nor --restart
 *          job        the runner goes into a job with libuv's flags (kill on
 *                     close) before it runs, as a Node app's child does; the job
 *                     ends with this process
 *   line <runner> <file> <linger s>
 *        the same, but starts the runner with the command line in <file>
 *        (UTF-16LE) exactly as written there, but for "{APP_PID}", which
 *        becomes this process's id in 9 digits, so the line keeps its length
 *   After the first line, once the runner has ended, whatever else it wrote
 *   is printed as "app: then read "..."".
 *   ... --factory-reset-outcome=... ...
 *        started again by the runner: appends its arguments as one line, joined
 *        by " | ", to the file FR_STAND_IN_RESTARTED names; and, when
 *        FR_STAND_IN_STARTED_AT names a file, the moment it started (a FILETIME in
 *        100 ns units, one line), for bench/runner_cost
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static wchar_t self_path[32768];
static FILETIME started_at;
static wchar_t command_line[65536];
static const wchar_t PID_MARK[] = L"{APP_PID}";

static void append(const wchar_t* text) { wcsncat(command_line, text, 65535 - wcslen(command_line)); }

static void append_quoted(const wchar_t* text) {
  append(L" \"");
  append(text);
  append(L"\"");
}

/* A job as libuv makes one for the children of a Node app. */
static HANDLE kill_on_close_job(void) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  HANDLE job = CreateJobObjectW(NULL, NULL);
  ZeroMemory(&limits, sizeof limits);
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK |
      JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job == NULL ||
      !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    printf("app: no job: error %lu\n", GetLastError());
    ExitProcess(4);
  }
  return job;
}

static int start_runner(const wchar_t* how, const wchar_t* runner, int linger_s, HANDLE self);

static int hand_off(const wchar_t* how, const wchar_t* runner, const wchar_t* report, int linger_s,
                    int argc, wchar_t** options) {
  HANDLE self = NULL;
  wchar_t number[32];
  const wchar_t* value = wcsstr(how, L"value=");
  int i;
  command_line[0] = L'\0';
  append(L"\"");
  append(runner);
  append(L"\"");
  if (wcsstr(how, L"pid")) {
    swprintf(number, 32, L" --after-pid %lu", GetCurrentProcessId());
    append(number);
  } else if (wcsstr(how, L"handle")) {
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                         SYNCHRONIZE, TRUE, 0)) {
      printf("app: no handle: error %lu\n", GetLastError());
      return 4;
    }
    swprintf(number, 32, L" --after-handle %llu", (unsigned long long)(ULONG_PTR)self);
    append(number);
  } else if (value) {
    append(L" --after-handle ");
    append(value + 6);
  }
  if (!wcsstr(how, L"in-place")) {
    append(L" --restart");
    append_quoted(self_path);
  }
  append(L" --report");
  append_quoted(report);
  for (i = 0; i < argc; ++i) append_quoted(options[i]);
  return start_runner(how, runner, linger_s, self);
}

/* The test's own line, with slips an app could make: nothing is added or fixed. */
static int exact_line(const wchar_t* runner, const wchar_t* path, int linger_s) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  DWORD size = 0;
  wchar_t pid[16], *mark;
  if (file == INVALID_HANDLE_VALUE ||
      !ReadFile(file, command_line, sizeof command_line - sizeof(wchar_t), &size, NULL)) {
    printf("app: no line: error %lu\n", GetLastError());
    return 4;
  }
  CloseHandle(file);
  command_line[size / sizeof(wchar_t)] = L'\0';
  swprintf(pid, 16, L"%09lu", GetCurrentProcessId());
  while ((mark = wcsstr(command_line, PID_MARK)) != NULL) memcpy(mark, pid, 9 * sizeof(wchar_t));
  return start_runner(L"line", runner, linger_s, NULL);
}

/* Whatever the runner wrote after its first line; it has ended, so the pipe
 * ends too unless a process it started holds it: then only what is there. */
static void print_rest(HANDLE read_end) {
  char rest[4096];
  DWORD total = 0, got = 0, available = 0;
  int quiet = 0;
  while (total + 1 < sizeof rest && quiet < 40) {
    if (!PeekNamedPipe(read_end, NULL, 0, NULL, &available, NULL)) break; /* ended */
    if (available == 0) {
      Sleep(50);
      ++quiet;
      continue;
    }
    if (!ReadFile(read_end, rest + total, 1, &got, NULL) || got != 1) break;
    ++total;
  }
  rest[total] = '\0';
  if (total != 0) printf("app: then read \"%s\"\n", rest);
}

static int start_runner(const wchar_t* how, const wchar_t* runner, int linger_s, HANDLE self) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
  HANDLE read_end = NULL, write_end = NULL, job = NULL;
  HANDLE inherited[2];
  STARTUPINFOEXW startup;
  PROCESS_INFORMATION info;
  SIZE_T list_size = 0;
  char line[1024];
  DWORD got = 0, total = 0, status = 0;
  ULONGLONG started;
  DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  int ready = 0;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0) ||
      !SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
    printf("app: no pipe: error %lu\n", GetLastError());
    return 4;
  }
  ZeroMemory(&startup, sizeof startup);
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = write_end;
  /* Only the pipe and the app's own handle go to the runner. */
  inherited[0] = write_end;
  inherited[1] = self;
  InitializeProcThreadAttributeList(NULL, 1, 0, &list_size);
  startup.lpAttributeList = (LPPROC_THREAD_ATTRIBUTE_LIST)HeapAlloc(GetProcessHeap(), 0, list_size);
  if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &list_size) ||
      !UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherited, (self ? 2 : 1) * sizeof(HANDLE), NULL, NULL)) {
    printf("app: no handle list: error %lu\n", GetLastError());
    return 4;
  }
  if (wcsstr(how, L"job")) {
    job = kill_on_close_job();
    flags |= CREATE_SUSPENDED;
  }
  if (!CreateProcessW(runner, command_line, NULL, NULL, TRUE, flags, NULL, NULL,
                      &startup.StartupInfo, &info)) {
    printf("app: runner not started: error %lu\n", GetLastError());
    return 4;
  }
  if (job &&
      (!AssignProcessToJobObject(job, info.hProcess) || ResumeThread(info.hThread) == (DWORD)-1)) {
    printf("app: runner not in the job: error %lu\n", GetLastError());
    TerminateProcess(info.hProcess, 4);
    return 4;
  }
  CloseHandle(write_end);
  CloseHandle(info.hThread);
  if (wcsstr(how, L"in-place")) {
    /* No "ready" in place: the runner's first line comes after the tool. */
    printf("app: started\n");
  } else {
    while (total + 1 < sizeof line && ReadFile(read_end, line + total, 1, &got, NULL) && got == 1) {
      if (line[total++] == '\n') break;
    }
    line[total] = '\0';
    ready = strcmp(line, "ready\n") == 0;
    printf(ready ? "app: ready\n" : "app: read \"%s\"\n", line);
  }
  fflush(stdout);
  started = GetTickCount64();
  if (WaitForSingleObject(info.hProcess, (DWORD)linger_s * 1000) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(info.hProcess, &status)) {
    /* After "ready" the runner goes on beside the restarted app: not read here. */
    if (!ready && !wcsstr(how, L"in-place")) print_rest(read_end);
    printf("runner status %lu\n", status);
    /* The runner the app started ends at "ready": an app that stays, stays. */
    if (ready && GetTickCount64() - started < (ULONGLONG)linger_s * 1000) {
      fflush(stdout);
      Sleep((DWORD)((ULONGLONG)linger_s * 1000 - (GetTickCount64() - started)));
    }
  }
  printf("app: exiting\n");
  fflush(stdout);
  return 0;
}

/* Appends the moment taken first thing in wmain to the file `path`. */
static void record_start(const wchar_t* path) {
  char line[32];
  DWORD written = 0;
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  int length =
      snprintf(line, sizeof line, "%llu\n",
               ((unsigned long long)started_at.dwHighDateTime << 32) | started_at.dwLowDateTime);
  if (file == INVALID_HANDLE_VALUE) return;
  WriteFile(file, line, (DWORD)length, &written, NULL);
  CloseHandle(file);
}

static int restarted(int argc, wchar_t** argv) {
  wchar_t record[32768];
  char line[65536];
  int i, length = 0;
  DWORD written = 0;
  HANDLE file;
  if (GetEnvironmentVariableW(L"FR_STAND_IN_STARTED_AT", record, 32768) != 0) record_start(record);
  if (GetEnvironmentVariableW(L"FR_STAND_IN_RESTARTED", record, 32768) == 0) return 2;
  for (i = 1; i < argc; ++i) {
    if (i > 1) {
      memcpy(line + length, " | ", 3);
      length += 3;
    }
    length += WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, line + length,
                                  (int)sizeof line - length - 2, NULL, NULL) - 1;
  }
  line[length++] = '\n';
  file = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 2;
  WriteFile(file, line, (DWORD)length, &written, NULL);
  CloseHandle(file);
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  int i;
  /* Precise, and the host's wall clock under Wine: the benchmark compares the two. */
  GetSystemTimePreciseAsFileTime(&started_at);
  _setmode(_fileno(stdout), _O_BINARY); /* print "\n" as itself */
  GetModuleFileNameW(NULL, self_path, 32768);
  for (i = 1; i < argc; ++i) {
    if (wcsncmp(argv[i], L"--factory-reset-outcome=", 24) == 0) return restarted(argc, argv);
  }
  if (argc >= 6 && wcscmp(argv[1], L"hand-off") == 0) {
    return hand_off(argv[2], argv[3], argv[4], _wtoi(argv[5]), argc - 6, argv + 6);
  }
  if (argc == 5 && wcscmp(argv[1], L"line") == 0) return exact_line(argv[2], argv[3], _wtoi(argv[4]));
  return 64;
}

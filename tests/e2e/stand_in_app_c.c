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
 *   With "helper=<s>" in <how>, the app first starts a helper of its own that
 *   runs its exe (`stay <s>`, inheriting nothing) and prints its pid.
 *   two-presses <runner> <report 1> <report 2> <gap ms> <linger s> [options...]
 *        two hand-offs by pid a moment apart, as two presses of the reset
 *        button: prints "app: runner <k> read "..."" for each, then each
 *        "runner <k> status <n>" that ended within <linger s>, then lingers
 *   stay <s>
 *        prints "app: staying (pid <n>)", stays <s> seconds: another copy of
 *        the app, or a helper of it
 *   hold-lock
 *        opens the runner's lock file as the start-up check below does and
 *        holds it until its standard input ends, then prints "app: released"
 *   Every start but a restart first makes the app's start-up check: when a
 *   runner holds its lock file, a reset is under way, and the app says so and
 *   exits with status 75. FR_STAND_IN_RUNNER_LOCALAPPDATA, when set, is the
 *   LOCALAPPDATA that the runner gets ("*": none).
 *   ... --factory-reset-outcome=... ...
 *        started again by the runner: appends its arguments as one line, joined
 *        by " | ", to the file FR_STAND_IN_RESTARTED names; and, when
 *        FR_STAND_IN_STARTED_AT names a file, the moment it started (a FILETIME in
 *        100 ns units, one line), for bench/runner_cost; when FR_STAND_IN_PARENT
 *        names a file, the process id of the process that started it
 */
#include <windows.h>

#include <tlhelp32.h>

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

/* Appends the id of the process that started this one to the file `path`: the
 * runner's copy that restarted the app. */
static void record_parent(const wchar_t* path) {
  PROCESSENTRY32W entry;
  DWORD parent = 0, written = 0;
  char line[32];
  int length;
  HANDLE file, snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  entry.dwSize = sizeof entry;
  if (snapshot != INVALID_HANDLE_VALUE && Process32FirstW(snapshot, &entry)) {
    do {
      if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    } while (Process32NextW(snapshot, &entry));
  }
  if (snapshot != INVALID_HANDLE_VALUE) CloseHandle(snapshot);
  length = snprintf(line, sizeof line, "%lu\n", parent);
  file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, NULL);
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
  if (GetEnvironmentVariableW(L"FR_STAND_IN_PARENT", record, 32768) != 0) record_parent(record);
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

/* The runner holds this file while a reset of the user's app is under way. */
static const wchar_t LOCK_NAME[] = L"\\com.corvantix.desktop.factory-reset.lock";
#define RESET_UNDER_WAY 75

/* The lock file as the app opens it at its start, or INVALID_HANDLE_VALUE and the
 * error. */
static HANDLE open_lock_file(void) {
  wchar_t path[32768];
  DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", path, 32768);
  if (length == 0 || length + wcslen(LOCK_NAME) >= 32768) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  wcscat(path, LOCK_NAME);
  return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
}

/* A sharing violation is a runner holding the file. Absent, or it opens: no reset
 * is under way, and the file is closed at once. */
static int reset_under_way(void) {
  HANDLE lock = open_lock_file();
  if (lock == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(lock);
  return 0;
}

/* An app's check that has the file open at the moment a runner starts. */
static int hold_lock(void) {
  char byte;
  DWORD got = 0;
  HANDLE lock = open_lock_file();
  if (lock == INVALID_HANDLE_VALUE) {
    printf("app: lock file not opened: error %lu\n", GetLastError());
    return 4;
  }
  printf("app: holding the lock file\n");
  fflush(stdout);
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, NULL) && got == 1) {
  }
  CloseHandle(lock);
  printf("app: released\n");
  return 0;
}

static int stay(int seconds) {
  printf("app: staying (pid %lu)\n", GetCurrentProcessId());
  fflush(stdout);
  Sleep((DWORD)seconds * 1000);
  printf("app: exiting\n");
  return 0;
}

/* A helper of the app that runs its exe: a descendant of the app, not another copy.
 * It must be seen running, as Wine now and then fails to start a process. */
static int start_helper(int seconds) {
  wchar_t line[32800];
  STARTUPINFOW startup;
  PROCESS_INFORMATION info;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  swprintf(line, 32800, L"\"%ls\" stay %d", self_path, seconds);
  if (!CreateProcessW(self_path, line, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &startup,
                      &info)) {
    printf("app: helper not started: error %lu\n", GetLastError());
    return 0;
  }
  CloseHandle(info.hThread);
  if (WaitForSingleObject(info.hProcess, 500) != WAIT_TIMEOUT) {
    printf("app: helper %lu did not run\n", info.dwProcessId);
    return 0;
  }
  CloseHandle(info.hProcess);
  printf("app: helper %lu running\n", info.dwProcessId);
  return 1;
}

/* Starts the runner with command_line, a pipe on its standard output the only
 * handle it inherits. */
static int start_with_pipe(const wchar_t* runner, HANDLE* process, HANDLE* read_end) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
  HANDLE write_end = NULL;
  STARTUPINFOEXW startup;
  PROCESS_INFORMATION info;
  SIZE_T list_size = 0;
  if (!CreatePipe(read_end, &write_end, &inheritable, 0) ||
      !SetHandleInformation(*read_end, HANDLE_FLAG_INHERIT, 0)) {
    printf("app: no pipe: error %lu\n", GetLastError());
    return 0;
  }
  ZeroMemory(&startup, sizeof startup);
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = write_end;
  InitializeProcThreadAttributeList(NULL, 1, 0, &list_size);
  startup.lpAttributeList = (LPPROC_THREAD_ATTRIBUTE_LIST)HeapAlloc(GetProcessHeap(), 0, list_size);
  if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &list_size) ||
      !UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 &write_end, sizeof write_end, NULL, NULL) ||
      !CreateProcessW(runner, command_line, NULL, NULL, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, NULL, NULL,
                      &startup.StartupInfo, &info)) {
    printf("app: runner not started: error %lu\n", GetLastError());
    return 0;
  }
  CloseHandle(write_end);
  CloseHandle(info.hThread);
  *process = info.hProcess;
  return 1;
}

/* Two presses of the reset button a moment apart: two hand-offs, each with a report
 * of its own, so that only the lock can turn one away. */
static int two_presses(const wchar_t* runner, wchar_t** reports, int gap_ms, int linger_s, int argc,
                       wchar_t** options) {
  HANDLE processes[2], read_ends[2];
  wchar_t number[64];
  char line[1024];
  DWORD got = 0, total, status = 0, left;
  ULONGLONG deadline;
  int k, i;
  for (k = 0; k < 2; ++k) {
    command_line[0] = L'\0';
    append(L"\"");
    append(runner);
    swprintf(number, 64, L"\" --after-pid %lu --restart", GetCurrentProcessId());
    append(number);
    append_quoted(self_path);
    append(L" --report");
    append_quoted(reports[k]);
    for (i = 0; i < argc; ++i) append_quoted(options[i]);
    if (!start_with_pipe(runner, &processes[k], &read_ends[k])) return 4;
    if (k == 0) Sleep((DWORD)gap_ms);
  }
  for (k = 0; k < 2; ++k) {
    total = 0;
    while (total + 1 < sizeof line && ReadFile(read_ends[k], line + total, 1, &got, NULL) &&
           got == 1) {
      if (line[total++] == '\n') break;
    }
    line[total] = '\0';
    printf("app: runner %d read \"%s\"\n", k + 1, line);
  }
  fflush(stdout);
  deadline = GetTickCount64() + (ULONGLONG)linger_s * 1000;
  for (k = 0; k < 2; ++k) {
    left = (DWORD)(deadline > GetTickCount64() ? deadline - GetTickCount64() : 0);
    if (WaitForSingleObject(processes[k], left) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(processes[k], &status)) {
      printf("runner %d status %lu\n", k + 1, status);
    }
  }
  fflush(stdout);
  if (deadline > GetTickCount64()) Sleep((DWORD)(deadline - GetTickCount64()));
  printf("app: exiting\n");
  return 0;
}

/* For the tests of the runner's lock file: the LOCALAPPDATA it gets. */
static void runner_local_app_data(void) {
  wchar_t value[32768];
  if (GetEnvironmentVariableW(L"FR_STAND_IN_RUNNER_LOCALAPPDATA", value, 32768) == 0) return;
  SetEnvironmentVariableW(L"LOCALAPPDATA", wcscmp(value, L"*") == 0 ? NULL : value);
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
  if (reset_under_way()) {
    printf("app: a reset of the app is under way: start it again once it is done\n");
    return RESET_UNDER_WAY;
  }
  runner_local_app_data();
  if (argc == 2 && wcscmp(argv[1], L"hold-lock") == 0) return hold_lock();
  if (argc == 3 && wcscmp(argv[1], L"stay") == 0) return stay(_wtoi(argv[2]));
  if (argc >= 7 && wcscmp(argv[1], L"two-presses") == 0) {
    return two_presses(argv[2], argv + 3, _wtoi(argv[5]), _wtoi(argv[6]), argc - 7, argv + 7);
  }
  if (argc >= 6 && wcscmp(argv[1], L"hand-off") == 0) {
    if (wcsstr(argv[2], L"helper=") && !start_helper(_wtoi(wcsstr(argv[2], L"helper=") + 7))) {
      return 4;
    }
    return hand_off(argv[2], argv[3], argv[4], _wtoi(argv[5]), argc - 6, argv + 6);
  }
  if (argc == 5 && wcscmp(argv[1], L"line") == 0) return exact_line(argv[2], argv[3], _wtoi(argv[4]));
  return 64;
}

/* Stands in for an app in plain C that hands the reset off by its process id
 * alone: no handle passed, as an app in another language does it. Test code only.
 *
 *   hand-off <runner> <report> <linger s> [runner options...]
 *        starts the runner with a pipe on its
 *        standard output and --after-pid <own pid> --restart <this exe>
 *        --report <report> [options], reads one line, prints "app: ready" (or
 *        what it read instead), then stays <linger s> waiting for the runner
 *        (prints "runner status <n>" if it ended meanwhile), prints
 *        "app: exiting" and exits
 *   --factory-reset-outcome=...
 *        started again by the runner: appends its arguments as one line, joined
 *        by " | ", to the file FR_STAND_IN_RESTARTED names
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static wchar_t self_path[32768];
static wchar_t command_line[65536];

static void append(const wchar_t* text) { wcsncat(command_line, text, 65535 - wcslen(command_line)); }

static void append_quoted(const wchar_t* text) {
  append(L" \"");
  append(text);
  append(L"\"");
}

static int hand_off(const wchar_t* runner, const wchar_t* report, int linger_s, int argc,
                    wchar_t** options) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
  HANDLE read_end = NULL, write_end = NULL;
  STARTUPINFOW startup;
  PROCESS_INFORMATION info;
  wchar_t pid[16];
  char line[256];
  DWORD got = 0, total = 0, status = 0;
  int i;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0) ||
      !SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
    printf("app: no pipe: error %lu\n", GetLastError());
    return 4;
  }
  swprintf(pid, 16, L"%lu", GetCurrentProcessId());
  command_line[0] = L'\0';
  append(L"\"");
  append(runner);
  append(L"\" --after-pid ");
  append(pid);
  append(L" --restart");
  append_quoted(self_path);
  append(L" --report");
  append_quoted(report);
  for (i = 0; i < argc; ++i) append_quoted(options[i]);
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  if (!CreateProcessW(runner, command_line, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL,
                      &startup, &info)) {
    printf("app: runner not started: error %lu\n", GetLastError());
    return 4;
  }
  CloseHandle(write_end);
  CloseHandle(info.hThread);
  while (total + 1 < sizeof line && ReadFile(read_end, line + total, 1, &got, NULL) && got == 1) {
    if (line[total++] == '\n') break;
  }
  line[total] = '\0';
  printf(strcmp(line, "ready\n") == 0 ? "app: ready\n" : "app: read \"%s\"\n", line);
  fflush(stdout);
  if (WaitForSingleObject(info.hProcess, (DWORD)linger_s * 1000) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(info.hProcess, &status)) {
    printf("runner status %lu\n", status);
  }
  printf("app: exiting\n");
  fflush(stdout);
  return 0;
}

static int restarted(int argc, wchar_t** argv) {
  wchar_t record[32768];
  char line[65536];
  int i, length = 0;
  DWORD written = 0;
  HANDLE file;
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
  _setmode(_fileno(stdout), _O_BINARY); /* print "\n" as itself */
  GetModuleFileNameW(NULL, self_path, 32768);
  if (argc > 1 && wcsncmp(argv[1], L"--factory-reset-outcome=", 24) == 0) {
    return restarted(argc, argv);
  }
  if (argc >= 5 && wcscmp(argv[1], L"hand-off") == 0) {
    return hand_off(argv[2], argv[3], _wtoi(argv[4]), argc - 5, argv + 5);
  }
  return 64;
}

/* Holds a file as a helper of the app would (a tray icon, an updater) that outlives
 * the app by a few seconds: open with no sharing, so that deleting it fails with
 * os error 32, until <seconds> after the process <pid> has ended. Test code only.
 *
 *   hold_after_exit <pid> <path> <seconds>
 *        prints "hold_after_exit" (it ran), opens the process and then the file,
 *        prints "ready", waits for the process to end, holds the file <seconds>
 *        more, closes it, prints "released" and exits 0. It ends at once, the file
 *        closed, when its standard input ends, so a test can always stop it.
 *        Status 2 when the process or the file cannot be opened, 3 when the
 *        process outlives the wait.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <stdio.h>
#include <stdlib.h>

/* Longer than any hand-off the tests wait for. */
#define PROCESS_WAIT_MS 300000

static DWORD WINAPI exit_on_stdin_eof(LPVOID unused) {
  char byte;
  DWORD got = 0;
  (void)unused;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, NULL) && got == 1) {
  }
  ExitProcess(1);
  return 0;
}

static void say(const char* line) {
  fputs(line, stdout);
  fflush(stdout);
}

int wmain(int argc, wchar_t** argv) {
  HANDLE process, file;
  _setmode(_fileno(stdout), _O_BINARY); /* print "\n" as itself */
  say("hold_after_exit\n");
  if (argc != 4) return 64;
  CreateThread(NULL, 0, exit_on_stdin_eof, NULL, 0, NULL);
  process = OpenProcess(SYNCHRONIZE, FALSE, wcstoul(argv[1], NULL, 10));
  if (process == NULL) {
    printf("cannot open process %ls: error %lu\n", argv[1], GetLastError());
    return 2;
  }
  file = CreateFileW(argv[2], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    printf("cannot open %ls: error %lu\n", argv[2], GetLastError());
    return 2;
  }
  say("ready\n");
  if (WaitForSingleObject(process, PROCESS_WAIT_MS) != WAIT_OBJECT_0) {
    say("the process did not end\n");
    return 3;
  }
  Sleep((DWORD)wcstoul(argv[3], NULL, 10) * 1000);
  CloseHandle(file);
  say("released\n");
  return 0;
}

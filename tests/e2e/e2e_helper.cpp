// Test-side helper for the end-to-end tests: asks Windows (here: Wine) what
// the tests need to know or set up, and starts factory_reset.exe with exact
// command lines and standard handles. Test code only; never shipped.
//
// Every answer is a status and an exact output, so that a helper that failed
// (a Wine that could not start it, a crash, a cut-off write) is never taken
// for an answer; errors exit 2 with the reason on stderr, bad usage 64. The
// first line of every call is "e2e_helper": without it, the helper never ran
// (Wine cuts a failed start's NTSTATUS to its low byte, which may look like 1).
//
//   roaming                          0 "<folder>": the roaming AppData folder
//                                    (UTF-8); 1 "none": the lookup failed
//   appdata-setting [<value>]        0 "<value>": the user's AppData shell
//                                    folder setting; with a value, stores it
//                                    (REG_EXPAND_SZ), reads it back: 0 "set"
//   message <code>                   0 "<text>": FormatMessageW's text for a code
//   cred-write <target> <type>       0 "written" once it reads back (type:
//                                    generic|domain); 1 "refused <code>"
//   cred-exists <target> <type>      0 "present"; 1 "absent"
//   cred-delete <target> <type>      0 "deleted" or 0 "absent"
//   cred-list                        0 "<type> <target>" per credential, then "end"
//   hold <path> <seconds>            open a file without sharing, print "ready"
//   spawn <exe> <cmdline-hex> <stdout-file> <stderr-mode> [<stderr-file>] <timeout-ms>
//        stderr-mode: file | pipe | none | inherit
//        cmdline-hex: the child's command line as UTF-16LE code units, 4 hex
//        digits each, so that unpaired surrogates survive; or "@<file>" naming
//        a file that holds the raw UTF-16LE units, for lines too long to pass
//        in hex on this helper's own command line.
//        Prints "status <n>" on success; exits 3 when the child outlives the
//        timeout, 4 when it could not be started (it never ran; under load
//        Wine's CreateProcessW now and then fails with error 1359).

#include <windows.h>

#include <shlobj.h>
#include <wincred.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "win32/unique_resource.h"

namespace {

constexpr int kUsage = 64;

// CreateFileW fails with INVALID_HANDLE_VALUE, CreateThread with null: neither is held.
struct CloseHandleRelease {
  void operator()(HANDLE h) const { CloseHandle(h); }
  static bool owns(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};
using Handle = fr::UniqueResource<HANDLE, CloseHandleRelease>;

template <typename T>
using CoTaskFree = fr::UniqueResource<T*, fr::ReleaseWith<&CoTaskMemFree>>;

using CredBuffer = fr::UniqueResource<void*, fr::ReleaseWith<&CredFree>>;

std::string to_utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Raw bytes to our stdout: no CRT text-mode translation.
bool put(std::string_view s) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!s.empty()) {
    DWORD done = 0;
    if (!WriteFile(out, s.data(), static_cast<DWORD>(s.size()), &done, nullptr) || done == 0)
      return false;
    s.remove_prefix(done);
  }
  return true;
}

void fail(std::string_view what) {
  std::string line = "e2e_helper: ";
  line += what;
  line += " (error " + std::to_string(GetLastError()) + ")\n";
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD done = 0;
  if (err != nullptr) WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
}

bool is_white_space(wchar_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool parse_type(std::wstring_view s, DWORD& type) {
  if (s == L"generic") {
    type = CRED_TYPE_GENERIC;
  } else if (s == L"domain") {
    type = CRED_TYPE_DOMAIN_PASSWORD;
  } else {
    return false;
  }
  return true;
}

int cmd_roaming() {
  CoTaskFree<wchar_t> path;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, path.put());
  if (hr != S_OK) {
    put("none\n");
    return 1;
  }
  put(to_utf8(path.get()) + "\n");
  return 0;
}

constexpr wchar_t kShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

bool read_appdata_setting(std::wstring& value) {
  wchar_t buf[4096];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, kShellFolders, L"AppData",
                   RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf, &size) != ERROR_SUCCESS)
    return false;
  value.assign(buf, size / sizeof(wchar_t) - 1);
  return true;
}

int cmd_appdata_setting(const std::vector<std::wstring>& a) {
  std::wstring value;
  if (a.size() == 1) {
    const DWORD bytes = static_cast<DWORD>((a[0].size() + 1) * sizeof(wchar_t));
    const LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, L"AppData",
                                           REG_EXPAND_SZ, a[0].c_str(), bytes);
    if (status != ERROR_SUCCESS || !read_appdata_setting(value) || value != a[0]) {
      SetLastError(static_cast<DWORD>(status));
      fail("RegSetKeyValueW AppData");
      return 2;
    }
    put("set\n");
    return 0;
  }
  if (!read_appdata_setting(value)) {
    fail("RegGetValueW AppData");
    return 2;
  }
  put(to_utf8(value) + "\n");
  return 0;
}

int cmd_message(std::wstring_view code_text) {
  const DWORD code = static_cast<DWORD>(std::wcstoul(std::wstring(code_text).c_str(), nullptr, 10));
  std::vector<wchar_t> buf(2048, L'\0');
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     buf.data(), static_cast<DWORD>(buf.size()), nullptr);
  if (n == 0) {
    fail("FormatMessageW");
    return 2;
  }
  std::wstring_view text(buf.data(), n);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  put(to_utf8(text) + "\n");
  return 0;
}

// 1 when present, 0 when absent, -1 when the store could not say.
int cred_state(const std::wstring& target, DWORD type) {
  CredBuffer cred;
  PCREDENTIALW p = nullptr;
  if (CredReadW(target.c_str(), type, 0, &p)) {
    cred.reset(p);
    return 1;
  }
  return GetLastError() == ERROR_NOT_FOUND ? 0 : -1;
}

int cmd_cred_write(std::wstring_view target, DWORD type) {
  std::wstring name(target);
  std::wstring user = type == CRED_TYPE_DOMAIN_PASSWORD ? L"EXAMPLE\\e2e" : L"e2e";
  static const char secret[] = "not-a-real-secret";
  CREDENTIALW cred{};
  cred.Type = type;
  cred.TargetName = name.data();
  cred.UserName = user.data();
  cred.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(secret));
  cred.CredentialBlobSize = sizeof secret - 1;
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&cred, 0)) {
    const DWORD code = GetLastError();
    fail("CredWriteW");
    put("refused " + std::to_string(code) + "\n");
    return 1;
  }
  if (cred_state(name, type) != 1) {
    fail("CredReadW after CredWriteW");
    return 2;
  }
  put("written\n");
  return 0;
}

int cmd_cred_exists(std::wstring_view target, DWORD type) {
  switch (cred_state(std::wstring(target), type)) {
    case 1:
      put("present\n");
      return 0;
    case 0:
      put("absent\n");
      return 1;
    default:
      fail("CredReadW");
      return 2;
  }
}

int cmd_cred_delete(std::wstring_view target, DWORD type) {
  if (CredDeleteW(std::wstring(target).c_str(), type, 0)) {
    put("deleted\n");
    return 0;
  }
  if (GetLastError() == ERROR_NOT_FOUND) {
    put("absent\n");
    return 0;
  }
  fail("CredDeleteW");
  return 2;
}

int cmd_cred_list() {
  CredBuffer list;
  DWORD count = 0;
  PCREDENTIALW* creds = nullptr;
  if (!CredEnumerateW(nullptr, 0, &count, &creds)) {
    if (GetLastError() != ERROR_NOT_FOUND) {
      fail("CredEnumerateW");
      return 2;
    }
    count = 0;
  }
  list.reset(creds);
  std::string out;
  for (DWORD i = 0; i < count; ++i) {
    const char* type = creds[i]->Type == CRED_TYPE_GENERIC           ? "generic"
                       : creds[i]->Type == CRED_TYPE_DOMAIN_PASSWORD ? "domain"
                                                                     : "other";
    out += std::string(type) + " " + to_utf8(creds[i]->TargetName) + "\n";
  }
  put(out + "end\n");
  return 0;
}

DWORD WINAPI exit_on_stdin_eof(void*) {
  char c = 0;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got != 0) {
  }
  ExitProcess(0);
}

// Holds the file until its time is up or standard input closes.
int cmd_hold(std::wstring_view path, std::wstring_view seconds) {
  Handle file(CreateFileW(std::wstring(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    fail("CreateFileW");
    return 1;
  }
  put("ready\n");
  Handle reader(CreateThread(nullptr, 0, exit_on_stdin_eof, nullptr, 0, nullptr));
  Sleep(static_cast<DWORD>(std::wcstoul(std::wstring(seconds).c_str(), nullptr, 10)) * 1000);
  return 0;
}

bool parse_hex_units(std::wstring_view hex, std::wstring& out) {
  if (hex.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    unsigned v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const wchar_t c = hex[i + j];
      unsigned d = 0;
      if (c >= L'0' && c <= L'9') {
        d = static_cast<unsigned>(c - L'0');
      } else if (c >= L'a' && c <= L'f') {
        d = static_cast<unsigned>(c - L'a' + 10);
      } else if (c >= L'A' && c <= L'F') {
        d = static_cast<unsigned>(c - L'A' + 10);
      } else {
        return false;
      }
      v = v * 16 + d;
    }
    out.push_back(static_cast<wchar_t>(v));
  }
  return true;
}

bool read_units(const std::wstring& path, std::wstring& out) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart % 2 != 0 ||
      size.QuadPart > 0x100000)
    return false;
  out.resize(static_cast<std::size_t>(size.QuadPart / 2));
  DWORD got = 0;
  return ReadFile(file.get(), out.data(), static_cast<DWORD>(size.QuadPart), &got, nullptr) &&
         got == size.QuadPart;
}

Handle open_for_child(const std::wstring& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

struct Drain {
  HANDLE pipe;
  HANDLE file;
};

DWORD WINAPI drain_pipe(void* arg) {
  const auto* d = static_cast<Drain*>(arg);
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(d->pipe, buf, sizeof buf, &got, nullptr) && got != 0) {
    DWORD done = 0;
    WriteFile(d->file, buf, got, &done, nullptr);
  }
  return 0;
}

int cmd_spawn(const std::vector<std::wstring>& a) {
  // a: exe, hex, stdout-file, mode, [stderr-file], timeout
  if (a.size() != 5 && a.size() != 6) return kUsage;
  const std::wstring& exe = a[0];
  const std::wstring& mode = a[3];
  const bool needs_file = mode == L"file" || mode == L"pipe";
  if (needs_file != (a.size() == 6)) return kUsage;
  const DWORD timeout_ms = static_cast<DWORD>(std::wcstoul(a.back().c_str(), nullptr, 10));
  std::wstring cmdline;
  if (!a[1].empty() && a[1][0] == L'@') {
    if (!read_units(a[1].substr(1), cmdline)) {
      fail("read command line file");
      return 2;
    }
  } else if (!parse_hex_units(a[1], cmdline)) {
    return kUsage;
  }

  Handle out = open_for_child(a[2]);
  if (!out) {
    fail("open stdout file");
    return 2;
  }
  Handle err_file;
  Handle pipe_read;
  Handle pipe_write;
  HANDLE child_err = nullptr;
  if (mode == L"file") {
    err_file = open_for_child(a[4]);
    child_err = err_file.get();
  } else if (mode == L"pipe") {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) {
      fail("CreatePipe");
      return 2;
    }
    pipe_read = Handle(r);
    pipe_write = Handle(w);
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    SECURITY_ATTRIBUTES fsa{sizeof fsa, nullptr, FALSE};
    err_file = Handle(CreateFileW(a[4].c_str(), GENERIC_WRITE, FILE_SHARE_READ, &fsa, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    child_err = w;
  } else if (mode == L"inherit") {
    child_err = GetStdHandle(STD_ERROR_HANDLE);
    if (child_err != nullptr)
      SetHandleInformation(child_err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  } else if (mode != L"none") {
    return kUsage;
  }
  if ((mode == L"file" || mode == L"pipe") && !err_file) {
    fail("open stderr file");
    return 2;
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out.get();
  si.hStdError = child_err;
  PROCESS_INFORMATION pi{};
  // DETACHED_PROCESS: the child gets exactly the handles above and no console.
  if (!CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                      nullptr, nullptr, &si, &pi)) {
    fail("CreateProcessW");
    return 4;
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  pipe_write.reset();

  Drain drain{pipe_read.get(), err_file.get()};
  Handle drainer;
  if (mode == L"pipe") drainer = Handle(CreateThread(nullptr, 0, drain_pipe, &drain, 0, nullptr));

  if (WaitForSingleObject(process.get(), timeout_ms) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 5000);
    put("timeout\n");
    return 3;
  }
  if (drainer && WaitForSingleObject(drainer.get(), timeout_ms) != WAIT_OBJECT_0) {
    put("timeout draining stderr\n");
    ExitProcess(3);  // the drainer still uses this frame
  }
  DWORD status = 0;
  GetExitCodeProcess(process.get(), &status);
  put("status " + std::to_string(status) + "\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (!put("e2e_helper\n")) return 2;
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.empty()) return kUsage;
  const std::wstring cmd = args[0];
  args.erase(args.begin());
  DWORD type = 0;
  if (cmd == L"roaming" && args.empty()) return cmd_roaming();
  if (cmd == L"appdata-setting" && args.size() <= 1) return cmd_appdata_setting(args);
  if (cmd == L"message" && args.size() == 1) return cmd_message(args[0]);
  if (cmd == L"cred-write" && args.size() == 2 && parse_type(args[1], type))
    return cmd_cred_write(args[0], type);
  if (cmd == L"cred-exists" && args.size() == 2 && parse_type(args[1], type))
    return cmd_cred_exists(args[0], type);
  if (cmd == L"cred-delete" && args.size() == 2 && parse_type(args[1], type))
    return cmd_cred_delete(args[0], type);
  if (cmd == L"cred-list" && args.empty()) return cmd_cred_list();
  if (cmd == L"hold" && args.size() == 2) return cmd_hold(args[0], args[1]);
  if (cmd == L"spawn") return cmd_spawn(args);
  return kUsage;
}

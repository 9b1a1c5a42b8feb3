// What the runner's unit tests share: the paths and texts of a run, and a
// runner over the fakes of its calls and of the file seam.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure_report/quote_escaped.h"
#include "fakes/fake_os_file_api.h"
#include "fakes/fake_runner_api.h"
#include "reset/reset.h"
#include "runner/app_command_line.h"
#include "runner/options.h"
#include "runner/outcome.h"
#include "runner/path_rules.h"
#include "runner/report_file.h"
#include "runner/reset_lock.h"
#include "runner/runner.h"
#include "runner/tool_output.h"
#include "tool_lines/tool_lines.h"
#include "unicode/utf.h"
#include "version/version.h"
namespace fr::runner {

inline constexpr std::u16string_view APP = u"C:\\Program Files\\Corvantix\\corvantix.exe";
inline constexpr std::u16string_view REPORT = u"C:\\Users\\Zoë\\reset report.txt";
inline constexpr std::u16string_view LONG_REPORT = u"\\\\?\\C:\\Users\\Zoë\\reset report.txt";
// The temporary file, named from the fake's random number.
inline const std::u16string PARTIAL = std::u16string(LONG_REPORT) + u".0123456789abcdef.partial";
inline const std::string SYSTEM = "The operation completed.";
inline constexpr std::string_view FOLDER =
    "C:\\Users\\Zoë\\AppData\\Roaming\\com.corvantix.desktop";
inline const std::string IN_USE = "The operation completed. (os error 32)";

inline std::string folder_line() {
  return std::string(FOLDER_LINE_PREFIX) + std::string(FOLDER) + "\n";
}

inline std::string failure(std::string_view message) {
  return folder_line() + "\nthread 'main' (7) panicked at src\\bin\\factory_reset\\run.cpp:1:1:\n" +
         std::string(RESET_FAILED_PREFIX) + quote_escaped(message) + "\n";
}

inline std::u16string long_path(std::string_view name) {
  return u"\\\\?\\" + utf8_to_utf16(FOLDER) + u"\\" + utf8_to_utf16(name);
}

inline std::string os_text(std::uint32_t code) {
  return SYSTEM + " (os error " + std::to_string(code) + ")";
}

// The lines of the report above its blank line, as key and value.
inline std::map<std::string, std::string> report_keys(std::string_view text) {
  std::map<std::string, std::string> keys;
  text = text.substr(0, text.find("\n\n"));
  while (!text.empty()) {
    const std::string_view line = text.substr(0, text.find('\n'));
    const std::size_t colon = line.find(": ");
    keys[std::string(line.substr(0, colon))] = line.substr(colon + 2);
    text.remove_prefix(std::min(text.size(), line.size() + 1));
  }
  return keys;
}

inline std::u16string quoted(std::u16string_view path) {
  return u"\"" + std::u16string(path) + u"\"";
}

// The first runner's process, as its copy inherits it and finds it named in its mark.
inline constexpr ProcessHandle FIRST_RUNNER = 0x500;

struct Runner {
  FakeRunnerApi api;
  FakeOsFileApi files;
  int status = -1;

  explicit Runner(std::u16string_view arguments) {
    api.line = u"\"start_factory_reset.exe\" " + std::u16string(arguments);
  }
  // The copy that the first runner of a hand-off starts, the handshake in place.
  static Runner copy(std::u16string_view arguments) {
    Runner runner(arguments);
    runner.as_copy();
    return runner;
  }
  void as_copy() {
    api.mark = utf8_to_utf16(std::to_string(FIRST_RUNNER));
    api.handles[FIRST_RUNNER] = {HandleKind::other_process, api.parent_pid};
    api.images[FIRST_RUNNER] = api.self;
    api.identities[api.self] = {0, 7, 99};
    api.waits[FIRST_RUNNER] = {WaitEnd::ended, 0};
  }
  int run() { return status = runner::run(api, files); }
  std::string report() { return api.written[std::u16string(LONG_REPORT)]; }
  bool ran(std::string_view call) const {
    return std::find(api.calls.begin(), api.calls.end(), call) != api.calls.end();
  }
};

}  // namespace fr::runner

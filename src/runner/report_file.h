// The report: its text, and the file it goes into. The temporary file beside it
// is made and any old report checked and held before "ready"; the old one is
// removed only after; the text goes in at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os_file/os_file_api.h"
#include "runner/outcome.h"
#include "runner/owned.h"
#include "runner/runner_api.h"

namespace fr::runner {

inline constexpr std::string_view REPORT_FORMAT = "1";
// How a report's first line begins: only such a file, or an empty one, is replaced.
inline constexpr std::string_view REPORT_MARK = "outcome: ";
inline constexpr std::string_view NOT_A_REPORT = "a file that is not a report is there";

// All that came of one run of the runner.
struct Result {
  Outcome outcome = Outcome::not_started;
  std::optional<std::uint32_t> exit_status;  // the tool's, when it ended by itself
  std::optional<std::string> folder;
  std::optional<std::string> stopped_at;
  std::optional<std::string> message;
  std::string format = std::string(REPORT_FORMAT);
  std::string runner_version;
  std::optional<std::uint32_t> app_pid;
  std::string started;  // UTC, ISO 8601
  std::string ended;
  std::optional<std::uint32_t> error_code;
  std::optional<std::string> warning;
  std::optional<std::uint32_t> attempts;  // runs of the tool
  std::optional<std::string> held_by;
  std::optional<std::string> not_restarted;
  std::optional<std::string> restart_error;
  std::string tool_output;   // the tool's standard error
  std::string runner_lines;  // what the runner printed
};

// The report file's text: a `key: value` line for each key that applies, a blank
// line, then the tool's standard error and the runner's lines, each under a heading.
std::string report_text(const Result& result);

std::string iso_8601(const UtcTime& time);

class ReportFile {
 public:
  ReportFile(RunnerFiles& api, OsFileApi& files) : api_(api), files_(files) {}
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  // Given up before it was written: the old report stays as it was.
  ~ReportFile() { drop_partial(); }

  // Before "ready": creates the temporary file beside `path` (the form written
  // to, as the options give it), then opens any old
  // report there, checks that it is a report (or empty) that can be removed, and
  // holds it. Empty, or why the report cannot be written there.
  std::optional<std::string> prepare(std::u16string_view path);
  // After "ready": removes the old report through the handle held. 0 or the error.
  std::uint32_t remove_old();
  // Writes `text` to the temporary file and puts it in place, replacing only an
  // empty file or a report. Empty, or the system's message with "(os error N)".
  // Each call after the first goes through a new temporary file.
  std::optional<std::string> write(std::string_view text);

 private:
  std::optional<std::string> create_partial();
  // Moves the written temporary file to the report's path: 0 or the error, 183
  // when something other than a report is there.
  std::uint32_t put_in_place();
  void drop_partial();

  RunnerFiles& api_;
  OsFileApi& files_;
  std::u16string target_;
  std::u16string partial_;
  OwnedFile partial_file_{0, CloseFile{&api_}};
  OwnedFile old_{0, CloseFile{&api_}};
};

}  // namespace fr::runner

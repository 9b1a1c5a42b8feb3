// What a run holds to talk to the system and to report its end.
#pragma once

#include <cstdint>
#include <optional>

#include "console/console_api.h"
#include "failure_report/process_api.h"
#include "os_file/os_file_api.h"

namespace fr {

enum class BacktraceStyle : std::uint8_t { Off, Short, Full };

struct Runtime {
  ConsoleApi& console;
  OsFileApi& files;
  ProcessApi& process;
  // Read from the environment once, at the first report.
  std::optional<BacktraceStyle> backtrace_style{};
  bool backtrace_note_written = false;
  bool reporting_allocation_failure = false;
};

#ifdef _WIN32
// The exe's own, over the real seams: constant-initialised and never
// destroyed, so operator new and the library's hooks reach it before main,
// during the run and after main has returned.
extern Runtime tool_runtime;
#endif

}  // namespace fr

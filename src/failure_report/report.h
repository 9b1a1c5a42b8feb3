// The failure report that ends a run which cannot go on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "failure_report/runtime.h"
#include "failure_report/source_position.h"
#include "win32/win32_facts.h"

namespace fr {

inline constexpr int FAILURE_EXIT_STATUS = 101;
inline constexpr std::size_t REPORT_BUFFER_BYTES = 512;
inline constexpr std::string_view BACKTRACE_VARIABLE = "FACTORY_RESET_BACKTRACE";
inline constexpr std::string_view BACKTRACE_NOTE =
    "note: run with `FACTORY_RESET_BACKTRACE=1` environment variable to display a backtrace\n";
inline constexpr std::string_view SHORT_BACKTRACE_NOTE =
    "note: Some details are omitted, run with `FACTORY_RESET_BACKTRACE=full` for a verbose "
    "backtrace.\n";

inline constexpr std::size_t STACK_OVERFLOW_TEXT_BYTES = 96;
// Writes the failure report and ends the process with FAILURE_EXIT_STATUS.
[[noreturn]] void stop_with_report(Runtime& runtime, std::string_view message,
                                   SourcePosition where = SourcePosition::current());

// The source position as reports show it: project-relative, "\" separated.
std::string report_source_position(const SourcePosition& where);

// Writes a line to standard error; a failed write stops the run.
void write_line(Runtime& runtime, std::string_view text,
                SourcePosition where = SourcePosition::current());

// Reports a failed allocation of `size` bytes and ends the process at once.
[[noreturn]] void report_allocation_failure(Runtime& runtime, std::size_t size);

// Reports a request larger than any allocation can be, whose size is not known,
// as a failed allocation, and ends the process at once.
[[noreturn]] void report_oversized_allocation(Runtime& runtime);

// Writes the backtrace part that follows a report's message.
void write_backtrace_part(Runtime& runtime, bool note_every_time);

// The line a stack overflow leaves, composed without the heap or much stack.
std::string_view stack_overflow_text(std::array<char, STACK_OVERFLOW_TEXT_BYTES>& buffer,
                                     std::uint32_t thread_id, bool main_thread);

}  // namespace fr

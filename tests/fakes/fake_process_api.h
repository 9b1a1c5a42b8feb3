// Scripted process: command line, environment, and an exit that unwinds to the test.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "failure_report/process_api.h"
#include "fakes/heap_watch.h"

namespace fr {

// Thrown by the fake in place of ending the process.
struct ProcessEnded {
  int status;
  // True when fail_fast ended the process; status then holds its unsigned code cast to int, so a
  // code with the top bit set reads as negative.
  bool fail_fast;
};

class FakeProcessApi : public ProcessApi {
 public:
  std::u16string line = u"factory_reset.exe";
  std::uint32_t thread_id = 4242;
  std::map<std::string, std::string, std::less<>> environment;  // ASCII values
  std::vector<std::string> frames = {"   0: factory_reset.exe+0x10", "   1: kernel32.dll+0x20"};
  std::vector<bool> backtrace_requests;  // `full` of each request
  int environment_reads = 0;

  std::u16string command_line() override { return line; }
  std::uint32_t current_thread_id() override { return thread_id; }
  // A value is copied only when it is shorter than the span, which leaves room for a terminator
  // that is not written. Its length comes back either way: "full" is copied into a span of 5, but
  // with a span of 4 nothing is copied and 4 is still returned.
  std::optional<std::size_t> environment_variable(std::string_view name,
                                                  std::span<char16_t> value) override {
    ++environment_reads;
    const auto it = environment.find(name);
    if (it == environment.end()) {
      return std::nullopt;
    }
    if (it->second.size() < value.size()) {
      std::copy(it->second.begin(), it->second.end(), value.begin());
    }
    return it->second.size();
  }
  void stack_backtrace(bool full, BacktraceSink& sink) override {
    {
      // The push_back may allocate, so the guard covers just this block and is gone before the
      // sink gets its first frame.
      const HeapOpen bookkeeping;
      backtrace_requests.push_back(full);
    }
    for (const std::string& frame : frames) {
      sink.line(frame);
    }
  }
  [[noreturn]] void exit(int status) override { throw ProcessEnded{status, false}; }
  [[noreturn]] void fail_fast(unsigned code) override {
    throw ProcessEnded{static_cast<int>(code), true};
  }
};

}  // namespace fr

// A program linked like factory_reset.exe (its library hooks, operator new and
// run state) that takes one way to stop, named by its argument, so that the
// unit tests can read what each writes and how it ends.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "failure_report/report.h"
#include "failure_report/runtime.h"

namespace stop_paths {

// Sizes the compiler cannot see through.
volatile std::size_t beyond_the_largest_object = PTRDIFF_MAX / sizeof(std::uint64_t) + 1;
volatile std::size_t beyond_the_address_space = SIZE_MAX / sizeof(std::uint64_t) + 1;
volatile std::size_t more_than_the_heap_holds = std::size_t{PTRDIFF_MAX} + 1;
const char* volatile no_text = nullptr;
// Keep allocations the compiler could otherwise leave out.
char* volatile kept = nullptr;
std::uint64_t* volatile kept_array = nullptr;

}  // namespace stop_paths

int main(int argc, char** argv) {
  // Shows the caller that this program ran: Wine now and then starts none.
  DWORD written = 0;
  (void)WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "stop_paths\n", 11, &written, nullptr);
  const std::string_view path = argc > 1 ? argv[1] : "";
  using namespace stop_paths;
  if (path == "report") {
    fr::stop_with_report(fr::tool_runtime, "a check gave up");
  } else if (path == "terminate") {
    std::terminate();
  } else if (path == "length") {
    std::vector<int> v;
    v.reserve(v.max_size() + 1);
  } else if (path == "logic") {
    const std::string text(no_text);
  } else if (path == "range") {
    return std::vector<int>(3).at(5);
  } else if (path == "substr") {
    return static_cast<int>(std::string("abc").substr(9).size());
  } else if (path == "bad-alloc") {
    (void)std::allocator<std::uint64_t>().allocate(beyond_the_largest_object);
  } else if (path == "bad-array-new-length") {
    (void)std::allocator<std::uint64_t>().allocate(beyond_the_address_space);
  } else if (path == "new-array") {
    kept_array = new std::uint64_t[beyond_the_address_space];
  } else if (path == "out-of-memory") {
    kept = new char[more_than_the_heap_holds];
  }
  return 64;
}

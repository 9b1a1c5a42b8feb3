// A program built and linked like factory_reset.exe (without exceptions, with
// its library hooks, operator new and run state; its imports are checked as
// the exe's are) that takes one way to stop, named by its argument, so that
// the unit tests can read what each writes and how it ends. std::terminate
// brings the exception runtime with it: terminate_with_exception_runtime.cpp
// takes that way.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "failure_report/report.h"
#include "failure_report/runtime.h"

namespace stop_paths {

// Sizes the compiler cannot see through.
volatile std::size_t beyond_the_largest_object = PTRDIFF_MAX / sizeof(std::uint64_t) + 1;
volatile std::size_t beyond_the_address_space = SIZE_MAX / sizeof(std::uint64_t) + 1;
volatile std::size_t more_than_the_heap_holds = std::size_t{PTRDIFF_MAX} + 1;
const char* volatile no_text = nullptr;
volatile bool holds_a_value = false;
// Keep allocations the compiler could otherwise leave out.
char* volatile kept = nullptr;
std::uint64_t* volatile kept_array = nullptr;

// Calls `run` through the shape whose constructor is running, so the call
// lands in the pure virtual's slot. The pointer is volatile so the compiler
// cannot see the type it points to.
struct Shape;
Shape* volatile constructing = nullptr;
int run_now();

struct Shape {
  Shape() {
    constructing = this;
    (void)run_now();
  }
  Shape(const Shape&) = delete;
  Shape& operator=(const Shape&) = delete;
  virtual ~Shape() = default;
  virtual int run() = 0;
};

struct Square final : Shape {
  int run() override { return 1; }
};

[[gnu::noinline]] int run_now() { return constructing->run(); }

}  // namespace stop_paths

extern "C" [[noreturn]] void __cxa_deleted_virtual();  // NOLINT(bugprone-reserved-identifier)

int main(int argc, char** argv) {
  // Shows the caller that this program ran: Wine now and then starts none.
  DWORD written = 0;
  (void)WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "stop_paths\n", 11, &written, nullptr);
  const std::string_view path = argc > 1 ? argv[1] : "";
  using namespace stop_paths;
  if (path == "report") {
    fr::stop_with_report(fr::tool_runtime, "a check gave up");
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
  } else if (path == "empty-optional") {
    const std::optional<int> nothing = holds_a_value ? std::optional<int>(1) : std::optional<int>();
    return nothing.value();
  } else if (path == "pure-virtual") {
    (void)Square{};
  } else if (path == "deleted-virtual") {
    // Where a call to a deleted virtual function lands; C++ cannot make one.
    __cxa_deleted_virtual();
  } else if (path == "wrong-alternative") {
    const std::variant<int, std::string> text =
        holds_a_value ? std::variant<int, std::string>(1) : std::variant<int, std::string>("x");
    return std::get<int>(text);
  }
  return 64;
}

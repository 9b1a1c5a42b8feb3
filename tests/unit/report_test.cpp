/*
 * Tests the reports written when the program stops: the panic-style report, the allocation-failure
 * report, the stack-overflow text and a failed write_line. Fakes for console, files and process
 * are bound into a Runtime, and the fake process throws ProcessEnded where a real one would end,
 * so a test can go on to check status and output. The file also replaces the global operator new
 * and delete, which count allocations while heap_closed is set; that is how the allocation-failure
 * report is shown to need no heap. A Runtime remembers the backtrace style and whether the note
 * was given, so cases that need a fresh start build their own.
 */
#include "failure_report/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <utility>

#ifdef _WIN32
#include <malloc.h>
#endif

#include "fakes/fake_console_api.h"
#include "fakes/fake_os_file_api.h"
#include "fakes/fake_process_api.h"
#include "fakes/heap_watch.h"

// The unit tests' allocations, counted while a test has closed the heap. Every
// global form is replaced, as one set: a form left to the library would pair
// its own allocation with this free (the library's sorts take their buffers
// with the nothrow form). Never inlined, so the compiler sees new and delete as
// the pairs they are.
namespace {

// A closed heap still hands out memory; the call is only counted, so the test fails on its count
// instead of crashing halfway. Returns null when memory runs out, which suits the nothrow forms as
// it stands and which watched_new turns into an exception.
void* watched_allocation(std::size_t size, std::size_t alignment) noexcept {
  if (fr::heap_closed) {
    ++fr::allocations_while_closed;
  }
  // malloc(0) may return null, which watched_new would take for exhausted memory, while operator
  // new must give a real pointer for size 0.
  if (size == 0) {
    size = 1;
  }
  if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    return std::malloc(size);
  }
#ifdef _WIN32
  // Memory from here must go back through _aligned_free, never free, so watched_release has to
  // reach the same decision from the same alignment.
  return _aligned_malloc(size, alignment);
#else
  // aligned_alloc wants a size that is a multiple of the alignment.
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
#endif
}

// alignment must be the one given at allocation. On Windows it selects the matching release
// function; elsewhere free takes memory from both malloc and aligned_alloc.
void watched_release(void* p, std::size_t alignment) noexcept {
#ifdef _WIN32
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    _aligned_free(p);
    return;
  }
#endif
  // Keeps the parameter used where the Windows branch is compiled out.
  static_cast<void>(alignment);
  std::free(p);
}

void* watched_new(std::size_t size, std::size_t alignment) {
  if (void* p = watched_allocation(size, alignment)) {
    return p;
  }
  throw std::bad_alloc();
}

// Equal to the threshold in the two functions above, so the forms without an alignment argument
// always take the malloc and free path.
constexpr std::size_t plain = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) { return watched_new(size, plain); }
[[gnu::noinline]] void* operator new[](std::size_t size) { return watched_new(size, plain); }
// The nothrow forms skip watched_new, because they must report failure as null and not by an
// exception.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return watched_allocation(size, plain);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return watched_allocation(size, plain);
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t a) {
  return watched_new(size, static_cast<std::size_t>(a));
}
[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t a) {
  return watched_new(size, static_cast<std::size_t>(a));
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t a,
                                     const std::nothrow_t&) noexcept {
  return watched_allocation(size, static_cast<std::size_t>(a));
}
[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t a,
                                       const std::nothrow_t&) noexcept {
  return watched_allocation(size, static_cast<std::size_t>(a));
}
[[gnu::noinline]] void operator delete(void* p) noexcept { watched_release(p, plain); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { watched_release(p, plain); }
// The sized forms ignore the size, as free does not need it.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { watched_release(p, plain); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  watched_release(p, plain);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
  watched_release(p, plain);
}
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept {
  watched_release(p, plain);
}
// Passing on the alignment matters here: with plain instead, over-aligned memory would reach the
// wrong release function on Windows.
[[gnu::noinline]] void operator delete(void* p, std::align_val_t a) noexcept {
  watched_release(p, static_cast<std::size_t>(a));
}
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t a) noexcept {
  watched_release(p, static_cast<std::size_t>(a));
}
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  watched_release(p, static_cast<std::size_t>(a));
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  watched_release(p, static_cast<std::size_t>(a));
}
[[gnu::noinline]] void operator delete(void* p, std::align_val_t a,
                                       const std::nothrow_t&) noexcept {
  watched_release(p, static_cast<std::size_t>(a));
}
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t a,
                                         const std::nothrow_t&) noexcept {
  watched_release(p, static_cast<std::size_t>(a));
}

namespace fr {
namespace {

// Records what is written; the recording is not the code under test.
class RecordingConsole final : public FakeConsoleApi {
 public:
  IoResult write_file(NativeHandle handle, const char* bytes, std::uint32_t count) override {
    // Lasts until the return, so what the base class stores for the test does not count against a
    // closed heap. Allocations made by the report code between writes are still counted.
    const HeapOpen bookkeeping;
    return FakeConsoleApi::write_file(handle, bytes, count);
  }
};

class ReportTest : public ::testing::Test {
 protected:
  // The three fakes must stay declared before runtime, which is initialised from them, as members
  // are built in order of declaration.
  FakeConsoleApi console;
  FakeOsFileApi files;
  FakeProcessApi process;
  Runtime runtime{console, files, process};

  // Runs a report to its end and hands back how the process ended. The position is taken inside
  // this helper, so reports made through it name the same line and have headers of equal length.
  ProcessEnded stop(std::string_view message) {
    try {
      stop_with_report(runtime, message, SourcePosition::current());
    } catch (const ProcessEnded& ended) {
      return ended;
    }
    // FAIL() would not compile here, since it returns without a value; ADD_FAILURE records the
    // error and lets the function go on.
    ADD_FAILURE() << "stop_with_report returned";
    return {};
  }
};

TEST_F(ReportTest, LayoutInOneWriteThenTheNoteAndStatus101) {
  const ProcessEnded ended = stop("factory reset failed: \"x\"");
  EXPECT_EQ(ended.status, FAILURE_EXIT_STATUS);
  EXPECT_FALSE(ended.fail_fast);
  const std::string position = "tests\\unit\\report_test.cpp:";
  const std::string header = "\nthread 'main' (4242) panicked at " + position;
  ASSERT_TRUE(console.text.starts_with(header)) << console.text;
  EXPECT_TRUE(
      console.text.ends_with(":\nfactory reset failed: \"x\"\n" + std::string(BACKTRACE_NOTE)))
      << console.text;
  // The header and message go out in a single write, the note in another.
  ASSERT_EQ(console.file_writes.size(), 2u);
  EXPECT_EQ(console.file_writes[1], BACKTRACE_NOTE);
}

TEST_F(ReportTest, SourcePositionIsRelativeWithBackslashes) {
  // Taken once and kept, so the expected line and column come from the same position that is
  // formatted.
  const auto here = SourcePosition::current();
  EXPECT_EQ(report_source_position(here),
            "tests\\unit\\report_test.cpp:" + std::to_string(here.line()) + ":" +
                std::to_string(here.column()));
}

TEST_F(ReportTest, LongReportGoesOutPieceByPieceButWhole) {
  const std::string message(600, 'm');
  stop(message);
  EXPECT_GT(console.file_writes.size(), 2u);
  EXPECT_NE(console.text.find("\n" + message + "\n"), std::string::npos);
  for (const auto& write : console.file_writes) {
    // A piece may be longer than the buffer only if it is the message itself, passed on unsplit.
    EXPECT_TRUE(write.size() <= REPORT_BUFFER_BYTES || write == message);
  }
  // A report that fills the buffer exactly still goes out in one write.
  console.file_writes.clear();
  stop("");
  // With an empty message the first write is only the frame around it: header, colon, line breaks.
  // A message of REPORT_BUFFER_BYTES - frame then fills the buffer to the last byte. This relies
  // on stop giving both reports the same header, and on clearing file_writes so that index 0 is
  // the report.
  const std::size_t frame = console.file_writes.at(0).size();
  console.file_writes.clear();
  stop(std::string(REPORT_BUFFER_BYTES - frame, 'm'));
  EXPECT_EQ(console.file_writes.at(0).size(), REPORT_BUFFER_BYTES);
}

TEST_F(ReportTest, WriteErrorsInTheReportAreIgnored) {
  // One failure for the report and one for the note; neither may change the exit status or start
  // another report.
  console.scripted = {{false, 0, 232}, {false, 0, 232}};
  EXPECT_EQ(stop("boom").status, FAILURE_EXIT_STATUS);
  console.has_handle = false;
  EXPECT_EQ(stop("boom").status, FAILURE_EXIT_STATUS);
}

TEST_F(ReportTest, NoteOnlyForTheFirstReportAndVariableReadOnce) {
  stop("one");
  stop("two");
  // Two reports but one read: the style found by the first is kept in the Runtime.
  EXPECT_EQ(process.environment_reads, 1);
  std::size_t notes = 0;
  for (std::size_t at = console.text.find(BACKTRACE_NOTE); at != std::string::npos;
       at = console.text.find(BACKTRACE_NOTE, at + 1)) {
    ++notes;
  }
  EXPECT_EQ(notes, 1u);
}

// "0" gives only the note, exactly "full" gives the full backtrace, and any other value in the
// table, the empty one included, gives the short one. The comparison is case-sensitive and covers
// the whole value, so "FULL" and "full, and more" count as short.
TEST_F(ReportTest, BacktraceStylesFollowTheVariable) {
  struct Case {
    const char* value;
    bool note, backtrace, full, short_note;
  };
  const Case cases[] = {
      {"0", true, false, false, false},
      {"", false, true, false, true},
      {"1", false, true, false, true},
      {"yes", false, true, false, true},
      {"full", false, true, true, false},
      {"FULL", false, true, false, true},
      {"full, and more", false, true, false, true},
  };
  for (const auto& c : cases) {
    FakeConsoleApi out;
    FakeProcessApi proc;
    proc.environment[std::string(BACKTRACE_VARIABLE)] = c.value;
    // A new Runtime for each case, since a used one would keep the previous style and leave out
    // the note.
    Runtime rt{out, files, proc};
    EXPECT_THROW(stop_with_report(rt, "m"), ProcessEnded);
    SCOPED_TRACE(c.value);
    EXPECT_EQ(out.text.find(BACKTRACE_NOTE) != std::string::npos, c.note);
    EXPECT_EQ(
        out.text.find("\nstack backtrace:\n   0: factory_reset.exe+0x10\n") != std::string::npos,
        c.backtrace);
    EXPECT_EQ(out.text.ends_with(SHORT_BACKTRACE_NOTE), c.short_note);
    if (c.backtrace) {
      // Exactly one backtrace is requested, with the flag telling full from short.
      EXPECT_EQ(proc.backtrace_requests, std::vector<bool>{c.full});
    }
  }
}

TEST_F(ReportTest, AllocationFailureNamesTheSizeAndFailsFast) {
  try {
    // The largest 64-bit size must print as an unsigned number, with no sign and no lost digits.
    report_allocation_failure(runtime, 18446744073709551615u);
    FAIL();
  } catch (const ProcessEnded& ended) {
    EXPECT_TRUE(ended.fail_fast);
    EXPECT_EQ(ended.status, static_cast<int>(WIN32_FAST_FAIL_FATAL_APP_EXIT));
  }
  EXPECT_EQ(console.text, "memory allocation of 18446744073709551615 bytes failed\n" +
                              std::string(BACKTRACE_NOTE));
}

TEST_F(ReportTest, AllocationFailureRepeatsTheNoteAfterAReport) {
  // Uses up the note for ordinary reports; the allocation failure below must print it all the
  // same, as it does not follow the first-report rule.
  stop("first");
  console.text.clear();
  EXPECT_THROW(report_allocation_failure(runtime, 64), ProcessEnded);
  EXPECT_EQ(console.text, "memory allocation of 64 bytes failed\n" + std::string(BACKTRACE_NOTE));
}

TEST_F(ReportTest, AllocationFailureReportNeedsNoHeap) {
  const std::string message = "memory allocation of 4096 bytes failed\n";
  const std::string frames =
      "stack backtrace:\n   0: factory_reset.exe+0x10\n   1: kernel32.dll+0x20\n";
  // The expected texts are built in full here, while the heap is still open.
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, message + std::string(BACKTRACE_NOTE)},
      {"1", message + frames + std::string(SHORT_BACKTRACE_NOTE)},
      {"full", message + frames},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    RecordingConsole out;
    FakeProcessApi proc;
    if (value != nullptr) {
      proc.environment[std::string(BACKTRACE_VARIABLE)] = value;
    }
    // Console, environment and Runtime are set up before the heap closes, so only the report's own
    // work is counted.
    Runtime rt{out, files, proc};
    allocations_while_closed = 0;
    bool failed_fast = false;
    heap_closed = true;
    try {
      report_allocation_failure(rt, 4096);
    } catch (const ProcessEnded& ended) {
      failed_fast = ended.fail_fast;
    }
    // Reopened before the checks, since a failing EXPECT builds its message on the heap.
    heap_closed = false;
    EXPECT_EQ(allocations_while_closed, 0);
    EXPECT_TRUE(failed_fast);
    EXPECT_EQ(out.text, expected);
  }
}

TEST_F(ReportTest, AllocationFailureWhileReportingOneEndsAtOnce) {
  // A write that itself runs out of memory.
  class FailingConsole final : public FakeConsoleApi {
   public:
    // Set only after the Runtime exists, because that Runtime is itself built from this console.
    Runtime* runtime = nullptr;
    IoResult write_file(NativeHandle handle, const char* bytes, std::uint32_t count) override {
      const IoResult result = FakeConsoleApi::write_file(handle, bytes, count);
      // exchange clears the pointer before the nested call, so the failure is raised once. The
      // base class has already recorded the write by then, which is why the first message appears
      // in the output.
      if (Runtime* nested = std::exchange(runtime, nullptr)) {
        report_allocation_failure(*nested, 8);
      }
      return result;
    }
  } out;
  Runtime rt{out, files, process};
  out.runtime = &rt;
  try {
    report_allocation_failure(rt, 64);
    FAIL();
  } catch (const ProcessEnded& ended) {
    EXPECT_TRUE(ended.fail_fast);
  }
  // The nested failure must end the process without a word: its own 8-byte message and the note
  // are both absent, so it cannot go round in circles.
  EXPECT_EQ(out.text, "memory allocation of 64 bytes failed\n");
  EXPECT_EQ(out.file_writes.size(), 1u);
}

TEST(StackOverflowText, NamesTheThread) {
  // One buffer serves both calls, each checked before the next overwrites it. 4294967295 is the
  // largest 32-bit thread id, hence the longest number that can appear.
  std::array<char, STACK_OVERFLOW_TEXT_BYTES> buffer{};
  EXPECT_EQ(stack_overflow_text(buffer, 7, true), "\nthread 'main' (7) has overflowed its stack\n");
  EXPECT_EQ(stack_overflow_text(buffer, 4294967295u, false),
            "\nthread '<unnamed>' (4294967295) has overflowed its stack\n");
}

TEST_F(ReportTest, WriteLineFailureStopsWithTheErrorText) {
  // Only the first write fails, with code 112; the report about it goes to the same console and
  // gets through.
  console.scripted = {{false, 0, 112}};
  files.message = u"There is not enough space on the disk.\r\n";
  // The lambda turns the exception into a status. Its 0 stands for write_line returning normally,
  // which would fail the comparison.
  EXPECT_EQ(([&] {
              try {
                write_line(runtime, "Factory reset completed.");
              } catch (const ProcessEnded& e) {
                return e.status;
              }
              return 0;
            }()),
            FAILURE_EXIT_STATUS);
  EXPECT_NE(
      console.text.find(":\nfailed printing to stderr: There is not enough space on the disk. "
                        "(os error 112)\n"),
      std::string::npos)
      << console.text;

  FakeConsoleApi zero;
  // A write that succeeds with 0 bytes makes no progress. It must count as an error, since
  // repeating it could go on forever, and having no system code it gets a fixed text.
  zero.scripted = {{true, 0, 0}};
  Runtime rt{zero, files, process};
  EXPECT_THROW(write_line(rt, "x"), ProcessEnded);
  EXPECT_NE(zero.text.find(":\nfailed printing to stderr: failed to write whole buffer\n"),
            std::string::npos)
      << zero.text;
}

}  // namespace
}  // namespace fr

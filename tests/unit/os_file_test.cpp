/*
 * Tests how a path becomes the string DeleteFileW receives, how a file is deleted, and how an
 * error code becomes text. FakeOsFileApi stands in for the Windows calls: a test scripts files,
 * errors or a message, runs the function, then checks the result and the recorded calls.
 * delete_file passes its path through long_path_form first, so a failure there ends the deletion
 * before DeleteFileW is reached. os_error_text wraps what system_message returns and adds the code
 * it was given.
 */
#include "os_file/os_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fakes/fake_os_file_api.h"
#include "unicode/utf.h"

namespace fr {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

std::string utf8(std::u16string_view s) { return utf16_to_utf8_lossy(s); }

// A drive path of exactly `units` UTF-16 units.
std::u16string drive_path(std::size_t units) {
  // The root takes 3 units and the fill makes up the rest, so 246 gives 243 letters. units must be
  // at least 3, or the unsigned subtraction wraps.
  std::u16string p = u"C:\\";
  p.append(units - p.size(), u'a');
  return p;
}

// At 300 units the name alone is past the length limit, so a path holding it counts as long
// whatever its prefix.
std::u16string long_name() { return std::u16string(300, u'n'); }

// --- Long-path form -------------------------------------------------------

struct LongPathCase {
  // Also becomes part of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* label;
  std::u16string input;
  std::u16string absolute;  // what GetFullPathNameW yields; empty: must not be asked
  std::u16string expected;
};

// Keeps the generated test names short: the label says which case it is.
void PrintTo(const LongPathCase& c, std::ostream* os) { *os << c.label; }

class LongPathFormTest : public ::testing::TestWithParam<LongPathCase> {};

TEST_P(LongPathFormTest, FormsThePathDeleteFileWReceives) {
  const auto& c = GetParam();
  FakeOsFileApi api;
  api.full_path = [&](std::u16string_view) -> std::variant<std::u16string, std::uint32_t> {
    return c.absolute;
  };

  auto formed = long_path_form(api, c.input);

  ASSERT_TRUE(std::holds_alternative<std::u16string>(formed));
  EXPECT_EQ(utf8(std::get<std::u16string>(formed)), utf8(c.expected));
  // An empty absolute marks a path that must be settled from its own text; otherwise the fake must
  // have been asked exactly once, with the input unchanged.
  if (c.absolute.empty()) {
    EXPECT_THAT(api.full_path_inputs, IsEmpty());
  } else {
    EXPECT_THAT(api.full_path_inputs, ElementsAre(c.input));
  }
}

// The limit counts the terminating NUL: 246 units plus NUL make 247 and pass unchanged, while 247
// plus NUL make 248 and go through GetFullPathNameW and gain the verbatim prefix. Relative, rooted
// and drive-relative paths are resolved however short they are. The prefix depends on the absolute
// form: a drive path gets it in front, a UNC path swaps its two backslashes for the UNC variant, a
// device path has its own prefix replaced, and verbatim, NT or unrecognised forms stay as they
// are.
INSTANTIATE_TEST_SUITE_P(
    Table, LongPathFormTest,
    ::testing::Values(
        LongPathCase{"empty", u"", u"", u""},
        LongPathCase{"short_drive_path", u"C:\\data\\corvantix.db", u"", u"C:\\data\\corvantix.db"},
        LongPathCase{"short_drive_forward_slashes", u"C:/data/x", u"", u"C:/data/x"},
        LongPathCase{"bare_drive", u"C:", u"", u"C:"},
        LongPathCase{"short_unc", u"\\\\srv\\share\\x", u"", u"\\\\srv\\share\\x"},
        LongPathCase{"short_unc_forward_slashes", u"//srv/share/x", u"", u"//srv/share/x"},
        LongPathCase{"short_device", u"\\\\.\\C:\\x", u"", u"\\\\.\\C:\\x"},
        LongPathCase{"long_verbatim", u"\\\\?\\C:\\" + long_name(), u"",
                     u"\\\\?\\C:\\" + long_name()},
        LongPathCase{"long_nt_form", u"\\??\\C:\\" + long_name(), u"", u"\\??\\C:\\" + long_name()},
        LongPathCase{"247_units_with_nul", drive_path(246), u"", drive_path(246)},
        LongPathCase{"248_units_with_nul", drive_path(247), drive_path(247),
                     u"\\\\?\\" + drive_path(247)},
        LongPathCase{"relative", u"corvantix.db", u"C:\\cwd\\corvantix.db",
                     u"\\\\?\\C:\\cwd\\corvantix.db"},
        LongPathCase{"rooted_without_drive", u"\\foo", u"C:\\foo", u"\\\\?\\C:\\foo"},
        LongPathCase{"rooted_forward_slash", u"/foo", u"C:\\foo", u"\\\\?\\C:\\foo"},
        LongPathCase{"drive_relative", u"C:foo", u"C:\\cwd\\foo", u"\\\\?\\C:\\cwd\\foo"},
        LongPathCase{"long_unc", u"\\\\srv\\share\\" + long_name(),
                     u"\\\\srv\\share\\" + long_name(), u"\\\\?\\UNC\\srv\\share\\" + long_name()},
        LongPathCase{"long_unc_forward_slashes", u"//srv/share/" + long_name(),
                     u"\\\\srv\\share\\" + long_name(), u"\\\\?\\UNC\\srv\\share\\" + long_name()},
        LongPathCase{"long_device", u"\\\\.\\C:\\" + long_name(), u"\\\\.\\C:\\" + long_name(),
                     u"\\\\?\\C:\\" + long_name()},
        LongPathCase{"long_drive_forward_slashes", u"C:/" + long_name(), u"C:\\" + long_name(),
                     u"\\\\?\\C:\\" + long_name()},
        LongPathCase{"absolute_already_verbatim", u"x", u"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},
        LongPathCase{"absolute_nt_form", u"x", u"\\??\\C:\\x", u"\\??\\C:\\x"},
        LongPathCase{"absolute_without_known_prefix", u"x", u"x:y", u"x:y"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Windows reads a path up to its first NUL, so "C:\a", NUL, "b" would name the different file
// "C:\a". The 301-unit path shows that the check also comes before the long-path handling.
TEST(LongPathFormFailures, NulInsidePathIsRefusedBeforeAnyCall) {
  for (const auto& path : {u"C:\\a\0b"s, u"\0"s, u"rel\0"s, drive_path(300) + u'\0'}) {
    FakeOsFileApi api;
    auto formed = long_path_form(api, path);
    ASSERT_TRUE(std::holds_alternative<DeleteFailure>(formed));
    // No system call has failed at this point, so the failure carries no code.
    EXPECT_EQ(std::get<DeleteFailure>(formed), DeleteFailure{std::nullopt});
    EXPECT_THAT(api.calls, IsEmpty());
  }
}

TEST(LongPathFormFailures, FullPathNameErrorFailsTheDeletionWithItsCode) {
  FakeOsFileApi api;
  api.full_path = [](std::u16string_view) -> std::variant<std::u16string, std::uint32_t> {
    // The second alternative of the variant is an error code rather than a path.
    return std::uint32_t{206};
  };

  EXPECT_EQ(delete_file(api, u"relative"), DeleteFailure{206});
  EXPECT_THAT(api.calls, ElementsAre("GetFullPathNameW"));
}

// --- delete_file and its access-denied retry ------------------------------

TEST(DeleteFile, SuccessNeedsOneCall) {
  FakeOsFileApi api;
  // A short absolute drive path needs no GetFullPathNameW, which is why DeleteFileW is the only
  // call.
  api.add(u"C:\\d\\corvantix.db");
  EXPECT_EQ(delete_file(api, u"C:\\d\\corvantix.db"), std::nullopt);
  EXPECT_THAT(api.calls, ElementsAre("DeleteFileW"));
  EXPECT_THAT(api.remaining(), IsEmpty());
}

TEST(DeleteFile, NulRefusalReachesNoDeleteCall) {
  FakeOsFileApi api;
  EXPECT_EQ(delete_file(api, u"C:\\d\0x"s), DeleteFailure{std::nullopt});
  EXPECT_THAT(api.calls, IsEmpty());
}

TEST(DeleteFile, AccessDeniedIsRetriedThroughPosixDisposition) {
  FakeOsFileApi api;
  // The file is stored under the resolved verbatim path, because that is the name both DeleteFileW
  // and CreateFileW must use for it.
  api.add(u"\\\\?\\C:\\cwd\\corvantix.db", FakeFile::read_only());

  EXPECT_EQ(delete_file(api, u"corvantix.db"), std::nullopt);
  EXPECT_THAT(api.remaining(), IsEmpty());

  EXPECT_THAT(api.calls, ElementsAre("GetFullPathNameW", "DeleteFileW", "CreateFileW",
                                     "SetFileInformationByHandle", "CloseHandle"));
  ASSERT_EQ(api.creates.size(), 1u);
  const auto& open = api.creates[0];
  EXPECT_EQ(open.path, u"\\\\?\\C:\\cwd\\corvantix.db");  // the same string DeleteFileW got
  EXPECT_EQ(open.access, 0x00010000u);                    // DELETE
  EXPECT_EQ(open.share, 0x7u);                            // READ | WRITE | DELETE
  EXPECT_EQ(open.creation, 3u);                           // OPEN_EXISTING
  // Opening the reparse point itself makes the retry delete a link and not the file it leads to.
  EXPECT_EQ(open.flags, 0x00200000u);                     // FILE_FLAG_OPEN_REPARSE_POINT alone
  ASSERT_EQ(api.set_infos.size(), 1u);
  EXPECT_EQ(api.set_infos[0].handle, FakeOsFileApi::handle_value());
  EXPECT_EQ(api.set_infos[0].info_class, 21u);  // FileDispositionInfoEx
  // 0x13 is 0x01 | 0x02 | 0x10. The last bit is what lets the retry remove a file whose read-only
  // attribute made DeleteFileW refuse.
  EXPECT_EQ(api.set_infos[0].flags, 0x13u);     // DELETE | POSIX_SEMANTICS | IGNORE_READONLY
  EXPECT_THAT(api.closed, ElementsAre(FakeOsFileApi::handle_value()));
}

// The caller sees 5 from DeleteFileW even when the retry fails with 32 or 87, since the retry is
// only a second way to the same end. In the last case the open succeeded, so the handle must be
// closed although setting the disposition failed. The file remains each time.
TEST(DeleteFile, FailedRetryReportsTheFirstAccessDenied) {
  struct Case {
    std::optional<std::uint32_t> create_error;
    std::optional<std::uint32_t> set_info_error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {32, std::nullopt, {"DeleteFileW", "CreateFileW"}},
      {5, std::nullopt, {"DeleteFileW", "CreateFileW"}},
      {std::nullopt,
       87,
       {"DeleteFileW", "CreateFileW", "SetFileInformationByHandle", "CloseHandle"}},
  };
  for (const auto& c : cases) {
    FakeOsFileApi api;
    api.add(u"C:\\d\\f", FakeFile::read_only());
    api.create_error = c.create_error;
    api.set_info_error = c.set_info_error;

    EXPECT_EQ(delete_file(api, u"C:\\d\\f"), DeleteFailure{5});
    EXPECT_EQ(api.calls, c.calls);
    EXPECT_THAT(api.remaining(), ElementsAre(u"C:\\d\\f"));
  }
}

TEST(DeleteFile, OtherCodesAreNotRetried) {
  // Only the plain code 5 leads to the retry. 0x80070005 has 5 in its low 16 bits but must be
  // compared as a whole, so it is returned unchanged like the rest.
  for (std::uint32_t code : {2u, 3u, 32u, 87u, 1224u, 0x80070005u}) {
    FakeOsFileApi api;
    api.add(u"C:\\d\\f", FakeFile::refused(code));
    EXPECT_EQ(delete_file(api, u"C:\\d\\f"), DeleteFailure{code});
    EXPECT_THAT(api.calls, ElementsAre("DeleteFileW"));
  }
}

// --- system_message / os_error_text ---------------------------------------

void* const NTDLL = reinterpret_cast<void*>(std::uintptr_t{0x7FF0000});

TEST(SystemMessage, AsksTheSystemTableWithAZeroedBuffer) {
  FakeOsFileApi api;
  api.message = u"The system cannot find the file specified.\r\n";
  // NTDLL is available here, so the empty module_names below proves that code 2 never asks for it.
  api.ntdll = NTDLL;

  EXPECT_EQ(system_message(api, 2), "The system cannot find the file specified.");

  EXPECT_THAT(api.module_names, IsEmpty());
  ASSERT_EQ(api.formats.size(), 1u);
  const auto& call = api.formats[0];
  EXPECT_EQ(call.flags, 0x1200u);
  EXPECT_EQ(call.module, nullptr);
  EXPECT_EQ(call.code, 2u);
  EXPECT_EQ(call.language, 0u);
  EXPECT_EQ(call.size, 2048u);
  EXPECT_TRUE(call.buffer_zeroed);
}

// The facility bit is 0x10000000: 0xD0000034 without it is 0xC0000034. The flags grow by 0x800,
// from 0x1200 to 0x1A00, together with the module handle.
TEST(SystemMessage, FacilityBitLooksInNtdllWithTheBitCleared) {
  FakeOsFileApi api;
  api.ntdll = NTDLL;

  system_message(api, 0xD0000034u);

  EXPECT_THAT(api.module_names, ElementsAre(u"NTDLL.DLL"));
  ASSERT_EQ(api.formats.size(), 1u);
  EXPECT_EQ(api.formats[0].flags, 0x1A00u);
  EXPECT_EQ(api.formats[0].module, NTDLL);
  EXPECT_EQ(api.formats[0].code, 0xC0000034u);
}

// The bit is cleared only once a module handle is in hand. With the lookup returning null, the
// code, flags and null module must stay as for an ordinary system code.
TEST(SystemMessage, FacilityBitWithoutNtdllKeepsTheSystemTableAndTheCode) {
  FakeOsFileApi api;

  system_message(api, 0xD0000034u);

  EXPECT_THAT(api.module_names, ElementsAre(u"NTDLL.DLL"));
  ASSERT_EQ(api.formats.size(), 1u);
  EXPECT_EQ(api.formats[0].flags, 0x1200u);
  EXPECT_EQ(api.formats[0].module, nullptr);
  EXPECT_EQ(api.formats[0].code, 0xD0000034u);
}

// Codes at or above 0x80000000 print as negative numbers: 0x80070005 is 2147942405, less
// 4294967296 gives -2147024891. The same holds for the error FormatMessageW itself reports.
TEST(SystemMessage, FallbackTextsUseSignedDecimals) {
  struct Case {
    std::uint32_t code;
    void* ntdll;
    std::uint32_t last_error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {317, nullptr, 15100, "OS Error 317 (FormatMessageW() returned error 15100)"},
      {0x80070005u, nullptr, 317, "OS Error -2147024891 (FormatMessageW() returned error 317)"},
      {1, nullptr, 0x80004005u, "OS Error 1 (FormatMessageW() returned error -2147467259)"},
      // The NTDLL lookup cleared the facility bit: the cleared code is shown.
      {0x10000123u, NTDLL, 317, "OS Error 291 (FormatMessageW() returned error 317)"},
      {0x10000123u, nullptr, 317, "OS Error 268435747 (FormatMessageW() returned error 317)"},
  };
  for (const auto& c : cases) {
    FakeOsFileApi api;
    api.ntdll = c.ntdll;
    api.format_error = c.last_error;
    EXPECT_EQ(system_message(api, c.code), c.expected);
  }
}

// An unpaired surrogate rejects the whole message instead of being replaced inside it, wherever it
// stands.
TEST(SystemMessage, UnpairedSurrogateGivesTheInvalidUtf16Text) {
  for (const auto& message : {u"Bad \xD800 text\r\n"s, u"Bad \xDC00"s, u"ends high\xD83D"s}) {
    FakeOsFileApi api;
    api.message = message;
    EXPECT_EQ(system_message(api, 5), "OS Error 5 (FormatMessageW() returned invalid UTF-16)");
  }
  FakeOsFileApi api;
  api.ntdll = NTDLL;
  api.message = u"\xDFFF";
  // With NTDLL present the facility bit is gone from the text as well, so it shows 5 and not
  // 268435461.
  EXPECT_EQ(system_message(api, 0x10000005u),
            "OS Error 5 (FormatMessageW() returned invalid UTF-16)");
}

// White space inside or in front of the text stays, and a message of nothing else becomes empty.
// The set is Unicode White_Space, wider than the ASCII blanks.
TEST(SystemMessage, StripsTrailingWhiteSpaceOnly) {
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {u"Access is denied.\r\n", "Access is denied."},
      {u"Access  is\tdenied. \r\n", "Access  is\tdenied."},
      {u"x\t\n\v\f\r \x85\xA0\x1680\x2000\x2005\x200A\x2028\x2029\x202F\x205F\x3000", "x"},
      {u" lead kept", " lead kept"},
      {u"zero width\x200B", "zero width\u200B"},  // U+200B is not White_Space
      {u"pair \xD83D\xDE00\r\n", "pair \U0001F600"},
      {u"\r\n", ""},
  };
  for (const auto& [message, expected] : cases) {
    FakeOsFileApi api;
    api.message = message;
    EXPECT_EQ(system_message(api, 5), expected);
  }
}

TEST(OsErrorText, FramesTheMessageWithTheCodeAsReported) {
  FakeOsFileApi api;
  api.message = u"Access is denied.\r\n";
  EXPECT_EQ(os_error_text(api, 5), "Access is denied. (os error 5)");
  EXPECT_EQ(os_error_text(api, 0x80070005u), "Access is denied. (os error -2147024891)");

  FakeOsFileApi failing;
  failing.ntdll = NTDLL;
  failing.format_error = 317;
  // The two numbers differ on purpose: system_message shows the cleared code, 0x123 or 291, while
  // the suffix keeps the caller's 0x10000123, or 268435747.
  EXPECT_EQ(os_error_text(failing, 0x10000123u),
            "OS Error 291 (FormatMessageW() returned error 317) (os error 268435747)");
  // Without the facility bit nothing is cleared, so both places show 1234.
  EXPECT_EQ(os_error_text(failing, 1234),
            "OS Error 1234 (FormatMessageW() returned error 317) (os error 1234)");
}

}  // namespace
}  // namespace fr

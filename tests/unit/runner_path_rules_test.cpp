/*
 * Checks the rules for paths and arguments that the runner takes from an app's command line. Two
 * of the tests call the rule functions directly with tables of spellings: path_problem and
 * report_name_problem answer nullopt when there is nothing to object to, while long_form,
 * ordinary_form and quote_argument return the text to use. The test between them drives a whole
 * run through the fakes, to show which spelling reaches the file system, the process start and the
 * app's own arguments.
 */
#include <gtest/gtest.h>

#include "runner_fixture.h"

namespace fr::runner {
namespace {

TEST(RunnerPaths, EachPathNamesOneFile) {
  // The near misses count as much as the plain paths: nul1, com10, lpt without a digit and conin
  // without its dollar sign are ordinary names, so a device check by prefix would refuse too much.
  const std::u16string_view accepted[] = {
      u"C:\\Users\\Zoë\\AppData\\Local\\Corvantix\\reset report.txt",
      u"\\\\server\\share\\r.txt",
      u"\\\\?\\C:\\a\\r.txt",
      u"\\\\?\\UNC\\server\\share\\r.txt",
      u"C:\\a.b\\.r",
      u"C:\\console\\nul1\\com10\\lpt\\conin",
      u"C:/a/r.txt",
  };
  for (const std::u16string_view path : accepted) {
    EXPECT_EQ(path_problem(path), std::nullopt) << utf16_to_utf8_lossy(path);
  }
  const std::u16string_view refused[] = {
      // Windows drops a trailing dot or space: "dot.\r.txt" would be "dot\r.txt".
      u"C:\\dot.\\r.txt",
      u"C:\\a\\r.txt.",
      u"C:\\a \\r.txt",
      u"C:\\a\\.\\r.txt",
      u"C:\\a\\..\\r.txt",
      u"\\\\?\\C:\\a\\..\\r.txt",
      u"C:\\a\\\\r.txt",
      u"C:\\a\\",
      // Devices, with an extension, in any case, with superscript digits.
      u"C:\\a\\nul",
      u"C:\\a\\NUL.txt",
      u"C:\\a\\nul .txt",
      u"C:\\a\\Con",
      u"C:\\aux\\r.txt",
      u"C:\\a\\prn.log",
      u"C:\\a\\COM0",
      u"C:\\a\\com9.x",
      u"C:\\a\\lpt1",
      u"C:\\a\\LPT\u00B9",
      u"C:\\a\\com\u00B2.txt",
      u"C:\\a\\com\u00B3",
      u"C:\\a\\conin$",
      u"C:\\a\\CONOUT$.txt",
      u"\\\\server\\nul\\r.txt",
      // Streams and other namespaces.
      u"C:\\a\\r.txt:stream",
      u"C:\\a\\r.txt::$DATA",
      u"\\\\.\\C:\\r.txt",
      u"\\??\\C:\\r.txt",
      u"\\\\?\\GLOBALROOT\\Device\\r.txt",
      u"\\\\?\\Volume{1}\\r.txt",
      u"\\\\?\\C:\\a/r.txt",
      u"\\\\.\\pipe\\x",
      u"r.txt",
      u"\\r.txt",
      u"C:r.txt",
  };
  for (const std::u16string_view path : refused) {
    EXPECT_NE(path_problem(path), std::nullopt) << utf16_to_utf8_lossy(path);
  }
  // Only the prefix is taken off: \\?\UNC\s\h\a becomes \\s\h\a, and a path without a prefix comes
  // back unchanged.
  EXPECT_EQ(ordinary_form(u"\\\\?\\C:\\a"), u"C:\\a");
  EXPECT_EQ(ordinary_form(u"\\\\?\\UNC\\s\\h\\a"), u"\\\\s\\h\\a");
  EXPECT_EQ(ordinary_form(u"C:\\a"), u"C:\\a");
  // What a report may never overwrite, whether or not it is there.
  for (const std::u16string_view name : LOCAL_FILE_NAMES) {
    EXPECT_NE(report_name_problem(u"C:\\x\\" + std::u16string(name)), std::nullopt);
  }
  EXPECT_NE(report_name_problem(u"C:\\x\\Corvantix.DB"), std::nullopt);
  EXPECT_NE(report_name_problem(u"C:\\x\\a.EXE"), std::nullopt);
  EXPECT_NE(report_name_problem(u"C:\\x\\a.dll"), std::nullopt);
  EXPECT_EQ(report_name_problem(u"C:\\x\\corvantix.db.txt"), std::nullopt);
  EXPECT_EQ(report_name_problem(u"C:\\x\\exe"), std::nullopt);
}

TEST(RunnerPaths, TheAppGetsBackThePathItGaveNamingTheFileWritten) {
  auto r = Runner::copy(
      u"--reset --after-pid 77 --restart \\\\?\\C:\\app\\app.exe --report "
      u"\\\\?\\C:\\Users\\Zo\u00EB\\r.txt");
  r.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  EXPECT_EQ(r.run(), 0);
  EXPECT_TRUE(r.api.written.contains(u"\\\\?\\C:\\Users\\Zo\u00EB\\r.txt"));
  // The exe is started by its ordinary form, while the app's command line repeats the prefixed
  // spelling it passed in.
  EXPECT_EQ(r.api.app_exe, u"C:\\app\\app.exe");
  EXPECT_EQ(r.api.app_line,
            u"\"\\\\?\\C:\\app\\app.exe\" --factory-reset-outcome=completed "
            u"--factory-reset-report=\\\\?\\C:\\Users\\Zo\u00EB\\r.txt");
}

TEST(RunnerPaths, LongFormAndQuoting) {
  // The prefix switches off Windows' own clean-up of a path, so long_form adds it just where the
  // text already names the same file without that clean-up.
  const std::pair<std::u16string_view, std::u16string_view> long_forms[] = {
      {u"C:\\a b\\c", u"\\\\?\\C:\\a b\\c"},
      {u"\\\\server\\share\\c", u"\\\\?\\UNC\\server\\share\\c"},
      {u"\\\\?\\C:\\c", u"\\\\?\\C:\\c"},
      // Windows would normalize these; "\\?\" would not.
      {u"C:\\a\\..\\c", u"C:\\a\\..\\c"},
      {u"C:/a/c", u"C:/a/c"},
      {u"C:\\a\\c.", u"C:\\a\\c."},
      {u"relative\\c", u"relative\\c"},
  };
  for (const auto& [path, expected] : long_forms) {
    EXPECT_EQ(long_form(path), expected);
  }
  const std::pair<std::u16string_view, std::u16string_view> quoted[] = {
      {u"plain", u"plain"},
      {u"", u"\"\""},
      {u"--factory-reset-report=C:\\a b\\r.txt", u"\"--factory-reset-report=C:\\a b\\r.txt\""},
      {u"C:\\a b\\", u"\"C:\\a b\\\\\""},
      {u"say \"hi\\\"", u"\"say \\\"hi\\\\\\\"\""},
  };
  for (const auto& [argument, expected] : quoted) {
    EXPECT_EQ(quote_argument(argument), expected);
  }
}

}  // namespace
}  // namespace fr::runner

#include <gtest/gtest.h>

#include "runner_fixture.h"

namespace fr::runner {
namespace {

// The lock in the user's local app-data folder, as the fake's environment names it.
const std::u16string LOCK =
    u"\\\\?\\C:\\Users\\Zoë\\AppData\\Local\\com.corvantix.desktop.factory-reset.lock";

TEST(RunnerLock, OneResetOfTheUsersAppAtATimeHeldToTheEnd) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> errors;  // each open of the lock in turn, then it opens
    std::optional<std::u16string> folder;
    std::string holder;
    int status;
    std::string line;  // the refusal; empty: the run goes ahead
  };
  const std::string under_way = "reset under way: another reset of this user's app is running";
  const std::string cannot = "not started: cannot open the lock file ";
  const std::string shown =
      "C:\\Users\\Zoë\\AppData\\Local\\com.corvantix.desktop.factory-reset.lock";
  const std::vector<std::uint32_t> held(12, WIN32_ERROR_SHARING_VIOLATION);
  const Case cases[] = {
      {"free", {}, std::nullopt, "", 0, ""},
      // An app's start-up check holds it for a moment; a holder's file going as it closes.
      {"held for a moment", {32, 32, 32}, std::nullopt, "", 0, ""},
      {"delete pending", {5}, std::nullopt, "", 0, ""},
      {"held by another reset", held, std::nullopt, "777", RESET_UNDER_WAY_STATUS,
       under_way + " (pid 777)"},
      {"its pid unreadable", held, std::nullopt, "", RESET_UNDER_WAY_STATUS, under_way},
      {"a read-only leftover", std::vector<std::uint32_t>(12, 5), std::nullopt, "", 2,
       cannot + shown + ": " + os_text(5)},
      {"a folder's own error", {3}, std::nullopt, "", 2, cannot + shown + ": " + os_text(3)},
      {"no LOCALAPPDATA",
       {},
       u"",
       "",
       2,
       cannot + "%LOCALAPPDATA%\\com.corvantix.desktop.factory-reset.lock: " + os_text(203)},
      {"a relative LOCALAPPDATA",
       {},
       u"Local",
       "",
       2,
       cannot + "Local\\com.corvantix.desktop.factory-reset.lock: " + os_text(161)},
  };
  for (const bool hand_off : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (hand_off ? " in a hand-off" : " in place"));
      Runner runner(u"--reset --report " + quoted(REPORT) +
                    (hand_off ? u" --after-pid 77 --restart " + quoted(APP) : u""));
      if (hand_off) {
        runner.as_copy();
      }
      runner.api.lock_errors = c.errors;
      runner.api.lock_holder = c.holder;
      if (c.folder) {
        if (c.folder->empty()) {
          runner.api.environment.erase(u"LOCALAPPDATA");
        } else {
          runner.api.environment[u"LOCALAPPDATA"] = *c.folder;
        }
      }
      runner.api.written[std::u16string(LONG_REPORT)] = "outcome: failed\n";
      runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
      EXPECT_EQ(runner.run(), c.status);
      if (!c.line.empty()) {
        // Before "ready", and before anything is run, created or removed.
        EXPECT_EQ(runner.api.output, c.line + "\n");
        EXPECT_FALSE(runner.ran("create file") || runner.ran("run tool") ||
                     runner.ran("start app"));
        EXPECT_EQ(runner.report(), "outcome: failed\n");
        EXPECT_TRUE(runner.files.deleted.empty());
        if (c.status == RESET_UNDER_WAY_STATUS) {
          EXPECT_GE(runner.api.tick - 1000, LOCK_RETRY_MS) << "tried again for a while";
        }
        continue;
      }
      EXPECT_EQ(runner.api.lock_path, LOCK);
      EXPECT_TRUE(report_keys(runner.report())["outcome"] == "completed");
      // It held the lock from before "ready" to the last step, and wrote its pid.
      const auto& calls = runner.api.calls;
      const auto opened = std::find(calls.rbegin(), calls.rend(), "open lock").base() - 1;
      ASSERT_NE(opened, calls.end());
      EXPECT_EQ(*std::next(opened), "write file");
      EXPECT_LT(opened, std::find(calls.begin(), calls.end(), "create file"));
      EXPECT_EQ(calls.back(), "close file");
      EXPECT_LT(std::find(calls.begin(), calls.end(), hand_off ? "start app" : "move file"),
                calls.end() - 1);
      EXPECT_FALSE(runner.api.written.contains(LOCK)) << "gone with its handle";
    }
  }
  // The pid the others read.
  Runner runner(u"-n");
  runner.api.tool = {0, false, 0, folder_line() + std::string(DRY_RUN_NOTICE) + "\n"};
  runner.api.when_tool_runs = [&] { EXPECT_EQ(runner.api.written[LOCK], "4321"); };
  EXPECT_EQ(runner.run(), 0);
}

}  // namespace
}  // namespace fr::runner

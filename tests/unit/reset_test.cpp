/*
 * Exercises the deletion of a single file, of the tool's local files and the full reset with its
 * credentials, all over fakes instead of the real system. Both fakes write a line to one shared
 * journal before passing the call to their base, so a test can compare the exact sequence of
 * attempts across the two kinds. The file fake also keeps what was removed and what remains, which
 * separates attempts from effects. The file fake is handed to the code under test as an argument,
 * while the credential fake is installed through a scoped object for the life of the fixture.
 */
#include "reset/reset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "credentials/credentials.h"
#include "fakes/fake_credential_store.h"
#include "fakes/fake_os_file_api.h"
#include "os_file/os_file.h"
#include "unicode/utf.h"

namespace fr {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using namespace std::string_literals;

const Path APP_DIR = u"C:\\Users\\Example\\AppData\\Roaming\\com.corvantix.desktop";

// Deletions of files and credentials write one journal, so their relative order shows.
struct JournalingFiles : FakeOsFileApi {
  // The journal is held by reference and must outlive the fake. A line is written before the base
  // answers, so refused deletions and absent files show up as well as successful ones.
  explicit JournalingFiles(std::vector<std::string>& journal) : journal_(journal) {}
  std::optional<std::uint32_t> delete_file(const char16_t* path) override {
    journal_.push_back("file " + utf16_to_utf8_lossy(path));
    return FakeOsFileApi::delete_file(path);
  }
  std::vector<std::string>& journal_;
};

struct JournalingCredentials : fakes::FakeCredentialStore {
  explicit JournalingCredentials(std::vector<std::string>& journal) : journal_(journal) {}
  std::optional<std::uint32_t> cred_delete(const char16_t* target, std::uint32_t type,
                                           std::uint32_t flags) override {
    journal_.push_back("credential " + utf16_to_utf8_lossy(target));
    return FakeCredentialStore::cred_delete(target, type, flags);
  }
  std::vector<std::string>& journal_;
};

class ResetTest : public ::testing::Test {
 protected:
  // The order of these members matters: both fakes bind a reference to the journal, and the scoped
  // object takes the credential fake, so each must be built after what it uses and destroyed
  // before it.
  std::vector<std::string> journal;
  JournalingFiles files{journal};
  JournalingCredentials credentials{journal};
  fakes::ScopedCredentialStore use_credentials{credentials};

  // The local files under `dir`, in the reset's order.
  static std::vector<Path> local_paths(const Path& dir = APP_DIR) {
    // Built from LOCAL_FILE_NAMES, so the tests that use it follow a change of that list; one test
    // below writes the names out instead, to pin them.
    std::vector<Path> paths;
    for (const auto name : LOCAL_FILE_NAMES) {
      paths.push_back(join_path(dir, name));
    }
    return paths;
  }
  void seed_local_files() {
    for (const auto& path : local_paths()) {
      files.add(path);
    }
  }
  // The journal lines of DeleteFileW calls for `paths`.
  static std::vector<std::string> attempts(const std::vector<Path>& paths) {
    std::vector<std::string> lines;
    for (const auto& path : paths) {
      // The prefix must match the one JournalingFiles writes, or the comparison with the journal
      // fails.
      lines.push_back("file " + utf16_to_utf8_lossy(path));
    }
    return lines;
  }
  // A count below four gives the journal of a run that stopped early: 3 stands for the first three
  // attempts, the failing one included. It must not exceed 4, or the range would run past the end
  // of the list.
  static std::vector<std::string> expected_credentials(std::size_t count = 4) {
    const std::vector<std::string> all = {"credential openai_api_key.com.corvantix.desktop",
                                          "credential claude_api_key.com.corvantix.desktop",
                                          "credential grok_api_key.com.corvantix.desktop",
                                          "credential hf_token.com.corvantix.desktop"};
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)};
  }
  static std::vector<std::string> concat(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

// --- remove_file_if_exists -------------------------------------------------

TEST_F(ResetTest, NotFoundCodesCountAsRemoved) {
  for (std::uint32_t code : {2u, 3u, 15u, 53u, 67u}) {
    // No file was added, so the fake answers the deletion with this code.
    files.absent_code = code;
    EXPECT_EQ(remove_file_if_exists(files, u"C:\\d\\f"), std::nullopt) << code;
  }
}

TEST_F(ResetTest, OtherCodesFailWithTheirOsErrorText) {
  // The trailing line break must be gone from the expected error, where the code follows the text
  // after one space.
  files.message = u"Refused.\r\n";
  // The last code does not fit a signed 32-bit number and is shown as a negative one: 0x80070002
  // becomes -2147024894.
  for (std::uint32_t code : {5u, 32u, 1u, 0x80070002u}) {
    files.add(u"C:\\d\\f", FakeFile::refused(code));  // 5: a folder, which the retry cannot open
    EXPECT_EQ(
        remove_file_if_exists(files, u"C:\\d\\f"),
        ResetError{"Refused. (os error " + std::to_string(static_cast<std::int32_t>(code)) + ")"});
  }
}

// Every code is tried, so a code slipped into the not-found list by mistake
// (say 123, ERROR_INVALID_NAME) cannot turn a failed deletion into success.
TEST_F(ResetTest, OnlyTheFiveNotFoundCodesCountAsRemoved) {
  const std::vector<std::uint32_t> not_found = {2, 3, 15, 53, 67};
  std::vector<std::uint32_t> codes;
  // Code 0 is in the range too: a refused deletion that carries 0 still has to count as a failure.
  for (std::uint32_t code = 0; code <= 20000; ++code) {
    codes.push_back(code);
  }
  // Above the 16-bit range: a code that only matches after truncation, NTSTATUS
  // and HRESULT forms of "not found", and the extremes.
  for (std::uint32_t code : {65536u + 2u, 65536u + 3u, 0x7FFFFFFFu, 0x80000000u, 0x80070002u,
                             0x80070003u, 0xC0000034u, 0xC000003Au, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    codes.push_back(code);
  }

  // Wrong codes are gathered and checked once, so a failure prints the list of them instead of one
  // message per code.
  std::vector<std::uint32_t> wrong;
  for (std::uint32_t code : codes) {
    // A fresh fake for each code keeps the state of one deletion from reaching the next.
    FakeOsFileApi api;
    api.add(u"C:\\d\\f", FakeFile::refused(code));  // after 5 the retry is refused as well
    const bool removed = !remove_file_if_exists(api, u"C:\\d\\f").has_value();
    const bool expected = std::find(not_found.begin(), not_found.end(), code) != not_found.end();
    if (removed != expected) {
      wrong.push_back(code);
    }
  }
  EXPECT_THAT(wrong, ElementsAre());
}

TEST_F(ResetTest, NulInPathFailsWithTheRefusalText) {
  // The s suffix gives a string of full length with the NUL inside. A plain literal would be read
  // up to the NUL and name the path C:\d instead.
  EXPECT_EQ(remove_file_if_exists(files, u"C:\\d\0f"s),
            ResetError{"strings passed to WinAPI cannot contain NULs"});
}

// --- run_factory_reset -----------------------------------------------------

TEST_F(ResetTest, RemovesTheLocalFilesInOrderThenTheCredentials) {
  seed_local_files();
  files.add(APP_DIR + u"\\settings.json");  // not the tool's to remove
  // Two of the four credentials exist, yet the journal below must show four attempts and the reset
  // must succeed: a missing credential is no failure.
  credentials.generic_targets = {u"openai_api_key.com.corvantix.desktop",
                                 u"hf_token.com.corvantix.desktop"};

  EXPECT_EQ(run_factory_reset(files, APP_DIR), std::nullopt);

  const std::u16string dir = APP_DIR + u"\\";
  EXPECT_THAT(files.removed,
              ElementsAre(dir + u"corvantix.db", dir + u"corvantix.db-wal",
                          dir + u"corvantix.db-shm", dir + u"premium_session_v1.json"))
      << "the order written out here is the line of LOCAL_FILE_NAMES in src/reset/reset.h: "
         "after a change there, write the new order here";
  EXPECT_THAT(files.remaining(), ElementsAre(dir + u"settings.json"));
  EXPECT_EQ(journal, concat(attempts(local_paths()), expected_credentials()));
  EXPECT_THAT(credentials.generic_targets, ElementsAre());
}

TEST_F(ResetTest, AbsentFilesDoNotSkipLaterSteps) {
  // 2: the folder is there, the files are not; 3: the folder is missing too.
  for (const std::uint32_t code : {2u, 3u}) {
    journal.clear();
    files.absent_code = code;
    // Just the second file exists, so the run meets an absent file both before and after one that
    // it really removes.
    files.add(local_paths()[1]);

    EXPECT_EQ(run_factory_reset(files, APP_DIR), std::nullopt) << code;

    EXPECT_THAT(files.removed, ElementsAre(local_paths()[1]));
    files.removed.clear();
    EXPECT_EQ(journal, concat(attempts(local_paths()), expected_credentials())) << code;
  }
}

TEST_F(ResetTest, ReadOnlyDatabaseIsRemovedAndTheResetGoesOn) {
  seed_local_files();
  // Adding the path again replaces the seeded entry with a read-only one.
  files.add(local_paths().front(), FakeFile::read_only());

  EXPECT_EQ(run_factory_reset(files, APP_DIR), std::nullopt);

  EXPECT_EQ(files.removed, local_paths());
  EXPECT_THAT(files.remaining(), ElementsAre());
  // The database has a single line here although it was read-only, so its removal does not go
  // through a second delete_file call.
  EXPECT_EQ(journal, concat(attempts(local_paths()), expected_credentials()));
}

TEST_F(ResetTest, FirstFailureStopsEverythingAfterIt) {
  struct Case {
    FakeFile file;
    std::uint32_t code;  // in the error text
  };
  const Case cases[] = {
      {FakeFile::held(), 32},
      {FakeFile::refused(1), 1},
      {FakeFile::refused(5), 5},  // a folder in the file's place
  };
  const std::vector<Path> all = local_paths();
  for (std::size_t failing = 0; failing < all.size(); ++failing) {
    for (const Case& c : cases) {
      SCOPED_TRACE(utf16_to_utf8_lossy(all[failing]) + " answers " + std::to_string(c.code));
      // All state of the fake is put back by hand, because one fixture serves the whole grid of
      // files and failures.
      journal.clear();
      files.files.clear();
      files.removed.clear();
      seed_local_files();
      files.add(all[failing], c.file);
      files.message = u"Refused.\r\n";

      EXPECT_EQ(run_factory_reset(files, APP_DIR),
                ResetError{"Refused. (os error " + std::to_string(c.code) + ")"});

      // With failing = 2, the first two files are removed, the last two remain, and the journal
      // has three lines, the refused attempt being the third. No credential line may follow.
      const auto at = all.begin() + static_cast<std::ptrdiff_t>(failing);
      EXPECT_EQ(files.removed, std::vector<Path>(all.begin(), at));
      EXPECT_THAT(files.remaining(), UnorderedElementsAreArray(at, all.end()));
      EXPECT_EQ(journal, attempts(std::vector<Path>(all.begin(), at + 1)));
    }
  }
}

TEST_F(ResetTest, EachFileIsUnderTheFolderWhateverItsForm) {
  // A backslash is added just where the folder does not already end in a separator, and a forward
  // slash counts as one: C:\data/ stays as it is. The second member is the exact prefix expected
  // before each name.
  const std::vector<std::pair<Path, std::u16string>> cases = {
      {u"D:\\", u"D:\\"},
      {u"C:\\data\\", u"C:\\data\\"},
      {u"C:\\data/", u"C:\\data/"},
      {u"\\\\srv\\share\\com.corvantix.desktop", u"\\\\srv\\share\\com.corvantix.desktop\\"},
      {u"\\\\?\\C:\\data", u"\\\\?\\C:\\data\\"},
  };
  for (const auto& [app_dir, shown] : cases) {
    journal.clear();
    // No file is seeded, so the journal shows the paths that were tried, and absence still gives
    // success.
    EXPECT_EQ(remove_local_data(files, app_dir), std::nullopt);
    std::vector<Path> expected;
    for (const auto name : LOCAL_FILE_NAMES) {
      expected.push_back(shown + std::u16string(name));
    }
    EXPECT_EQ(journal, attempts(expected));
  }
}

TEST_F(ResetTest, CredentialFailureIsReturnedUnchanged) {
  seed_local_files();
  // The third credential fails, so the fourth must not be tried, while the local files are already
  // gone by then.
  credentials.fail_with[u"grok_api_key.com.corvantix.desktop"] = 1312;

  const auto outcome = run_factory_reset(files, APP_DIR);

  ASSERT_TRUE(outcome.has_value());
  EXPECT_THAT(files.remaining(), ElementsAre());
  EXPECT_EQ(journal, concat(attempts(local_paths()), expected_credentials(3)));
  // The fake goes on failing, so a direct call returns the error to compare with. It comes last
  // because it adds lines to the journal.
  EXPECT_EQ(outcome, remove_stored_credentials());
}

}  // namespace
}  // namespace fr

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
using ::testing::ElementsAreArray;
using namespace std::string_literals;

const Path APP_DIR = u"C:\\Users\\Example\\AppData\\Roaming\\com.corvantix.desktop";

// Files and credentials write one journal, so their relative order shows.
struct JournalingFiles : FakeOsFileApi {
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
  std::vector<std::string> journal;
  JournalingFiles files{journal};
  JournalingCredentials credentials{journal};
  fakes::ScopedCredentialStore use_credentials{credentials};

  std::vector<std::string> expected_files(const std::string& dir) {
    return {"file " + dir + "corvantix.db", "file " + dir + "corvantix.db-wal",
            "file " + dir + "corvantix.db-shm", "file " + dir + "premium_session_v1.json"};
  }
  static std::vector<std::string> expected_credentials() {
    return {"credential openai_api_key.com.corvantix.desktop",
            "credential claude_api_key.com.corvantix.desktop",
            "credential grok_api_key.com.corvantix.desktop",
            "credential hf_token.com.corvantix.desktop"};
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
    files.default_delete_code = code;
    EXPECT_EQ(remove_file_if_exists(files, u"C:\\d\\f"), std::nullopt) << code;
  }
}

TEST_F(ResetTest, OtherCodesFailWithTheirOsErrorText) {
  files.message = u"Refused.\r\n";
  files.create_error = 5;  // a folder: the retry cannot open it either
  for (std::uint32_t code : {5u, 32u, 1u, 0x80070002u}) {
    files.default_delete_code = code;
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
  for (std::uint32_t code = 0; code <= 20000; ++code) {
    codes.push_back(code);
  }
  // Above the 16-bit range: a code that only matches after truncation, NTSTATUS
  // and HRESULT forms of "not found", and the extremes.
  for (std::uint32_t code : {65536u + 2u, 65536u + 3u, 0x7FFFFFFFu, 0x80000000u, 0x80070002u,
                             0x80070003u, 0xC0000034u, 0xC000003Au, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    codes.push_back(code);
  }

  std::vector<std::uint32_t> wrong;
  for (std::uint32_t code : codes) {
    FakeOsFileApi api;
    api.default_delete_code = code;
    api.create_error = 5;  // the read-only retry after 5 fails as well
    const bool removed = !remove_file_if_exists(api, u"C:\\d\\f").has_value();
    const bool expected = std::find(not_found.begin(), not_found.end(), code) != not_found.end();
    if (removed != expected) {
      wrong.push_back(code);
    }
  }
  EXPECT_THAT(wrong, ElementsAre());
}

TEST_F(ResetTest, NulInPathFailsWithTheRefusalText) {
  files.default_delete_code = 2;
  EXPECT_EQ(remove_file_if_exists(files, u"C:\\d\0f"s),
            ResetError{"strings passed to WinAPI cannot contain NULs"});
}

// --- run_factory_reset -----------------------------------------------------

TEST_F(ResetTest, RemovesTheFourFilesInOrderThenTheCredentials) {
  credentials.generic_targets = {u"openai_api_key.com.corvantix.desktop",
                                 u"hf_token.com.corvantix.desktop"};

  EXPECT_EQ(run_factory_reset(files, APP_DIR), std::nullopt);

  EXPECT_EQ(journal,
            concat(expected_files("C:\\Users\\Example\\AppData\\Roaming\\com.corvantix.desktop\\"),
                   expected_credentials()));
}

TEST_F(ResetTest, AbsentFilesDoNotSkipLaterSteps) {
  // app_dir itself missing: the database gives 2, everything under a missing folder 3.
  files.default_delete_code = 3;
  files.delete_codes[APP_DIR + u"\\corvantix.db"] = 2;

  EXPECT_EQ(run_factory_reset(files, APP_DIR), std::nullopt);

  EXPECT_EQ(journal.size(), 8u);
}

TEST_F(ResetTest, ReadOnlyDatabaseIsRemovedAndTheResetGoesOn) {
  files.delete_codes[APP_DIR + u"\\corvantix.db"] = 5;

  EXPECT_EQ(run_factory_reset(files, APP_DIR), std::nullopt);

  EXPECT_EQ(files.set_infos.size(), 1u);
  EXPECT_EQ(journal.size(), 8u);
}

TEST_F(ResetTest, FirstFailureStopsEverythingAfterIt) {
  struct Case {
    std::u16string name;
    std::uint32_t code;
    std::size_t files_touched;
  };
  const std::vector<Case> cases = {
      {u"corvantix.db", 32, 1},
      {u"corvantix.db-wal", 32, 2},
      {u"corvantix.db-shm", 1, 3},
      {u"premium_session_v1.json", 5, 4},  // a folder in its place
  };
  const auto all = expected_files("C:\\Users\\Example\\AppData\\Roaming\\com.corvantix.desktop\\");
  for (const auto& c : cases) {
    journal.clear();
    files.delete_codes.clear();
    files.delete_codes[APP_DIR + u"\\" + c.name] = c.code;
    files.create_error = 5;
    files.message = u"Refused.\r\n";

    EXPECT_EQ(run_factory_reset(files, APP_DIR),
              ResetError{"Refused. (os error " + std::to_string(c.code) + ")"});
    EXPECT_THAT(
        journal,
        ElementsAreArray(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.files_touched)));
  }
}

TEST_F(ResetTest, SidecarsFollowTheDatabasePathWhateverTheFolderForm) {
  const std::vector<std::pair<Path, std::string>> cases = {
      {u"D:\\", "D:\\"},
      {u"C:\\data\\", "C:\\data\\"},
      {u"C:\\data/", "C:\\data/"},
      {u"\\\\srv\\share\\com.corvantix.desktop", "\\\\srv\\share\\com.corvantix.desktop\\"},
      {u"\\\\?\\C:\\data", "\\\\?\\C:\\data\\"},
  };
  for (const auto& [app_dir, shown] : cases) {
    journal.clear();
    EXPECT_EQ(remove_local_data(files, app_dir), std::nullopt);
    EXPECT_EQ(journal, expected_files(shown));
  }
}

TEST_F(ResetTest, CredentialFailureIsReturnedUnchanged) {
  credentials.fail_with[u"grok_api_key.com.corvantix.desktop"] = 1312;

  const auto outcome = run_factory_reset(files, APP_DIR);

  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(journal.size(), 4u + 3u);  // stopped at grok_api_key
  EXPECT_EQ(outcome, remove_stored_credentials());
}

}  // namespace
}  // namespace fr

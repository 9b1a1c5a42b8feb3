/*
 * Checks how stored credentials are opened, deleted and reported, against a fake store that
 * records calls and can be told to refuse a target. ScopedCredentialStore installs a fake for its
 * own lifetime, so it must exist before the call under test. Opening builds an entry from a
 * service and an account without touching the store; deleting checks the entry's attributes again,
 * then makes one store call. remove_stored_credentials does this for the application's four
 * accounts in a fixed order and stops at the first refusal. Errors are compared mostly through
 * their message texts.
 */
#include "credentials/credentials.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_credential_store.h"
#include "unicode/utf.h"

namespace fr {
namespace {

using fakes::FakeCredentialStore;
using fakes::ScopedCredentialStore;

// Each target is the account, a dot, then the service. The order is the one in which
// remove_stored_credentials deletes them; the tests compare call lists against it and use
// positions in it to pick the failing target, so reordering here breaks them.
const std::array<std::u16string, 4> APP_TARGETS = {
    u"openai_api_key.com.corvantix.desktop", u"claude_api_key.com.corvantix.desktop",
    u"grok_api_key.com.corvantix.desktop", u"hf_token.com.corvantix.desktop"};

// "ok", or the error's message: one readable value to compare.
std::string result_text(const std::optional<CredentialStoreError>& error) {
  return error ? credential_error_text(*error) : "ok";
}

// get_if gives null when the variant holds an entry, which is the "ok" case.
std::string open_text(std::string_view service, std::string_view account) {
  auto opened = open_credential_entry(service, account);
  const auto* error = std::get_if<CredentialStoreError>(&opened);
  return error ? credential_error_text(*error) : "ok";
}

// The count is of pieces, not bytes: a two-byte piece repeated 257 times is 514 bytes long.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += piece;
  }
  return out;
}

// Expected messages, spelled out in full so that a change of wording or limit fails a test. The
// length messages put the attribute's name in quotes; the one for an empty target does not.
const std::string USER_TOO_LONG = "Attribute 'user' is longer than platform limit of 513 chars";
const std::string TARGET_EMPTY = "Attribute target is invalid: cannot be empty";
const std::string TARGET_TOO_LONG =
    "Attribute 'target' is longer than platform limit of 32767 chars";
const std::string ALIAS_TOO_LONG =
    "Attribute 'target alias' is longer than platform limit of 256 chars";
const std::string COMMENT_TOO_LONG =
    "Attribute 'comment' is longer than platform limit of 256 chars";

class RemoveStoredCredentialsTest : public ::testing::Test {
 protected:
  // Declared before the scoped installer, so it is built first and destroyed last: the fake
  // outlives its installation.
  FakeCredentialStore store;
  ScopedCredentialStore scoped{store};
};

// A missing credential counts as success, so an empty store gives no error. Comparing the whole
// call list also fixes the order and rules out extra calls.
TEST_F(RemoveStoredCredentialsTest, NoneStoredSucceedsAfterOneGenericDeletePerAccount) {
  EXPECT_EQ(remove_stored_credentials(), std::nullopt);

  std::vector<FakeCredentialStore::Call> expected;
  for (const auto& target : APP_TARGETS) {
    expected.push_back({target, 1, 0});
  }
  EXPECT_EQ(store.calls, expected);
}

TEST_F(RemoveStoredCredentialsTest, DeletesWhatIsStoredLeavesLookalikesAndCanRunAgain) {
  // Near misses: the account alone, another service, a longer target and the service alone.
  // Deletion has to match the whole target, so all four must survive.
  const std::set<std::u16string> lookalikes = {u"claude_api_key", u"claude_api_key.other.service",
                                               u"hf_token.com.corvantix.desktop.old",
                                               u"com.corvantix.desktop"};
  store.generic_targets = lookalikes;
  store.generic_targets.insert(APP_TARGETS[1]);
  store.generic_targets.insert(APP_TARGETS[3]);

  EXPECT_EQ(remove_stored_credentials(), std::nullopt);
  EXPECT_EQ(store.generic_targets, lookalikes);

  EXPECT_EQ(remove_stored_credentials(), std::nullopt);
  EXPECT_EQ(store.generic_targets, lookalikes);
  // Four attempts in each of two runs. Attempts on missing targets are recorded as well, since
  // only two of the four were stored.
  EXPECT_EQ(store.deleted_calls.size(), 8u);
}

TEST_F(RemoveStoredCredentialsTest, FirstRefusalEndsTheStageAndKeepsTheRest) {
  struct Case {
    std::size_t failing;
    std::uint32_t code;
    std::string text;
  };
  // With failing = 2, targets 0 and 1 are deleted, 2 is tried and refused, and 3 is never tried,
  // so 2 and 3 remain stored.
  const Case cases[] = {
      {2, 5, "Platform secure storage failure: Windows error code 5"},
      {0, 1312, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {3, 87, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
      // A file's "not found" code means nothing special for a credential.
      {1, 2, "Platform secure storage failure: Windows error code 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new fake for each case, installed over the fixture's until the iteration ends, so no
    // deletion or scripted failure carries over.
    FakeCredentialStore fake;
    ScopedCredentialStore use_fake{fake};
    fake.generic_targets = {APP_TARGETS.begin(), APP_TARGETS.end()};
    fake.fail_with[APP_TARGETS[c.failing]] = c.code;

    EXPECT_EQ(remove_stored_credentials(), ResetError{c.text});
    // The extra 1 takes in the refused target, which was attempted.
    EXPECT_EQ(fake.deleted_calls, std::vector<std::u16string>(APP_TARGETS.begin(),
                                                              APP_TARGETS.begin() + c.failing + 1));
    // Starts at the refused target itself, because a refusal leaves it stored.
    EXPECT_EQ(fake.generic_targets,
              std::set<std::u16string>(APP_TARGETS.begin() + c.failing, APP_TARGETS.end()));
  }
}

#ifndef _WIN32
// The inner block is needed: its end destroys use_fake, so the second removal meets the default
// store, whose refusal of the first target ends the stage with code 50.
TEST(CredentialStoreChoice, HostDefaultRefusesEveryDeletion) {
  {
    FakeCredentialStore fake;
    ScopedCredentialStore use_fake{fake};
    EXPECT_EQ(remove_stored_credentials(), std::nullopt);
  }
  // Uninstalling the fake puts the default back.
  EXPECT_EQ(remove_stored_credentials(),
            ResetError{"Platform secure storage failure: Windows error code 50"});
}
#endif

TEST(OpenCredentialEntry, BuildsTheEntryWithoutContactingTheStore) {
  FakeCredentialStore store;
  ScopedCredentialStore scoped{store};

  const auto opened = open_credential_entry("com.corvantix.desktop", "hf_token");
  // The fields in order are user name, target, alias and comment. The alias starts out empty, and
  // the comment is a fixed text.
  const CredentialEntry expected{"hf_token", "hf_token.com.corvantix.desktop", "",
                                 std::string(CREDENTIAL_CLIENT_COMMENT)};
  ASSERT_TRUE(std::holds_alternative<CredentialEntry>(opened));
  EXPECT_EQ(std::get<CredentialEntry>(opened), expected);
  EXPECT_TRUE(store.calls.empty());
}

TEST(OpenCredentialEntry, AttributeChecks) {
  struct Case {
    std::string service;
    std::string account;
    std::string expected;
  };
  const std::string svc = "com.corvantix.desktop";
  // Limits are in UTF-8 bytes and inclusive. The target is account, dot and service, so a one-byte
  // account and a 32765-byte service make 1 + 1 + 32765 = 32767, which just fits; one more byte
  // fails.
  const Case cases[] = {
      {svc, repeat("u", 513), "ok"},
      {svc, repeat("u", 514), USER_TOO_LONG},
      {svc, repeat("\xC3\xA9", 257), USER_TOO_LONG},  // 257 characters, 514 bytes
      {repeat("s", 32765), "a", "ok"},                // target of 32767 bytes
      {repeat("s", 32766), "a", TARGET_TOO_LONG},
      {repeat("s", 40000), repeat("u", 600), USER_TOO_LONG},  // the user check comes first
  };
  for (const Case& c : cases) {
    // Labels a failure with the two sizes, as the strings themselves run to 40000 bytes.
    SCOPED_TRACE(::testing::PrintToString(c.account.size()) + " / " +
                 ::testing::PrintToString(c.service.size()));
    EXPECT_EQ(open_text(c.service, c.account), c.expected);
  }
}

// These entries are filled in directly and never pass through open_credential_entry, so the checks
// made by the deletion are the only ones they meet.
TEST(DeleteCredentialEntry, ChecksAttributesAgainBeforeTheStore) {
  const std::string comment(CREDENTIAL_CLIENT_COMMENT);
  struct Case {
    CredentialEntry entry;
    std::string expected;
  };
  // Each attribute is tried at its limit and one past it, except the multi-byte comment, where 86
  // three-byte characters make 258 bytes. The last four entries fix the order user, target, alias,
  // comment: each one mends the fault reported just before and leaves later ones in place.
  const Case cases[] = {
      {{"acct", "acct.svc", "", comment}, "ok"},
      {{repeat("u", 513), "t", "", comment}, "ok"},
      {{repeat("u", 514), "t", "", comment}, USER_TOO_LONG},
      {{"acct", "", "", comment}, TARGET_EMPTY},
      {{"acct", repeat("t", 32767), "", comment}, "ok"},
      {{"acct", repeat("t", 32768), "", comment}, TARGET_TOO_LONG},
      {{"acct", "t", repeat("a", 256), comment}, "ok"},
      {{"acct", "t", repeat("a", 257), comment}, ALIAS_TOO_LONG},
      {{"acct", "t", "", repeat("c", 256)}, "ok"},
      {{"acct", "t", "", repeat("c", 257)}, COMMENT_TOO_LONG},
      {{"acct", "t", "", repeat("\xE2\x82\xAC", 86)}, COMMENT_TOO_LONG},  // 258 bytes
      // Order: the first failing check wins.
      {{repeat("u", 514), "", repeat("a", 257), repeat("c", 257)}, USER_TOO_LONG},
      {{"acct", "", repeat("a", 257), repeat("c", 257)}, TARGET_EMPTY},
      {{"acct", repeat("t", 32768), repeat("a", 257), ""}, TARGET_TOO_LONG},
      {{"acct", "t", repeat("a", 257), repeat("c", 257)}, ALIAS_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected + " for user/target/alias/comment of " +
                 ::testing::PrintToString(c.entry.user_name.size()) + "/" +
                 ::testing::PrintToString(c.entry.target_name.size()) + "/" +
                 ::testing::PrintToString(c.entry.target_alias.size()) + "/" +
                 ::testing::PrintToString(c.entry.comment.size()) + " bytes");
    FakeCredentialStore store;
    ScopedCredentialStore scoped{store};
    // Stored so that an entry passing the checks is found and gives "ok"; otherwise it would end
    // as not found. The fake keeps its targets in UTF-16, hence the conversion.
    store.generic_targets.insert(utf8_to_utf16(c.entry.target_name));

    EXPECT_EQ(result_text(delete_credential_entry(c.entry)), c.expected);
    // A failed check never reaches the store.
    EXPECT_EQ(store.calls.size(), c.expected == "ok" ? 1u : 0u);
  }
}

// Code 1168 is an error at this level, whereas remove_stored_credentials treats a missing
// credential as success. Code 1312 means the store could not be reached, and the other codes here
// are plain failures.
TEST(DeleteCredentialEntry, ClassifiesTheStoresRefusal) {
  struct Case {
    std::uint32_t code;
    std::string expected;
  };
  const Case cases[] = {
      {1168, "No matching entry found in secure storage"},
      {1312, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {5, "Platform secure storage failure: Windows error code 5"},
      {2202, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
      {4294967295u, "Platform secure storage failure: Windows error code 4294967295"},
  };
  const CredentialEntry entry{"acct", "acct.svc", "", ""};
  for (const Case& c : cases) {
    FakeCredentialStore store;
    ScopedCredentialStore scoped{store};
    store.generic_targets.insert(u"acct.svc");
    // The scripted code wins even though the target is stored, so 1168 can be returned for it too.
    store.fail_with[u"acct.svc"] = c.code;

    const auto error = delete_credential_entry(entry);
    // The empty alias and comment in the entry pass the attribute checks, so the text comes from
    // the store's code.
    EXPECT_EQ(result_text(error), c.expected) << c.code;
    // The detail keeps the code itself, not only its text.
    if (error && error->kind != CredentialStoreError::Kind::EntryNotFound) {
      EXPECT_EQ(error->code, c.code);
    }
  }
}

TEST(DeleteCredentialEntry, PassesTheTargetAsUtf16) {
  FakeCredentialStore store;
  ScopedCredentialStore scoped{store};
  // The target is given as UTF-8 bytes: two for each Cyrillic letter and four for the final
  // symbol, which becomes a surrogate pair in UTF-16. The fake holds the same text in UTF-16, so a
  // wrong conversion would miss it.
  const CredentialEntry entry{"k", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87.\xF0\x9F\x94\x91", "", ""};
  store.generic_targets.insert(u"ключ.\U0001F511");

  EXPECT_EQ(delete_credential_entry(entry), std::nullopt);
  EXPECT_EQ(store.calls, (std::vector<FakeCredentialStore::Call>{{u"ключ.\U0001F511", 1, 0}}));
}

TEST(WindowsCodeText, NamedCodesAndDecimalFallback) {
  // A code without a name falls back to decimal, even right beside a named one, as 1313 is beside
  // 1312. The two largest values show that the number is printed unsigned, never as a negative.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {1312, "Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {1168, "Windows ERROR_NOT_FOUND"},
      {2202, "Windows ERROR_BAD_USERNAME"},
      {1004, "Windows ERROR_INVALID_FLAGS"},
      {87, "Windows ERROR_INVALID_PARAMETER"},
      {0, "Windows error code 0"},
      {5, "Windows error code 5"},
      {1313, "Windows error code 1313"},
      {2147483648u, "Windows error code 2147483648"},
      {4294967295u, "Windows error code 4294967295"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(windows_code_text(code), text) << code;
  }
}

TEST(CredentialErrorText, EveryKind) {
  using Kind = CredentialStoreError::Kind;
  // Sets just the kind; the lines below fill in the details that go with it.
  auto make = [](Kind kind) { return CredentialStoreError{kind}; };
  auto too_long = make(Kind::AttributeTooLong);
  too_long.attribute = "target alias";
  too_long.limit = 256;
  auto invalid = make(Kind::AttributeInvalid);
  invalid.attribute = "target";
  invalid.reason = "cannot be empty";
  auto not_utf8 = make(Kind::NotUtf8);
  // These bytes are carried in the error but do not appear in its message.
  not_utf8.bytes = "\xFF\xFE";
  auto ambiguous = make(Kind::AmbiguousMatch);
  ambiguous.matches = {"a.svc", "b.svc"};
  auto failure = make(Kind::StoreFailure);
  failure.code = 87;
  auto inaccessible = make(Kind::StoreInaccessible);
  // Code 5 reads as a plain failure when the store returns it, yet here the text says the store
  // could not be accessed: the opening words follow the kind, and the code only supplies the
  // ending.
  inaccessible.code = 5;

  // The number in the ambiguous message is the size of the matches list, and the names follow in
  // list order.
  const std::pair<CredentialStoreError, std::string> cases[] = {
      {failure, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
      {inaccessible, "Couldn't access platform secure storage: Windows error code 5"},
      {make(Kind::EntryNotFound), "No matching entry found in secure storage"},
      {not_utf8, "Data is not UTF-8 encoded"},
      {too_long, "Attribute 'target alias' is longer than platform limit of 256 chars"},
      {invalid, "Attribute target is invalid: cannot be empty"},
      {ambiguous, "Entry is matched by 2 credentials: a.svc, b.svc"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(credential_error_text(error), text);
  }
}

}  // namespace
}  // namespace fr

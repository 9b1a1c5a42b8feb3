// The real Credential Manager under the client. The tool only deletes; these
// tests write credentials themselves to have something to delete.
#include <windows.h>
// After windows.h, which it needs.
#include <wincred.h>

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "credentials/credentials.h"
#include "win32/unique_resource.h"

namespace fr {
namespace {

// CredWriteW of a credential of the given type; the GetLastError code on failure.
DWORD write_credential(const std::wstring& target, DWORD type) {
  std::wstring target_buffer = target;
  std::wstring user = L"fr_test_user";
  const char secret[] = "not-a-real-secret";
  CREDENTIALW cred{};
  cred.Type = type;
  cred.TargetName = target_buffer.data();
  cred.UserName = user.data();
  cred.CredentialBlobSize = sizeof secret - 1;
  cred.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(secret));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  return CredWriteW(&cred, 0) ? ERROR_SUCCESS : GetLastError();
}

bool credential_exists(const std::wstring& target, DWORD type) {
  UniqueResource<CREDENTIALW*, ReleaseWith<&CredFree>> credential;
  const BOOL found = CredReadW(target.c_str(), type, 0, credential.put());
  return found != FALSE;
}

// Removes whatever a test left behind, whichever way it ended.
struct CredentialCleanup {
  std::wstring target;
  ~CredentialCleanup() {
    CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
    CredDeleteW(target.c_str(), CRED_TYPE_DOMAIN_PASSWORD, 0);
  }
};

CredentialEntry open_entry(const char* service, const char* account) {
  auto opened = open_credential_entry(service, account);
  return std::get<CredentialEntry>(opened);
}

TEST(WindowsCredentialStore, DeletesAGenericCredentialThenReportsItAbsent) {
  const std::wstring target = L"fr_acct.fr.credentials.win_test.generic";
  CredentialCleanup cleanup{target};
  set_credential_store_for_testing(nullptr);  // the default: Credential Manager
  ASSERT_EQ(write_credential(target, CRED_TYPE_GENERIC), ERROR_SUCCESS);
  const CredentialEntry entry = open_entry("fr.credentials.win_test.generic", "fr_acct");

  EXPECT_EQ(delete_credential_entry(entry), std::nullopt);
  EXPECT_FALSE(credential_exists(target, CRED_TYPE_GENERIC));

  const auto again = delete_credential_entry(entry);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, CredentialStoreError::Kind::EntryNotFound);
  // The raw call reports the code itself.
  EXPECT_EQ(windows_credential_store.cred_delete(reinterpret_cast<const char16_t*>(target.c_str()),
                                                 CRED_TYPE_GENERIC, 0),
            std::optional<std::uint32_t>{ERROR_NOT_FOUND});
}

TEST(WindowsCredentialStore, GenericDeleteLeavesADomainPasswordAlone) {
  const std::wstring target = L"fr_acct.fr.credentials.win_test.domain";
  CredentialCleanup cleanup{target};
  set_credential_store_for_testing(nullptr);
  if (const DWORD code = write_credential(target, CRED_TYPE_DOMAIN_PASSWORD);
      code != ERROR_SUCCESS) {
    GTEST_SKIP() << "this credential store cannot hold a domain password (error " << code << ")";
  }
  const CredentialEntry entry = open_entry("fr.credentials.win_test.domain", "fr_acct");

  const auto result = delete_credential_entry(entry);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, CredentialStoreError::Kind::EntryNotFound);
  EXPECT_TRUE(credential_exists(target, CRED_TYPE_DOMAIN_PASSWORD));
}

}  // namespace
}  // namespace fr

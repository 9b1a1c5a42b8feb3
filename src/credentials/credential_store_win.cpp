// The real store: Windows Credential Manager.
#include <windows.h>
// After windows.h, which it needs.
#include <wincred.h>

#include "credentials/credential_store.h"
#include "win32/win32_facts.h"

namespace fr {
namespace {

// The values credentials passes in or reads back, as <windows.h> has them.
static_assert(WIN32_CRED_TYPE_GENERIC == CRED_TYPE_GENERIC);
static_assert(WIN32_CRED_MAX_USERNAME_LENGTH == CRED_MAX_USERNAME_LENGTH);
static_assert(WIN32_CRED_MAX_GENERIC_TARGET_NAME_LENGTH == CRED_MAX_GENERIC_TARGET_NAME_LENGTH);
static_assert(WIN32_CRED_MAX_STRING_LENGTH == CRED_MAX_STRING_LENGTH);
static_assert(WIN32_ERROR_NOT_FOUND == ERROR_NOT_FOUND);
static_assert(WIN32_ERROR_NO_SUCH_LOGON_SESSION == ERROR_NO_SUCH_LOGON_SESSION);
static_assert(WIN32_ERROR_BAD_USERNAME == ERROR_BAD_USERNAME);
static_assert(WIN32_ERROR_INVALID_FLAGS == ERROR_INVALID_FLAGS);
static_assert(WIN32_ERROR_INVALID_PARAMETER == ERROR_INVALID_PARAMETER);
static_assert(WIN32_ERROR_NOT_SUPPORTED == ERROR_NOT_SUPPORTED);

class WindowsCredentialStore final : public CredentialStore {
 public:
  std::optional<std::uint32_t> cred_delete(const char16_t* target, std::uint32_t type,
                                           std::uint32_t flags) override {
    if (CredDeleteW(reinterpret_cast<LPCWSTR>(target), type, flags) != 0) {
      return std::nullopt;
    }
    return GetLastError();
  }
};

// Constant-initialised, so no guarded static (and no thread library) is needed.
constinit WindowsCredentialStore store;

}  // namespace

constinit CredentialStore& windows_credential_store = store;

}  // namespace fr

// The real store: Windows Credential Manager.
#include <windows.h>
// After windows.h, which it needs.
#include <wincred.h>

#include "credentials/credentials.h"

namespace fr {
namespace {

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

}  // namespace

CredentialStore& windows_credential_store() {
  static WindowsCredentialStore store;
  return store;
}

}  // namespace fr

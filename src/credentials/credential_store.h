// Seam over Windows Credential Manager: deletion is the only call the tool makes.
#pragma once

#include <cstdint>
#include <optional>

namespace fr {

class CredentialStore {
 public:
  // CredDeleteW(target, type, flags); the GetLastError code on failure.
  virtual std::optional<std::uint32_t> cred_delete(const char16_t* target, std::uint32_t type,
                                                   std::uint32_t flags) = 0;

 protected:
  // Never deleted through this interface; the real one is never destroyed.
  ~CredentialStore() = default;
};

#ifdef _WIN32
// The real store, Windows Credential Manager: constant-initialised and never
// destroyed.
extern CredentialStore& windows_credential_store;
#endif

}  // namespace fr

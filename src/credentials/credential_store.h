// Seam over Windows Credential Manager: deletion is the only call the tool makes.
#pragma once

#include <cstdint>
#include <optional>

namespace fr {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // CredDeleteW(target, type, flags); the GetLastError code on failure.
  virtual std::optional<std::uint32_t> cred_delete(const char16_t* target, std::uint32_t type,
                                                   std::uint32_t flags) = 0;
};

}  // namespace fr

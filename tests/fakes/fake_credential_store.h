// A scripted credential store: a set of generic credentials, per-target
// refusals, and a record of every deletion asked for.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "credentials/credential_store.h"
#include "credentials/credentials.h"
#include "win32/win32_facts.h"

namespace fr::fakes {

class FakeCredentialStore : public fr::CredentialStore {
 public:
  struct Call {
    std::u16string target;
    std::uint32_t type;
    std::uint32_t flags;
    friend bool operator==(const Call&, const Call&) = default;
  };

  // Target names of the generic credentials present.
  std::set<std::u16string> generic_targets;
  // A target listed here is refused with its code, whether present or not.
  std::map<std::u16string, std::uint32_t> fail_with;
  // Targets passed to cred_delete, in order.
  std::vector<std::u16string> deleted_calls;
  // The same calls with their type and flags.
  std::vector<Call> calls;

  std::optional<std::uint32_t> cred_delete(const char16_t* target, std::uint32_t type,
                                           std::uint32_t flags) override {
    std::u16string name(target);  // reads up to the NUL, as CredDeleteW does
    deleted_calls.push_back(name);
    calls.push_back({name, type, flags});
    if (const auto it = fail_with.find(name); it != fail_with.end()) {
      return it->second;
    }
    if (flags != 0) {
      return WIN32_ERROR_INVALID_FLAGS;
    }
    // Only generic credentials are held, so another type finds nothing.
    if (type != WIN32_CRED_TYPE_GENERIC || generic_targets.erase(name) == 0) {
      return WIN32_ERROR_NOT_FOUND;
    }
    return std::nullopt;
  }
};

// Makes a store the client's choice for the guard's lifetime.
class ScopedCredentialStore {
 public:
  explicit ScopedCredentialStore(fr::CredentialStore& store) {
    fr::set_credential_store_for_testing(&store);
  }
  ~ScopedCredentialStore() { fr::set_credential_store_for_testing(nullptr); }
  ScopedCredentialStore(const ScopedCredentialStore&) = delete;
  ScopedCredentialStore& operator=(const ScopedCredentialStore&) = delete;
};

}  // namespace fr::fakes

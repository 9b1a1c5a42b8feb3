// The app's API credentials in Windows Credential Manager, and their removal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "credentials/credential_store.h"
#include "reset_error/reset_error.h"
#include "version/version.h"

namespace fr {

inline constexpr std::array<std::string_view, 4> CREDENTIAL_ACCOUNTS = {
    "openai_api_key", "claude_api_key", "grok_api_key", "hf_token"};

// Stored with a credential to name the client that wrote it; deletion ignores it.
inline constexpr std::string_view CREDENTIAL_CLIENT_COMMENT =
    "factory_reset credential client v" FR_VERSION_TEXT;

// One stored credential, named by service and account. A plain value: making it
// contacts no store.
struct CredentialEntry {
  std::string user_name;
  std::string target_name;
  std::string target_alias;
  std::string comment;
  friend bool operator==(const CredentialEntry&, const CredentialEntry&) = default;
};

struct CredentialStoreError {
  enum class Kind : std::uint8_t {
    StoreFailure,
    StoreInaccessible,
    EntryNotFound,
    NotUtf8,
    AttributeTooLong,
    AttributeInvalid,
    AmbiguousMatch,
  };
  Kind kind;
  std::uint32_t code = 0;              // StoreFailure, StoreInaccessible
  std::string bytes{};                 // NotUtf8
  std::string attribute{};             // AttributeTooLong, AttributeInvalid
  std::uint32_t limit = 0;             // AttributeTooLong
  std::string reason{};                // AttributeInvalid
  std::vector<std::string> matches{};  // AmbiguousMatch
  friend bool operator==(const CredentialStoreError&, const CredentialStoreError&) = default;
};

std::variant<CredentialEntry, CredentialStoreError> open_credential_entry(std::string_view service,
                                                                          std::string_view account);
// Empty on success.
std::optional<CredentialStoreError> delete_credential_entry(const CredentialEntry& entry);

std::string credential_error_text(const CredentialStoreError& error);
std::string windows_code_text(std::uint32_t code);

ResetOutcome remove_stored_credentials();

// Replaces the client's process-wide choice of store, made on first use;
// nullptr puts the default back on the next use. The default is Windows
// Credential Manager; elsewhere it is a store that refuses every deletion with
// ERROR_NOT_SUPPORTED, so nothing passes for removed by accident.
void set_credential_store_for_testing(CredentialStore* store);

}  // namespace fr

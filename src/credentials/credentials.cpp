/*
 * Deletes the app's stored API credentials and turns failures into text. remove_stored_credentials
 * walks the fixed account list, builds an entry with open_credential_entry, hands it to
 * delete_credential_entry and stops at the first failure other than a missing entry. Both steps go
 * through one process-wide store pointer, picked on first use by current_store and guarded by
 * store_choice_lock: they hold the read side, the testing setter the write side. Errors travel as
 * CredentialStoreError values and become text only when they leave as a ResetError.
 */
#include "credentials/credentials.h"

#include <atomic>

#include "app_dir/app_dir.h"
#include "credentials/read_write_lock.h"
#include "unicode/utf.h"
#include "win32/win32_facts.h"

namespace fr {
namespace {

// Credential Manager's field limits, counted in UTF-8 bytes.
constexpr std::uint32_t USER_NAME_LIMIT = WIN32_CRED_MAX_USERNAME_LENGTH;
constexpr std::uint32_t TARGET_NAME_LIMIT = WIN32_CRED_MAX_GENERIC_TARGET_NAME_LENGTH;
constexpr std::uint32_t TARGET_ALIAS_LIMIT = WIN32_CRED_MAX_STRING_LENGTH;
constexpr std::uint32_t COMMENT_LIMIT = WIN32_CRED_MAX_STRING_LENGTH;

#ifndef _WIN32
// Off Windows there is no store to reach: every deletion is refused with
// ERROR_NOT_SUPPORTED.
class UnsupportedCredentialStore final : public CredentialStore {
 public:
  std::optional<std::uint32_t> cred_delete(const char16_t*, std::uint32_t, std::uint32_t) override {
    // classify_delete_failure makes this a StoreFailure, so with this store the removal ends at
    // the first account with "Windows error code 50": windows_code_text has no name for the code.
    return WIN32_ERROR_NOT_SUPPORTED;
  }
};
#endif

#ifdef _WIN32
CredentialStore& default_credential_store() { return windows_credential_store; }
#else
constinit UnsupportedCredentialStore unsupported_store;
CredentialStore& default_credential_store() { return unsupported_store; }
#endif

constinit ReadWriteLock store_choice_lock;
// Written under the read side by whoever makes the first choice, hence atomic;
// the choice is the same whichever reader makes it.
std::atomic<CredentialStore*> chosen_store{nullptr};

// The caller holds store_choice_lock (either side).
CredentialStore& current_store() {
  CredentialStore* store = chosen_store.load(std::memory_order_acquire);
  if (store == nullptr) {
    CredentialStore* expected = nullptr;
    store = &default_credential_store();
    // The read side admits several threads at once, so two can see nullptr together. The loser's
    // exchange fails and writes the winner's pointer into expected, which it then returns.
    if (!chosen_store.compare_exchange_strong(expected, store, std::memory_order_acq_rel)) {
      store = expected;
    }
  }
  return *store;
}

CredentialStoreError too_long(std::string_view attribute, std::uint32_t limit) {
  CredentialStoreError error{CredentialStoreError::Kind::AttributeTooLong};
  error.attribute = attribute;
  error.limit = limit;
  return error;
}

// Reports the first broken rule, in the order user, target, target alias, comment. A length equal
// to its limit passes, and only the target must be non-empty. Opening and deleting both check,
// because CredentialEntry is a plain struct whose fields a caller can fill or change in between.
std::optional<CredentialStoreError> check_attributes(const CredentialEntry& entry) {
  if (entry.user_name.size() > USER_NAME_LIMIT) {
    return too_long("user", USER_NAME_LIMIT);
  }
  if (entry.target_name.empty()) {
    CredentialStoreError error{CredentialStoreError::Kind::AttributeInvalid};
    error.attribute = "target";
    error.reason = "cannot be empty";
    return error;
  }
  if (entry.target_name.size() > TARGET_NAME_LIMIT) {
    return too_long("target", TARGET_NAME_LIMIT);
  }
  if (entry.target_alias.size() > TARGET_ALIAS_LIMIT) {
    return too_long("target alias", TARGET_ALIAS_LIMIT);
  }
  if (entry.comment.size() > COMMENT_LIMIT) {
    return too_long("comment", COMMENT_LIMIT);
  }
  return std::nullopt;
}

CredentialStoreError classify_delete_failure(std::uint32_t code) {
  switch (code) {
    case WIN32_ERROR_NOT_FOUND:
      // The code is left at 0 here: the kind says it all, and remove_stored_credentials relies on
      // it to let a missing entry pass.
      return CredentialStoreError{CredentialStoreError::Kind::EntryNotFound};
    case WIN32_ERROR_NO_SUCH_LOGON_SESSION:
      return CredentialStoreError{CredentialStoreError::Kind::StoreInaccessible, code};
    default:
      return CredentialStoreError{CredentialStoreError::Kind::StoreFailure, code};
  }
}

}  // namespace

std::variant<CredentialEntry, CredentialStoreError> open_credential_entry(
    std::string_view service, std::string_view account) {
  // The client makes its choice of store at the first entry of the process and
  // consults it at every entry, under the read side; the entry itself does not
  // need the store.
  const SharedGuard lock(store_choice_lock);
  (void)current_store();

  CredentialEntry entry;
  entry.user_name = account;
  entry.target_name.reserve(account.size() + 1 + service.size());
  // The account comes first: service "abc" and account "hf_token" give "hf_token.abc", 8 + 1 + 3 =
  // 12 bytes. Deletion finds a credential by this name alone, so another order or separator would
  // miss those already stored and report them as not found.
  entry.target_name.append(account).append(".").append(service);
  entry.comment = CREDENTIAL_CLIENT_COMMENT;
  if (auto error = check_attributes(entry)) {
    return *std::move(error);
  }
  return entry;
}

std::optional<CredentialStoreError> delete_credential_entry(const CredentialEntry& entry) {
  if (auto error = check_attributes(entry)) {
    return error;
  }
  const std::u16string target = utf8_to_utf16(entry.target_name);  // c_str() adds the NUL

  const SharedGuard lock(store_choice_lock);
  // The read side stays held through the call, so the setter cannot swap the store while a
  // deletion is running on it. A store must not call back into the setter from cred_delete, or it
  // would wait for itself.
  if (auto code = current_store().cred_delete(target.c_str(), WIN32_CRED_TYPE_GENERIC, 0)) {
    return classify_delete_failure(*code);
  }
  return std::nullopt;
}

std::string windows_code_text(std::uint32_t code) {
  switch (code) {
    case WIN32_ERROR_NO_SUCH_LOGON_SESSION:
      return "Windows ERROR_NO_SUCH_LOGON_SESSION";
    case WIN32_ERROR_NOT_FOUND:
      return "Windows ERROR_NOT_FOUND";
    case WIN32_ERROR_BAD_USERNAME:
      return "Windows ERROR_BAD_USERNAME";
    case WIN32_ERROR_INVALID_FLAGS:
      return "Windows ERROR_INVALID_FLAGS";
    case WIN32_ERROR_INVALID_PARAMETER:
      return "Windows ERROR_INVALID_PARAMETER";
    default:
      // Codes without a name are shown in decimal: 5 gives "Windows error code 5".
      return "Windows error code " + std::to_string(code);
  }
}

std::string credential_error_text(const CredentialStoreError& error) {
  using Kind = CredentialStoreError::Kind;
  switch (error.kind) {
    case Kind::StoreFailure:
      return "Platform secure storage failure: " + windows_code_text(error.code);
    case Kind::StoreInaccessible:
      return "Couldn't access platform secure storage: " + windows_code_text(error.code);
    case Kind::EntryNotFound:
      return "No matching entry found in secure storage";
    case Kind::NotUtf8:
      return "Data is not UTF-8 encoded";
    case Kind::AttributeTooLong:
      return "Attribute '" + error.attribute + "' is longer than platform limit of " +
             std::to_string(error.limit) + " chars";
    case Kind::AttributeInvalid:
      return "Attribute " + error.attribute + " is invalid: " + error.reason;
    // Matches are joined with commas: "a" and "b" give "Entry is matched by 2 credentials: a, b".
    case Kind::AmbiguousMatch: {
      std::string list;
      for (std::size_t i = 0; i < error.matches.size(); ++i) {
        if (i != 0) {
          list += ", ";
        }
        list += error.matches[i];
      }
      return "Entry is matched by " + std::to_string(error.matches.size()) +
             " credentials: " + list;
    }
  }
  // Reached only by a kind outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind lacks a text.
  return {};
}

// Empty on success. A failure leaves the accounts before it deleted and those after it untouched.
// Running it again is fine, since the ones already gone count as removed.
ResetOutcome remove_stored_credentials() {
  // Every credential the app keeps is filed under its identifier.
  const std::string service = utf16_to_utf8_lossy(APP_IDENTIFIER);
  for (std::string_view account : CREDENTIAL_ACCOUNTS) {
    const auto opened = open_credential_entry(service, account);
    if (const auto* error = std::get_if<CredentialStoreError>(&opened)) {
      return ResetError{credential_error_text(*error)};
    }
    // get_if, not get: get would link in an exception class nothing throws here.
    const auto deleted = delete_credential_entry(*std::get_if<CredentialEntry>(&opened));
    if (deleted && deleted->kind != CredentialStoreError::Kind::EntryNotFound) {
      return ResetError{credential_error_text(*deleted)};
    }
  }
  return std::nullopt;
}

// Takes the write side, so it waits for running deletions, and later ones see the new store. Only
// the pointer is kept: the store must outlive its use here.
void set_credential_store_for_testing(CredentialStore* store) {
  const ExclusiveGuard lock(store_choice_lock);
  chosen_store.store(store, std::memory_order_release);
}

}  // namespace fr

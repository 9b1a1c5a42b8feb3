// What a reset step hands back: shared by the steps (local files, stored
// credentials) and by the run sequence that reports it.
#pragma once

#include <optional>
#include <string>

namespace fr {

// The failure of a reset step: its text and nothing else.
struct ResetError {
  std::string text;
  friend bool operator==(const ResetError&, const ResetError&) = default;
  // How test failures show one; a template, so no stream header comes in here.
  template <typename Stream>
  friend Stream& operator<<(Stream& out, const ResetError& error) {
    out << "ResetError{\"" << error.text << "\"}";
    return out;
  }
};

// Empty on success, else the first failure.
using ResetOutcome = std::optional<ResetError>;

}  // namespace fr

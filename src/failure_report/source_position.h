// Where a check that gives up stands in the source, for failure reports.
#pragma once

#include <cstdint>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace fr {

#if defined(__cpp_lib_source_location)
using SourcePosition = std::source_location;
#else
// Compilers whose library lacks std::source_location (clang 14 with
// libstdc++ 12, used for fuzzing) still have the builtins behind it.
class SourcePosition {
 public:
  static constexpr SourcePosition current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          std::uint_least32_t column = __builtin_COLUMN()) {
    SourcePosition position;
    position.file_ = file;
    position.line_ = line;
    position.column_ = column;
    return position;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr std::uint_least32_t line() const { return line_; }
  constexpr std::uint_least32_t column() const { return column_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
#endif

}  // namespace fr

// How the environment is read from GetEnvironmentVariableW's answers, against
// a scripted call: Windows and Wine answer an empty variable differently.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "failure_report/process_api.h"
#include "win32/win32_facts.h"

namespace fr {
namespace {

// GetEnvironmentVariableW over one variable.
struct ScriptedVariable {
  std::optional<std::u16string> value;
  // Some Windows versions give 0 (and no error) as the size an empty value needs.
  bool empty_needs_zero = false;
  int calls = 0;

  EnvironmentCall operator()(char16_t* buffer, std::uint32_t size) {
    ++calls;
    if (!value) {
      return {0, WIN32_ERROR_ENVVAR_NOT_FOUND};
    }
    if (value->empty() && empty_needs_zero) {
      return {0, 0};
    }
    const auto needed = static_cast<std::uint32_t>(value->size() + 1);
    if (size < needed) {
      return {needed, 0};
    }
    value->copy(buffer, value->size());
    buffer[value->size()] = u'\0';
    return {needed - 1, 0};
  }
};

TEST(ReadEnvironmentValue, UnsetOnlyWhenTheSystemSaysNotFound) {
  struct Case {
    std::optional<std::u16string> value;
    bool empty_needs_zero;
    std::optional<std::size_t> length;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},
      {u"", true, 0},
      {u"", false, 0},
      {u"full", false, 4},
      {u"1234567", false, 7},
      {u"12345678", false, 8},  // does not fit: only the length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string(c.value->begin(), c.value->end()) : "unset");
    ScriptedVariable variable{c.value, c.empty_needs_zero};
    std::array<char16_t, 8> value{};
    EXPECT_EQ(read_environment_value(variable, value), c.length);
    if (c.length && *c.length < value.size()) {
      EXPECT_EQ(std::u16string(value.data(), *c.length), *c.value);
    }
  }
}

TEST(ReadEnvironmentValue, AnyOtherErrorStillMeansSet) {
  auto refusing = [](char16_t*, std::uint32_t) {
    return EnvironmentCall{0, WIN32_ERROR_INVALID_PARAMETER};
  };
  std::array<char16_t, 8> value{};
  EXPECT_EQ(read_environment_value(refusing, value), 0u);
}

}  // namespace
}  // namespace fr

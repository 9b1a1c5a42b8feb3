// join_path, the display and UTF conversions of paths, and the long-path form.
//
// Input: two bytes giving the base's length in units, one byte of choices for
// the stand-in GetFullPathNameW, then UTF-16 units (see ByteReader): the base,
// then the name to join onto it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_dir/app_dir.h"
#include "fuzz_support.h"
#include "os_file/os_file.h"
#include "unicode/utf.h"

namespace {

using fr::fuzz::has_unpaired_surrogate;
using fr::fuzz::without;

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }
bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

constexpr std::u16string_view VERBATIM = u"\\\\?\\";

// GetFullPathNameW as Windows behaves for the shapes that matter here: slashes
// become backslashes, and a path gets the drive and current folder it lacks.
// It fails with a chosen code when told to.
class FullPathFake : public fr::OsFileApi {
 public:
  explicit FullPathFake(std::optional<std::uint32_t> failure) : failure_(failure) {}

  int calls = 0;
  std::u16string last_result;

  std::variant<std::u16string, std::uint32_t> full_path_name(const char16_t* path) override {
    ++calls;
    if (failure_) {
      return *failure_;
    }
    std::u16string p(path);
    for (auto& c : p) {
      if (c == u'/') {
        c = u'\\';
      }
    }
    if (p.starts_with(u"\\\\")) {
      last_result = p;  // server and share, or a device
    } else if (p.size() >= 2 && p[1] == u':') {
      last_result = p.size() >= 3 && p[2] == u'\\' ? p : p.substr(0, 2) + u"\\cwd\\" + p.substr(2);
    } else if (p.starts_with(u"\\")) {
      last_result = u"C:" + p;
    } else {
      last_result = u"C:\\cwd\\" + p;
    }
    return last_result;
  }

  std::optional<std::uint32_t> delete_file(const char16_t*) override { return std::nullopt; }
  std::variant<fr::FileHandle, std::uint32_t> create_file(const char16_t*, std::uint32_t,
                                                          std::uint32_t, std::uint32_t,
                                                          std::uint32_t) override {
    return std::uint32_t{5};
  }
  std::optional<std::uint32_t> set_file_information(fr::FileHandle, std::uint32_t,
                                                    std::uint32_t) override {
    return std::uint32_t{5};
  }
  void close_handle(fr::FileHandle) override {}
  void* module_handle(const char16_t*) override { return nullptr; }
  Formatted format_message(std::uint32_t, void*, std::uint32_t, std::uint32_t, char16_t*,
                           std::uint32_t) override {
    return {0, 317};
  }

 private:
  std::optional<std::uint32_t> failure_;
};

void check_text(std::u16string_view units) {
  const std::string lossy = fr::utf16_to_utf8_lossy(units);
  FUZZ_CHECK(fr::fuzz::is_valid_utf8(lossy));
  FUZZ_CHECK(lossy == fr::fuzz::reference_utf8_lossy(units));
  FUZZ_CHECK(fr::path_display_text(units) == lossy);
  const auto strict = fr::utf16_to_utf8(units);
  FUZZ_CHECK(strict.has_value() == !has_unpaired_surrogate(units));
  if (strict) {
    FUZZ_CHECK(*strict == lossy);
    FUZZ_CHECK(fr::utf8_to_utf16(*strict) == units);
  }
}

// The last name of a relative path, separated by "\" or "/".
std::u16string_view last_name(std::u16string_view p) {
  while (!p.empty() && is_separator(p.back())) {
    p.remove_suffix(1);
  }
  std::size_t start = p.size();
  while (start > 0 && !is_separator(p[start - 1])) {
    --start;
  }
  return p.substr(start);
}

// Whether a relative path holds a "." or ".." name.
bool has_dot_name(std::u16string_view p) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || is_separator(p[i])) {
      const auto name = p.substr(start, i - start);
      if (name == u"." || name == u"..") {
        return true;
      }
      start = i + 1;
    }
  }
  return false;
}

void check_join(std::u16string_view base, std::u16string_view name) {
  const fr::Path joined = fr::join_path(base, name);
  check_text(joined);

  const bool name_has_root = (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == u':') ||
                             (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1]));
  const bool name_is_relative = !name_has_root && (name.empty() || !is_separator(name[0]));
  const bool verbatim = base.starts_with(VERBATIM);

  if (name_has_root) {
    FUZZ_CHECK(joined == name);
  } else if (!name_is_relative) {
    // A rooted name keeps some leading part of the base and nothing else.
    FUZZ_CHECK(joined.size() >= name.size() && joined.ends_with(name));
    FUZZ_CHECK(
        base.starts_with(std::u16string_view(joined).substr(0, joined.size() - name.size())));
  } else if (verbatim && !name.empty()) {
    FUZZ_CHECK(joined.starts_with(VERBATIM));
    const auto last = last_name(name);
    if (!last.empty() && last != u"." && last != u"..") {
      FUZZ_CHECK(joined.ends_with(u"\\" + std::u16string(last)));
    }
    if (!has_dot_name(name)) {
      // Only separators are rebuilt: "/" stays an ordinary character of the
      // base, and every other unit of both comes through in order.
      FUZZ_CHECK(without(joined, u"\\") == without(base, u"\\") + without(name, u"\\/"));
    }
  } else {
    const bool bare_drive = base.size() == 2 && is_ascii_letter(base[0]) && base[1] == u':';
    const bool needs_separator = !base.empty() && !is_separator(base.back()) && !bare_drive;
    FUZZ_CHECK(joined ==
               std::u16string(base) + (needs_separator ? u"\\" : u"") + std::u16string(name));
  }
}

// Drive-absolute or server paths under 248 units (with the NUL) pass unchanged.
bool short_and_absolute(std::u16string_view p) {
  if (p.size() + 1 >= 248) {
    return false;
  }
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    return true;
  }
  return p.size() >= 2 && !is_separator(p[0]) && p[1] == u':' &&
         (p.size() == 2 || is_separator(p[2]));
}

void check_long_path(std::u16string_view path, std::optional<std::uint32_t> failure) {
  FullPathFake api(failure);
  const auto formed = fr::long_path_form(api, path);

  if (path.find(u'\0') != std::u16string_view::npos) {
    const auto* refused = std::get_if<fr::DeleteFailure>(&formed);
    FUZZ_CHECK(refused != nullptr && !refused->code.has_value());
    FUZZ_CHECK(api.calls == 0);
    return;
  }
  const bool passes = path.empty() || path.starts_with(VERBATIM) || path.starts_with(u"\\??\\") ||
                      short_and_absolute(path);
  FUZZ_CHECK(api.calls == (passes ? 0 : 1));
  if (api.calls == 1 && failure) {
    const auto* refused = std::get_if<fr::DeleteFailure>(&formed);
    FUZZ_CHECK(refused != nullptr && refused->code == failure);
    return;
  }
  const auto* result = std::get_if<std::u16string>(&formed);
  FUZZ_CHECK(result != nullptr);
  FUZZ_CHECK(result->find(u'\0') == std::u16string::npos);
  if (api.calls == 0) {
    FUZZ_CHECK(*result == path);
    return;
  }
  const std::u16string& absolute = api.last_result;
  if (absolute.size() >= 3 && is_ascii_letter(absolute[0]) && absolute[1] == u':' &&
      absolute[2] == u'\\') {
    FUZZ_CHECK(*result == std::u16string(VERBATIM) + absolute);
  } else if (absolute.starts_with(u"\\\\.\\")) {
    FUZZ_CHECK(*result == std::u16string(VERBATIM) + absolute.substr(4));
  } else if (absolute.starts_with(VERBATIM)) {
    FUZZ_CHECK(*result == absolute);
  } else if (absolute.starts_with(u"\\\\")) {
    FUZZ_CHECK(*result == u"\\\\?\\UNC\\" + absolute.substr(2));
  } else {
    // Not a drive the prefix can name (say "1:\"): handed on as Windows made it.
    FUZZ_CHECK(*result == absolute);
  }
  FUZZ_CHECK(*result == path || result->starts_with(VERBATIM) || *result == absolute);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fr::fuzz::ByteReader reader(data, size);
  const std::size_t base_length = reader.byte() | (std::size_t{reader.byte()} << 8);
  const std::uint8_t choices = reader.byte();
  const std::u16string units = reader.units();
  const std::u16string_view all(units);
  const std::u16string_view base =
      all.substr(0, base_length < all.size() ? base_length : all.size());
  const std::u16string_view name = all.substr(base.size());

  check_text(base);
  check_text(name);
  check_join(base, name);

  // GetFullPathNameW fails for one input in eight, with a code from the input.
  const std::optional<std::uint32_t> failure =
      (choices & 0x07) == 0 ? std::optional<std::uint32_t>(choices >> 3) : std::nullopt;
  check_long_path(base, failure);
  check_long_path(fr::join_path(base, name), failure);
  return 0;
}

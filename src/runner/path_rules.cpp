/*
 * Checks and rewrites Windows paths by their text. path_problem is the strict gate: it asks
 * is_absolute_path first, takes off any verbatim prefix with ordinary_form, then checks the
 * characters and each name in turn. long_form goes the other way and leaves alone what
 * needs_normalizing reports. The checks on a file's name take the last part through final_name,
 * and names are compared through equal_ignoring_ascii_case.
 */
#include "runner/path_rules.h"

#include <algorithm>
#include <array>

#include "path_text/path_text.h"
#include "reset/reset.h"

namespace fr::runner {

namespace {

// The third character must be a separator, since "C:x" depends on the drive's current folder.
bool is_drive_absolute(std::u16string_view path) {
  return starts_with_drive(path) && path.size() >= 3 && is_separator(path[2]);
}

// Only A to Z change; other letters must match exactly, so "É" and "é" stay different.
char16_t ascii_lower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool ends_with_ignoring_ascii_case(std::u16string_view text, std::u16string_view end) {
  return text.size() >= end.size() &&
         equal_ignoring_ascii_case(text.substr(text.size() - end.size()), end);
}

// A path that Windows would change when it normalizes it: "\\?\" would keep it as written.
bool needs_normalizing(std::u16string_view path) {
  if (path.find(u'/') != std::u16string_view::npos) {
    return true;
  }
  // Looks at each part between backslashes: "C:\a\.." gives "C:", "a" and "..", and the last one
  // answers true. After the final part start is size + 1, which ends the loop.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) {
      end = path.size();
    }
    const std::u16string_view part = path.substr(start, end - start);
    if (part == u"." || part == u"..") {
      return true;
    }
    start = end + 1;
  }
  return !path.empty() && (path.back() == u' ' || path.back() == u'.');
}

// Windows opens these names, with any extension, as devices, not as files.
bool is_device_name(std::u16string_view name) {
  // The name is cut at its first dot, then loses its trailing spaces, so "nul .txt" is compared as
  // "nul". Without a dot, find gives npos and the whole name is kept.
  name = name.substr(0, name.find(u'.'));
  while (!name.empty() && name.back() == u' ') {
    name.remove_suffix(1);
  }
  for (const std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"}) {
    if (equal_ignoring_ascii_case(name, device)) {
      return true;
    }
  }
  // Exactly four characters are needed, so "COM" and "COM10" are ordinary names, while "com1.txt",
  // already cut to "com1", is a device.
  if (name.size() != 4 || !(equal_ignoring_ascii_case(name.substr(0, 3), u"COM") ||
                            equal_ignoring_ascii_case(name.substr(0, 3), u"LPT"))) {
    return false;
  }
  // Windows takes the superscript digits one, two and three as port numbers too.
  const char16_t digit = name[3];
  return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
         digit == u'\u00B3';
}

}  // namespace

// The sizes are compared first, so std::equal never reads past the end of b.
bool equal_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char16_t x, char16_t y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_absolute_path(std::u16string_view path) {
  if (path.starts_with(VERBATIM_PREFIX)) {
    const std::u16string_view rest = path.substr(VERBATIM_PREFIX.size());
    // After the prefix comes either a drive with its separator or "UNC\", in capitals, with at
    // least one more character.
    return is_drive_absolute(rest) || (rest.starts_with(u"UNC\\") && rest.size() > 4);
  }
  if (is_drive_absolute(path)) {
    return true;
  }
  // \\server\share\…, not a device path (\\.\) and not a drive-relative one (\x).
  return path.size() > 2 && starts_with_two_separators(path) && !is_separator(path[2]) &&
         path[2] != u'.' && path[2] != u'?';
}

std::u16string ordinary_form(std::u16string_view path) {
  if (path.starts_with(VERBATIM_UNC_PREFIX)) {
    return u"\\\\" + std::u16string(path.substr(VERBATIM_UNC_PREFIX.size()));
  }
  // Only a drive path loses the prefix here. Another verbatim path, such as one that names a
  // volume, means nothing without it and stays whole.
  if (path.starts_with(VERBATIM_PREFIX) && starts_with_drive(path.substr(VERBATIM_PREFIX.size()))) {
    return std::u16string(path.substr(VERBATIM_PREFIX.size()));
  }
  return std::u16string(path);
}

std::optional<std::string> path_problem(std::u16string_view given) {
  // Comes first because the code below relies on it: the path begins with a drive and a separator,
  // or with two separators.
  if (!is_absolute_path(given)) {
    return "it is not absolute (C:\\... or \\\\server\\share\\...)";
  }
  const bool verbatim = given.starts_with(VERBATIM_PREFIX);
  // The prefix has to go before the character check, which would refuse its "?".
  const std::u16string path = ordinary_form(given);
  // Inside a "\\?\" path "/" is no separator: the runner and the app would differ.
  if (verbatim && path.find(u'/') != std::u16string::npos) {
    return std::string("it holds a / after \\\\?\\");
  }
  // The one place where a colon may stand. For a share it is npos, which no index equals, so every
  // colon is refused there; "C:\a.txt:b" fails at its second colon.
  const std::size_t drive_colon = starts_with_drive(path) ? 1 : std::u16string::npos;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char16_t c = path[i];
    if (c < 0x20 || std::u16string_view(u"\"<>|*?").find(c) != std::u16string_view::npos ||
        (c == u':' && i != drive_colon)) {
      return "it holds \" < > | * ? a control character or a : other than the drive's";
    }
  }
  // The names after "C:" or after the two separators of "\\server\share".
  const std::size_t first = drive_colon == 1 ? 3 : 2;
  // A separator at the end leaves start equal to the size, which gives one last empty name:
  // "C:\a\" and "C:\" are both refused. Without it, start ends at size + 1 and the loop stops.
  for (std::size_t start = first; start <= path.size();) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) {
      ++end;
    }
    const std::u16string_view name = std::u16string_view(path).substr(start, end - start);
    // Must stay ahead of the next test, as back() needs a name that is not empty.
    if (name.empty()) {
      return std::string("a name in it is empty");
    }
    // Catches "." and ".." as well, since both end in a dot.
    if (name.back() == u'.' || name.back() == u' ') {
      return std::string("a name in it ends in a dot or a space");
    }
    if (is_device_name(name)) {
      return std::string("a name in it is a device's (CON, NUL, COM1, LPT1, ...)");
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::u16string long_form(std::u16string_view path) {
  // Under the prefix ".." would be taken as a literal name, so "C:\a\..\b" comes back without it.
  if (!is_absolute_path(path) || needs_normalizing(path)) {
    return std::u16string(path);
  }
  return verbatim_form(std::u16string(path));
}

std::u16string_view final_name(std::u16string_view path) {
  // Searches from the end. The distance from rend() counts the characters up to and including the
  // last separator: 5 in "C:\a\b.txt", which leaves "b.txt". With no separator it is 0 and the
  // whole path is the name; a path that ends in a separator gives an empty name.
  const auto last = std::find_if(path.rbegin(), path.rend(), is_separator);
  return path.substr(static_cast<std::size_t>(path.rend() - last));
}

bool is_batch_file(std::u16string_view path) {
  // Windows drops trailing dots and spaces from a name, so "app.cmd. " is a batch file too.
  while (!path.empty() && (path.back() == u'.' || path.back() == u' ')) {
    path.remove_suffix(1);
  }
  return ends_with_ignoring_ascii_case(path, u".bat") ||
         ends_with_ignoring_ascii_case(path, u".cmd");
}

std::optional<std::string> report_name_problem(std::u16string_view path) {
  const std::u16string_view name = final_name(path);
  for (const std::u16string_view local : LOCAL_FILE_NAMES) {
    if (equal_ignoring_ascii_case(name, local)) {
      return std::string("it names one of the app's own files");
    }
  }
  if (ends_with_ignoring_ascii_case(name, u".exe") ||
      ends_with_ignoring_ascii_case(name, u".dll")) {
    return std::string("it names an .exe or a .dll");
  }
  return std::nullopt;
}

bool is_tool_name(std::u16string_view path) {
  return equal_ignoring_ascii_case(final_name(path), u"factory_reset.exe");
}

std::optional<std::u16string> name_among(std::u16string_view path,
                                         std::span<const std::u16string_view> names) {
  const std::u16string_view name = final_name(path);
  for (const std::u16string_view candidate : names) {
    if (equal_ignoring_ascii_case(name, candidate)) {
      // Gives the spelling used in the path, not the list's: "C:\x\Node.EXE" gives "Node.EXE".
      return std::u16string(name);
    }
  }
  return std::nullopt;
}

}  // namespace fr::runner

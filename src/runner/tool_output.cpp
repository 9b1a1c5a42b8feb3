/*
 * Turns what the tool wrote to standard error, and the state of the folder it names, into facts
 * the runner acts on. read_tool_output sorts the text line by line and unescapes a failure's
 * message, so that trailing_os_error can take the system code from its end. stopped_at and
 * unreachable_warning probe the disk instead, in LOCAL_FILE_NAMES order.
 */
#include "runner/tool_output.h"

#include <charconv>
#include <limits>

#include "os_file/os_file.h"
#include "path_text/path_text.h"
#include "reset/reset.h"
#include "runner/path_rules.h"
#include "tool_lines/tool_lines.h"
#include "unicode/utf.h"
#include "win32/win32_facts.h"

namespace fr::runner {

namespace {

// The character a one-letter escape of the tool stands for.
std::optional<char> one_letter_escape(char letter) {
  switch (letter) {
    case '\\':
    case '"':
      return letter;
    case '0':
      return '\0';
    case 't':
      return '\t';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    default:
      return std::nullopt;
  }
}

// A code point escape such as "\u{200b}" at the start of `text`: its length, or 0.
std::size_t code_point_escape(std::string_view text, char32_t& code_point) {
  const std::size_t close = text.find('}');
  if (!text.starts_with("\\u{") || close == std::string_view::npos || close == 3 || close > 9) {
    return 0;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + 3, text.data() + close, value, 16);
  // from_chars stops at the first character that is not a hex digit; the end check rejects text
  // such as 20g.
  if (error != std::errc() || end != text.data() + close || value > 0x10FFFF) {
    return 0;
  }
  code_point = value;
  return close + 1;
}

}  // namespace

ToolReading read_tool_output(std::string_view standard_error) {
  ToolReading reading;
  while (!standard_error.empty()) {
    const std::size_t end = standard_error.find('\n');
    const std::string_view line = standard_error.substr(0, end);
    standard_error.remove_prefix(end == std::string_view::npos ? standard_error.size() : end + 1);
    // Match the fixed texts and prefixes, never the message after a prefix.
    if (line.starts_with(FOLDER_LINE_PREFIX)) {
      // The first folder line wins, while a later message replaces an earlier one.
      if (!reading.folder) {
        reading.folder = line.substr(FOLDER_LINE_PREFIX.size());
      }
    } else if (line == COMPLETION_LINE) {
      reading.completion_line = true;
    } else if (line == DRY_RUN_NOTICE) {
      reading.dry_run_line = true;
    } else if (line.starts_with(RESET_FAILED_PREFIX)) {
      reading.message = unescape_quoted(line.substr(RESET_FAILED_PREFIX.size()));
    } else if (line == NO_CONFIG_DIRECTORY_MESSAGE) {
      reading.message = line;
    }
  }
  return reading;
}

std::string unescape_quoted(std::string_view quoted) {
  // A lone quote is both front and back; without the size check the length below would wrap.
  if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') {
    quoted = quoted.substr(1, quoted.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) {
      if (const auto letter = one_letter_escape(quoted[i + 1])) {
        out += *letter;
        // Stepping over the letter keeps an escaped backslash followed by n from being read as a
        // newline.
        ++i;
        continue;
      }
      char32_t code_point = 0;
      if (const std::size_t length = code_point_escape(quoted.substr(i), code_point)) {
        // UTF-8 cannot hold a surrogate: it shows as the replacement character.
        append_utf8(out, is_surrogate(code_point) ? U'\uFFFD' : code_point);
        i += length - 1;
        continue;
      }
    }
    // An unknown escape, or a backslash at the very end, is kept as it stands.
    out += quoted[i];
  }
  return out;
}

std::optional<std::uint32_t> trailing_os_error(std::string_view message) {
  constexpr std::string_view MARK = " (os error ";
  const std::size_t at = message.rfind(MARK);
  if (at == std::string_view::npos || !message.ends_with(')')) {
    return std::nullopt;
  }
  // For "x (os error 32)", at is 1, the mark 11 long and the size 15, which leaves 2 digits.
  const std::string_view digits =
      message.substr(at + MARK.size(), message.size() - 1 - at - MARK.size());
  // Signed and 64 bits wide, so a code written as a negative 32-bit number is accepted too: -1
  // becomes 4294967295.
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() ||
      value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string stopped_at(RunnerFiles& api, std::string_view folder) {
  const std::u16string base = utf8_to_utf16(folder);
  for (const std::u16string_view name : LOCAL_FILE_NAMES) {
    const std::uint32_t answer = api.probe_file(long_form(join_path(base, name)));
    // Success and errors such as access denied both count as still there. Return the bare name:
    // tell_holders looks it up in LOCAL_FILE_NAMES.
    if (answer != WIN32_ERROR_FILE_NOT_FOUND && answer != WIN32_ERROR_PATH_NOT_FOUND) {
      return utf16_to_utf8_lossy(name);
    }
  }
  return "a credential";
}

std::optional<std::string> unreachable_warning(RunnerFiles& api, SystemMessageApi& messages,
                                               std::string_view folder) {
  const std::u16string base = utf8_to_utf16(folder);
  for (const std::u16string_view name : LOCAL_FILE_NAMES) {
    const std::uint32_t answer = api.probe_file(long_form(join_path(base, name)));
    // One name out of reach is enough, and its code supplies the text.
    if (is_out_of_reach(answer)) {
      return "the folder could not be reached (" + os_error_text(messages, answer) +
             "): its files may still be there";
    }
  }
  return std::nullopt;
}

}  // namespace fr::runner

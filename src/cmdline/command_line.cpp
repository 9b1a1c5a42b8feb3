/*
 * Turns the raw command line into UTF-8 arguments in two steps. split_command_line walks the line
 * once with a single index, and convert_arguments then takes its result, still headed by the
 * program name. is_dry_run works on the converted list.
 */
#include "cmdline/command_line.h"

#include "unicode/utf.h"

namespace fr {
namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> arguments;
  std::size_t i = 0;

  // The program name is a path, so backslashes in it are literal.
  std::u16string program;
  bool quoted = false;
  for (; i < line.size() && (quoted || !is_blank(line[i])); ++i) {
    if (line[i] == u'"') {
      quoted = !quoted;
    } else {
      program += line[i];
    }
  }
  // Pushed even when empty, so the result has a first element for convert_arguments to drop.
  arguments.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && is_blank(line[i])) {
      ++i;
    }
    if (i == line.size()) {
      break;
    }
    // A bare pair of quotes adds nothing here but is still pushed, as an empty argument.
    std::u16string argument;
    quoted = false;
    while (i < line.size() && (quoted || !is_blank(line[i]))) {
      if (line[i] == u'\\') {
        std::size_t count = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++count;
          ++i;
        }
        if (i < line.size() && line[i] == u'"') {
          argument.append(count / 2, u'\\');
          if (count % 2 == 1) {
            argument += u'"';
            ++i;
          }
          // With an even count the quote is handled as a quote below.
        } else {
          argument.append(count, u'\\');
        }
      } else if (line[i] == u'"') {
        // A doubled quote inside quotes is one literal quote and leaves the quoting on: "a""b"
        // gives a"b.
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          argument += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument += line[i];
        ++i;
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::variant<std::vector<std::string>, std::u16string> convert_arguments(
    const std::vector<std::u16string>& split) {
  std::vector<std::string> converted;
  converted.reserve(split.size());
  for (const auto& argument : split) {
    auto utf8 = utf16_to_utf8(argument);
    if (!utf8) {
      return argument;
    }
    converted.push_back(std::move(*utf8));
  }
  // Erasing from an empty vector would be undefined.
  if (!converted.empty()) {
    converted.erase(converted.begin());
  }
  return converted;
}

bool is_dry_run(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == "-n" || argument == "--dry-run") {
      return true;
    }
  }
  return false;
}

}  // namespace fr

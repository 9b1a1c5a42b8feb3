// The runner's rules for the paths it is given (--report, --restart and the
// tool's): each must name one file, the same whichever way it is opened.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fr::runner {

// "C:\…" or "\\server\share\…", also in the "\\?\" forms: a path that names the
// same file whatever the current folder and drive.
bool is_absolute_path(std::u16string_view path);

// "\\?\C:\…" as "C:\…" and "\\?\UNC\server\share\…" as "\\server\share\…";
// any other path as it is.
std::u16string ordinary_form(std::u16string_view path);

// Empty when `path` names one file whichever way it is opened, else why not:
// not absolute, a character Windows forbids in a name (a ":" only as the
// drive's), an empty name, a name that Windows would change (a trailing dot or
// space, "." and ".."), or a device name ("NUL", "com1.txt", …).
std::optional<std::string> path_problem(std::u16string_view given);

// The "\\?\" form of an absolute path, which lifts the 260-character limit; a
// path that Windows would first normalize stays as it is.
std::u16string long_form(std::u16string_view path);

// The last name of a path.
std::u16string_view final_name(std::u16string_view path);

// Equal when ASCII letters are compared without case, as Windows compares names.
bool equal_ignoring_ascii_case(std::u16string_view a, std::u16string_view b);

// Ends in ".bat" or ".cmd", as Windows reads the name.
bool is_batch_file(std::u16string_view path);

// A report would overwrite what is not a report: a name of the app's own files,
// an exe or a DLL. Empty when the name is fine.
std::optional<std::string> report_name_problem(std::u16string_view path);

// The last name is factory_reset.exe, in any case.
bool is_tool_name(std::u16string_view path);

// Exes that run the app's code rather than being the app: started again alone,
// they would not run the app at all.
inline constexpr std::array<std::u16string_view, 10> INTERPRETERS = {
    u"node.exe", u"python.exe", u"python3.exe", u"pythonw.exe", u"py.exe",
    u"pyw.exe",  u"java.exe",   u"javaw.exe",   u"dotnet.exe",  u"electron.exe"};

// The last name of `path` when it is one of `names`, in any case.
std::optional<std::u16string> name_among(std::u16string_view path,
                                         std::span<const std::u16string_view> names);

// The last name of `path` when it is one of INTERPRETERS, in any case.
inline std::optional<std::u16string> interpreter_name(std::u16string_view path) {
  return name_among(path, INTERPRETERS);
}

}  // namespace fr::runner

#include "runner/runner.h"

#include <variant>

#include "os_file/os_file.h"
#include "path_text/path_text.h"
#include "reset/reset.h"
#include "runner/hand_off.h"
#include "runner/options.h"
#include "runner/outcome.h"
#include "runner/path_rules.h"
#include "runner/run.h"
#include "unicode/utf.h"
#include "win32/win32_facts.h"

namespace fr::runner {

namespace {

int refuse(RunnerApi& api, const UsageError& refused) {
  (void)api.write_output(std::string(refused.prefix) + refused.reason + "\n");
  api.write_error("start_factory_reset.exe: " + refused.reason + "\n" + usage_text());
  return USAGE_STATUS;
}

// A tool path that is the app's own exe would start the app as if it were the
// tool, and the tool started again as the app would read its arguments as a reset.
std::optional<UsageError> check_tool_is_not_the_app(RunnerApi& api, const Options& options) {
  if (options.restart.empty()) {
    return std::nullopt;
  }
  const FileIdentity tool = api.file_identity(long_form(tool_path(api, options)));
  const FileIdentity app = api.file_identity(long_form(ordinary_form(options.restart)));
  if (tool.error == 0 && app.error == 0 && tool == app) {
    return UsageError{"it is the app's own exe (--restart)", BAD_TOOL_PATH_PREFIX};
  }
  // Any other factory_reset.exe too: started again with the outcome as its
  // arguments, it would read a reset.
  if (is_tool_name(ordinary_form(options.restart))) {
    return UsageError{"--restart names factory_reset.exe: the tool is never the app",
                      BAD_TOOL_PATH_PREFIX};
  }
  return std::nullopt;
}

}  // namespace

int run(RunnerApi& api, OsFileApi& files) {
  const UtcTime started = api.utc_now();
  const auto parsed = parse_command_line(api.command_line());
  if (const auto* refused = std::get_if<UsageError>(&parsed)) {
    return refuse(api, *refused);
  }
  Options options = *std::get_if<Options>(&parsed);
  const auto handshake = copy_handshake(api);
  if (const auto* refused = std::get_if<UsageError>(&handshake)) {
    return refuse(api, *refused);
  }
  if (const auto* first = std::get_if<ProcessHandle>(&handshake)) {
    options.first_runner = *first;
  }
  if (const auto refused = check_tool_is_not_the_app(api, options)) {
    return refuse(api, *refused);
  }
  const auto app = check_app_reference(api, options);
  if (const auto* refused = std::get_if<UsageError>(&app)) {
    return refuse(api, *refused);
  }
  if (options.hand_off() && !options.first_runner) {
    const std::uint32_t app_pid = options.after_pid.value_or(*std::get_if<std::uint32_t>(&app));
    if (const auto refused = check_started_directly(api, app_pid)) {
      return refuse(api, *refused);
    }
  }
  if (const auto status = hand_over(api, files, options)) {
    return *status;
  }
  Run run(api, files, options, started);
  return run(*std::get_if<std::uint32_t>(&app));
}

}  // namespace fr::runner

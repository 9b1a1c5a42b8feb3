/*
 * Writes the report under a temporary name beside its target and then moves it into place, so a
 * half-written text never stands at the report's path. prepare creates that file and holds any old
 * report open, remove_old deletes the old one through that handle, and write fills the temporary
 * file and moves it. partial_ holds the temporary name for as long as there may be a file to
 * delete, and drop_partial cleans up on failure and on destruction. report_text builds the text,
 * whose first words are the mark by which a later run knows a report.
 */
#include "runner/report_file.h"

#include <utility>

#include "os_file/os_file.h"
#include "runner/path_rules.h"
#include "unicode/utf.h"
#include "win32/win32_facts.h"

namespace fr::runner {

namespace {

// A value of the report stays on its line.
std::string one_line(std::string_view text) {
  // Each line break or NUL becomes one space; a break left in a message could pass for another
  // key's line.
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  return out;
}

std::string hex(std::uint64_t value) {
  std::string out(16, '0');
  // Fills the digits from the last to the first, four bits at a time, so 0x1f gives
  // "000000000000001f".
  for (std::size_t i = out.size(); i-- > 0; value >>= 4) {
    out[i] = "0123456789abcdef"[value & 0xF];
  }
  return out;
}

}  // namespace

std::optional<std::string> ReportFile::prepare(std::u16string_view path) {
  target_ = path;
  // Done before the old report is opened, so a folder that takes no new file is refused with the
  // old report untouched.
  if (auto why = create_partial()) {
    return why;
  }
  const OpenedFile opened = api_.open_old_report(target_);
  if (opened.file == 0) {
    // No old report is no problem: old_ stays empty and the temporary file stays open for write.
    if (opened.error == WIN32_ERROR_FILE_NOT_FOUND) {
      return std::nullopt;
    }
    drop_partial();
    return "cannot remove the old report: " + os_error_text(files_, opened.error);
  }
  old_.reset(opened.file);
  // The start of the file is enough to tell a report from something else, and it is read through
  // the handle that is kept, so the file checked is the file removed later.
  const FileHead head = api_.read_head(old_.get(), REPORT_MARK.size());
  std::optional<std::string> why;
  if (head.error != 0) {
    why = "cannot read the old report: " + os_error_text(files_, head.error);
  } else if (!head.bytes.empty() && head.bytes != REPORT_MARK) {
    why = std::string(NOT_A_REPORT);
  } else if (const std::uint32_t error = api_.check_removable(old_.get())) {
    why = "cannot remove the old report: " + os_error_text(files_, error);
  }
  // A refusal lets go of both files. On success old_ keeps its handle until remove_old.
  if (why) {
    old_.reset();
    drop_partial();
  }
  return why;
}

std::uint32_t ReportFile::remove_old() {
  // Nothing is held when no old report was found or when it was already removed, so a second call
  // does nothing and gives 0.
  if (!old_) {
    return 0;
  }
  const std::uint32_t error = api_.remove_opened_file(old_.get());
  old_.reset();  // the file goes as its handle closes
  return error;
}

std::optional<std::string> ReportFile::write(std::string_view text) {
  // The first call uses the file that prepare made. Its handle is closed below, so a later call
  // has to create another.
  if (!partial_file_) {
    if (auto why = create_partial()) {
      return why;
    }
  }
  std::uint32_t error = api_.write_file(partial_file_.get(), text);
  if (error == 0) {
    // Kept from here on: a copy ended between this and the move leaves it.
    error = api_.set_delete_on_close(partial_file_.get(), false);
  }
  // Closed before the move. If the write failed, delete-on-close is still set and the file goes
  // here.
  partial_file_.reset();
  if (error == 0) {
    error = put_in_place();
  }
  if (error == 0) {
    // The file now has the report's name. Forgetting the temporary one keeps the destructor from
    // trying to delete it.
    partial_.clear();
    return std::nullopt;
  }
  drop_partial();
  return os_error_text(files_, error);
}

// Never over what appeared there while the app was waited for: only over an
// empty file or a report, removed through a handle that no one else shares.
std::uint32_t ReportFile::put_in_place() {
  std::uint32_t error = api_.move_file(partial_, target_);
  // Any other result is final, success included; only a name already taken leads to the check
  // below.
  if (error != WIN32_ERROR_FILE_EXISTS && error != WIN32_ERROR_ALREADY_EXISTS) {
    return error;
  }
  const OpenedFile opened = api_.open_old_report(target_);
  if (opened.file == 0) {
    return WIN32_ERROR_ALREADY_EXISTS;
  }
  OwnedFile there(opened.file, CloseFile{&api_});
  const FileHead head = api_.read_head(there.get(), REPORT_MARK.size());
  // The order matters: removal is tried only after the head was read and proved empty or a
  // report's.
  if (head.error != 0 || (!head.bytes.empty() && head.bytes != REPORT_MARK) ||
      api_.remove_opened_file(there.get()) != 0) {
    return WIN32_ERROR_ALREADY_EXISTS;
  }
  there.reset();  // the file goes as its handle closes
  error = api_.move_file(partial_, target_);
  // Another file may have appeared since the removal. Both codes for a taken name are given back
  // as the same one, and there is no third try.
  return error == WIN32_ERROR_FILE_EXISTS ? WIN32_ERROR_ALREADY_EXISTS : error;
}

std::optional<std::string> ReportFile::create_partial() {
  const auto random = api_.random_number();
  if (!random) {
    return std::string("no random name for the report's temporary file");
  }
  // For "report.txt" and the number 0x1f the name is "report.txt.000000000000001f.partial". In the
  // report's own folder, the later move stays on one volume.
  partial_ = target_ + u"." + utf8_to_utf16(hex(*random)) + u".partial";
  const OpenedFile opened = api_.create_new_file(partial_);
  if (opened.file == 0) {
    // Nothing was created, so the name is forgotten; drop_partial might otherwise delete a file
    // that belongs to someone else.
    partial_.clear();
    return "cannot create a file beside the report: " + os_error_text(files_, opened.error);
  }
  // Owned before the next call, so that its failure path can close and delete the file.
  partial_file_.reset(opened.file);
  // Gone with the runner however it ends, until the text is in it.
  if (const std::uint32_t error = api_.set_delete_on_close(opened.file, true)) {
    drop_partial();
    return "cannot create a file beside the report: " + os_error_text(files_, error);
  }
  return std::nullopt;
}

void ReportFile::drop_partial() {
  // The handle closes before the deletion by name. An empty partial_ means nothing is left to
  // delete, so calling this again does no harm.
  partial_file_.reset();
  if (!partial_.empty()) {
    // Already gone when its handle closed, unless it was kept for the move.
    (void)delete_file(files_, partial_);
    partial_.clear();
  }
}

std::string report_text(const Result& result) {
  std::string text = std::string(REPORT_MARK) + std::string(outcome_word(result.outcome)) + "\n";
  const auto number = [](const std::optional<std::uint32_t>& value) {
    return value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt;
  };
  const auto always = [](const std::string& value) { return std::optional<std::string>(value); };
  // Format 1: keys are only ever added after these, never renamed or given a new meaning.
  const std::pair<std::string_view, std::optional<std::string>> keys[] = {
      {"exit status", number(result.exit_status)},
      {"folder", result.folder},
      {"stopped at", result.stopped_at},
      {"message", result.message},
      {"format", always(result.format)},
      {"runner version", always(result.runner_version)},
      {"app process id", number(result.app_pid)},
      {"started", always(result.started)},
      {"ended", result.ended.empty() ? std::nullopt : always(result.ended)},
      // Signed, as the message's "(os error N)" shows it.
      {"error code", result.error_code ? std::optional<std::string>(std::to_string(
                                             static_cast<std::int32_t>(*result.error_code)))
                                       : std::nullopt},
      {"warning", result.warning},
      {"attempts", number(result.attempts)},
      {"held by", result.held_by},
      {"not restarted", result.not_restarted},
      {"restart error", result.restart_error},
  };
  // A key without a value gets no line at all, while one with an empty string still gets its "key:
  // ".
  for (const auto& [key, value] : keys) {
    if (value) {
      text += std::string(key) + ": " + one_line(*value) + "\n";
    }
  }
  const std::pair<std::string_view, const std::string*> sections[] = {
      {"--- standard error of factory_reset.exe\n", &result.tool_output},
      {"--- start_factory_reset.exe\n", &result.runner_lines}};
  // Both headings are written even when their text is empty. These texts keep their own line
  // breaks; one is added at the end if missing, so that the next heading starts on a new line.
  for (const auto& [heading, body] : sections) {
    text += "\n";
    text += heading;
    text += *body;
    if (!body->empty() && body->back() != '\n') {
      text += "\n";
    }
  }
  return text;
}

std::string iso_8601(const UtcTime& time) {
  // Pads to two digits: 7 gives "07" and 12 gives "12".
  const auto two = [](unsigned value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
           static_cast<char>('0' + value % 10);
  };
  return std::to_string(time.year) + "-" + two(time.month) + "-" + two(time.day) + "T" +
         two(time.hour) + ":" + two(time.minute) + ":" + two(time.second) + "Z";
}

}  // namespace fr::runner

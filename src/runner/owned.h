// Owners of what the seam hands out: a process handle and an open file, each
// released through the seam that gave it.
#pragma once

#include "runner/runner_api.h"
#include "win32/unique_resource.h"

namespace fr::runner {

struct CloseProcess {
  RunnerProcesses* api = nullptr;
  void operator()(ProcessHandle handle) const { api->close_handle(handle); }
};
using OwnedProcess = UniqueResource<ProcessHandle, CloseProcess>;

struct CloseFile {
  RunnerFiles* api = nullptr;
  void operator()(FileToken file) const { api->close_file(file); }
};
using OwnedFile = UniqueResource<FileToken, CloseFile>;

}  // namespace fr::runner

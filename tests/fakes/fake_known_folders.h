// Scripted SHGetKnownFolderPath that tracks what it hands out and what is freed.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app_dir/app_dir.h"

namespace fr {

class FakeKnownFolders : public KnownFolderApi {
 public:
  long result = 0;  // S_OK
  std::u16string folder = u"C:\\Users\\Example\\AppData\\Roaming";
  bool hand_out_buffer = true;  // also on failure, as the real call may
  int lookups = 0;
  std::vector<void*> freed;

  long roaming_app_data(char16_t** out) override {
    ++lookups;
    if (hand_out_buffer) {
      buffers_.push_back(std::make_unique<char16_t[]>(folder.size() + 1));
      folder.copy(buffers_.back().get(), folder.size());
      buffers_.back()[folder.size()] = u'\0';
      *out = buffers_.back().get();
    }
    return result;
  }
  void co_task_mem_free(void* p) override { freed.push_back(p); }
  int text_length(const char16_t* text) override {
    return static_cast<int>(std::char_traits<char16_t>::length(text));
  }
  // Buffers handed out that were never freed.
  std::size_t leaked() const {
    std::size_t count = 0;
    for (const auto& b : buffers_) {
      if (std::find(freed.begin(), freed.end(), b.get()) == freed.end()) {
        ++count;
      }
    }
    return count;
  }

 private:
  std::vector<std::unique_ptr<char16_t[]>> buffers_;
};

}  // namespace fr

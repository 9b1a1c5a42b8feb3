// A scratch folder under %TEMP% for the tests of the real file calls, and the
// Win32 helpers that make and inspect files in it (long names included).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "os_file/os_file_win.h"

namespace fr {

// Both character types are 16 bits wide on Windows, so the cast changes only the type. The pointer
// borrows from s: a temporary passed here lives until the end of the full expression, long enough
// for a call's argument but not for a stored pointer.
inline const wchar_t* wide(const std::u16string& s) {
  return reinterpret_cast<const wchar_t*>(s.c_str());
}

inline bool exists(const std::u16string& path) {
  return GetFileAttributesW(wide(u"\\\\?\\" + path)) != INVALID_FILE_ATTRIBUTES;
}

inline void make_file(const std::u16string& path) {
  // CREATE_NEW fails if the file already exists, so a test cannot pick up a leftover one
  // unnoticed.
  HANDLE h = CreateFileW(wide(u"\\\\?\\" + path), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
}

inline void make_folder(const std::u16string& path) {
  ASSERT_TRUE(CreateDirectoryW(wide(u"\\\\?\\" + path), nullptr)) << GetLastError();
}

// Deletes a tree made by a test, long names included.
inline void remove_tree(const std::u16string& path) {
  const std::u16string verbatim = u"\\\\?\\" + path;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(wide(verbatim + u"\\*"), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::u16string name(reinterpret_cast<const char16_t*>(entry.cFileName));
      // Following "." or ".." would recurse into this folder or its parent. The continue still
      // evaluates the loop condition, so the search moves on to the next entry.
      if (name == u"." || name == u"..") {
        continue;
      }
      const std::u16string child = path + u"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(child);
      } else {
        // DeleteFileW refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesW(wide(u"\\\\?\\" + child), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(wide(u"\\\\?\\" + child));
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  // RemoveDirectoryW takes only an empty folder, so it comes after the contents are gone and the
  // search handle is closed.
  RemoveDirectoryW(wide(verbatim));
}

class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(n, 0u);
    const std::wstring name =
        std::wstring(temp, n) + L"fr-scratch-" + std::to_wstring(GetCurrentProcessId());
    dir.assign(name.begin(), name.end());
    // Process ids are reused, and a folder left by an earlier run would make the creation below
    // fail.
    remove_tree(dir);
    make_folder(dir);
  }
  void TearDown() override { remove_tree(dir); }

  OsFileApi& api = windows_os_file;
  std::u16string dir;
};

}  // namespace fr

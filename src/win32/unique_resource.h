// The one owner of every system resource the tool and its tests hold: a
// handle, a buffer the system allocated, and the like. Portable: the release
// is a function object, either a plain system call (ReleaseWith) or one that
// goes through a seam and holds a reference to it.
#pragma once

#include <utility>

namespace fr {

// Release is called with the held value when the owner lets go of it. By
// default every value but T{} is held; a Release with a static owns(T) says
// itself which values need releasing, and may release T{} too. So an owner
// that a move or reset() has emptied holds nothing at all, whatever owns()
// says of the T{} left in it.
template <typename T, typename Release>
class UniqueResource {
 public:
  UniqueResource() = default;
  explicit UniqueResource(T value, Release release = Release{})
      : value_(value), held_(true), release_(std::move(release)) {}
  UniqueResource(UniqueResource&& other) noexcept
      : value_(std::exchange(other.value_, T{})),
        held_(std::exchange(other.held_, false)),
        release_(std::move(other.release_)) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) {
      let_go();
      value_ = std::exchange(other.value_, T{});
      held_ = std::exchange(other.held_, false);
      release_ = std::move(other.release_);
    }
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { let_go(); }

  T get() const { return value_; }
  explicit operator bool() const { return held_ && owns(value_); }

  // Releases what is held and holds nothing.
  void reset() {
    let_go();
    value_ = T{};
  }
  // Releases what is held and holds `value`.
  void reset(T value) {
    let_go();
    value_ = value;
    held_ = true;
  }

  // For a call that hands the resource out through a pointer: releases what is
  // held and gives the address to fill.
  T* put() {
    reset(T{});
    return &value_;
  }

 private:
  static bool owns(const T& value) {
    if constexpr (requires { Release::owns(value); }) {
      return Release::owns(value);
    } else {
      return value != T{};
    }
  }

  void let_go() {
    if (held_ && owns(value_)) {
      release_(value_);
    }
    held_ = false;
  }

  T value_{};
  bool held_ = false;
  [[no_unique_address]] Release release_{};
};

// Release through a plain function, e.g. UniqueResource<wchar_t*, ReleaseWith<&CoTaskMemFree>>.
template <auto release_function>
struct ReleaseWith {
  template <typename T>
  void operator()(T value) const {
    release_function(value);
  }
};

}  // namespace fr

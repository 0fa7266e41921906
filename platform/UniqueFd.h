#pragma once
// The one owner of a file descriptor: closes it on every way out of a scope. Header-only, so the
// stand-in tool programs use it without linking the platform library.
//
// Invariant: fd_ is -1 or an open descriptor that nothing else closes. Moving hands the
// descriptor over and leaves the source empty. Thread rule: one thread uses an object at a time.

#include <unistd.h>

namespace kps::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the object is empty afterwards.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the owned descriptor (a close error is dropped: nothing can be done about it at
  // this point, and callers that must see it close through release()) and owns fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }

  // For an out-parameter `int&` / `int*`: closes what is owned and hands out the empty slot,
  // whose value the object owns afterwards.
  int* out() {
    reset();
    return &fd_;
  }

 private:
  int fd_ = -1;
};

}  // namespace kps::platform

#pragma once
// An open file descriptor, closed with the object.
#include <string_view>
#include <utility>

namespace qm_app {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  // Writes the whole text, retrying interrupted and partial writes; false (errno set) on failure.
  bool write_all(std::string_view text) const;

 private:
  int fd_ = -1;
};

}  // namespace qm_app

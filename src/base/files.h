#pragma once

// File operations for state files and logs. Errors name the operation and the
// path the way Go's os package does ("open /x/node.json: no such file or
// directory"); the conditions callers test are distinguished error values in
// the cause chain (IsNotExist, IsPermission, IsExist).
//
// Modes are POSIX permission bits; platforms without them ignore the mode.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cwent::base {

extern const Error kErrNotExist;    // "no such file or directory"
extern const Error kErrPermission;  // "permission denied"
extern const Error kErrExist;       // "file exists"
// The final component of a no-follow open is a symbolic link.
extern const Error kErrSymlink;     // "refusing to follow a symbolic link"

inline bool IsNotExist(const Error& err) { return err.Is(kErrNotExist); }
inline bool IsPermission(const Error& err) { return err.Is(kErrPermission); }
inline bool IsExist(const Error& err) { return err.Is(kErrExist); }

// Default cap of ReadFileNoFollow: state files are small.
inline constexpr size_t kDefaultMaxReadBytes = 64 << 20;

// Writes bytes to "<path>.tmp" (created or truncated, not through a symbolic
// link, given exactly mode), flushes it to disk, closes it and renames it over
// path. On failure path is untouched and the temporary file is removed.
Error WriteFileAtomic(const std::string& path, std::string_view bytes, uint32_t mode);

// Reads a whole regular file. A symbolic link as the final component is
// refused (kErrSymlink), as is anything that is not a regular file and a file
// longer than max_bytes.
Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes = kDefaultMaxReadBytes);

// Appends bytes with one write to path, created with mode when missing; a
// symbolic link as the final component is refused.
Error AppendFile(const std::string& path, std::string_view bytes, uint32_t mode);

// Creates path and any missing parents with mode. An existing directory is no
// error; an existing non-directory is.
Error MkdirAll(const std::string& path, uint32_t mode);

// Removes a file (or an empty directory). A missing file is an error that
// IsNotExist recognises.
Error RemoveFile(const std::string& path);

// Renames from to to, replacing to when it exists.
Error RenameFile(const std::string& from, const std::string& to);

// Whether something exists under that name (a symbolic link counts, dangling
// or not).
bool Exists(const std::string& path);

// A file opened for appending, as the rotating log keeps it. Not thread-safe;
// the owner serialises access.
class AppendOnlyFile {
 public:
  // Opens path write-only for appending, created with mode when missing; a
  // symbolic link as the final component is refused.
  static Result<std::unique_ptr<AppendOnlyFile>> Open(const std::string& path, uint32_t mode);

  ~AppendOnlyFile();
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

  // The file's current size.
  Result<int64_t> Size() const;
  // Writes all of bytes; *written tells how many made it on failure too.
  Error Write(std::string_view bytes, size_t* written);
  // Closes the file; later calls do nothing.
  Error Close();

  const std::string& path() const { return path_; }

 private:
  AppendOnlyFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  intptr_t handle_;
};

}  // namespace cwent::base

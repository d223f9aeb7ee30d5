// The Windows form of base/files.h. Paths are UTF-8 and may use either
// separator; "no-follow" means a reparse point (symbolic link, junction) as
// the final component is refused rather than opened through.
#ifdef _WIN32

#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/win32.h"

namespace cwent::base {

namespace {

using win32::CodeError;
using win32::Handle;
using win32::Widen;

// The code arrives as an argument, so it is read before the text is formatted and no later call
// can replace it.
Error PathError(std::string_view op, std::string_view path, DWORD code) {
  return CodeError(Sprintf("%s %s", op, path), code);
}

// Opens path itself, never a reparse point's target; a reparse point is
// refused with kErrSymlink.
Result<Handle> OpenNoFollow(const std::string& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  // Sharing for read, write and delete lets others open, rename or remove the file while this
  // handle is held.
  HANDLE h = CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  Handle handle(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return PathError("stat", path, GetLastError());
  // The attributes come from the opened handle, not from a second lookup of the path, so they
  // describe the very object the caller will use.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Wrap(Sprintf("open %s", path), kErrSymlink);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Errorf("open %s: not a regular file", path);
  return handle;
}

// Sets *written on both outcomes; after a failure it counts the bytes of the calls that succeeded
// before it.
Error WriteAll(HANDLE h, std::string_view bytes, size_t* written) {
  size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit length, so larger buffers go out in pieces of at most 1 GiB; 2.5
    // GiB takes three calls if none falls short.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
      *written = done;
      return CodeError("write", GetLastError());
    }
    // Advances by what was written, not by what was asked, so a short write continues from the
    // right byte.
    done += n;
  }
  *written = done;
  return Error();
}

bool IsSep(char c) { return c == '/' || c == '\\'; }

bool IsDir(const std::string& path) {
  DWORD attr = GetFileAttributesW(Widen(path).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would pass
  // as a directory.
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// The bytes go to a sibling file that replaces path after both the write and the flush succeed; an
// earlier failure leaves path as it was. The mode is ignored.
Error WriteFileAtomic(const std::string& path, std::string_view bytes, uint32_t) {
  std::string tmp = path + ".tmp";
  // Carries the first error out of the block below, whose end closes the handle before the move or
  // the delete.
  Error fail;
  {
    auto h = OpenNoFollow(tmp, GENERIC_WRITE, CREATE_ALWAYS);
    if (!h.ok()) return h.error();
    size_t written = 0;
    if (Error err = WriteAll(h->get(), bytes, &written)) {
      fail = Wrap(Sprintf("write %s", tmp), err);
    } else if (!FlushFileBuffers(h->get())) {
      fail = PathError("sync", tmp, GetLastError());
    }
  }
  if (!fail && !MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail = CodeError(Sprintf("rename %s %s", tmp, path), GetLastError());
  }
  // The error code is already stored in fail, so this cleanup cannot change what is reported.
  if (fail) DeleteFileW(Widen(tmp).c_str());
  return fail;
}

Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes) {
  auto h = OpenNoFollow(path, GENERIC_READ, OPEN_EXISTING);
  if (!h.ok()) return h.error();
  if (GetFileType(h->get()) != FILE_TYPE_DISK) return Errorf("open %s: not a regular file", path);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h->get(), buf, sizeof buf, &n, nullptr)) return PathError("read", path, GetLastError());
    if (n == 0) break;
    // Tested before appending, so out does not outgrow the limit; a file of exactly max_bytes is
    // accepted.
    if (out.size() + n > max_bytes) return Errorf("read %s: file is larger than %d bytes", path, max_bytes);
    out.append(buf, n);
  }
  return out;
}

Error AppendFile(const std::string& path, std::string_view bytes, uint32_t) {
  // Append access without general write access makes the system put each write at the current end,
  // so no seek is needed.
  auto h = OpenNoFollow(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (!h.ok()) return h.error();
  size_t written = 0;
  if (Error err = WriteAll(h->get(), bytes, &written)) return Wrap(Sprintf("write %s", path), err);
  return Error();
}

// Works from the deepest path upwards by recursion, then creates on the way back. The mode is just
// handed along.
Error MkdirAll(const std::string& path, uint32_t mode) {
  if (path.empty()) return Errorf("mkdir %q: empty path", path);
  DWORD attr = GetFileAttributesW(Widen(path).c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return Errorf("mkdir %s: not a directory", path);
  }
  // Trailing separators are skipped to find the real parent: for "a/b//" end drops from 5 to 3,
  // sep is 1 and the parent is "a".
  size_t end = path.size();
  while (end > 1 && IsSep(path[end - 1])) --end;
  size_t sep = path.find_last_of("/\\", end - 1);
  if (sep != std::string::npos && sep > 0) {
    std::string parent = path.substr(0, sep);
    // "C:" alone is a drive, not a directory to make.
    if (!(parent.size() == 2 && parent[1] == ':')) {
      if (Error err = MkdirAll(parent, mode)) return err;
    }
  }
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) {
    // Saved first because IsDir makes a system call that may overwrite it. A directory that
    // appeared since the check above counts as success.
    DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS && IsDir(path)) return Error();
    return PathError("mkdir", path, e);
  }
  return Error();
}

Error RemoveFile(const std::string& path) {
  std::wstring w = Widen(path);
  if (DeleteFileW(w.c_str())) return Error();
  DWORD e = GetLastError();
  // DeleteFileW answers a directory with access denied, as it does a read-only file; IsDir tells
  // them apart. RemoveDirectoryW then needs the directory to be empty.
  if (e == ERROR_ACCESS_DENIED && IsDir(path)) {
    if (RemoveDirectoryW(w.c_str())) return Error();
    e = GetLastError();
  }
  return PathError("remove", path, e);
}

Error RenameFile(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED, a move of a file to another volume fails instead of becoming a
  // copy.
  if (MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return Error();
  return CodeError(Sprintf("rename %s %s", from, to), GetLastError());
}

bool Exists(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Result<std::unique_ptr<AppendOnlyFile>> AppendOnlyFile::Open(const std::string& path, uint32_t) {
  auto h = OpenNoFollow(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, OPEN_ALWAYS);
  if (!h.ok()) return h.error();
  // Release hands the handle to the new object, which must close it. Zero can mean closed because
  // CreateFileW signals failure with INVALID_HANDLE_VALUE.
  return std::unique_ptr<AppendOnlyFile>(new AppendOnlyFile(path, reinterpret_cast<intptr_t>(h->Release())));
}

// An error from closing is dropped here; a caller that needs it must call Close first.
AppendOnlyFile::~AppendOnlyFile() { Close(); }

Result<int64_t> AppendOnlyFile::Size() const {
  if (handle_ == 0) return Errorf("stat %s: file already closed", path_);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return PathError("stat", path_, GetLastError());
  return static_cast<int64_t>(size.QuadPart);
}

Error AppendOnlyFile::Write(std::string_view bytes, size_t* written) {
  *written = 0;
  if (handle_ == 0) return Errorf("write %s: file already closed", path_);
  if (Error err = WriteAll(reinterpret_cast<HANDLE>(handle_), bytes, written)) return Wrap(Sprintf("write %s", path_), err);
  return Error();
}

Error AppendOnlyFile::Close() {
  if (handle_ == 0) return Error();
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Cleared before closing, so a repeated Close, or the destructor after it, does nothing even
  // when CloseHandle fails.
  handle_ = 0;
  if (!CloseHandle(h)) return PathError("close", path_, GetLastError());
  return Error();
}

}  // namespace cwent::base

#endif  // _WIN32

/*
 * Carries out the store's file operations with POSIX and Linux calls and turns their errno values
 * into Status codes through failure(). Reading and mapping both pass through openRegularFile(),
 * which refuses special and oversized files before any content is touched. A Descriptor owns each
 * newly opened file until the work ends or, for a lock, until release() hands it to a PosixLock.
 * Writing, syncing and renaming are separate steps, so the caller chooses their order and how much
 * is forced to disk.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "eventstore/vdir/file_system.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// The error code comes in by value, so building the message cannot disturb it, even if those calls
// change errno. Codes not listed, such as ENOTDIR or ENOSPC, become I/O errors.
Status failure(const char* what, const fs::path& path, int error) {
  std::string message = std::string(what) + " " + path.string() + ": " + std::strerror(error);
  switch (error) {
    case ENOENT:
      return Status::notFound(std::move(message));
    case EEXIST:
      return Status::conflict(std::move(message));
    case EACCES:
    case EPERM:
    case EROFS:
      return Status::denied(std::move(message));
    case ELOOP:  // a symbolic link where none may be, or a loop of them
      return Status::corrupt(std::move(message));
    default:
      return Status::ioError(std::move(message));
  }
}

// Joins both parts into one number: 2 s and 5 ns give 2000000005. The 64 bits last until the year
// 2262.
std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Device and inode tell a file from another one renamed over it. The change time also moves when a
// program sets the modification time back, so it shows edits that the modification time alone
// would hide.
FileStat statOf(const struct stat& info) {
  FileStat result;
  result.device = info.st_dev;
  result.inode = info.st_ino;
  result.size = info.st_size;
  result.modifiedNs = nanoseconds(info.st_mtim);
  result.changedNs = nanoseconds(info.st_ctim);
  result.isDirectory = S_ISDIR(info.st_mode);
  result.isRegular = S_ISREG(info.st_mode);
  return result;
}

// Closes the descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor closes nothing and the caller owns the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Holds the lock for as long as the object lives; there is no separate unlock. The descriptor must
// be valid, since it is closed without a check.
class PosixLock : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::close(fd_); }  // closing releases the flock

 private:
  int fd_;
};

// Shared by the size check on opening and the one during reading, so both report the same code and
// message.
Status tooLargeFile(const fs::path& path, std::int64_t maxSize) {
  return Status::corrupt("larger than " + std::to_string(maxSize) + " bytes: " + path.string());
}

// Opens `name` relative to the directory descriptor `directory` (AT_FDCWD
// for a full path) and checks that it is a regular file of at most
// `maxSize` bytes; `path` only names it in messages. O_NONBLOCK makes
// opening a FIFO return at once; fstat then refuses it before any read.
// Gives the descriptor, and the file's stat in `info`.
Result<int> openRegularFile(int directory, const char* name, const fs::path& path, std::int64_t maxSize,
                            struct stat& info) {
  // Links are followed here, and the checks apply to what they point at: a link to a small file
  // reads normally, one to a device is refused. Each early return closes the descriptor.
  Descriptor fd(::openat(directory, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return failure("cannot open", path, errno);
  if (::fstat(fd.get(), &info) != 0) return failure("cannot stat", path, errno);
  if (!S_ISREG(info.st_mode)) return Status::corrupt("not a regular file: " + path.string());
  // A file of exactly `maxSize` bytes passes.
  if (info.st_size > maxSize) return tooLargeFile(path, maxSize);
  return fd.release();
}

// Reads a whole regular file of at most `maxSize` bytes, opened as
// openRegularFile() does; `directoryPath` only names the file in messages.
Result<FileContent> readFileAt(int directory, const char* name, const fs::path& directoryPath,
                                   std::int64_t maxSize) {
  const fs::path path = directoryPath / name;
  struct stat info;
  Result<int> opened = openRegularFile(directory, name, path, maxSize, info);
  if (!opened.isOk()) return opened.status();
  Descriptor fd(opened.value());
  auto fail = [&](const char* what, int error) { return Result<FileContent>(failure(what, path, error)); };
  auto tooLarge = [&] { return Result<FileContent>(tooLargeFile(path, maxSize)); };
  FileContent result;
  result.stat = statOf(info);
  std::string& data = result.data;
  // One byte more than the size: a short read then proves the end of the
  // file without a second read() (fetches read thousands of files).
  data.resize(static_cast<size_t>(info.st_size) + 1);
  // With a 6-byte file the buffer has 7 bytes; the first read gives 6, fewer than wanted, and the
  // loop ends after one call.
  size_t filled = 0;
  while (true) {
    if (filled == data.size()) {  // grew since fstat
      if (filled > static_cast<size_t>(maxSize)) return tooLarge();
      // Grows by up to 4096 bytes but never past `maxSize` + 1. That one extra byte is enough to
      // prove the file too large, so a file that keeps growing cannot use up memory. The buffer
      // gets longer each time, because a full one above the limit has already returned.
      data.resize(std::min(data.size() + 4096, static_cast<size_t>(maxSize) + 1));
    }
    size_t wanted = data.size() - filled;
    ssize_t got = ::read(fd.get(), data.data() + filled, wanted);
    if (got < 0) {
      // A signal arrived before any byte was read; nothing was lost, so the same read is repeated.
      if (errno == EINTR) continue;
      return fail("cannot read", errno);
    }
    filled += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < wanted) break;
  }
  if (filled > static_cast<size_t>(maxSize)) return tooLarge();
  // Cuts off the spare byte, and more if the file shrank after fstat.
  data.resize(filled);
  return result;
}

// Maps a whole regular file of at most `maxSize` bytes, opened as
// openRegularFile() does. The pages are populated at once: one call instead
// of a fault per page.
Result<MappedFile> mapFileAt(const fs::path& path, std::int64_t maxSize) {
  struct stat info;
  Result<int> opened = openRegularFile(AT_FDCWD, path.c_str(), path, maxSize, info);
  if (!opened.isOk()) return opened.status();
  Descriptor fd(opened.value());
  MappedFile result;
  result.stat = statOf(info);
  const size_t size = static_cast<size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file succeeds with no bytes and no mapping.
  if (size == 0) return result;  // nothing to map
  // The mapping stays valid after the descriptor is closed on return. It reads the file's own
  // pages rather than a copy, so a mapped file must be replaced by renaming, not shortened in
  // place: touching a page beyond the new end raises SIGBUS.
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (at == MAP_FAILED) return failure("cannot map", path, errno);
  result.bytes = std::string_view(static_cast<const char*>(at), size);
  // The deleter keeps the size because munmap needs it. `bytes` is just a view, so whoever uses it
  // must hold `owner`, or a copy of it, for as long.
  result.owner = std::shared_ptr<const void>(at, [size](const void* mapped) {
    ::munmap(const_cast<void*>(mapped), size);
  });
  return result;
}

// Looks names up relative to an open directory, which avoids walking the full path for each file
// and keeps to the same directory even if it is renamed. `path_` serves for messages, so after a
// rename they still show the old path.
class PosixDirectory : public DirectoryHandle {
 public:
  PosixDirectory(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixDirectory() override { ::close(fd_); }
  Result<FileContent> readFile(const std::string& name, std::int64_t maxSize) override {
    if (name.empty() || name.find('/') != std::string::npos) {
      return Status::ioError("not a file name: " + name);
    }
    return readFileAt(fd_, name.c_str(), path_, maxSize);
  }
  Result<FileStat> stat(const std::string& name) override {
    if (name.empty() || name.find('/') != std::string::npos) return Status::ioError("not a file name: " + name);
    struct stat info;
    // Flags of 0 follow links, as readFile() does, so the stat describes the file that would be
    // read.
    if (::fstatat(fd_, name.c_str(), &info, 0) != 0) return failure("cannot stat", path_ / name, errno);
    return statOf(info);
  }

 private:
  int fd_;
  fs::path path_;
};

// Keeps no state of its own, so instances are interchangeable.
class PosixFileSystem : public FileSystem {
 public:
  Result<FileContent> readFile(const fs::path& path, std::int64_t maxSize) override {
    // The empty directory path makes the messages show `path` as it was given.
    return readFileAt(AT_FDCWD, path.c_str(), {}, maxSize);
  }

  Result<MappedFile> mapFile(const fs::path& path, std::int64_t maxSize) override { return mapFileAt(path, maxSize); }

  Result<std::shared_ptr<DirectoryHandle>> openDirectory(const fs::path& path) override {
    // O_DIRECTORY makes the open fail for anything but a directory. Ownership of the descriptor
    // passes to the PosixDirectory below.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure("cannot open directory", path, errno);
    return std::shared_ptr<DirectoryHandle>(std::make_shared<PosixDirectory>(fd, path));
  }

  Result<FileStat> stat(const fs::path& path) override {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return failure("cannot stat", path, errno);
    return statOf(info);
  }

  Result<std::vector<DirectoryEntry>> listDirectory(const fs::path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return failure("cannot list", path, errno);
    std::vector<DirectoryEntry> result;
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared again after each entry, because a failed fstatat below would otherwise look like
    // a failed listing.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      DirectoryEntry item{std::move(name), entry->d_type == DT_DIR, entry->d_type == DT_REG, entry->d_type == DT_LNK};
      // Some file systems do not report the type, so it is asked for without following links. If
      // that fails, the entry is still listed with all three flags false.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info;
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
          item.isDirectory = S_ISDIR(info.st_mode);
          item.isRegular = S_ISREG(info.st_mode);
          item.isLink = S_ISLNK(info.st_mode);
        }
      }
      // A link keeps `isLink` and also takes the type of its target. When the target is missing,
      // both type flags stay false.
      if (item.isLink) {
        struct stat info;
        if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0) {
          item.isDirectory = S_ISDIR(info.st_mode);
          item.isRegular = S_ISREG(info.st_mode);
        }
      }
      result.push_back(std::move(item));
      errno = 0;
    }
    // Saved first, since closedir may change errno.
    int error = errno;
    ::closedir(dir);
    if (error != 0) return failure("cannot list", path, error);
    return result;
  }

  Status checkReadWrite(const fs::path& path) override {
    if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) return failure("no read and write access to", path, errno);
    return Status::ok();
  }

  Status writeNewFile(const fs::path& path, std::string_view data, mode_t mode, bool sync) override {
    // O_EXCL: never through a symbolic link, never over an existing file.
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (fd.get() < 0) return failure("cannot create", path, errno);
    // Removes the partly written file, so no fragment stays behind and a retry under the same name
    // does not meet EEXIST. `error` was copied before unlink could change errno.
    auto fail = [&](const char* what, int error) {
      ::unlink(path.c_str());
      return failure(what, path, error);
    };
    // The umask may have narrowed the mode; private files must not be wider
    // than asked, and fchmod makes the result independent of the umask.
    if (::fchmod(fd.get(), mode) != 0) return fail("cannot set the mode of", errno);
    size_t written = 0;
    while (written < data.size()) {
      // write may take fewer bytes than offered, so the loop goes on from `written`. Empty data
      // skips the loop and leaves an empty file.
      ssize_t put = ::write(fd.get(), data.data() + written, data.size() - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail("cannot write", errno);
      }
      written += static_cast<size_t>(put);
    }
    // Without `sync` the data may still be in memory on return; syncFile() can force it out later.
    if (sync && ::fsync(fd.get()) != 0) return fail("cannot sync", errno);
    // Released before closing, so the destructor does not close the same number again, even when
    // close reports an error.
    if (::close(fd.release()) != 0) return fail("cannot close", errno);
    return Status::ok();
  }

  Status syncFile(const fs::path& path) override {
    // fsync writes out the file's data whichever descriptor wrote it, so opening for reading is
    // enough.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return failure("cannot open", path, errno);
    if (::fsync(fd.get()) != 0) return failure("cannot sync", path, errno);
    return Status::ok();
  }

  Status rename(const fs::path& from, const fs::path& to, bool replace) override {
    // Both forms are atomic. Without `replace` the kernel itself refuses an existing target with
    // EEXIST, which becomes a conflict; a separate check beforehand would leave a gap in which
    // another process could create it. File systems without RENAME_NOREPLACE support give an I/O
    // error.
    int rc = replace ? ::rename(from.c_str(), to.c_str())
                     : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0) return failure("cannot rename to", to, errno);
    return Status::ok();
  }

  Status removeFile(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) return failure("cannot remove", path, errno);
    return Status::ok();
  }

  Status makeDirectory(const fs::path& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return failure("cannot create directory", path, errno);
    return Status::ok();
  }

  Status removeDirectory(const fs::path& path) override {
    // rmdir takes an empty directory only; one with entries left gives an I/O error.
    if (::rmdir(path.c_str()) != 0) return failure("cannot remove directory", path, errno);
    return Status::ok();
  }

  Status syncDirectory(const fs::path& path) override {
    // Syncing a file does not cover its name. Syncing the directory makes entries created, renamed
    // or removed in it last through a crash.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return failure("cannot open directory", path, errno);
    if (::fsync(fd.get()) != 0) return failure("cannot sync directory", path, errno);
    return Status::ok();
  }

  // Creates the file with mode 0600 when it is missing and leaves existing content alone, as
  // nothing is truncated or written.
  Result<std::shared_ptr<FileLock>> lockFile(const fs::path& path) override {
    // Never through a symbolic link (which could make a run create any file
    // the user may create), and only a regular file.
    Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.get() < 0 && errno == ELOOP) {
      return Status::corrupt("refusing the lock file " + path.string() + ": it is a symbolic link");
    }
    if (fd.get() < 0) return failure("cannot open lock file", path, errno);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return failure("cannot stat lock file", path, errno);
    if (!S_ISREG(info.st_mode)) {
      return Status::corrupt("refusing the lock file " + path.string() + ": not a regular file");
    }
    // Waits without a time limit until the other holder closes its descriptor, and goes back to
    // waiting after a signal. Each call opens the file anew, so locks taken within one process
    // exclude each other too: a thread that locks a path it already holds waits forever.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return failure("cannot lock", path, errno);
    }
    return std::shared_ptr<FileLock>(std::make_shared<PosixLock>(fd.release()));
  }
};

}  // namespace

std::shared_ptr<FileSystem> posixFileSystem() { return std::make_shared<PosixFileSystem>(); }

}  // namespace kivo

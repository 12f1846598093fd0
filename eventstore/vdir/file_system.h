// The file operations the vdir store uses, with file versions, over POSIX.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace kivo {

// What identifies one version of a file: a file replaced by rename gets a new
// inode, one rewritten in place a new size or modification time, and any
// change at all moves the change time.
struct FileStat {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool isDirectory = false;
  bool isRegular = false;

  bool sameVersion(const FileStat& other) const {
    return device == other.device && inode == other.inode && size == other.size && modifiedNs == other.modifiedNs &&
           changedNs == other.changedNs;
  }
};

struct FileContent {
  std::string data;
  FileStat stat;  // of the file that was read, taken before reading
};

// A whole file's bytes, read-only, valid while `owner` lives.
struct MappedFile {
  std::string_view bytes;
  FileStat stat;  // of the file that was opened
  std::shared_ptr<const void> owner;
};

struct DirectoryEntry {
  std::string name;
  bool isDirectory = false;  // these two follow a symbolic link
  bool isRegular = false;
  bool isLink = false;  // the entry itself is a symbolic link
};

// Held while it lives; releasing it (destruction) unlocks.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Failures are Status values with the code the callers branch on: NotFound
// (no such file or directory), Conflict (the name is taken), Denied (no
// permission, a read-only file system), Corrupt (a FIFO, device, socket or
// directory where a file was to be read, a symbolic link where none may be,
// a file over the reader's limit), IO for everything else.

// An open directory whose files are read by name: the directory's path is
// looked up once, not once per file.
class DirectoryHandle {
 public:
  virtual ~DirectoryHandle() = default;
  // As FileSystem::readFile() for the file of this name in the directory.
  virtual Result<FileContent> readFile(const std::string& name, std::int64_t maxSize) = 0;
  // As FileSystem::stat() for the file of this name in the directory.
  virtual Result<FileStat> stat(const std::string& name) = 0;
};

// The file operations of the vdir store, so tests can inject faults and
// crashes between any two mutating steps. Paths are absolute. Every call
// reports failure as a value with the path and the system's reason.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Reads a whole regular file of at most `maxSize` bytes; the stat is of
  // the opened file. Anything else is refused without blocking: the open
  // never waits (a FIFO), and what it opened is checked before reading.
  virtual Result<FileContent> readFile(const std::filesystem::path& path, std::int64_t maxSize) = 0;
  // As readFile(), but the bytes may be mapped instead of copied: for the
  // caches, which are read whole, are large, and are only ever replaced by
  // renaming a new file over them (a mapped file cut short in place would
  // fault). This default copies them.
  virtual Result<MappedFile> mapFile(const std::filesystem::path& path, std::int64_t maxSize) {
    Result<FileContent> read = readFile(path, maxSize);
    if (!read.isOk()) return read.status();
    auto data = std::make_shared<const std::string>(std::move(read.value().data));
    return MappedFile{*data, read.value().stat, data};
  }
  virtual Result<std::shared_ptr<DirectoryHandle>> openDirectory(const std::filesystem::path& path) = 0;
  // Follows symbolic links, as reading does.
  virtual Result<FileStat> stat(const std::filesystem::path& path) = 0;
  // Names in the directory (no "." or ".."), in no particular order.
  virtual Result<std::vector<DirectoryEntry>> listDirectory(const std::filesystem::path& path) = 0;
  // Whether this process may read, write and enter the directory.
  virtual Status checkReadWrite(const std::filesystem::path& path) = 0;

  // Mutating steps.
  // No mutating step follows a symbolic link in the last component of a
  // path: new files are created exclusively, existing ones opened without
  // following.
  //
  // Creates a file that must not exist yet and writes all of `data`; fsyncs
  // it when `sync` is set (else syncFile() must follow before relying on
  // it). On failure the partial file is removed.
  virtual Status writeNewFile(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                  bool sync = true) = 0;
  // Makes a file's data durable. Many calls may run at once from different
  // threads; the file system then batches them into fewer disk flushes.
  virtual Status syncFile(const std::filesystem::path& path) = 0;
  // Replaces `to` when it exists, unless `replace` is false (then fails with
  // Conflict and changes nothing).
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) = 0;
  virtual Status removeFile(const std::filesystem::path& path) = 0;
  virtual Status makeDirectory(const std::filesystem::path& path, mode_t mode) = 0;
  virtual Status removeDirectory(const std::filesystem::path& path) = 0;
  // Makes the directory's entries (creations, renames, removals) durable.
  virtual Status syncDirectory(const std::filesystem::path& path) = 0;
  // Takes an exclusive lock on the file, creating it (mode 0600) when
  // missing, and waits for other holders, in this or another process.
  // Refuses (Corrupt) a symbolic link or anything but a regular file.
  virtual Result<std::shared_ptr<FileLock>> lockFile(const std::filesystem::path& path) = 0;
};

// The real thing, over POSIX calls.
std::shared_ptr<FileSystem> posixFileSystem();

}  // namespace kivo

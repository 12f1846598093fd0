/*
 * Opens a store for reading or for full access and finishes interrupted work before it is used.
 * Both ways of opening run a check and report its failure; only full access may create a store,
 * and it ends in ensureRecovered(). The mutex guards the recovery flag and the zone fingerprint.
 */
#include "eventstore/vdir/vdir_core.h"

#include "eventstore/vdir/item_index.h"

namespace kivo {

Status VdirCore::ensureRecovered() {
  {
    std::lock_guard lock(mutex);
    if (recovered) return Status::ok();
  }
  // Leaves the flag unset, so a store created later is still recovered; a failed recovery is
  // likewise tried again at the next call.
  if (files->stat(root()).status().isNotFound()) return Status::ok();
  Status status = writer().recover();
  if (status.isOk()) {
    std::lock_guard lock(mutex);
    recovered = true;
  } else {
    (*report)("cannot finish what an interrupted run left: " + status.message());
  }
  return status;
}

CacheOptions VdirCore::cacheOptions() {
  // The clock callback captures this object, so the options must not outlive it.
  return CacheOptions{settings.cacheDirectory, [this] { return std::int64_t{now()}; }, newUnique};
}

std::uint64_t VdirCore::zoneContext() {
  std::lock_guard lock(mutex);
  if (!zone) zone = zoneFingerprint(*localTime);
  return *zone;
}

Status VdirCore::openForAccess() {
  Status status = prepareForAccess();
  if (!status.isOk()) (*report)("no access to the store: " + status.message());
  return status;
}

Status VdirCore::openForReading() {
  Status status = checkReadable();
  if (!status.isOk()) (*report)("no access to the store: " + status.message());
  return status;
}

Status VdirCore::checkReadable() {
  Result<FileStat> info = files->stat(root());
  if (info.status().isNotFound()) return Status::ok();
  if (!info.isOk()) return info.status();
  if (!info.value().isDirectory) return Status::corrupt("the store " + root().string() + " is not a directory");
  // Listing proves the root readable, which stat() alone does not.
  return files->listDirectory(root()).status();
}

Status VdirCore::prepareForAccess() {
  Result<FileStat> info = files->stat(root());
  if (info.isOk() && !info.value().isDirectory) {
    return Status::corrupt("the store " + root().string() + " is not a directory");
  }
  if (!info.isOk() && !info.status().isNotFound()) return info.status();
  if (info.isOk()) {
    Status access = files->checkReadWrite(root());
    if (!access.isOk()) return access;
  }
  // A missing root is not listed, thanks to the order of the tests. A directory without plain
  // subdirectories counts as a new store too.
  if (!info.isOk() || tree().plainSubdirectories(root()).empty()) {
    Status status = writer().createFreshStore();
    if (!status.isOk()) return status;
  }
  return ensureRecovered();
}

}  // namespace kivo

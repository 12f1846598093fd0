// The accounts and collections of a vdir tree, as read from its directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "eventstore/event_store.h"
#include "eventstore/vdir/file_system.h"
#include "eventstore/vdir/names.h"
#include "eventstore/vdir/problem_report.h"
#include "eventstore/vdir/store_settings.h"

namespace kivo {

struct AccountInfo {
  std::string name;  // the directory name, also the account's identifier
  AccountType type = AccountType::Local;
};

struct CollectionInfo {
  ListPath path;
  std::string title;
  Serves serves;
  std::optional<std::vector<double>> color;
};

// The most a metadata file (displayname, color, the store's settings files)
// may hold; a larger one is damaged, and never read whole.
inline constexpr std::int64_t kMetadataSizeLimit = 64 * 1024;

// Reads the accounts, collections and settings of a vdir tree. Only plain
// (non-hidden) directory names count; everything is listed sorted by name,
// so the order is the same from run to run.
//
// A metadata file that is too large or not a regular file is damaged: it is
// named in the report and read as missing (a collection's title is then its
// directory name). A directory that cannot be listed, or a metadata file
// that exists but cannot be read, leaves the tree incomplete: what it hides
// may be a list that answers looking for it.
class StoreTree {
 public:
  StoreTree(FileSystem& files, std::filesystem::path root, ProblemReport& report)
      : files_(files), root_(std::move(root)), report_(report) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path accountPath(const std::string& account) const { return root_ / account; }
  std::filesystem::path collectionPath(const ListPath& list) const { return root_ / list.account / list.collection; }

  std::vector<AccountInfo> accounts();
  std::optional<AccountInfo> account(const std::string& name);
  // Every collection of every account, in account order, then name order.
  std::vector<CollectionInfo> collections();
  std::optional<CollectionInfo> collection(const ListPath& list);
  // The collection the default-list file names, when it is an existing
  // collection that serves reminders.
  std::optional<CollectionInfo> defaultReminderList();

  // Plain subdirectory names of `directory`, sorted; empty when unreadable.
  std::vector<std::string> plainSubdirectories(const std::filesystem::path& directory);

  // The first directory or metadata file that could not be read since this
  // tree was made, with the reason; nothing while everything could be.
  const std::optional<std::string>& unreadable() const { return unreadable_; }

 private:
  std::optional<std::string> readSmallFile(const std::filesystem::path& path);
  CollectionInfo describe(const ListPath& list);
  void cannotRead(const std::string& message);

  FileSystem& files_;
  std::filesystem::path root_;
  ProblemReport& report_;
  std::optional<std::string> unreadable_;
};

}  // namespace kivo

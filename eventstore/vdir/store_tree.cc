/*
 * Answers which accounts and collections exist by listing directories two levels deep and reading
 * the small metadata files in them. Nothing is cached: each query goes back to the file system,
 * and the parsers of the settings module turn the text into values. The one thing kept between
 * calls is the first read failure, which cannotRead stores for callers to inspect after a query,
 * since the queries themselves return shortened or default results instead of an error.
 */
#include "eventstore/vdir/store_tree.h"

#include <algorithm>

namespace kivo {

namespace fs = std::filesystem;

std::vector<std::string> StoreTree::plainSubdirectories(const fs::path& directory) {
  std::vector<std::string> names;
  Result<std::vector<DirectoryEntry>> entries = files_.listDirectory(directory);
  if (!entries.isOk()) {
    // A directory that does not exist simply has no children. Any other failure may hide some, so
    // it is recorded as well as reported.
    if (!entries.status().isNotFound()) cannotRead(entries.status().message());
    return names;
  }
  for (const DirectoryEntry& entry : entries.value()) {
    if (entry.isDirectory && isPlainName(entry.name)) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void StoreTree::cannotRead(const std::string& message) {
  report_(message);
  // Every failure is reported, but the first one stays as the reason and is not overwritten.
  if (!unreadable_) unreadable_ = message;
}

std::optional<std::string> StoreTree::readSmallFile(const fs::path& path) {
  Result<FileContent> content = files_.readFile(path, kMetadataSizeLimit);
  switch (content.status().code()) {
    case StatusCode::Ok:
      return std::move(content.value().data);
    case StatusCode::NotFound:
      return std::nullopt;
    case StatusCode::Corrupt:  // not a regular file, or too large
      report_("treating as missing: " + content.status().message());
      return std::nullopt;
    default:
      // The file may exist with content that matters, so this marks the tree as unreadable, unlike
      // the two cases above. The caller still gets nothing and goes on with a default.
      cannotRead(content.status().message());
      return std::nullopt;
  }
}

std::vector<AccountInfo> StoreTree::accounts() {
  std::vector<AccountInfo> result;
  for (std::string& name : plainSubdirectories(root_)) {
    AccountType type = parseAccountSettings(readSmallFile(root_ / name / kAccountSettingsFile).value_or(""));
    // The name is moved out only now, after the settings path has been built from it.
    result.push_back({std::move(name), type});
  }
  return result;
}

std::optional<AccountInfo> StoreTree::account(const std::string& name) {
  // The name comes from the caller and is joined to the root, so it is checked before it becomes
  // part of a path.
  if (!isPlainName(name)) return std::nullopt;
  Result<FileStat> info = files_.stat(root_ / name);
  if (!info.isOk() || !info.value().isDirectory) return std::nullopt;
  return AccountInfo{name, parseAccountSettings(readSmallFile(root_ / name / kAccountSettingsFile).value_or(""))};
}

CollectionInfo StoreTree::describe(const ListPath& list) {
  fs::path directory = collectionPath(list);
  CollectionInfo info;
  info.path = list;
  info.title = collectionTitle(readSmallFile(directory / "displayname"), list.collection);
  info.serves = parseCollectionSettings(readSmallFile(directory / kCollectionSettingsFile).value_or(""));
  // The color stays unset both when the file is missing and when parseColor rejects its text.
  if (std::optional<std::string> color = readSmallFile(directory / "color")) info.color = parseColor(*color);
  return info;
}

std::vector<CollectionInfo> StoreTree::collections() {
  std::vector<CollectionInfo> result;
  for (const std::string& account : plainSubdirectories(root_)) {
    for (const std::string& collection : plainSubdirectories(root_ / account)) {
      result.push_back(describe({account, collection}));
    }
  }
  return result;
}

std::optional<CollectionInfo> StoreTree::collection(const ListPath& list) {
  if (!isPlainName(list.account) || !isPlainName(list.collection)) return std::nullopt;
  Result<FileStat> info = files_.stat(collectionPath(list));
  if (!info.isOk() || !info.value().isDirectory) return std::nullopt;
  return describe(list);
}

std::optional<CollectionInfo> StoreTree::defaultReminderList() {
  std::optional<std::string> text = readSmallFile(root_ / kDefaultRemindersFile);
  if (!text) return std::nullopt;
  std::optional<ListPath> list = parseDefaultListFile(*text);
  if (!list) return std::nullopt;
  // Goes through collection so that a list deleted since the file was written is not returned. The
  // check after it drops a list that holds events alone.
  std::optional<CollectionInfo> info = collection(*list);
  if (!info || !info->serves.reminders) return std::nullopt;
  return info;
}

}  // namespace kivo

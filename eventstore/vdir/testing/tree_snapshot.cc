#include "eventstore/vdir/testing/tree_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

namespace kivo::testing {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

Snapshot snapshot(const fs::path& root) {
  Snapshot result;
  if (!fs::exists(root)) return result;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    struct stat info;
    ::lstat(entry.path().c_str(), &info);
    Entry item;
    item.mode = info.st_mode & 07777;
    item.isDirectory = entry.is_directory();
    if (!item.isDirectory) item.content = readFile(entry.path());
    result[fs::relative(entry.path(), root).string()] = item;
  }
  return result;
}

std::string describeDifference(const Snapshot& expected, const Snapshot& actual) {
  for (const auto& [path, entry] : expected) {
    auto found = actual.find(path);
    if (found == actual.end()) return "missing: " + path;
    if (!(found->second == entry)) return "differs: " + path + "\n--- expected\n" + entry.content + "\n--- actual\n" + found->second.content;
  }
  for (const auto& [path, entry] : actual) {
    if (!expected.count(path)) return "unexpected: " + path;
  }
  return "";
}

std::string todoFile(const std::vector<std::string>& todoLines) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VTODO\r\n";
  for (const std::string& line : todoLines) text += line + "\r\n";
  return text + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

std::optional<std::pair<bool, std::optional<std::string>>> requestAccessAndWait(EventStore& store, EntityType type) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::optional<std::string>>>>();
  auto future = promise->get_future();
  store.requestAccess(type, [promise](bool granted, std::optional<std::string> error) {
    promise->set_value({granted, std::move(error)});
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

Result<std::vector<ReminderRef>> fetchAndWait(EventStore& store, const ReminderList& list) {
  auto promise = std::make_shared<std::promise<Result<std::vector<ReminderRef>>>>();
  auto future = promise->get_future();
  store.fetchReminders(list, [promise](Result<std::vector<ReminderRef>> reminders) {
    promise->set_value(std::move(reminders));
  });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the fetch never answered";
    return Status::ioError("the fetch never answered");
  }
  return future.get();
}

std::vector<ReminderRef> fetchList(EventStore& store, const std::string& listIdentifier) {
  Result<std::vector<ReminderRef>> reminders = fetchAndWait(store, {listIdentifier, "", std::nullopt});
  if (!reminders.isOk()) {
    ADD_FAILURE() << "fetch of " << listIdentifier << " failed: " << reminders.status().message();
    return {};
  }
  return reminders.value();
}

ReminderRef findByTitle(const std::vector<ReminderRef>& reminders, const std::string& title) {
  for (const ReminderRef& reminder : reminders) {
    if (reminder->title == title) return reminder;
  }
  return nullptr;
}

}  // namespace kivo::testing

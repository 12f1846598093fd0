// Which names the vdir store treats as plain, item and temporary files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// Names that can be used as one path component: not empty, not "." or "..",
// no "/" or NUL, and not hidden (hidden names belong to the store's own
// settings and temporary files, and to other programs).
bool isPlainName(std::string_view name);

// A vdir item: a non-hidden file name ending in ".ics".
bool isItemFileName(std::string_view name);

// The store's own temporary files and directories: ".kivo-<unique>.tmp".
bool isTemporaryName(std::string_view name);
std::string temporaryName(std::string_view unique);

// A list's identifier is "<account>/<collection>", the two directory names.
struct ListPath {
  std::string account;
  std::string collection;
};
std::string listIdentifier(const ListPath& list);
// Nothing unless the text is exactly two plain names joined by one "/".
std::optional<ListPath> parseListIdentifier(std::string_view identifier);

// A random version 4 UUID in lower case.
std::string randomUuid();

}  // namespace kivo

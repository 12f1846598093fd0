/*
 * Decides which file names the vdir store accepts and converts between list identifiers and their
 * two directory names. The checks work on the text alone and touch no disk; item names and both
 * halves of an identifier pass through isPlainName().
 */
#include "eventstore/vdir/names.h"

#include <uuid/uuid.h>

namespace kivo {

namespace {
constexpr std::string_view kTemporaryPrefix = ".kivo-";
constexpr std::string_view kTemporarySuffix = ".tmp";
}  // namespace

bool isPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '.') return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool isItemFileName(std::string_view name) { return isPlainName(name) && name.ends_with(".ics"); }

bool isTemporaryName(std::string_view name) {
  // Strictly longer, so something stands between prefix and suffix: ".kivo-.tmp" (10 characters)
  // is refused, ".kivo-a.tmp" passes.
  return name.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() && name.starts_with(kTemporaryPrefix) &&
         name.ends_with(kTemporarySuffix) && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string temporaryName(std::string_view unique) {
  return std::string(kTemporaryPrefix) + std::string(unique) + std::string(kTemporarySuffix);
}

std::string listIdentifier(const ListPath& list) { return list.account + "/" + list.collection; }

std::optional<ListPath> parseListIdentifier(std::string_view identifier) {
  // Splits at the first slash; a second one lands in the collection, which isPlainName() then
  // refuses, as with "a/b/c".
  size_t slash = identifier.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view account = identifier.substr(0, slash);
  std::string_view collection = identifier.substr(slash + 1);
  if (!isPlainName(account) || !isPlainName(collection)) return std::nullopt;
  return ListPath{std::string(account), std::string(collection)};
}

std::string randomUuid() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  // 36 characters of text and the closing NUL.
  char text[37];
  uuid_unparse_lower(bytes, text);
  return text;
}

}  // namespace kivo

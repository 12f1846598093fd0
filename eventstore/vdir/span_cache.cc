/*
 * Turns the remembered spans of one collection into a checksummed text and back, and reads and
 * writes that text as a file in a cache directory. Saving formats the entries first and hands the
 * finished text to writeCacheFile(). Loading maps the file, checks the header, the trailer's
 * checksum and the collection path in that order, and only then reads the entry lines. One bad
 * line discards the whole cache, so a caller gets a complete set of entries or none. Writer and
 * parser must agree on field order, name order and the bytes hashed.
 */
#include "eventstore/vdir/span_cache.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include "eventstore/vdir/cache_file.h"
#include "eventstore/vdir/names.h"

namespace kivo {
namespace {

// Compared whole, number included, so a text with a different header is refused before its layout
// matters. A change to the line format needs a change here.
constexpr std::string_view kHeader = "kivo span cache 1\n";
constexpr std::string_view kCollectionTag = "collection\t";
constexpr std::string_view kEndTag = "end\t";

// Tabs separate fields and newlines separate lines, with no escaping, so text holding either could
// not be read back.
bool fitsOnOneLine(std::string_view text) { return text.find_first_of("\t\r\n") == std::string_view::npos; }

// The line's tab-separated fields, when there are exactly `count`.
template <size_t count>
std::optional<std::array<std::string_view, count>> fields(std::string_view line) {
  std::array<std::string_view, count> parts;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t tab = line.find('\t', at);
    bool last = i + 1 == count;
    // A tab must follow every field but the last. For two fields, "3\tab" gives "3" and "ab"; "3"
    // fails at the first field, and "3\ta\tb" at the second.
    if ((tab == std::string_view::npos) != last) return std::nullopt;
    parts[i] = line.substr(at, last ? std::string_view::npos : tab - at);
    // After the last field tab is npos and this wraps to 0, which is harmless because the loop
    // ends there.
    at = tab + 1;
  }
  return parts;
}

// The whole field as a number, nothing else.
template <typename Number>
bool readNumber(std::string_view text, Number& value, int base = 10) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Parsing stops without an error at the first character that is no digit, so "12x" reads as 12;
  // the end pointer is what refuses it.
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<SpanCacheEntryView> parseEntry(std::string_view line) {
  // A name and seven numbers, in the order formatSpanCache() writes them.
  std::optional<std::array<std::string_view, 8>> split = fields<8>(line);
  if (!split) return std::nullopt;
  const std::array<std::string_view, 8>& parts = *split;
  // Only names the writer can write back (no carriage return).
  if (!isItemFileName(parts[0]) || !fitsOnOneLine(parts[0])) return std::nullopt;
  SpanCacheEntry entry;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!readNumber(parts[1], device) || !readNumber(parts[2], inode) || !readNumber(parts[3], entry.version.size) ||
      !readNumber(parts[4], entry.version.modifiedNs) || !readNumber(parts[5], entry.version.changedNs) ||
      !readNumber(parts[6], entry.span.first) || !readNumber(parts[7], entry.span.last)) {
    return std::nullopt;
  }
  entry.version.device = static_cast<dev_t>(device);
  entry.version.inode = static_cast<ino_t>(inode);
  // Where dev_t or ino_t is narrower than 64 bits the casts drop high bits: in 32 bits, 4294967297
  // would become 1 and stand for another device. Comparing with the number read catches this.
  if (entry.version.device != device || entry.version.inode != inode || entry.version.size < 0) return std::nullopt;
  entry.version.isRegular = true;
  return SpanCacheEntryView{parts[0], entry};
}

}  // namespace

bool sameEntry(const SpanCacheEntry& a, const SpanCacheEntry& b) {
  return a.version.sameVersion(b.version) && a.span == b.span;
}

bool sameEntries(const SpanCacheEntries& a, const SpanCacheEntries& b) {
  // The sizes are compared first because std::equal with three iterators reads as many elements of
  // b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& left, const auto& right) {
           return left.first == right.first && sameEntry(left.second, right.second);
         });
}

std::string spanCacheFileName(const std::filesystem::path& collection) { return cacheFileName(collection, "spans"); }

std::optional<std::string> formatSpanCache(const std::filesystem::path& collection, const SpanCacheEntries& entries) {
  if (!fitsOnOneLine(collection.native())) return std::nullopt;
  std::string text(kHeader);
  text.append(kCollectionTag).append(collection.native()).push_back('\n');
  size_t count = 0;
  for (const auto& [name, entry] : entries) {
    // Such a name loses only its own entry. Written out, it would break the line and make the
    // parser refuse the whole cache.
    if (!fitsOnOneLine(name)) continue;
    const FileStat& version = entry.version;
    text.append(name);
    // Device and inode go out unsigned, as parseEntry() reads them; the other five may need a
    // sign.
    for (std::uint64_t value : {static_cast<std::uint64_t>(version.device), static_cast<std::uint64_t>(version.inode)}) {
      text.append("\t").append(std::to_string(value));
    }
    for (std::int64_t value : {version.size, version.modifiedNs, version.changedNs, entry.span.first, entry.span.last}) {
      text.append("\t").append(std::to_string(value));
    }
    text.push_back('\n');
    // Counts lines written, not entries.size(), since skipped names would otherwise make the
    // parser's count check fail.
    ++count;
  }
  // Hashed before the last line is added, so the checksum covers exactly what the parser takes as
  // the body.
  std::uint64_t checksum = fnv1a64(text);
  text.append(kEndTag).append(std::to_string(count)).append("\t").append(hex64(checksum)).push_back('\n');
  return text;
}

// The names returned point into text, so its bytes must outlive the views.
std::optional<std::vector<SpanCacheEntryView>> parseSpanCacheViews(std::string_view text,
                                                                   const std::filesystem::path& collection) {
  if (text.substr(0, kHeader.size()) != kHeader || text.empty() || text.back() != '\n') return std::nullopt;
  // The last line: the count and checksum of all before it.
  size_t endLine = text.rfind('\n', text.size() - 2);
  if (endLine == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(0, endLine + 1);
  // Without its newline: with 30 bytes and endLine at 19, this is the 9 bytes from 20 to 28.
  std::string_view trailer = text.substr(endLine + 1, text.size() - endLine - 2);
  if (trailer.substr(0, kEndTag.size()) != kEndTag) return std::nullopt;
  std::optional<std::array<std::string_view, 2>> totals = fields<2>(trailer.substr(kEndTag.size()));
  size_t count = 0;
  std::uint64_t checksum = 0;
  if (!totals || (*totals)[1].size() != 16 || !readNumber((*totals)[0], count) ||
      !readNumber((*totals)[1], checksum, 16) || checksum != fnv1a64(body)) {
    return std::nullopt;
  }
  std::string_view rest = body.substr(kHeader.size());
  size_t lineEnd = rest.find('\n');
  // File names are hashes of paths, so two collections could share one; the full path tells them
  // apart. A match also proves that lineEnd was found, which the next step relies on.
  if (rest.substr(0, lineEnd) != std::string(kCollectionTag) + collection.native()) return std::nullopt;
  rest.remove_prefix(lineEnd + 1);
  // The count is checked, so it may size the list, within what the text
  // could hold (a line per entry).
  if (count > rest.size() / 2) return std::nullopt;
  std::vector<SpanCacheEntryView> entries;
  entries.reserve(count);
  while (!rest.empty()) {
    // Always found, because the body ends with a newline.
    lineEnd = rest.find('\n');
    std::optional<SpanCacheEntryView> entry = parseEntry(rest.substr(0, lineEnd));
    // In strictly increasing name order, as written: also no name twice.
    if (!entry || (!entries.empty() && !(entries.back().name < entry->name))) return std::nullopt;
    entries.push_back(*entry);
    rest.remove_prefix(lineEnd + 1);
  }
  // The checksum does not cover the count in the last line, so a wrong count is caught here.
  if (entries.size() != count) return std::nullopt;
  return entries;
}

std::optional<SpanCacheEntries> parseSpanCache(std::string_view text, const std::filesystem::path& collection) {
  std::optional<std::vector<SpanCacheEntryView>> views = parseSpanCacheViews(text, collection);
  if (!views) return std::nullopt;
  SpanCacheEntries entries;
  // The views are in increasing name order, so the end is the right hint for each insertion.
  for (const SpanCacheEntryView& view : *views) entries.emplace_hint(entries.end(), std::string(view.name), view.entry);
  return entries;
}

MappedFile loadSpanCacheText(FileSystem& files, const std::filesystem::path& directory,
                             const std::filesystem::path& collection) {
  Result<MappedFile> read = files.mapFile(directory / spanCacheFileName(collection), kSpanCacheSizeLimit);
  // Every failure gives a default MappedFile, so callers cannot tell a missing cache from an
  // unreadable one.
  return read.isOk() ? std::move(read.value()) : MappedFile{};
}

SpanCacheEntries loadSpanCache(FileSystem& files, const std::filesystem::path& directory,
                               const std::filesystem::path& collection) {
  // Kept in a local because parsing reads the mapped bytes; the entries returned own their names
  // and outlive it.
  MappedFile text = loadSpanCacheText(files, directory, collection);
  std::optional<SpanCacheEntries> entries = parseSpanCache(text.bytes, collection);
  return entries ? std::move(*entries) : SpanCacheEntries{};
}

Status saveSpanCache(FileSystem& files, const std::filesystem::path& directory,
                     const std::filesystem::path& collection, const SpanCacheEntries& entries,
                     const std::string& unique) {
  std::optional<std::string> text = formatSpanCache(collection, entries);
  // Returns before any file is touched, so an existing cache stays as it was.
  if (!text) return Status::invalid("the path of " + collection.string() + " cannot be written in a cache");
  return writeCacheFile(files, directory, spanCacheFileName(collection), *text, unique);
}

}  // namespace kivo

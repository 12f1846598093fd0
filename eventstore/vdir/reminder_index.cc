/*
 * Turns a reminder's fields into bytes for an index and back, and rereads the item file when its
 * text is needed. The payload carries no field names, so encodeTodoPayload() and
 * decodeTodoPayload() must handle the same fields in the same order: a change to one needs the
 * matching change in the other. An optional value is a flag, followed by the value only when the
 * flag is set. Decoding gives up the whole payload at the first read that fails, and
 * readIndexedText() answers a changed file with a Conflict.
 */
#include "eventstore/vdir/reminder_index.h"

#include "common/checksum.h"
#include "eventstore/vdir/item_index.h"

namespace kivo {
namespace {

void writeOptionalText(IndexWriter& writer, const std::optional<std::string>& text) {
  writer.flag(text.has_value());
  if (text) writer.text(*text);
}

bool readOptionalText(IndexReader& reader, std::optional<std::string>& text) {
  bool present = false;
  if (!reader.flag(present)) return false;
  if (!present) return true;
  return reader.text(text.emplace());
}

void writeOptionalNumber(IndexWriter& writer, const std::optional<int>& number) {
  writer.flag(number.has_value());
  if (number) writer.i64(*number);
}

bool readOptionalNumber(IndexReader& reader, std::optional<int>& number) {
  bool present = false;
  std::int64_t value = 0;
  if (!reader.flag(present)) return false;
  if (!present) return true;
  // A number outside the range of int is refused rather than cut down: 4294967297 would narrow to
  // 1, which differs from the value read.
  if (!reader.i64(value) || value != static_cast<int>(value)) return false;
  number = static_cast<int>(value);
  return true;
}

void writeDate(IndexWriter& writer, const DateComponents& date) {
  for (const std::optional<int>& field : {date.year, date.month, date.day, date.hour, date.minute, date.second}) {
    writeOptionalNumber(writer, field);
  }
  writeOptionalText(writer, date.timeZone);
}

bool readDate(IndexReader& reader, DateComponents& date) {
  for (std::optional<int>* field : {&date.year, &date.month, &date.day, &date.hour, &date.minute, &date.second}) {
    if (!readOptionalNumber(reader, *field)) return false;
  }
  return readOptionalText(reader, date.timeZone);
}

}  // namespace

std::string encodeTodoPayload(const std::optional<TodoFields>& fields) {
  IndexWriter writer;
  writer.flag(fields.has_value());
  if (!fields) return writer.take();
  writeOptionalText(writer, fields->uid);
  writeOptionalText(writer, fields->title);
  writeOptionalText(writer, fields->notes);
  writer.flag(fields->completed);
  writer.flag(fields->due.has_value());
  if (fields->due) writeDate(writer, *fields->due);
  writer.u64(fields->alarms.size());
  for (const Alarm& alarm : fields->alarms) {
    writer.flag(alarm.absoluteDate.has_value());
    if (alarm.absoluteDate) writer.f64(alarm.absoluteDate->time_since_epoch().count());
    writer.text(alarm.storeData);
  }
  return writer.take();
}

std::optional<std::optional<TodoFields>> decodeTodoPayload(std::string_view payload) {
  IndexReader reader(payload);
  bool isReminder = false;
  if (!reader.flag(isReminder)) return std::nullopt;
  if (!isReminder) {
    if (!reader.atEnd()) return std::nullopt;
    // The outer optional is present and the inner one empty: a good payload for a file without a
    // reminder. A plain std::nullopt here would say that the payload is damaged.
    return std::optional<std::optional<TodoFields>>(std::in_place, std::nullopt);
  }
  TodoFields fields;
  bool hasDue = false;
  std::uint64_t alarms = 0;
  if (!readOptionalText(reader, fields.uid) || !readOptionalText(reader, fields.title) ||
      !readOptionalText(reader, fields.notes) || !reader.flag(fields.completed) || !reader.flag(hasDue) ||
      (hasDue && !readDate(reader, fields.due.emplace())) || !reader.u64(alarms)) {
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < alarms; ++i) {
    Alarm& alarm = fields.alarms.emplace_back();
    bool absolute = false;
    double seconds = 0;
    if (!reader.flag(absolute) || (absolute && !reader.f64(seconds)) || !reader.text(alarm.storeData)) {
      return std::nullopt;
    }
    if (absolute) alarm.absoluteDate = Instant(Seconds(seconds));
  }
  // Bytes left over mean damage too, even when every field could be read.
  if (!reader.atEnd()) return std::nullopt;
  return std::optional<TodoFields>(std::move(fields));
}

Result<std::string> readIndexedText(FileSystem& files, const std::filesystem::path& path, const FileStat& version,
                                    std::uint64_t contentHash, std::int64_t sizeLimit) {
  Result<FileContent> read = files.readFile(path, sizeLimit);
  // A missing file counts as a change by another program; other read failures keep their own
  // status.
  if (read.status().isNotFound()) return Status::conflict(path.string() + " was removed by another program");
  if (!read.isOk()) return read.status();
  // Version and hash are both checked against this one read, so they describe the very bytes
  // returned. The hash catches different bytes under an unchanged version.
  if (!read.value().stat.sameVersion(version) || wordChecksum64(read.value().data) != contentHash) {
    return Status::conflict(path.string() + " was changed by another program");
  }
  return std::move(read.value().data);
}

}  // namespace kivo

// A reminders list's item index: each file's reminder fields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "eventstore/ical/vtodo.h"
#include "eventstore/vdir/file_system.h"

namespace kivo {

// A reminders list's index (item_index.h) holds, for each item file, the
// fields that readTodo() took from it, or that it holds no reminder.
inline constexpr std::string_view kReminderIndexKind = "reminders";

std::string encodeTodoPayload(const std::optional<TodoFields>& fields);
// Nothing when the payload is damaged; a present but empty optional for a
// file that holds no reminder.
std::optional<std::optional<TodoFields>> decodeTodoPayload(std::string_view payload);

// The text of an item file whose fields came from the index: read only when
// an edit needs it, and only when it is still the version and the bytes
// those fields were read from. Anything else is another program's change
// (Conflict), as the commit would find it.
Result<std::string> readIndexedText(FileSystem& files, const std::filesystem::path& path, const FileStat& version,
                                    std::uint64_t contentHash, std::int64_t sizeLimit);

}  // namespace kivo

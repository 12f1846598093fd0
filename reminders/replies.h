// The replies and notices of a sync, as the host reads them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/json_line.h"
#include "common/status.h"
#include "reminders/reconcile.h"

namespace kivo {

// The error texts of the replies, exactly as the host knows them.
inline constexpr std::string_view kBadInput = "bad input";
inline constexpr std::string_view kAccessTimedOut = "timed out";
inline constexpr std::string_view kAccessDenied = "denied";
inline constexpr std::string_view kNoList = "no reminders list available";
inline constexpr std::string_view kFetchTimedOut = "timed out reading the list";
inline constexpr std::string_view kCommitFailed = "Reminders would not save the changes";

// What standard error says when the list could not be read, or when the
// commit after "go" failed: a change another program made since the list
// was read apart from a store that could not be written.
std::string fetchFailureNotice(const Status& failure);
std::string commitFailureNotice(const Status& failure);

// Writes a reply line (one of the functions below gives it) to `fd` in a
// single write.
void say(int fd, std::string_view line);

// Writes the last line of a run; the caller ends the run right after.
void emit(int fd, std::string_view line);

// Each reply is one JSON object line, its line feed included, written as
// the JSON writer of json_line.h writes it.

// {"ok":false,"error":text}
std::string errorReply(std::string_view text);

// {"stage":"map","map":{...}}
std::string mapReply(const std::map<std::string, std::string>& outMap);

// {"ok":true,"added","updated","removed","map","done","retired"}
std::string finalReply(const Reconciliation& result);

// A number of milliseconds as the host has always seen them: a whole number
// as a JSON integer, anything else as a floating-point number.
Json millisecondsJson(double milliseconds);

}  // namespace kivo

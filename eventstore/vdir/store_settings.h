// The store's own settings files in the vdir tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventstore/event_store.h"
#include "eventstore/vdir/names.h"

namespace kivo {

// The store keeps its own settings in small hidden files that khal, todoman
// and vdirsyncer never read (their `*` globs skip dot files):
//
//   <root>/.kivo-default-reminders        "<account>/<collection>"
//   <root>/<account>/.kivo-account        type=local | caldav | other
//   <root>/<account>/<collection>/.kivo-collection
//                                         serves=events | reminders | both
//
// The account and collection files are forgiving: one "key=value" per line,
// spaces around key and value ignored, keys and values in any letter case,
// blank lines and lines starting with '#' or ';' skipped, a bare value line
// ("caldav") taken as the value of the one key, CR LF line ends accepted.
// Unknown keys are ignored; the last recognised line wins.
inline constexpr std::string_view kAccountSettingsFile = ".kivo-account";
inline constexpr std::string_view kCollectionSettingsFile = ".kivo-collection";
inline constexpr std::string_view kDefaultRemindersFile = ".kivo-default-reminders";

// A missing file or type means a local account; an unknown type is Other.
AccountType parseAccountSettings(std::string_view text);
std::string accountSettingsText(AccountType type);

// What a collection holds. A missing file or value serves both; a value
// lists "events", "reminders" or "both" (also comma-separated, singular,
// or the component names "vevent" and "vtodo").
struct Serves {
  bool events = true;
  bool reminders = true;
};
Serves parseCollectionSettings(std::string_view text);
std::string collectionSettingsText(Serves serves);

// The default reminders list named by the file: two plain names, the text
// trimmed of surrounding white space. Nothing for anything else ("../x",
// "a/b/c", ".hidden/x", an empty file).
std::optional<ListPath> parseDefaultListFile(std::string_view text);

// A collection's title: its `displayname` file without one trailing line
// end, or the directory name when there is no such file.
std::string collectionTitle(const std::optional<std::string>& displayname, std::string_view directoryName);

// "#RRGGBB" or "#RRGGBBAA" (surrounding white space ignored) as red, green,
// blue and alpha in 0..1; nothing for anything else.
std::optional<std::vector<double>> parseColor(std::string_view text);

}  // namespace kivo

// SettingsAuthorizer: the Authorizer that reads the user's privacy settings.
#pragma once

#include <functional>
#include <string>

#include "common/settings.h"
#include "dictate/authorizer.h"

namespace kivo {

// Speech recognition is allowed unless the user's settings deny it
// ([privacy] deny-speech); a settings file that cannot be read denies it,
// and its problems are named on standard error. The settings are read on a
// detached thread of its own, which also gives the answer; it holds copies
// of what it needs, so the process may end at any time meanwhile.
class SettingsAuthorizer : public Authorizer {
 public:
  explicit SettingsAuthorizer(std::string programName, std::function<Settings()> load = loadSettings);

  void requestAuthorization(std::function<void(AuthorizationStatus)> answer) override;

 private:
  std::string programName_;
  std::function<Settings()> load_;
};

}  // namespace kivo

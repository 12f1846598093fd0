/*
 * Settings are loaded afresh for each request; unless they set denySpeech, the answer is
 * authorized.
 */
#include "dictate/settings_authorizer.h"

#include <thread>

namespace kivo {

SettingsAuthorizer::SettingsAuthorizer(std::string programName, std::function<Settings()> load)
    : programName_(std::move(programName)), load_(std::move(load)) {}

void SettingsAuthorizer::requestAuthorization(std::function<void(AuthorizationStatus)> answer) {
  std::thread([programName = programName_, load = load_, answer = std::move(answer)] {
    Settings settings = load();
    // Problems are reported before the answer, so their text is out by the time the caller learns
    // the status.
    reportSettingsProblems(settings, programName.c_str());
    answer(settings.denySpeech ? AuthorizationStatus::denied : AuthorizationStatus::authorized);
  }).detach();
}

}  // namespace kivo

// The channel normalisation kept between runs: where it lives, how it is read, checked and saved.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/status.h"

namespace kivo {

// The channel normalisation (the cepstral mean) that the recogniser ended a
// run with, kept for the next run on this machine so that its first
// utterance is recognised as well as the later ones. It belongs to one
// acoustic model: a file kept for another model counts as missing.
struct ChannelNormalisation {
  std::string model;         // the acoustic model it was adapted for
  std::vector<float> means;  // one per cepstral coefficient
};

// Where it is kept: $XDG_STATE_HOME/kivo/dictate.ini, by default
// ~/.local/state/kivo/dictate.ini.
std::filesystem::path channelNormalisationPath();

// Whether `means` could come from a working microphone: a handful of finite
// values, the energy term first, all within the ranges speech gives.
bool plausibleChannelMeans(const std::vector<float>& means);

// Reads the file kept for `model`. Not found when it is missing or kept for
// another model: the model's defaults then apply without a word. Any other
// failure means the file is unreadable, malformed or its values implausible,
// and its message says which.
Result<ChannelNormalisation> loadChannelNormalisation(const std::filesystem::path& file, const std::string& model);

// Replaces the file at once (written beside it, then renamed over it), making
// its directory if needed; the failure says why it could not.
Status saveChannelNormalisation(const std::filesystem::path& file, const ChannelNormalisation& normalisation);

}  // namespace kivo

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// Reads the file for `model`. Nothing when it is missing or kept for another
// model; nothing and a description in `problem` when it is malformed or its
// values are implausible. Never fails otherwise.
std::optional<ChannelNormalisation> loadChannelNormalisation(const std::filesystem::path& file,
                                                             const std::string& model, std::string& problem);

// Replaces the file at once (written beside it, then renamed over it), making
// its directory if needed; a description of the failure if it could not.
std::optional<std::string> saveChannelNormalisation(const std::filesystem::path& file,
                                                    const ChannelNormalisation& normalisation);

}  // namespace kivo

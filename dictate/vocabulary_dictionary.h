// The model's pronunciation dictionary cut down to its language model's words, cached.
#pragma once

#include <filesystem>
#include <optional>

#include "dictate/pocketsphinx_recognizer.h"

namespace kivo {

// The model's pronunciation dictionary cut down to the words its language
// model knows: the decoder can only ever recognise those, and loading the
// whole dictionary (about 135,000 words against the language model's 72,500)
// is most of the decoder's start-up. Built once into
// <cacheDir>/kivo/dictate-<key>.dict, the key naming the model files, their
// sizes and modification times, so a changed model gets a new one. Nothing
// when it cannot be built: the caller then uses the whole dictionary.
std::optional<std::filesystem::path> vocabularyDictionary(const SpeechModel& model,
                                                          const std::filesystem::path& cacheDir);

}  // namespace kivo

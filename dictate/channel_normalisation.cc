#include "dictate/channel_normalisation.h"

#include <cmath>
#include <memory>

#include <glib.h>

namespace kivo {
namespace {

constexpr const char* GROUP = "channel-normalisation";
constexpr const char* MODEL_KEY = "model";
constexpr const char* MEANS_KEY = "cepstral-mean";

// Cepstral vectors of the speech models in use have 13 coefficients; a few
// more or fewer are allowed for other front ends.
constexpr size_t MIN_MEANS = 8;
constexpr size_t MAX_MEANS = 40;

struct KeyFileDeleter {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};

}  // namespace

std::filesystem::path channelNormalisationPath() {
  return std::filesystem::path(g_get_user_state_dir()) / "kivo" / "dictate.ini";
}

bool plausibleChannelMeans(const std::vector<float>& means) {
  if (means.size() < MIN_MEANS || means.size() > MAX_MEANS) return false;
  for (float value : means) {
    if (!std::isfinite(value)) return false;
  }
  // The energy term: the model's default is about 40; silence or a dead
  // input pulls it far below, a clipping one far above.
  if (means[0] < 10 || means[0] > 80) return false;
  for (size_t i = 1; i < means.size(); ++i) {
    if (std::fabs(means[i]) > 40) return false;
  }
  return true;
}

std::optional<ChannelNormalisation> loadChannelNormalisation(const std::filesystem::path& file,
                                                             const std::string& model, std::string& problem) {
  problem.clear();
  std::unique_ptr<GKeyFile, KeyFileDeleter> keys(g_key_file_new());
  GError* raw = nullptr;
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, &raw)) {
    std::unique_ptr<GError, ErrorDeleter> error(raw);
    if (!g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) problem = error->message;
    return std::nullopt;
  }
  char* keptModel = g_key_file_get_string(keys.get(), GROUP, MODEL_KEY, &raw);
  if (keptModel == nullptr) {
    std::unique_ptr<GError, ErrorDeleter> error(raw);
    problem = error->message;
    return std::nullopt;
  }
  ChannelNormalisation kept{keptModel, {}};
  g_free(keptModel);
  if (kept.model != model) return std::nullopt;
  gsize count = 0;
  double* values = g_key_file_get_double_list(keys.get(), GROUP, MEANS_KEY, &count, &raw);
  if (values == nullptr) {
    std::unique_ptr<GError, ErrorDeleter> error(raw);
    problem = error != nullptr ? error->message : "no cepstral means";
    return std::nullopt;
  }
  kept.means.assign(values, values + count);
  g_free(values);
  if (!plausibleChannelMeans(kept.means)) {
    problem = "implausible cepstral means";
    return std::nullopt;
  }
  return kept;
}

std::optional<std::string> saveChannelNormalisation(const std::filesystem::path& file,
                                                    const ChannelNormalisation& normalisation) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return file.parent_path().string() + ": " + error.message();
  std::unique_ptr<GKeyFile, KeyFileDeleter> keys(g_key_file_new());
  g_key_file_set_string(keys.get(), GROUP, MODEL_KEY, normalisation.model.c_str());
  std::vector<double> values(normalisation.means.begin(), normalisation.means.end());
  g_key_file_set_double_list(keys.get(), GROUP, MEANS_KEY, values.data(), values.size());
  gsize length = 0;
  char* text = g_key_file_to_data(keys.get(), &length, nullptr);
  GError* raw = nullptr;
  // Writes a temporary file beside it and renames it over the old one.
  gboolean saved = g_file_set_contents(file.c_str(), text, static_cast<gssize>(length), &raw);
  g_free(text);
  if (!saved) {
    std::unique_ptr<GError, ErrorDeleter> failure(raw);
    return std::string(failure->message);
  }
  return std::nullopt;
}

}  // namespace kivo

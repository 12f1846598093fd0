#include "dictate/channel_normalisation.h"

#include <cmath>
#include <memory>

#include <glib.h>

namespace kivo {
namespace {

constexpr const char* kGroup = "channel-normalisation";
constexpr const char* kModelKey = "model";
constexpr const char* kMeansKey = "cepstral-mean";

// Cepstral vectors of the speech models in use have 13 coefficients; a few
// more or fewer are allowed for other front ends.
constexpr size_t kMinMeans = 8;
constexpr size_t kMaxMeans = 40;

struct KeyFileDeleter {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};

// Takes GLib's error as a Status, with `fallbackMessage` when GLib gave
// none: a missing file is not found, another file error an input/output
// error, anything else (the key file's own errors) damaged contents.
Status statusOf(GError* error, const char* fallbackMessage) {
  if (error == nullptr) return Status::corrupt(fallbackMessage);
  std::unique_ptr<GError, ErrorDeleter> owned(error);
  if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) return Status::notFound(error->message);
  if (error->domain == G_FILE_ERROR) return Status::ioError(error->message);
  return Status::corrupt(error->message);
}

}  // namespace

std::filesystem::path channelNormalisationPath() {
  return std::filesystem::path(g_get_user_state_dir()) / "kivo" / "dictate.ini";
}

bool plausibleChannelMeans(const std::vector<float>& means) {
  if (means.size() < kMinMeans || means.size() > kMaxMeans) return false;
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

Result<ChannelNormalisation> loadChannelNormalisation(const std::filesystem::path& file, const std::string& model) {
  std::unique_ptr<GKeyFile, KeyFileDeleter> keys(g_key_file_new());
  GError* error = nullptr;
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, &error))
    return statusOf(error, "cannot be read");
  char* keptModel = g_key_file_get_string(keys.get(), kGroup, kModelKey, &error);
  if (keptModel == nullptr) return statusOf(error, "no model");
  ChannelNormalisation kept{keptModel, {}};
  g_free(keptModel);
  if (kept.model != model) return Status::notFound("kept for another model");
  gsize count = 0;
  double* values = g_key_file_get_double_list(keys.get(), kGroup, kMeansKey, &count, &error);
  if (values == nullptr) return statusOf(error, "no cepstral means");
  kept.means.assign(values, values + count);
  g_free(values);
  if (!plausibleChannelMeans(kept.means)) return Status::corrupt("implausible cepstral means");
  return kept;
}

Status saveChannelNormalisation(const std::filesystem::path& file, const ChannelNormalisation& normalisation) {
  std::error_code directoryError;
  std::filesystem::create_directories(file.parent_path(), directoryError);
  if (directoryError) return Status::ioError(file.parent_path().string() + ": " + directoryError.message());
  std::unique_ptr<GKeyFile, KeyFileDeleter> keys(g_key_file_new());
  g_key_file_set_string(keys.get(), kGroup, kModelKey, normalisation.model.c_str());
  std::vector<double> values(normalisation.means.begin(), normalisation.means.end());
  g_key_file_set_double_list(keys.get(), kGroup, kMeansKey, values.data(), values.size());
  gsize length = 0;
  char* text = g_key_file_to_data(keys.get(), &length, nullptr);
  GError* error = nullptr;
  // Writes a temporary file beside it and renames it over the old one.
  gboolean saved = g_file_set_contents(file.c_str(), text, static_cast<gssize>(length), &error);
  g_free(text);
  if (!saved) {
    std::unique_ptr<GError, ErrorDeleter> failure(error);
    return Status::ioError(failure->message);
  }
  return Status::ok();
}

}  // namespace kivo

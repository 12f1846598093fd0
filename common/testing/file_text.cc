/*
 * Binary streams pass the bytes through unchanged in both directions.
 */
#include "common/testing/file_text.h"

#include <fstream>
#include <sstream>

namespace kivo::testing {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  // A file that could not be opened inserts nothing, so the result is empty.
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace kivo::testing

#pragma once

// Whole files read and written in one call, for tests that set up and inspect directory trees.

#include <filesystem>
#include <string>

namespace kivo::testing {

// Writes `content` as the whole file, creating parent directories.
void writeFile(const std::filesystem::path& path, const std::string& content);
// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace kivo::testing

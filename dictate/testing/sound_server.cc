/*
 * Runs command-line programs as clients of whichever server the derived class provides, reached
 * through its clientEnvironment(). A playback passes from play() through runClient() to
 * startClient().
 */
#include "dictate/testing/sound_server.h"

#include <stdexcept>

namespace kivo::testing {

std::unique_ptr<ChildProcess> SoundServer::startClient(const std::vector<std::string>& argv) const {
  ChildProcess::Options options;
  options.inheritEnvironment = true;
  options.environment = clientEnvironment();
  options.stdinFile = "/dev/null";
  std::unique_ptr<ChildProcess> client = ChildProcess::start(argv, options);
  if (!client) throw std::runtime_error("cannot start " + argv.front());
  return client;
}

void SoundServer::runClient(const std::vector<std::string>& argv, double seconds) const {
  std::unique_ptr<ChildProcess> client = startClient(argv);
  // No exit code within the time also compares unequal to 0, so a timeout throws just as a failing
  // exit does.
  if (client->waitForCode(Seconds(seconds)) != 0) {
    std::string command;
    for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
    throw std::runtime_error(command + " failed");
  }
}

void SoundServer::play(const std::filesystem::path& file, int rate) const {
  std::vector<std::string> argv = {"/usr/bin/paplay"};
  if (rate > 0) {
    // Raw samples have no header to describe them, so the format goes on the command line: a rate
    // of 16000 adds --rate=16000.
    argv.insert(argv.end(), {"--raw", "--format=s16le", "--channels=1", "--rate=" + std::to_string(rate)});
  }
  argv.push_back(file.string());
  runClient(argv, 120);
}

}  // namespace kivo::testing

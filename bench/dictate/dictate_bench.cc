// Benchmark of kivo-dictate against pocketsphinx_continuous on the same audio.
//
// Builds sessions (utterances separated by pauses) from the recordings that
// pocketsphinx-testdata ships with transcripts and from sentences spoken by
// flite, decodes each session file with `pocketsphinx_continuous -infile`
// (read at once, and read through a FIFO written at the pace of speech), and
// plays the same samples in real time into a private PulseAudio daemon's null
// sink, which kivo-dictate records as its default source (the real capture
// path). Prints word error rates (on the words alone: letter case and marks
// are left out), CPU per second of audio, the time from the end of each
// utterance to the transcript line of its final result and how many
// utterances were split or taken together with the next, CPU while the input
// is silent, and peak memory.
//
// Decoding at the pace of speech costs more CPU per second of audio than the
// same decoding done at once, more so on a busy machine (caches go cold
// between blocks), so the paced pocketsphinx_continuous run is the like-for-
// like reference for a live tool's CPU figure.
//
//   dictate_bench [--desktop-format] [--silence SECONDS] [--no-comparison]
//                 [--sessions-only] [--binary KIVO_DICTATE]
//
// It also times the start-up (process start to the decoder accepting audio,
// ten runs) and compares the word error rate of the first sentences of fresh
// runs, with and without the channel normalisation kept from the run before,
// against the same sentences later in a run. --no-comparison leaves out the
// comparison with pocketsphinx_continuous; --sessions-only leaves out the
// start-up and first-sentence parts. --binary measures another build of the
// tool (an older one, say) in place of the one built with the benchmark.
//
// By default the null sink runs at 16 kHz mono, so the samples the tool
// records are the samples of the file; --desktop-format makes it 48 kHz
// stereo, so the server resamples both ways, as on a typical desktop.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_line.h"
#include "common/testing/child_process.h"
#include "dictate/testing/pulse_server.h"

namespace {

// The tool measured.
std::string toolBinary = KIVO_DICTATE_BINARY;

using kivo::testing::ChildProcess;
using kivo::testing::monotonicSeconds;
using kivo::testing::PulseServer;
using kivo::testing::Seconds;
using kivo::testing::TimedLine;

// Starts a child in this process's environment plus `options.environment`;
// throws when it cannot be started.
std::unique_ptr<ChildProcess> startChild(const std::vector<std::string>& argv, ChildProcess::Options options) {
  options.inheritEnvironment = true;
  std::unique_ptr<ChildProcess> child = ChildProcess::start(argv, options);
  if (!child) throw std::runtime_error("cannot start " + argv.front());
  return child;
}

constexpr int RATE = 16000;
const std::string DATA = "/usr/share/pocketsphinx/test/data";
const std::string CONTINUOUS = "/usr/bin/pocketsphinx_continuous";

// ------------------------------------------------------------- audio files

std::vector<int16_t> readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) throw std::runtime_error("not a WAV: " + path);
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    uint32_t size;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (std::memcmp(bytes.data() + pos, "fmt ", 4) == 0) {
      uint16_t format, channels, bits;
      uint32_t rate;
      std::memcpy(&format, bytes.data() + pos + 8, 2);
      std::memcpy(&channels, bytes.data() + pos + 10, 2);
      std::memcpy(&rate, bytes.data() + pos + 12, 4);
      std::memcpy(&bits, bytes.data() + pos + 22, 2);
      if (format != 1 || channels != 1 || bits != 16 || rate != RATE)
        throw std::runtime_error("not 16 kHz mono 16-bit PCM: " + path);
    }
    if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
      size_t n = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
      std::vector<int16_t> samples(n);
      std::memcpy(samples.data(), bytes.data() + pos + 8, n * 2);
      return samples;
    }
    pos += 8 + size + (size & 1);
  }
  throw std::runtime_error("no data in " + path);
}

std::vector<int16_t> readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

std::string wavHeader(size_t sampleCount) {
  std::string header;
  auto u32 = [&](uint32_t v) { header.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { header.append(reinterpret_cast<const char*>(&v), 2); };
  uint32_t dataBytes = static_cast<uint32_t>(sampleCount * 2);
  header += "RIFF";
  u32(36 + dataBytes);
  header += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(RATE);
  u32(RATE * 2);
  u16(2);
  u16(16);
  header += "data";
  u32(dataBytes);
  return header;
}

void writeWav(const std::string& path, const std::vector<int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  out << wavHeader(samples.size());
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

// Where the speech of a recording ends: after the last 10 ms frame within
// 35 dB of the loudest one (recordings carry trailing silence of their own).
size_t speechEnd(const std::vector<int16_t>& samples) {
  const size_t frame = RATE / 100;
  std::vector<double> energy;
  for (size_t pos = 0; pos + frame <= samples.size(); pos += frame) {
    double sum = 0;
    for (size_t i = pos; i < pos + frame; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    energy.push_back(sum / frame);
  }
  double loudest = *std::max_element(energy.begin(), energy.end());
  double threshold = loudest * std::pow(10.0, -35.0 / 10.0);
  for (size_t i = energy.size(); i-- > 0;)
    if (energy[i] > threshold) return std::min(samples.size(), (i + 1) * frame);
  return samples.size();
}

// ---------------------------------------------------------------- words

std::vector<std::string> words(const std::string& text) {
  std::string cleaned;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '\'') {
      cleaned.push_back(static_cast<char>(std::tolower(c)));
    } else {
      cleaned.push_back(' ');
    }
  }
  std::istringstream in(cleaned);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Word-level edit distance.
size_t wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
  std::vector<size_t> row(hypothesis.size() + 1);
  for (size_t j = 0; j <= hypothesis.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= reference.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hypothesis.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[hypothesis.size()];
}

double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
  std::vector<std::string> ref = words(reference);
  return ref.empty() ? 0 : static_cast<double>(wordErrors(ref, words(hypothesis))) / static_cast<double>(ref.size());
}

// -------------------------------------------------------------- sessions

struct Utterance {
  std::vector<int16_t> samples;
  std::string reference;
};

struct Session {
  std::string name;
  std::vector<int16_t> samples;
  std::vector<double> speechEnds;    // seconds into the session
  std::vector<double> nextStarts;    // where the next utterance begins
  std::string reference;
  double seconds() const { return static_cast<double>(samples.size()) / RATE; }
};

Session buildSession(const std::string& name, const std::vector<Utterance>& utterances, double lead, double pause) {
  Session session;
  session.name = name;
  session.samples.assign(static_cast<size_t>(lead * RATE), 0);
  for (const Utterance& u : utterances) {
    if (!session.nextStarts.empty() || !session.speechEnds.empty())
      session.nextStarts.push_back(static_cast<double>(session.samples.size()) / RATE);
    size_t start = session.samples.size();
    session.samples.insert(session.samples.end(), u.samples.begin(), u.samples.end());
    session.speechEnds.push_back(static_cast<double>(start + speechEnd(u.samples)) / RATE);
    session.samples.insert(session.samples.end(), static_cast<size_t>(pause * RATE), 0);
    session.reference += (session.reference.empty() ? "" : " ") + u.reference;
  }
  session.nextStarts.push_back(session.seconds());
  return session;
}

// "<s> ten of clubs </s> (001)" -> id "001", text "ten of clubs".
std::vector<std::pair<std::string, std::string>> readTranscription(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t open = line.rfind('(');
    if (open == std::string::npos) continue;
    std::string id = line.substr(open + 1, line.find(')', open) - open - 1);
    std::string text;
    for (const std::string& word : words(line.substr(0, open)))
      if (word != "s") text += (text.empty() ? "" : " ") + word;  // <s> and </s>
    entries.emplace_back(id, text);
  }
  return entries;
}

std::vector<Utterance> shippedRecordings() {
  std::vector<Utterance> utterances;
  utterances.push_back({readRaw(DATA + "/goforward.raw"), "go forward ten meters"});
  for (const auto& [id, text] : readTranscription(DATA + "/librivox/transcription"))
    utterances.push_back({readWav(DATA + "/librivox/" + id + ".wav"), text});
  for (const auto& [id, text] : readTranscription(DATA + "/cards/cards.transcription"))
    utterances.push_back({readWav(DATA + "/cards/" + id + ".wav"), text});
  return utterances;
}

std::vector<Utterance> fliteSentences(const std::string& dir) {
  const std::pair<const char*, const char*> sentences[] = {
      {"slt", "Please remember to buy milk and bread."},
      {"rms", "The meeting starts at nine in the morning."},
      {"awb", "Water the plants in the garden."},
      {"slt", "Ask the landlord about the broken window."},
      {"kal16", "I need to finish the report by Friday."},
      {"rms", "Book a table for four people at seven."},
      {"slt", "Call my sister when the train arrives."},
      {"awb", "The library closes early on Sunday."},
      {"kal16", "Bring a warm coat and an umbrella."},
      {"slt", "Send the pictures from the trip to everyone."},
  };
  std::vector<Utterance> utterances;
  int index = 0;
  for (const auto& [voice, sentence] : sentences) {
    std::string file = dir + "/flite-" + std::to_string(index++) + ".wav";
    ChildProcess::Options options;
    options.stdinFile = "/dev/null";
    std::unique_ptr<ChildProcess> flite =
        startChild({"/usr/bin/flite", "-voice", voice, "-t", sentence, "-o", file}, options);
    if (flite->waitForCode(Seconds(60)) != 0) throw std::runtime_error("flite failed");
    std::vector<int16_t> samples = readWav(file);
    // Flite ends its audio with the last word; give each sentence the short
    // tail of silence a speaker leaves too.
    samples.insert(samples.end(), RATE / 10, 0);
    utterances.push_back({samples, sentence});
  }
  return utterances;
}

// ---------------------------------------------------------- measurements

double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct ContinuousRun {
  std::string transcript;
  double cpu = 0;
  long peakKb = 0;
};

ContinuousRun runContinuousOnce(const std::string& wav) {
  ChildProcess::Options options;
  options.stdinFile = "/dev/null";
  std::unique_ptr<ChildProcess> decoderProcess =
      startChild({CONTINUOUS, "-infile", wav, "-logfn", "/dev/null"}, options);
  ChildProcess& decoder = *decoderProcess;
  ContinuousRun run;
  for (const TimedLine& line : decoder.readRemainingLines(Seconds(600)))
    run.transcript += (run.transcript.empty() ? "" : " ") + line.text;
  rusage usage{};
  if (decoder.waitForCode(Seconds(60), &usage) != 0)
    throw std::runtime_error("pocketsphinx_continuous failed on " + wav);
  run.cpu = cpuSeconds(usage);
  run.peakKb = usage.ru_maxrss;
  return run;
}

// The machine may be busy with other work, which makes CPU times noisy: the
// run with the median CPU time of three.
ContinuousRun runContinuous(const std::string& wav) {
  std::vector<ContinuousRun> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(runContinuousOnce(wav));
  std::sort(runs.begin(), runs.end(), [](const ContinuousRun& a, const ContinuousRun& b) { return a.cpu < b.cpu; });
  return runs[1];
}

// Live capture starts at no particular point, so the speech falls on the
// decoder's 10 ms frames at a chance offset, which moves the word error rate
// by a few points either way. The reference is therefore also decoded with
// the session shifted by a range of sub-frame offsets.
struct OffsetWers {
  double mean = 0, low = 1, high = 0;
};

OffsetWers continuousOverOffsets(const Session& session, const std::string& dir) {
  OffsetWers result;
  const int offsets[] = {0, 27, 53, 80, 107, 133};
  for (int offset : offsets) {
    std::vector<int16_t> shifted(static_cast<size_t>(offset), 0);
    shifted.insert(shifted.end(), session.samples.begin(), session.samples.end());
    std::string wav = dir + "/shifted.wav";
    writeWav(wav, shifted);
    double wer = wordErrorRate(session.reference, runContinuousOnce(wav).transcript);
    result.mean += wer / std::size(offsets);
    result.low = std::min(result.low, wer);
    result.high = std::max(result.high, wer);
  }
  return result;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " (1 min), " + five + " (5 min)";
}

struct ToolRun {
  std::string transcript;
  std::vector<double> latencies;  // one per utterance whose final came in time
  int merged = 0;                 // utterances whose final came only after the next began
  int split = 0;                  // finals beyond the one that ends an utterance
  double playbackCpu = 0;         // CPU while the session played and settled
  double settleSeconds = 0;
  double totalCpu = 0;
  long peakKb = 0;
  double silentCpuPercent = -1;
  double waitedBefore = 0;  // seconds between start-up and the session
  double t0 = 0;            // when the session began to play
  std::vector<TimedLine> transcriptLines;  // the non-final transcript lines
};

// How a run of the tool is set up.
struct ToolOptions {
  std::string configHome;
  std::string stateHome;     // where it keeps its channel normalisation
  double settleBefore = 4;   // seconds between the status line and the speech
  double silentSeconds = 0;  // a stretch of silent input measured for CPU
};

// The finals that come between the start of an utterance and the start of
// the next (the last utterance: ever after) belong to it: the last of them
// ends it, more than one means it was split, none that it was taken together
// with the next. Gives, for each utterance with a final, the time from the
// end of its speech to its last final (below zero when the recogniser found
// the end before the loudness estimate of speechEnd()), and counts the
// splits and those taken together.
std::vector<double> utteranceLatencies(const Session& session, double t0, const std::vector<double>& finalTimes,
                                       int& merged, int& split) {
  std::vector<double> latencies;
  size_t next = 0;
  for (size_t i = 0; i < session.speechEnds.size(); ++i) {
    bool last = i + 1 == session.speechEnds.size();
    double windowEnd = t0 + session.nextStarts[i];
    size_t first = next;
    while (next < finalTimes.size() && (last || finalTimes[next] < windowEnd)) ++next;
    if (next == first) {
      ++merged;
      continue;
    }
    split += static_cast<int>(next - first - 1);
    latencies.push_back(finalTimes[next - 1] - (t0 + session.speechEnds[i]));
  }
  return latencies;
}

// Writes `samples` to `write` in real time, 20 ms at a time, while `wait`
// serves the process under test until the given time. Gives the start time.
double playInRealTime(const std::vector<int16_t>& samples, const std::function<void(const std::string&)>& write,
                      const std::function<void(double)>& wait) {
  const size_t chunk = RATE / 50;
  double t0 = monotonicSeconds();
  for (size_t pos = 0; pos < samples.size(); pos += chunk) {
    wait(t0 + static_cast<double>(pos) / RATE);
    size_t n = std::min(chunk, samples.size() - pos);
    write(std::string(reinterpret_cast<const char*>(samples.data() + pos), n * 2));
  }
  return t0;
}

struct PacedRun {
  double cpu = 0;
  std::vector<double> latencies;
  int merged = 0;
  int split = 0;
};

// pocketsphinx_continuous reading the session through a FIFO written at the
// pace of speech, so that it decodes under the same conditions as a live
// tool: same audio, same file reading, only the timing differs.
PacedRun runContinuousPaced(const Session& session, const std::string& dir) {
  std::string fifo = dir + "/paced.wav";  // the name tells it to read a WAV header
  std::filesystem::remove(fifo);
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  ChildProcess::Options options;
  options.stdinFile = "/dev/null";
  std::unique_ptr<ChildProcess> decoderProcess =
      startChild({CONTINUOUS, "-infile", fifo, "-logfn", "/dev/null"}, options);
  ChildProcess& decoder = *decoderProcess;
  int fd = ::open(fifo.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open the FIFO");
  std::string header = wavHeader(session.samples.size());
  kivo::writeAll(fd, header);
  std::vector<double> finalTimes;
  auto collectFinals = [&](double until) {
    for (double left; (left = until - monotonicSeconds()) > 0;) {
      if (std::optional<TimedLine> line = decoder.readTimedLine(Seconds(left))) {
        if (!line->text.empty()) finalTimes.push_back(line->time);
      }
    }
  };
  double t0 = playInRealTime(
      session.samples, [&](const std::string& bytes) { kivo::writeAll(fd, bytes); }, collectFinals);
  ::close(fd);
  for (const TimedLine& line : decoder.readRemainingLines(Seconds(60)))
    if (!line.text.empty()) finalTimes.push_back(line.time);
  rusage usage{};
  if (decoder.waitForCode(Seconds(60), &usage) != 0)
    throw std::runtime_error("pocketsphinx_continuous failed on the FIFO");
  PacedRun run;
  run.cpu = cpuSeconds(usage);
  run.latencies = utteranceLatencies(session, t0, finalTimes, run.merged, run.split);
  std::filesystem::remove(fifo);
  return run;
}

// Collects the tool's output while waiting until `until`.
void collect(ChildProcess& tool, double until, std::vector<TimedLine>& lines) {
  for (double left; (left = until - monotonicSeconds()) > 0;) {
    if (std::optional<TimedLine> line = tool.readTimedLine(Seconds(left))) lines.push_back(*line);
  }
}

ToolRun runTool(const PulseServer& server, const Session& session, const ToolOptions& toolOptions) {
  const double silentSeconds = toolOptions.silentSeconds;
  std::filesystem::create_directories(toolOptions.stateHome);
  ChildProcess::Options options;
  options.environment = server.clientEnvironment();
  options.environment.push_back("XDG_CONFIG_HOME=" + toolOptions.configHome);
  options.environment.push_back("XDG_STATE_HOME=" + toolOptions.stateHome);
  options.environment.push_back("XDG_CACHE_HOME=" + toolOptions.configHome + "/../cache");
  options.environment.push_back("KIVO_DICTATE_DEBUG=1");
  std::unique_ptr<ChildProcess> toolProcess = startChild({toolBinary}, options);
  ChildProcess& tool = *toolProcess;
  std::vector<TimedLine> lines;
  std::optional<TimedLine> first = tool.readTimedLine(Seconds(60));
  if (!first || first->text != R"({"status":"listening"})") throw std::runtime_error("the tool did not start");

  ToolRun run;
  double started = monotonicSeconds();
  // Let the model load, then measure a stretch of silent input.
  collect(tool, monotonicSeconds() + toolOptions.settleBefore, lines);
  if (silentSeconds > 0) {
    double before = cpuSecondsOf(tool.pid());
    double from = monotonicSeconds();
    collect(tool, from + silentSeconds, lines);
    run.silentCpuPercent = 100.0 * (cpuSecondsOf(tool.pid()) - before) / (monotonicSeconds() - from);
  }

  // Play the session in real time through pacat, 20 ms at a time.
  ChildProcess::Options playerOptions;
  playerOptions.environment = server.clientEnvironment();
  std::unique_ptr<ChildProcess> playerProcess = startChild(
      {"/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20"},
      playerOptions);
  ChildProcess& player = *playerProcess;
  run.waitedBefore = monotonicSeconds() - started;
  double cpuBefore = cpuSecondsOf(tool.pid());
  double t0 = playInRealTime(
      session.samples, [&](const std::string& bytes) { player.write(bytes); },
      [&](double until) { collect(tool, until, lines); });
  player.closeInput();
  double playedUntil = t0 + session.seconds();
  run.settleSeconds = 1.0;
  collect(tool, playedUntil + run.settleSeconds, lines);
  run.playbackCpu = cpuSecondsOf(tool.pid()) - cpuBefore;
  player.waitForCode(Seconds(10));

  tool.closeInput();
  std::vector<TimedLine> rest = tool.readRemainingLines(Seconds(30));
  lines.insert(lines.end(), rest.begin(), rest.end());
  rusage usage{};
  if (tool.waitForCode(Seconds(30), &usage) != 0) throw std::runtime_error("the tool did not exit with status 0");
  run.totalCpu = cpuSeconds(usage);
  run.peakKb = usage.ru_maxrss;

  // The n-th result traced on standard error is the n-th transcript line.
  std::vector<TimedLine> transcriptLines;
  for (const TimedLine& line : lines) {
    nlohmann::json object = nlohmann::json::parse(line.text);
    if (object.contains("text") && !object["final"].get<bool>()) transcriptLines.push_back(line);
    if (object.contains("text") && object["final"].get<bool>()) run.transcript = object["text"];
  }
  run.t0 = t0;
  run.transcriptLines = transcriptLines;
  std::vector<double> finalLineTimes;
  size_t resultIndex = 0;
  for (const TimedLine& trace : tool.errorLines()) {
    if (trace.text.find(" result final=") == std::string::npos) continue;
    bool isFinal = trace.text.find(" result final=1") != std::string::npos;
    bool hasText = trace.text.size() > trace.text.find("final=") + 8;
    if (isFinal && hasText && resultIndex < transcriptLines.size())
      finalLineTimes.push_back(transcriptLines[resultIndex].time);
    ++resultIndex;
  }
  run.latencies = utteranceLatencies(session, t0, finalLineTimes, run.merged, run.split);
  return run;
}

// ------------------------------------------------------- start to ready

struct StartTimes {
  std::vector<double> ready;      // process start -> decoder accepting audio
  std::vector<double> listening;  // process start -> the status line
};

// Starts the tool `runs` times on idle input and times, from just before the
// process is made, its trace of the loaded decoder and its status line.
StartTimes startToReady(const PulseServer& server, const std::string& work, int runs) {
  StartTimes times;
  for (int i = 0; i < runs; ++i) {
    ChildProcess::Options options;
    options.environment = server.clientEnvironment();
    options.environment.push_back("XDG_CONFIG_HOME=" + work + "/config");
    options.environment.push_back("XDG_STATE_HOME=" + work + "/ready-state");
    options.environment.push_back("XDG_CACHE_HOME=" + work + "/cache");
    options.environment.push_back("KIVO_DICTATE_DEBUG=1");
    double spawned = monotonicSeconds();
    std::unique_ptr<ChildProcess> toolProcess = startChild({toolBinary}, options);
    ChildProcess& tool = *toolProcess;
    double ready = -1, listening = -1;
    while ((ready < 0 || listening < 0) && monotonicSeconds() < spawned + 60) {
      if (std::optional<TimedLine> line = tool.readTimedLine(Seconds(0.01))) {
        if (line->text == R"({"status":"listening"})") listening = line->time;
      }
      for (const TimedLine& trace : tool.errorLines()) {
        double at = 0;
        if (trace.text.find(" decoder ready") != std::string::npos &&
            std::sscanf(trace.text.c_str(), "kivo-dictate: %lf", &at) == 1)
          ready = at;
      }
    }
    tool.closeInput();
    tool.readRemainingLines(Seconds(10));
    tool.waitForCode(Seconds(10));
    if (ready < 0 || listening < 0) throw std::runtime_error("the tool did not get ready");
    times.ready.push_back(ready - spawned);
    times.listening.push_back(listening - spawned);
  }
  return times;
}

void printMedianAndWorst(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  double median = values.size() % 2 == 1 ? values[values.size() / 2]
                                          : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  std::printf("    %-34s median %.3f s, worst %.3f s over %zu runs\n", what, median, values.back(), values.size());
}

// ------------------------------------------------ the first utterances

struct Tally {
  size_t errors = 0, count = 0;  // word errors, reference words
  void add(const std::string& reference, const std::string& hypothesis) {
    std::vector<std::string> ref = words(reference);
    errors += wordErrors(ref, words(hypothesis));
    count += ref.size();
  }
  double rate() const { return count == 0 ? 0 : static_cast<double>(errors) / static_cast<double>(count); }
};

// What the run had transcribed when `at` (seconds into the session) came:
// its last final transcript line before then.
std::string transcriptBefore(const ToolRun& run, double at) {
  std::string text;
  for (const TimedLine& line : run.transcriptLines) {
    if (line.time >= run.t0 + at) break;
    // A partial line's words may still change; a final line's stay.
    nlohmann::json object = nlohmann::json::parse(line.text);
    if (object.value("final", false)) text = object["text"].get<std::string>();
  }
  return text;
}

// Word error rates of sentences at the start of fresh runs, with and without
// the kept channel normalisation, against the same sentences later in a run.
void firstUtterances(const PulseServer& server, const std::vector<Utterance>& sentences, const std::string& work,
                     int runs, int perRun) {
  std::printf("\n== the first sentences of a run (flite, %d runs of %d sentences each)\n", runs, perRun);
  // Later in a run: a few sentences first, then every sentence once more.
  std::vector<Utterance> warmUp(sentences.end() - 3, sentences.end());
  std::vector<Utterance> later = warmUp;
  later.insert(later.end(), sentences.begin(), sentences.end());
  Session laterSession = buildSession("later", later, 0.5, 1.5);
  std::string keptState = work + "/kept-state";
  std::filesystem::remove_all(keptState);
  ToolRun laterRun = runTool(server, laterSession, {work + "/config", keptState, 0.0, 0});
  std::string prefix = transcriptBefore(laterRun, laterSession.nextStarts[warmUp.size() - 1]);
  Tally laterTally;
  if (laterRun.transcript.rfind(prefix, 0) != 0) throw std::runtime_error("could not split the later run");
  std::string allReference;
  for (const Utterance& u : sentences) allReference += (allReference.empty() ? "" : " ") + u.reference;
  laterTally.add(allReference, laterRun.transcript.substr(prefix.size()));

  Tally fresh, kept;
  for (int run = 0; run < runs; ++run) {
    std::vector<Utterance> first(sentences.begin() + run * perRun, sentences.begin() + (run + 1) * perRun);
    Session session = buildSession("first", first, 0.3, 1.5);
    std::string freshState = work + "/fresh-state";
    std::filesystem::remove_all(freshState);
    ToolRun withoutKept = runTool(server, session, {work + "/config", freshState, 0.0, 0});
    fresh.add(session.reference, withoutKept.transcript);
    // The kept file is what the run before on this machine left.
    ToolRun withKept = runTool(server, session, {work + "/config", keptState, 0.0, 0});
    kept.add(session.reference, withKept.transcript);
    std::printf("    run %d  fresh: %s\n           kept:  %s\n", run + 1, withoutKept.transcript.c_str(),
                withKept.transcript.c_str());
  }
  std::printf("  word error rate\n");
  std::printf("    first sentences, model's default normalisation  %5.1f %% (%zu of %zu words)\n",
              100 * fresh.rate(), fresh.errors, fresh.count);
  std::printf("    first sentences, kept normalisation             %5.1f %% (%zu of %zu words)\n",
              100 * kept.rate(), kept.errors, kept.count);
  std::printf("    the same sentences later in a run               %5.1f %% (%zu of %zu words)\n",
              100 * laterTally.rate(), laterTally.errors, laterTally.count);
}

// ----------------------------------------------------------------- report

void printLatencies(const char* who, const std::vector<double>& latencies, int merged, int split) {
  if (latencies.empty()) return;
  double sum = 0, worst = 0;
  for (double l : latencies) {
    sum += l;
    worst = std::max(worst, l);
  }
  std::printf("    %-24s mean %.3f s, max %.3f s over %zu utterances", who,
              sum / static_cast<double>(latencies.size()), worst, latencies.size());
  std::printf(" (%d taken together with the next, %d split)", merged, split);
  std::printf("\n");
}

void report(const Session& session, const ContinuousRun& reference, const OffsetWers& offsets, const PacedRun& paced,
            double continuousLoadCpu, const ToolRun& tool) {
  double audio = session.seconds();
  std::printf("\n== %s: %zu utterances, %.1f s of audio\n", session.name.c_str(), session.speechEnds.size(), audio);
  std::printf("  word error rate\n    kivo-dictate             %5.1f %%  live, one run\n"
              "    pocketsphinx_continuous  %5.1f %%  the file as it is\n"
              "    pocketsphinx_continuous  %5.1f %%  mean over six sub-frame offsets (%.1f to %.1f %%)\n",
              100 * wordErrorRate(session.reference, tool.transcript),
              100 * wordErrorRate(session.reference, reference.transcript), 100 * offsets.mean, 100 * offsets.low,
              100 * offsets.high);
  std::printf("  CPU seconds per second of audio (model load taken out)\n");
  std::printf("    kivo-dictate             %.3f  live, capture included\n",
              tool.playbackCpu / (audio + tool.settleSeconds));
  std::printf("    pocketsphinx_continuous  %.3f  the file read at the pace of speech (FIFO)\n",
              std::max(0.0, paced.cpu - continuousLoadCpu) / audio);
  std::printf("    pocketsphinx_continuous  %.3f  the file read at once\n",
              std::max(0.0, reference.cpu - continuousLoadCpu) / audio);
  std::printf("  whole runs, model load included: kivo-dictate %.2f s CPU (with %.0f s before the session), "
              "pocketsphinx_continuous %.2f s CPU\n",
              tool.totalCpu, tool.waitedBefore, reference.cpu);
  std::printf("  end of utterance -> transcript line of its final result\n");
  printLatencies("kivo-dictate", tool.latencies, tool.merged, tool.split);
  printLatencies("pocketsphinx_continuous", paced.latencies, paced.merged, paced.split);
  if (tool.silentCpuPercent >= 0)
    std::printf("  CPU while the input is silent: kivo-dictate %.2f %% of one core\n", tool.silentCpuPercent);
  std::printf("  peak memory: kivo-dictate %.1f MB, pocketsphinx_continuous %.1f MB\n",
              static_cast<double>(tool.peakKb) / 1024, static_cast<double>(reference.peakKb) / 1024);
  std::printf("  kivo-dictate:            %s\n", tool.transcript.c_str());
  std::printf("  pocketsphinx_continuous: %s\n", reference.transcript.c_str());
}

}  // namespace

int main(int argc, char* argv[]) {
  PulseServer::Options serverOptions{16000, 1};
  double silentSeconds = 10;
  bool comparison = true;
  bool sessionsOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--desktop-format") {
      serverOptions = PulseServer::Options{48000, 2};
    } else if (arg == "--no-comparison") {
      comparison = false;
    } else if (arg == "--sessions-only") {
      sessionsOnly = true;
    } else if (arg == "--binary" && i + 1 < argc) {
      toolBinary = argv[++i];
    } else if (arg == "--silence" && i + 1 < argc) {
      silentSeconds = std::stod(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--desktop-format] [--silence SECONDS] [--no-comparison] [--sessions-only] "
                   "[--binary KIVO_DICTATE]\n", argv[0]);
      return 2;
    }
  }
  // A recording stream kept open on the sink's monitor paces the null sink,
  // which otherwise renders ahead of real time.
  serverOptions.paced = true;
  try {
    PulseServer server(serverOptions);
    std::string work = server.directory() / "bench";
    std::filesystem::create_directories(work + "/config");
    std::printf("kivo-dictate benchmark: null sink at %d Hz, %d channel(s); tool %s\n", serverOptions.rate,
                serverOptions.channels, toolBinary.c_str());
    std::printf("load average at start: %s on %ld cores\n", loadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN));

    // pocketsphinx_continuous's CPU for loading the model alone.
    std::string tiny = work + "/tiny.wav";
    writeWav(tiny, std::vector<int16_t>(RATE / 5, 0));
    double continuousLoadCpu = runContinuous(tiny).cpu;

    std::vector<Utterance> flite = fliteSentences(work);
    if (!sessionsOnly) {
      std::printf("\n== start-up on idle input\n");
      StartTimes start = startToReady(server, work, 10);
      printMedianAndWorst("process start -> decoder ready", start.ready);
      printMedianAndWorst("process start -> status line", start.listening);
      firstUtterances(server, flite, work, 5, 2);
    }

    std::vector<Session> sessions;
    if (comparison) {
      sessions = {
          buildSession("shipped recordings (goforward, librivox, cards)", shippedRecordings(), 0.5, 1.5),
          buildSession("flite sentences with pauses", flite, 0.5, 1.5),
      };
    }
    bool first = true;
    for (const Session& session : sessions) {
      std::string wav = work + "/session.wav";
      writeWav(wav, session.samples);
      ContinuousRun reference = runContinuous(wav);
      OffsetWers offsets = continuousOverOffsets(session, work);
      PacedRun paced = runContinuousPaced(session, work);
      // Each from the model's default normalisation, as before it was kept.
      std::string state = work + "/state-" + std::to_string(first);
      std::filesystem::remove_all(state);
      ToolRun tool = runTool(server, session, {work + "/config", state, 4.0, first ? silentSeconds : 0});
      report(session, reference, offsets, paced, continuousLoadCpu, tool);
      first = false;
    }
    std::printf("\npocketsphinx_continuous model load alone: %.2f s CPU (median of three)\n", continuousLoadCpu);
    std::printf("load average at the end: %s\n", loadAverage().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "dictate_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}

#include "dictate/recognition_request.h"

#include <atomic>
#include <numeric>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictate/request_slot.h"

namespace kivo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<int16_t> take(RecognitionRequest& request, RecognitionRequest::State* state = nullptr) {
  std::vector<int16_t> samples;
  RecognitionRequest::State s = request.take(samples);
  if (state) *state = s;
  return samples;
}

TEST(RecognitionRequestTest, TakeGivesWhatWasAppendedSinceTheLastTakeInOrder) {
  RecognitionRequest request;
  const int16_t a[] = {1, 2, 3};
  const int16_t b[] = {4, 5};
  request.append(AudioBuffer{a});
  request.append(AudioBuffer{b});
  RecognitionRequest::State state;
  EXPECT_THAT(take(request, &state), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_FALSE(state.ended);
  EXPECT_TRUE(state.failure.isOk());
  EXPECT_THAT(take(request), IsEmpty());
  request.append(AudioBuffer{b});
  EXPECT_THAT(take(request), ElementsAre(4, 5));
  EXPECT_EQ(request.samplesAppended(), 7u);
}

TEST(RecognitionRequestTest, NothingIsTakenAfterTheAudioEndedOrFailed) {
  const int16_t a[] = {1, 2};
  {
    RecognitionRequest request;
    request.append(AudioBuffer{a});
    request.endAudio();
    request.append(AudioBuffer{a});
    request.append(AudioBuffer{{}, "too late"});
    RecognitionRequest::State state;
    EXPECT_THAT(take(request, &state), ElementsAre(1, 2));  // audio before the end is kept
    EXPECT_TRUE(state.ended);
    EXPECT_TRUE(state.failure.isOk());
    EXPECT_TRUE(request.audioEnded());
  }
  {
    RecognitionRequest request;
    request.append(AudioBuffer{a});
    request.append(AudioBuffer{{}, "audio: Connection terminated"});
    request.append(AudioBuffer{{}, "second failure"});
    request.append(AudioBuffer{a});
    RecognitionRequest::State state;
    EXPECT_THAT(take(request, &state), ElementsAre(1, 2));
    EXPECT_EQ(state.failure.message(), "audio: Connection terminated");
    EXPECT_FALSE(state.ended);
  }
}

TEST(RecognitionRequestTest, AttachedDoorbellWakesAWaitingConsumer) {
  for (int event = 0; event < 3; ++event) {
    SCOPED_TRACE(event);
    RecognitionRequest request;
    auto bell = std::make_shared<Doorbell>();
    request.attach(bell);
    std::thread producer([&] {
      const int16_t a[] = {9};
      if (event == 0) request.append(AudioBuffer{a});
      if (event == 1) request.endAudio();
      if (event == 2) request.append(AudioBuffer{{}, "broken"});
    });
    bell->wait();  // returns only once rung
    producer.join();
    RecognitionRequest::State state;
    std::vector<int16_t> samples = take(request, &state);
    EXPECT_TRUE(!samples.empty() || state.ended || !state.failure.isOk());
  }
}

// The audio thread appends through its own reference while the main thread
// keeps replacing the slot's request and letting go of the old one: under
// AddressSanitizer a freed request would be caught, under ThreadSanitizer a
// race. Each request must hold exactly what was appended to it.
TEST(RequestSlotTest, ReplacingTheRequestWhileTheAudioThreadAppends) {
  RequestSlot slot;
  slot.set(std::make_shared<RecognitionRequest>());
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::atomic<long> appends{0};
  const std::vector<int16_t> block(64, 1);

  std::thread audio([&] {
    // Held until the next one comes, so that a new request cannot reuse
    // the address of the last and pass for it.
    std::shared_ptr<RecognitionRequest> last;
    uint64_t mine = 0;
    while (!done.load()) {
      std::shared_ptr<RecognitionRequest> request = slot.get();
      if (!request) continue;
      if (request != last) {
        last = request;
        mine = request->samplesAppended();
      }
      request->append(AudioBuffer{block});
      mine += block.size();
      if (request->samplesAppended() != mine) ++mismatches;
      ++appends;
    }
  });
  for (int i = 0; i < 3000; ++i) {
    slot.set(std::make_shared<RecognitionRequest>());
    if (i % 500 == 0) slot.set(nullptr);  // an empty slot drops the audio
  }
  while (appends.load() < 100) std::this_thread::yield();
  done = true;
  audio.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kivo

// The bound on how long one calendar may keep a query waiting for the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/gobject_ptr.h"

namespace kivo {

// Bounds how long each of several calendars read side by side may keep
// the reader waiting for the service: one that has left its requests
// unanswered for `limit` at a stretch is cut off, its requests cancelled
// through the GCancellable they carry, so that an online calendar whose
// server never answers (or a stopped calendar process) cannot hold back
// the others. Readers mark each request with a Request; the thread that
// owns the watch runs watch() until every calendar has finished.
class AnswerWatch {
 public:
  AnswerWatch(size_t calendars, std::chrono::milliseconds limit);
  AnswerWatch(const AnswerWatch&) = delete;
  AnswerWatch& operator=(const AnswerWatch&) = delete;

  // For every request made for this calendar.
  GCancellable* cancellable(size_t calendar) const { return slots_[calendar].cancellable.get(); }

  // A request to the service on behalf of one calendar, from the moment it
  // is sent until its answer came (or it failed).
  class Request {
   public:
    Request(AnswerWatch& watch, size_t calendar);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

   private:
    AnswerWatch& watch_;
    size_t calendar_;
  };

  // The reader of a calendar is done with it (whether or not cut off).
  void finished(size_t calendar);

  // Cuts off the calendars that overstay the limit until every calendar
  // has finished; a cut-off calendar's reader returns as soon as its
  // request notices the cancellation.
  void watch();

  // Whether the calendar was cut off; meaningful once watch() returned.
  bool cutOff(size_t calendar) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    GObjectPtr<GCancellable> cancellable;
    int pending = 0;            // requests sent and not yet answered
    Clock::time_point waiting;  // since when, while `pending`
    bool finished = false;
    bool cutOff = false;
  };

  std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  size_t finishedCount_ = 0;
};

}  // namespace kivo

// ThreadSanitizer reads this at start-up in Thread builds (and ignores it
// elsewhere). libpulse hands data between its own threads with atomics of
// its own, which an uninstrumented library cannot show to ThreadSanitizer;
// reports inside it are about that hand-off, not about this program, and so
// are the threads it starts and leaves to end on its own. Our own hand-offs
// and threads stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulse.so\n"
         "race:libpulsecommon\n"
         "race:libpulse-simple.so\n"
         // libpulse's own threads (its main loop's), which it starts and
         // ends itself; the tool exits while they may still run.
         "thread:libpulsecommon\n";
}

// The tool ends with _exit() while its audio and recognition threads may
// still run, by design; ThreadSanitizer's default one-second sleep before
// exiting, meant to let threads finish, would only make every run end late.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }

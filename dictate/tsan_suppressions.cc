// ThreadSanitizer reads this at start-up in Thread builds (and ignores it
// elsewhere). libpulse hands data between its own threads with atomics of
// its own, which an uninstrumented library cannot show to ThreadSanitizer;
// reports inside it are about that hand-off, not about this program. Our own
// hand-offs stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulse.so\n"
         "race:libpulsecommon\n"
         "race:libpulse-simple.so\n";
}

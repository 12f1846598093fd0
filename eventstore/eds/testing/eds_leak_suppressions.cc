// Linked into the test programs that talk to EDS (not into a library:
// nothing would pull these hooks out of an archive). Under the leak
// checker, GLib's D-Bus object manager and the proxies it makes in the
// source registry's own thread are never freed before exit; they are the
// libraries' own allocations, made in their threads' main loops, which no
// code of ours runs. GLib has no frame pointers, so the stacks are only
// unwound far enough to see that with the slow unwinder.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return "leak:e_dbus_object_manager_client_new_for_bus_sync\n"
         "leak:g_main_loop_run\n";
}

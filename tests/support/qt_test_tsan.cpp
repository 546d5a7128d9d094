// Linked into every Qt Test program. Qt's libraries, Qt Test's watchdog thread and the GLib loop
// under them are not built for the thread checker: their own hand-overs (posted events, wake-ups,
// the watchdog's wait condition) use locks it cannot see, and it reports them as races now and
// then. What Qt does within itself is left unchecked; hand-overs in our own code use locks the
// checker sees and stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libQt6Test.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n";
}

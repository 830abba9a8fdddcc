// A deliberate data race, run only under ThreadSanitizer: a worker thread
// writes a plain variable, and a callback that GLib's main loop runs reads it
// with nothing ordering the two. The ThreadSanitizer stage ignores accesses
// made from the uninstrumented desktop libraries; this program shows that our
// own frames are still checked there, even when such a library calls them.
// The test passes only when the race is reported.

#include <glib.h>

#include <atomic>
#include <thread>

namespace {

int unguarded = 0;
// Relaxed: tells the callback when to look without ordering anything.
std::atomic<bool> written{false};
GMainLoop* loop = nullptr;

gboolean ReadOnTheMainLoop(gpointer) {
  if (!written.load(std::memory_order_relaxed)) return G_SOURCE_CONTINUE;
  if (unguarded != 1) return G_SOURCE_CONTINUE;
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

void WriteOnTheWorker() {
  unguarded = 1;
  written.store(true, std::memory_order_relaxed);
}

}  // namespace

int main() {
  loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker(WriteOnTheWorker);
  g_timeout_add(10, ReadOnTheMainLoop, nullptr);
  // A bounded wait: the race is reported at the first read after the write.
  g_timeout_add_seconds(30, [](gpointer) -> gboolean {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }, nullptr);
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  return 0;
}

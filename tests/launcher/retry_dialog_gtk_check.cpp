// The retry dialog drawn by the GTK backend on a real (virtual) display, at
// a given resolution, for a short host, a hyphenated one and the longest
// there is: each label's box must hold its text's whole extent, laid out by
// the label itself at its real width, and the text's last line must be
// drawn inside the box. A screenshot of each dialog goes to the artifacts.
//
//   retry_dialog_gtk_check <artifacts folder> <dots per inch>
//
// Prints one line per check and exits with 1 when any failed.

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/gtk_backend.h"
#include "launcher/pipeline/retry_dialog.h"
#include "platform/app_title.h"
#include "tests/launcher/retry_dialog_cases.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

TGtkBackend gtk;
int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// Lets GTK map, lay out and draw what is pending.
void Settle() {
  const auto end = TClock::now() + 300ms;
  while (TClock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(10000);
  }
  gdk_display_sync(gdk_display_get_default());
}

bool IsInk(GdkPixbuf* shot, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                    x * gdk_pixbuf_get_n_channels(shot);
  return p[0] + p[1] + p[2] < 3 * 128;
}

// The lowest row of the area that holds a dark pixel; -1 for none.
int LowestInk(GdkPixbuf* shot, const GdkRectangle& area) {
  for (int y = area.y + area.height - 1; y >= area.y; --y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      if (IsInk(shot, x, y)) return y;
    }
  }
  return -1;
}

void CheckLabel(GtkWidget* window, GdkPixbuf* shot, TGadget id, const std::string& name) {
  GtkWidget* label = gtk.NativeWidget(id);
  GtkWidget* box = gtk_widget_get_ancestor(label, GTK_TYPE_SCROLLED_WINDOW);
  GtkAllocation boxSize{};
  gtk_widget_get_allocation(box, &boxSize);
  int boxX = 0;
  int boxY = 0;
  gtk_widget_translate_coordinates(box, window, 0, 0, &boxX, &boxY);
  PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
  PangoRectangle ink{};
  PangoRectangle text{};
  pango_layout_get_pixel_extents(layout, &ink, &text);
  const int lines = pango_layout_get_line_count(layout);
  Check(text.height <= boxSize.height && text.width <= boxSize.width,
        name + ": " + std::to_string(lines) + " lines, text " + std::to_string(text.width) + "x" +
            std::to_string(text.height) + " within the box " + std::to_string(boxSize.width) + "x" +
            std::to_string(boxSize.height));
  if (gtk_label_get_text(GTK_LABEL(label))[0] == '\0') return;
  // The last line's ink lies in its band, inside the box.
  const int lastLineTop = boxY + text.height - text.height / lines;
  const int lowest = LowestInk(shot, GdkRectangle{boxX, boxY, boxSize.width, boxSize.height});
  Check(lowest >= lastLineTop && lowest < boxY + boxSize.height,
        name + ": the last line is drawn (ink down to row " + std::to_string(lowest - boxY) + " of " +
            std::to_string(boxSize.height) + ")");
}

void CheckCase(const TRetryDialogCase& c, const std::string& artifacts, int dpi) {
  TRetryDialog dialog = OpenRetryDialog(c.status, c.error);
  Settle();
  GtkWidget* window = gtk.NativeWidget(dialog.window);
  GdkWindow* drawn = gtk_widget_get_window(window);
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(drawn, 0, 0, gdk_window_get_width(drawn), gdk_window_get_height(drawn));
  const std::string name = std::string(c.name) + " at " + std::to_string(dpi) + " dpi";
  const std::string path = artifacts + "/retry_dialog_gtk_" + c.name + "_" + std::to_string(dpi) + "dpi.png";
  Check(shot && gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr), "screenshot " + path);
  if (!shot) return;
  CheckLabel(window, shot, dialog.statusLabel, name + ", status");
  CheckLabel(window, shot, dialog.errorLabel, name + ", error");
  GtkAllocation button{};
  gtk_widget_get_allocation(gtk.NativeWidget(dialog.cancelButton), &button);
  Check(button.y + button.height <= gdk_window_get_height(drawn), name + ": the button lies inside the window");
  g_object_unref(shot);
  gtk.Hide(dialog.window);
}

}  // namespace

int main(int argc, char** argv) {
  alarm(60);  // a hang fails the check instead of blocking it
  if (argc < 3) {
    std::fprintf(stderr, "usage: retry_dialog_gtk_check <artifacts folder> <dots per inch>\n");
    return 2;
  }
  const std::string artifacts = argv[1];
  const int dpi = std::atoi(argv[2]);
  if (!gtk.Init(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  // What a desktop's Xft.dpi setting gives every GTK program.
  g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", dpi * 1024, nullptr);
  SetGuiBackend(&gtk);
  SetApplicationTitle(u"Ondaro");
  for (const TRetryDialogCase& c : RetryDialogCases()) CheckCase(c, artifacts, dpi);
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}

// Drives the GTK backend on a real (virtual) display, as the launcher does:
// the splash window with its picture and progress bar, a dialog with fields
// and buttons, keyboard input, window closes, timers, and calls from a worker
// thread, including a message box that returns once it is closed.
//
//   gtk_smoke <artifacts folder> <bare|wm|nodisplay>
//
// "wm" waits for a window manager first; "nodisplay" only checks that Init
// reports a missing display. Prints one line per check and
// exits with 1 when any failed. Saves screenshots into the artifacts folder.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gui/gtk_backend.h"
#include "gui/resources.h"
#include "platform/app_title.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

TGtkBackend gtk;
std::string artifacts;
std::string shotSuffix;  // "-wm" for the run under a window manager
int failures = 0;
// PumpUntil looks at its condition and deadline only between events, so without this timer's ticks
// a quiet program would stay inside WaitEvent past the timeout.
TGadget driver = 0;           // keeps WaitEvent returning while we poll
// Grows until a check clears it. Checks clear it just before the action they test, so that Saw
// cannot find an older event of the same kind.
std::vector<TEvent> events;   // everything else WaitEvent handed out
// Kept apart from events so the polling ticks neither bury nor count among the events under test.
// CheckTimers reads the first one at the end of the run.
std::vector<int> driverTicks;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  // Flushed line by line, so the results printed so far survive when the alarm set in main kills
  // the process.
  std::fflush(stdout);
  if (!ok) ++failures;
}

template <class T>
void CheckEqual(const T& actual, const T& expected, const std::string& what) {
  Check(actual == expected, what + " (got " + std::to_string(actual) + ", want " + std::to_string(expected) + ")");
}

// Handles events on the calling thread until done() holds, and returns false once the timeout has
// passed. The condition is tested first: if it already holds, no event is taken and the result is
// true even with a timeout of zero. The deadline is noticed only after WaitEvent returns, so a
// wait can overrun by up to one driver tick.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = TClock::now() + timeout;
  while (!done()) {
    if (TClock::now() >= deadline) return false;
    const TEvent event = gtk.WaitEvent();
    if (event.id == EVENT_TIMER && event.source == driver) {
      driverTicks.push_back(event.data);
    } else {
      events.push_back(event);
    }
  }
  return true;
}

void PumpFor(std::chrono::milliseconds duration) {
  const auto end = TClock::now() + duration;
  // The extra second keeps PumpUntil's own deadline out of the way, so the condition ends the wait
  // at the requested time.
  PumpUntil([&] { return TClock::now() >= end; }, duration + 1s);
}

// Searches without removing anything, so the same event can satisfy several checks until events is
// cleared.
bool Saw(int id, TGadget source) {
  for (const TEvent& event : events) {
    if (event.id == id && event.source == source) return true;
  }
  return false;
}

// Waits until a window manager has announced itself on the display.
bool WaitForWindowManager(std::chrono::seconds timeout) {
  // Opens its own X connection because main calls this before gtk.Init, when GDK has no display
  // yet.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const auto deadline = TClock::now() + timeout;
  bool found = false;
  while (!found && TClock::now() < deadline) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Success alone does not mean the property exists: a missing one also reports Success but
    // leaves no data. One item, the id of the window manager's check window, is what counts as
    // found.
    if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success && data) {
      found = count == 1;
      XFree(data);
    }
    if (!found) std::this_thread::sleep_for(100ms);
  }
  XCloseDisplay(display);
  return found;
}

// Outer rectangle in screen coordinates, including any decorations. The window must be realized,
// since before that it has no GdkWindow.
GdkRectangle FrameOf(TGadget window) {
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gtk_widget_get_window(gtk.NativeWidget(window)), &frame);
  return frame;
}

// The inner area in screen coordinates, without decorations. Screenshots cover the whole screen,
// so pixel checks add this origin to their window positions.
GdkRectangle ClientOf(TGadget window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(gtk.NativeWidget(window));
  GdkRectangle client{};
  gdk_window_get_origin(gdkWindow, &client.x, &client.y);
  client.width = gdk_window_get_width(gdkWindow);
  client.height = gdk_window_get_height(gdkWindow);
  return client;
}

// Position in the window's client area and allocated size.
GdkRectangle PlaceOf(GtkWidget* widget) {
  GdkRectangle place{};
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &place.x, &place.y);
  place.width = gtk_widget_get_allocated_width(widget);
  place.height = gtk_widget_get_allocated_height(widget);
  return place;
}

void CheckPlace(GtkWidget* widget, GdkRectangle expected, const std::string& name) {
  const GdkRectangle place = PlaceOf(widget);
  Check(place.x == expected.x && place.y == expected.y && place.width == expected.width &&
            place.height == expected.height,
        name + " at (" + std::to_string(place.x) + "," + std::to_string(place.y) + ") " +
            std::to_string(place.width) + "x" + std::to_string(place.height));
}

GdkPixbuf* Screenshot(const std::string& name) {
  // The sync and the short pump let outstanding drawing reach the screen before it is copied; an
  // immediate copy could show the previous state.
  gdk_display_sync(gdk_display_get_default());
  PumpFor(150ms);
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  const std::string path = artifacts + "/" + name + shotSuffix + ".png";
  // The caller owns the returned picture and must unref it. It is null when the copy failed, which
  // is counted as a failure here, so callers that read pixels test for null first.
  Check(shot && gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr), "screenshot " + path);
  return shot;
}

std::array<int, 3> PixelAt(GdkPixbuf* shot, int x, int y) {
  // Rows may be padded, so the row stride and not width times channels leads to the next row. The
  // channel count may be 3 or 4; a fourth byte is ignored.
  const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                    x * gdk_pixbuf_get_n_channels(shot);
  return {p[0], p[1], p[2]};
}

GtkWidget* VisibleMessageBox() {
  GtkWidget* found = nullptr;
  // The list belongs to the caller but the windows in it do not, so only the list is freed. If
  // several message boxes are visible, the last one in the list is returned.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found = GTK_WIDGET(it->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

std::string MessageText(GtkWidget* box) {
  gchar* text = nullptr;
  // g_object_get hands out a copy of the string, which has to be freed here after it is copied
  // into the result.
  g_object_get(box, "text", &text, nullptr);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

// A real key stroke through the X server (XTEST, as a keyboard would), to
// whichever window has the input focus.
void PressKey(guint key) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // A key symbol becomes the key code of the current keyboard layout. No modifier is pressed, so
  // this suits unshifted keys such as the lower-case letters used below.
  const KeyCode code = XKeysymToKeycode(display, key);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

bool MakeActive(TGadget window) {
  // Activation goes through the X server and takes effect later, so the window's state is polled.
  // Keys sent before it is active could land in another window.
  gtk.Activate(window);
  return PumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(gtk.NativeWidget(window))) != FALSE; }, 3s);
}

// What a window manager sends when the user clicks the close box.
void SendCloseRequest(TGadget window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(gtk.NativeWidget(window));
  Display* display = GDK_WINDOW_XDISPLAY(gdkWindow);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdkWindow);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the X server delivers the message to the client that created the
  // window, here this program itself. That makes the check work without a window manager too.
  XSendEvent(display, GDK_WINDOW_XID(gdkWindow), False, NoEventMask, &event);
  XFlush(display);
}

// --- The checks

struct TSplash {
  TGadget window = 0;
  TGadget panel = 0;
  TGadget bar = 0;
};

TSplash OpenSplash() {
  TSplash splash;
  splash.window = gtk.CreateWindow(u"Ondaro", 0, 0, 595, 366, WINDOW_CENTERED);
  splash.panel = gtk.CreatePanel(0, 0, 595, 346, splash.window, 0, u"");
  const auto picture = LoadResourcePicture("splash.png");
  Check(picture.has_value(), "splash picture decodes");
  if (picture) gtk.SetPicture(splash.panel, *picture, PICTURE_FIT_WIDTH);
  const int w = gtk.ClientWidth(splash.window);
  const int h = gtk.ClientHeight(splash.window);
  // The client area is 595 × 366, so the bar lands at y = 366 − 15 = 351 with a width of 595 − 10
  // = 585. It lies in the 20 rows below the 346-row panel, and CheckSplash expects exactly these
  // numbers.
  splash.bar = gtk.CreateProgressBar(5, h - 15, w - 10, 7, splash.window, 0);
  gtk.SetProgressColor(splash.bar, 0, 0, 0);
  return splash;
}

void CheckSplash(const TSplash& splash) {
  Check(PumpUntil([&] { return gtk_widget_get_mapped(gtk.NativeWidget(splash.window)); }, 5s), "splash mapped");
  // Mapped does not yet mean placed and drawn; the pause lets the final position arrive before it
  // is measured.
  PumpFor(300ms);
  const GdkRectangle frame = FrameOf(splash.window);
  const GdkRectangle client = ClientOf(splash.window);
  // 1280 × 1024 screen without panels: ((1280 − 595) / 2, (1024 − 366) / 2).
  CheckEqual(frame.x, 342, "splash centred: x");
  CheckEqual(frame.y, 329, "splash centred: y");
  CheckEqual(client.x, 342, "borderless splash: client x is the outer x");
  CheckEqual(client.width, 595, "splash client width");
  CheckEqual(client.height, 366, "splash client height");
  CheckEqual(frame.width, 595, "borderless splash: outer width");
  CheckPlace(gtk.NativeWidget(splash.panel), {0, 0, 595, 346}, "panel");
  CheckPlace(gtk.NativeWidget(splash.bar), {5, 351, 585, 7}, "progress bar");
}

void CheckProgressFromWorker(const TSplash& splash) {
  std::atomic<bool> done = false;
  std::thread worker([&] {
    // The values include one just below and one above 1 to exercise the edges of the range, but
    // only the last, 0.42, is compared afterwards.
    for (float value : {0.1f, 0.999f, 1.5f, 0.42f}) gtk.SetProgressValue(splash.bar, value);
    done = true;
  });
  // Events are pumped before the join, because a join right away would stop the main loop while
  // the worker's calls may still need it.
  Check(PumpUntil([&] { return done.load(); }, 5s), "worker's progress calls return");
  worker.join();
  // The comparison is exact. 0.42f widened to double is about 0.41999999 and would not match,
  // whereas 42 / 100.0 does, so a float passed straight through fails here.
  const double fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(gtk.NativeWidget(splash.bar)));
  Check(fraction == 0.42, "bar shows the worker's last value, 42 %");

  GdkPixbuf* shot = Screenshot("gtk-smoke-splash");
  if (!shot) return;
  const GdkRectangle client = ClientOf(splash.window);
  const auto picture = LoadResourcePicture("splash.png");
  for (const auto& [x, y] : {std::pair{20, 20}, std::pair{300, 120}, std::pair{590, 340}}) {
    // The panel starts at the client area's origin and is as wide as the picture, so positions
    // match one to one. For (20, 20) the index is (20 × 595 + 20) × 3 = 35760.
    const unsigned char* expected = &picture->rgb[(y * 595 + x) * 3];
    Check(PixelAt(shot, client.x + x, client.y + y) == std::array<int, 3>{expected[0], expected[1], expected[2]},
          "panel shows the picture unscaled at " + std::to_string(x) + "," + std::to_string(y));
  }
  // 42 % of the bar's 583 inner pixels is black; the rest is the trough.
  const auto filled = PixelAt(shot, client.x + 5 + 100, client.y + 351 + 3);
  // The fill ends about 245 pixels in (0.42 × 583), so offset 100 is well inside the black part
  // and offset 500 well beyond it. Row 3 is the middle of the bar's 7 rows.
  const auto empty = PixelAt(shot, client.x + 5 + 500, client.y + 351 + 3);
  Check(filled == std::array<int, 3>{0, 0, 0}, "bar's foreground is black");
  Check(empty != std::array<int, 3>{0, 0, 0}, "bar's empty part is not");
  g_object_unref(shot);
}

// Mode 4 with a picture of another width: a 2 × 1 picture in a 100 × 100
// panel is scaled by 50 to 100 × 50 and centred, leaving 25 rows above and
// below. The window also shows that a window without style 512 goes where
// it is told.
void CheckScaledPicture() {
  const TGadget window = gtk.CreateWindow(u"Ondaro", 20, 30, 100, 100, 0);
  const TGadget panel = gtk.CreatePanel(0, 0, 100, 100, window, 0, u"");
  // The six bytes are two RGB pixels, red on the left and blue on the right.
  gtk.SetPicture(panel, TPicture{2, 1, {255, 0, 0, 0, 0, 255}}, PICTURE_FIT_WIDTH);
  Check(PumpUntil([&] { return gtk_widget_get_mapped(gtk.NativeWidget(window)); }, 5s), "small window mapped");
  PumpFor(300ms);
  const GdkRectangle frame = FrameOf(window);
  Check(frame.x == 20 && frame.y == 30, "a window without style 512 is placed at its x and y");
  GdkPixbuf* shot = Screenshot("gtk-smoke-scaled");
  if (!shot) return;
  const GdkRectangle client = ClientOf(window);
  const std::array<int, 3> red{255, 0, 0}, blue{0, 0, 255};
  // Columns 10 and 90 keep clear of the middle, where scaling may blend red and blue. The picture
  // covers rows 25 to 74, so row 27 is just inside it while rows 10 and 90 are outside.
  Check(PixelAt(shot, client.x + 10, client.y + 50) == red, "scaled picture: left half red");
  Check(PixelAt(shot, client.x + 90, client.y + 50) == blue, "scaled picture: right half blue");
  Check(PixelAt(shot, client.x + 10, client.y + 27) == red, "scaled picture starts 25 rows down");
  Check(PixelAt(shot, client.x + 10, client.y + 10) != red, "nothing drawn above the centred picture");
  Check(PixelAt(shot, client.x + 90, client.y + 90) != blue, "nothing drawn below the centred picture");
  g_object_unref(shot);
  // Hidden so the small window does not stay in the way of the dialog and later screenshots.
  gtk.Hide(window);
}

struct TDialog {
  TGadget window = 0;
  TGadget intro = 0;
  TGadget host = 0;
  TGadget port = 0;
  TGadget ok = 0;
  TGadget cancel = 0;
};

TDialog OpenDialog() {
  TDialog dialog;
  dialog.window = gtk.CreateWindow(u"Ondaro", 0, 0, 300, 190, WINDOW_TITLEBAR | WINDOW_CENTERED);
  dialog.intro = gtk.CreateLabel(u"Please enter the address and the port of the installed ondaro server:", 10, 8,
                                 270, 35, dialog.window, 0);
  gtk.CreateLabel(u"Hostname", 10, 55, 60, 22, dialog.window, 0);
  dialog.host = gtk.CreateTextField(75, 55, 200, 22, dialog.window, 0);
  gtk.CreateLabel(u"Port", 10, 85, 60, 22, dialog.window, 0);
  dialog.port = gtk.CreateTextField(75, 85, 70, 22, dialog.window, 0);
  // Set before anything clears events, so CheckDialog can still tell whether this call posted a
  // gadget action.
  gtk.SetText(dialog.port, u"8080");
  dialog.ok = gtk.CreateButton(u"OK", 120, 130, 80, 24, dialog.window, BUTTON_DEFAULT);
  dialog.cancel = gtk.CreateButton(u"Cancel", 200, 130, 80, 24, dialog.window, BUTTON_CANCEL);
  // Gives the host field the focus, which CheckDialog tests at its end.
  gtk.Activate(dialog.host);
  return dialog;
}

void CheckDialog(const TDialog& dialog) {
  Check(PumpUntil([&] { return gtk_widget_get_mapped(gtk.NativeWidget(dialog.window)); }, 5s), "dialog mapped");
  PumpFor(300ms);
  const GdkRectangle frame = FrameOf(dialog.window);
  const GdkRectangle client = ClientOf(dialog.window);
  // Centring uses the outer size of 300 × 190, giving 490 and 417. Using the client size of 294 ×
  // 162 instead would give 493 and 431.
  CheckEqual(frame.x, (1280 - 300) / 2, "dialog centred: x");
  CheckEqual(frame.y, (1024 - 190) / 2, "dialog centred: y");
  // A titled window loses 6 columns and 28 rows to its frame: 300 − 6 = 294 and 190 − 28 = 162.
  // The numbers are the same in the bare run, where no window manager draws a frame.
  CheckEqual(client.width, 294, "dialog client width");
  CheckEqual(client.height, 162, "dialog client height");
  CheckEqual(gtk.ClientWidth(dialog.window), 294, "reported client width");
  CheckEqual(gtk.ClientHeight(dialog.window), 162, "reported client height");
  Check(gtk_window_get_decorated(GTK_WINDOW(gtk.NativeWidget(dialog.window))), "dialog has a title bar");
  Check(!gtk_window_get_resizable(GTK_WINDOW(gtk.NativeWidget(dialog.window))), "dialog is not resizable");
  // The label's native widget sits inside a scrolled window, and it is that outer widget which has
  // the requested box. The label itself is checked for its width alone, which decides where the
  // text wraps.
  CheckPlace(gtk_widget_get_ancestor(gtk.NativeWidget(dialog.intro), GTK_TYPE_SCROLLED_WINDOW), {10, 8, 270, 35},
             "intro label box");
  CheckEqual(gtk_widget_get_allocated_width(gtk.NativeWidget(dialog.intro)), 270, "intro label wraps at its box");
  CheckPlace(gtk.NativeWidget(dialog.host), {75, 55, 200, 22}, "host field");
  CheckPlace(gtk.NativeWidget(dialog.port), {75, 85, 70, 22}, "port field");
  CheckPlace(gtk.NativeWidget(dialog.ok), {120, 130, 80, 24}, "OK button");
  Check(gtk.GetText(dialog.port) == u"8080", "port field text");
  Check(gtk.GetText(dialog.window) == u"Ondaro", "dialog title");
  // Relies on events still holding everything since the dialog was opened; a clear before this
  // point would make the check meaningless.
  Check(!Saw(EVENT_GADGET, dialog.port), "setting a field's text is no user edit");
  Check(gtk_widget_has_focus(gtk.NativeWidget(dialog.host)), "host field has the focus");
}

void CheckKeyboard(const TDialog& dialog) {
  // Key strokes go to whichever window has the input focus, so every key check below depends on
  // this step.
  Check(MakeActive(dialog.window), "dialog becomes the active window");
  gtk.SetText(dialog.host, u"old");
  gtk.Activate(dialog.host);
  int start = 0, end = 0;
  gtk_editable_get_selection_bounds(GTK_EDITABLE(gtk.NativeWidget(dialog.host)), &start, &end);
  Check(start == 0 && end == 3, "activating a field selects its text");

  // Drops what SetText and Activate may have posted, so a gadget action found below comes from the
  // typing.
  events.clear();
  for (guint key : {GDK_KEY_s, GDK_KEY_r, GDK_KEY_v}) PressKey(key);
  // The field held "old", fully selected. Typing without replacing the selection would give a text
  // such as "oldsrv" and run into the timeout.
  Check(PumpUntil([&] { return gtk.GetText(dialog.host) == u"srv"; }, 3s), "typing replaces the selection");
  Check(Saw(EVENT_GADGET, dialog.host), "typing posts a gadget action from the field");

  events.clear();
  PressKey(GDK_KEY_Return);
  Check(PumpUntil([&] { return Saw(EVENT_GADGET, dialog.ok); }, 3s), "Return in a field presses the OK button");
  events.clear();
  PressKey(GDK_KEY_Escape);
  Check(PumpUntil([&] { return Saw(EVENT_GADGET, dialog.cancel); }, 3s), "Escape presses the Cancel button");

  events.clear();
  SendCloseRequest(dialog.window);
  Check(PumpUntil([&] { return Saw(EVENT_CLOSE_WINDOW, dialog.window); }, 3s), "close request posts a close event");
  // Leaves time for a delayed close to happen, since the window would still be visible right after
  // the event arrives.
  PumpFor(100ms);
  Check(gtk_widget_get_visible(gtk.NativeWidget(dialog.window)), "a closed window stays until the program acts");
}

void CheckMessageBoxFromWorker() {
  std::atomic<bool> returned = false;
  std::thread worker([&] {
    gtk.MessageBox(u"Failed to start ondaro client. This box comes from the worker thread.");
    returned = true;
  });
  // The worker is blocked inside MessageBox, so the box can only be found by pumping here until
  // GTK lists it as visible.
  Check(PumpUntil([] { return VisibleMessageBox() != nullptr; }, 5s), "worker's message box appears");
  GtkWidget* box = VisibleMessageBox();
  if (!box) {
    worker.detach();  // the watchdog ends the run
    return;
  }
  // The caption is the title that main passed to SetApplicationTitle, not one given with the call.
  Check(std::string(gtk_window_get_title(GTK_WINDOW(box))) == "Ondaro", "message box caption");
  Check(MessageText(box) == "Failed to start ondaro client. This box comes from the worker thread.",
        "message box text");
  Check(gtk_window_get_modal(GTK_WINDOW(box)), "message box is modal");
  if (!shotSuffix.empty()) {  // only a window manager keeps windows above others
    Check(PumpUntil([&] {
      return (gdk_window_get_state(gtk_widget_get_window(box)) & GDK_WINDOW_STATE_ABOVE) != 0;
    }, 3s), "message box is kept above other windows");
  }
  PumpFor(300ms);
  // The pause before this gives a call that does not wait enough time to set the flag and be
  // caught.
  Check(!returned, "the worker waits while the box is open");
  g_object_unref(Screenshot("gtk-smoke-message"));
  gtk_window_present(GTK_WINDOW(box));
  // The result is not checked: if the box never becomes active, the Return key misses it and the
  // next check reports the failure.
  PumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(box)) != FALSE; }, 3s);
  PressKey(GDK_KEY_Return);
  Check(PumpUntil([&] { return returned.load(); }, 5s), "Return closes the box and the worker's call returns");
  if (!returned) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);  // so the worker can be joined
  // When the fallback response was needed, the worker's call still has to finish, so events are
  // pumped again before the join. Otherwise the flag is already set and this returns at once.
  PumpUntil([&] { return returned.load(); }, 5s);
  worker.join();
  Check(VisibleMessageBox() == nullptr, "the box is gone");
}

void CheckMessageBoxOnMainThread() {
  // Closed from a timer, since the call blocks this thread until then.
  static bool closed = false;
  // The callback is a plain C function pointer and cannot capture, hence the static flag. It
  // repeats every 400 ms until it finds a box, so a box that appears late is still closed. It can
  // fire only if MessageBox keeps the main loop running while it waits.
  g_timeout_add(400, [](gpointer) -> gboolean {
    if (GtkWidget* box = VisibleMessageBox()) {
      gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
      closed = true;
    }
    return closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }, nullptr);
  gtk.MessageBox(u"A box from the main thread.");
  Check(closed, "main thread's message box returns once closed");
}

void CheckTimers() {
  const TGadget timer = gtk.CreateTimer(10.0);
  events.clear();
  // Waits for three events in total, at least one of them from this timer, so the list usually
  // holds more than one tick to compare.
  Check(PumpUntil([&] { return Saw(EVENT_TIMER, timer) && events.size() >= 3; }, 3s), "timer ticks");
  std::vector<int> ticks;
  for (const TEvent& event : events) {
    if (event.id == EVENT_TIMER && event.source == timer) ticks.push_back(event.data);
  }
  Check(!ticks.empty() && ticks[0] == 1, "first tick carries 1");
  bool counting = true;
  // Ticks must rise but need not be consecutive: a newer tick replaces one still waiting in the
  // queue, so 1, 2, 4 is a valid sequence.
  for (std::size_t i = 1; i < ticks.size(); ++i) counting = counting && ticks[i] > ticks[i - 1];
  Check(counting, "tick data counts up");
  gtk.StopTimer(timer);
  // Cleared after the stop, so any tick handed out from now on counts as a failure, including one
  // that was still queued when the timer stopped.
  events.clear();
  PumpFor(400ms);
  Check(!Saw(EVENT_TIMER, timer), "a stopped timer is silent");
  Check(!driverTicks.empty() && driverTicks[0] == 1, "the driving timer counted from 1");
}

void CheckHideFromWorker(const TSplash& splash, const TDialog& dialog) {
  std::atomic<bool> done = false;
  std::thread worker([&] {
    gtk.Hide(splash.window);
    done = true;
  });
  // As with the progress calls, the main thread pumps until the worker reports back and joins it
  // only then.
  Check(PumpUntil([&] { return done.load(); }, 5s), "worker's hide returns");
  worker.join();
  Check(!gtk_widget_get_visible(gtk.NativeWidget(splash.window)), "splash hidden by the worker");
  Check(gtk_widget_get_visible(gtk.NativeWidget(dialog.window)), "dialog still shown");
  gtk.Hide(dialog.ok);
  Check(!gtk_widget_get_visible(gtk.NativeWidget(dialog.ok)), "a hidden button stays, invisible");
  // Reading the text back shows that hiding leaves the gadget and its handle usable.
  Check(gtk.GetText(dialog.ok) == u"OK", "a hidden button keeps its text");
}

}  // namespace

int main(int argc, char** argv) {
  // The default action of the alarm signal ends the process after 90 seconds, which also covers a
  // join or a MessageBox call that never returns.
  alarm(90);  // a hang fails the test instead of blocking it
  if (argc < 3) {
    std::fprintf(stderr, "usage: gtk_smoke <artifacts folder> <bare|wm|nodisplay>\n");
    return 2;
  }
  artifacts = argv[1];
  const std::string mode = argv[2];
  if (mode == "wm") shotSuffix = "-wm";
  if (mode == "nodisplay") {
    // Here a failing Init is the expected result, so this mode turns the exit code round and stops
    // before anything needs a display.
    const bool opened = gtk.Init(&argc, &argv);
    Check(!opened, "Init reports that there is no display");
    return opened ? 1 : 0;
  }
  if (mode == "wm" && !WaitForWindowManager(10s)) {
    std::fprintf(stderr, "no window manager appeared\n");
    return 1;
  }
  if (!gtk.Init(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  SetApplicationTitle(u"Ondaro");
  // Must exist before the first PumpUntil, which depends on its ticks to notice a timeout.
  driver = gtk.CreateTimer(50.0);

  const TSplash splash = OpenSplash();
  CheckSplash(splash);
  CheckProgressFromWorker(splash);
  CheckScaledPicture();
  const TDialog dialog = OpenDialog();
  // Runs before CheckKeyboard, which clears the events and changes the host field that this check
  // still needs in their first state.
  CheckDialog(dialog);
  g_object_unref(Screenshot("gtk-smoke"));
  CheckKeyboard(dialog);
  CheckMessageBoxFromWorker();
  CheckMessageBoxOnMainThread();
  CheckTimers();
  // Comes last because it hides the splash window and the OK button used by the checks before it.
  CheckHideFromWorker(splash, dialog);

  std::printf("%s: %d failed\n", mode.c_str(), failures);
  return failures == 0 ? 0 : 1;
}

#include "gui/gtk_backend.h"

#include <gtk/gtk.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "gui/event_queue.h"
#include "platform/app_title.h"

namespace {

// Compact, classic metrics for our own windows, so that gadgets keep the
// sizes the launcher gives them (the theme's minimum heights of entries and
// buttons would overrule a 22 px field). Message boxes keep the theme's look.
constexpr const char* WINDOW_CSS = R"(
window.ondaro-window { font-size: 8pt; }
window.ondaro-window entry { min-height: 0; padding: 0 4px; }
window.ondaro-window button { min-height: 0; padding: 0 6px; }
window.ondaro-window scrolledwindow, window.ondaro-window viewport { background: none; border: none; }
window.ondaro-window progressbar, window.ondaro-window progressbar trough,
window.ondaro-window progressbar progress { min-width: 0; padding: 0; margin: 0; border-radius: 0; }
window.ondaro-window progressbar trough { min-height: 5px; border: 1px solid #a8a8a8; background: #e4e4e4; }
window.ondaro-window progressbar progress { min-height: 5px; border: none; background: #2f6fbf; }
)";

// The icon of an information box.
constexpr const char* BOX_ICON = "dialog-information";

enum class TKind { Window, Label, TextField, Button, Panel, ProgressBar };

struct TItem {
  TKind kind = TKind::Window;
  GtkWidget* widget = nullptr;  // the GtkWindow, GtkLabel, GtkEntry, ...
  GtkWidget* placed = nullptr;  // what sits in the window: a label's clipping box, else the widget
  TGadget window = 0;           // the parent window of a gadget
  // Windows
  GtkWidget* fixed = nullptr;
  int style = 0;
  int clientWidth = 0;
  int clientHeight = 0;
  TGadget cancelButton = 0;
  // Labels: the text as given; what the label shows keeps breaks out of hyphens
  Text labelText;
  // Panels
  Text panelText;
  GdkPixbuf* picture = nullptr;
  // Progress bars
  GtkCssProvider* colour = nullptr;
};

struct TTimer {
  guint source = 0;
  int ticks = 0;
};

}  // namespace

struct TGtkBackendState {
  bool initialised = false;
  std::thread::id mainThread;
  TGadget nextId = 1;
  std::map<TGadget, TItem> items;
  std::map<TGadget, TTimer> timers;
  TEventQueue queue;
  bool settingText = false;  // programmatic edits are no user action
  GtkWidget* measuringLabel = nullptr;  // see TextHeight

  TItem* Find(TGadget id) {
    auto it = items.find(id);
    return it == items.end() ? nullptr : &it->second;
  }
  TItem* FindKind(TGadget id, TKind kind) {
    TItem* item = Find(id);
    return item && item->kind == kind ? item : nullptr;
  }
  void Post(const TEvent& event) { queue.Post(event); }

  TGadget AddGadget(TKind kind, GtkWidget* widget, GtkWidget* placed, TGadget window, int x, int y, int width,
                    int height);
};

namespace {

// What a signal handler needs: the backend's state and the gadget's id.
struct TTarget {
  TGtkBackendState* impl;
  TGadget id;
};

void DeleteTarget(gpointer data, GClosure*) { delete static_cast<TTarget*>(data); }

void Connect(gpointer instance, const char* signal, GCallback handler, TGtkBackendState* impl, TGadget id) {
  g_signal_connect_data(instance, signal, handler, new TTarget{impl, id}, DeleteTarget, GConnectFlags(0));
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* target = static_cast<TTarget*>(data);
  target->impl->Post({EVENT_CLOSE_WINDOW, 0, target->id});
  return TRUE;  // the window stays; the launcher decides what a close means
}

gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* target = static_cast<TTarget*>(data);
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  TItem* window = target->impl->Find(target->id);
  TItem* cancel = window ? target->impl->Find(window->cancelButton) : nullptr;
  if (!cancel || !gtk_widget_is_visible(cancel->widget)) return FALSE;
  gtk_button_clicked(GTK_BUTTON(cancel->widget));
  return TRUE;
}

void OnClicked(GtkButton*, gpointer data) {
  auto* target = static_cast<TTarget*>(data);
  target->impl->Post({EVENT_GADGET, 0, target->id});
}

void OnChanged(GtkEditable*, gpointer data) {
  auto* target = static_cast<TTarget*>(data);
  if (!target->impl->settingText) target->impl->Post({EVENT_GADGET, 0, target->id});
}

gboolean OnDrawPanel(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* target = static_cast<TTarget*>(data);
  TItem* panel = target->impl->Find(target->id);
  if (!panel || !panel->picture) return FALSE;
  const double pictureWidth = gdk_pixbuf_get_width(panel->picture);
  const double pictureHeight = gdk_pixbuf_get_height(panel->picture);
  const double panelWidth = gtk_widget_get_allocated_width(widget);
  const double panelHeight = gtk_widget_get_allocated_height(widget);
  // Mode 4: the panel's width decides the scale, in both directions; the
  // picture is centred vertically (and clipped by the panel).
  const double scale = panelWidth / pictureWidth;
  cairo_translate(cr, 0, (panelHeight - pictureHeight * scale) / 2);
  cairo_scale(cr, scale, scale);
  gdk_cairo_set_source_pixbuf(cr, panel->picture, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), scale == 1.0 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
  // Padding keeps a scaled picture's edge rows from fading out; the fill
  // stays within the picture's own rectangle.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_rectangle(cr, 0, 0, pictureWidth, pictureHeight);
  cairo_fill(cr);
  return TRUE;
}

gboolean OnTimer(gpointer data) {
  auto* target = static_cast<TTarget*>(data);
  auto it = target->impl->timers.find(target->id);
  if (it == target->impl->timers.end()) return G_SOURCE_REMOVE;
  target->impl->Post({EVENT_TIMER, ++it->second.ticks, target->id});
  return G_SOURCE_CONTINUE;
}

void DeleteTimerTarget(gpointer data) { delete static_cast<TTarget*>(data); }

// The desktop's work area: of the primary monitor, or else the first.
GdkRectangle WorkArea() {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

GdkPixbuf* PixbufOf(const TPicture& picture) {
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgb.size() < static_cast<std::size_t>(picture.width) * picture.height * 3) {
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, picture.width, picture.height);
  if (!pixbuf) return nullptr;
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * 3;
  for (int y = 0; y < picture.height; ++y) {
    std::copy_n(picture.rgb.data() + y * rowBytes, rowBytes, pixels + static_cast<std::size_t>(y) * stride);
  }
  return pixbuf;
}

}  // namespace

TGadget TGtkBackendState::AddGadget(TKind kind, GtkWidget* widget, GtkWidget* placed, TGadget window, int x,
                                      int y, int width, int height) {
  TItem* parent = FindKind(window, TKind::Window);
  if (!parent) {
    g_object_ref_sink(placed);
    g_object_unref(placed);
    return 0;
  }
  gtk_widget_set_size_request(placed, width, height);
  gtk_fixed_put(GTK_FIXED(parent->fixed), placed, x, y);
  gtk_widget_show_all(placed);
  const TGadget id = nextId++;
  TItem& item = items[id];
  item.kind = kind;
  item.widget = widget;
  item.placed = placed;
  item.window = window;
  return id;
}

TGtkBackend::TGtkBackend() : _impl(std::make_unique<TGtkBackendState>()) {}

TGtkBackend::~TGtkBackend() = default;

bool TGtkBackend::Init(int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) return false;
  _impl->mainThread = std::this_thread::get_id();
  _impl->initialised = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, WINDOW_CSS, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  return true;
}

void TGtkBackend::RunOnMainThread(const std::function<void()>& function) {
  if (!_impl->initialised || std::this_thread::get_id() == _impl->mainThread) {
    function();
    return;
  }
  struct TCall {
    explicit TCall(const std::function<void()>& f) : function(f) {}
    const std::function<void()>& function;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // Handed back to the calling thread: an exception must not unwind
    // through GLib's frames on the main thread.
    std::exception_ptr error;
  } call(function);
  // The call reaches the main thread through GLib, whose internal locking
  // orders it but is invisible to race detectors; this release and the
  // acquire below make the hand-over explicit in our own code.
  static std::atomic<unsigned> handOvers{0};
  handOvers.fetch_add(1, std::memory_order_release);
  // An idle source always runs on the thread that iterates the main context;
  // g_main_context_invoke could run it right here when that thread is busy
  // elsewhere.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        handOvers.load(std::memory_order_acquire);
        auto* call = static_cast<TCall*>(data);
        try {
          call->function();
        } catch (...) {
          call->error = std::current_exception();
        }
        // Notify under the lock: the caller's frame holding `call` may end
        // as soon as the lock is released.
        std::lock_guard lock(call->mutex);
        call->finished = true;
        call->done.notify_one();
        return G_SOURCE_REMOVE;
      },
      &call, nullptr);
  std::unique_lock lock(call.mutex);
  call.done.wait(lock, [&] { return call.finished; });
  if (call.error) std::rethrow_exception(call.error);
}

GtkWidget* TGtkBackend::NativeWidget(TGadget gadget) const {
  TItem* item = _impl->Find(gadget);
  return item ? item->widget : nullptr;
}

namespace {

// Room that a message box needs around its text: the icon, spacing and
// margins beside it; title, button row and margins above and below.
constexpr int BOX_FRAME_WIDTH = 160;
constexpr int BOX_FRAME_HEIGHT = 160;
constexpr int BOX_MIN_TEXT_SIZE = 100;

// Keeps a box within the work area: the text wraps between words, and inside
// a word too when the word alone is wider than the box may be; a text taller
// than the work area scrolls.
void FitTextToWorkArea(GtkWidget* box) {
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  GtkWidget* label = children ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  if (!label || !GTK_IS_LABEL(label)) return;
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);

  // The label's natural width is the width of max-width-chars characters at
  // most; it is chosen so that the box fits the work area's width. The box
  // then takes the text's height wrapped at that width, up to what the work
  // area leaves; beyond that the text scrolls.
  const GdkRectangle work = WorkArea();
  PangoFontMetrics* metrics = pango_context_get_metrics(gtk_widget_get_pango_context(label), nullptr, nullptr);
  const int charWidth = std::max(pango_font_metrics_get_approximate_char_width(metrics),
                                 pango_font_metrics_get_approximate_digit_width(metrics)) / PANGO_SCALE;
  pango_font_metrics_unref(metrics);
  const int textWidth = std::max(BOX_MIN_TEXT_SIZE, work.width - BOX_FRAME_WIDTH);
  const int chars = std::max(1, textWidth / std::max(1, charWidth));
  const int ownMaximum = gtk_label_get_max_width_chars(GTK_LABEL(label));
  if (ownMaximum <= 0 || ownMaximum > chars) gtk_label_set_max_width_chars(GTK_LABEL(label), chars);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(scroller);
  gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(scrolled, TRUE);
  gtk_scrolled_window_set_propagate_natural_height(scrolled, TRUE);
  gtk_scrolled_window_set_max_content_height(scrolled,
                                             std::max(BOX_MIN_TEXT_SIZE, work.height - BOX_FRAME_HEIGHT));
  g_object_ref(label);
  gtk_container_remove(GTK_CONTAINER(area), label);
  gtk_container_add(GTK_CONTAINER(scroller), label);
  g_object_unref(label);
  GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(scroller));
  gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
  // The focus stays with the OK button, so Return still closes the box.
  gtk_widget_set_can_focus(scroller, FALSE);
  gtk_widget_set_can_focus(viewport, FALSE);
  gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(area), scroller, 0);
  gtk_widget_show_all(scroller);
}

// Address space a box may need: pango starts a thread (its stack) to load
// the fonts and maps the font caches; the dialog draws into surfaces.
constexpr std::size_t BOX_ROOM_BYTES = 32 * 1024 * 1024;

// Whether a box can be shown at all. When memory is gone, the thread that
// loads the fonts cannot start and GLib aborts the process on the spot; a
// box that is skipped instead lets the ending take its steps. A thread is
// started and a mapping made as a probe, and both given back at once.
bool RoomForABox() {
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    return false;
  }
  void* room = mmap(nullptr, BOX_ROOM_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, BOX_ROOM_BYTES);
  return true;
}

GtkWidget* NewMessageBox(const Text& text) {
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                          ToUtf8(text).c_str());
  FitTextToWorkArea(box);
  gtk_window_set_title(GTK_WINDOW(box), ToUtf8(GetApplicationTitle()).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  // GTK 3 message boxes show no icon of their own any more; an information
  // box should.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* icon = gtk_image_new_from_icon_name(BOX_ICON, GTK_ICON_SIZE_DIALOG);
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_show(icon);
  return box;
}

// A box shown for another thread, which waits until it is closed.
struct TPendingBox {
  std::mutex mutex;
  std::condition_variable closed;
  bool done = false;
};

void OnPendingBoxResponse(GtkDialog* box, gint, gpointer data) {
  gtk_widget_destroy(GTK_WIDGET(box));
  auto* pending = static_cast<TPendingBox*>(data);
  std::lock_guard lock(pending->mutex);  // the waiter's frame may end once this is released
  pending->done = true;
  pending->closed.notify_one();
}

}  // namespace

void TGtkBackend::MessageBox(const Text& text) {
  if (!RoomForABox()) return;
  if (!_impl->initialised || std::this_thread::get_id() == _impl->mainThread) {
    GtkWidget* box = NewMessageBox(text);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return;
  }
  // Shown without a nested loop, so the main thread keeps handling its own
  // events (a window close still ends the program) while this thread waits.
  TPendingBox pending;
  RunOnMainThread([&] {
    GtkWidget* box = NewMessageBox(text);
    g_signal_connect(box, "response", G_CALLBACK(OnPendingBoxResponse), &pending);
    gtk_widget_show(box);
  });
  std::unique_lock lock(pending.mutex);
  pending.closed.wait(lock, [&] { return pending.done; });
}

TGadget TGtkBackend::CreateWindow(const Text& title, int x, int y, int width, int height, int style) {
  TGadget id = 0;
  RunOnMainThread([&] {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), ToUtf8(title).c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), (style & WINDOW_TITLEBAR) != 0);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(window), "ondaro-window");
    const int clientWidth = ClientWidthFor(width, style);
    const int clientHeight = ClientHeightFor(height, style);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, clientWidth, clientHeight);
    gtk_container_add(GTK_CONTAINER(window), fixed);
    if (style & WINDOW_CENTERED) {
      // Computed here rather than left to a window manager, so the place is
      // the same with or without one.
      const GdkRectangle area = WorkArea();
      x = CentredStart(area.x, area.width, width);
      y = CentredStart(area.y, area.height, height);
    }
    gtk_window_move(GTK_WINDOW(window), x, y);
    id = _impl->nextId++;
    TItem& item = _impl->items[id];
    item.widget = item.placed = window;
    item.fixed = fixed;
    item.style = style;
    item.clientWidth = clientWidth;
    item.clientHeight = clientHeight;
    Connect(window, "delete-event", G_CALLBACK(OnDelete), _impl.get(), id);
    Connect(window, "key-press-event", G_CALLBACK(OnKeyPress), _impl.get(), id);
    gtk_widget_show_all(window);
  });
  return id;
}

namespace {

// Lines break at blanks, and inside a word only when it is longer than a
// line: a host and port such as "ondaro-updates.example.com:8080" stay on
// one line while they fit, where GTK would break at the hyphen or after the
// colon. A word joiner between the characters of a word keeps those breaks
// out; the fall-back break of a word longer than a line still splits it, and
// draws no hyphen that is not in the text.
constexpr char16_t WORD_JOINER = u'\u2060';

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\n' || unit == u'\r'; }

std::string ShownLabelText(const Text& text) {
  Text shown;
  shown.reserve(2 * text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    shown += text[i];
    const bool highSurrogate = text[i] >= 0xD800 && text[i] <= 0xDBFF;
    if (i + 1 < text.size() && !highSurrogate && !IsBlank(text[i]) && !IsBlank(text[i + 1])) shown += WORD_JOINER;
  }
  return ToUtf8(shown);
}

GtkWidget* NewLabel(const Text& text) {
  GtkWidget* label = gtk_label_new(ShownLabelText(text).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  pango_attr_list_unref(attributes);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_yalign(GTK_LABEL(label), 0);
  return label;
}

}  // namespace

TGadget TGtkBackend::CreateLabel(const Text& text, int x, int y, int width, int height, TGadget window, int) {
  TGadget id = 0;
  RunOnMainThread([&] {
    GtkWidget* label = NewLabel(text);
    // The label wraps at the box's width, and a box without scroll bars
    // clips what does not fit its height.
    GtkWidget* box = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(box), GTK_POLICY_NEVER, GTK_POLICY_EXTERNAL);
    gtk_container_add(GTK_CONTAINER(box), label);
    GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(box));
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
    // A label is no tab stop: Tab goes from field to field.
    gtk_widget_set_can_focus(box, FALSE);
    gtk_widget_set_can_focus(viewport, FALSE);
    id = _impl->AddGadget(TKind::Label, label, box, window, x, y, width, height);
    if (id) _impl->items[id].labelText = text;
  });
  return id;
}

TGadget TGtkBackend::CreateTextField(int x, int y, int width, int height, TGadget window, int) {
  TGadget id = 0;
  RunOnMainThread([&] {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);  // the given width rules
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    id = _impl->AddGadget(TKind::TextField, entry, entry, window, x, y, width, height);
    if (id) Connect(entry, "changed", G_CALLBACK(OnChanged), _impl.get(), id);
  });
  return id;
}

TGadget TGtkBackend::CreateButton(const Text& text, int x, int y, int width, int height, TGadget window,
                                  int kind) {
  TGadget id = 0;
  RunOnMainThread([&] {
    GtkWidget* button = gtk_button_new_with_label(ToUtf8(text).c_str());
    id = _impl->AddGadget(TKind::Button, button, button, window, x, y, width, height);
    if (!id) return;
    Connect(button, "clicked", G_CALLBACK(OnClicked), _impl.get(), id);
    TItem* parent = _impl->Find(window);
    if (kind == BUTTON_DEFAULT) {
      gtk_widget_set_can_default(button, TRUE);
      gtk_window_set_default(GTK_WINDOW(parent->widget), button);
    } else if (kind == BUTTON_CANCEL) {
      parent->cancelButton = id;
    }
  });
  return id;
}

TGadget TGtkBackend::CreatePanel(int x, int y, int width, int height, TGadget window, int, const Text& text) {
  TGadget id = 0;
  RunOnMainThread([&] {
    GtkWidget* area = gtk_drawing_area_new();
    id = _impl->AddGadget(TKind::Panel, area, area, window, x, y, width, height);
    if (!id) return;
    _impl->items[id].panelText = text;
    Connect(area, "draw", G_CALLBACK(OnDrawPanel), _impl.get(), id);
  });
  return id;
}

// PICTURE_FIT_WIDTH is the only mode there is.
void TGtkBackend::SetPicture(TGadget panel, const TPicture& picture, int) {
  RunOnMainThread([&] {
    TItem* item = _impl->FindKind(panel, TKind::Panel);
    if (!item) return;
    if (item->picture) g_object_unref(item->picture);
    item->picture = PixbufOf(picture);
    gtk_widget_queue_draw(item->widget);
  });
}

TGadget TGtkBackend::CreateProgressBar(int x, int y, int width, int height, TGadget window, int) {
  TGadget id = 0;
  RunOnMainThread([&] {
    GtkWidget* bar = gtk_progress_bar_new();
    id = _impl->AddGadget(TKind::ProgressBar, bar, bar, window, x, y, width, height);
  });
  return id;
}

void TGtkBackend::SetProgressValue(TGadget bar, float value) {
  RunOnMainThread([&] {
    if (TItem* item = _impl->FindKind(bar, TKind::ProgressBar)) {
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(item->widget), ProgressPercent(value) / 100.0);
    }
  });
}

void TGtkBackend::SetProgressColor(TGadget bar, int red, int green, int blue) {
  RunOnMainThread([&] {
    TItem* item = _impl->FindKind(bar, TKind::ProgressBar);
    if (!item) return;
    GtkStyleContext* style = gtk_widget_get_style_context(item->widget);
    if (item->colour) {
      gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(item->colour));
      g_object_unref(item->colour);
    }
    const std::string css = "progressbar progress { background: rgb(" + std::to_string(red) + "," +
                            std::to_string(green) + "," + std::to_string(blue) + "); }";
    item->colour = gtk_css_provider_new();
    gtk_css_provider_load_from_data(item->colour, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(item->colour),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  });
}

int TGtkBackend::ClientWidth(TGadget window) {
  int width = 0;
  RunOnMainThread([&] {
    if (TItem* item = _impl->FindKind(window, TKind::Window)) width = item->clientWidth;
  });
  return width;
}

int TGtkBackend::ClientHeight(TGadget window) {
  int height = 0;
  RunOnMainThread([&] {
    if (TItem* item = _impl->FindKind(window, TKind::Window)) height = item->clientHeight;
  });
  return height;
}

// Measured on a label like every other, in a window of ours that is never
// shown: it takes the same font and wraps the same way.
int TGtkBackend::TextHeight(const Text& text, int width) {
  int height = 0;
  RunOnMainThread([&] {
    if (!_impl->measuringLabel) {
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_style_context_add_class(gtk_widget_get_style_context(window), "ondaro-window");
      _impl->measuringLabel = NewLabel(u"");
      gtk_container_add(GTK_CONTAINER(window), _impl->measuringLabel);
      gtk_widget_show(_impl->measuringLabel);
    }
    gtk_label_set_text(GTK_LABEL(_impl->measuringLabel), ShownLabelText(text).c_str());
    int minimum = 0;
    gtk_widget_get_preferred_height_for_width(_impl->measuringLabel, std::max(width, 1), &minimum, &height);
  });
  return height;
}

void TGtkBackend::SetGeometry(TGadget gadget, int x, int y, int width, int height) {
  RunOnMainThread([&] {
    TItem* item = _impl->Find(gadget);
    if (!item) return;
    if (item->kind != TKind::Window) {
      TItem* parent = _impl->FindKind(item->window, TKind::Window);
      if (!parent) return;
      gtk_widget_set_size_request(item->placed, width, height);
      gtk_fixed_move(GTK_FIXED(parent->fixed), item->placed, x, y);
      return;
    }
    // Not resizable by the user: the window takes the size its content asks.
    item->clientWidth = ClientWidthFor(width, item->style);
    item->clientHeight = ClientHeightFor(height, item->style);
    gtk_widget_set_size_request(item->fixed, item->clientWidth, item->clientHeight);
    if (item->style & WINDOW_CENTERED) {
      const GdkRectangle area = WorkArea();
      gtk_window_move(GTK_WINDOW(item->widget), CentredStart(area.x, area.width, width),
                      CentredStart(area.y, area.height, height));
    }
  });
}

void TGtkBackend::SetText(TGadget gadget, const Text& text) {
  RunOnMainThread([&] {
    TItem* item = _impl->Find(gadget);
    if (!item) return;
    const std::string utf8 = ToUtf8(text);
    switch (item->kind) {
      case TKind::Window: gtk_window_set_title(GTK_WINDOW(item->widget), utf8.c_str()); break;
      case TKind::Label:
        item->labelText = text;
        gtk_label_set_text(GTK_LABEL(item->widget), ShownLabelText(text).c_str());
        break;
      case TKind::TextField:
        _impl->settingText = true;
        gtk_entry_set_text(GTK_ENTRY(item->widget), utf8.c_str());
        _impl->settingText = false;
        break;
      case TKind::Button: gtk_button_set_label(GTK_BUTTON(item->widget), utf8.c_str()); break;
      case TKind::Panel: item->panelText = text; break;
      case TKind::ProgressBar: break;
    }
  });
}

Text TGtkBackend::GetText(TGadget gadget) {
  Text text;
  RunOnMainThread([&] {
    TItem* item = _impl->Find(gadget);
    if (!item) return;
    const char* utf8 = nullptr;
    switch (item->kind) {
      case TKind::Window: utf8 = gtk_window_get_title(GTK_WINDOW(item->widget)); break;
      case TKind::Label: text = item->labelText; return;
      case TKind::TextField: utf8 = gtk_entry_get_text(GTK_ENTRY(item->widget)); break;
      case TKind::Button: utf8 = gtk_button_get_label(GTK_BUTTON(item->widget)); break;
      case TKind::Panel: text = item->panelText; return;
      case TKind::ProgressBar: return;
    }
    if (utf8) text = FromUtf8(utf8);
  });
  return text;
}

void TGtkBackend::Activate(TGadget gadget) {
  RunOnMainThread([&] {
    TItem* item = _impl->Find(gadget);
    if (!item) return;
    if (item->kind == TKind::Window) {
      gtk_window_present(GTK_WINDOW(item->widget));
      return;
    }
    gtk_widget_grab_focus(item->widget);
    if (item->kind == TKind::TextField) gtk_editable_select_region(GTK_EDITABLE(item->widget), 0, -1);
  });
}

void TGtkBackend::Hide(TGadget gadget) {
  RunOnMainThread([&] {
    if (TItem* item = _impl->Find(gadget)) gtk_widget_hide(item->placed);
  });
}

TEvent TGtkBackend::WaitEvent() {
  for (;;) {
    if (auto event = _impl->queue.TryTake()) return *event;
    gtk_main_iteration_do(TRUE);
  }
}

TGadget TGtkBackend::CreateTimer(double frequencyHz) {
  TGadget id = 0;
  RunOnMainThread([&] {
    if (!(frequencyHz > 0)) return;
    const auto interval = static_cast<guint>(std::max(1.0, std::round(1000.0 / frequencyHz)));
    id = _impl->nextId++;
    _impl->timers[id].source = g_timeout_add_full(G_PRIORITY_DEFAULT, interval, OnTimer,
                                                  new TTarget{_impl.get(), id}, DeleteTimerTarget);
  });
  return id;
}

void TGtkBackend::StopTimer(TGadget timer) {
  RunOnMainThread([&] {
    auto it = _impl->timers.find(timer);
    if (it == _impl->timers.end()) return;
    g_source_remove(it->second.source);
    _impl->timers.erase(it);
  });
}

#pragma once
// The GUI toolkit operations the launcher uses, behind one small interface.
// The program draws with the GTK backend on Linux and the Win32 backend on
// Windows; tests drive the scripted backend.
// Every window and message box is captioned with the application title.

#include <optional>
#include <vector>

#include "platform/text.h"

// Windows, gadgets and timers share one id space; 0 is none.
using TGadget = int;

inline constexpr int EVENT_GADGET = 0x2001;        // a pressed button or an edited text field
inline constexpr int EVENT_CLOSE_WINDOW = 0x4003;  // the user closes a window
inline constexpr int EVENT_TIMER = 0x801;          // data: the timer's tick count (1, 2, ...)

inline constexpr int WINDOW_TITLEBAR = 1;  // title bar with a close box, not resizable
inline constexpr int WINDOW_CENTERED = 512;  // centred on the desktop's work area
inline constexpr int BUTTON_DEFAULT = 4;   // Return presses it
inline constexpr int BUTTON_CANCEL = 5;    // Escape presses it
inline constexpr int PICTURE_FIT_WIDTH = 4;  // scaled by panel width / picture width, centred vertically

// The frame of a window with a title bar, fixed as on a classic desktop: a
// border on each side and the caption above the client area.
inline constexpr int WINDOW_BORDER = 3;
inline constexpr int WINDOW_CAPTION = 22;

struct TEvent {
  int id = 0;
  int data = 0;
  TGadget source = 0;
};

// An 8-bit RGB picture, rows top to bottom, three bytes per pixel.
struct TPicture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

class TGuiBackend {
 public:
  virtual ~TGuiBackend() = default;

  // Modal information box with an OK button; returns once it is closed.
  // May be called from any thread.
  virtual void MessageBox(const Text& text) = 0;

  // Width and height are the outer size. Visible at once.
  virtual TGadget CreateWindow(const Text& title, int x, int y, int width, int height, int style) = 0;
  virtual TGadget CreateLabel(const Text& text, int x, int y, int width, int height, TGadget window,
                              int style) = 0;
  virtual TGadget CreateTextField(int x, int y, int width, int height, TGadget window, int style) = 0;
  virtual TGadget CreateButton(const Text& text, int x, int y, int width, int height, TGadget window,
                               int kind) = 0;
  virtual TGadget CreatePanel(int x, int y, int width, int height, TGadget window, int style,
                              const Text& text) = 0;
  virtual void SetPicture(TGadget panel, const TPicture& picture, int mode) = 0;
  virtual TGadget CreateProgressBar(int x, int y, int width, int height, TGadget window, int style) = 0;
  // 0 to 1, shown truncated to whole percent; above 1 a full bar. Any thread.
  virtual void SetProgressValue(TGadget bar, float value) = 0;
  virtual void SetProgressColor(TGadget bar, int red, int green, int blue) = 0;

  virtual int ClientWidth(TGadget window) = 0;
  virtual int ClientHeight(TGadget window) = 0;
  // The height that a label `width` wide needs to show the whole text, wrapped
  // as labels wrap it, in the units of the geometry. Main thread only.
  virtual int TextHeight(const Text& text, int width) = 0;
  // A gadget's new place and size in its window, or a window's new outer
  // size (its x and y unused), a centred window centred again. Main thread only.
  virtual void SetGeometry(TGadget gadget, int x, int y, int width, int height) = 0;

  virtual void SetText(TGadget gadget, const Text& text) = 0;
  virtual Text GetText(TGadget gadget) = 0;
  // Keyboard focus; a text field also selects its text.
  virtual void Activate(TGadget gadget) = 0;
  // The gadget or window stays, invisible. Any thread.
  virtual void Hide(TGadget gadget) = 0;

  // Blocks until the next event; window messages and calls from other
  // threads are processed meanwhile.
  virtual TEvent WaitEvent() = 0;

  virtual TGadget CreateTimer(double frequencyHz) = 0;
  virtual void StopTimer(TGadget timer) = 0;
};

// The client size of a window with that outer size and style.
int ClientWidthFor(int outerWidth, int style);
int ClientHeightFor(int outerHeight, int style);

// The whole percent that a progress value shows: value × 100 in single
// precision, truncated; 0 for values below 0 (and NaN), 100 above 1.
int ProgressPercent(float value);

// Where a window `length` long starts when centred on the work area's span
// that starts at `areaStart` and is `areaLength` long, on either axis. A
// window larger than the area sticks out on both sides.
int CentredStart(int areaStart, int areaLength, int length);

void SetGuiBackend(TGuiBackend* backend);
TGuiBackend& Gui();
// Whether a backend is set: before it is, nothing can be shown.
bool HasGuiBackend();

// Starts a detached thread with the body; it is never joined.
void StartThread(void (*body)());

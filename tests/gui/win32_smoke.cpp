// Drives the Win32 backend on a real (virtual) display under Wine, as the
// launcher does: the splash window with its picture and progress bar, a
// dialog with fields and buttons, real key strokes, window closes, timers,
// and calls from a worker thread, including message boxes that return once
// they are closed.
//
//   win32_smoke.exe <screenshot suffix>
//
// Run by run_win32_smoke.py, which answers its requests: a line "@key KEYS"
// asks for key strokes through the X server (xdotool, as a keyboard would),
// "@click X Y" for a mouse click at that screen point, "@shot NAME" for a
// screenshot; each is answered with one line on standard input once done.
// Prints one line per check and exits with 1 when any failed.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
#include <commctrl.h>
#undef CreateWindow
#undef MessageBox

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "gui/win32_backend.h"
#include "platform/app_title.h"
#include "resources/resource_ids.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using TColour = std::array<int, 3>;

namespace {

// Shared by all checks and called from their worker threads too. main has to run Init before
// anything else uses it.
TWin32Backend win32;
// Needs no atomic: Check, which alone changes it, is called only from the main thread.
int failures = 0;
TGadget driver = 0;          // keeps WaitEvent returning while we poll
std::vector<TEvent> events;  // everything else WaitEvent handed out
std::vector<int> driverTicks;
std::atomic<int> answers = 0;  // request lines answered by the driving script
std::string shotSuffix;         // tells the runs at different resolutions apart
int dpi = 96;                   // the screen's resolution

// Layout pixels, at 96 dots per inch, on this screen.
int Scaled(int value) { return MulDiv(value, dpi, 96); }

// Flushes each line, because output to a pipe is buffered and the driving script has to see
// results and requests in order and in time.
void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

void CheckEqual(long actual, long expected, const std::string& what) {
  Check(actual == expected, what + " (got " + std::to_string(actual) + ", want " + std::to_string(expected) + ")");
}

// Handles events on the main thread until the condition holds or the time is up. WaitEvent blocks,
// so both are looked at again only when an event arrives; the driver timer guarantees one about
// every 20 ms. Without that timer a quiet window would hang the run. Events other than the
// driver's ticks are kept for Saw.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = TClock::now() + timeout;
  while (!done()) {
    if (TClock::now() >= deadline) return false;
    const TEvent event = win32.WaitEvent();
    if (event.id == EVENT_TIMER && event.source == driver) {
      driverTicks.push_back(event.data);
    } else {
      events.push_back(event);
    }
  }
  return true;
}

// The timeout is a second longer than the wait itself, so it is the condition that normally ends
// the pumping.
void PumpFor(std::chrono::milliseconds duration) {
  const auto end = TClock::now() + duration;
  PumpUntil([&] { return TClock::now() >= end; }, duration + 1s);
}

// Looks at everything kept since the last events.clear(). A check that something did not happen is
// only as good as the moment of that clearing.
bool Saw(int id, TGadget source) {
  for (const TEvent& event : events) {
    if (event.id == id && event.source == source) return true;
  }
  return false;
}

// Asks the driving script for something and handles window messages until
// it answers.
bool Request(const std::string& line) {
  // Read before the request goes out; read afterwards, a quick answer could already be counted and
  // the wait would run its full 20 seconds.
  const int before = answers;
  std::printf("@%s\n", line.c_str());
  std::fflush(stdout);
  const bool answered = PumpUntil([&] { return answers > before; }, 20s);
  PumpFor(200ms);  // what the request caused reaches the windows
  return answered;
}

void PressKeys(const std::string& keys) { Check(Request("key " + keys), "key strokes " + keys + " sent"); }

// A mouse click through the X server in the middle of the gadget.
void ClickOn(HWND gadget) {
  RECT rect{};
  // Screen coordinates, which is what the click request takes.
  GetWindowRect(gadget, &rect);
  const std::string at =
      std::to_string((rect.left + rect.right) / 2) + " " + std::to_string((rect.top + rect.bottom) / 2);
  Check(Request("click " + at), "click at " + at + " sent");
}

void Screenshot(const std::string& name) {
  // Gives the windows time to finish painting before the picture is taken.
  PumpFor(300ms);
  Check(Request("shot win32-smoke-" + name + shotSuffix), "screenshot " + name);
}

RECT WindowRect(HWND hwnd) {
  RECT rect{};
  GetWindowRect(hwnd, &rect);
  return rect;
}

// Position in the parent's client area, and size, in screen pixels.
RECT PlaceOf(HWND hwnd) {
  RECT rect = WindowRect(hwnd);
  // A count of 2 makes the call treat the rectangle as two points, its top left and bottom right
  // corners. A null source window means screen coordinates.
  MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// Expected: x, y, width and height in layout pixels.
void CheckPlace(HWND hwnd, RECT layout, const std::string& name) {
  // Here right and bottom hold width and height, each scaled on its own and rounded to the nearest
  // pixel. At 144 dpi {75, 55, 200, 22} becomes 113, 83, 300 and 33.
  const RECT expected{Scaled(layout.left), Scaled(layout.top), Scaled(layout.right), Scaled(layout.bottom)};
  const RECT place = PlaceOf(hwnd);
  Check(place.left == expected.left && place.top == expected.top &&
            place.right - place.left == expected.right && place.bottom - place.top == expected.bottom,
        name + " at (" + std::to_string(place.left) + "," + std::to_string(place.top) + ") " +
            std::to_string(place.right - place.left) + "x" + std::to_string(place.bottom - place.top));
}

RECT WorkArea() {
  // The primary monitor without the taskbar, which is the area that centred windows are measured
  // against.
  RECT area{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  return area;
}

// What a window shows in its client area, read back from its own surface.
struct TCapture {
  int width = 0;
  int height = 0;
  std::vector<unsigned int> pixels;  // 0x00RRGGBB, rows top to bottom

  // Takes real pixels, not layout pixels, so callers pass Scaled values. There is no range check:
  // x and y must lie inside width and height.
  TColour At(int x, int y) const {
    const unsigned int p = pixels[static_cast<std::size_t>(y) * width + x];
    return {static_cast<int>(p >> 16 & 0xFF), static_cast<int>(p >> 8 & 0xFF), static_cast<int>(p & 0xFF)};
  }
};

// Copies the window's client area into a bitmap whose memory the program can read, then copies
// that memory out, so the result outlives all the GDI objects. The window must be visible and
// painted by then.
TCapture CaptureClient(HWND hwnd) {
  TCapture capture;
  RECT client{};
  GetClientRect(hwnd, &client);
  capture.width = client.right;
  capture.height = client.bottom;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = capture.width;
  // A negative height asks for rows from top to bottom; a positive one would store them bottom up
  // and At would read the picture upside down.
  info.bmiHeader.biHeight = -capture.height;
  info.bmiHeader.biPlanes = 1;
  // With 4 bytes to a pixel the rows need no padding, so the block can be copied below in one go.
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC dc = GetDC(hwnd);
  HDC memory = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, capture.width, capture.height, dc, 0, 0, SRCCOPY);
  // GDI may batch its drawing; the copy has to be finished before the bitmap's memory is read
  // directly.
  GdiFlush();
  const auto* start = static_cast<const unsigned int*>(bits);
  capture.pixels.assign(start, start + static_cast<std::size_t>(capture.width) * capture.height);
  // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
  // back first. Deleting it also frees the memory behind bits, hence the copy above.
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(hwnd, dc);
  return capture;
}

// Cuts each UTF-16 unit down to one char, so only ASCII comes through intact. Used for messages,
// not for comparing texts.
std::string Narrow(const Text& text) { return std::string(text.begin(), text.end()); }

Text TextOf(HWND hwnd) {
  wchar_t buffer[4096] = {};
  // Longer texts are cut at 4095 characters. The longest one used here, from LongText, has 1631.
  GetWindowTextW(hwnd, buffer, 4096);
  return Text(reinterpret_cast<const char16_t*>(buffer));
}

// A synthetic splash picture: every pixel differs from its neighbours, and
// red, green and blue differ, so a swapped channel or a flipped row shows.
TPicture SplashPicture() {
  TPicture picture{595, 346, {}};
  picture.rgb.resize(595 * 346 * 3);
  for (int y = 0; y < 346; ++y) {
    for (int x = 0; x < 595; ++x) {
      unsigned char* p = &picture.rgb[(y * 595 + x) * 3];
      // The casts wrap at 256, so the colours run in repeating ramps: at x = 100 red is 730 - 512
      // = 218.
      p[0] = static_cast<unsigned char>(x * 7 + 30);
      p[1] = static_cast<unsigned char>(y * 3 + 10);
      p[2] = static_cast<unsigned char>((x + y) / 5);
    }
  }
  return picture;
}

TColour PictureAt(const TPicture& picture, int x, int y) {
  const unsigned char* p = &picture.rgb[(y * picture.width + x) * 3];
  return {p[0], p[1], p[2]};
}

std::string Describe(TColour c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

// --- The program's resources: manifest, icon and version

// The resource's bytes, empty when the program has none.
std::string ResourceBytes(const wchar_t* name, const wchar_t* type) {
  // A null module means this program's own file.
  HRSRC found = FindResourceW(nullptr, name, type);
  HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
  const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
  // The length comes from the resource itself, since binary data such as the icon group holds zero
  // bytes. Resource memory belongs to the loaded module and is not freed.
  return bytes ? std::string(bytes, SizeofResource(nullptr, found)) : std::string();
}

// The version attribute of the manifest's own assemblyIdentity.
std::string ManifestVersion() {
  // Id 1 is where Windows looks for a program's own manifest.
  const std::string manifest = ResourceBytes(MAKEINTRESOURCEW(1), RT_MANIFEST);
  // Other elements of a manifest carry version attributes too, so the search starts at this name.
  // The version must therefore come after the name in the element.
  const std::size_t identity = manifest.find("name=\"Ondaro.Launcher\"");
  const std::string attribute = "version=\"";
  // Without the name the search starts at the very end and finds nothing, which gives an empty
  // version instead of some other element's.
  const std::size_t start = manifest.find(attribute, identity == std::string::npos ? manifest.size() : identity);
  if (start == std::string::npos) return "";
  const std::size_t end = manifest.find('"', start + attribute.size());
  return manifest.substr(start + attribute.size(), end - start - attribute.size());
}

// The pixel sizes of the icon group's pictures (a width of 0 means 256).
std::vector<int> IconSizes() {
  const std::string group = ResourceBytes(MAKEINTRESOURCEW(ONDARO_ICON_RESOURCE), RT_GROUP_ICON);
  std::vector<int> sizes;
  // A 6-byte header (its count at offset 4), then 14 bytes per picture.
  if (group.size() < 6) return sizes;
  // Little-endian, low byte first. The casts to unsigned keep a byte above 127 from turning
  // negative.
  const int count = static_cast<unsigned char>(group[4]) | static_cast<unsigned char>(group[5]) << 8;
  // Stops at a group shorter than its count promises; four pictures, for example, need 6 + 14 * 4
  // = 62 bytes.
  for (int i = 0; i < count && 6 + 14 * (i + 1) <= static_cast<int>(group.size()); ++i) {
    const int width = static_cast<unsigned char>(group[6 + 14 * i]);
    const int height = static_cast<unsigned char>(group[6 + 14 * i + 1]);
    // A picture that is not square becomes -1, which no expected list contains, so the check
    // fails.
    sizes.push_back(width == height ? (width == 0 ? 256 : width) : -1);
  }
  // The order of the pictures in the resource does not matter to the comparison.
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

void CheckResources() {
  // The manifest's dependency redirects comctl32 to the side-by-side
  // assembly of common controls 6.
  wchar_t controls[MAX_PATH] = {};
  GetModuleFileNameW(GetModuleHandleW(L"comctl32.dll"), controls, MAX_PATH);
  Check(std::wstring(controls).find(L"common-controls_6595b64144ccf1df_6.") != std::wstring::npos,
        "the manifest brings common controls 6");
  // The thread has not set a context of its own here, so it shows the process default. Both
  // versions of per-monitor awareness give this value.
  Check(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()) == DPI_AWARENESS_PER_MONITOR_AWARE,
        "the manifest makes the program per-monitor DPI aware");

  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  // The size is 0 when the program has no version resource; the empty vector then stops the chain
  // below before any lookup.
  std::vector<unsigned char> data(GetFileVersionInfoSizeW(path, nullptr));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT size = 0;
  // VerQueryValueW returns pointers into data, so fixed and text are valid only as long as that
  // vector is left alone.
  const bool found = !data.empty() && GetFileVersionInfoW(path, 0, static_cast<DWORD>(data.size()), data.data()) &&
                     VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &size);
  // MAKELONG takes the low word first: (0, 1) is 1.0 and (15, 1) is 1.15, together 1.0.1.15.
  Check(found && fixed->dwFileVersionMS == MAKELONG(0, 1) && fixed->dwFileVersionLS == MAKELONG(15, 1),
        "version resource: file version 1.0.1.15");
  wchar_t* text = nullptr;
  // 040904B0 selects the string table by language, 0409 for US English, and code page, 04B0 for
  // Unicode.
  const bool hasText = found && VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\FileVersion",
                                               reinterpret_cast<void**>(&text), &size);
  Check(hasText && std::wstring(text) == L"1.0.1.15", "version resource: file version text 1.0.1.15");
  const std::string manifestVersion = ManifestVersion();
  // hasText comes first because text is still null when the lookup failed. Narrowing is enough for
  // a version of digits and dots.
  Check(hasText && manifestVersion == std::string(text, text + wcslen(text)),
        "the manifest's assembly version \"" + manifestVersion + "\" is the version resource's");

  // LoadImageW can stretch a picture to the size asked for, so it is this list that shows each
  // size is really in the resource; the loop below shows that they load.
  Check(IconSizes() == std::vector<int>{16, 32, 48, 256}, "the icon holds 16, 32, 48 and 256 pixels");
  for (int size : {16, 32, 48, 256}) {
    HICON icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(ONDARO_ICON_RESOURCE), IMAGE_ICON, size, size, 0));
    ICONINFO info{};
    BITMAP picture{};
    const bool loaded = icon && GetIconInfo(icon, &info) && GetObjectW(info.hbmColor, sizeof(picture), &picture);
    Check(loaded && picture.bmWidth == size && picture.bmHeight == size,
          "the icon loads at " + std::to_string(size) + " pixels");
    // GetIconInfo hands out copies of both bitmaps, which the caller must delete besides the icon.
    // info starts zeroed, so after a failed load there is nothing to delete.
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    if (icon) DestroyIcon(icon);
  }
}

// --- Splash window

struct TSplash {
  TGadget window = 0;
  TGadget panel = 0;
  TGadget bar = 0;
};

// Builds the window in the launcher's layout; the panel fills the upper 346 of 366 rows and the
// bar sits in the strip below.
TSplash OpenSplash() {
  TSplash splash;
  splash.window = win32.CreateWindow(u"Ondaro", 0, 0, 595, 366, WINDOW_CENTERED);
  splash.panel = win32.CreatePanel(0, 0, 595, 346, splash.window, 0, u"");
  win32.SetPicture(splash.panel, SplashPicture(), PICTURE_FIT_WIDTH);
  const int w = win32.ClientWidth(splash.window);
  const int h = win32.ClientHeight(splash.window);
  // Placed from the reported client size: 366 - 15 = 351 and 595 - 10 = 585, the numbers
  // CheckSplash expects. A client size in real pixels would put the bar elsewhere on a scaled
  // screen.
  splash.bar = win32.CreateProgressBar(5, h - 15, w - 10, 7, splash.window, 0);
  win32.SetProgressColor(splash.bar, 0, 0, 0);
  return splash;
}

// Compares what Windows itself reports about the window with the layout, so an error in the
// backend's own bookkeeping cannot hide.
void CheckSplash(const TSplash& splash) {
  HWND hwnd = win32.NativeWindow(splash.window);
  Check(PumpUntil([&] { return IsWindowVisible(hwnd) != FALSE; }, 15s), "splash shown");
  // The title bars and the taskbar show the class's icons.
  Check(GetClassLongPtrW(hwnd, GCLP_HICON) != 0 && GetClassLongPtrW(hwnd, GCLP_HICONSM) != 0,
        "the windows' class carries the program's icon, large and small");
  PumpFor(300ms);
  const RECT area = WorkArea();
  const RECT outer = WindowRect(hwnd);
  // On a work area 1920 pixels wide that starts at 0, at 96 dpi, this expects (1920 - 595) / 2 =
  // 662.
  CheckEqual(outer.left, (area.right - area.left - Scaled(595)) / 2 + area.left, "splash centred on the work area: x");
  CheckEqual(outer.top, (area.bottom - area.top - Scaled(366)) / 2 + area.top, "splash centred on the work area: y");
  CheckEqual(outer.right - outer.left, Scaled(595), "splash outer width");
  CheckEqual(outer.bottom - outer.top, Scaled(366), "splash outer height");
  CheckEqual(win32.ClientWidth(splash.window), 595, "borderless splash: client width is the outer width");
  CheckEqual(win32.ClientHeight(splash.window), 366, "borderless splash: client height is the outer height");
  const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
  Check((style & (WS_CAPTION | WS_BORDER | WS_THICKFRAME)) == 0, "splash has neither title bar nor border");
  CheckPlace(win32.NativeWindow(splash.panel), {0, 0, 595, 346}, "panel");
  CheckPlace(win32.NativeWindow(splash.bar), {5, 351, 585, 7}, "progress bar");
  // Asks the native control for its position instead of the backend.
  CheckEqual(static_cast<int>(SendMessageW(win32.NativeWindow(splash.bar), PBM_GETPOS, 0, 0)), 0,
             "progress bar starts empty");
}

// Sets the bar from a second thread while the main thread goes on handling events, since the
// windows belong to the main thread and calls on them may need it.
void CheckProgressFromWorker(const TSplash& splash) {
  std::atomic<bool> done = false;
  std::thread worker([&] {
    // Ends with a fall from past full to 0.42, so a bar that can only grow would fail.
    for (float value : {0.1f, 0.999f, 1.5f, 0.42f}) win32.SetProgressValue(splash.bar, value);
    done = true;
  });
  Check(PumpUntil([&] { return done.load(); }, 15s), "worker's progress calls return");
  // Joined only after the pumping, because a plain join would stop the main thread from answering
  // the worker's calls.
  worker.join();
  CheckEqual(static_cast<int>(SendMessageW(win32.NativeWindow(splash.bar), PBM_GETPOS, 0, 0)), 42,
             "bar shows the worker's last value, 42 %");

  Screenshot("splash");
  // Screenshot has let the window paint, so the capture shows the final state.
  const TCapture shot = CaptureClient(win32.NativeWindow(splash.window));
  const TPicture picture = SplashPicture();
  // At 96 dots per inch the picture is shown pixel for pixel; scaled up and
  // smoothed, a screen pixel has a colour between those of the picture
  // pixels around its place.
  const int reach = dpi == 96 ? 0 : 1;
  // At none of these points do red or green wrap at 256 among the neighbours, so low and high stay
  // close together. At 590, 340 the green values are 3, 6 and 9.
  for (const auto& [x, y] : {std::pair{20, 20}, std::pair{300, 120}, std::pair{590, 340}}) {
    const TColour seen = shot.At(Scaled(x), Scaled(y));
    // Both start at the opposite end, so the first neighbour sets them. With reach 0 that is the
    // pixel itself and the colour must match exactly.
    TColour low{255, 255, 255}, high{0, 0, 0};
    for (int dy = -reach; dy <= reach; ++dy) {
      for (int dx = -reach; dx <= reach; ++dx) {
        const TColour around = PictureAt(picture, x + dx, y + dy);
        for (int c = 0; c < 3; ++c) {
          low[c] = std::min(low[c], around[c]);
          high[c] = std::max(high[c], around[c]);
        }
      }
    }
    bool found = true;
    for (int c = 0; c < 3; ++c) found = found && low[c] <= seen[c] && seen[c] <= high[c];
    Check(found, "panel shows the picture at " + std::to_string(x) + "," + std::to_string(y) + " (" +
                     Describe(seen) + ")");
  }
  // 42 % of the bar's inner width is black; the rest is the trough.
  const TColour filled = shot.At(Scaled(5 + 100), Scaled(351 + 3));
  // 42 % of 585 is about 246 layout pixels, so offset 100 lies in the filled part and offset 500
  // in the trough. Row 351 + 3 is the middle of the 7 rows.
  const TColour empty = shot.At(Scaled(5 + 500), Scaled(351 + 3));
  Check(filled == TColour{0, 0, 0}, "bar's foreground is black (" + Describe(filled) + ")");
  Check(empty != TColour{0, 0, 0}, "bar's empty part is not (" + Describe(empty) + ")");
}

// Mode 4 with a picture of another width: a 2 × 1 picture in a 100 × 100
// panel is scaled by 50 to 100 × 50 and centred, leaving 25 rows above and
// below. Scaling smooths the two pixels into each other towards the middle. The window also shows that a window without style 512 goes where
// it is told.
void CheckScaledPicture() {
  const TGadget window = win32.CreateWindow(u"Ondaro", 20, 30, 100, 100, 0);
  const TGadget panel = win32.CreatePanel(0, 0, 100, 100, window, 0, u"");
  win32.SetPicture(panel, TPicture{2, 1, {255, 0, 0, 0, 0, 255}}, PICTURE_FIT_WIDTH);
  HWND hwnd = win32.NativeWindow(window);
  Check(PumpUntil([&] { return IsWindowVisible(hwnd) != FALSE; }, 15s), "small window shown");
  PumpFor(300ms);
  const RECT outer = WindowRect(hwnd);
  Check(outer.left == Scaled(20) && outer.top == Scaled(30), "a window without style 512 is placed at its x and y");
  Screenshot("scaled");
  const TCapture shot = CaptureClient(hwnd);
  // Smoothing mixes the two colours, so the test asks only for a clear lead of red over blue;
  // green occurs in neither pixel and must stay 0.
  const auto reddish = [&](int x, int y) {
    const TColour c = shot.At(Scaled(x), Scaled(y));
    return c[0] > 128 && c[0] > c[2] && c[1] == 0;
  };
  const auto bluish = [&](int x, int y) {
    const TColour c = shot.At(Scaled(x), Scaled(y));
    return c[2] > 128 && c[2] > c[0] && c[1] == 0;
  };
  Check(reddish(5, 50), "scaled picture: red at the left");
  Check(bluish(95, 50), "scaled picture: blue at the right");
  // The probes stay two or three rows off the picture's edges at 25 and 75, which leaves room for
  // smoothing and for rounding at other scales.
  Check(reddish(5, 27) && reddish(5, 73), "scaled picture: rows 25 to 74");
  Check(!reddish(5, 22) && !bluish(95, 22), "nothing drawn above the centred picture");
  Check(!reddish(5, 78) && !bluish(95, 78), "nothing drawn below the centred picture");
  // Left open, the window would stay on the screen during all later checks and screenshots.
  win32.Hide(window);
}

// --- Dialog

struct TDialog {
  TGadget window = 0;
  TGadget intro = 0;
  TGadget hostLabel = 0;
  TGadget host = 0;
  TGadget port = 0;
  TGadget ok = 0;
  TGadget cancel = 0;
};

// Creation order matters: the Tab checks expect host, port, OK and Cancel to follow each other in
// this order.
TDialog OpenDialog() {
  TDialog dialog;
  dialog.window = win32.CreateWindow(u"Ondaro", 0, 0, 300, 190, WINDOW_TITLEBAR | WINDOW_CENTERED);
  dialog.intro = win32.CreateLabel(u"Please enter the address and the port of the installed ondaro server:", 10,
                                   8, 270, 35, dialog.window, 0);
  dialog.hostLabel = win32.CreateLabel(u"Hostname", 10, 55, 60, 22, dialog.window, 0);
  dialog.host = win32.CreateTextField(75, 55, 200, 22, dialog.window, 0);
  win32.CreateLabel(u"Port", 10, 85, 60, 22, dialog.window, 0);
  dialog.port = win32.CreateTextField(75, 85, 70, 22, dialog.window, 0);
  // CheckDialog later requires that this call has posted no event.
  win32.SetText(dialog.port, u"8080");
  dialog.ok = win32.CreateButton(u"OK", 120, 130, 80, 24, dialog.window, BUTTON_DEFAULT);
  dialog.cancel = win32.CreateButton(u"Cancel", 200, 130, 80, 24, dialog.window, BUTTON_CANCEL);
  win32.Activate(dialog.host);
  return dialog;
}

// The gadget's text, in its own font, has room for that many lines: the
// layout is in pixels, whatever the screen's resolution.
void CheckTextFits(HWND gadget, int lines, const std::string& name) {
  HDC dc = GetDC(gadget);
  // A fresh device context has the system font selected, so the gadget's own font must go in
  // before measuring.
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(gadget, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(gadget, dc);
  RECT client{};
  GetClientRect(gadget, &client);
  // The intro label, 35 pixels high at 96 dpi, holds two lines of at most 17 pixels each.
  Check(metrics.tmHeight * lines <= client.bottom, name + ": " + std::to_string(lines) + " line(s) of " +
                                                       std::to_string(metrics.tmHeight) + " px fit its " +
                                                       std::to_string(client.bottom) + " px");
}

LONG FontHeight(HWND gadget) {
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HGDIOBJ>(SendMessageW(gadget, WM_GETFONT, 0, 0)), sizeof(font), &font);
  // Windows gives character heights a negative sign. The caller scales and compares the signed
  // value, so the sign must be kept.
  return font.lfHeight;
}

// Moved to a monitor of another resolution, the dialog takes the suggested
// rectangle, lays its gadgets out at the new scale and gets a font made for
// it. Wine has one monitor: the message comes as the system would send it.
void CheckDpiChanges(const TDialog& dialog) {
  HWND hwnd = win32.NativeWindow(dialog.window);
  const LONG startFont = FontHeight(win32.NativeWindow(dialog.host));
  // Ends with the screen's real resolution, so the dialog is back at its starting scale for the
  // keyboard and mouse checks.
  for (const int to : {120, 144, 192, 96, dpi}) {
    const std::string at = " at " + std::to_string(to) + " dpi";
    const RECT before = WindowRect(hwnd);
    // Shifted by 7 and 5 pixels, so that a dialog which resizes but ignores the new position is
    // noticed. At 144 dpi the size becomes 450 x 285.
    RECT suggested{before.left + 7, before.top + 5, before.left + 7 + MulDiv(300, to, 96),
                   before.top + 5 + MulDiv(190, to, 96)};
    // Sent rather than posted, because the message carries a pointer to a local rectangle that
    // must still exist when it is handled.
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(to, to), reinterpret_cast<LPARAM>(&suggested));
    PumpFor(100ms);
    const RECT outer = WindowRect(hwnd);
    Check(outer.left == suggested.left && outer.top == suggested.top && outer.right == suggested.right &&
              outer.bottom == suggested.bottom,
          "dialog takes the suggested rectangle" + at);
    const int saved = dpi;
    // CheckPlace scales by this global, so it takes the new value for three checks only. The font
    // check and the screenshot condition below need the real one again.
    dpi = to;
    CheckPlace(win32.NativeWindow(dialog.host), {75, 55, 200, 22}, "host field" + at);
    CheckPlace(win32.NativeWindow(dialog.ok), {120, 130, 80, 24}, "OK button" + at);
    CheckPlace(win32.NativeWindow(dialog.cancel), {200, 130, 80, 24}, "Cancel button" + at);
    dpi = saved;
    for (const TGadget gadget : {dialog.intro, dialog.host, dialog.ok, dialog.cancel}) {
      // startFont was measured at the screen's resolution: -12 at 96 dpi has to become -18 at 144.
      CheckEqual(FontHeight(win32.NativeWindow(gadget)), MulDiv(startFont, to, dpi), "font made anew" + at);
    }
    CheckTextFits(win32.NativeWindow(dialog.intro), 2, "intro label" + at);
    CheckTextFits(win32.NativeWindow(dialog.ok), 1, "OK button" + at);
    if (to == 192 && dpi == 96) Screenshot("dialog-192dpi");
  }
}

// Has to run before the events are first cleared and before the keyboard checks move the focus,
// because it looks at the state OpenDialog left behind.
void CheckDialog(const TDialog& dialog) {
  HWND hwnd = win32.NativeWindow(dialog.window);
  Check(PumpUntil([&] { return IsWindowVisible(hwnd) != FALSE; }, 15s), "dialog shown");
  PumpFor(300ms);
  const RECT area = WorkArea();
  const RECT outer = WindowRect(hwnd);
  CheckEqual(outer.left, (area.right - area.left - Scaled(300)) / 2 + area.left, "dialog centred: x");
  CheckEqual(outer.top, (area.bottom - area.top - Scaled(190)) / 2 + area.top, "dialog centred: y");
  CheckEqual(outer.right - outer.left, Scaled(300), "dialog outer width");
  CheckEqual(outer.bottom - outer.top, Scaled(190), "dialog outer height");
  const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
  // WS_CAPTION consists of two bits, one of them WS_BORDER, so a border alone would pass a plain
  // test for non-zero.
  Check((style & WS_CAPTION) == WS_CAPTION && (style & WS_SYSMENU), "dialog has a title bar with a close box");
  Check((style & (WS_THICKFRAME | WS_MAXIMIZEBOX | WS_MINIMIZEBOX)) == 0, "dialog is not resizable");
  // The client area is what the title bar and frame leave of the outer
  // size, reported in layout pixels.
  RECT frame{0, 0, 0, 0};
  // Adjusting an empty rectangle leaves just the frame: left and top turn negative, so the
  // differences below give its full width and height.
  AdjustWindowRectEx(&frame, static_cast<DWORD>(style), FALSE, static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE)));
  const int clientWidth = win32.ClientWidth(dialog.window);
  const int clientHeight = win32.ClientHeight(dialog.window);
  // The frame is taken off in real pixels and the rest converted back. With a frame 6 pixels wide
  // at 96 dpi, 300 - 6 = 294.
  CheckEqual(clientWidth, MulDiv(Scaled(300) - (frame.right - frame.left), 96, dpi), "reported client width");
  CheckEqual(clientHeight, MulDiv(Scaled(190) - (frame.bottom - frame.top), 96, dpi), "reported client height");
  std::printf("   dialog client area %dx%d layout pixels\n", clientWidth, clientHeight);
  // OK and Cancel are the lowest gadgets and end at row 154.
  Check(clientHeight >= 130 + 24, "the buttons at the dialog's foot fit in");
  CheckPlace(win32.NativeWindow(dialog.intro), {10, 8, 270, 35}, "intro label");
  CheckPlace(win32.NativeWindow(dialog.host), {75, 55, 200, 22}, "host field");
  CheckPlace(win32.NativeWindow(dialog.port), {75, 85, 70, 22}, "port field");
  CheckPlace(win32.NativeWindow(dialog.ok), {120, 130, 80, 24}, "OK button");
  Check(!(GetWindowLongW(win32.NativeWindow(dialog.hostLabel), GWL_STYLE) & WS_TABSTOP), "a label is no tab stop");
  Check(GetWindowLongW(win32.NativeWindow(dialog.ok), GWL_STYLE) & BS_DEFPUSHBUTTON, "OK looks like the default");
  Check(win32.GetText(dialog.port) == u"8080", "port field text");
  Check(win32.GetText(dialog.window) == u"Ondaro", "dialog title");
  // Nothing has cleared events since the dialog was opened, so this covers the SetText call in
  // OpenDialog.
  Check(!Saw(EVENT_GADGET, dialog.port), "setting a field's text is no user edit");
  Check(GetFocus() == win32.NativeWindow(dialog.host), "host field has the focus");
  CheckTextFits(win32.NativeWindow(dialog.host), 1, "host field");
  CheckTextFits(win32.NativeWindow(dialog.intro), 2, "intro label");
  CheckTextFits(win32.NativeWindow(dialog.ok), 1, "OK button");
  const Text wide = u"srv-\u00e9\u65e5\u672c";
  win32.SetText(dialog.intro, wide);
  // Read back both through the backend and from the native control, so a conversion that loses
  // characters in one direction shows.
  Check(win32.GetText(dialog.intro) == wide && TextOf(win32.NativeWindow(dialog.intro)) == wide,
        "texts beyond ASCII pass unchanged");
  // Put back because the screenshot and the check for two lines at each resolution follow.
  win32.SetText(dialog.intro, u"Please enter the address and the port of the installed ondaro server:");
}

// Sends real key strokes and clicks. Each step starts from the focus the previous one left, so the
// order cannot be changed freely.
void CheckKeyboard(const TDialog& dialog) {
  HWND hwnd = win32.NativeWindow(dialog.window);
  win32.Activate(dialog.window);
  // Key strokes from the X server go to the active window, whichever that is, so nothing may be
  // typed before this holds.
  Check(PumpUntil([&] { return GetForegroundWindow() == hwnd; }, 10s), "dialog becomes the active window");
  win32.SetText(dialog.host, u"old");
  win32.Activate(dialog.host);
  DWORD start = 0, end = 0;
  SendMessageW(win32.NativeWindow(dialog.host), EM_GETSEL, reinterpret_cast<WPARAM>(&start),
               reinterpret_cast<LPARAM>(&end));
  Check(start == 0 && end == 3, "activating a field selects its text");

  // Drops what came before, so that only the typing can account for an event from the field.
  events.clear();
  PressKeys("s r v");
  Check(PumpUntil([&] { return win32.GetText(dialog.host) == u"srv"; }, 10s),
        "typing replaces the selection (field holds \"" + Narrow(win32.GetText(dialog.host)) + "\")");
  Check(Saw(EVENT_GADGET, dialog.host), "typing posts a gadget action from the field");

  events.clear();
  PressKeys("Return");
  Check(PumpUntil([&] { return Saw(EVENT_GADGET, dialog.ok); }, 10s), "Return in a field presses the OK button");
  events.clear();
  PressKeys("Escape");
  Check(PumpUntil([&] { return Saw(EVENT_GADGET, dialog.cancel); }, 10s), "Escape presses the Cancel button");

  // Return and Escape must have left the focus in the host field, or Tab would start from another
  // gadget.
  PressKeys("Tab");
  Check(PumpUntil([&] { return GetFocus() == win32.NativeWindow(dialog.port); }, 10s),
        "Tab goes from the host field to the port field");
  // From the port field, the first Tab goes to OK and the second to Cancel.
  PressKeys("Tab Tab");
  Check(PumpUntil([&] { return GetFocus() == win32.NativeWindow(dialog.cancel); }, 10s), "Tab reaches Cancel");
  events.clear();
  PressKeys("Return");
  // Waits for Cancel first and only then looks for OK, so a wrong press had as much time to
  // arrive.
  Check(PumpUntil([&] { return Saw(EVENT_GADGET, dialog.cancel); }, 10s) && !Saw(EVENT_GADGET, dialog.ok),
        "Return on the focused Cancel button presses Cancel");

  events.clear();
  ClickOn(win32.NativeWindow(dialog.ok));
  Check(PumpUntil([&] { return Saw(EVENT_GADGET, dialog.ok); }, 10s), "a click on OK presses it");
  ClickOn(win32.NativeWindow(dialog.port));
  Check(PumpUntil([&] { return GetFocus() == win32.NativeWindow(dialog.port); }, 10s),
        "a click on the port field gives it the focus");

  events.clear();
  PressKeys("alt+F4");
  Check(PumpUntil([&] { return Saw(EVENT_CLOSE_WINDOW, dialog.window); }, 10s), "Alt+F4 posts a close event");
  PumpFor(100ms);
  // The close is only reported as an event; hiding the window is left to the program.
  Check(IsWindowVisible(hwnd) != FALSE, "a closed window stays until the program acts");
}

// --- Message boxes

HWND VisibleMessageBox() {
  struct TSearch {
    DWORD process;
    HWND found;
  } search{GetCurrentProcessId(), nullptr};
  // The callback is a plain function pointer and cannot capture, so the search travels through the
  // LPARAM.
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<TSearch*>(data);
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        DWORD process = 0;
        GetWindowThreadProcessId(hwnd, &process);
        // #32770 is the window class of system dialogs, message boxes included. The process test
        // leaves out dialogs of other programs.
        if (process == search->process && std::wstring(name) == L"#32770" && IsWindowVisible(hwnd)) {
          search->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The box's text: its static control that shows text rather than the icon.
HWND MessageTextControl(HWND box) {
  HWND found = nullptr;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(child, name, 64);
        // The icon is a static control as well, but has no text, so its length is 0.
        if (_wcsicmp(name, L"Static") == 0 && GetWindowTextLengthW(child) > 0) {
          *reinterpret_cast<HWND*>(data) = child;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Shows the box from a worker, checks it while it is open and closes it with
// Return, as a user would.
void CheckMessageBoxFromWorker(const Text& text, const std::string& name, TGadget windowWhileOpen) {
  std::atomic<bool> returned = false;
  std::thread worker([&] {
    win32.MessageBox(text);
    returned = true;
  });
  // The box appears while the main thread keeps pumping; the worker stays inside MessageBox until
  // the box is closed.
  Check(PumpUntil([] { return VisibleMessageBox() != nullptr; }, 15s), name + ": worker's box appears");
  HWND box = VisibleMessageBox();
  if (!box) {
    worker.detach();  // the driving script's time limit ends the run
    return;
  }
  PumpFor(300ms);
  // The caption comes from the SetApplicationTitle call in main.
  Check(TextOf(box) == u"Ondaro", name + ": caption is the application title");
  HWND textControl = MessageTextControl(box);
  // A word too wide for the screen is shown with line breaks in it.
  Text shown = textControl ? TextOf(textControl) : u"";
  std::erase(shown, u'\n');
  Check(shown == text, name + ": text");
  const RECT area = WorkArea();
  const RECT outer = WindowRect(box);
  Check(outer.right - outer.left <= area.right - area.left,
        name + ": no wider than the work area (" + std::to_string(outer.right - outer.left) + " px)");
  if (textControl) {
    const RECT textRect = WindowRect(textControl);
    Check(textRect.right <= outer.right && textRect.left >= outer.left, name + ": text inside the box");
  }
  Check(!returned, name + ": the worker waits while the box is open");
  // The main thread goes on handling its own windows meanwhile.
  events.clear();
  // The command a click on the close box sends, posted to another window of the program. Its event
  // arrives only if the open box does not hold up the main thread.
  PostMessageW(win32.NativeWindow(windowWhileOpen), WM_SYSCOMMAND, SC_CLOSE, 0);
  Check(PumpUntil([&] { return Saw(EVENT_CLOSE_WINDOW, windowWhileOpen); }, 10s),
        name + ": the main thread's windows still answer");
  Screenshot("message-" + name);
  PressKeys("Return");
  Check(PumpUntil([&] { return returned.load(); }, 15s),
        name + ": Return closes the box and the worker's call returns");
  // When Return had no effect, this presses OK by message, and the pumping below gives the worker
  // another chance to finish.
  if (!returned) PostMessageW(box, WM_COMMAND, IDOK, 0);  // so the worker can be joined
  PumpUntil([&] { return returned.load(); }, 15s);
  if (returned) {
    worker.join();
  } else {
    worker.detach();
  }
  Check(VisibleMessageBox() == nullptr, name + ": the box is gone");
}

void CheckMessageBoxOnMainThread(const TDialog& dialog) {
  // Closed from a timer, since the call blocks this thread until then.
  static HWND dialogWindow = nullptr;
  // Static, like the others, because a timer callback cannot capture variables.
  static bool dialogDisabled = false;
  static bool closed = false;
  dialogWindow = win32.NativeWindow(dialog.window);
  // The message box runs a message loop of its own, which dispatches this timer while the call
  // below blocks. It fires every 400 ms, and closed keeps it from acting twice.
  const UINT_PTR timer = SetTimer(nullptr, 0, 400, [](HWND, UINT, UINT_PTR, DWORD) {
    if (HWND box = VisibleMessageBox(); box && !closed) {
      // Read while the box is still open, since the window is enabled again once it closes.
      dialogDisabled = !IsWindowEnabled(dialogWindow);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      closed = true;
    }
  });
  win32.MessageBox(u"A box from the main thread.");
  KillTimer(nullptr, timer);
  Check(closed, "main thread's message box returns once closed");
  Check(dialogDisabled, "while it is open, the main thread's windows take no input");
  Check(IsWindowEnabled(dialogWindow) != FALSE, "afterwards they do again");
}

// --- Timers, hiding, calls from a worker

void CheckTimers() {
  // Ten ticks a second, so the three awaited below take about 0.3 seconds.
  const TGadget timer = win32.CreateTimer(10.0);
  events.clear();
  Check(PumpUntil([&] {
    int count = 0;
    for (const TEvent& event : events) count += event.id == EVENT_TIMER && event.source == timer;
    return count >= 3;
  }, 10s), "timer ticks");
  std::vector<int> ticks;
  for (const TEvent& event : events) {
    if (event.id == EVENT_TIMER && event.source == timer) ticks.push_back(event.data);
  }
  // No event was handled between creating the timer and this pumping, so the first one kept must
  // be the timer's first tick.
  Check(!ticks.empty() && ticks[0] == 1, "first tick carries 1");
  bool counting = true;
  // Asks for growth, not for steps of one, so ticks skipped under load do not fail the check.
  for (std::size_t i = 1; i < ticks.size(); ++i) counting = counting && ticks[i] > ticks[i - 1];
  Check(counting, "tick data counts up");
  win32.StopTimer(timer);
  events.clear();
  // Long enough for about four more ticks of a running timer. The clearing above comes after the
  // stop, so earlier ticks do not count.
  PumpFor(400ms);
  Check(!Saw(EVENT_TIMER, timer), "a stopped timer is silent");
  Check(!driverTicks.empty() && driverTicks[0] == 1, "the driving timer counted from 1");
}

void CheckWorkerCalls(const TSplash& splash, const TDialog& dialog) {
  std::atomic<bool> done = false;
  // Written by the worker and read only after the join, so it needs no atomic.
  TGadget label = 0;
  std::thread worker([&] {
    label = win32.CreateLabel(u"made by the worker", 10, 110, 100, 16, dialog.window, 0);
    win32.Hide(splash.window);
    done = true;
  });
  Check(PumpUntil([&] { return done.load(); }, 15s), "worker's calls return");
  worker.join();
  // Windows delivers a window's messages to the thread that created it. A gadget made on the
  // worker's own thread would go dead, so the creation has to happen on the main thread.
  Check(label != 0 && GetWindowThreadProcessId(win32.NativeWindow(label), nullptr) == GetCurrentThreadId(),
        "a worker's gadget belongs to the main thread");
  Check(!IsWindowVisible(win32.NativeWindow(splash.window)), "splash hidden by the worker");
  Check(IsWindowVisible(win32.NativeWindow(dialog.window)) != FALSE, "dialog still shown");
  win32.Hide(dialog.ok);
  Check(!IsWindowVisible(win32.NativeWindow(dialog.ok)), "a hidden button stays, invisible");
  Check(win32.GetText(dialog.ok) == u"OK", "a hidden button keeps its text");
  events.clear();
  // Brings the dialog to the front and the focus into a field, the situation in which Return
  // pressed OK in CheckKeyboard.
  win32.Activate(dialog.window);
  win32.Activate(dialog.host);
  PressKeys("Return");
  // PressKeys has already waited 200 ms after the answer, so a press would have been kept by now.
  Check(!Saw(EVENT_GADGET, dialog.ok), "Return does not press a hidden default button");
}

// Joins one unbreakable word with many short ones, so the box has to break inside a word as well
// as wrap, and still fit the work area.
Text LongText() {
  Text text = u"Failed to download library ";
  text += Text(300, u'x');  // one word wider than any screen
  text += u".jar. Invalid file size.";
  for (int i = 0; i < 40; ++i) text += u" Please restart the application.";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) shotSuffix = argv[1];
  // Counts answers on a thread of its own, because reading standard input would block the main
  // thread's windows. It is detached, since it may still be waiting for a line when the run ends.
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) ++answers;
  }).detach();
  if (!win32.Init()) {
    std::printf("FAILED: Init\n");
    return 1;
  }
  SetApplicationTitle(u"Ondaro");
  // Must exist before the first PumpUntil, which relies on its ticks to notice a timeout.
  driver = win32.CreateTimer(50.0);
  HDC screen = GetDC(nullptr);
  // Read before the first check, because all expected positions go through Scaled.
  dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  std::printf("   screen at %d dots per inch\n", dpi);

  CheckResources();
  const TSplash splash = OpenSplash();
  CheckSplash(splash);
  CheckProgressFromWorker(splash);
  CheckScaledPicture();
  const TDialog dialog = OpenDialog();
  CheckDialog(dialog);
  Screenshot("dialog");
  CheckDpiChanges(dialog);
  CheckKeyboard(dialog);
  CheckMessageBoxFromWorker(u"Failed to start ondaro client. This box comes from the worker thread \u00e9\u65e5.",
                            "short", splash.window);
  CheckMessageBoxFromWorker(LongText(), "long", dialog.window);
  CheckMessageBoxOnMainThread(dialog);
  CheckTimers();
  // Comes last because it hides the splash and the OK button, which earlier checks need.
  CheckWorkerCalls(splash, dialog);

  std::printf("%d failed\n", failures);
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}

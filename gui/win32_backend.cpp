#include "gui/win32_backend.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
#include <commctrl.h>
#include <uxtheme.h>
// The toolkit's operations carry these names; Win32's macros must not rename them.
#undef CreateWindow
#undef MessageBox

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "gui/event_queue.h"
#include "platform/app_title.h"
#include "resources/resource_ids.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide text is UTF-16");

namespace {

constexpr const wchar_t* WINDOW_CLASS = L"OndaroWindow";
constexpr const wchar_t* PANEL_CLASS = L"OndaroPanel";
constexpr const wchar_t* CALL_CLASS = L"OndaroCalls";

// Carries a TCall* in lParam to the hidden window.
constexpr UINT WM_RUN_CALL = WM_APP + 1;

// Control ids are gadget ids moved above IDOK and IDCANCEL, which the dialog
// keys send on their own.
constexpr int CONTROL_ID_BASE = 100;

// The launcher's positions and sizes are pixels at this resolution; the
// backend scales them to the screen's, as Windows scales the pixels of a
// program that is not DPI-aware, but sharp.
constexpr int LAYOUT_DPI = 96;

const wchar_t* Wide(const Text& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

Text WindowText(HWND hwnd) {
  const int length = GetWindowTextLengthW(hwnd);
  std::wstring buffer(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(hwnd, buffer.data(), length + 1);
  return Text(reinterpret_cast<const char16_t*>(buffer.data()), static_cast<std::size_t>(std::max(copied, 0)));
}

enum class TKind { Window, Label, TextField, Button, Panel, ProgressBar };

// A picture as a top-down 24-bit DIB.
struct TDib {
  BITMAPINFO info{};
  std::vector<unsigned char> bits;
};

struct TItem {
  TKind kind = TKind::Window;
  HWND hwnd = nullptr;
  TGadget window = 0;  // the parent window of a gadget
  RECT layout{};       // a gadget's x, y, width and height in layout pixels
  // Windows
  int style = 0;
  int dpi = LAYOUT_DPI;    // of the monitor the window is on
  HFONT font = nullptr;    // its gadgets' font at that resolution
  bool ownFont = false;    // made for a resolution the session did not start with
  TGadget defaultButton = 0;
  TGadget cancelButton = 0;
  HWND lastFocus = nullptr;  // given back when the window is activated again
  // Panels
  Text panelText;
  TDib picture;
};

struct TCall {
  explicit TCall(const std::function<void()>& f) : function(f) {}
  const std::function<void()>& function;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
};

}  // namespace

struct TWin32BackendState {
  bool initialised = false;
  std::thread::id mainThread;
  HINSTANCE instance = nullptr;
  HWND callWindow = nullptr;
  HFONT font = nullptr;
  int dpi = LAYOUT_DPI;  // the primary screen's at the start, the system font's too
  TGadget nextId = 1;
  std::map<TGadget, TItem> items;
  std::map<TGadget, int> timerTicks;
  TEventQueue queue;
  bool settingText = false;  // programmatic edits are no user action

  TItem* Find(TGadget id) {
    auto it = items.find(id);
    return it == items.end() ? nullptr : &it->second;
  }
  TItem* FindKind(TGadget id, TKind kind) {
    TItem* item = Find(id);
    return item && item->kind == kind ? item : nullptr;
  }
  TGadget IdOf(HWND hwnd) const {
    for (const auto& [id, item] : items) {
      if (item.hwnd == hwnd) return id;
    }
    return 0;
  }
  void Post(const TEvent& event) { queue.Post(event); }
  // Layout pixels to screen pixels and back, at the session's start or a
  // window's resolution.
  int ToScreen(int value) const { return MulDiv(value, dpi, LAYOUT_DPI); }
  static int ToScreen(int value, int atDpi) { return MulDiv(value, atDpi, LAYOUT_DPI); }
  static int FromScreen(int value, int atDpi) { return MulDiv(value, LAYOUT_DPI, atDpi); }

  TGadget AddGadget(TKind kind, const wchar_t* windowClass, const Text& text, DWORD style, DWORD exStyle, int x,
                    int y, int width, int height, TGadget window);
  void OnCommand(TGadget window, WORD controlId, WORD code);
  void OnDpiChanged(TGadget window, int newDpi, const RECT& suggested);
  LRESULT DefaultButtonId(TGadget window) const;
};

namespace {

// The button when a key or click may press it (visible and enabled), else none.
TItem* Pressable(TWin32BackendState* state, TGadget id) {
  TItem* button = state->FindKind(id, TKind::Button);
  return button && IsWindowVisible(button->hwnd) && IsWindowEnabled(button->hwnd) ? button : nullptr;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<TWin32BackendState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  const TGadget id = state ? state->IdOf(hwnd) : 0;
  TItem* window = id ? state->Find(id) : nullptr;
  if (!window) return DefWindowProcW(hwnd, message, wParam, lParam);
  switch (message) {
    case WM_CLOSE:
      // The window stays; the launcher decides what a close means.
      state->Post({EVENT_CLOSE_WINDOW, 0, id});
      return 0;
    case WM_COMMAND:
      state->OnCommand(id, LOWORD(wParam), HIWORD(wParam));
      return 0;
    case DM_GETDEFID:
      return state->DefaultButtonId(id);
    case WM_DPICHANGED:
      state->OnDpiChanged(id, LOWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus && IsChild(hwnd, focus)) window->lastFocus = focus;
      }
      break;
    case WM_SETFOCUS:
      if (window->lastFocus && IsChild(hwnd, window->lastFocus) && IsWindowVisible(window->lastFocus)) {
        SetFocus(window->lastFocus);
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Mode 4: the panel's width decides the scale, in both directions; the
// picture is centred vertically (and clipped by the panel).
void PaintPanel(HWND hwnd, const TItem& panel) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  RECT client;
  GetClientRect(hwnd, &client);
  const TDib& dib = panel.picture;
  const int pictureWidth = dib.info.bmiHeader.biWidth;
  const int pictureHeight = -dib.info.bmiHeader.biHeight;
  if (dib.bits.empty() || pictureWidth <= 0 || client.right <= 0) {
    FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
    EndPaint(hwnd, &paint);
    return;
  }
  const int width = client.right;
  const int height = static_cast<int>(std::lround(static_cast<double>(pictureHeight) * width / pictureWidth));
  const int top = (client.bottom - height) / 2;
  // Only the bands the picture leaves free get the background: no flicker.
  const RECT above{0, 0, width, top};
  const RECT below{0, top + height, width, client.bottom};
  if (above.bottom > 0) FillRect(dc, &above, GetSysColorBrush(COLOR_BTNFACE));
  if (below.top < below.bottom) FillRect(dc, &below, GetSysColorBrush(COLOR_BTNFACE));
  // At its own size the picture is copied pixel for pixel; scaled (on a
  // screen of higher resolution), it is smoothed.
  if (width == pictureWidth) {
    SetStretchBltMode(dc, COLORONCOLOR);
  } else {
    SetStretchBltMode(dc, HALFTONE);
    SetBrushOrgEx(dc, 0, 0, nullptr);
  }
  StretchDIBits(dc, 0, top, width, height, 0, 0, pictureWidth, pictureHeight, dib.bits.data(), &dib.info,
                DIB_RGB_COLORS, SRCCOPY);
  EndPaint(hwnd, &paint);
}

LRESULT CALLBACK PanelProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* panel = reinterpret_cast<const TItem*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // painted whole in WM_PAINT
    case WM_PAINT:
      if (panel) {
        PaintPanel(hwnd, *panel);
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The hidden window: runs the calls of other threads and counts timer ticks.
LRESULT CALLBACK CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<TWin32BackendState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_RUN_CALL) {
    auto* call = reinterpret_cast<TCall*>(lParam);
    call->function();
    // Notify under the lock: the caller's frame holding `call` may end as
    // soon as the lock is released.
    std::lock_guard lock(call->mutex);
    call->finished = true;
    call->done.notify_one();
    return 0;
  }
  if (message == WM_TIMER && state) {
    auto it = state->timerTicks.find(static_cast<TGadget>(wParam));
    if (it != state->timerTicks.end()) state->Post({EVENT_TIMER, ++it->second, it->first});
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The desktop's message font, as dialogs use it. The system gives it at the
// resolution the session started with; another monitor's is reached by
// scaling its height. Null when the system gives none.
HFONT CreateMessageFont(int dpi, int systemDpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) return nullptr;
  metrics.lfMessageFont.lfHeight = MulDiv(metrics.lfMessageFont.lfHeight, dpi, systemDpi);
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

// Where a window of that size (screen pixels) starts, centred on the work area.
void CentreOnWorkArea(int width, int height, int& x, int& y) {
  RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  x = CentredStart(area.left, area.right - area.left, width);
  y = CentredStart(area.top, area.bottom - area.top, height);
}

// How a label (a static control with SS_LEFT, SS_NOPREFIX and SS_EDITCONTROL)
// draws its text.
constexpr UINT LABEL_TEXT_FORMAT = DT_LEFT | DT_EXPANDTABS | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL;

// The screen's resolution: of the primary monitor, where the windows appear
// centred, as the system had it when the session began.
int ScreenDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : LAYOUT_DPI;
}

bool RegisterClasses(HINSTANCE instance) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The program's icon, in the title bars and on the taskbar (none in a
  // program without it: the system's default).
  windowClass.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(ONDARO_ICON_RESOURCE), IMAGE_ICON,
                                                    GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  windowClass.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(ONDARO_ICON_RESOURCE), IMAGE_ICON,
                                                      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = WINDOW_CLASS;
  if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

  WNDCLASSEXW panelClass{};
  panelClass.cbSize = sizeof(panelClass);
  panelClass.style = CS_HREDRAW | CS_VREDRAW;
  panelClass.lpfnWndProc = PanelProc;
  panelClass.hInstance = instance;
  panelClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  panelClass.lpszClassName = PANEL_CLASS;
  if (!RegisterClassExW(&panelClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

  WNDCLASSEXW callClass{};
  callClass.cbSize = sizeof(callClass);
  callClass.lpfnWndProc = CallProc;
  callClass.hInstance = instance;
  callClass.lpszClassName = CALL_CLASS;
  return RegisterClassExW(&callClass) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

TDib DibOf(const TPicture& picture) {
  TDib dib;
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgb.size() < static_cast<std::size_t>(picture.width) * picture.height * 3) {
    return dib;
  }
  BITMAPINFOHEADER& header = dib.info.bmiHeader;
  header.biSize = sizeof(header);
  header.biWidth = picture.width;
  header.biHeight = -picture.height;  // rows top to bottom, as the picture has them
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * 3;
  const std::size_t stride = (rowBytes + 3) & ~std::size_t{3};
  dib.bits.assign(stride * picture.height, 0);
  for (int y = 0; y < picture.height; ++y) {
    const unsigned char* from = picture.rgb.data() + y * rowBytes;
    unsigned char* to = dib.bits.data() + y * stride;
    for (int x = 0; x < picture.width; ++x) {  // DIB pixels are blue, green, red
      to[3 * x] = from[3 * x + 2];
      to[3 * x + 1] = from[3 * x + 1];
      to[3 * x + 2] = from[3 * x];
    }
  }
  return dib;
}

// A message box wraps its text at blanks only, and widens itself for a word
// that does not fit (a long library name or path). Such a word gets line
// breaks, so that no line is wider than half the work area and the box stays
// on the screen. The font is the message font, which message boxes use too.
Text BreakLongWords(const Text& text, HFONT font) {
  RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  const int maxWidth = std::max(1L, (area.right - area.left) / 2);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ oldFont = SelectObject(dc, font);
  Text result;
  result.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t blank = text.find_first_of(u" \t\r\n", start);
    const std::size_t end = blank == Text::npos ? text.size() : blank;
    // The word, in pieces that each fit a line.
    std::size_t piece = start;
    while (piece < end) {
      int fit = 0;
      SIZE size{};
      GetTextExtentExPointW(dc, reinterpret_cast<const wchar_t*>(text.data() + piece), static_cast<int>(end - piece),
                            maxWidth, &fit, nullptr, &size);
      std::size_t count = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(fit, 0)), 1, end - piece);
      // A surrogate pair stays whole.
      if (piece + count < end && text[piece + count] >= 0xDC00 && text[piece + count] <= 0xDFFF) {
        count = count > 1 ? count - 1 : count + 1;
      }
      if (piece > start) result += u'\n';
      result.append(text, piece, count);
      piece += count;
    }
    if (end < text.size()) result += text[end];
    start = end + 1;
  }
  SelectObject(dc, oldFont);
  DeleteDC(dc);
  return result;
}

}  // namespace

TGadget TWin32BackendState::AddGadget(TKind kind, const wchar_t* windowClass, const Text& text, DWORD style,
                                      DWORD exStyle, int x, int y, int width, int height, TGadget window) {
  TItem* parent = FindKind(window, TKind::Window);
  if (!parent) return 0;
  const int atDpi = parent->dpi;
  const HFONT parentFont = parent->font;
  const HWND parentHwnd = parent->hwnd;
  const TGadget id = nextId++;
  TItem& item = items[id];
  item.kind = kind;
  item.window = window;
  item.layout = RECT{x, y, width, height};
  // A panel finds its picture through the item, whose place in the map stays.
  const auto controlId = reinterpret_cast<HMENU>(static_cast<INT_PTR>(CONTROL_ID_BASE + id));
  item.hwnd = CreateWindowExW(exStyle, windowClass, Wide(text), WS_CHILD | WS_VISIBLE | style, ToScreen(x, atDpi),
                              ToScreen(y, atDpi), ToScreen(width, atDpi), ToScreen(height, atDpi), parentHwnd,
                              controlId, instance, kind == TKind::Panel ? &item : nullptr);
  if (!item.hwnd) {
    items.erase(id);
    return 0;
  }
  SendMessageW(item.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(parentFont), FALSE);
  return id;
}

// The window went to a monitor of another resolution (PerMonitorV2): it
// takes the size and place the system suggests, its gadgets are laid out
// again at the new scale, and their font is made anew for it, so nothing is
// cut off or stretched.
void TWin32BackendState::OnDpiChanged(TGadget window, int newDpi, const RECT& suggested) {
  TItem& item = items.at(window);
  if (newDpi <= 0) return;
  item.dpi = newDpi;
  SetWindowPos(item.hwnd, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  const HFONT oldFont = item.ownFont ? item.font : nullptr;
  HFONT newFont = newDpi == dpi ? nullptr : CreateMessageFont(newDpi, dpi);
  item.ownFont = newFont != nullptr;
  item.font = newFont ? newFont : font;
  for (const auto& [id, gadget] : items) {
    if (gadget.window != window) continue;
    const RECT& at = gadget.layout;
    MoveWindow(gadget.hwnd, ToScreen(at.left, newDpi), ToScreen(at.top, newDpi), ToScreen(at.right, newDpi),
               ToScreen(at.bottom, newDpi), TRUE);
    SendMessageW(gadget.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(item.font), TRUE);
  }
  if (oldFont) DeleteObject(oldFont);
  InvalidateRect(item.hwnd, nullptr, TRUE);
}

void TWin32BackendState::OnCommand(TGadget window, WORD controlId, WORD code) {
  // The dialog keys: Return sends the default button's id (or IDOK without
  // one), Escape sends IDCANCEL.
  if (controlId == IDCANCEL) {
    const TGadget cancel = items[window].cancelButton;
    if (Pressable(this, cancel)) Post({EVENT_GADGET, 0, cancel});
    return;
  }
  if (controlId < CONTROL_ID_BASE) return;
  const TGadget id = controlId - CONTROL_ID_BASE;
  TItem* item = Find(id);
  if (!item || item->window != window) return;
  if (item->kind == TKind::Button && code == BN_CLICKED && Pressable(this, id)) Post({EVENT_GADGET, 0, id});
  if (item->kind == TKind::TextField && code == EN_CHANGE && !settingText) Post({EVENT_GADGET, 0, id});
}

// Return presses the focused button, else the default one.
LRESULT TWin32BackendState::DefaultButtonId(TGadget window) const {
  HWND focus = GetFocus();
  TGadget button = items.at(window).defaultButton;
  for (const auto& [id, item] : items) {
    if (item.kind == TKind::Button && item.hwnd == focus && item.window == window) button = id;
  }
  return button ? MAKELRESULT(CONTROL_ID_BASE + button, DC_HASDEFID) : 0;
}

TWin32Backend::TWin32Backend() : _impl(std::make_unique<TWin32BackendState>()) {}

TWin32Backend::~TWin32Backend() = default;

bool TWin32Backend::Init() {
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  _impl->instance = GetModuleHandleW(nullptr);
  if (!RegisterClasses(_impl->instance)) return false;
  _impl->callWindow = CreateWindowExW(0, CALL_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, _impl->instance,
                                      _impl.get());
  if (!_impl->callWindow) return false;
  _impl->dpi = ScreenDpi();
  _impl->font = CreateMessageFont(_impl->dpi, _impl->dpi);
  if (!_impl->font) _impl->font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  _impl->mainThread = std::this_thread::get_id();
  _impl->initialised = true;
  return true;
}

void TWin32Backend::RunOnMainThread(const std::function<void()>& function) {
  if (!_impl->initialised || std::this_thread::get_id() == _impl->mainThread) {
    function();
    return;
  }
  TCall call(function);
  // Posted, not sent: the main thread runs it from its own message loop,
  // or from the loop of a message box it shows meanwhile. A full message
  // queue leaves the call undone rather than waiting for ever.
  if (!PostMessageW(_impl->callWindow, WM_RUN_CALL, 0, reinterpret_cast<LPARAM>(&call))) return;
  std::unique_lock lock(call.mutex);
  call.done.wait(lock, [&] { return call.finished; });
}

HWND__* TWin32Backend::NativeWindow(TGadget gadget) const {
  TItem* item = _impl->Find(gadget);
  return item ? item->hwnd : nullptr;
}

void TWin32Backend::MessageBox(const Text& text) {
  // Kept above other windows, and brought to the front even when a worker
  // shows it. On the main thread it is task-modal: the thread's windows take
  // no input meanwhile (a worker has no windows to disable).
  UINT type = MB_OK | MB_ICONINFORMATION | MB_TOPMOST | MB_SETFOREGROUND;
  if (_impl->initialised && std::this_thread::get_id() == _impl->mainThread) type |= MB_TASKMODAL;
  // Set once by Init, before any other thread calls.
  HFONT font = _impl->font ? _impl->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  const Text title = GetApplicationTitle();
  MessageBoxW(nullptr, Wide(BreakLongWords(text, font)), Wide(title), type);
}

TGadget TWin32Backend::CreateWindow(const Text& title, int x, int y, int width, int height, int style) {
  TGadget id = 0;
  RunOnMainThread([&] {
    // A title bar with a close box and no sizing frame, or no frame at all.
    const DWORD frame = style & WINDOW_TITLEBAR ? WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU : WS_POPUP;
    width = _impl->ToScreen(width);
    height = _impl->ToScreen(height);
    x = _impl->ToScreen(x);
    y = _impl->ToScreen(y);
    if (style & WINDOW_CENTERED) CentreOnWorkArea(width, height, x, y);
    id = _impl->nextId++;
    TItem& item = _impl->items[id];
    item.kind = TKind::Window;
    item.style = style;
    item.dpi = _impl->dpi;
    item.font = _impl->font;
    // Tab and the dialog keys also reach the controls of child windows.
    item.hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, WINDOW_CLASS, Wide(title), frame, x, y, width, height, nullptr,
                                nullptr, _impl->instance, _impl.get());
    if (!item.hwnd) {
      _impl->items.erase(id);
      id = 0;
      return;
    }
    ShowWindow(item.hwnd, SW_SHOW);
    UpdateWindow(item.hwnd);
  });
  return id;
}

TGadget TWin32Backend::CreateLabel(const Text& text, int x, int y, int width, int height, TGadget window, int) {
  TGadget id = 0;
  RunOnMainThread([&] {
    // Wrapped at word boundaries, a word too long for a line broken inside;
    // "&" is shown as it is. A label is no tab stop: Tab goes from field to field.
    id = _impl->AddGadget(TKind::Label, WC_STATICW, text, SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL, 0, x, y, width,
                          height, window);
  });
  return id;
}

TGadget TWin32Backend::CreateTextField(int x, int y, int width, int height, TGadget window, int) {
  TGadget id = 0;
  RunOnMainThread([&] {
    id = _impl->AddGadget(TKind::TextField, WC_EDITW, u"", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, x, y,
                          width, height, window);
  });
  return id;
}

TGadget TWin32Backend::CreateButton(const Text& text, int x, int y, int width, int height, TGadget window,
                                    int kind) {
  TGadget id = 0;
  RunOnMainThread([&] {
    const DWORD look = kind == BUTTON_DEFAULT ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
    id = _impl->AddGadget(TKind::Button, WC_BUTTONW, text, WS_TABSTOP | look, 0, x, y, width, height, window);
    if (!id) return;
    TItem* parent = _impl->Find(window);
    if (kind == BUTTON_DEFAULT) parent->defaultButton = id;
    if (kind == BUTTON_CANCEL) parent->cancelButton = id;
  });
  return id;
}

TGadget TWin32Backend::CreatePanel(int x, int y, int width, int height, TGadget window, int, const Text& text) {
  TGadget id = 0;
  RunOnMainThread([&] {
    id = _impl->AddGadget(TKind::Panel, PANEL_CLASS, u"", 0, 0, x, y, width, height, window);
    if (id) _impl->items[id].panelText = text;
  });
  return id;
}

// PICTURE_FIT_WIDTH is the only mode there is.
void TWin32Backend::SetPicture(TGadget panel, const TPicture& picture, int) {
  RunOnMainThread([&] {
    TItem* item = _impl->FindKind(panel, TKind::Panel);
    if (!item) return;
    item->picture = DibOf(picture);
    InvalidateRect(item->hwnd, nullptr, FALSE);
  });
}

TGadget TWin32Backend::CreateProgressBar(int x, int y, int width, int height, TGadget window, int) {
  TGadget id = 0;
  RunOnMainThread([&] {
    id = _impl->AddGadget(TKind::ProgressBar, PROGRESS_CLASSW, u"", PBS_SMOOTH, 0, x, y, width, height, window);
    if (id) SendMessageW(_impl->items[id].hwnd, PBM_SETRANGE32, 0, 100);
  });
  return id;
}

void TWin32Backend::SetProgressValue(TGadget bar, float value) {
  RunOnMainThread([&] {
    if (TItem* item = _impl->FindKind(bar, TKind::ProgressBar)) {
      SendMessageW(item->hwnd, PBM_SETPOS, ProgressPercent(value), 0);
    }
  });
}

void TWin32Backend::SetProgressColor(TGadget bar, int red, int green, int blue) {
  RunOnMainThread([&] {
    TItem* item = _impl->FindKind(bar, TKind::ProgressBar);
    if (!item) return;
    // A blank theme name matches no theme: the bar is drawn unthemed.
    SetWindowTheme(item->hwnd, L" ", L" ");
    SendMessageW(item->hwnd, PBM_SETBARCOLOR, 0,
                 RGB(std::clamp(red, 0, 255), std::clamp(green, 0, 255), std::clamp(blue, 0, 255)));
  });
}

int TWin32Backend::ClientWidth(TGadget window) {
  int width = 0;
  RunOnMainThread([&] {
    RECT client{};
    if (TItem* item = _impl->FindKind(window, TKind::Window); item && GetClientRect(item->hwnd, &client)) {
      width = _impl->FromScreen(client.right, item->dpi);
    }
  });
  return width;
}

int TWin32Backend::ClientHeight(TGadget window) {
  int height = 0;
  RunOnMainThread([&] {
    RECT client{};
    if (TItem* item = _impl->FindKind(window, TKind::Window); item && GetClientRect(item->hwnd, &client)) {
      height = _impl->FromScreen(client.bottom, item->dpi);
    }
  });
  return height;
}

// Measured in the font that new windows' gadgets get, at the session's
// resolution, with the label's own way of drawing.
int TWin32Backend::TextHeight(const Text& text, int width) {
  int height = 0;
  RunOnMainThread([&] {
    HFONT font = _impl->font ? _impl->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return;
    HGDIOBJ oldFont = SelectObject(dc, font);
    RECT bounds{0, 0, _impl->ToScreen(std::max(width, 1)), 0};
    // An empty text still takes a line, as a label's height would.
    const Text measured = text.empty() ? Text(u" ") : text;
    DrawTextW(dc, Wide(measured), static_cast<int>(measured.size()), &bounds, LABEL_TEXT_FORMAT | DT_CALCRECT);
    SelectObject(dc, oldFont);
    DeleteDC(dc);
    // Back to layout pixels, rounded up: a part pixel cut off is a cut line.
    height = MulDiv(bounds.bottom, LAYOUT_DPI, _impl->dpi);
    if (_impl->ToScreen(height) < bounds.bottom) ++height;
  });
  return height;
}

void TWin32Backend::SetGeometry(TGadget gadget, int x, int y, int width, int height) {
  RunOnMainThread([&] {
    TItem* item = _impl->Find(gadget);
    if (!item) return;
    if (item->kind != TKind::Window) {
      const TItem* parent = _impl->FindKind(item->window, TKind::Window);
      if (!parent) return;
      item->layout = RECT{x, y, width, height};
      MoveWindow(item->hwnd, _impl->ToScreen(x, parent->dpi), _impl->ToScreen(y, parent->dpi),
                 _impl->ToScreen(width, parent->dpi), _impl->ToScreen(height, parent->dpi), TRUE);
      return;
    }
    const int screenWidth = _impl->ToScreen(width, item->dpi);
    const int screenHeight = _impl->ToScreen(height, item->dpi);
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE;
    int left = 0;
    int top = 0;
    if (item->style & WINDOW_CENTERED) {
      CentreOnWorkArea(screenWidth, screenHeight, left, top);
      flags &= ~SWP_NOMOVE;
    }
    SetWindowPos(item->hwnd, nullptr, left, top, screenWidth, screenHeight, flags);
  });
}

void TWin32Backend::SetText(TGadget gadget, const Text& text) {
  RunOnMainThread([&] {
    TItem* item = _impl->Find(gadget);
    if (!item) return;
    switch (item->kind) {
      case TKind::Panel: item->panelText = text; break;
      case TKind::ProgressBar: break;
      case TKind::TextField:
        _impl->settingText = true;
        SetWindowTextW(item->hwnd, Wide(text));
        _impl->settingText = false;
        break;
      default: SetWindowTextW(item->hwnd, Wide(text)); break;
    }
  });
}

Text TWin32Backend::GetText(TGadget gadget) {
  Text text;
  RunOnMainThread([&] {
    TItem* item = _impl->Find(gadget);
    if (!item || item->kind == TKind::ProgressBar) return;
    text = item->kind == TKind::Panel ? item->panelText : WindowText(item->hwnd);
  });
  return text;
}

void TWin32Backend::Activate(TGadget gadget) {
  RunOnMainThread([&] {
    TItem* item = _impl->Find(gadget);
    if (!item) return;
    if (item->kind == TKind::Window) {
      SetForegroundWindow(item->hwnd);
      return;
    }
    SetFocus(item->hwnd);
    if (TItem* window = _impl->Find(item->window)) window->lastFocus = item->hwnd;
    if (item->kind == TKind::TextField) SendMessageW(item->hwnd, EM_SETSEL, 0, -1);
  });
}

void TWin32Backend::Hide(TGadget gadget) {
  RunOnMainThread([&] {
    if (TItem* item = _impl->Find(gadget)) ShowWindow(item->hwnd, SW_HIDE);
  });
}

TEvent TWin32Backend::WaitEvent() {
  for (;;) {
    if (auto event = _impl->queue.TryTake()) return *event;
    MSG message;
    if (GetMessageW(&message, nullptr, 0, 0) <= 0) continue;  // a stray WM_QUIT ends nothing here
    // Keys for one of our windows go through the dialog manager first.
    HWND root = message.hwnd ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
    if (root && _impl->IdOf(root) && IsDialogMessageW(root, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

TGadget TWin32Backend::CreateTimer(double frequencyHz) {
  TGadget id = 0;
  RunOnMainThread([&] {
    if (!(frequencyHz > 0)) return;
    const auto interval = static_cast<UINT>(std::max(1.0, std::round(1000.0 / frequencyHz)));
    id = _impl->nextId++;
    if (!SetTimer(_impl->callWindow, static_cast<UINT_PTR>(id), interval, nullptr)) {
      id = 0;
      return;
    }
    _impl->timerTicks[id] = 0;
  });
  return id;
}

void TWin32Backend::StopTimer(TGadget timer) {
  RunOnMainThread([&] {
    if (_impl->timerTicks.erase(timer) == 0) return;
    KillTimer(_impl->callWindow, static_cast<UINT_PTR>(timer));
  });
}

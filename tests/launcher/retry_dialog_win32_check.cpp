// The retry dialog drawn by the Win32 backend under Wine on a virtual
// display, at the screen's resolution, for a short host, a hyphenated one
// and the longest there is: each label's control must hold its text's whole
// extent, measured as the control draws it in its own font at its real
// width, and the text's last line must be drawn inside the control. A
// screenshot of each dialog's client area goes to the artifacts (BMP).
//
//   retry_dialog_win32_check.exe <artifacts folder>
//
// Prints one line per check and exits with 1 when any failed.

#ifndef UNICODE
#define UNICODE
#endif
// The launcher's code keeps Win32's window calls out; this check needs them.
#undef NOUSER
#include <windows.h>
// The toolkit's operations carry these names; Win32's macros must not rename them.
#undef CreateWindow
#undef MessageBox

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gui/win32_backend.h"
#include "launcher/pipeline/retry_dialog.h"
#include "platform/app_title.h"
#include "tests/launcher/retry_dialog_cases.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

TWin32Backend win32;
int failures = 0;
int dpi = 96;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// Lets the windows paint what is pending.
void Settle() {
  const auto end = TClock::now() + 300ms;
  while (TClock::now() < end) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(10);
  }
}

// The client area as drawn, 0x00RRGGBB, rows top to bottom.
struct TCapture {
  int width = 0;
  int height = 0;
  std::vector<unsigned int> pixels;

  bool IsInk(int x, int y) const {
    const unsigned int p = pixels[static_cast<std::size_t>(y) * width + x];
    return (p >> 16 & 0xFF) + (p >> 8 & 0xFF) + (p & 0xFF) < 3 * 128;
  }
};

TCapture CaptureClient(HWND hwnd) {
  TCapture capture;
  RECT client{};
  GetClientRect(hwnd, &client);
  capture.width = client.right;
  capture.height = client.bottom;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = capture.width;
  info.bmiHeader.biHeight = -capture.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC dc = GetDC(hwnd);
  HDC memory = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, capture.width, capture.height, dc, 0, 0, SRCCOPY);
  GdiFlush();
  const auto* start = static_cast<const unsigned int*>(bits);
  capture.pixels.assign(start, start + static_cast<std::size_t>(capture.width) * capture.height);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(hwnd, dc);
  return capture;
}

bool SaveBmp(const TCapture& capture, const std::string& path) {
  // Opaque: the capture's fourth byte is 0, which viewers take for transparent.
  std::vector<unsigned int> opaque = capture.pixels;
  for (unsigned int& pixel : opaque) pixel |= 0xFF000000u;
  const DWORD pixelBytes = static_cast<DWORD>(opaque.size() * 4);
  BITMAPFILEHEADER file{};
  BITMAPINFOHEADER header{};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof(file) + sizeof(header);
  file.bfSize = file.bfOffBits + pixelBytes;
  header.biSize = sizeof(header);
  header.biWidth = capture.width;
  header.biHeight = -capture.height;
  header.biPlanes = 1;
  header.biBitCount = 32;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof(file));
  out.write(reinterpret_cast<const char*>(&header), sizeof(header));
  out.write(reinterpret_cast<const char*>(opaque.data()), pixelBytes);
  return static_cast<bool>(out);
}

// The lowest row of the rectangle that holds a dark pixel; -1 for none.
int LowestInk(const TCapture& capture, const RECT& area) {
  for (int y = area.bottom - 1; y >= area.top; --y) {
    for (int x = area.left; x < area.right; ++x) {
      if (capture.IsInk(x, y)) return y;
    }
  }
  return -1;
}

void CheckLabel(HWND window, const TCapture& capture, TGadget id, const std::string& name) {
  HWND label = win32.NativeWindow(id);
  RECT box{};
  GetWindowRect(label, &box);
  MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&box), 2);
  const int boxWidth = box.right - box.left;
  const int boxHeight = box.bottom - box.top;
  const int length = GetWindowTextLengthW(label);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  GetWindowTextW(label, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(length));
  HDC dc = GetDC(label);
  HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(label, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  RECT extent{0, 0, boxWidth, 0};
  DrawTextW(dc, text.c_str(), length, &extent,
            DT_CALCRECT | DT_LEFT | DT_EXPANDTABS | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
  SelectObject(dc, oldFont);
  ReleaseDC(label, dc);
  const int lines = metrics.tmHeight > 0 ? extent.bottom / metrics.tmHeight : 0;
  Check(extent.bottom <= boxHeight && extent.right <= boxWidth,
        name + ": " + std::to_string(lines) + " lines, text " + std::to_string(extent.right) + "x" +
            std::to_string(extent.bottom) + " within the box " + std::to_string(boxWidth) + "x" +
            std::to_string(boxHeight));
  if (length == 0) return;
  // The last line's ink lies in its band, inside the control.
  const int lastLineTop = box.top + extent.bottom - metrics.tmHeight;
  const int lowest = LowestInk(capture, box);
  Check(lowest >= lastLineTop && lowest < box.bottom,
        name + ": the last line is drawn (ink down to row " + std::to_string(lowest - box.top) + " of " +
            std::to_string(boxHeight) + ")");
}

void CheckCase(const TRetryDialogCase& c, const std::string& artifacts) {
  TRetryDialog dialog = OpenRetryDialog(c.status, c.error);
  Settle();
  HWND window = win32.NativeWindow(dialog.window);
  const TCapture capture = CaptureClient(window);
  const std::string name = std::string(c.name) + " at " + std::to_string(dpi) + " dpi";
  const std::string path =
      artifacts + "/retry_dialog_win32_" + c.name + "_" + std::to_string(dpi) + "dpi.bmp";
  Check(SaveBmp(capture, path), "screenshot " + path);
  CheckLabel(window, capture, dialog.statusLabel, name + ", status");
  CheckLabel(window, capture, dialog.errorLabel, name + ", error");
  RECT button{};
  GetWindowRect(win32.NativeWindow(dialog.cancelButton), &button);
  MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&button), 2);
  Check(button.bottom <= capture.height, name + ": the button lies inside the window");
  win32.Hide(dialog.window);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: retry_dialog_win32_check.exe <artifacts folder>\n");
    return 2;
  }
  if (!win32.Init()) {
    std::printf("FAILED: Init\n");
    return 1;
  }
  SetGuiBackend(&win32);
  SetApplicationTitle(u"Ondaro");
  HDC screen = GetDC(nullptr);
  dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  for (const TRetryDialogCase& c : RetryDialogCases()) CheckCase(c, argv[1]);
  std::printf("%d failed\n", failures);
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}

#pragma once
// The GUI backend of the Windows program: Win32 windows and common controls.
//
// Every operation may be called from any thread. A call from a thread other
// than the one that called Init is carried over to that (main) thread, which
// runs it while it waits for events, and the caller waits until it is done.
// Calls on the main thread run directly. Message boxes are the exception:
// each runs its own modal loop on the calling thread, so a worker's box
// blocks only the worker while the main thread keeps handling its windows.
//
// Positions and sizes are pixels at 96 dots per inch, as the launcher gives
// them; on a screen of higher resolution the backend scales them, and the
// text comes in the desktop's message font at that resolution. The program
// is DPI-aware, so Windows does not stretch its windows as bitmaps.
//
// This header leaves out <windows.h>: its CreateWindow and MessageBox macros
// would rename the toolkit's operations.

#include <functional>
#include <memory>

#include "gui/toolkit.h"

struct HWND__;
struct TWin32BackendState;

class TWin32Backend final : public TGuiBackend {
 public:
  TWin32Backend();
  ~TWin32Backend() override;

  // Registers the window classes and creates the hidden window that carries
  // calls between threads; false when that fails. The calling thread becomes
  // the main thread: the one that waits for events.
  bool Init();

  // Runs the function on the main thread and returns when it is done.
  void RunOnMainThread(const std::function<void()>& function);

  // The window handle of a window or gadget, null when unknown. For tests
  // that inspect the real geometry.
  HWND__* NativeWindow(TGadget gadget) const;

  void MessageBox(const Text& text) override;
  TGadget CreateWindow(const Text& title, int x, int y, int width, int height, int style) override;
  TGadget CreateLabel(const Text& text, int x, int y, int width, int height, TGadget window,
                      int style) override;
  TGadget CreateTextField(int x, int y, int width, int height, TGadget window, int style) override;
  TGadget CreateButton(const Text& text, int x, int y, int width, int height, TGadget window,
                       int kind) override;
  TGadget CreatePanel(int x, int y, int width, int height, TGadget window, int style,
                      const Text& text) override;
  void SetPicture(TGadget panel, const TPicture& picture, int mode) override;
  TGadget CreateProgressBar(int x, int y, int width, int height, TGadget window, int style) override;
  void SetProgressValue(TGadget bar, float value) override;
  // Visual styles draw a themed bar in the theme's colour and ignore the one
  // asked for, so a bar given a colour is drawn unthemed (classic, smooth).
  void SetProgressColor(TGadget bar, int red, int green, int blue) override;
  int ClientWidth(TGadget window) override;
  int ClientHeight(TGadget window) override;
  int TextHeight(const Text& text, int width) override;
  void SetGeometry(TGadget gadget, int x, int y, int width, int height) override;
  void SetText(TGadget gadget, const Text& text) override;
  Text GetText(TGadget gadget) override;
  void Activate(TGadget gadget) override;
  void Hide(TGadget gadget) override;
  // Main thread only: handles window messages, with the dialog keys (Tab,
  // Return for the default button, Escape for the Cancel button), until an
  // event is queued.
  TEvent WaitEvent() override;
  TGadget CreateTimer(double frequencyHz) override;
  void StopTimer(TGadget timer) override;

 private:
  std::unique_ptr<TWin32BackendState> _impl;
};

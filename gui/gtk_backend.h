#pragma once
// The GUI backend of the program: GTK 3 on the desktop's display.
//
// Every operation may be called from any thread. A call from a thread other
// than the one that called Init is carried over to that (main) thread, which
// runs it while it waits for events, and the caller waits until it is done;
// a message box called from another thread therefore returns once the user
// has closed it. Calls on the main thread run directly.

#include <functional>
#include <memory>

#include "gui/toolkit.h"

typedef struct _GtkWidget GtkWidget;
struct TGtkBackendState;

class TGtkBackend final : public TGuiBackend {
 public:
  TGtkBackend();
  ~TGtkBackend() override;

  // Opens the display; false when there is none. The calling thread becomes
  // the main thread: the one that waits for events.
  bool Init(int* argc, char*** argv);

  // Runs the function on the main thread and returns when it is done.
  void RunOnMainThread(const std::function<void()>& function);

  // The GTK widget of a window (its GtkWindow) or gadget, null when unknown.
  // For tests that inspect the real geometry; main thread only.
  GtkWidget* NativeWidget(TGadget gadget) const;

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
  void SetProgressColor(TGadget bar, int red, int green, int blue) override;
  int ClientWidth(TGadget window) override;
  int ClientHeight(TGadget window) override;
  int TextHeight(const Text& text, int width) override;
  void SetGeometry(TGadget gadget, int x, int y, int width, int height) override;
  void SetText(TGadget gadget, const Text& text) override;
  Text GetText(TGadget gadget) override;
  void Activate(TGadget gadget) override;
  void Hide(TGadget gadget) override;
  // Main thread only: runs GTK's main loop until an event is queued.
  TEvent WaitEvent() override;
  TGadget CreateTimer(double frequencyHz) override;
  void StopTimer(TGadget timer) override;

 private:
  std::unique_ptr<TGtkBackendState> _impl;
};

/*
 * Builds the retry window and keeps its gadgets in place as their texts change. Opening measures
 * both texts, stores the label heights in the dialog and derives the positions from them; later
 * updates measure again and lay everything out anew only when a label must grow. The stored
 * heights are the only layout state, so they must be set before a position is computed.
 */
#include "launcher/pipeline/retry_dialog.h"

#include <algorithm>

#include "launcher/constants.h"

namespace {

// The table's geometry, which holds while the texts fit.
constexpr int WINDOW_WIDTH = 300;
constexpr int WINDOW_HEIGHT = 190;
constexpr int LABEL_X = 10;
constexpr int LABEL_WIDTH = 270;
constexpr int STATUS_Y = 8;
constexpr int STATUS_HEIGHT = 35;
constexpr int ERROR_Y = 50;
constexpr int ERROR_HEIGHT = 65;
constexpr int BUTTON_X = 200;
constexpr int BUTTON_Y = 130;
constexpr int BUTTON_WIDTH = 80;
constexpr int BUTTON_HEIGHT = 24;

int HeightFor(const Text& text, int atLeast) { return std::max(atLeast, Gui().TextHeight(text, LABEL_WIDTH)); }

// What a label grew by moves everything below it down by as much.
int ErrorY(const TRetryDialog& dialog) { return ERROR_Y + dialog.statusHeight - STATUS_HEIGHT; }
// Adds the growth of both labels. With a status height of 50 and an error height of 80, each 15
// over its base, the error label starts at 65, the button at 160 and the window is 220 high.
int ButtonY(const TRetryDialog& dialog) {
  return BUTTON_Y + ErrorY(dialog) - ERROR_Y + dialog.errorHeight - ERROR_HEIGHT;
}
int WindowHeight(const TRetryDialog& dialog) { return WINDOW_HEIGHT + ButtonY(dialog) - BUTTON_Y; }

void LayOut(const TRetryDialog& dialog) {
  TGuiBackend& gui = Gui();
  gui.SetGeometry(dialog.window, 0, 0, WINDOW_WIDTH, WindowHeight(dialog));
  gui.SetGeometry(dialog.statusLabel, LABEL_X, STATUS_Y, LABEL_WIDTH, dialog.statusHeight);
  gui.SetGeometry(dialog.errorLabel, LABEL_X, ErrorY(dialog), LABEL_WIDTH, dialog.errorHeight);
  gui.SetGeometry(dialog.cancelButton, BUTTON_X, ButtonY(dialog), BUTTON_WIDTH, BUTTON_HEIGHT);
}

}  // namespace

TRetryDialog OpenRetryDialog(const Text& status, const Text& error) {
  TGuiBackend& gui = Gui();
  TRetryDialog dialog;
  // Measured first, so that the window opens at the size it needs.
  dialog.statusHeight = HeightFor(status, STATUS_HEIGHT);
  dialog.errorHeight = HeightFor(error, ERROR_HEIGHT);
  // Centred on the desktop, so its x and y are not used.
  dialog.window =
      gui.CreateWindow(APPLICATION_TITLE, 0, 0, WINDOW_WIDTH, WindowHeight(dialog), WINDOW_TITLEBAR | WINDOW_CENTERED);
  dialog.statusLabel = gui.CreateLabel(status, LABEL_X, STATUS_Y, LABEL_WIDTH, dialog.statusHeight, dialog.window, 0);
  dialog.errorLabel =
      gui.CreateLabel(error, LABEL_X, ErrorY(dialog), LABEL_WIDTH, dialog.errorHeight, dialog.window, 0);
  dialog.cancelButton =
      gui.CreateButton(u"Cancel", BUTTON_X, ButtonY(dialog), BUTTON_WIDTH, BUTTON_HEIGHT, dialog.window, BUTTON_CANCEL);
  return dialog;
}

void ShowStatus(TRetryDialog& dialog, const Text& text) {
  // The current height is passed as the minimum, so a shorter text keeps the label as it is and
  // causes no new layout.
  const int height = HeightFor(text, dialog.statusHeight);
  if (height != dialog.statusHeight) {
    dialog.statusHeight = height;
    LayOut(dialog);
  }
  Gui().SetText(dialog.statusLabel, text);
}

void ShowError(TRetryDialog& dialog, const Text& text) {
  const int height = HeightFor(text, dialog.errorHeight);
  if (height != dialog.errorHeight) {
    // Stored before LayOut, which reads it for the label, the button and the window; the text is
    // set afterwards, when its room is there.
    dialog.errorHeight = height;
    LayOut(dialog);
  }
  Gui().SetText(dialog.errorLabel, text);
}

#pragma once
// The retry dialog of the connection check: the "Ondaro" window with the
// status label, the error label and the "Cancel" button.
//
// It has its table's geometry (an outer size of 300 × 190) while its texts
// fit. A text that needs more lines than its label has (a long host name, a
// long error, a large font) makes that label taller, moves what lies below
// it down and makes the window taller by as much, so that every text is shown
// whole. A label never shrinks while the dialog is open: the dialog does not
// jump as the countdown's texts change.

#include "gui/toolkit.h"
#include "platform/text.h"

struct TRetryDialog {
  TGadget window = 0;
  TGadget statusLabel = 0;
  TGadget errorLabel = 0;
  TGadget cancelButton = 0;
  int statusHeight = 0;
  int errorHeight = 0;
};

// Centred on the desktop. No gadget gets the focus.
TRetryDialog OpenRetryDialog(const Text& status, const Text& error);
void ShowStatus(TRetryDialog& dialog, const Text& text);
void ShowError(TRetryDialog& dialog, const Text& text);

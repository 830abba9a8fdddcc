#include "launcher/pipeline/retry_dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/retry_dialog_cases.h"

namespace {

const Text SHORT_ERROR = u"Error: Couldn't connect to server";

class RetryDialogTest : public TLauncherTest {
 protected:
  TScriptedGadget Window() const { return gui.Gadget(dialog.window); }
  TScriptedGadget Status() const { return gui.Gadget(dialog.statusLabel); }
  TScriptedGadget Error() const { return gui.Gadget(dialog.errorLabel); }
  TScriptedGadget Button() const { return gui.Gadget(dialog.cancelButton); }

  // Each label holds its whole text, and the gadgets keep the table's gaps
  // between them and to the window's edge, whatever grew.
  void ExpectWholeTexts() {
    for (const TScriptedGadget& label : {Status(), Error()}) {
      EXPECT_GE(label.height, gui.TextHeight(label.text, label.width)) << ToUtf8(label.text);
      EXPECT_EQ(label.x, 10);
      EXPECT_EQ(label.width, 270);
    }
    EXPECT_EQ(Status().y, 8);
    EXPECT_EQ(Error().y, Status().y + Status().height + 7);
    EXPECT_EQ(Button().y, Error().y + Error().height + 15);
    EXPECT_EQ(Button().x, 200);
    EXPECT_EQ(Button().width, 80);
    EXPECT_EQ(Button().height, 24);
    EXPECT_EQ(Window().width, 300);
    EXPECT_EQ(ClientHeightFor(Window().height, Window().style), Button().y + Button().height + 8);
  }

  TRetryDialog dialog;
};

// Texts that fit keep the table's geometry; a longer one makes its label as
// tall as it needs, and the rest moves down by as much.
TEST_F(RetryDialogTest, EveryTextIsWholeAndTheTablesSizeHoldsWhereItFits) {
  const Text longError = u"Error: Could not resolve host: " + LongestHostName();
  struct TCase {
    const char* what;
    Text status;
    Text error;
    bool tableSize;
  };
  const std::vector<TCase> cases = {
      {"short host", CountdownText(u"127.0.0.1", u"8080", 60), SHORT_ERROR, true},
      {"hyphenated host", CountdownText(u"ondaro-updates.branch-office.example.com", u"65535", 57), SHORT_ERROR, false},
      {"longest host", CountdownText(LongestHostName(), u"65535", 60), SHORT_ERROR, false},
      {"longest host in the error", CountdownText(u"127.0.0.1", u"8080", 60), longError, false},
      {"longest host in both", CountdownText(LongestHostName(), u"8080", 60), longError, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    dialog = OpenRetryDialog(c.status, c.error);
    EXPECT_EQ(Status().text, c.status);
    EXPECT_EQ(Error().text, c.error);
    ExpectWholeTexts();
    EXPECT_EQ(Window().height == 190, c.tableSize);
    if (c.tableSize) {
      EXPECT_EQ(Status().height, 35);
      EXPECT_EQ(Error().height, 65);
      EXPECT_EQ(Button().y, 130);
    }
  }
}

// The texts change as the dialog counts and probes: a longer one lays the
// dialog out anew, a shorter one leaves it as it is.
TEST_F(RetryDialogTest, ALongerTextGrowsTheDialogAndAShorterOneLeavesIt) {
  dialog = OpenRetryDialog(CountdownText(u"127.0.0.1", u"8080", 60), SHORT_ERROR);
  ASSERT_EQ(Window().height, 190);

  const Text longError = u"Error: Could not resolve host: " + LongestHostName();
  ShowError(dialog, longError);
  EXPECT_EQ(Error().text, longError);
  ExpectWholeTexts();
  const int grown = Window().height;
  EXPECT_GT(grown, 190);

  ShowStatus(dialog, CountdownText(LongestHostName(), u"8080", 59));
  ExpectWholeTexts();
  const int grownMore = Window().height;
  EXPECT_GT(grownMore, grown);

  // "Connecting..." and an empty error are shorter: nothing moves.
  ShowStatus(dialog, u"Connecting to ondaro server...");
  ShowError(dialog, u"");
  EXPECT_EQ(Status().text, u"Connecting to ondaro server...");
  EXPECT_EQ(Error().text, u"");
  ExpectWholeTexts();
  EXPECT_EQ(Window().height, grownMore);
  EXPECT_EQ(gui.Windows().size(), 1u);
}

}  // namespace

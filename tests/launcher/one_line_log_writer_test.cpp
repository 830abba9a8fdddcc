#include "launcher/report/one_line_log_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/constants.h"
#include "logging/file_log_writer.h"
#include "tests/launcher/launcher_test_support.h"

namespace {

TEST(EscapeControlCharactersTest, EveryControlCharacterBecomesVisibleAndNothingElseChanges) {
  const struct {
    Text text;
    Text escaped;
  } cases[] = {
      {u"", u""},
      {u"Version: 1.1.0", u"Version: 1.1.0"},
      {u"<html>\r\n<body>\n", u"<html>\\r\\n<body>\\n"},
      {u"a\tb", u"a\\tb"},
      {Text(u"\0\x1b\x7f\x85\x9f", 5), u"\\x00\\x1B\\x7F\\x85\\x9F"},
      // Backslashes and characters beyond the controls stay: Windows paths
      // read as ever.
      {u"jre\\runtime-1 \u00a0\u00e9\u20ac\U0001F600", u"jre\\runtime-1 \u00a0\u00e9\u20ac\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    EXPECT_EQ(EscapeControlCharacters(c.text), c.escaped);
  }
}

using OneLineLogWriterTest = TLauncherTest;

// An HTML error page given as the version text: one record, one line, with
// its stamp; the wrapped writer's level and format hold.
TEST_F(OneLineLogWriterTest, AServerPageStaysOneRecordOnOneLine) {
  auto file = std::make_shared<TFileLogWriter>();
  file->SetFilename(LOG_FILE);
  auto writer = std::make_shared<TOneLineLogWriter>(file);
  writer->SetLevel(6);
  EXPECT_EQ(file->GetLevel(), 6);
  EXPECT_EQ(writer->GetLevel(), 6);
  TLogger& logger = TLogger::GetInstance();
  logger.AddWriter(writer);
  logger.LogInfo(u"Version: <html>\r\n<head><title>502 Bad Gateway</title></head>\r\n</html>\r\n");
  logger.LogDebug(u"not at level 6\n");
  logger.LogError(u"plain");
  logger.Close();
  EXPECT_EQ(LogLines(),
            (TLines{"Info: Version: <html>\\r\\n<head><title>502 Bad Gateway</title></head>\\r\\n</html>\\r\\n",
                    "Error: plain",
                    "Info: [Logger] Statistics:  Emergency:0  Alert:0  Critical:0  Error:1  Warning:0  Notice:0  "
                    "Info:1  Debug:1"}));
}

}  // namespace

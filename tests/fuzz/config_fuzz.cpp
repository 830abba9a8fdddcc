// The configuration reader.
//
// Mode byte bit 0 clear: the rest is config.xml as found on disk.
//   Holds: LoadConfig gives either no configuration after exactly the
//   invalid-file message box, or a configuration and no box; a parsed file
//   never carries entity declarations; nothing of the file beside it
//   (reachable as an external entity) gets into a value.
// Bit 0 set: the rest is a host and a port typed into the server dialog
//   (UTF-16 code units, separated by a NUL unit), saved with SaveConfig and
//   read back with LoadConfig.
//   Holds: the file reads back, with the typed texts wherever XML can hold
//   them (a character it cannot hold reads as U+FFFD; line ends read as XML
//   normalises them), "info" and no parameters.

#include <libxml/parser.h>

#include <filesystem>
#include <fstream>

#include "gui/scripted_backend.h"
#include "launcher/pipeline/config.h"
#include "launcher/constants.h"
#include "launcher/xml/xml.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/temp_folder.h"

namespace {

const std::string OUTSIDE_MARKER = "OUTSIDE-FILE-CONTENT-9d2e";
const Text INVALID_CONFIG_MESSAGE = u"Failed to read config.xml file. The file is not a valid XML file!";

void WriteConfigFile(std::string_view bytes) {
  std::ofstream out(ToUtf8(CONFIG_FILE), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool DeclaresEntities(const Text& path) {
  xmlDocPtr document = ParseXmlFile(path);
  if (!document) return false;
  bool declares = false;
  for (const xmlDtdPtr dtd : {document->intSubset, document->extSubset})
    declares = declares || (dtd && (dtd->entities || dtd->pentities));
  xmlFreeDoc(document);
  return declares;
}

void CheckFile(std::string_view bytes) {
  WriteConfigFile(bytes);
  TScriptedBackend gui;
  SetGuiBackend(&gui);
  const std::optional<TConfig> loaded = LoadConfig();
  SetGuiBackend(nullptr);

  const std::vector<Text> boxes = gui.MessageBoxes();
  if (!loaded) {
    Require(boxes == std::vector<Text>{INVALID_CONFIG_MESSAGE}, "no configuration without exactly its message box");
    return;
  }
  Require(boxes.empty(), "a configuration was read, yet a message box was shown");
  Require(!DeclaresEntities(CONFIG_FILE), "a file that declares entities was read");
  if (bytes.find(OUTSIDE_MARKER) != std::string_view::npos) return;
  const Text marker = FromBytes(OUTSIDE_MARKER);
  auto outside = [&](const Text& value) { return value.find(marker) != Text::npos; };
  Require(!outside(loaded->host) && !outside(loaded->port) && !outside(loaded->logger),
          "a value holds another file's content");
  for (const auto& [key, value] : loaded->params)
    Require(!outside(key) && !outside(value), "a parameter holds another file's content");
}

// What XML gives back for a typed text: characters it cannot hold become
// U+FFFD, a carriage return (alone or before a line feed) a line feed.
Text ExpectedReadBack(const Text& typed) {
  Text out;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const char16_t unit = typed[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < typed.size() && typed[i + 1] >= 0xDC00 && typed[i + 1] <= 0xDFFF) {
      out += unit;
      out += typed[++i];
    } else if (high || low || unit == 0xFFFE || unit == 0xFFFF ||
               (unit < 0x20 && unit != u'\t' && unit != u'\n' && unit != u'\r')) {
      out += u'\uFFFD';
    } else if (unit == u'\r') {
      out += u'\n';
      if (i + 1 < typed.size() && typed[i + 1] == u'\n') ++i;
    } else {
      out += unit;
    }
  }
  return out;
}

void CheckRoundTrip(std::string_view rest) {
  const Text typed = FromUtf16Bytes(rest);
  const std::size_t split = typed.find(u'\0');
  const Text host = typed.substr(0, split);
  const Text port = split == Text::npos ? Text() : typed.substr(split + 1);

  Require(SaveConfig(host, port) == 1, "SaveConfig could not write config.xml");
  TScriptedBackend gui;
  SetGuiBackend(&gui);
  const std::optional<TConfig> loaded = LoadConfig();
  SetGuiBackend(nullptr);
  Require(loaded.has_value(), "a saved file did not read back: host " + Quote(host) + ", port " + Quote(port));
  Require(loaded->host == ExpectedReadBack(host), "host " + Quote(host) + " read back as " + Quote(loaded->host));
  Require(loaded->port == ExpectedReadBack(port), "port " + Quote(port) + " read back as " + Quote(loaded->port));
  Require(loaded->logger == u"info" && loaded->params.empty(), "a saved file reads back other settings");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static TTempFolder folder;
  folder.WriteFile("outside.txt", OUTSIDE_MARKER);
  std::filesystem::current_path(folder.Path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TFuzzInput input = SplitMode(data, size);
  if (input.mode & 1) {
    CheckRoundTrip(input.rest);
  } else {
    CheckFile(input.rest);
  }
  return 0;
}

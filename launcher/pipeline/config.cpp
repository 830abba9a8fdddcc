#include "launcher/pipeline/config.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "gui/toolkit.h"
#include "launcher/constants.h"
#include "launcher/xml/xml.h"
#include "platform/filesystem.h"
#include "platform/program_exit.h"

namespace {

const Text INVALID_CONFIG_MESSAGE = u"Failed to read config.xml file. The file is not a valid XML file!";
const Text SERVER_DIALOG_PROMPT = u"Please enter the address and the port of the installed ondaro server:";
const Text DEFAULT_PORT = u"8080";

// Written in place of characters that XML cannot hold in any form.
constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Characters of XML 1.0 (tab, line feed, carriage return, and the rest minus
// surrogates and U+FFFE/U+FFFF).
bool IsXmlCharacter(char32_t code) {
  if (code < 0x20) return code == 0x09 || code == 0x0A || code == 0x0D;
  if (code >= 0xD800 && code <= 0xDFFF) return false;
  return code != 0xFFFE && code != 0xFFFF;
}

// The file is written one byte per character without an encoding
// declaration, so anything beyond ASCII and XML's markup characters goes in
// as a reference; the file then always parses back, to the typed text
// wherever XML can hold it.
std::string EscapeXmlText(const Text& value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char32_t code = value[i];
    if (IsHighSurrogate(value[i]) && i + 1 < value.size() && IsLowSurrogate(value[i + 1])) {
      code = 0x10000 + ((code - 0xD800) << 10) + (value[i + 1] - 0xDC00);
      ++i;
    }
    if (!IsXmlCharacter(code)) code = REPLACEMENT_CHARACTER;
    if (code == u'&') {
      out += "&amp;";
    } else if (code == u'<') {
      out += "&lt;";
    } else if (code == u'>') {
      out += "&gt;";
    } else if (code < 0x80) {
      out += static_cast<char>(code);
    } else {
      out += "&#" + std::to_string(static_cast<std::uint32_t>(code)) + ";";
    }
  }
  return out;
}

void ReadParams(xmlNodePtr params, TParams& into) {
  for (xmlNodePtr entry = params->children; entry; entry = entry->next) {
    if (entry->type != XML_ELEMENT_NODE) continue;
    // A later entry with the same key replaces the earlier one.
    into.insert_or_assign(GetAttributeText(entry, "name"), GetElementText(entry));
  }
}

bool IsElement(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name);
}

// The keys of every release-keys element, in order: an empty element before
// the one that holds the keys must not turn the release check off.
std::vector<Text> ReadReleaseKeys(xmlNodePtr root) {
  std::vector<Text> keys;
  for (xmlNodePtr list = root ? root->children : nullptr; list; list = list->next) {
    if (!IsElement(list, "release-keys")) continue;
    for (xmlNodePtr key = list->children; key; key = key->next) {
      if (IsElement(key, "key")) keys.push_back(GetElementText(key));
    }
  }
  return keys;
}

bool ReadSecure(xmlNodePtr root) {
  if (!FindChildElement(root, "secure")) return false;
  Text value = GetChildText(root, "secure");
  value.erase(0, value.find_first_not_of(u" \t\r\n"));
  value.erase(value.find_last_not_of(u" \t\r\n") + 1);
  return !value.empty() && value != u"false";
}

std::string SyslogLine(const Text& syslog) {
  return syslog.empty() ? "" : "  <syslog>" + EscapeXmlText(syslog) + "</syslog>\r\n";
}

// The release-keys, secure, proxy and syslog lines of the config.xml there
// now, so that writing the file anew (an installer's --write-config over an
// install) drops no key, never turns https off, keeps the way out to the
// server and the reports to the log server. A log server given anew wins.
std::string KeptSettings(const Text& newSyslog) {
  xmlDocPtr document = GetFileSize(CONFIG_FILE) < 0 ? nullptr : ParseXmlFile(CONFIG_FILE);
  if (!document) return SyslogLine(newSyslog);
  xmlNodePtr root = xmlDocGetRootElement(document);
  std::string keys;
  for (const Text& key : ReadReleaseKeys(root)) keys += "    <key>" + EscapeXmlText(key) + "</key>\r\n";
  const bool secure = ReadSecure(root);
  const Text proxy = GetChildText(root, "proxy");
  const Text syslog = newSyslog.empty() ? GetChildText(root, "syslog") : newSyslog;
  xmlFreeDoc(document);
  return (keys.empty() ? "" : "  <release-keys>\r\n" + keys + "  </release-keys>\r\n") +
         (secure ? "  <secure>true</secure>\r\n" : "") +
         (proxy.empty() ? "" : "  <proxy>" + EscapeXmlText(proxy) + "</proxy>\r\n") + SyslogLine(syslog);
}

}  // namespace

std::optional<TConfig> LoadConfig() {
  if (GetFileSize(CONFIG_FILE) < 0 && ShowServerDialog() == 0) EndProgram();

  xmlDocPtr document = ParseXmlFile(CONFIG_FILE);
  if (!document) {
    Gui().MessageBox(INVALID_CONFIG_MESSAGE);
    return std::nullopt;
  }
  xmlNodePtr root = xmlDocGetRootElement(document);
  TConfig loaded;
  loaded.host = GetChildText(root, "hostname");
  loaded.port = GetChildText(root, "port");
  loaded.logger = GetChildText(root, "logger");
  loaded.proxy = GetChildText(root, "proxy");
  loaded.syslog = GetChildText(root, "syslog");
  if (xmlNodePtr params = FindChildElement(root, "params")) ReadParams(params, loaded.params);
  loaded.releaseKeys = ReadReleaseKeys(root);
  loaded.secure = ReadSecure(root);
  xmlFreeDoc(document);
  return loaded;
}

int SaveConfig(const Text& host, const Text& port, const Text& syslog) {
  const std::string kept = KeptSettings(syslog);
  std::FILE* file = OpenForWriting(CONFIG_FILE);
  if (!file) return 0;
  const std::string content = "<ondaro-config>\r\n"
                              "  <hostname>" + EscapeXmlText(host) + "</hostname>\r\n"
                              "  <port>" + EscapeXmlText(port) + "</port>\r\n"
                              "  <logger>info</logger>\r\n"
                              "  <params>\r\n"
                              "  </params>\r\n" +
                              kept + "</ondaro-config>\r\n";
  // A failed write is not detected here: the read-back that follows rejects
  // an incomplete file with its own message.
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
  return 1;
}

int ShowServerDialog() {
  TGuiBackend& gui = Gui();
  const TGadget window = gui.CreateWindow(APPLICATION_TITLE, 0, 0, 300, 190, WINDOW_TITLEBAR | WINDOW_CENTERED);
  gui.CreateLabel(SERVER_DIALOG_PROMPT, 10, 8, 270, 35, window, 0);
  gui.CreateLabel(u"Hostname", 10, 55, 60, 22, window, 0);
  const TGadget hostField = gui.CreateTextField(75, 55, 200, 22, window, 0);
  gui.CreateLabel(u"Port", 10, 85, 60, 22, window, 0);
  const TGadget portField = gui.CreateTextField(75, 85, 70, 22, window, 0);
  gui.SetText(portField, DEFAULT_PORT);
  const TGadget okButton = gui.CreateButton(u"OK", 120, 130, 80, 24, window, BUTTON_DEFAULT);
  const TGadget cancelButton = gui.CreateButton(u"Cancel", 200, 130, 80, 24, window, BUTTON_CANCEL);
  gui.Activate(hostField);

  for (;;) {
    const TEvent event = gui.WaitEvent();
    if (event.id == EVENT_CLOSE_WINDOW) return 0;
    if (event.id != EVENT_GADGET) continue;
    if (event.source == cancelButton) return 0;
    if (event.source == okButton) {
      const Text port = gui.GetText(portField);
      const Text host = gui.GetText(hostField);
      if (SaveConfig(host, port) == 0) return 0;
      gui.Hide(window);
      return 1;
    }
  }
}

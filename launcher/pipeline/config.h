#pragma once
// config.xml: the update server's address, the log level and the client's
// extra parameters; the server dialog asks for the address on a first start.

#include <map>
#include <optional>
#include <vector>

#include "platform/text.h"

// Keys in ascending order of their UTF-16 code units (std::u16string's own
// order: char16_t compares unsigned).
using TParams = std::map<Text, Text>;

struct TConfig {
  Text host;
  Text port;
  Text logger;
  TParams params;
  // release-keys: the text of each key element, the base64 line of a
  // minisign public key; with any, only signed releases are taken.
  std::vector<Text> releaseKeys;
  // "http://host:port": every request goes through it, whatever the
  // system's settings say. "" (the element left out): the system's settings.
  Text proxy = {};
  // <secure>: every request over https. Off when the element is left out,
  // empty or "false"; any other text turns it on, so a misspelt value never
  // falls back to plain http unnoticed.
  bool secure = false;
  // <syslog>: the company's log server (launcher/report/log_server.h), "" when the
  // element is left out.
  Text syslog = {};
};

// No configuration when the file is not valid XML (after its message box).
// Ends the program when the file is missing and the dialog is cancelled.
std::optional<TConfig> LoadConfig();
// 1 when the file was written, 0 when it could not be created. The release
// keys, the secure setting, the proxy and the log server of a config.xml
// already there are kept; a log server given here replaces the kept one.
int SaveConfig(const Text& host, const Text& port, const Text& syslog = Text());
// 1 when the user confirmed and the file was written, 0 otherwise.
int ShowServerDialog();

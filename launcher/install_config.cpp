#include "launcher/install_config.h"

#include "launcher/config.h"
#include "launcher/constants.h"
#include "platform/program_exit.h"
#include "platform/text.h"

namespace {

constexpr int MAX_PORT = 65535;

// The installer puts each value into its command line as it stands: a blank
// or a quote in a value means the line was split other than meant.
bool IsAcceptableHost(const Text& host) {
  if (host.empty()) return false;
  for (const char16_t c : host) {
    if (c <= u' ' || c == 0x7F || c == u'"') return false;
  }
  return true;
}

bool IsAcceptablePort(const Text& port) {
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (const char16_t c : port) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  return value >= 1 && value <= MAX_PORT;
}

}  // namespace

int WriteInstallConfig(const std::vector<std::string>& values) {
  if (values.size() != 2) return 1;
  const Text host = FromUtf8(values[0]);
  const Text port = FromUtf8(values[1]);
  if (!IsAcceptableHost(host) || !IsAcceptablePort(port)) return 1;
  return SaveConfig(host, port) == 1 ? 0 : 1;
}

void HandleInstallArguments(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments[0] != WRITE_CONFIG_ARGUMENT) return;
  EndProgram(WriteInstallConfig(std::vector<std::string>(arguments.begin() + 1, arguments.end())));
}

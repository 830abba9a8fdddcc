#include "launcher/pipeline/installer_calls.h"

#include <string_view>

#include "launcher/pipeline/config.h"
#include "launcher/constants.h"
#include "launcher/report/log_server.h"
#include "platform/filesystem.h"
#include "platform/program_exit.h"
#include "platform/text.h"

namespace {

constexpr int MAX_PORT = 65535;

// The installer puts each value into its command line as it stands, so a
// blank, a quote or a backslash in what arrives means the line was split or
// unquoted other than meant. A host is a name, an IPv4 address or a bracketed
// IPv6 one: letters (any above ASCII too, for international names), digits,
// "-", ".", "_", ":", "[" and "]"; never starting with "-", as no host name
// does (and an option does).
bool IsAcceptableHost(const Text& host) {
  if (host.empty() || host[0] == u'-') return false;
  for (const char16_t c : host) {
    const bool letterOrDigit = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    if (!letterOrDigit && c < 0x80 && std::u16string_view(u"-._:[]").find(c) == std::u16string_view::npos)
      return false;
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
  const bool withSyslog = values.size() == 3 && values[2].starts_with(SYSLOG_ARGUMENT_PREFIX);
  if (values.size() != 2 && !withSyslog) return 1;
  const Text host = FromUtf8(values[0]);
  const Text port = FromUtf8(values[1]);
  const Text syslog = withSyslog ? FromUtf8(values[2].substr(SYSLOG_ARGUMENT_PREFIX.size())) : Text();
  if (!IsAcceptableHost(host) || !IsAcceptablePort(port)) return 1;
  if (!syslog.empty() && !ParseLogServer(syslog)) return 1;
  return SaveConfig(host, port, syslog) == 1 ? 0 : 1;
}

int RemoveLauncherFiles() {
  bool allGone = true;
  for (const Text& name : {LIB_FOLDER, JRE_FOLDER, CONFIG_FILE, LOG_FILE, LOCK_FILE, VERIFIED_RECORD_FILE,
                           VERIFIED_RECORD_FILE + PENDING_FILE_SUFFIX, ACCEPTED_RELEASE_FILE,
                           ACCEPTED_RELEASE_FILE + PENDING_FILE_SUFFIX})
    allGone = DeleteTree(name) && allGone;
  return allGone ? 0 : 1;
}

void HandleInstallerCalls(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return;
  if (arguments[0] == WRITE_CONFIG_ARGUMENT)
    EndProgram(WriteInstallConfig(std::vector<std::string>(arguments.begin() + 1, arguments.end())));
  if (arguments[0] == REMOVE_LAUNCHER_FILES_ARGUMENT) EndProgram(arguments.size() == 1 ? RemoveLauncherFiles() : 1);
}

// ondaro-demo-server: serves a release folder as the launcher's update server,
// or checks a release (--check) before users get it.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/demo-server/demo_server.h"
#include "tools/demo-server/publish.h"
#include "tools/demo-server/release_check.h"
#include "tools/demo-server/release_folder.h"

namespace {

// The status for a bad command line. It differs from 1, which a check that finds problems, a
// failed publish or rollback and a server that cannot start return.
constexpr int EXIT_USAGE = 2;

constexpr const char* USAGE =
    "usage: ondaro-demo-server --root SERVED_DIR [--port N] [--bind ADDR]\n"
    "       ondaro-demo-server --publish VERSION_DIR --to SERVED_DIR [--sign SECRET_KEY]\n"
    "       ondaro-demo-server --rollback VERSION --to SERVED_DIR [--sign SECRET_KEY]\n"
    "       ondaro-demo-server --check DIR|VERSION_DIR|VERSION_XML [--public-key FILE]\n"
    "  --root DIR     serve the releases published into DIR (never a folder being made)\n"
    "  --port N       port to listen on (default 8080; 0 picks a free one)\n"
    "  --bind ADDR    address to listen on (default 127.0.0.1)\n"
    "  --publish      check VERSION_DIR (1.1.0/lib/*.jar, 1.1.0/jre/*.zip; everything --check\n"
    "                 finds refuses it), store its files by content in SERVED_DIR, write its\n"
    "                 document with sizes and digests, and make it the latest version, last\n"
    "  --rollback     make an already published VERSION the latest again\n"
    "  --sign KEY     with --publish or --rollback: sign the document with this minisign secret\n"
    "                 key, with a new timestamp (needed to roll back a signed release)\n"
    "  --check        report what would make the launcher fail; exit status 1 when anything does\n"
    "  --public-key   with --check: also check version.xml.minisig as a launcher that trusts this\n"
    "                 minisign public key (minisign -G's .pub file) does\n"
    "  Servers (this one, or nginx with tools/nginx/make-config) serve SERVED_DIR as it stands;\n"
    "  a publish needs no restart or reload.\n";

// Returns the status rather than exiting, so callers write `return Usage(...)`. The text is
// printed before the return, so a caller may pass the c_str() of a temporary string.
int Usage(const char* problem) {
  std::fprintf(stderr, "ondaro-demo-server: %s (--help shows the usage)\n", problem);
  return EXIT_USAGE;
}

// The key of a minisign public key file: its line that is one.
std::optional<TReleaseKey> ReadPublicKeyFile(const char* path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Lines that do not parse as a key are passed over and the first that does wins. A file that
    // cannot be opened yields no lines, so it ends as nullopt too.
    if (const auto key = ParseReleaseKey(line)) return key;
  }
  return std::nullopt;
}

// A null publicKeyFile leaves the key list empty. A key file without a key ends the run with the
// usage status before the release is looked at, so status 1 means that CheckRelease found
// problems.
int RunCheck(const char* path, const char* publicKeyFile) {
  std::vector<TReleaseKey> keys;
  if (publicKeyFile) {
    const auto key = ReadPublicKeyFile(publicKeyFile);
    if (!key) return Usage((std::string(publicKeyFile) + " is not a minisign public key file").c_str());
    keys.push_back(*key);
  }
  const auto problems = CheckRelease(path, keys);
  for (const auto& line : problems) std::printf("%s\n", line.c_str());
  if (problems.empty()) std::printf("release OK\n");
  else std::printf("%zu problem%s found\n", problems.size(), problems.size() == 1 ? "" : "s");
  return problems.empty() ? 0 : 1;
}

// --publish VERSION_DIR or --rollback VERSION, with --to DIR and maybe --sign KEY.
int RunPublish(int argc, char** argv) {
  const std::string_view action = argv[1];
  const char* subject = argv[2];
  TPublishOptions options;
  bool haveTarget = false;
  // Options come in pairs after the subject, so i rests on a name and i + 1 on its value:
  // `--publish 1.1.0 --to served` has argc 5, and i is 3, then 5. A repeated option keeps its last
  // value.
  for (int i = 3; i < argc; i += 2) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return Usage(("missing value after " + std::string(option)).c_str());
    if (option == "--to") {
      options.served = argv[i + 1];
      haveTarget = true;
    } else if (option == "--sign") {
      options.secretKey = argv[i + 1];
    } else {
      return Usage((std::string(action) + " takes --to and --sign, not " + std::string(option)).c_str());
    }
  }
  if (!haveTarget) return Usage((std::string(action) + " needs --to SERVED_DIR").c_str());
  std::vector<std::string> log;
  const auto problems =
      action == "--publish" ? PublishRelease(subject, options, log) : RollBackRelease(subject, options, log);
  for (const auto& line : log) std::printf("%s\n", line.c_str());
  for (const auto& line : problems) std::fprintf(stderr, "ondaro-demo-server: %s\n", line.c_str());
  if (!problems.empty()) std::fprintf(stderr, "ondaro-demo-server: nothing was published; the latest version is as it was\n");
  return problems.empty() ? 0 : 1;
}

int RunServer(TServerOptions options) {
  // Blocked before the server's thread starts, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // sigwait needs its signals blocked: otherwise SIGINT or SIGTERM would by default end the
  // process at once, without Stop or the closing message.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection that the client has closed raises SIGPIPE, which by default ends the
  // process. Ignored, it leaves the write to fail with EPIPE.
  signal(SIGPIPE, SIG_IGN);

  TDemoServer server(std::move(options));
  if (const auto problem = server.Start(); !problem.empty()) {
    std::fprintf(stderr, "ondaro-demo-server: %s\n", problem.c_str());
    return 1;
  }
  std::printf("listening on %s, serving %s\n", server.Endpoint().c_str(), server.Root().c_str());
  // Standard output is fully buffered when it goes to a pipe or a file, so without the flush a
  // script that waits for this line to learn the address would not see it while the server runs.
  std::fflush(stdout);
  int received = 0;
  sigwait(&stopSignals, &received);
  server.Stop();
  std::printf("stopped by %s\n", strsignal(received));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TServerOptions options;
  bool haveRoot = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::printf("%s", USAGE);
      return 0;
    }
    if (i + 1 >= argc) return Usage(("missing value after " + std::string(option)).c_str());
    const char* value = argv[++i];
    if (option == "--check" || option == "--public-key") {
      const bool keyFirst = option == "--public-key";
      if (argc == 3 && !keyFirst) return RunCheck(value, nullptr);
      const std::string_view other = argc == 5 ? argv[i + 1] : "";
      if (i != 2 || other != (keyFirst ? "--check" : "--public-key"))
        return Usage("--check takes no other option but --public-key");
      // Both orders end as path, then key file. In `--check 1.1.0 --public-key k.pub` the path is
      // in value and the key file in argv[4]; with --public-key first they are the other way
      // round.
      return keyFirst ? RunCheck(argv[4], value) : RunCheck(value, argv[4]);
    }
    if (option == "--publish" || option == "--rollback") {
      // i has already moved on to the value, so 2 means that the option itself was argv[1], where
      // RunPublish expects it.
      if (i != 2) return Usage((std::string(option) + " comes first").c_str());
      return RunPublish(argc, argv);
    }
    if (option == "--root") {
      options.root = value;
      haveRoot = true;
    } else if (option == "--bind") {
      options.bindAddress = value;
    } else if (option == "--port") {
      const std::string_view text = value;
      unsigned port = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
      // from_chars takes no sign or leading space and stops at the first character that is not a
      // digit, so "-1" and "" give an error and "80x" fails the end test. The number is parsed
      // wider than 16 bits so that 65536 is refused here; the cast below would turn it into 0,
      // which asks for a free port.
      if (error != std::errc() || end != text.data() + text.size() || port > 65535) return Usage("bad port");
      options.port = static_cast<std::uint16_t>(port);
    } else {
      return Usage(("unknown option " + std::string(option)).c_str());
    }
  }
  if (!haveRoot) return Usage("--root, --publish, --rollback or --check is needed");
  return RunServer(std::move(options));
}

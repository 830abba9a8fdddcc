#include "launcher/report/run_summary.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "launcher/globals.h"
#include "logging/log_writer.h"
#include "platform/program_exit.h"

namespace {

constexpr int ERROR_SEVERITY = 3;
// The version stays one word of the line, however odd the server's text
// (an error page, say): the log has that text whole already.
constexpr std::size_t MAX_VERSION_LENGTH = 64;

Text VersionWord(const Text& version) {
  Text word;
  for (const char16_t c : version.substr(0, MAX_VERSION_LENGTH)) word += c >= 33 && c <= 126 ? c : u'_';
  return word;
}

// Remembers the last Error line (or worse) of the run.
class TLastErrorWriter : public TLogWriter {
 public:
  TLastErrorWriter() { _level = ERROR_SEVERITY; }
  void Close() override {}
  void Write(const TLoggerMessage& message) override {
    if (Passes(message)) lastError = message.message;
  }
  Text lastError;
};

struct TRunSummary {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  Text version = u"-";
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  Text outcome;
  std::shared_ptr<TLastErrorWriter> errors;
  bool logged = false;
};

TRunSummary& Summary() {
  static TRunSummary summary;
  return summary;
}

std::atomic<bool> workerStarting{false};

// Whether the log is still the one AttachRunSummary saw set up.
bool LogIsSetUp() {
  const TRunSummary& summary = Summary();
  if (!logger || !summary.errors) return false;
  const auto& writers = logger->GetLogWriters();
  return std::find(writers.begin(), writers.end(), summary.errors) != writers.end();
}

}  // namespace

void StartRunSummary() { Summary() = TRunSummary{}; }

void AttachRunSummary() {
  TRunSummary& summary = Summary();
  summary.errors = std::make_shared<TLastErrorWriter>();
  logger->AddWriter(summary.errors);
  workerStarting = false;
  static const bool registered = [] {
    AddEndOfProgramHandler([] {
      if (workerStarting || Summary().logged || !LogIsSetUp()) return;
      NoteOutcome(OUTCOME_CANCELLED);
      LogRunSummary();
    });
    return true;
  }();
  (void)registered;
}

void NoteWorkerStarting() { workerStarting = true; }

void NoteReleaseVersion(const Text& version) { Summary().version = VersionWord(version); }

void NoteFileFetched(std::int64_t bytes) {
  ++Summary().files;
  Summary().bytes += bytes;
}

void NoteOutcome(const Text& outcome) { Summary().outcome = outcome; }

Text RunSummaryLine() {
  const TRunSummary& summary = Summary();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - summary.start);
  const Text outcome = summary.outcome.empty() ? OUTCOME_ENDED : summary.outcome;
  Text line = u"Run summary: outcome=" + outcome + u" version=" + summary.version + u" files=" +
              ToText(summary.files) + u" bytes=" + ToText(summary.bytes) + u" duration_ms=" + ToText(elapsed.count());
  if (outcome == OUTCOME_ENDED && summary.errors && !summary.errors->lastError.empty())
    line += u" reason=" + summary.errors->lastError;
  return line;
}

void LogRunSummary() {
  TRunSummary& summary = Summary();
  // Only a run whose log was set up as the program sets it up has one.
  if (summary.logged || !LogIsSetUp()) return;
  summary.logged = true;
  logger->LogInfo(RunSummaryLine());
}

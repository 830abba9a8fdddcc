#include "launcher/install/libraries.h"

#include <libxml/tree.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gui/toolkit.h"
#include "launcher/install/client_launch.h"
#include "launcher/constants.h"
#include "launcher/transfer/download_pool.h"
#include "launcher/transfer/download_sink.h"
#include "launcher/pipeline/ending.h"
#include "launcher/globals.h"
#include "launcher/transfer/requests.h"
#include "launcher/report/run_summary.h"
#include "launcher/trust/verified_files.h"
#include "launcher/pipeline/version_document.h"
#include "launcher/xml/xml.h"
#include "platform/file_name.h"
#include "platform/file_stamp.h"
#include "platform/filesystem.h"

namespace {

std::vector<xmlNodePtr> ElementChildren(xmlNodePtr node) {
  std::vector<xmlNodePtr> children;
  if (!node) return children;
  for (xmlNodePtr child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) children.push_back(child);
  }
  return children;
}

Text LibraryPath(const Text& name) { return LIB_FOLDER + u"/" + name; }

[[noreturn]] void EndWithoutLibraries() {
  logger->LogError(u"No libraries found in version.xml file.");
  Gui().MessageBox(u"Failed to start ondaro client. No libraries found in version.xml file.");
  Quit();
}

// A name from the server that would reach outside lib/ (or name lib/ itself),
// or that the system would store under another name or not as a file, is
// neither fetched nor written.
[[noreturn]] void EndWithInvalidName(const Text& name) {
  logger->LogError(u"Failed to download library " + name + u". Invalid library name.");
  Gui().Hide(splashWindow);
  Gui().MessageBox(u"Failed to download library " + name + u". Invalid library name. Please contact IT department.");
  Quit();
}

// A library entry of the document, as the pass uses it.
struct TLibrary {
  const Text& name;  // as kept in the pass's list of names
  std::int64_t expected = 0;
  // The sha256 attribute's bytes as listed, "" without one. It is parsed only
  // when the record does not confirm the file: most jars of a start are
  // confirmed by comparing it with the record's text.
  std::string_view sha256;
};

Text LibraryUrl(const TLibrary& library) {
  return BuildContentUrl(serverHost, serverPort, LIBRARY_ENDPOINT, library.name, library.sha256);
}

// The file that failed its check goes first, so nothing wrong stays in lib/
// even when the run is ended while the box is up.
// The status of the answer that failed a check, after the check's own
// line: a 404 page names the missing file better than its size does.
void LogAnswer(const THttpStatus& status) {
  if (status.code != 0) logger->LogError(AnsweredLine(status));
}

// A full volume is named in a line of its own: the size alone sends the
// reader to the server.
[[noreturn]] void EndWithInvalidSize(const Text& name, std::int64_t expected, std::int64_t actual,
                                     bool volumeFull, const THttpStatus& status) {
  Gui().Hide(splashWindow);
  DeleteFileForced(LibraryPath(name));
  logger->LogError(u"Failed to download library " + name + u". Invalid file size, expecting " + ToText(expected) +
                   u" but got " + ToText(actual) + u" bytes.");
  // A full volume is the cause whatever the server answered.
  if (volumeFull)
    logger->LogError(u"The volume that holds " + GetCurrentDir() + u"/" + LIB_FOLDER +
                     u" is full: the download could not be written. Free space on it and start again.");
  else
    LogAnswer(status);
  Gui().MessageBox(u"Failed to download library " + name + u". Invalid file size. Please restart the application.");
  Quit();
}

// A running client holds its jars open, and Windows then lets no one replace
// them: the user must close the client, restarting the launcher cannot help.
[[noreturn]] void EndWithFileInUse(const Text& name) {
  Gui().Hide(splashWindow);
  logger->LogError(u"Failed to download library " + name + u". " + LibraryPath(name) +
                   u" is in use by another program and cannot be replaced.");
  Gui().MessageBox(u"Failed to download library " + name +
                   u". The file is in use. Please close the Ondaro client and start again.");
  Quit();
}

[[noreturn]] void EndWithInvalidChecksum(const Text& name, const TListedDigest& expected, const TSha256Digest& actual,
                                         const THttpStatus& status) {
  Gui().Hide(splashWindow);
  DeleteFileForced(LibraryPath(name));
  logger->LogError(u"Failed to download library " + name + u". Invalid checksum, expecting " + ExpectedHex(expected) +
                   u" but got " + FromBytes(Sha256Hex(actual)) + u".");
  LogAnswer(status);
  Gui().MessageBox(u"Failed to download library " + name + u". Invalid checksum. Please restart the application.");
  Quit();
}

// Only a regular file of the listed size can be current (a folder or a link
// never is); with a digest listed, it must have that digest as well. The
// record spares reading a file whose stamp it holds with that digest.
bool IsCurrent(const TLibrary& library, TVerifiedFiles& record) {
  const Text path = LibraryPath(library.name);
  const std::optional<TFileStamp> stamp = GetFileStamp(path);
  if (!stamp || stamp->size != library.expected) return false;
  if (library.sha256.empty()) return true;
  if (record.Confirm(library.name, *stamp, library.sha256)) return true;
  const std::optional<TSha256Digest> digest = ReadListedDigest(library.sha256)->digest;
  if (!digest) return false;
  const std::optional<TSha256Digest> read = Sha256OfFile(path);
  if (!read || *read != *digest) return false;
  record.Keep(library.name, *stamp, *digest);
  return true;
}

// What a download left: a regular file of the listed size, within its
// bound, with the listed digest, or what was wrong with it. Judged as soon
// as the transfer ends; reported when the pass reaches the file in document
// order.
struct TVerdict {
  enum class TKind { Good, InvalidSize, InvalidChecksum } kind = TKind::Good;
  // What the size check saw: a body stopped at its bound shows what the
  // server sent or announced, a missing file (or a folder) -1.
  std::int64_t actual = 0;
  bool volumeFull = false;  // a write of the download failed for want of space
  std::optional<TListedDigest> listed;
  TSha256Digest digest{};
  THttpStatus status;  // of the answer, code 0 when none came
};

// An answer of 503 or 429 is no file, whatever its size: it fails as a
// transfer that brought the wrong size does.
TVerdict Judge(const TLibrary& library, TDownloadSink& sink, TVerifiedFiles& record) {
  const std::optional<TFileStamp> stamp = GetFileStamp(LibraryPath(library.name));
  const std::int64_t actual = sink.Overflowed() ? sink.Received() : stamp ? stamp->size : -1;
  if (sink.Overflowed() || actual != library.expected || IsUnavailable(sink.Status()))
    return {TVerdict::TKind::InvalidSize, actual, sink.VolumeFull(), std::nullopt, {}, sink.Status()};
  std::optional<TListedDigest> listed = ReadListedDigest(library.sha256);
  if (!listed) return {};
  const TSha256Digest digest = sink.Finish();
  if (!Matches(*listed, digest))
    return {TVerdict::TKind::InvalidChecksum, actual, false, std::move(listed), digest, sink.Status()};
  record.Keep(library.name, *stamp, digest);
  return {};
}

// One entry of the document, from its currency check until the pass has
// logged it and moved the bar for it.
struct TItem {
  enum class TStage { Current, Running, Ended, InUse, InvalidName };

  explicit TItem(const Text& name) : library{name, 0, {}} {}
  TLibrary library;
  std::string held;  // the sha256 attribute's bytes, when they had to be copied
  TStage stage = TStage::Current;
  std::unique_ptr<TDownloadSink> sink;  // while the transfer runs
  bool announced = false;               // its "Downloading library" line is written
  bool wrote = false;                   // its new file was created
  TVerdict verdict;
};

// The pass over the document's library list. Missing and changed jars come
// over up to MAX_DOWNLOAD_CONNECTIONS connections at once, while the pass
// looks ahead at the entries after them; yet everything the user and the
// log see follows document order, as if one file came after the other: a
// file's lines and its step of the bar come only after those of every file
// listed before it, and the run ends at the first file in that order that
// failed.
class TLibraryPass {
 public:
  explicit TLibraryPass(std::vector<xmlNodePtr> entries) : _entries(std::move(entries)) {
    _kept.reserve(_entries.size());
    _step = 1.0f / static_cast<float>(_entries.size());
  }

  void Run() {
    while (_cursor < _entries.size()) {
      const bool scanning = CanScan();
      if (scanning) ScanNext();
      if (!_pool.Idle()) {
        const auto wait = std::chrono::milliseconds(scanning ? 0 : DOWNLOAD_POLL_MILLISECONDS);
        for (const std::size_t tag : _pool.Run(wait)) OnEnded(tag);
      }
      AccountReady();
    }
    if (_digestsListed) _record.Save(VERIFIED_RECORD_FILE);
  }

  // Every listed name, in document order.
  const std::vector<Text>& Kept() const { return _kept; }

 private:
  TItem& ItemAt(std::size_t index) { return _items[index - _cursor]; }

  // The next entry is looked at while a connection is free. One named like a
  // download still unaccounted waits for it, so that it finds that file
  // current, as it would one after the other.
  bool CanScan() {
    if (_stopped || _scanned == _entries.size()) return false;
    if (!_pool.HasFreeConnection()) return false;
    if (_kept.size() == _scanned) _kept.emplace_back(GetElementText(_entries[_scanned]));
    return !_downloading.contains(_kept.back());
  }

  void ScanNext() {
    const std::size_t index = _scanned++;
    TItem& item = _items.emplace_back(_kept[index]);
    item.library.expected = ReadByteCount(GetAttributeText(_entries[index], "size"));
    item.library.sha256 = GetAttributeUtf8(_entries[index], "sha256", item.held);
    // Nothing after a name that cannot be used is looked at: the pass ends there.
    if (!IsPlainFileName(item.library.name)) {
      item.stage = TItem::TStage::InvalidName;
      _stopped = true;
      return;
    }
    // Read and written only when a digest is listed: without digests the
    // pass is as it always was.
    if (!item.library.sha256.empty() && !_digestsListed) {
      _digestsListed = true;
      _record.Load(VERIFIED_RECORD_FILE, RecordBound());
    }
    if (IsCurrent(item.library, _record)) return;
    StartDownload(item, index);
  }

  // Twice what a record of the listed jars takes at most: the last run's
  // record, of another release, may list a few more. A larger file is no
  // record of ours, and reading it could cost memory without end.
  std::size_t RecordBound() const {
    std::size_t bytes = 0;
    for (const xmlNodePtr entry : _entries) bytes += TVerifiedFiles::MaxLineBytes(GetElementText(entry).size());
    return RECORD_BOUND_FACTOR * bytes;
  }

  // Into a new file at lib/ + name; a link found there is replaced, never
  // written through. A file that cannot be created is not fetched: the size
  // check then reports it, unless the old file is held by a running program.
  void StartDownload(TItem& item, std::size_t index) {
    _downloading.insert(item.library.name);
    item.sink = std::make_unique<TDownloadSink>(item.library.expected, !item.library.sha256.empty());
    if (!item.sink->Open(LibraryPath(item.library.name))) {
      if (IsFileInUse(LibraryPath(item.library.name))) {
        item.stage = TItem::TStage::InUse;
      } else {
        item.stage = TItem::TStage::Ended;
        item.verdict = Judge(item.library, *item.sink, _record);
      }
      item.sink.reset();
      return;
    }
    item.stage = TItem::TStage::Running;
    item.wrote = true;
    _pool.Start(index, LibraryUrl(item.library), *item.sink);
  }

  void OnEnded(std::size_t index) {
    TItem& item = ItemAt(index);
    item.sink->Close();
    item.verdict = Judge(item.library, *item.sink, _record);
    item.sink.reset();
    item.stage = TItem::TStage::Ended;
  }

  void Announce(TItem& item) {
    if (item.announced) return;
    item.announced = true;
    logger->LogInfo(u"Downloading library " + item.library.name);
    logger->LogDebug(LibraryUrl(item.library));
  }

  // Logs and accounts for the entries at the front whose outcome is known;
  // a download still running is announced and waited for.
  void AccountReady() {
    while (!_items.empty()) {
      TItem& item = _items.front();
      switch (item.stage) {
        case TItem::TStage::InvalidName:
          EndWithInvalidName(item.library.name);
        case TItem::TStage::Current:
          logger->LogInfo(u"Library " + item.library.name + u" already exists. Skipping downloading file.");
          break;
        case TItem::TStage::Running:
          Announce(item);
          return;
        case TItem::TStage::InUse:
          Announce(item);
          StopOthers();
          EndWithFileInUse(item.library.name);
        case TItem::TStage::Ended:
          Announce(item);
          Report(item);
          _downloading.erase(item.library.name);
          _done += 1.0f;
          Gui().SetProgressValue(progressBar, _done * _step);
          break;
      }
      _items.pop_front();
      ++_cursor;
    }
  }

  void Report(const TItem& item) {
    const TVerdict& verdict = item.verdict;
    if (verdict.kind == TVerdict::TKind::Good) {
      NoteFileFetched(item.library.expected);
      return;
    }
    StopOthers();
    if (verdict.kind == TVerdict::TKind::InvalidSize) {
      EndWithInvalidSize(item.library.name, item.library.expected, verdict.actual, verdict.volumeFull,
                         verdict.status);
    }
    EndWithInvalidChecksum(item.library.name, *verdict.listed, verdict.digest, verdict.status);
  }

  // Before the run ends at the front entry: the transfers after it stop, and
  // every file the pass wrote after it goes, whole or not, so that lib/ is
  // left as if the files had come one after the other.
  void StopOthers() {
    _pool.StopAll();
    for (std::size_t i = 1; i < _items.size(); ++i) {
      TItem& item = _items[i];
      if (!item.wrote) continue;
      item.sink.reset();
      DeleteFileForced(LibraryPath(item.library.name));
    }
  }

  std::vector<xmlNodePtr> _entries;
  std::vector<Text> _kept;  // reserved up front, so each name stays where it was put
  std::deque<TItem> _items;  // from the cursor to the last entry looked at; never moved
  std::size_t _cursor = 0;   // the document index of the front item
  std::size_t _scanned = 0;  // entries looked at
  bool _stopped = false;     // an unusable name was met
  // Names of downloads not yet accounted for, compared as the file system compares them.
  std::unordered_set<std::u16string_view, TFileNameHash, TFileNameEqual> _downloading;
  TDownloadPool _pool;
  TVerifiedFiles _record;
  bool _digestsListed = false;
  float _step = 0.0f;
  float _done = 0.0f;
};

// Names compare as the file system compares them (exactly on Linux, ignoring
// letter case on Windows, where "A.jar" is the file listed as "a.jar"); the
// set keeps the pass linear in the number of listed and present files.
void DeleteObsoleteLibraries(const std::vector<Text>& kept) {
  std::unordered_set<std::u16string_view, TFileNameHash, TFileNameEqual> keptNames(kept.size());
  keptNames.insert(kept.begin(), kept.end());
  std::vector<Text> obsolete;
  for (Text& name : ListFolder(GetCurrentDir() + u"/" + LIB_FOLDER)) {
    if (!keptNames.contains(name)) obsolete.push_back(std::move(name));
  }
  for (const Text& name : obsolete) {
    logger->LogInfo(u"Deleting obsolete library " + name);
    if (!DeleteFileForced(LibraryPath(name))) logger->LogError(u"Failed to delete obsolete library " + name);
  }
}

}  // namespace

bool IsPlainFileName(const Text& name) {
  return !name.empty() && name != u"." && name != u".." && name.find_first_of(Text(u"/\\\0", 3)) == Text::npos &&
         IsStoredAsGiven(name);
}

void UpdateLibraries() {
  CreateOwnFolder(LIB_FOLDER);
  Gui().SetProgressValue(progressBar, 0.0f);
  LogBanner(u"LIBRARIES UPDATES");

  std::vector<xmlNodePtr> entries = ElementChildren(FindChildElement(xmlDocGetRootElement(versionDoc), "libs"));
  if (entries.empty()) EndWithoutLibraries();
  TLibraryPass pass(std::move(entries));
  pass.Run();
  DeleteObsoleteLibraries(pass.Kept());
}

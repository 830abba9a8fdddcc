#include "launcher/libraries.h"

#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gui/toolkit.h"
#include "launcher/client_launch.h"
#include "launcher/constants.h"
#include "launcher/download_sink.h"
#include "launcher/ending.h"
#include "launcher/globals.h"
#include "launcher/requests.h"
#include "launcher/verified_files.h"
#include "launcher/version_document.h"
#include "launcher/xml.h"
#include "platform/file_name.h"
#include "platform/file_stamp.h"
#include "platform/filesystem.h"

namespace {

using THandle = std::unique_ptr<CURL, decltype(&ReleaseTransferHandle)>;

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

// The file that failed its check goes first, so nothing wrong stays in lib/
// even when the run is ended while the box is up.
[[noreturn]] void EndWithInvalidSize(const Text& name, std::int64_t expected, std::int64_t actual) {
  Gui().Hide(splashWindow);
  DeleteFileForced(LibraryPath(name));
  logger->LogError(u"Failed to download library " + name + u". Invalid file size, expecting " + ToText(expected) +
                   u" but got " + ToText(actual) + u" bytes.");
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

[[noreturn]] void EndWithInvalidChecksum(const Text& name, const TListedDigest& expected, const TSha256Digest& actual) {
  Gui().Hide(splashWindow);
  DeleteFileForced(LibraryPath(name));
  logger->LogError(u"Failed to download library " + name + u". Invalid checksum, expecting " + ExpectedHex(expected) +
                   u" but got " + FromBytes(Sha256Hex(actual)) + u".");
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

// Streams the library into a new file at lib/ + name on the pass's handle;
// a link found there is replaced, never written through. The body may not
// pass the listed size. A file that cannot be created is not fetched; the
// size check then reports it, unless the old file is held by a running
// program.
void DownloadLibrary(CURL* handle, const TLibrary& library, TDownloadSink& sink) {
  logger->LogInfo(u"Downloading library " + library.name);
  const Text url = BuildUrl(serverHost, serverPort, LIBRARY_ENDPOINT, library.name);
  logger->LogDebug(url);
  if (!sink.Open(LibraryPath(library.name))) {
    if (IsFileInUse(LibraryPath(library.name))) EndWithFileInUse(library.name);
    return;
  }
  DownloadToSink(handle, url, sink);
  sink.Close();
}

// Ends the run unless the download left a regular file of the listed size,
// within its bound, with the listed digest. A body stopped at its bound
// shows what the server sent or announced, a missing file (or a folder) -1.
void CheckDownload(const TLibrary& library, TDownloadSink& sink, TVerifiedFiles& record) {
  const std::optional<TFileStamp> stamp = GetFileStamp(LibraryPath(library.name));
  const std::int64_t actual = sink.Overflowed() ? sink.Received() : stamp ? stamp->size : -1;
  if (sink.Overflowed() || actual != library.expected) EndWithInvalidSize(library.name, library.expected, actual);
  const std::optional<TListedDigest> listed = ReadListedDigest(library.sha256);
  if (!listed) return;
  const TSha256Digest digest = sink.Finish();
  if (!Matches(*listed, digest)) EndWithInvalidChecksum(library.name, *listed, digest);
  record.Keep(library.name, *stamp, digest);
}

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

  const std::vector<xmlNodePtr> entries = ElementChildren(FindChildElement(xmlDocGetRootElement(versionDoc), "libs"));
  if (entries.empty()) EndWithoutLibraries();
  // Every listed name, in document order; reserved up front, so each name
  // stays where it was put and is used from there.
  std::vector<Text> kept;
  kept.reserve(entries.size());

  // One handle for the whole pass, so its connection is reused.
  THandle handle(CreateTransferHandle(), &ReleaseTransferHandle);
  const float step = 1.0f / static_cast<float>(entries.size());
  float done = 0.0f;
  // Read and written only when a digest is listed: without digests the
  // pass is as it always was.
  TVerifiedFiles record;
  bool digestsListed = false;
  std::string held;
  for (const xmlNodePtr entry : entries) {
    const Text& name = kept.emplace_back(GetElementText(entry));
    const TLibrary library{name, ReadByteCount(GetAttributeText(entry, "size")),
                           GetAttributeUtf8(entry, "sha256", held)};
    if (!IsPlainFileName(name)) EndWithInvalidName(name);
    if (!library.sha256.empty() && !digestsListed) {
      digestsListed = true;
      record.Load(VERIFIED_RECORD_FILE);
    }

    if (IsCurrent(library, record)) {
      logger->LogInfo(u"Library " + name + u" already exists. Skipping downloading file.");
      continue;
    }
    TDownloadSink sink(library.expected, !library.sha256.empty());
    DownloadLibrary(handle.get(), library, sink);
    CheckDownload(library, sink, record);
    done += 1.0f;
    Gui().SetProgressValue(progressBar, done * step);
  }
  handle.reset();
  if (digestsListed) record.Save(VERIFIED_RECORD_FILE);

  DeleteObsoleteLibraries(kept);
}

#include "launcher/libraries.h"

#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gui/toolkit.h"
#include "launcher/client_launch.h"
#include "launcher/constants.h"
#include "launcher/ending.h"
#include "launcher/globals.h"
#include "launcher/requests.h"
#include "launcher/version_document.h"
#include "launcher/xml.h"
#include "platform/file_name.h"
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

[[noreturn]] void EndWithInvalidSize(const Text& name, std::int64_t expected, std::int64_t actual) {
  Gui().Hide(splashWindow);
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

// A file that is not there is never current, whatever size is listed.
bool IsCurrent(const Text& name, std::int64_t expected) {
  const std::int64_t size = GetFileSize(LibraryPath(name));
  return size >= 0 && size == expected;
}

// Streams the library into a new file at lib/ + name on the pass's handle;
// a link found there is replaced, never written through. A file that cannot
// be created is not fetched; the size check then reports it, unless the old
// file is held by a running program.
void DownloadLibrary(CURL* handle, const Text& name) {
  logger->LogInfo(u"Downloading library " + name);
  const Text url = BuildUrl(serverHost, serverPort, LIBRARY_ENDPOINT, name);
  logger->LogDebug(url);
  std::FILE* file = OpenNewFile(LibraryPath(name));
  if (!file && IsFileInUse(LibraryPath(name))) EndWithFileInUse(name);
  if (!file) return;
  DownloadToFile(handle, url, file);
  std::fclose(file);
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
  for (const xmlNodePtr entry : entries) {
    const Text& name = kept.emplace_back(GetElementText(entry));
    const std::int64_t expected = ReadByteCount(GetAttributeText(entry, "size"));
    if (!IsPlainFileName(name)) EndWithInvalidName(name);

    if (IsCurrent(name, expected)) {
      logger->LogInfo(u"Library " + name + u" already exists. Skipping downloading file.");
      continue;
    }
    DownloadLibrary(handle.get(), name);
    if (!IsCurrent(name, expected)) EndWithInvalidSize(name, expected, GetFileSize(LibraryPath(name)));
    done += 1.0f;
    Gui().SetProgressValue(progressBar, done * step);
  }
  handle.reset();

  DeleteObsoleteLibraries(kept);
}

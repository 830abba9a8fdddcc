#include "launcher/install/runtime_extraction.h"

#include <algorithm>
#include <vector>

#include "gui/toolkit.h"
#include "launcher/constants.h"
#include "launcher/globals.h"
#include "platform/filesystem.h"
#include "platform/zip_reader.h"

namespace {

// What kept an entry out, in words: a damaged archive is fetched anew by
// the next run, a write that failed points at the disk.
Text ExtractionFailure(const Text& entry, TZipExtraction result) {
  if (result == TZipExtraction::DAMAGED) return u"The archive is damaged: " + entry + u" does not read whole.";
  return u"Could not write " + entry + u".";
}

// Every entry by index; after entry i the bar shows i × (1 / n). Returns
// what kept the first entry out that was not written; `written` gets the
// indices of those that were.
std::optional<Text> ExtractEntries(TZipReader& zip, const Text& folder, std::vector<int>& written) {
  std::optional<Text> failed;
  const int count = zip.EntryCount();
  const float step = count > 0 ? 1.0f / static_cast<float>(count) : 0.0f;
  for (int i = 0; i < count; ++i) {
    const Text entry = zip.EntryName(i);
    const TZipExtraction result = zip.ExtractToFile(entry, folder + u"/" + entry, true, "");
    const bool notWritten = result == TZipExtraction::FAILED || result == TZipExtraction::DAMAGED;
    if (notWritten && !failed) failed = ExtractionFailure(entry, result);
    if (result == TZipExtraction::WRITTEN) written.push_back(i);
    Gui().SetProgressValue(progressBar, static_cast<float>(i) * step);
  }
  return failed;
}

// The first written entry that is not in the staging folder as the entry
// list gives it: a folder, or a file of the listed size. Whoever emptied the
// folder meanwhile, what is left must not become an installed runtime.
std::optional<Text> FindMissingStagedEntry(const TZipReader& zip, const Text& folder,
                                           const std::vector<int>& written) {
  for (const int i : written) {
    const Text entry = zip.EntryName(i);
    Text path = folder + u"/" + entry;
    std::replace(path.begin(), path.end(), u'\\', u'/');
    const bool isFolder = path.ends_with(u'/');
    if (isFolder ? !FolderExists(path) : !FileExists(path) || GetFileSize(path) != zip.EntrySize(i)) return entry;
  }
  return std::nullopt;
}

// Moves `from` to `to`. A file replaces whatever is there but a folder; a
// folder takes a free place whole or merges into a folder, never into a link.
// `held` stays behind, and so does the folder chain above it, which is made
// anew at `to` instead. Returns what could not be moved.
std::optional<Text> MoveIntoPlace(const Text& from, const Text& to, const Text& held) {
  if (from == held) return std::nullopt;
  const TPathType target = GetPathType(to);
  if (GetPathType(from) != TPathType::FOLDER) {
    if (target == TPathType::FOLDER || !MovePath(from, to)) return from;
    return std::nullopt;
  }
  const bool holdsHeld = held.starts_with(from + u"/");
  if (target == TPathType::NONE && !holdsHeld) return MovePath(from, to) ? std::nullopt : std::optional(from);
  const bool merging = target == TPathType::FOLDER || (target == TPathType::NONE && CreateFolder(to));
  if (!merging) return from;
  for (const Text& name : ListFolder(from)) {
    if (std::optional<Text> failed = MoveIntoPlace(from + u"/" + name, to + u"/" + name, held)) return failed;
  }
  return std::nullopt;
}

// Files replace files, folders merge; the java program comes last, so that
// the runtime counts as installed only once everything else is in place.
std::optional<Text> MoveStagedContent(const Text& staging, const Text& runtimeFolder) {
  const Text program = runtimeFolder + u"/" + JAVA_PROGRAM;
  const Text held = staging + u"/" + program;
  const auto notMoved = [&](const Text& path) {
    return u"Could not move " + path.substr(staging.size() + 1) + u" into place.";
  };
  for (const Text& name : ListFolder(staging)) {
    const std::optional<Text> failed = MoveIntoPlace(staging + u"/" + name, JRE_FOLDER + u"/" + name, held);
    if (failed) return notMoved(*failed);
  }
  if (GetPathType(held) != TPathType::NONE && !MovePath(held, JRE_FOLDER + u"/" + program)) return notMoved(held);
  return std::nullopt;
}

}  // namespace

bool RemoveStagingFolder() { return DeleteTree(JRE_FOLDER + u"/" + JRE_STAGING_FOLDER); }

std::optional<Text> ExtractRuntime(const Text& archive, const Text& runtimeFolder) {
  const Text staging = JRE_FOLDER + u"/" + JRE_STAGING_FOLDER;
  // Whatever an interrupted run left there must not be moved into place.
  if (!RemoveStagingFolder()) return u"Could not remove " + staging + u", left by an earlier run.";
  TZipReader zip;
  if (!zip.Open(archive)) return std::nullopt;
  std::vector<int> written;
  const std::optional<Text> unwritten = ExtractEntries(zip, staging, written);
  const std::optional<Text> missing = unwritten ? std::nullopt : FindMissingStagedEntry(zip, staging, written);
  zip.Close();
  std::optional<Text> failure;
  if (unwritten)
    failure = *unwritten;
  else if (missing)
    failure = *missing + u" is not in the unpacked runtime as the archive lists it.";
  else
    failure = MoveStagedContent(staging, runtimeFolder);
  RemoveStagingFolder();
  return failure;
}

#include "launcher/install/java_runtime.h"

#include <libxml/tree.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "gui/toolkit.h"
#include "launcher/install/client_launch.h"
#include "launcher/constants.h"
#include "launcher/transfer/download_sink.h"
#include "launcher/pipeline/ending.h"
#include "launcher/globals.h"
#include "launcher/install/libraries.h"
#include "launcher/transfer/partial_download.h"
#include "launcher/transfer/requests.h"
#include "launcher/report/run_summary.h"
#include "launcher/install/runtime_extraction.h"
#include "launcher/pipeline/startup.h"
#include "launcher/pipeline/version_document.h"
#include "launcher/xml/xml.h"
#include "platform/filesystem.h"
#include "platform/volume.h"

namespace {

constexpr int INSTALLED_STEPS = 20;
constexpr double INSTALLED_STEP_VALUE = 0.05;
constexpr auto INSTALLED_STEP_PAUSE = std::chrono::milliseconds(200);
constexpr auto INSTALLED_FINAL_PAUSE = std::chrono::milliseconds(1000);

// The runtime's archive must be a plain file name inside jre/, by the same
// rules as a library's.
bool IsUsableRuntime(const std::optional<TJavaRuntime>& runtime) { return runtime && IsPlainFileName(runtime->jre); }

[[noreturn]] void EndWithoutRuntime() {
  logger->LogError(u"No 64 bit JRE found in version.xml file. Please contact " + SUPPORT_EMAIL);
  Gui().MessageBox(u"Failed to start ondaro client. No 64 bit JRE found in version.xml file.");
  Quit();
}

// The name without its extension: the last "." with no separator behind it
// goes, with everything after it.
Text StripExtension(const Text& name) {
  const std::size_t dot = name.rfind(u'.');
  if (dot == Text::npos || name.find_first_of(u"/\\", dot) != Text::npos) return name;
  return name.substr(0, dot);
}

// A folder left half unpacked, or made by hand, lacks the java program.
bool IsRuntimeInstalled() { return FileExists(jrePath + u"/" + JAVA_PROGRAM); }

// Nothing is fetched, the bar just runs to full.
void ShowInstalledRuntime() {
  logger->LogInfo(u"Found the JRE installed on " + jrePath + u". Skipping new JRE download from server.");
  for (int i = 1; i <= INSTALLED_STEPS; ++i) {
    Gui().SetProgressValue(progressBar, static_cast<float>(i * INSTALLED_STEP_VALUE));
    std::this_thread::sleep_for(INSTALLED_STEP_PAUSE);
  }
  Gui().SetProgressValue(progressBar, 1.0f);
  std::this_thread::sleep_for(INSTALLED_FINAL_PAUSE);
}

// The listed size when the entry also lists a digest: a document made with
// digests is made by a tool that counts sizes. Otherwise all of the volume's
// free space but a margin, so no server can fill the disk: a document
// without digests may list any number as the size, and its archive must
// still install.
std::int64_t ArchiveBound(const TJavaRuntime& runtime, bool digestListed) {
  if (digestListed && runtime.size > 0) return runtime.size;
  return GetVolumeFreeBytes(VolumePath(GetCurrentDir())) - FREE_SPACE_MARGIN_BYTES;
}

// The status of the answer that failed a check, after the check's own line.
void LogAnswer(const THttpStatus& status) {
  if (status.code != 0) logger->LogError(AnsweredLine(status));
}

// The archive that failed its check goes before anything is unpacked, and
// before the box, so nothing unchecked stays in jre/.
[[noreturn]] void EndWithBadArchive(const Text& name, const Text& archive, const Text& problem, const Text& box,
                                    const THttpStatus& status) {
  Gui().Hide(splashWindow);
  DeleteFileForced(archive);
  logger->LogError(u"Failed to download JRE archive file " + name + u". " + problem);
  LogAnswer(status);
  Gui().MessageBox(u"Failed to download JRE archive file " + name + u". " + box + u" Please restart the application.");
  Quit();
}

// Streams the archive to its file with progress reports, going on from the
// bytes a cut download of an earlier run kept. A body past its bound, or a
// whole one whose digest differs from the listed one, ends the run; a cut
// one stays for the next run. Otherwise the outcome is not checked here: a
// failed transfer leaves no file the zip reader can open. Gives the status
// of the server's answer.
THttpStatus DownloadArchive(const TJavaRuntime& runtime, const Text& archive) {
  const std::optional<TListedDigest> sha256 = ReadListedDigest(runtime.sha256);
  TDownloadSink sink(ArchiveBound(runtime, sha256.has_value()), sha256.has_value());
  TPartialDownload partial(JRE_FOLDER, runtime.jre, sink);
  CURL* handle = CreateTransferHandle();
  const Text url = BuildContentUrl(serverHost, serverPort, JAVA_RUNTIME_ENDPOINT, runtime.jre, runtime.sha256);
  if (!partial.Open()) {
    // Nothing was asked for: there is no download whose digest could be judged.
    ReleaseTransferHandle(handle);
    EndWithBadArchive(runtime.jre, archive, u"Could not create " + partial.KeptBytesPath() + u".",
                      u"Could not create its file.", THttpStatus{});
  }
  const CURLcode result = partial.Fetch(handle, url, DownloadProgress);
  sink.Close();
  ReleaseTransferHandle(handle);
  if (sink.Overflowed()) {
    partial.Discard();
    EndWithBadArchive(runtime.jre, archive,
                      u"Invalid file size, expecting at most " + ToText(sink.Bound()) + u" but got " +
                          ToText(sink.Received()) + u" bytes.",
                      u"Invalid file size.", sink.Status());
  }
  if (result == CURLE_OK) partial.Complete(archive);
  if (!sha256) return sink.Status();
  const TSha256Digest digest = sink.Finish();
  if (!Matches(*sha256, digest)) {
    EndWithBadArchive(runtime.jre, archive,
                      u"Invalid checksum, expecting " + ExpectedHex(*sha256) + u" but got " +
                          FromBytes(Sha256Hex(digest)) + u".",
                      u"Invalid checksum.", sink.Status());
  }
  return sink.Status();
}

}  // namespace

std::optional<TJavaRuntime> FindJavaRuntime() {
  const xmlNodePtr jres = FindChildElement(xmlDocGetRootElement(versionDoc), "jres");
  if (!jres) return std::nullopt;
  for (xmlNodePtr child = jres->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || GetAttributeText(child, "platform") != u"win64") continue;
    std::string held;
    return TJavaRuntime{GetElementText(child), ReadByteCount(GetAttributeText(child, "size")),
                        std::string(GetAttributeUtf8(child, "sha256", held))};
  }
  return std::nullopt;
}

void UpdateJavaRuntime() {
  CreateOwnFolder(JRE_FOLDER);
  Gui().SetProgressValue(progressBar, 0.0f);
  const std::optional<TJavaRuntime> runtime = FindJavaRuntime();
  if (!IsUsableRuntime(runtime)) EndWithoutRuntime();
  const Text& name = runtime->jre;

  LogBanner(u"JRE UPDATE");
  logger->LogInfo(u"Requested JRE: " + name);
  const Text runtimeFolder = StripExtension(name);
  jrePath = JRE_FOLDER + u"/" + runtimeFolder;
  const Text archive = JRE_FOLDER + u"/" + name;
  DeleteOtherPartialDownloads(JRE_FOLDER, name);
  if (IsRuntimeInstalled()) {
    // A run ended between the java program's move and the clean-up left these.
    RemoveStagingFolder();
    DeleteFileForced(archive);
    DeletePartialDownload(JRE_FOLDER, name);
    ShowInstalledRuntime();
    return;
  }

  logger->LogInfo(u"Downloading JRE ...");
  const THttpStatus answered = DownloadArchive(*runtime, archive);
  if (const std::int64_t fetched = GetFileSize(archive); fetched >= 0) NoteFileFetched(fetched);
  Gui().SetProgressValue(progressBar, 0.0f);
  logger->LogInfo(u"Extracting arhive file " + name + u"...");
  // The archive goes in any case; after a failure the next run fetches it anew.
  const std::optional<Text> failure = ExtractRuntime(archive, runtimeFolder);
  if (failure) logger->LogError(u"Failed to extract JRE archive file " + name + u". " + *failure);
  // A successful answer that does not unpack is the archive's or the disk's
  // fault; an error page is the server's. An archive that does not open has
  // no line of its own: this one says what came instead.
  if (answered.code != 0 && answered.code / 100 != 2) {
    logger->LogError(failure ? AnsweredLine(answered)
                             : u"Failed to download JRE archive file " + name + u". " + AnsweredLine(answered));
  }
  logger->LogInfo(u"Deleting JRE archive file " + name + u"...");
  DeleteFileForced(archive);
}

int DownloadProgress(void* onDisk, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t, curl_off_t) {
  // A total of 0 means the size is not known yet. A resumed download's
  // counts leave out the bytes already on disk.
  const curl_off_t before = onDisk ? *static_cast<const std::int64_t*>(onDisk) : 0;
  const float value = downloadTotal == 0 ? 0.0f
                                         : static_cast<float>(before + downloaded) /
                                               static_cast<float>(before + downloadTotal);
  Gui().SetProgressValue(progressBar, value);
  return 0;
}

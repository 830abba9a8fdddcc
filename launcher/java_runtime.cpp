#include "launcher/java_runtime.h"

#include <libxml/tree.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "gui/toolkit.h"
#include "launcher/client_launch.h"
#include "launcher/constants.h"
#include "launcher/ending.h"
#include "launcher/globals.h"
#include "launcher/libraries.h"
#include "launcher/requests.h"
#include "launcher/runtime_extraction.h"
#include "launcher/version_document.h"
#include "launcher/xml.h"
#include "platform/filesystem.h"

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

// Streams the archive to its file with progress reports. The outcome is not
// checked here: a failed transfer leaves a file the zip reader cannot open.
void DownloadArchive(const Text& name, const Text& archive) {
  CURL* handle = CreateTransferHandle();
  const Text url = BuildUrl(serverHost, serverPort, JAVA_RUNTIME_ENDPOINT, name);
  if (std::FILE* file = OpenNewFile(archive)) {
    DownloadToFile(handle, url, file, DownloadProgress, nullptr);
    std::fclose(file);
  }
  ReleaseTransferHandle(handle);
}

}  // namespace

std::optional<TJavaRuntime> FindJavaRuntime() {
  const xmlNodePtr jres = FindChildElement(xmlDocGetRootElement(versionDoc), "jres");
  if (!jres) return std::nullopt;
  for (xmlNodePtr child = jres->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || GetAttributeText(child, "platform") != u"win64") continue;
    return TJavaRuntime{GetElementText(child), ReadByteCount(GetAttributeText(child, "size"))};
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
  if (IsRuntimeInstalled()) {
    // A run ended between the java program's move and the clean-up left these.
    RemoveStagingFolder();
    DeleteFileForced(archive);
    ShowInstalledRuntime();
    return;
  }

  logger->LogInfo(u"Downloading JRE ...");
  DownloadArchive(name, archive);
  Gui().SetProgressValue(progressBar, 0.0f);
  logger->LogInfo(u"Extracting arhive file " + name + u"...");
  // The archive goes in any case; after a failure the next run fetches it anew.
  if (const std::optional<Text> failure = ExtractRuntime(archive, runtimeFolder))
    logger->LogError(u"Failed to extract JRE archive file " + name + u". " + *failure);
  logger->LogInfo(u"Deleting JRE archive file " + name + u"...");
  DeleteFileForced(archive);
}

int DownloadProgress(void*, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t, curl_off_t) {
  // A total of 0 means the size is not known yet.
  const float value =
      downloadTotal == 0 ? 0.0f : static_cast<float>(downloaded) / static_cast<float>(downloadTotal);
  Gui().SetProgressValue(progressBar, value);
  return 0;
}

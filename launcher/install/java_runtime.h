#pragma once
// Makes sure the version document's Java runtime is unpacked under jre/.

#include <cstdint>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "platform/text.h"

struct TJavaRuntime {
  Text jre;
  std::int64_t size = 0;
  std::string sha256;  // the archive's digest as listed (UTF-8); "" when none is
};

std::optional<TJavaRuntime> FindJavaRuntime();
// Sets jrePath; ends the program when no usable runtime is named.
void UpdateJavaRuntime();
// onDisk: nullptr, or the std::int64_t count of the bytes a resumed
// download already holds.
int DownloadProgress(void* onDisk, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                     curl_off_t uploaded);

/*
 * Finds the versions and files in a release folder and writes the XML document that lists them.
 * GenerateVersionDocument collects jars and zips with ListReleaseFiles, hashes them with
 * FileSha256 and passes the result to VersionDocumentText. Versions and files are both listed
 * through ResolveInside, which needs a canonical root and drops links that lead out of it. The
 * only state kept between calls is FileSha256's table of known digests, guarded by a mutex.
 */
#include "tools/demo-server/release_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/sha256.h"

namespace fs = std::filesystem;

namespace {

// Empty parts are kept, so "1..2" gives "1", "", "2" and IsVersionName can refuse it. The parts
// are views into the argument, which must outlive them.
std::vector<std::string_view> SplitVersion(std::string_view version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
    // At the last part dot is npos, and the huge count is cut to the end of the text by substr.
    parts.push_back(version.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Compares two digit strings as numbers of any length.
int CompareNumbers(std::string_view a, std::string_view b) {
  const auto trim = [](std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
  };
  a = trim(a);
  b = trim(b);
  // Without leading zeros the longer number is the larger: "10" beats "9" by length alone. Nothing
  // is converted, so nothing can overflow, and "000" trims to the same empty text as "0".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// Works in a single pass, so the "&" of an inserted reference is not escaped again.
std::string EscapeXml(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

// The day is in the server's local time. A path that cannot be read gives "", which leaves the
// document's date element empty.
std::string ModificationDay(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "";
  std::tm local{};
  localtime_r(&info.st_mtime, &local);
  char day[16];
  return std::strftime(day, sizeof day, "%Y-%m-%d", &local) ? day : "";
}

// Accepts "1" and "1.0.0"; refuses "v1", "1." and names starting with a dot.
bool IsVersionName(std::string_view name) {
  if (name.empty()) return false;
  for (const auto part : SplitVersion(name)) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  return true;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const auto left = SplitVersion(a);
  const auto right = SplitVersion(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    // A missing part counts as 0, and parts compare as numbers: for "1.9" and "1.10" the first
    // parts tie, then 9 is below 10.
    const int order = CompareNumbers(i < left.size() ? left[i] : "0", i < right.size() ? right[i] : "0");
    if (order != 0) return order;
  }
  // Names of equal value, such as "1.2" and "1.2.0", are ordered as text. The result is 0 only for
  // identical names, which keeps the sorting of versions definite.
  return a.compare(b);
}

bool IsPlainFileName(std::string_view name) {
  // The length 3 is given because the set itself contains a zero byte, which would otherwise end
  // it.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string StripExtension(std::string_view name) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto dot = path.rfind('.');
  // A dot before the last separator belongs to a folder, so "a.b/c" stays whole, while "x.tar.gz"
  // becomes "x.tar". Backslashes come back as slashes in either case.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return path;
  return path.substr(0, dot);
}

std::string EscapeControls(std::string_view text) {
  std::string escaped;
  // Unsigned, so that the bytes of UTF-8 letters are not negative and taken for controls. A
  // newline becomes \x0a.
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      escaped += code;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

std::optional<fs::path> ResolveInside(const fs::path& canonicalRoot, const fs::path& path) {
  std::error_code error;
  const auto resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  // Compares components of real locations. Under the root /srv/rel, /srv/rel/1.0 gives "1.0",
  // while /srv/relx gives "../relx" and is refused although the text begins alike.
  const auto relative = resolved.lexically_relative(canonicalRoot);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return resolved;
}

std::vector<std::string> ListVersions(const fs::path& canonicalRoot) {
  std::vector<std::string> versions;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(canonicalRoot, error)) {
    const auto name = entry.path().filename().string();
    if (!IsVersionName(name)) continue;
    const auto resolved = ResolveInside(canonicalRoot, entry.path());
    // The entry's own name is listed, not its target's, so a link "2.0.0" to another folder inside
    // the root counts as version 2.0.0.
    if (resolved && fs::is_directory(*resolved, error)) versions.push_back(name);
  }
  std::sort(versions.begin(), versions.end(),
            [](const std::string& a, const std::string& b) { return CompareVersions(a, b) < 0; });
  return versions;
}

std::string FindLatestVersion(const fs::path& canonicalRoot) {
  const auto versions = ListVersions(canonicalRoot);
  // ListVersions sorts upwards, so the highest version is the last.
  return versions.empty() ? "" : versions.back();
}

std::vector<TReleaseFile> ListReleaseFiles(const fs::path& canonicalRoot, const fs::path& folder,
                                           std::string_view extension) {
  std::vector<TReleaseFile> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const auto name = entry.path().filename().string();
    // A file named just ".jar" is left out: something must come before the extension.
    if (name.size() <= extension.size() || !name.ends_with(extension)) continue;
    const auto resolved = ResolveInside(canonicalRoot, entry.path());
    if (!resolved || !fs::is_regular_file(*resolved, error)) continue;
    const auto size = fs::file_size(*resolved, error);
    if (!error) files.push_back({name, size});
  }
  // Directory order is unspecified; sorting keeps a generated document the same from call to call.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

std::string FileSha256(const fs::path& path) {
  struct stat before {};
  // Taken before the bytes are read: if the file changes during hashing, the digest is stored
  // under the old identity and the next call hashes again.
  if (stat(path.c_str(), &before) != 0) return "";
  // The change time too: bytes rewritten in place with the size and the
  // modification time put back move it, and nothing can set it back.
  using TIdentity = std::tuple<dev_t, ino_t, off_t, long, long, long, long>;
  const TIdentity identity{before.st_dev,         before.st_ino,          before.st_size,         before.st_mtim.tv_sec,
                           before.st_mtim.tv_nsec, before.st_ctim.tv_sec, before.st_ctim.tv_nsec};
  static std::mutex mutex;
  static std::map<std::string, std::pair<TIdentity, std::string>> known;
  {
    // Held only for the lookup, so a long hash does not block other threads. Two threads may then
    // hash the same file, and the later one replaces the entry.
    std::lock_guard lock(mutex);
    const auto found = known.find(path.string());
    if (found != known.end() && found->second.first == identity) return found->second.second;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  TSha256 hash;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and ends the loop, but gcount still tells how many
    // bytes it delivered. A loop that ended without reaching the end of the file was a read error.
    hash.Update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (!in.eof()) return "";
  const std::string digest = Sha256Hex(hash.Finish());
  std::lock_guard lock(mutex);
  known[path.string()] = {identity, digest};
  return digest;
}

std::string VersionDocumentText(const std::string& date, const std::vector<TListedFile>& libraries,
                                const std::vector<TListedFile>& runtimes) {
  // A file that could not be read has no digest: the launcher then fails on
  // its download, not on the document.
  const auto digest = [](const TListedFile& file) {
    return file.sha256.empty() ? "" : " sha256=\"" + file.sha256 + "\"";
  };
  std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<version>\n";
  document += "  <date>" + date + "</date>\n  <libs>\n";
  for (const auto& file : libraries) {
    document += "    <lib size=\"" + std::to_string(file.size) + "\"" + digest(file) + ">" + EscapeXml(file.name) +
                "</lib>\n";
  }
  document += "  </libs>\n  <jres>\n";
  for (const auto& file : runtimes) {
    // Every runtime gets the same platform. The release check takes the first match, so with
    // several zips the first by name is the one it looks at.
    document += std::string("    <jre platform=\"") + RUNTIME_PLATFORM + "\" size=\"" + std::to_string(file.size) +
                "\"" + digest(file) + ">" + EscapeXml(file.name) + "</jre>\n";
  }
  document += "  </jres>\n</version>\n";
  return document;
}

std::string GenerateVersionDocument(const fs::path& canonicalRoot, const fs::path& versionFolder) {
  const auto listed = [&](const char* folder, std::string_view extension) {
    std::vector<TListedFile> files;
    for (const auto& file : ListReleaseFiles(canonicalRoot, versionFolder / folder, extension))
      files.push_back({file.name, file.size, FileSha256(versionFolder / folder / file.name)});
    return files;
  };
  // The date is that of the version folder itself, which does not move when a file inside lib/ or
  // jre/ is replaced.
  return VersionDocumentText(ModificationDay(versionFolder), listed(LIB_FOLDER, ".jar"), listed(JRE_FOLDER, ".zip"));
}

#include "tools/demo-server/release_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/sha256.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> SplitVersion(std::string_view version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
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
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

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

std::string ModificationDay(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "";
  std::tm local{};
  localtime_r(&info.st_mtime, &local);
  char day[16];
  return std::strftime(day, sizeof day, "%Y-%m-%d", &local) ? day : "";
}

// Writes beside the target and renames over it.
bool ReplaceFile(const fs::path& target, const std::string& content) {
  auto part = target;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return false;
  }
  std::error_code error;
  fs::rename(part, target, error);
  if (error) fs::remove(part, error);
  return !error;
}

}  // namespace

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
    const int order = CompareNumbers(i < left.size() ? left[i] : "0", i < right.size() ? right[i] : "0");
    if (order != 0) return order;
  }
  return a.compare(b);
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string StripExtension(std::string_view name) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return path;
  return path.substr(0, dot);
}

std::string EscapeControls(std::string_view text) {
  std::string escaped;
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
    if (resolved && fs::is_directory(*resolved, error)) versions.push_back(name);
  }
  std::sort(versions.begin(), versions.end(),
            [](const std::string& a, const std::string& b) { return CompareVersions(a, b) < 0; });
  return versions;
}

std::string FindLatestVersion(const fs::path& canonicalRoot) {
  const auto versions = ListVersions(canonicalRoot);
  return versions.empty() ? "" : versions.back();
}

std::vector<TReleaseFile> ListReleaseFiles(const fs::path& canonicalRoot, const fs::path& folder,
                                           std::string_view extension) {
  std::vector<TReleaseFile> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const auto name = entry.path().filename().string();
    if (name.size() <= extension.size() || !name.ends_with(extension)) continue;
    const auto resolved = ResolveInside(canonicalRoot, entry.path());
    if (!resolved || !fs::is_regular_file(*resolved, error)) continue;
    const auto size = fs::file_size(*resolved, error);
    if (!error) files.push_back({name, size});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

std::string FileSha256(const fs::path& path) {
  struct stat before {};
  if (stat(path.c_str(), &before) != 0) return "";
  using TIdentity = std::tuple<dev_t, ino_t, off_t, long, long>;
  const TIdentity identity{before.st_dev, before.st_ino, before.st_size, before.st_mtim.tv_sec, before.st_mtim.tv_nsec};
  static std::mutex mutex;
  static std::map<std::string, std::pair<TIdentity, std::string>> known;
  {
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
    hash.Update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (!in.eof()) return "";
  const std::string digest = Sha256Hex(hash.Finish());
  std::lock_guard lock(mutex);
  known[path.string()] = {identity, digest};
  return digest;
}

std::string GenerateVersionDocument(const fs::path& canonicalRoot, const fs::path& versionFolder) {
  std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<version>\n";
  document += "  <date>" + ModificationDay(versionFolder) + "</date>\n  <libs>\n";
  // A file that cannot be read gets no digest: the launcher then fails on
  // its download, not on the document.
  const auto digest = [](const fs::path& file) {
    const auto hex = FileSha256(file);
    return hex.empty() ? "" : " sha256=\"" + hex + "\"";
  };
  for (const auto& file : ListReleaseFiles(canonicalRoot, versionFolder / LIB_FOLDER, ".jar")) {
    document += "    <lib size=\"" + std::to_string(file.size) + "\"" + digest(versionFolder / LIB_FOLDER / file.name) +
                ">" + EscapeXml(file.name) + "</lib>\n";
  }
  document += "  </libs>\n  <jres>\n";
  for (const auto& file : ListReleaseFiles(canonicalRoot, versionFolder / JRE_FOLDER, ".zip")) {
    document += std::string("    <jre platform=\"") + RUNTIME_PLATFORM + "\" size=\"" + std::to_string(file.size) +
                "\"" + digest(versionFolder / JRE_FOLDER / file.name) + ">" + EscapeXml(file.name) + "</jre>\n";
  }
  document += "  </jres>\n</version>\n";
  return document;
}

namespace {

// A link in what the export describes: nginx follows none, so a document
// listing one would send every launcher a 404 for it.
std::string FindLink(const fs::path& canonicalRoot, const std::string& version) {
  std::error_code error;
  const auto folder = canonicalRoot / version;
  if (fs::is_symlink(folder, error)) return version;
  for (const auto& [sub, extension] : {std::pair{LIB_FOLDER, ".jar"}, std::pair{JRE_FOLDER, ".zip"}}) {
    if (fs::is_symlink(folder / sub, error)) return version + "/" + sub;
    for (const auto& entry : fs::directory_iterator(folder / sub, error)) {
      const auto name = entry.path().filename().string();
      if (name.ends_with(extension) && entry.is_symlink(error)) return version + "/" + sub + "/" + name;
    }
  }
  return "";
}

}  // namespace

std::string ExportRelease(const fs::path& root, std::vector<std::string>& written) {
  std::error_code error;
  const auto canonicalRoot = fs::canonical(root, error);
  if (error || !fs::is_directory(canonicalRoot, error)) return "release folder " + root.string() + " is not a folder";
  const auto versions = ListVersions(canonicalRoot);
  if (versions.empty()) return "no version folder (such as 1.0.0) in " + root.string();
  for (const auto& version : versions) {
    if (const auto link = FindLink(canonicalRoot, version); !link.empty())
      return link + " is a link, and a web server serving the folder follows none: put the file itself there";
  }
  const auto exportFolder = canonicalRoot / EXPORT_FOLDER;
  fs::create_directory(exportFolder, error);
  if (error || fs::is_symlink(exportFolder, error) || !fs::is_directory(exportFolder, error))
    return "cannot make the folder " + exportFolder.string();

  const auto write = [&](const std::string& name, const std::string& content) {
    if (!ReplaceFile(exportFolder / name, content)) return "cannot write " + (exportFolder / name).string();
    written.push_back(std::string(EXPORT_FOLDER) + "/" + name);
    return std::string();
  };
  for (const auto& version : versions) {
    const auto folder = canonicalRoot / version;
    // Copied, as nginx follows no link; only a file inside the release.
    const auto signatureCopy = version + ".xml.minisig";
    if (const auto signature = ResolveInside(canonicalRoot, folder / SIGNATURE_FILE)) {
      std::ifstream in(*signature, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.eof() && in.fail()) return "cannot read " + signature->string();
      if (auto problem = write(signatureCopy, content); !problem.empty()) return problem;
    } else if (fs::exists(exportFolder / signatureCopy, error) && !fs::remove(exportFolder / signatureCopy, error)) {
      return "cannot remove " + (exportFolder / signatureCopy).string();
    }
    if (fs::exists(folder / VERSION_DOCUMENT_FILE, error)) continue;
    if (auto problem = write(version + ".xml", GenerateVersionDocument(canonicalRoot, folder)); !problem.empty())
      return problem;
  }
  return write(LATEST_VERSION_FILE, versions.back());
}

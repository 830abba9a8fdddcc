#pragma once
// A release folder as the demo server serves it: one folder per version,
// named by dotted numbers ("1.0.0"), each holding lib/ (the jar files) and
// jre/ (the runtime archives), and optionally version.xml, which is then
// served as it stands instead of a generated document.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* VERSION_DOCUMENT_FILE = "version.xml";
inline constexpr const char* LIB_FOLDER = "lib";
inline constexpr const char* JRE_FOLDER = "jre";
inline constexpr const char* RUNTIME_PLATFORM = "win64";
// The detached minisign signature of version.xml, beside it, served for
// "?signature=<version>".
inline constexpr const char* SIGNATURE_FILE = "version.xml.minisig";

// Digits in groups separated by single dots: "1", "1.0.12".
bool IsVersionName(std::string_view name);
// Negative, zero or positive as a is older than, the same as or newer than b,
// comparing the dotted components as numbers (a missing component counts as 0;
// equal numbers fall back to the texts, so the order is total).
int CompareVersions(std::string_view a, std::string_view b);

// Whether the launcher can use the name as a file name of its own: not empty,
// not "." or "..", and without "/", "\" or NUL.
bool IsPlainFileName(std::string_view name);

// The launcher's runtime folder name for an archive: every "\" read as "/",
// then the last "." without a "/" after it cut off with what follows.
std::string StripExtension(std::string_view name);

// The text with control characters written as \xNN, so that a name from
// outside keeps a log or report line one line.
std::string EscapeControls(std::string_view text);

// The canonical form of path when it exists and lies inside the canonical
// root (links resolved); nothing otherwise.
std::optional<std::filesystem::path> ResolveInside(const std::filesystem::path& canonicalRoot,
                                                   const std::filesystem::path& path);

// The greatest version folder under the canonical root; "" when there is none.
std::string FindLatestVersion(const std::filesystem::path& canonicalRoot);
// All version folders under the canonical root, oldest first.
std::vector<std::string> ListVersions(const std::filesystem::path& canonicalRoot);

struct TReleaseFile {
  std::string name;
  std::uintmax_t size = 0;
};

// The regular files in folder whose names end with extension (".jar"), by
// name; only those the server would serve (inside the canonical root).
std::vector<TReleaseFile> ListReleaseFiles(const std::filesystem::path& canonicalRoot,
                                           const std::filesystem::path& folder, std::string_view extension);

// The SHA-256 of a file's bytes as 64 lowercase hex digits; "" when it cannot
// be read. Kept per path, size, modification and change time and file
// identity, so a file is read again only when it changed.
std::string FileSha256(const std::filesystem::path& path);

// A file as a version document lists it; sha256 "" when it has none.
struct TListedFile {
  std::string name;
  std::uintmax_t size = 0;
  std::string sha256;
};

// The day a file or folder was last modified (local time), as YYYY-MM-DD.
std::string ModificationDay(const std::filesystem::path& path);

// The document listing the files: lib entries, then "win64" runtimes.
std::string VersionDocumentText(const std::string& date, const std::vector<TListedFile>& libraries,
                                const std::vector<TListedFile>& runtimes);

// The version document of a version folder, generated from what it holds:
// its date (the folder's modification day, local time), lib/*.jar with sizes
// and digests, jre/*.zip as "win64" runtimes with sizes and digests.
std::string GenerateVersionDocument(const std::filesystem::path& canonicalRoot,
                                    const std::filesystem::path& versionFolder);

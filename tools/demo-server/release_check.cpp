/*
 * Compares a release's version document with the files beside it and turns mismatches into report
 * lines. CheckRelease sorts its path into a document, a version folder or a folder of versions;
 * the last two go through CheckVersionFolder, which reads the document or generates one. Both
 * routes meet in CheckDocument, which parses the bytes once and hands the tree to the library,
 * runtime and, with keys, signature checks. The checks share only the TReport they append to, and
 * mostly go on after a problem so that one run shows many. They take folders as optionals: without
 * one, only the form of the listed values is checked.
 */
#include "tools/demo-server/release_check.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unzip.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>

#include "platform/sha256.h"
#include "platform/text.h"
#include "tools/demo-server/release_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t UNIX_SYSTEM = 3;  // "version made by" high byte for Unix
constexpr const char* UTF8_BOM = "\xEF\xBB\xBF";

// Collects the lines of one version document under a common prefix.
class TReport {
 public:
  TReport(std::vector<std::string>& lines, std::string prefix) : _lines(lines), _prefix(std::move(prefix)) {}
  void Add(const std::string& problem) { _lines.push_back(_prefix + ": " + problem); }

 private:
  // Held by reference, so the caller's vector must outlive the report.
  std::vector<std::string>& _lines;
  std::string _prefix;
};

// A name in quotes, with control characters as \xNN so a line stays one line.
std::string Quoted(std::string_view text) { return "\"" + EscapeControls(text) + "\""; }

// A file that cannot be opened gives "", the same as an empty file; as a document it then fails at
// the XML parser.
std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks at direct children only and returns the first match. A null node gives null, so calls can
// be chained over a missing element.
xmlNode* FindChildElement(xmlNode* node, std::string_view name) {
  for (xmlNode* child = node ? node->children : nullptr; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(child->name)) return child;
  }
  return nullptr;
}

// A null node gives an empty list, so a missing "libs" element and an empty one are reported
// alike.
std::vector<xmlNode*> ElementChildren(xmlNode* node) {
  std::vector<xmlNode*> children;
  for (xmlNode* child = node ? node->children : nullptr; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) children.push_back(child);
  }
  return children;
}

// Direct text and CDATA pieces with references replaced, as the launcher reads them.
std::string TextContent(xmlNode* node) {
  // libxml2 allocates the string, or returns null for an element without text, hence the check and
  // the xmlFree. White space around a name is kept and becomes part of it.
  xmlChar* text = xmlNodeListGetString(node->doc, node->children, 1);
  std::string content = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return content;
}

// nullopt means the attribute is absent, while an empty value comes back as "": size="" is
// reported as no byte count, not as a missing size.
std::optional<std::string> Attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return std::nullopt;
  std::string text = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return text;
}

// 18 digits at most, so the largest accepted value is 999999999999999999. That fits in 64 bits,
// and the std::stoull in CheckLibraries cannot throw.
bool IsByteCount(std::string_view text) {
  return !text.empty() && text.size() <= 18 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A listed digest must be one, and the file's own when the file is there.
void CheckDigest(xmlNode* entry, const std::optional<fs::path>& file, const std::string& what, TReport& report) {
  const auto listed = Attribute(entry, "sha256");
  // A missing digest is no problem here; CheckSignedRelease is what demands one on every entry.
  if (!listed) return;
  const auto digest = ParseSha256(FromUtf8(*listed));
  if (!digest) {
    report.Add(what + "sha256 " + Quoted(*listed) + " is not 64 hexadecimal digits");
    return;
  }
  std::error_code error;
  // The callers report a missing file themselves, so it would show up twice if it were reported
  // here too.
  if (!file || !fs::is_regular_file(*file, error)) return;
  const auto actual = FileSha256(*file);
  // The listed digest is compared after parsing and formatting it again, so that both sides have
  // the same spelling. An empty result from FileSha256 means the file could not be read.
  if (actual != Sha256Hex(*digest))
    report.Add(what + "listed sha256 " + Sha256Hex(*digest) + ", but the file's is " +
               (actual.empty() ? "unreadable" : actual));
}

void CheckLibraries(xmlNode* root, const std::optional<fs::path>& libFolder, TReport& report) {
  const auto entries = ElementChildren(FindChildElement(root, "libs"));
  if (entries.empty()) {
    report.Add("no libraries: a \"libs\" element with at least one entry is needed");
    return;
  }
  std::set<std::string> seen;
  for (xmlNode* entry : entries) {
    const auto name = TextContent(entry);
    const auto what = "library " + Quoted(name) + ": ";
    // A repeated entry is still checked in full. A name listed three times gives two of these
    // lines.
    if (!seen.insert(name).second) report.Add(what + "listed more than once");
    // This must come before the name is joined to the folder: "../x.jar" would otherwise lead to a
    // file outside lib/.
    if (!IsPlainFileName(name)) {
      report.Add(what + "not a plain file name");
      continue;
    }
    // Done before the size checks, whose "continue" would skip the digest of an entry with a
    // missing or malformed size.
    CheckDigest(entry, libFolder ? std::optional(*libFolder / name) : std::nullopt, what, report);
    const auto sizeText = Attribute(entry, "size");
    if (!sizeText) {
      report.Add(what + "has no size attribute");
      continue;
    }
    if (!IsByteCount(*sizeText)) {
      report.Add(what + "size " + Quoted(*sizeText) + " is not a byte count");
      continue;
    }
    if (!libFolder) continue;
    std::error_code error;
    const auto file = *libFolder / name;
    if (!fs::is_regular_file(file, error)) {
      report.Add(what + "no such file in " + LIB_FOLDER + "/");
      continue;
    }
    const auto actual = fs::file_size(file, error);
    if (!error && actual != std::stoull(*sizeText))
      report.Add(what + "listed size " + *sizeText + ", but the file has " + std::to_string(actual) + " bytes");
  }
}

// Both separators and a drive letter count, because names in a zip may come from any system. "C:x"
// is caught as well as "C:\x".
bool IsAbsoluteEntry(std::string_view name) {
  const bool driveLetter = name.size() >= 2 && name[1] == ':' &&
                           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return name.starts_with('/') || name.starts_with('\\') || driveLetter;
}

// Compares whole components, so "a..b" passes. In "a/../b" the first round sees "a" (0 to 1), the
// second starts at 2, ends at 4 and finds "..". A trailing separator leaves start equal to the
// size, where substr still gives a valid empty piece.
bool HasParentComponent(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = std::min(name.find_first_of("/\\", start), name.size());
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Entries that share a problem: counted, the first one named.
struct TEntryTally {
  std::size_t count = 0;
  std::string first;
  void Add(const std::string& name) {
    if (count++ == 0) first = name;
  }
  // Adds nothing for a zero count, so CheckArchive can call it for each tally. Otherwise one line
  // stands for all the entries, even thousands.
  void Report(TReport& report, const std::string& what, const std::string& problem) const {
    if (count == 0) return;
    report.Add(what + std::to_string(count) + (count == 1 ? " entry " : " entries ") + problem + ", the first is " +
               Quoted(first));
  }
};

// Walks the zip's entry list without unpacking anything. Problems are tallied during the walk and
// reported after it, so a list that breaks off still yields what was found up to there.
void CheckArchive(const fs::path& archive, const std::string& topFolder, const std::string& what, TReport& report) {
  unzFile zip = unzOpen64(archive.c_str());
  unz_global_info64 global{};
  // An archive with no entries has no first file to go to, so that step is skipped for it; it ends
  // up reported as lacking bin/java instead.
  if (!zip || unzGetGlobalInfo64(zip, &global) != UNZ_OK ||
      (global.number_entry > 0 && unzGoToFirstFile(zip) != UNZ_OK)) {
    if (zip) unzClose(zip);
    report.Add(what + "the archive does not open as a zip archive");
    return;
  }
  // The slash matters: with top folder "jre", an entry "jre-old/x" must count as outside.
  const std::string top = topFolder + "/";
  const std::string java = top + "bin/java";
  // The Windows launcher starts bin/java.exe, which needs no mode bits.
  const std::string windowsJava = java + ".exe";
  TEntryTally absolute, parent, outside, links;
  std::optional<bool> javaExecutable;  // set when bin/java is there as a file
  bool hasWindowsJava = false;
  bool readable = true;
  for (std::uint64_t i = 0; i < global.number_entry; ++i) {
    // unzGoToFirstFile has already put the cursor on entry 0, so it moves only from the second
    // round on.
    if (i > 0 && unzGoToNextFile(zip) != UNZ_OK) {
      readable = false;
      break;
    }
    unz_file_info64 info{};
    char name[4096];
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
      readable = false;
      break;
    }
    // The length comes from the entry's header because minizip writes no terminator when a name
    // fills the buffer. Longer names are cut to 4095 bytes.
    const std::string entry(name, std::min<std::size_t>(info.size_filename, sizeof name - 1));
    // Only archives made on Unix keep st_mode in the upper 16 bits of the external attributes, and
    // zero there means no mode was stored. For example, 0x81ED0000 gives 0x81ED, which is octal
    // 100755: a regular file with execute bits.
    const bool unixMode = (info.version >> 8) == UNIX_SYSTEM && (info.external_fa >> 16) != 0;
    const auto mode = static_cast<mode_t>(info.external_fa >> 16);
    const bool link = unixMode && S_ISLNK(mode);
    if (IsAbsoluteEntry(entry)) absolute.Add(entry);
    if (HasParentComponent(entry)) parent.Add(entry);
    if (!entry.starts_with(top)) outside.Add(entry);
    if (link) links.Add(entry);
    // Any one of the three execute bits is enough. Without a Unix mode the value is false, not
    // unset, so the report says "not marked executable" rather than "lacks".
    if (entry == java && !link) javaExecutable = unixMode && (mode & 0111) != 0;
    if (entry == windowsJava && !link) hasWindowsJava = true;
  }
  unzClose(zip);
  if (!readable) report.Add(what + "the archive's entry list cannot be read");
  absolute.Report(report, what, "with an absolute name");
  parent.Report(report, what, "with a \"..\" component");
  outside.Report(report, what, "outside the top folder " + Quoted(top));
  links.Report(report, what, "of the link type (the launcher unpacks no links)");
  // A bin/java without execute bits is reported even when bin/java.exe is there too; the .exe only
  // makes up for an absent bin/java.
  if (javaExecutable && !*javaExecutable) report.Add(what + Quoted(java) + " is not marked executable");
  else if (!javaExecutable && !hasWindowsJava) report.Add(what + "lacks " + Quoted(java));
}

void CheckRuntime(xmlNode* root, const std::optional<fs::path>& jreFolder, TReport& report) {
  xmlNode* runtime = nullptr;
  for (xmlNode* entry : ElementChildren(FindChildElement(root, "jres"))) {
    // An entry without a platform attribute gives nullopt, which equals no string. The first match
    // is the one checked; later entries for the same platform are not looked at.
    if (Attribute(entry, "platform") == RUNTIME_PLATFORM) {
      runtime = entry;
      break;
    }
  }
  if (!runtime) {
    report.Add(std::string("no runtime for platform \"") + RUNTIME_PLATFORM + "\"");
    return;
  }
  const auto name = TextContent(runtime);
  const auto what = "runtime " + Quoted(name) + ": ";
  if (!IsPlainFileName(name)) {
    report.Add(what + "not a plain file name");
    return;
  }
  const auto folder = StripExtension(name);
  // The stripped name becomes a folder under jre/, so it must be a real name of its own. "jre" has
  // no extension, ".zip" leaves "", "..zip" leaves "." and "...zip" leaves "..", which would be
  // jre/ itself or its parent.
  if (folder == name || folder.empty() || folder == "." || folder == "..") {
    report.Add(what + "needs an extension: the launcher unpacks it into jre/ + the name without its extension");
    return;
  }
  CheckDigest(runtime, jreFolder ? std::optional(*jreFolder / name) : std::nullopt, what, report);
  if (!jreFolder) return;
  std::error_code error;
  const auto archive = *jreFolder / name;
  if (!fs::is_regular_file(archive, error)) {
    report.Add(what + "no such file in " + JRE_FOLDER + "/");
    return;
  }
  CheckArchive(archive, folder, what, report);
}

// What the launcher checks of a signed release, with the same code: the
// signature of the document's exact bytes, and a digest on every entry.
void CheckSignedRelease(std::string_view document, xmlNode* root, const fs::path& folder,
                        const std::vector<TReleaseKey>& keys, TReport& report) {
  std::error_code error;
  const auto signatureFile = folder / SIGNATURE_FILE;
  // The signature is checked against the folder's real name. A path such as "." has no usable last
  // component until it is resolved.
  const auto version = fs::weakly_canonical(folder, error).filename().string();
  if (!fs::is_regular_file(signatureFile, error)) {
    report.Add(std::string("not signed: no ") + SIGNATURE_FILE + " beside the document");
  } else {
    const auto check = CheckReleaseSignature(document, ReadWholeFile(signatureFile), keys, version);
    if (!check.failure.empty()) report.Add("signature: " + check.failure);
  }
  // Runs whatever the signature check found, so both kinds of problem show in one run.
  if (const auto missing = FindEntryWithoutDigest(root); !missing.empty())
    report.Add(missing + ", which a signed release needs on every entry");
}

// The document as the launcher reads it, and the files when a folder holds them.
void CheckDocument(const std::string& bytes, const fs::path& folder, bool filesAlways,
                   const std::vector<TReleaseKey>& keys, TReport& report) {
  std::string_view document = bytes;
  // The mark is skipped for the parser only; "bytes" keeps it for the signature check below.
  if (document.starts_with(UTF8_BOM)) document.remove_prefix(3);
  xmlDoc* doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "version.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr;
  if (!root) {
    report.Add("the version document is not well-formed XML");
    if (doc) xmlFreeDoc(doc);
    return;
  }
  // In a version folder the files are always expected, so a missing lib/ gives a "no such file"
  // line per library. For a lone document, an absent folder means its files are not checked.
  const auto filesOf = [&](const char* name) -> std::optional<fs::path> {
    std::error_code error;
    if (filesAlways || fs::is_directory(folder / name, error)) return folder / name;
    return std::nullopt;
  };
  CheckLibraries(root, filesOf(LIB_FOLDER), report);
  CheckRuntime(root, filesOf(JRE_FOLDER), report);
  // Passes the untouched bytes, not "document": a signature covers the byte order mark too.
  if (!keys.empty()) CheckSignedRelease(bytes, root, folder, keys, report);
  // The nodes belong to the document, so it is freed only after the last check that uses root.
  xmlFreeDoc(doc);
}

// Any one of the three is enough, so a half-filled version folder is still checked as one instead
// of being searched for versions.
bool IsVersionFolder(const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(folder / LIB_FOLDER, error) || fs::is_directory(folder / JRE_FOLDER, error) ||
         fs::exists(folder / VERSION_DOCUMENT_FILE, error);
}

// The document the server would answer for the folder, and the files it would serve.
void CheckVersionFolder(const fs::path& folder, const std::vector<TReleaseKey>& keys, TReport& report) {
  std::error_code error;
  const auto canonicalFolder = fs::canonical(folder, error);
  const auto versionFile = folder / VERSION_DOCUMENT_FILE;
  // A generated document stands in when none is stored. The folder's parent serves as the root
  // there, so files whose links lead out of it are not listed.
  const auto document = fs::exists(versionFile, error)
                            ? ReadWholeFile(versionFile)
                            : GenerateVersionDocument(canonicalFolder.parent_path(), canonicalFolder);
  CheckDocument(document, folder, true, keys, report);
}

}  // namespace

std::vector<std::string> CheckRelease(const fs::path& path, const std::vector<TReleaseKey>& keys) {
  std::vector<std::string> lines;
  std::error_code error;
  if (fs::is_regular_file(path, error)) {
    TReport report(lines, path.string());
    // A bare file name has an empty parent path; "." gives CheckSignedRelease a folder whose name
    // can be resolved.
    CheckDocument(ReadWholeFile(path), path.parent_path().empty() ? "." : path.parent_path(), false, keys, report);
  } else if (!fs::is_directory(path, error)) {
    lines.push_back(path.string() + ": neither a release folder nor a version document");
  } else if (IsVersionFolder(path)) {
    TReport report(lines, path.string());
    CheckVersionFolder(path, keys, report);
  } else {
    // The launcher only ever gets the latest version.
    const auto latest = FindLatestVersion(fs::canonical(path, error));
    if (latest.empty()) {
      lines.push_back(path.string() + ": no version folder (named like 1.0.0)");
    } else {
      // The prefix names the version that was picked, since the given path does not tell which one
      // it was.
      TReport report(lines, (path / latest).string());
      CheckVersionFolder(path / latest, keys, report);
    }
  }
  return lines;
}

/*
 * Stores a release's files under their digests, writes the document that lists them and switches
 * the served folder to that version; a rollback reads such a document back and switches to files
 * already stored. Both paths take the lock in PrepareServed before they change anything, gather a
 * TPublishedFiles from StoreFolder or ReadPublished, and end in MakeCurrent, whose switch of
 * current/ is what changes the latest version. New content is made under a work name and renamed
 * into place. Failures travel back as problem texts, with an empty text or list for success.
 */
#include "tools/demo-server/publish.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/sha256.h"
#include "tools/demo-server/release_check.h"
#include "tools/demo-server/release_folder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A publish's unfinished work starts with this; see publish.h.
constexpr const char* WORK_PREFIX = ".";
constexpr std::size_t COPY_BUFFER_BYTES = 1 << 20;

// What MakeCurrent needs to build current/. A publish fills in real sizes, which go into the
// document; a rollback leaves them 0, as only names and digests matter for the links.
struct TPublishedFiles {
  std::vector<TListedFile> libraries;
  std::vector<TListedFile> runtimes;
};

// A file that cannot be opened reads as "", the same as an empty one, so callers must give that
// result a meaning themselves.
std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// For example, "current" in process 4242 gives ".current-4242". The same word gives the same name
// throughout a process, so one piece of work must be renamed or removed before the next one uses
// its name.
std::string WorkName(const std::string& what) { return WORK_PREFIX + what + "-" + std::to_string(getpid()); }

// Written beside the target, flushed to disk, then renamed over it.
bool ReplaceFile(const fs::path& target, const std::string& content) {
  // The work file shares the target's folder, which keeps both on one filesystem, as rename
  // requires.
  const fs::path part = target.parent_path() / WorkName(target.filename().string());
  const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as a failure. In the two lines below, fsync and close stand before `&&
  // written`, so the descriptor is closed even when the write failed.
  bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  written = fsync(fd) == 0 && written;
  written = close(fd) == 0 && written;
  std::error_code error;
  if (written) fs::rename(part, target, error);
  if (!written || error) fs::remove(part, error);
  return written && !error;
}

// Copies the file into files/ under its digest, computed from the bytes
// copied: what is listed is what was stored, even if the source changes
// meanwhile. A file already stored under that digest is kept as it is.
std::optional<TListedFile> StoreByContent(const fs::path& source, const std::string& name, const fs::path& files,
                                          std::string& problem) {
  std::ifstream in(source, std::ios::binary);
  const fs::path part = files / WorkName("part");
  // Created read-only because the links in current/ share this very file: a change made through
  // one of them would break the match between content and digest for each release that lists it.
  const int out = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (!in || out < 0) {
    if (out >= 0) close(out);
    problem = "cannot copy " + source.string() + " into " + files.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  TSha256 hash;
  std::vector<char> buffer(COPY_BUFFER_BYTES);
  std::uintmax_t size = 0;
  bool written = true;
  // The last read usually comes up short and sets the fail state, but gcount still gives its
  // bytes. A file of 2.5 MiB takes reads of 1, 1 and 0.5 MiB; one of exactly 1 MiB takes a second
  // read of 0 bytes, which changes neither hash nor size.
  while (in && written) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    hash.Update(buffer.data(), got);
    written = ::write(out, buffer.data(), got) == static_cast<ssize_t>(got);
    size += got;
  }
  // The loop also ends on a read error. Only eof shows that the whole source was read, so without
  // this test a truncated copy could be stored under a digest of its own.
  written = in.eof() && written && fsync(out) == 0;
  written = close(out) == 0 && written;
  std::error_code error;
  const std::string hex = Sha256Hex(hash.Finish());
  if (written && !fs::exists(files / hex, error)) fs::rename(part, files / hex, error);
  // After a rename the work file is gone and this removal does nothing; otherwise it clears away a
  // duplicate or a failed copy. The separate error code keeps the rename's result for the test
  // below.
  std::error_code ignored;
  fs::remove(part, ignored);
  if (!written || error) {
    problem = "cannot store " + source.string() + " in " + files.string();
    return std::nullopt;
  }
  return TListedFile{name, size, hex};
}

// Each regular file of the folder with the extension, stored by content.
bool StoreFolder(const fs::path& versionFolder, const char* folder, std::string_view extension, const fs::path& files,
                 std::vector<TListedFile>& stored, std::vector<std::string>& problems) {
  for (const auto& file : ListReleaseFiles(versionFolder, versionFolder / folder, extension)) {
    std::string problem;
    const auto listed = StoreByContent(versionFolder / folder / file.name, file.name, files, problem);
    // The first failure ends the run. Files stored before it stay in files/, where a repeated
    // publish finds them by digest.
    if (!listed) {
      problems.push_back(problem);
      return false;
    }
    stored.push_back(*listed);
  }
  return true;
}

// minisign run without a shell, its output left to the caller's terminal
// (where it may ask for the key's password).
std::string Sign(const TPublishOptions& options, const fs::path& document, const fs::path& signature,
                 const std::string& version) {
  // minisign's trusted comment, which the signature covers, for example "timestamp:1700000000", a
  // tab and "version:1.1.0".
  const std::string comment = "timestamp:" + std::to_string(std::time(nullptr)) + "\tversion:" + version;
  const std::string key = options.secretKey.string();
  std::vector<std::string> words = {options.minisign, "-S", "-s", key, "-m", document.string(),
                                    "-x", signature.string(), "-t", comment};
  // The pointers lead into the strings of words, which must therefore stay unchanged until the
  // process is spawned. The null pointer ends the list.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, options.minisign.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return "cannot run " + options.minisign + " to sign the document: " + std::strerror(errno);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A minisign ended by a signal has no exit status, so it counts as a failure like a nonzero one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return options.minisign + " could not sign " + document.string() + " with " + key;
  return "";
}

// Puts the new folder in place of current/ in one step: the two are
// exchanged, so current/ is never missing, and the old one is removed after.
bool SwitchCurrent(const fs::path& served, const fs::path& staged) {
  const fs::path current = served / CURRENT_FOLDER;
  std::error_code error;
  if (!fs::exists(current, error)) {
    fs::rename(staged, current, error);
    return !error;
  }
  // RENAME_EXCHANGE needs both folders to exist, hence the plain rename above for the first
  // publish. Afterwards the staged path names the old folder; removing it drops links only, as the
  // content keeps its names in files/. The switch stands even if that removal fails, and the next
  // PrepareServed clears what is left.
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) != 0) return false;
  fs::remove_all(staged, error);
  return true;
}

// The version text, newer by at least a second than the one it replaces:
// nginx's ETag and Last-Modified are its modification second and size, and
// two switches within one second (a publish and a quick rollback) must not
// look the same to a cache revalidating its copy.
bool WriteVersionText(const fs::path& served, const fs::path& staged, const std::string& version) {
  const fs::path text = staged / VERSION_TEXT_FILE;
  if (!ReplaceFile(text, version)) return false;
  // Must run before the switch, while current/ still holds the previous text. On a first publish
  // there is none, and the new time stands as it is.
  struct stat previous {}, now {};
  if (stat((served / CURRENT_FOLDER / VERSION_TEXT_FILE).c_str(), &previous) != 0 || stat(text.c_str(), &now) != 0)
    return true;
  // If the old text has second 100 and the new one was written in second 100 too, the new one is
  // set to 101. A third switch still within second 100 compares with 101 and gets 102.
  if (now.st_mtime > previous.st_mtime) return true;
  const timespec times[2] = {{previous.st_mtime + 1, 0}, {previous.st_mtime + 1, 0}};
  return utimensat(AT_FDCWD, text.c_str(), times, 0) == 0;
}

// A new current/ for the version: its name and its files by their plain
// names, as links to the stored ones.
std::string MakeCurrent(const fs::path& served, const std::string& version, const TPublishedFiles& published) {
  const fs::path staged = served / WorkName("current");
  std::error_code error;
  fs::remove_all(staged, error);
  fs::create_directories(staged / LIB_FOLDER, error);
  fs::create_directories(staged / JRE_FOLDER, error);
  if (error) return "cannot make " + staged.string() + ": " + error.message();
  const auto linkAll = [&](const std::vector<TListedFile>& files, const char* folder) {
    for (const auto& file : files) {
      // Hard links take no extra space for the content, but they need files/ and the staged folder
      // on one filesystem. A stored file that is gone, or a name already taken, fails the link and
      // with it the whole switch.
      fs::create_hard_link(served / FILES_FOLDER / file.sha256, staged / folder / file.name, error);
      if (error) return false;
    }
    return true;
  };
  if (!linkAll(published.libraries, LIB_FOLDER) || !linkAll(published.runtimes, JRE_FOLDER) ||
      !WriteVersionText(served, staged, version) || !SwitchCurrent(served, staged)) {
    fs::remove_all(staged, error);
    return "cannot switch " + (served / CURRENT_FOLDER).string() + " to " + version;
  }
  return "";
}

// The served folder's own parts, and the leftovers of an interrupted
// publish removed; the lock is held until the process ends.
std::string PrepareServed(const fs::path& served) {
  std::error_code error;
  for (const char* folder : {FILES_FOLDER, RELEASES_FOLDER}) fs::create_directories(served / folder, error);
  if (error) return "cannot make the served folder " + served.string() + ": " + error.message();
  // The descriptor is left open on purpose, as closing it would release the lock. O_CLOEXEC keeps
  // it out of the minisign process, which could otherwise hold the lock beyond this one. LOCK_NB
  // makes a second run fail at once instead of waiting.
  const int lock = open((served / PUBLISH_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0)
    return "another publish or rollback is at work in " + served.string() + "; try again when it is done";
  // Only the holder of the lock may do this: work names carry the process id of whoever made them,
  // so the test goes by prefix alone and would also match the work of a running publish.
  for (const fs::path& folder : {served, served / FILES_FOLDER, served / RELEASES_FOLDER}) {
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(WORK_PREFIX) && name != PUBLISH_LOCK_FILE) fs::remove_all(entry.path(), error);
    }
  }
  return "";
}

// libxml2 returns a copy that the caller must free. A missing attribute and an empty one both give
// "".
std::string Attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

std::string Content(xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

// The files a published document lists, each of which must be stored.
std::optional<TPublishedFiles> ReadPublished(const fs::path& served, const std::string& document,
                                             std::vector<std::string>& problems) {
  xmlDoc* doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (!doc) {
    problems.push_back("the published document of this version cannot be read");
    return std::nullopt;
  }
  TPublishedFiles published;
  // The document has two levels: groups under the root and file entries in each group. Entries of
  // the group "libs" are libraries and those of any other group are runtimes. Text between the
  // groups has no children, so the inner loop passes it over.
  for (xmlNode* group = xmlDocGetRootElement(doc)->children; group; group = group->next) {
    for (xmlNode* entry = group->children; entry; entry = entry->next) {
      if (entry->type != XML_ELEMENT_NODE) continue;
      TListedFile file{Content(entry), 0, Attribute(entry, "sha256")};
      std::error_code error;
      if (!fs::is_regular_file(served / FILES_FOLDER / file.sha256, error) || file.sha256.empty())
        problems.push_back(std::string(FILES_FOLDER) + "/" + file.sha256 + " (" + file.name +
                           ") is no longer there: publish the release again instead");
      (std::string(reinterpret_cast<const char*>(group->name)) == "libs" ? published.libraries : published.runtimes)
          .push_back(file);
    }
  }
  xmlFreeDoc(doc);
  // The list must come in empty, as an earlier problem would fail the read as well. The loop goes
  // on after a lost file, so one run reports them all.
  if (!problems.empty()) return std::nullopt;
  return published;
}

// The version's folder under releases/, made whole beside it and renamed
// into place, so its document and signature appear together.
std::string WriteRelease(const fs::path& served, const std::string& version, const std::string& document,
                         const TPublishOptions& options) {
  // If a step fails, this folder stays behind under its work name and the next PrepareServed
  // removes it.
  const fs::path staged = served / RELEASES_FOLDER / WorkName(version);
  std::error_code error;
  fs::create_directories(staged, error);
  if (error || !ReplaceFile(staged / VERSION_DOCUMENT_FILE, document)) return "cannot write " + staged.string();
  if (!options.secretKey.empty()) {
    if (auto problem = Sign(options, staged / VERSION_DOCUMENT_FILE, staged / SIGNATURE_FILE, version);
        !problem.empty())
      return problem;
  }
  fs::rename(staged, served / RELEASES_FOLDER / version, error);
  return error ? "cannot move " + staged.string() + " into place: " + error.message() : "";
}

// A new signature for a version already in place, replacing the old one by a rename.
std::string SignAgain(const fs::path& served, const std::string& version, const TPublishOptions& options) {
  const fs::path release = served / RELEASES_FOLDER / version;
  // The old signature stays in place until minisign has succeeded. The document itself does not
  // change, so the old signature still matches it up to the rename.
  const fs::path part = release / WorkName(SIGNATURE_FILE);
  if (auto problem = Sign(options, release / VERSION_DOCUMENT_FILE, part, version); !problem.empty()) return problem;
  std::error_code error;
  fs::rename(part, release / SIGNATURE_FILE, error);
  return error ? "cannot replace " + (release / SIGNATURE_FILE).string() + ": " + error.message() : "";
}

// The document without its date: the same files published again on another
// day are the same release.
std::string WithoutDate(std::string document) {
  // Cuts from "<date>" up to the closing tag, which stays: "<date>2024-05-01</date>" becomes
  // "</date>". A text without both tags comes back unchanged.
  const auto start = document.find("<date>");
  const auto end = document.find("</date>", start);
  if (start != std::string::npos && end != std::string::npos) document.erase(start, end - start);
  return document;
}

}  // namespace

std::string PublishedLatestVersion(const fs::path& served) {
  const std::string version = ReadWholeFile(served / CURRENT_FOLDER / VERSION_TEXT_FILE);
  return IsVersionName(version) ? version : "";
}

std::vector<std::string> PublishRelease(const fs::path& versionFolder, const TPublishOptions& options,
                                        std::vector<std::string>& log) {
  std::error_code error;
  // The canonical path drops a trailing slash and resolves links, so "out/1.1.0/" and a link to
  // that folder both give the version name "1.1.0" below.
  const fs::path source = fs::canonical(versionFolder, error);
  if (error || !fs::is_directory(source, error)) return {versionFolder.string() + " is not a folder"};
  const std::string version = source.filename().string();
  if (!IsVersionName(version))
    return {versionFolder.string() + ": a version folder is named by its version, dotted numbers such as 1.0.0"};
  if (fs::exists(source / VERSION_DOCUMENT_FILE, error) || fs::exists(source / SIGNATURE_FILE, error))
    return {versionFolder.string() + ": the publish writes the document and its signature itself; remove " +
            VERSION_DOCUMENT_FILE + " and " + SIGNATURE_FILE + " from the folder"};
  if (!options.secretKey.empty() && !fs::is_regular_file(options.secretKey, error))
    return {options.secretKey.string() + " is not a minisign secret key file"};
  if (auto problems = CheckRelease(source); !problems.empty()) return problems;

  const fs::path& served = options.served;
  // The tests above only read, so a release they refuse leaves the served folder untouched.
  if (auto problem = PrepareServed(served); !problem.empty()) return {problem};
  std::vector<std::string> problems;
  TPublishedFiles published;
  if (!StoreFolder(source, LIB_FOLDER, ".jar", served / FILES_FOLDER, published.libraries, problems) ||
      !StoreFolder(source, JRE_FOLDER, ".zip", served / FILES_FOLDER, published.runtimes, problems))
    return problems;
  log.push_back("stored " + std::to_string(published.libraries.size() + published.runtimes.size()) +
                " files by their content in " + (served / FILES_FOLDER).string());
  // Built from what StoreFolder recorded, not from the source folder again, so sizes and digests
  // describe the stored copies.
  const std::string document = VersionDocumentText(ModificationDay(source), published.libraries, published.runtimes);

  const fs::path release = served / RELEASES_FOLDER / version;
  // Publishing the same content again is allowed and makes that version the latest once more, even
  // when a higher one is current.
  if (fs::exists(release, error)) {
    // Caches keep a version's files for good: its content never changes.
    if (WithoutDate(ReadWholeFile(release / VERSION_DOCUMENT_FILE)) != WithoutDate(document))
      return {"version " + version + " is already published with other content; publish the change as a new version"};
    if (!options.secretKey.empty()) {
      if (auto problem = SignAgain(served, version, options); !problem.empty()) return {problem};
      log.push_back("signed " + (release / VERSION_DOCUMENT_FILE).string() + " again");
    }
  } else {
    if (auto problem = WriteRelease(served, version, document, options); !problem.empty()) return {problem};
    log.push_back("wrote " + (release / VERSION_DOCUMENT_FILE).string() +
                  (options.secretKey.empty() ? "" : " and its signature"));
  }
  if (auto problem = MakeCurrent(served, version, published); !problem.empty()) return {problem};
  log.push_back("published " + version + " as the latest version");
  return {};
}

std::vector<std::string> RollBackRelease(const std::string& version, const TPublishOptions& options,
                                         std::vector<std::string>& log) {
  const fs::path& served = options.served;
  const fs::path release = served / RELEASES_FOLDER / version;
  std::error_code error;
  // The version is text from the command line and becomes part of a path, so it must pass the same
  // name test as a published folder.
  if (!IsVersionName(version) || !fs::is_regular_file(release / VERSION_DOCUMENT_FILE, error))
    return {"version " + version + " is not published in " + served.string()};
  const bool signedBefore = fs::exists(release / SIGNATURE_FILE, error);
  if (signedBefore && options.secretKey.empty())
    return {"version " + version +
            " was signed: give --sign KEY, as launchers refuse its old signature once they accepted a newer one"};
  if (auto problem = PrepareServed(served); !problem.empty()) return {problem};
  std::vector<std::string> problems;
  // Runs before signing, so a release with lost files is refused while its old signature is still
  // in place.
  const auto published = ReadPublished(served, ReadWholeFile(release / VERSION_DOCUMENT_FILE), problems);
  if (!published) return problems;
  if (!options.secretKey.empty()) {
    if (auto problem = SignAgain(served, version, options); !problem.empty()) return {problem};
    log.push_back("signed " + (release / VERSION_DOCUMENT_FILE).string() + " again with a new timestamp");
  }
  if (auto problem = MakeCurrent(served, version, *published); !problem.empty()) return {problem};
  log.push_back("rolled back to " + version + " as the latest version");
  return {};
}

#pragma once
// Publishing into a served folder, the only form the demo server and the
// nginx configuration serve. A release's files are stored once by their
// content; a version's document and signature are written whole before the
// version can be named; the latest version is switched last, by one atomic
// rename, so no server ever answers a version whose parts are not all there:
//
//   files/<sha256>                    every jar and runtime archive, named by its digest
//   releases/<V>/version.xml          the version's document (sizes and digests)
//   releases/<V>/version.xml.minisig  its signature, when published with a key
//   current/version.txt               the latest version's name
//   current/lib/<name>, current/jre/<name>
//                                     the latest version's files by their plain names
//                                     (for launchers that fetch by name)
//
// Names starting with "." are a publish's own, unfinished work: never served,
// and removed by the next publish. Published versions stay servable (a
// launcher holding an older document still completes) until removed by hand.

#include <filesystem>
#include <string>
#include <vector>

inline constexpr const char* FILES_FOLDER = "files";
inline constexpr const char* RELEASES_FOLDER = "releases";
inline constexpr const char* CURRENT_FOLDER = "current";
inline constexpr const char* VERSION_TEXT_FILE = "version.txt";
// Held by a publish or a rollback, so that two never interleave.
inline constexpr const char* PUBLISH_LOCK_FILE = ".publish.lock";

struct TPublishOptions {
  std::filesystem::path served;
  // A minisign secret key: the document is signed with the trusted comment
  // "timestamp:<now>\tversion:<V>". Empty: unsigned.
  std::filesystem::path secretKey;
  // The minisign program (found on PATH by default).
  std::string minisign = "minisign";
};

// Publishes a version folder (V/lib/*.jar, V/jre/*.zip, named by its
// version): refuses it when the release check finds anything, or when V is
// already published with other content; otherwise stores its files, writes
// its document (and signature) and makes it the latest version.
// log gets a line per step. Result: one line per reason it was refused;
// empty when published.
std::vector<std::string> PublishRelease(const std::filesystem::path& versionFolder, const TPublishOptions& options,
                                        std::vector<std::string>& log);

// Makes an already published version the latest again. A release that was
// signed is signed again with a new timestamp (launchers refuse a signature
// older than the newest they accepted), so a key is needed then.
std::vector<std::string> RollBackRelease(const std::string& version, const TPublishOptions& options,
                                         std::vector<std::string>& log);

// The version that current/ names; "" when nothing is published.
std::string PublishedLatestVersion(const std::filesystem::path& served);

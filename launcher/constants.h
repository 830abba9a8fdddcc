#pragma once
// The launcher's fixed values, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/text.h"
#include "platform_constants.h"  // CLASS_PATH: per platform

inline const Text LAUNCHER_VERSION = u"1.0.1";
inline const Text APPLICATION_TITLE = u"Ondaro";
inline const Text SUPPORT_EMAIL = u"support@ondaro.example";

inline const Text CONFIG_FILE = u"config.xml";
// A larger config.xml is refused like one that is not XML: reading it costs
// time and memory in proportion, and every parameter lands on the client's
// command line.
inline constexpr std::int64_t MAX_CONFIG_FILE_BYTES = 1024 * 1024;
inline const Text LOG_FILE = u"bootstrap.log";
// Held by the one launcher working in the folder (launcher/pipeline/folder_lock.h).
inline const Text LOCK_FILE = u"bootstrap.lock";
inline const Text LIB_FOLDER = u"lib";
inline const Text JRE_FOLDER = u"jre";
// Beside bootstrap.log: the library files whose digest was checked, with
// what tells whether each has changed since (lib/ keeps only listed files).
inline const Text VERIFIED_RECORD_FILE = u"lib.verified";
// A small file the launcher keeps is written under its name with this
// ending, then renamed over it, so that a killed run never leaves half of it.
inline const Text PENDING_FILE_SUFFIX = u".new";
// A file modified less than this long ago is not recorded as verified: a
// change within the same tick of the file system's clock (2 s on FAT) would
// leave its stamp as it was. Such a file is read again on the next start.
inline constexpr std::int64_t RECORD_SETTLE_SECONDS = 2;
// A record larger than this (some 300,000 jars) is no record of ours: it is
// not read, so no file put there can fill the memory.
inline constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024 * 1024;
// Below that, a record is read only up to this many times what a record of
// the listed jars can take.
inline constexpr std::size_t RECORD_BOUND_FACTOR = 2;
// Inside jre/: a runtime is unpacked here first and moved into place whole.
// Runtime folders are named after archives; the leading "." keeps this one
// apart from them.
inline const Text JRE_STAGING_FOLDER = u".unpacking";
// A runtime folder counts as installed only with its JAVA_PROGRAM (per
// platform) in it.

inline constexpr const char* SPLASH_RESOURCE = "splash.png";
inline constexpr const char* BUILD_RESOURCE = "ondaro.build";

inline constexpr int MIN_FREE_SPACE_MB = 700;

// An installer's calls: "--write-config HOST PORT [--syslog=SYSLOG]" writes config.xml,
// "--remove-launcher-files" deletes what the launcher made beside itself;
// each then ends the program.
inline constexpr const char* WRITE_CONFIG_ARGUMENT = "--write-config";
inline constexpr const char* REMOVE_LAUNCHER_FILES_ARGUMENT = "--remove-launcher-files";
// Marks the log server's value, so that a host or port split in two never
// passes for three values.
inline constexpr std::string_view SYSLOG_ARGUMENT_PREFIX = "--syslog=";

// The start-up cannot make the program's folder the current directory.
inline const Text PROGRAM_FOLDER_BOX_START = u"Failed to start ondaro client. Cannot open the folder ";
inline const Text PROGRAM_FOLDER_BOX_END = u". Please contact IT department.";
// Named in that box when the program's own path cannot be read.
inline const Text UNKNOWN_PROGRAM_FOLDER = u"of the program";

// Another launcher holds the folder's lock: it is tried this often while the
// splash window waits, for at most this long.
inline constexpr double LOCK_POLL_HZ = 10.0;
inline constexpr std::chrono::milliseconds FOLDER_LOCK_WAIT = std::chrono::minutes(2);
inline const Text LOCK_TIMEOUT_BOX =
    u"Failed to start ondaro client. Another launcher is still working in this folder. Please try again later.";
// Logged, with the system's words between them, when the lock file can be
// neither opened nor replaced: the run goes on without the lock.
inline const Text LOCK_FAILURE_START = u"Could not lock " + LOCK_FILE + u" (";
inline const Text LOCK_FAILURE_END =
    u"). Another launcher may work in this folder at the same time. Make sure this user can create and read files "
    u"in the install folder.";
// Logged instead of the client start by a run that waited while another
// launcher started the client.
inline const Text CLIENT_ALREADY_STARTED =
    u"The client was started by another launcher while this one waited. Not starting it again.";

// The last-resort ending after an exception that nothing else caught.
inline const Text UNEXPECTED_ERROR_LOG = u"Unexpected error: ";
inline const Text UNEXPECTED_ERROR_BOX_START = u"Failed to start ondaro client due to an unexpected error (";
inline const Text UNEXPECTED_ERROR_BOX_END = u"). Please contact IT department.";
inline const Text UNKNOWN_EXCEPTION = u"unknown exception";
inline const Text UNEXPECTED_TERMINATION = u"terminate called without an exception";

// The scheme of every request: https with <secure>true</secure> in
// config.xml, the certificate checked against the system's store.
inline const Text PLAIN_SCHEME = u"http://";
inline const Text SECURE_SCHEME = u"https://";
// What libcurl may speak with secure on, redirects included: a redirect to
// plain http would hand the rest of the transfer to anyone on the way.
inline constexpr const char* SECURE_PROTOCOLS = "https";
// Logged after the start-up lines when https is on.
inline const Text HTTPS_IN_USE =
    u"Requests use https: the server's certificate must come from a CA in the system's certificate store and "
    u"name the host among its subject alternative names.";

inline const Text VERSION_ENDPOINT = u"/update/version";
inline const Text VERSION_DOCUMENT_ENDPOINT = u"/update/getfile?version=";
inline const Text LIBRARY_ENDPOINT = u"/update/getfile?name=/lib/";
inline const Text JAVA_RUNTIME_ENDPOINT = u"/update/getfile?jre=";
// The detached minisign signature of a version's document.
inline const Text SIGNATURE_ENDPOINT = u"/update/getfile?signature=";
// Appended to a library's or the runtime's URL when the document lists the
// file's digest: the URL then names the content, so a cache between the
// launcher and the server can never hand out another release's bytes for it.
inline const Text CONTENT_DIGEST_ARGUMENT = u"&sha256=";
// Sent with the requests whose answer changes with a release (the probe,
// the version text, the signature), so that a cache on the way asks the
// server again instead of answering from a copy it holds.
inline constexpr const char* REVALIDATE_HEADER = "Cache-Control: no-cache";
// libcurl's receive buffer (its default is 16 KiB): fewer, larger reads per
// download.
inline constexpr long RECEIVE_BUFFER_SIZE = 512 * 1024;
// A download's body goes to its file in blocks of this size: libcurl hands
// it over in pieces of at most 16 KiB, which the C library's default buffer
// (one disk block) would turn into one or two writes each. A hashed body
// keeps up to DOWNLOAD_BLOCKS of them, the ones its hashing thread has not
// reached yet included: 1 MiB per download at most.
inline constexpr std::size_t DOWNLOAD_BLOCK_SIZE = 256 * 1024;
inline constexpr std::size_t DOWNLOAD_BLOCKS = 4;
// The blocks of a body hashed on the receiving thread before a thread of its
// own takes the rest over: 4 MiB.
inline constexpr std::size_t DOWNLOAD_BLOCKS_HASHED_INLINE = 16;

// Limits of every transfer, so that no server can keep the launcher waiting
// for ever or fill its memory. The probe must come back within its time in
// all, the version text and the document within theirs; a download may take
// as long as data keeps arriving at the floor's pace.
inline constexpr long PROBE_TIMEOUT_SECONDS = 15;
inline constexpr long TEXT_ANSWER_TIMEOUT_SECONDS = 5 * 60;
inline constexpr long CONNECT_TIMEOUT_SECONDS = 15;
// Open files the launcher may need at once, with room to spare: the display,
// the log, its lock, four downloads with their connections and files, the
// runtime's archive; GTK aborts when it cannot open the box's icon. Below
// this the soft limit is raised, as far as the hard limit allows.
inline constexpr std::uint64_t OPEN_FILES_NEEDED = 64;
// The system's proxy look-up (a PAC script fetched and run) may take this
// long; it counts within the probe's time, which leaves the request the rest.
inline constexpr std::chrono::milliseconds PROXY_LOOKUP_LIMIT{5000};
// A transfer slower than LOW_SPEED_LIMIT_BYTES a second for LOW_SPEED_TIME_SECONDS
// fails. libcurl measures the average speed, so the floor must be well above
// a trickle: at one byte a second, two bytes a second kept a download going
// for hours.
inline constexpr long LOW_SPEED_LIMIT_BYTES = 1024;
inline constexpr long LOW_SPEED_TIME_SECONDS = 60;
inline constexpr long MAX_REDIRECTS = 10;
// The library pass fetches missing jars over this many connections at once:
// far from the server, each file on its own would cost a round trip.
inline constexpr long MAX_DOWNLOAD_CONNECTIONS = 4;
// The longest the pass sleeps between looks at its transfers; libcurl wakes
// it sooner when one has something to do.
inline constexpr int DOWNLOAD_POLL_MILLISECONDS = 1000;
// A runtime archive listed without its size may take the volume's free space
// but this much, which stays for the unpacked runtime's log lines, the
// record of verified files and everything else on the volume.
inline constexpr std::int64_t FREE_SPACE_MARGIN_BYTES = 64 * 1024 * 1024;
// The version text and the version document are held in memory; a larger answer fails.
inline constexpr std::size_t MAX_TEXT_ANSWER_BYTES = 16 * 1024 * 1024;

// The HTTP status of an answer that is what was asked for.
inline constexpr long HTTP_OK = 200;

// Signed releases. Keys built in with the CMake option ONDARO_RELEASE_KEYS
// (base64 lines of minisign public keys, separated by blanks) count as if
// they stood in config.xml's release-keys.
inline constexpr const char* BUILT_IN_RELEASE_KEYS = ONDARO_RELEASE_KEYS;
// Beside bootstrap.log: the timestamp of the newest release accepted, so an
// older signed release is never taken again.
inline const Text ACCEPTED_RELEASE_FILE = u"accepted-release";
// A release signed further ahead of this computer's clock is refused: once
// accepted, it would refuse every release signed before its time.
inline constexpr std::int64_t MAX_SIGNED_AHEAD_SECONDS = 24 * 60 * 60;
// Its one line, a number and a line break, is far shorter; a larger file is no record.
inline constexpr std::size_t MAX_ACCEPTED_RELEASE_BYTES = 64;
inline const Text UNVERIFIED_RELEASE_BOX =
    u"The update server's release could not be verified. Please contact IT department.";

// The log's section banner separator: 51 equals signs.
inline const Text SEPARATOR = u"===================================================";

inline const Text CLIENT_CLASS = u"com.ondaro.client.client.ClientApplication";

// The retry dialog's countdown (launcher/pipeline/retry_countdown.h): spread over this
// window, so that launchers started together do not try again together.
inline constexpr int RETRY_SPREAD_LOW_SECONDS = 45;
inline constexpr int RETRY_SPREAD_HIGH_SECONDS = 75;
// A server's Retry-After is honoured within these bounds (a server asking
// for hours would strand the desktop; one asking for 0 would be hammered),
// and each launcher waits up to a quarter longer, so that they do not all
// come back in the same second.
inline constexpr int RETRY_AFTER_MIN_SECONDS = 10;
inline constexpr int RETRY_AFTER_MAX_SECONDS = 8 * 60;
inline constexpr int RETRY_AFTER_SPREAD_DIVISOR = 4;

// <syslog> in config.xml: "[udp://|tcp://]host[:port]", the company's log
// server, which then gets every line of bootstrap.log as well.
inline const Text SYSLOG_UDP_SCHEME = u"udp://";
inline const Text SYSLOG_TCP_SCHEME = u"tcp://";

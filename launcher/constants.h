#pragma once
// The launcher's fixed values, in one place.

#include "platform/text.h"

inline const Text LAUNCHER_VERSION = u"1.0.1";
inline const Text APPLICATION_TITLE = u"Ondaro";
inline const Text SUPPORT_EMAIL = u"support@ondaro.example";

inline const Text CONFIG_FILE = u"config.xml";
inline const Text LOG_FILE = u"bootstrap.log";
inline const Text LIB_FOLDER = u"lib";
inline const Text JRE_FOLDER = u"jre";

inline constexpr const char* SPLASH_RESOURCE = "splash.png";
inline constexpr const char* BUILD_RESOURCE = "ondaro.build";

inline constexpr int MIN_FREE_SPACE_MB = 700;

inline const Text VERSION_ENDPOINT = u"/update/version";
inline const Text VERSION_DOCUMENT_ENDPOINT = u"/update/getfile?version=";
inline const Text LIBRARY_ENDPOINT = u"/update/getfile?name=/lib/";
inline const Text JAVA_RUNTIME_ENDPOINT = u"/update/getfile?jre=";
// libcurl's receive buffer (its default is 16 KiB): fewer, larger reads and
// file writes per download.
inline constexpr long RECEIVE_BUFFER_SIZE = 512 * 1024;

// The log's section banner separator: 51 equals signs.
inline const Text SEPARATOR = u"===================================================";

inline const Text CLIENT_CLASS = u"com.ondaro.client.client.ClientApplication";
// ":" is Java's class path separator on Linux (";" on Windows).
inline const Text CLASS_PATH = u".:lib/*";

// The version document reader: parse, the library list with its sizes, and
// FindJavaRuntime.
//
// Mode byte bit 0 clear: the rest is the answer body, one character per byte.
//   Holds: a parsed document carries no entity declarations, nothing of the
//   file beside it (reachable as an external entity) gets into a value, every
//   size reads as the reference digits reading, and FindJavaRuntime gives the
//   first runtime entry whose platform is exactly "win64".
// Bit 0 set: the rest describes a document that is built, sent and read back.
//   Fields are separated by NUL: the date, then pairs of entry and size. An
//   entry's first byte chooses libs or jres (bit 0) and the platform (bits 1
//   and 2); the rest is its name. Mode bits 1 to 3 choose references for
//   non-ASCII, CDATA sections, and a leading byte-order mark.
//   Holds: every name, size and the date read back exactly as built, and
//   FindJavaRuntime finds the first "win64" entry.

#include <libxml/entities.h>
#include <libxml/tree.h>

#include <optional>
#include <vector>

#include "launcher/globals.h"
#include "launcher/install/java_runtime.h"
#include "launcher/pipeline/version_document.h"
#include "launcher/xml/xml.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/temp_folder.h"

namespace {

// The content of a file beside the current folder's documents; an external
// entity that reaches it would carry this text into a value.
const std::string OUTSIDE_MARKER = "OUTSIDE-FILE-CONTENT-4f1c";
const char* const PLATFORMS[] = {"win64", "Win64", "win64 ", "linux"};

struct TEntry {
  bool runtime = false;
  std::string platform;
  Text name;  // one character per byte
  std::string sizeText;
};

struct TRead {
  Text date;
  std::vector<std::pair<Text, Text>> libraries;  // name, size text
  std::optional<TJavaRuntime> runtime;
};

std::vector<std::string> SplitFields(std::string_view rest) {
  std::vector<std::string> fields(1);
  for (const char c : rest) {
    if (c == '\0') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// XML 1.0 cannot hold C0 controls other than tab, line feed and carriage return.
std::string DropNonXml(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r') out += c;
  }
  return out;
}

std::string Reference(unsigned char byte) { return "&#" + std::to_string(byte) + ";"; }

// Character data that reads back as the bytes, each byte one character.
std::string EscapeText(const std::string& bytes, bool referenceNonAscii, bool cdata) {
  if (cdata && bytes.find("]]>") == std::string::npos && bytes.find('\r') == std::string::npos)
    return referenceNonAscii ? EscapeText(bytes, true, false) : "<![CDATA[" + bytes + "]]>";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '<') out += "&lt;";
    else if (c == '&') out += "&amp;";
    else if (c == '>') out += "&gt;";
    else if (c == '\r' || (byte >= 0x80 && referenceNonAscii)) out += Reference(byte);
    else out += c;
  }
  return out;
}

// An attribute value in double quotes; white space as references, which
// attribute-value normalisation leaves alone.
std::string EscapeAttribute(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c == '<') out += "&lt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '\t' || c == '\n' || c == '\r') out += Reference(static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

TRead ReadDocument(xmlDocPtr document) {
  TRead read;
  const xmlNodePtr root = xmlDocGetRootElement(document);
  read.date = GetChildText(root, "date");
  if (const xmlNodePtr libs = FindChildElement(root, "libs")) {
    for (xmlNodePtr entry = libs->children; entry; entry = entry->next) {
      if (entry->type != XML_ELEMENT_NODE) continue;
      read.libraries.emplace_back(GetElementText(entry), GetAttributeText(entry, "size"));
    }
  }
  versionDoc = document;
  read.runtime = FindJavaRuntime();
  versionDoc = nullptr;
  return read;
}

bool DeclaresEntities(xmlDocPtr document) {
  for (const xmlDtdPtr dtd : {document->intSubset, document->extSubset}) {
    if (dtd && (dtd->entities || dtd->pentities)) return true;
  }
  return false;
}

void CheckRawBody(std::string_view body) {
  xmlDocPtr document = ParseVersionBytes(body);
  if (!document) return;
  Require(!DeclaresEntities(document), "a document that declares entities was parsed");
  if (!xmlDocGetRootElement(document)) {
    xmlFreeDoc(document);
    return;
  }
  const TRead read = ReadDocument(document);
  const bool markerSent = body.find(OUTSIDE_MARKER) != std::string_view::npos;
  const Text marker = FromBytes(OUTSIDE_MARKER);
  auto outside = [&](const Text& value) { return !markerSent && value.find(marker) != Text::npos; };
  Require(!outside(read.date), "the date holds another file's content");
  for (const auto& [name, size] : read.libraries) {
    Require(!outside(name), "a library name holds another file's content");
    Require(ReadByteCount(size) == ReferenceByteCount(size), "library size " + Quote(size) + " misread");
  }

  // The first element of jres with platform exactly "win64", found independently.
  std::optional<TJavaRuntime> expected;
  if (const xmlNodePtr jres = FindChildElement(xmlDocGetRootElement(document), "jres")) {
    for (xmlNodePtr entry = jres->children; entry && !expected; entry = entry->next) {
      if (entry->type == XML_ELEMENT_NODE && GetAttributeText(entry, "platform") == u"win64")
        expected = TJavaRuntime{GetElementText(entry), ReferenceByteCount(GetAttributeText(entry, "size")), {}};
    }
  }
  Require(read.runtime.has_value() == expected.has_value(), "FindJavaRuntime disagrees on whether a runtime is named");
  if (expected) {
    Require(!outside(read.runtime->jre), "the runtime name holds another file's content");
    Require(read.runtime->jre == expected->jre && read.runtime->size == expected->size,
            "FindJavaRuntime gave " + Quote(read.runtime->jre) + " instead of " + Quote(expected->jre));
  }
  xmlFreeDoc(document);
}

void CheckRoundTrip(std::uint8_t mode, std::string_view rest) {
  const bool referenceNonAscii = mode & 2, cdata = mode & 4, byteOrderMark = mode & 8;
  const std::vector<std::string> fields = SplitFields(rest);
  const std::string date = DropNonXml(fields[0]);
  std::vector<TEntry> entries;
  for (std::size_t i = 1; i < fields.size(); i += 2) {
    const std::string& head = fields[i];
    TEntry entry;
    const auto choice = head.empty() ? 0u : static_cast<unsigned char>(head[0]);
    entry.runtime = choice & 1;
    entry.platform = PLATFORMS[(choice >> 1) & 3];
    entry.name = FromBytes(DropNonXml(head.empty() ? head : head.substr(1)));
    entry.sizeText = i + 1 < fields.size() ? DropNonXml(fields[i + 1]) : "";
    entries.push_back(std::move(entry));
  }

  std::string xml = byteOrderMark ? "\xEF\xBB\xBF" : "";
  xml += "<version>\n<date>" + EscapeText(date, referenceNonAscii, cdata) + "</date>\n<libs>";
  for (const TEntry& entry : entries) {
    if (entry.runtime) continue;
    xml += "<lib size=\"" + EscapeAttribute(entry.sizeText) + "\">" +
           EscapeText(ToLowBytes(entry.name), referenceNonAscii, cdata) + "</lib>\n";
  }
  xml += "</libs>\n<jres>";
  for (const TEntry& entry : entries) {
    if (!entry.runtime) continue;
    xml += "<jre platform=\"" + entry.platform + "\" size=\"" + EscapeAttribute(entry.sizeText) + "\">" +
           EscapeText(ToLowBytes(entry.name), referenceNonAscii, cdata) + "</jre>\n";
  }
  xml += "</jres>\n</version>\n";

  xmlDocPtr document = ParseVersionBytes(xml);
  Require(document != nullptr, "a well-formed document did not parse: " + Quote(FromBytes(xml)));
  const TRead read = ReadDocument(document);
  xmlFreeDoc(document);

  Require(read.date == FromBytes(date), "date " + Quote(read.date) + " instead of " + Quote(FromBytes(date)));
  std::size_t library = 0;
  std::optional<TJavaRuntime> expected;
  for (const TEntry& entry : entries) {
    if (entry.runtime) {
      if (!expected && entry.platform == "win64")
        expected = TJavaRuntime{entry.name, ReferenceByteCount(FromBytes(entry.sizeText)), {}};
      continue;
    }
    Require(library < read.libraries.size(), "a library entry went missing");
    const auto& [name, size] = read.libraries[library++];
    Require(name == entry.name, "library name " + Quote(name) + " instead of " + Quote(entry.name));
    Require(size == FromBytes(entry.sizeText), "size text " + Quote(size) + " instead of " +
                                                   Quote(FromBytes(entry.sizeText)));
    Require(ReadByteCount(size) == ReferenceByteCount(size), "library size " + Quote(size) + " misread");
  }
  Require(library == read.libraries.size(), "more library entries read than built");
  Require(read.runtime.has_value() == expected.has_value(), "FindJavaRuntime disagrees on the win64 entry");
  if (expected)
    Require(read.runtime->jre == expected->jre && read.runtime->size == expected->size,
            "runtime " + Quote(read.runtime->jre) + " instead of " + Quote(expected->jre));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The documents are read from a folder that holds one more file, which an
  // external entity ("outside.txt" or an absolute path to it) could reach.
  static TTempFolder folder;
  folder.WriteFile("outside.txt", OUTSIDE_MARKER);
  std::filesystem::current_path(folder.Path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TFuzzInput input = SplitMode(data, size);
  if (input.mode & 1) {
    CheckRoundTrip(input.mode, input.rest);
  } else {
    CheckRawBody(input.rest);
  }
  return 0;
}

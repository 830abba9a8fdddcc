#include "launcher/xml/xml.h"

#include <libxml/parser.h>

#include <cstring>
#include <limits>
#include <optional>

#include "launcher/constants.h"
#include "launcher/xml/xml_encodings.h"
#include "platform/filesystem.h"

namespace {
// Default settings, plus no network access. External entities and DTDs are
// not loaded by default (no XML_PARSE_NOENT / XML_PARSE_DTDLOAD). Parse errors
// are judged by the result, not printed.
constexpr int PARSE_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Expanding entities can cost far more than the document's size (nested or
// repeated references), and neither the version document nor config.xml
// needs them: the first declaration stops the parse, and the document counts
// as not well-formed.
void StopAsNotWellFormed(void* context) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  parser->wellFormed = 0;
  xmlStopParser(parser);
}

void RefuseEntityDeclaration(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  StopAsNotWellFormed(context);
}

void RefuseUnparsedEntityDeclaration(void* context, const xmlChar*, const xmlChar*, const xmlChar*,
                                     const xmlChar*) {
  StopAsNotWellFormed(context);
}

// Runs read on a parser that refuses entity declarations. A document in an
// encoding outside the set every build reads is refused like one that is not
// XML, so that a file that reads on one system reads on the other.
template <typename TRead>
xmlDocPtr ParseRefusingEntities(TRead read) {
  RegisterXmlEncodings();
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (!parser) return nullptr;
  parser->sax->entityDecl = RefuseEntityDeclaration;
  parser->sax->unparsedEntityDecl = RefuseUnparsedEntityDeclaration;
  xmlDocPtr document = read(parser);
  xmlFreeParserCtxt(parser);
  if (document && !IsReadEncoding(document->encoding)) {
    xmlFreeDoc(document);
    return nullptr;
  }
  return document;
}

Text TakeXmlString(xmlChar* value) {
  if (!value) return u"";
  Text text = FromUtf8(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}
}  // namespace

xmlDocPtr ParseXmlFile(const Text& path) {
  // Read here, not by libxml2, which would open whatever is at the path.
  const std::optional<std::string> bytes = ReadFileUpTo(path, MAX_CONFIG_FILE_BYTES);
  if (!bytes) return nullptr;
  return ParseRefusingEntities([&](xmlParserCtxtPtr parser) {
    return xmlCtxtReadMemory(parser, bytes->data(), static_cast<int>(bytes->size()), nullptr, nullptr, PARSE_OPTIONS);
  });
}

xmlDocPtr ParseXmlText(std::string_view utf8) {
  // A NUL ends the text, as in a parse of a zero-terminated document.
  utf8 = utf8.substr(0, utf8.find('\0'));
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  return ParseRefusingEntities([&](xmlParserCtxtPtr parser) {
    return xmlCtxtReadMemory(parser, utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr, PARSE_OPTIONS);
  });
}

xmlNodePtr FindChildElement(xmlNodePtr node, const char* name) {
  if (!node) return nullptr;
  for (xmlNodePtr child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(child->name), name) == 0)
      return child;
  }
  return nullptr;
}

// The pieces are joined in one buffer: libxml2's xmlNodeListGetString
// copies the whole result again for every piece, which grows with the square
// of their number. Documents that declare entities are refused, so a
// reference node here stands for an undeclared entity and adds nothing, as
// it does there.
Text GetElementText(xmlNodePtr element) {
  if (!element) return u"";
  const auto isText = [](xmlNodePtr node) {
    return (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content;
  };
  // The usual element holds one text piece: it is decoded where it lies.
  const xmlNodePtr only = element->children;
  if (only && !only->next && isText(only)) return FromUtf8(reinterpret_cast<const char*>(only->content));
  std::string utf8;
  for (xmlNodePtr child = element->children; child; child = child->next) {
    if (isText(child)) utf8 += reinterpret_cast<const char*>(child->content);
  }
  return FromUtf8(utf8);
}

Text GetChildText(xmlNodePtr node, const char* name) { return GetElementText(FindChildElement(node, name)); }

std::string_view GetAttributeUtf8(xmlNodePtr element, const char* name, std::string& held) {
  if (!element) return "";
  // A value of one piece of text, the usual form, is read where it lies.
  const xmlAttrPtr attribute = xmlHasProp(element, reinterpret_cast<const xmlChar*>(name));
  if (!attribute) return "";
  const xmlNodePtr text = attribute->children;
  if (attribute->type == XML_ATTRIBUTE_NODE && text && !text->next && text->type == XML_TEXT_NODE && text->content)
    return reinterpret_cast<const char*>(text->content);
  xmlChar* value = xmlGetProp(element, reinterpret_cast<const xmlChar*>(name));
  if (!value) return "";
  held = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return held;
}

Text GetAttributeText(xmlNodePtr element, const char* name) {
  if (!element) return u"";
  return TakeXmlString(xmlGetProp(element, reinterpret_cast<const xmlChar*>(name)));
}

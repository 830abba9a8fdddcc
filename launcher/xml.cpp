#include "launcher/xml.h"

#include <libxml/parser.h>

#include <cstring>

namespace {
// Default settings, plus no network access. External entities and DTDs are
// not loaded by default (no XML_PARSE_NOENT / XML_PARSE_DTDLOAD). Parse errors
// are judged by the result, not printed.
constexpr int PARSE_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

Text TakeXmlString(xmlChar* value) {
  if (!value) return u"";
  Text text = FromUtf8(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}
}  // namespace

xmlDocPtr ParseXmlFile(const Text& path) {
  return xmlReadFile(ToUtf8(path).c_str(), nullptr, PARSE_OPTIONS);
}

xmlDocPtr ParseXmlText(const std::string& utf8) {
  // Zero-terminated, like an in-memory document parse: a NUL ends the text.
  return xmlReadDoc(reinterpret_cast<const xmlChar*>(utf8.c_str()), nullptr, nullptr, PARSE_OPTIONS);
}

xmlNodePtr FindChildElement(xmlNodePtr node, const char* name) {
  if (!node) return nullptr;
  for (xmlNodePtr child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(child->name), name) == 0)
      return child;
  }
  return nullptr;
}

Text GetElementText(xmlNodePtr element) {
  if (!element) return u"";
  return TakeXmlString(xmlNodeListGetString(element->doc, element->children, 1));
}

Text GetChildText(xmlNodePtr node, const char* name) { return GetElementText(FindChildElement(node, name)); }

Text GetAttributeText(xmlNodePtr element, const char* name) {
  if (!element) return u"";
  return TakeXmlString(xmlGetProp(element, reinterpret_cast<const xmlChar*>(name)));
}

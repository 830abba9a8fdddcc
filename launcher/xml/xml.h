#pragma once
// Reading XML with libxml2: parsing that never loads external entities, DTDs
// or network resources and refuses documents that declare entities, and the
// shared child lookups. Reading takes time and memory linear in the size.

#include <libxml/tree.h>

#include <string>
#include <string_view>

#include "platform/text.h"

// No document when the text is not well-formed or declares an entity, and
// none when the path holds no regular file of at most MAX_CONFIG_FILE_BYTES
// (a named pipe there is never waited for).
xmlDocPtr ParseXmlFile(const Text& path);
// An in-memory document, UTF-8 unless it declares otherwise; a NUL ends it.
xmlDocPtr ParseXmlText(std::string_view utf8);

// The first element child of node whose name equals name exactly; none when
// there is no such child (or no element child at all).
xmlNodePtr FindChildElement(xmlNodePtr node, const char* name);
// Text content of the element: its direct text and CDATA pieces with
// references replaced, decoded from UTF-8, untrimmed.
Text GetElementText(xmlNodePtr element);
// GetElementText of FindChildElement(node, name), or "".
Text GetChildText(xmlNodePtr node, const char* name);
// The attribute's value, "" when missing.
Text GetAttributeText(xmlNodePtr element, const char* name);
// The same as UTF-8, for values that are read as bytes. `held` keeps the
// bytes when they must be copied out of the document; the view lives as
// long as the document and `held` do.
std::string_view GetAttributeUtf8(xmlNodePtr element, const char* name, std::string& held);

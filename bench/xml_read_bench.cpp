// Time to read one element's text made of many pieces, as the count doubles.
//
// The element holds n times "text<![CDATA[cdata]]>", the shape that makes
// libxml2's xmlNodeListGetString copy its whole result again for every
// piece. For each n the program prints the time of ParseXmlText and of
// GetChildText, and, up to a bound, of xmlNodeListGetString on the same
// element for comparison. Linear reading shows as times that double with n.
//
//   xml_read_bench [largest n, default 800000] [largest n for xmlNodeListGetString, default 100000]

#include <libxml/tree.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/xml/xml.h"

namespace {

constexpr long FIRST_COUNT = 12500;

template <typename TWork>
double Seconds(TWork work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Document(long pieces) {
  std::string xml = "<r><v>";
  for (long i = 0; i < pieces; ++i) xml += "text<![CDATA[cdata]]>";
  return xml + "</v></r>";
}

}  // namespace

int main(int argc, char** argv) {
  const long largest = argc > 1 ? std::atol(argv[1]) : 800000;
  const long largestLibxml = argc > 2 ? std::atol(argv[2]) : 100000;
  std::printf("%10s %10s %10s %14s %22s\n", "pieces", "MiB", "parse s", "GetChildText s", "xmlNodeListGetString s");
  for (long pieces = FIRST_COUNT; pieces <= largest; pieces *= 2) {
    const std::string xml = Document(pieces);
    xmlDocPtr document = nullptr;
    const double parse = Seconds([&] { document = ParseXmlText(xml); });
    if (!document) return 1;
    xmlNodePtr v = FindChildElement(xmlDocGetRootElement(document), "v");
    Text text;
    const double ours = Seconds([&] { text = GetChildText(xmlDocGetRootElement(document), "v"); });
    if (text.size() != static_cast<std::size_t>(pieces) * 9) return 1;
    std::printf("%10ld %10.2f %10.3f %14.3f", pieces, xml.size() / 1048576.0, parse, ours);
    if (pieces <= largestLibxml) {
      const double theirs = Seconds([&] { xmlFree(xmlNodeListGetString(document, v->children, 1)); });
      std::printf(" %22.3f", theirs);
    }
    std::printf("\n");
    xmlFreeDoc(document);
  }
  return 0;
}

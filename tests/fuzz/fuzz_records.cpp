// The Device records of a "-f" file: any input parses or not without harm, and
// the entry delivered from it is a well-formed document whose records are only
// Device elements, whatever the file holds (entities, namespaces, a DTD).
#include <cstdint>
#include <cstdlib>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "secureVexil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text = size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
    std::string records = getDeviceRecords(text);
    if (text.find("Device") == std::string::npos && !records.empty()) {
        abort();
    }
    // The entry as the controller gets it, read without anything from outside.
    std::string entry = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Records>" + records + "</Records>";
    xmlDoc* doc = xmlReadMemory(entry.data(), static_cast<int>(entry.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        abort();
    }
    for (xmlNode* n = xmlDocGetRootElement(doc)->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>("Device")) != 0) {
            abort();
        }
    }
    xmlFreeDoc(doc);
    return 0;
}

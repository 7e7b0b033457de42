// How the controller reads "update.xml": with libxml2, as an XML document. One
// that does not parse is refused, so a host that writes a name without its
// escapes is noticed; the texts of the elements arrive with the escapes undone.
#include "kestractx.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>

namespace kestra
{
namespace detail
{

namespace
{

bool named(xmlNodePtr node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string content(xmlNodePtr node)
{
    xmlChar* text = xmlNodeGetContent(node);
    if (text == nullptr)
        return {};
    std::string out = reinterpret_cast<const char*>(text);
    xmlFree(text);
    return out;
}

// The text of the first child element of that name; empty when there is none.
std::string childText(xmlNodePtr parent, const char* name)
{
    for (xmlNodePtr n = parent->children; n != nullptr; n = n->next) {
        if (named(n, name))
            return content(n);
    }
    return {};
}

std::string attribute(xmlNodePtr node, const char* name)
{
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr)
        return {};
    std::string out = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return out;
}

} // namespace

bool readUpdate(const std::string& text, std::vector<FileOp>& ops, std::string& why)
{
    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
    if (!ctxt) {
        why = "no parser";
        return false;
    }
    // Nothing is fetched from outside and nothing is printed: the journal says why.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
        xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), "update.xml", nullptr, options),
        xmlFreeDoc);
    if (!doc || ctxt->wellFormed == 0) {
        why = "not well-formed XML";
        if (const xmlError* error = xmlCtxtGetLastError(ctxt.get())) {
            std::string message = error->message != nullptr ? error->message : "";
            while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
                message.pop_back();
            why += " (line " + sim::num(error->line) + ": " + message + ")";
        }
        return false;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !named(root, "VEXIL_Update")) {
        why = "root element not VEXIL_Update";
        return false;
    }
    for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
        if (!named(n, "File"))
            continue;
        FileOp op;
        op.order = attribute(n, "order");
        op.hash = childText(n, "Hash");
        op.source = childText(n, "Source");
        op.sourceVexil = childText(n, "SourceVEXIL");
        op.destination = childText(n, "Destination");
        op.mode = childText(n, "Mode");
        op.algorithm = childText(n, "Algorithm");
        ops.push_back(op);
    }
    return true;
}

} // namespace detail
} // namespace kestra

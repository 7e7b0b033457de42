// The names a staging pass writes into "update.xml": whatever the records hold,
// rendering does no harm; and when every name is text an XML document can hold
// (tabs, line feeds and carriage returns included), the document parses and
// gives each name back exactly, in the elements of its kind's layout, with
// nothing outside them.
//
// Input: fields split at NUL bytes, three to a record: a control field, the
// source name and the destination name. The control field's first byte picks the
// kind (byte % 17), whether the source is taken as given (byte / 17 % 2) and the
// hash algorithm (byte / 34 % 3).
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cfgEntry.h"
#include "secureVexil.h"

namespace
{

const size_t MAX_RECORDS = 32;
const char* const SOME_MD5 = "d41d8cd98f00b204e9800998ecf8427e";
const int PARSE = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct Record {
    cfgEntry entry;
    bool useSource = false;
};

using Elements = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "fuzz_updatexml: %s\n", why.c_str());
    std::abort();
}

std::string contentOf(xmlNodePtr node)
{
    xmlChar* text = xmlNodeGetContent(node);
    std::string out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return out;
}

bool blank(const std::string& text)
{
    return text.find_first_not_of(" \t\n") == std::string::npos;
}

// Whether a document can hold the name as an element's text: every character
// is one an XML document may hold. Written with each ASCII character as a
// character reference (so that the reader changes none of them, a carriage
// return included) and the rest as it is, it parses and reads back the same; a
// control byte or bytes that are not UTF-8 do not.
bool holdable(const std::string& name)
{
    std::string doc = "<n>";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            doc += "&#" + std::to_string(byte) + ";";
        else
            doc += c;
    }
    doc += "</n>";
    xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, PARSE);
    if (parsed == nullptr)
        return false;
    const bool same = contentOf(xmlDocGetRootElement(parsed)) == name;
    xmlFreeDoc(parsed);
    return same;
}

std::string afterFirstSlash(const std::string& path)
{
    const size_t slash = path.find('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string afterLastSlash(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* keyword(exmlMode mode)
{
    static const char* const words[] = {nullptr,     "filecopy",   "dircopy", "filemove", "dirmove",    "filedelete",
                                        "dirdelete", "fileappend", "dirmake", "traq",     nullptr,      nullptr,
                                        nullptr,     nullptr,      nullptr,   nullptr,    "signedunzip"};
    return words[mode];
}

// The File element's children for one record, as the layout of "update.xml" gives them.
Elements expected(const Record& r)
{
    const cfgEntry& e = r.entry;
    const std::string source = r.useSource ? e.srcName : afterFirstSlash(e.dstName);
    std::string destination = e.dstName;
    if (e.mode == modeDirDelete)
        destination = e.srcName;
    else if (e.mode == modeTraq)
        destination = afterLastSlash(e.srcName);

    Elements out;
    if (e.mode != modeSignedUnzip)
        out.emplace_back("Hash", e.hash);
    switch (e.mode) {
    case modeFileCopy:
    case modeFileAppend:
        out.emplace_back("Source", source);
        out.emplace_back("Destination", destination);
        break;
    case modeDirCopy:
        out.emplace_back("SourceVEXIL", destination);
        out.emplace_back("Destination", destination);
        break;
    case modeFileMove:
    case modeDirMove:
        out.emplace_back("SourceVEXIL", e.srcName);
        out.emplace_back("Destination", destination);
        break;
    case modeFileDelete:
    case modeDirDelete:
    case modeDirMake:
        out.emplace_back("Destination", destination);
        break;
    case modeTraq:
        out.emplace_back("Source", destination);
        break;
    case modeSignedUnzip:
        out.emplace_back("Source", source);
        out.emplace_back("Destination", e.dstName.substr(0, e.dstName.find('/')) + "/.");
        break;
    default:
        break;
    }
    if (keyword(e.mode) != nullptr)
        out.emplace_back("Mode", keyword(e.mode));
    if (!destination.empty() && e.mode != modeSignedUnzip) {
        if (e.algorithm == 1)
            out.emplace_back("Algorithm", "MD5");
        else if (e.algorithm == 0)
            out.emplace_back("Algorithm", "SHA1");
    }
    return out;
}

std::vector<Record> records(const uint8_t* data, size_t size)
{
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    std::vector<Record> out;
    for (size_t at = 0; at + 2 < fields.size() && out.size() < MAX_RECORDS; at += 3) {
        const auto control = static_cast<unsigned char>(fields[at].empty() ? 0 : fields[at][0]);
        Record r;
        r.entry.order = static_cast<int32_t>(out.size() + 1);
        r.entry.mode = static_cast<exmlMode>(control % 17);
        r.useSource = (control / 17) % 2 == 1;
        r.entry.algorithm = (control / 34) % 3;
        r.entry.srcName = fields[at + 1];
        r.entry.dstName = fields[at + 2];
        // Hashes are the MD5 helper's hex digits, where the kind has one.
        if (r.entry.mode == modeFileCopy || r.entry.mode == modeFileAppend || r.entry.mode == modeTraq)
            r.entry.hash = SOME_MD5;
        out.push_back(r);
    }
    return out;
}

// Element children of the node, each with its text; a text between them must be blank.
Elements children(xmlNodePtr node, const char* where)
{
    Elements out;
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE)
            out.emplace_back(reinterpret_cast<const char*>(c->name), contentOf(c));
        else if (c->type != XML_TEXT_NODE || !blank(contentOf(c)))
            fail(std::string("something other than blanks between the elements of ") + where);
    }
    return out;
}

void check(const std::string& text, const std::vector<Record>& recs)
{
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "update.xml", nullptr, PARSE);
    if (doc == nullptr)
        fail("the document does not parse:\n" + text);
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "VEXIL_Update") != 0)
        fail("the root is not VEXIL_Update");
    const Elements files = children(root, "VEXIL_Update");
    if (files.size() != recs.size())
        fail("the document holds " + std::to_string(files.size()) + " elements for " + std::to_string(recs.size()) +
             " records");
    size_t i = 0;
    for (xmlNodePtr file = root->children; file != nullptr; file = file->next) {
        if (file->type != XML_ELEMENT_NODE)
            continue;
        const Record& r = recs[i++];
        if (xmlStrcmp(file->name, BAD_CAST "File") != 0)
            fail("an element of the root is not File");
        xmlChar* order = xmlGetProp(file, BAD_CAST "order");
        const bool orderOk = order != nullptr && std::to_string(r.entry.order) == reinterpret_cast<char*>(order);
        xmlFree(order);
        if (!orderOk)
            fail("File " + std::to_string(i) + " has another order");
        if (children(file, "File") != expected(r))
            fail("File " + std::to_string(i) + " does not give its names back:\n" + text);
    }
    xmlFreeDoc(doc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<Record> recs = records(data, size);
    std::ostringstream stream(std::ios::out | std::ios::binary);
    AddCfgHdr(stream);
    for (const Record& r : recs) {
        if (!AddCfgEntry(stream, r.entry, r.useSource))
            fail("a record did not render");
    }
    AddCfgFtr(stream);
    const std::string text = stream.str();

    bool allHoldable = true;
    for (const Record& r : recs)
        allHoldable = allHoldable && holdable(r.entry.srcName) && holdable(r.entry.dstName);
    if (allHoldable)
        check(text, recs);
    return 0;
}

// Values put into the documents: one table of values, with what each context
// writes and what an XML reader gives back from an element's text and from an
// attribute value.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "xmlText.h"

namespace
{

struct Case {
    std::string value;
    std::string text;      // xmlTextEscaped
    std::string attribute; // xmlAttributeEscaped
    std::string read;      // what a reader gives back from either
};

const char* const MALFORMED = "(malformed)";

// The element's text and its attribute "a" as libxml2 reads them back.
std::pair<std::string, std::string> readBack(const std::string& text, const std::string& attribute)
{
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e a=\"" + attribute + "\">" + text + "</e>";
    xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "doc.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        return {MALFORMED, MALFORMED};
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlChar* content = xmlNodeGetContent(root);
    xmlChar* value = xmlGetProp(root, BAD_CAST "a");
    std::pair<std::string, std::string> out(reinterpret_cast<const char*>(content),
                                            reinterpret_cast<const char*>(value));
    xmlFree(content);
    xmlFree(value);
    xmlFreeDoc(doc);
    return out;
}

TEST(XmlText, EachContextReadsBackAsWritten)
{
    const Case cases[] = {
        // Plain values stay byte for byte.
        {"vex022/159/current/bios.hdr", "vex022/159/current/bios.hdr", "vex022/159/current/bios.hdr",
         "vex022/159/current/bios.hdr"},
        {"", "", "", ""},
        {"it's 1.2", "it's 1.2", "it's 1.2", "it's 1.2"},
        {"\xc3\x9c \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\x9c \xe2\x82\xac \xf0\x9f\x98\x80",
         "\xc3\x9c \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\x9c \xe2\x82\xac \xf0\x9f\x98\x80"},
        // Markup in both contexts.
        {"a&b<c>\"d\"", "a&amp;b&lt;c&gt;&quot;d&quot;", "a&amp;b&lt;c&gt;&quot;d&quot;", "a&b<c>\"d\""},
        {"&amp;", "&amp;amp;", "&amp;amp;", "&amp;"},
        {"]]>", "]]&gt;", "]]&gt;", "]]>"},
        // The characters a reader would change: a CR everywhere, tab and LF in attributes.
        {"pay\rload", "pay&#13;load", "pay&#13;load", "pay\rload"},
        {"tab\tbed", "tab\tbed", "tab&#9;bed", "tab\tbed"},
        {"line\nfeed", "line\nfeed", "line&#10;feed", "line\nfeed"},
        {"\r\n", "&#13;\n", "&#13;&#10;", "\r\n"},
        {"end\r", "end&#13;", "end&#13;", "end\r"},
        {"\t \n", "\t \n", "&#9; &#10;", "\t \n"},
        // Bytes no document may hold.
        {"A\x01\x1b\x7f", "A??\x7f", "A??\x7f", "A??\x7f"},
        {"\xff\xfe", "??", "??", "??"},
        {"\xe2\x82\r", "??&#13;", "??&#13;", "??\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.value));
        EXPECT_EQ(xmlTextEscaped(c.value), c.text);
        EXPECT_EQ(xmlAttributeEscaped(c.value), c.attribute);
        EXPECT_EQ(readBack(c.text, c.attribute), std::make_pair(c.read, c.read));
    }
}

} // namespace

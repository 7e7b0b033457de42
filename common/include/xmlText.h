// Text put into the documents the programs write: a value in an attribute or
// an element must leave the document well-formed, whatever bytes it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Length of the UTF-8 sequence at p when it encodes a character that XML 1.0
// allows, else 0. The text at p ends with a zero byte.
inline size_t xmlCharLength(const unsigned char* p)
{
    const unsigned char c = p[0];
    if (c < 0x80) {
        return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    }
    size_t length = 0;
    uint32_t code = 0;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        code = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        code = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        code = c & 0x07u;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (p[i] & 0x3Fu);
    }
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < shortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
        code == 0xFFFF) {
        return 0;
    }
    return length;
}

namespace xmltext
{

// Where a value stands: an XML reader gives back the tabs and line feeds of an
// element's text, but turns a carriage return there into a line feed, and
// every tab, line feed and carriage return of an attribute value into a blank.
enum class Context { text, attribute };

// "&", "<", ">" and "\"" as their XML escapes, the characters the reader would
// not give back as written as character references, and "?" for each byte that
// no XML document may hold; any other text stays as it is.
inline std::string escaped(const std::string& value, Context context)
{
    std::string out;
    out.reserve(value.size());
    const auto* text = reinterpret_cast<const unsigned char*>(value.c_str());
    size_t at = 0;
    while (at < value.size()) {
        const unsigned char c = text[at];
        const size_t length = xmlCharLength(text + at);
        if (length == 0) {
            // Not a character a document may hold: a control byte, or bytes that are not UTF-8.
            out += '?';
            ++at;
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\r':
            out += "&#13;";
            break;
        case '\t':
            out += context == Context::attribute ? "&#9;" : "\t";
            break;
        case '\n':
            out += context == Context::attribute ? "&#10;" : "\n";
            break;
        default:
            out.append(value, at, length);
        }
        at += length;
    }
    return out;
}

} // namespace xmltext

// A value for an element's text, read back exactly as it is here.
inline std::string xmlTextEscaped(const std::string& value)
{
    return xmltext::escaped(value, xmltext::Context::text);
}

// A value for an attribute between double quotes, read back exactly as it is here.
inline std::string xmlAttributeEscaped(const std::string& value)
{
    return xmltext::escaped(value, xmltext::Context::attribute);
}

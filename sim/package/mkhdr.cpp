// mkhdr: writes a BIOS image (".hdr") from a readable description of its header.
//   mkhdr <out> [signature=$Qxf] [length=84] [major=2] [minor=0] [count=<n systems>]
//         [text=<40-byte text>] [version=1.2.3 | version=<text> with major=1] [vertext=<text>]
//         [systems=0x0235,0x0835] [payload=<file>] [size=<bytes>] [poke=<offset>:<hex bytes>]...
// Without options it writes a valid header followed by 256 bytes of payload.
#include "hdrimage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Builds a BIOS image in memory, then writes it out in one go. Defaults fill the header, version,
// system ids and payload, and the arguments then overwrite them in order, so a repeated field
// other than poke takes its last value. The version is encoded after the argument loop because its
// form depends on the major number, which may come later. The size is applied next and the pokes
// last, on the finished bytes. Bad input ends in fail, which exits with status 2 and does not
// return, so callers need no branch after it.
[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "mkhdr: %s\n", why.c_str());
    std::exit(2);
}

// Base 0 lets the text choose its radix: 0x0235 is hex, 010 is octal 8 and 10 is decimal. Values
// above max are refused, so callers can narrow the result without losing bits.
unsigned long number(const std::string& text, unsigned long max, const std::string& what)
{
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // strtoul signals overflow through errno, hence the reset above. It stops at the first
    // character it cannot use, so 12x leaves end at x and is refused. Empty text would otherwise
    // pass as 0.
    if (text.empty() || *end != '\0' || errno != 0 || v > max)
        fail("bad " + what + " '" + text + "'");
    return v;
}

void putText(char* field, size_t width, const std::string& text, const std::string& what)
{
    if (text.size() > width)
        fail(what + " longer than " + std::to_string(width) + " bytes");
    // Short text is padded with zeros, which also clears a default set earlier. Text as long as
    // the field is accepted and gets no terminator.
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), text.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argv[1][0] == '-')
        fail("usage: mkhdr <out.hdr> [field=value ...]");
    HdrImageHeader h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.signature, "$Qxf", 4);
    h.headerLength = sizeof h;
    h.majorVersion = 2;
    h.minorVersion = 0;
    putText(h.text, sizeof h.text, "Copyright 2026 Zelk Inc.", "text");
    std::vector<uint16_t> systems = {0x0235};
    std::string version = "1.2.3", vertext;
    bool countGiven = false;
    // -1 stands for "not given", because size=0 is a valid request for an empty file.
    long size = -1;
    std::string payload(256, '\0');
    // The bytes run 3, 10, 17 and so on, wrapping from 255 at i=36 to 6 at i=37. As 7 is odd, the
    // 256 values are all different.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    std::vector<std::pair<size_t, std::vector<uint8_t>>> pokes;

    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos)
            fail("expected field=value, got '" + arg + "'");
        std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
        if (key == "signature")
            putText(h.signature, sizeof h.signature, value, "signature");
        else if (key == "length")
            h.headerLength = static_cast<uint8_t>(number(value, 255, "length"));
        else if (key == "major")
            h.majorVersion = static_cast<uint8_t>(number(value, 255, "major"));
        else if (key == "minor")
            h.minorVersion = static_cast<uint8_t>(number(value, 255, "minor"));
        else if (key == "count") {
            h.numSystems = static_cast<uint8_t>(number(value, 255, "count"));
            // Keeps a given count even when it differs from the number of ids listed.
            countGiven = true;
        } else if (key == "text")
            putText(h.text, sizeof h.text, value, "text");
        else if (key == "version")
            version = value;
        else if (key == "vertext")
            vertext = value;
        else if (key == "systems") {
            // The list replaces the default id, so an empty systems= leaves no ids and a count of
            // 0 unless count= is given.
            systems.clear();
            std::stringstream ss(value);
            std::string id;
            while (std::getline(ss, id, ','))
                if (!id.empty())
                    systems.push_back(static_cast<uint16_t>(number(id, 0xFFFF, "system id")));
            // The loop that later fills sysIds has no bound of its own and relies on this limit.
            if (systems.size() > 12)
                fail("at most 12 system ids");
        } else if (key == "payload") {
            std::ifstream in(value, std::ios::binary);
            if (!in)
                fail("cannot read payload " + value);
            std::ostringstream all;
            all << in.rdbuf();
            payload = all.str();
        } else if (key == "size")
            size = static_cast<long>(number(value, 1UL << 30, "size"));
        else if (key == "poke") {
            auto colon = value.find(':');
            if (colon == std::string::npos)
                fail("poke takes <offset>:<hex bytes>");
            size_t offset = number(value.substr(0, colon), 1UL << 30, "poke offset");
            std::string hexText = value.substr(colon + 1);
            if (hexText.empty() || hexText.size() % 2)
                fail("poke needs whole hex bytes");
            std::vector<uint8_t> bytes;
            // Two digits make one byte, so 0aff gives 0x0a and 0xff. A bad digit stops strtoul
            // early and number refuses it.
            for (size_t k = 0; k < hexText.size(); k += 2)
                bytes.push_back(static_cast<uint8_t>(number("0x" + hexText.substr(k, 2), 255, "poke byte")));
            pokes.emplace_back(offset, bytes);
        } else
            fail("unknown field '" + key + "'");
    }

    if (!vertext.empty() || h.majorVersion == 1) {
        putText(reinterpret_cast<char*>(h.version), sizeof h.version, vertext.empty() ? version : vertext, "version");
    } else {
        unsigned a, b, c;
        char extra;
        // The trailing %c catches leftovers: 1.2.3 converts three items, 1.2.3x four and 1.2 two,
        // so just the first passes.
        if (std::sscanf(version.c_str(), "%u.%u.%u%c", &a, &b, &c, &extra) != 3 || a > 255 || b > 255 || c > 255)
            fail("version for a major version other than 1 is three numbers a.b.c up to 255");
        h.version[0] = static_cast<uint8_t>(a);
        h.version[1] = static_cast<uint8_t>(b);
        h.version[2] = static_cast<uint8_t>(c);
    }
    for (size_t i = 0; i < systems.size(); ++i) {
        // little-endian whatever the host
        uint8_t* p = reinterpret_cast<uint8_t*>(&h.sysIds[i]);
        // Id 0x0235 is stored as 35 02.
        p[0] = static_cast<uint8_t>(systems[i] & 0xFF);
        p[1] = static_cast<uint8_t>(systems[i] >> 8);
    }
    if (!countGiven)
        h.numSystems = static_cast<uint8_t>(systems.size());

    std::string image(reinterpret_cast<const char*>(&h), sizeof h);
    image += payload;
    // Cuts or zero-pads the whole image, header included; the default image is 84 + 256 = 340
    // bytes.
    if (size >= 0)
        image.resize(static_cast<size_t>(size), '\0');
    for (const auto& poke : pokes) {
        // Checked against the resized image, so a poke can change header, payload or padding but
        // cannot lengthen the file.
        if (poke.first + poke.second.size() > image.size())
            fail("poke beyond the end of the file");
        std::memcpy(&image[poke.first], poke.second.data(), poke.second.size());
    }

    std::string out = argv[1];
    // Writing under a temporary name keeps a half-written image from appearing under the final
    // one. The inner block closes the stream before the rename.
    std::string tmp = out + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f || !f.write(image.data(), static_cast<std::streamsize>(image.size())))
            fail("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::remove(tmp.c_str());
        fail("cannot write " + out);
    }
    return 0;
}

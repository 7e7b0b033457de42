// The controller's update firmware at a reboot: it takes each kept Traq file,
// checks its record, runs the command on the component-ID file that the
// command names on VEX022, and loads the image of the component's current
// directory into the BIOS.
#include "marrel.h"

#include <dirent.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "hdrimage.h"
#include "simstate.h"

namespace
{

// The one wrapper program the firmware has.
const char* const WRAPPER = "FmpUpdateWrapper.efi";

// Reads one attribute as an owned string. An absent attribute comes back as the single byte 0x01,
// which XML text cannot contain, so every equality test in runTraq treats "absent" like "wrong"
// and needs no separate check.
std::string attr(xmlNodePtr node, const char* name)
{
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr)
        return "\x01"; // absent: never a valid value
    // The text is copied first because xmlGetProp hands over an allocated buffer that must go back
    // through xmlFree.
    std::string text = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

bool named(xmlNodePtr node, const char* name)
{
    // The type test skips the whitespace text nodes and comments that sit between elements. The
    // null test lets callers pass a missing root directly.
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

xmlNodePtr child(xmlNodePtr parent, const char* name)
{
    // Looks only at direct children and returns the first match, so later siblings of the same
    // name are ignored. A null parent gives null, which lets calls be chained.
    for (xmlNodePtr n = parent != nullptr ? parent->children : nullptr; n != nullptr; n = n->next) {
        if (named(n, name))
            return n;
    }
    return nullptr;
}

// Owns one parsed document. The nodes reached through root() belong to it, so they may be used
// only while the Doc lives. A file that cannot be read or parsed leaves doc null, and root() then
// returns null instead of failing.
struct Doc {
    xmlDocPtr doc = nullptr;
    explicit Doc(const std::string& path)
        : doc(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING))
    {
    }
    ~Doc()
    {
        if (doc != nullptr)
            xmlFreeDoc(doc);
    }
    // A copy would free the same document twice.
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
    xmlNodePtr root() const
    {
        return doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    }
};

bool positiveNumber(const std::string& text)
{
    // Accepts 1 to 999999 without a leading zero: "750" passes, while "0", "0750", "+5" and
    // "1000000" fail.
    if (text.empty() || text.size() > 6 || text[0] == '0')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    // Extraction splits at any run of whitespace, so repeated blanks give no empty words, and a
    // blank command gives an empty list.
    while (in >> w)
        out.push_back(w);
    return out;
}

bool endsWithNoCase(const std::string& name, const std::string& tail)
{
    // A name that consists of the tail alone is refused too: with ".hdr", the name "a.HDR" matches
    // but ".hdr" does not.
    if (name.size() <= tail.size())
        return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[name.size() - tail.size() + i])) !=
            std::tolower(static_cast<unsigned char>(tail[i])))
            return false;
    }
    return true;
}

std::string vex022()
{
    return sim::stateDir() + "/partitions/VEX022";
}

// One Traq file: the firmware's result, "ok version=<v>" or "failed: <reason>".
std::string runTraq(const std::string& path)
{
    Doc traq(path);
    xmlNodePtr root = traq.root();
    if (!named(root, "TRAQ"))
        return "failed: not a TRAQ document";
    xmlNodePtr record = child(root, "Record");
    if (record == nullptr)
        return "failed: no Record";
    if (attr(record, "type") != "0")
        return "failed: record type " + attr(record, "type");
    // The record tests run in a fixed order and stop at the first mismatch, so the journal names
    // only that one. Nothing has been written by then.
    if (attr(record, "blockid") != "6")
        return "failed: block id " + attr(record, "blockid");
    if (attr(record, "reboot_required") != "1" || attr(record, "reboot_type") != "1")
        return "failed: reboot flags";
    if (!positiveNumber(attr(record, "timeout")))
        return "failed: timeout " + attr(record, "timeout");
    // A fresh instruction: nothing returned yet, no retry spent.
    if (attr(record, "returncode") != "0")
        return "failed: returncode " + attr(record, "returncode");
    if (attr(record, "retrycount") != "0")
        return "failed: retrycount " + attr(record, "retrycount");

    // <wrapper> /u frmw:\<dir>\<file> ramfs:\<answer>
    const std::vector<std::string> cmd = words(attr(record, "cmd"));
    // The count is tested first, so the indexing after it stays in range. The prefixes are 6 and 7
    // characters long with their backslash, and a fourth word of exactly 7 would name no answer
    // file.
    if (cmd.size() != 4 || cmd[1] != "/u" || cmd[2].compare(0, 6, "frmw:\\") != 0 ||
        cmd[3].compare(0, 7, "ramfs:\\") != 0 || cmd[3].size() == 7)
        return "failed: command";
    const std::string wrapper = cmd[0];
    if (wrapper != WRAPPER)
        return "failed: no wrapper program " + wrapper;
    std::string relative = cmd[2].substr(6);
    std::vector<std::string> parts;
    std::istringstream in(relative);
    std::string part;
    // Each backslash-separated piece must be a plain name, since the pieces are joined into a host
    // path below VEX022. Refusing ".." and "/" keeps that path from leaving the partition. For
    // example "frmw:\159\id.xml" gives the parts "159" and "id.xml".
    while (std::getline(in, part, '\\')) {
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
            return "failed: component-ID path " + relative;
        parts.push_back(part);
    }
    // An empty path never enters the loop above, so it has to be caught here.
    if (parts.empty())
        return "failed: component-ID path " + relative;
    std::string idPath = vex022();
    for (const std::string& p : parts)
        idPath += "/" + p;

    // This document must outlive top, device and fmp, which point into it. The values taken by
    // attr are copies.
    Doc wrapperDoc(idPath);
    xmlNodePtr top = wrapperDoc.root();
    if (top == nullptr)
        return "failed: no component-ID file " + relative;
    if (!named(top, "Wrapper") || attr(top, "filePathName") != wrapper)
        return "failed: component-ID file names another wrapper";
    // child accepts null, so a missing SupportedDevices and a missing Device both end in the same
    // failure. Only the first Device counts.
    xmlNodePtr device = child(child(top, "SupportedDevices"), "Device");
    if (device == nullptr)
        return "failed: component-ID file without Device";
    const std::string component = attr(device, "componentID");
    xmlNodePtr fmp = child(device, "FmpInfo");
    if (fmp == nullptr)
        return "failed: component-ID file without FmpInfo";
    const std::string extension = attr(fmp, "FileExtension");
    // The component becomes a directory name below, so separators and dot names are refused. The
    // extension needs a dot and at least one more character, which also rejects the one-byte mark
    // of an absent attribute.
    if (component.empty() || component.find_first_of("/\\") != std::string::npos || component == "." ||
        component == ".." || extension.size() < 2 || extension[0] != '.')
        return "failed: component-ID file values";
    // The component-ID file lies in its component's directory: <componentID>\<file>.
    if (parts.size() != 2 || parts[0] != component)
        return "failed: component ID " + component + " not the directory of " + relative;

    const std::string current = vex022() + "/" + component + "/current";
    std::vector<std::string> images;
    // A missing directory is not reported by itself; it leaves the list empty and fails in the
    // test below.
    if (DIR* d = opendir(current.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (endsWithNoCase(e->d_name, extension))
                images.emplace_back(e->d_name);
        }
        closedir(d);
    }
    if (images.empty())
        return "failed: no " + extension + " image in " + component + "/current";
    // readdir gives no defined order. Sorting makes the choice repeatable when several images
    // match: the first name in byte order is loaded.
    std::sort(images.begin(), images.end());
    std::string version;
    std::string why;
    if (!marrel::imageVersion(current + "/" + images[0], version, why))
        return "failed: " + images[0] + " " + why;
    if (!marrel::setBiosVersion(version))
        return "failed: BIOS not written";
    return "ok image=" + images[0] + " version=" + version;
}

} // namespace

namespace marrel
{

// Sets version only on success and why only on failure, so a caller must look at the result before
// it uses either one.
bool imageVersion(const std::string& path, std::string& version, std::string& why)
{
    auto bytes = sim::readFile(path);
    if (!bytes) {
        why = "unreadable";
        return false;
    }
    // This test must precede the copy, which reads sizeof h bytes from the start of the file. The
    // constant therefore must not be smaller than the struct.
    if (bytes->size() < HDR_IMAGE_HEADER_SIZE) {
        why = "shorter than its header";
        return false;
    }
    HdrImageHeader h;
    std::memcpy(&h, bytes->data(), sizeof h);
    // A header that gives a greater length than the image holds is a cut image.
    if (bytes->size() < h.headerLength) {
        why = "shorter than its header";
        return false;
    }
    if (std::memcmp(h.signature, "$Qxf", 4) != 0 || std::memcmp(h.text, "Copyright", 9) != 0 ||
        std::memcmp(h.text + 15, "Zelk", 4) != 0) {
        why = "bad header";
        return false;
    }
    char text[16] = "";
    // Major version 1 holds the version as up to four characters, possibly without a terminator,
    // hence the limit of 4. Other majors hold numbers: 2, 17, 3 becomes "2.17.3".
    if (h.majorVersion == 1) {
        size_t n = 0;
        while (n < 4 && h.version[n] != 0) {
            text[n] = static_cast<char>(h.version[n]);
            ++n;
        }
        text[n] = '\0';
    } else {
        std::snprintf(text, sizeof text, "%d.%d.%d", h.version[0], h.version[1], h.version[2]);
    }
    version = text;
    return true;
}

bool setBiosVersion(const std::string& version)
{
    // The directory is made first, and a failure there skips the write and returns false.
    return sim::makeDirs(sim::stateDir() + "/controller") &&
           sim::writeFile(sim::stateDir() + "/controller/bios_version", version + "\n");
}

void runKeptTraqFiles()
{
    const std::string dir = sim::stateDir() + "/controller/traq";
    // All names are gathered before any file runs, so removing files does not disturb the
    // directory scan. A missing directory gives no names and no work.
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    // Files run in byte order of their names, so "10" comes before "9". The order matters because
    // each successful file sets the BIOS version again.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string result = runTraq(dir + "/" + name);
        sim::journal("marrel traq=" + name + " -> " + result);
        // The firmware consumes the instruction at this reboot.
        std::remove((dir + "/" + name).c_str());
    }
}

} // namespace marrel

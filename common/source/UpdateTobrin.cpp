// The controller's log entry: the document "input.xml", built from the
// package description and the system ID or from the Device records of a file,
// handed to the controller through the drop box with its update-instruction file.
#define QIRM_MODULE "UpdateTobrin"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "md5wrapper.h"
#include "qirmguard.h"
#include "safeFile.h"
#include "secureVexil.h"
#include "xmlText.h"

extern char** environ;

namespace
{

const size_t FERROVAN_OUTPUT_MAX = 1024;
const uint32_t DROPBOX_MARGIN = 0x8000;

bool isElement(const xmlNode* node, const char* name)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The content of the element's first child node; empty without one.
std::string textOf(const xmlNode* node)
{
    if (node == nullptr || node->children == nullptr || node->children->content == nullptr) {
        return "";
    }
    return reinterpret_cast<const char*>(node->children->content);
}

// Every walk but the root's starts at the second child node: in an indented
// file the first one is the white space before the first child element.
xmlNode* secondChild(const xmlNode* node)
{
    return node->children != nullptr ? node->children->next : nullptr;
}

std::string elementName(const xmlNode* node)
{
    return reinterpret_cast<const char*>(node->name);
}

std::string compatibilityRecord(xmlNode* verCompat)
{
    std::string record = "<" + elementName(verCompat) + " ";
    const char* const leading[] = {"type", "componentType", "componentID"};
    for (const char* attribute : leading) {
        std::optional<std::string> value = getAttr(verCompat, attribute);
        if (value) {
            record += std::string(attribute) + "=\"" + xmlAttributeEscaped(*value) + "\" ";
        }
    }
    std::optional<std::string> minimum = getAttr(verCompat, "min_version");
    if (minimum) {
        record += "min_version=\"" + xmlAttributeEscaped(*minimum) + "\"";
    }
    record += "></" + elementName(verCompat) + ">";
    return record;
}

struct DocFree {
    void operator()(xmlDoc* doc) const
    {
        xmlFreeDoc(doc);
    }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Entities are put in place at most this deep, as the parser itself nests them.
const int ENTITY_DEPTH_MAX = 40;

// What putting entities in place may add to the records, in bytes: what the
// parser itself lets its substitutions grow to (its largest text, or ten times
// the document, whichever is more).
uint64_t entityBudget(size_t textLength)
{
    const uint64_t tenfold = 10 * static_cast<uint64_t>(textLength);
    return tenfold > XML_MAX_TEXT_LENGTH ? tenfold : XML_MAX_TEXT_LENGTH;
}

// The internal entity a reference names; null for an external or undeclared one,
// which is never loaded, or when the budget is spent.
xmlEntity* internalEntity(xmlDoc* doc, const xmlNode* reference, uint64_t& budget)
{
    xmlEntity* entity = xmlGetDocEntity(doc, reference->name);
    if (entity == nullptr || entity->etype != XML_INTERNAL_GENERAL_ENTITY) {
        return nullptr;
    }
    const uint64_t length = entity->length > 0 ? static_cast<uint64_t>(entity->length) : 0;
    if (length > budget || (length > 0 && entity->children == nullptr)) {
        return nullptr;
    }
    budget -= length;
    return entity;
}

// An attribute's value with its entities put in place.
bool attributeText(xmlDoc* doc, const xmlNode* list, std::string& text, uint64_t& budget, int depth)
{
    for (const xmlNode* n = list; n != nullptr; n = n->next) {
        if (n->type == XML_TEXT_NODE) {
            if (n->content != nullptr) {
                text += reinterpret_cast<const char*>(n->content);
            }
        } else if (n->type == XML_ENTITY_REF_NODE) {
            xmlEntity* entity = depth < ENTITY_DEPTH_MAX ? internalEntity(doc, n, budget) : nullptr;
            if (entity == nullptr || !attributeText(doc, entity->children, text, budget, depth + 1)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Puts the internal entities of the records in place of their references, in
// the node list from `first` and below it, so that every record reads the same
// without the records' DTD. False when a reference cannot be put in place.
bool putEntitiesInPlace(xmlDoc* doc, xmlNode* first, uint64_t& budget)
{
    xmlNode* n = first;
    while (n != nullptr) {
        if (n->type == XML_ENTITY_REF_NODE) {
            xmlEntity* entity = internalEntity(doc, n, budget);
            if (entity == nullptr) {
                return false;
            }
            // The entity's nodes take the reference's place; references among
            // them are met next, in turn.
            xmlNode* copy = entity->children != nullptr ? xmlDocCopyNodeList(doc, entity->children) : nullptr;
            if (entity->children != nullptr && copy == nullptr) {
                return false;
            }
            xmlNode* last = copy;
            for (xmlNode* c = copy; c != nullptr; c = c->next) {
                c->parent = n->parent;
                last = c;
            }
            xmlNode* before = n->prev;
            xmlNode* after = n->next;
            xmlNode* start = copy != nullptr ? copy : after;
            xmlNode* end = copy != nullptr ? last : before;
            if (copy != nullptr) {
                copy->prev = before;
                last->next = after;
            }
            if (before != nullptr) {
                before->next = start;
            } else if (n->parent != nullptr) {
                n->parent->children = start;
            }
            if (after != nullptr) {
                after->prev = end;
            } else if (n->parent != nullptr) {
                n->parent->last = end;
            }
            n->parent = nullptr;
            n->prev = nullptr;
            n->next = nullptr;
            xmlFreeNode(n);
            n = start;
            continue;
        }
        if (n->type == XML_ELEMENT_NODE) {
            for (xmlAttr* a = n->properties; a != nullptr; a = a->next) {
                bool referenced = false;
                for (const xmlNode* c = a->children; c != nullptr; c = c->next) {
                    referenced = referenced || c->type == XML_ENTITY_REF_NODE;
                }
                if (!referenced) {
                    continue;
                }
                std::string value;
                if (!attributeText(doc, a->children, value, budget, 0)) {
                    return false;
                }
                // The value goes in as text: nothing in it is read as markup again.
                xmlSetNsProp(n, a->ns, a->name, reinterpret_cast<const xmlChar*>(value.c_str()));
            }
            if (!putEntitiesInPlace(doc, n->children, budget)) {
                return false;
            }
        }
        n = n->next;
    }
    return true;
}

struct BufferFree {
    void operator()(xmlBuffer* buffer) const
    {
        xmlBufferFree(buffer);
    }
};

// A Device element of the "-f" records, with the agent the controller files it
// under. It is written from a copy of its own, which declares every namespace
// the element and its content use, wherever the records declared them.
std::string dumpDevice(xmlNode* device, size_t textLength)
{
    if (xmlHasProp(device, reinterpret_cast<const xmlChar*>("AgentID")) == nullptr) {
        xmlSetProp(device, reinterpret_cast<const xmlChar*>("AgentID"), reinterpret_cast<const xmlChar*>("3"));
    }
    DocPtr alone(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    xmlNode* copy = alone ? xmlDocCopyNode(device, alone.get(), 1) : nullptr;
    if (copy == nullptr) {
        return "";
    }
    xmlDocSetRootElement(alone.get(), copy);
    size_t size = textLength * 2;
    std::unique_ptr<xmlBuffer, BufferFree> buffer(
        xmlBufferCreateSize(size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size)));
    if (!buffer) {
        return "";
    }
    if (xmlNodeDump(buffer.get(), alone.get(), copy, 0, 1) <= 0) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<size_t>(xmlBufferLength(buffer.get())));
}

// Writes one file of the exchange into the drop box; true only when every byte
// was written and the file closed.
bool writeDropBoxFile(const char* path, const std::string& text)
{
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return !out.fail();
}

} // namespace

std::optional<std::string> getAttr(xmlNode* node, const char* attributeName)
{
    xmlAttr* attribute = xmlHasProp(node, reinterpret_cast<const xmlChar*>(attributeName));
    if (attribute == nullptr || attribute->children == nullptr) {
        return std::nullopt;
    }
    const xmlChar* content = attribute->children->content;
    return std::string(content != nullptr ? reinterpret_cast<const char*>(content) : "");
}

std::string getSysID()
{
    char directory[1024];
    if (getcwd(directory, sizeof directory) == nullptr || directory[0] == '\0') {
        return "";
    }
    // The package's helper is started directly: the directory reaches it only
    // as the program's path, never through a shell.
    std::string program = std::string(directory) + "/Ferrovan";
    int out[2];
    if (pipe(out) != 0) {
        return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t child = -1;
    int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    std::string output;
    if (spawned == 0) {
        char buffer[FERROVAN_OUTPUT_MAX];
        while (output.size() < FERROVAN_OUTPUT_MAX) {
            ssize_t got = read(out[0], buffer, FERROVAN_OUTPUT_MAX - output.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            output.append(buffer, static_cast<size_t>(got));
        }
    }
    close(out[0]);
    if (spawned == 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    output = output.substr(0, output.find('\0'));
    if (output.empty()) {
        return "";
    }

    size_t at = output.find("\nSystem ID");
    if (at == std::string::npos || at == 0) {
        return "";
    }
    // The line end, the nine characters of System ID and one separator.
    size_t restAt = at + 11;
    if (restAt >= output.size()) {
        return "";
    }
    std::string rest = output.substr(restAt);
    size_t end = rest.find('\n');
    if (end == std::string::npos || end == 0 || end < 4) {
        return "";
    }
    return rest.substr(end - 4, 4);
}

std::string getPkgInfo(const std::string& systemID, std::string& name, std::string& type, std::string& version)
{
    DocPtr doc(safefile::readXmlFile("package.xml", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        return "";
    }
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !isElement(root, "SoftwareComponent")) {
        return "";
    }
    std::optional<std::string> vendorVersion = getAttr(root, "vendorVersion");
    if (vendorVersion) {
        version = *vendorVersion;
    }

    int state = -1;
    xmlNode* compatibilities = nullptr;
    for (xmlNode* child = root->children; child != nullptr; child = child->next) {
        if (state == -1 && isElement(child, "Name")) {
            for (xmlNode* n = secondChild(child); n != nullptr; n = n->next) {
                if (isElement(n, "Display")) {
                    std::string display = textOf(n);
                    name = display.substr(0, display.find(','));
                    state = 0;
                    break;
                }
            }
        }
        if (state <= 0 && isElement(child, "ComponentType")) {
            std::optional<std::string> value = getAttr(child, "value");
            if (value) {
                type = *value;
                state = 0;
            }
        }
        if (isElement(child, "versionCompatibilities")) {
            compatibilities = child;
            state = 1;
            break;
        }
    }
    if (state != 1) {
        return "";
    }

    std::string block = "<" + elementName(compatibilities) + ">";
    for (xmlNode* verCompat = secondChild(compatibilities); verCompat != nullptr; verCompat = verCompat->next) {
        if (!isElement(verCompat, "verCompat")) {
            continue;
        }
        if (secondChild(verCompat) == nullptr) {
            // A record without a system list applies to every system.
            block += compatibilityRecord(verCompat);
            continue;
        }
        for (xmlNode* list = secondChild(verCompat); list != nullptr; list = list->next) {
            if (!isElement(list, "versionSupportedSystems")) {
                continue;
            }
            for (xmlNode* id = secondChild(list); id != nullptr; id = id->next) {
                if (!isElement(id, "versionSystemID")) {
                    continue;
                }
                std::string text = textOf(id);
                if (!text.empty() && text == systemID) {
                    block += compatibilityRecord(verCompat);
                }
            }
        }
    }
    block += "</" + elementName(compatibilities) + ">";
    return block;
}

std::string getDeviceRecords(const std::string& xmlText)
{
    std::string records;
    int length = xmlText.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(xmlText.size());
    // Nothing from outside is loaded: no DTD, no external entity, no network.
    DocPtr doc(xmlReadMemory(xmlText.data(), length, nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode* node = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    uint64_t budget = entityBudget(xmlText.size());
    if (node != nullptr && !putEntitiesInPlace(doc.get(), node, budget)) {
        VLOG("Device Input XML: an entity that cannot be put in place, no records taken");
        return "";
    }
    // One level down at a time; the walk never climbs back.
    while (node != nullptr) {
        if (node->type != XML_TEXT_NODE) {
            if (!isElement(node, "Device") && node->children != nullptr) {
                node = node->children;
            }
            if (isElement(node, "Device")) {
                records += dumpDevice(node, xmlText.size());
            }
        }
        node = node->next;
    }
    return records;
}

std::string secureVexil::getTobrinXml(const std::string& componentID, const std::string& xmlText)
{
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Records>";
    if (xmlText.empty()) {
        std::string systemID = getSysID();
        std::string name;
        std::string type;
        std::string version;
        std::string compatibilities = getPkgInfo(systemID, name, type, version);
        document += "<Device AgentID=\"3\" ";
        document += "componentID=\"" + xmlAttributeEscaped(componentID);
        document += "\" display=\"" + xmlAttributeEscaped(name);
        document += "\" >";
        document += "<Application componentType=\"" + xmlAttributeEscaped(type);
        document += "\" version=\"" + xmlAttributeEscaped(version);
        document += "\" display=\"" + xmlAttributeEscaped(name);
        document += "\" />";
        document += compatibilities;
        document += "</Device>";
    } else {
        VLOG("Device Input XML: " + xmlText);
        document += getDeviceRecords(xmlText);
    }
    document += "</Records>";
    return document;
}

bool secureVexil::UpdateTobrin(const std::string& componentID, exmlMode mode, const std::string& xmlText)
{
    static md5wrapper l_md5;
    uint16_t mask = 0;
    int raised = -1;
    auto fail = [&](uint8_t code) {
        raised = code;
        qirmThrow(code);
    };

    auto steps = [&]() -> bool {
        const std::string document = getTobrinXml(componentID, xmlText);
        VLOG("TOBRIN entry: " + document);
        if (!IsSessionActive()) {
            VLOG("UpdateTobrin called with NO Active Session");
            fail(QIRM_NOVEXILSESS);
        }
        if (mode != modeTobrinUpdateRecords && mode != modeTobrinUpdateEntireInventory) {
            VLOG("Invalid update TOBRIN request.");
            fail(QIRM_INVTOBRINREQ);
        }

        TobrinRequest.clear();
        cfgEntry entry;
        entry.order = 1;
        entry.mode = mode;
        entry.algorithm = 1;
        entry.srcName = updInvFileName;
        entry.hash = l_md5.getHashFromString(document);
        entry.copyState = 0;
        TobrinRequest.push_back(entry);
        std::ostringstream request;
        CreateTobrinConfigFile(request, TobrinRequest);
        const std::string text = request.str();
        const std::string hash = l_md5.getHashFromString(text);

        // A document too large for any drop box asks for more than one can hold.
        const uint64_t asked = static_cast<uint64_t>(document.size()) + DROPBOX_MARGIN;
        uint32_t wanted = asked > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(asked);
        uint32_t granted = 0;
        if (!CreateDropBox(dynDriveName, wanted, granted)) {
            VLOG("CreateDropBox failed");
            VLOG("UpdateTobrin failed");
            return false;
        }
        if (granted < wanted) {
            VLOG("PartitionSize obtained is small");
            fail(QIRM_PARTSIZESMALL);
        }
        mask = vexilPartInfo[dynPartSlot].partMask;
        if (!AttachPartition(0, mask, 0)) {
            VLOG("AttachPartition failed.");
            fail(QIRM_NODYNPRESENT);
        }
        VLOG("AttachPartition succeeded.");

        VLOG("Finding where the dynamic partition was attached.");
        char mountPoint[1024];
        getDynPartDrive(dynDriveName.c_str(), mountPoint);
        VLOG("Dynamic partition mount point found");
        VLOG(mountPoint);
        VLOG("Constructing the target file name");
        char inputPath[1024];
        char updatePath[1024];
        strcpy_s(inputPath, 1024, mountPoint);
        strcat_s(inputPath, static_cast<uint32_t>(1023 - strlen(inputPath)), updInvFileName.c_str());
        strcpy_s(updatePath, 1024, mountPoint);
        strcat_s(updatePath, static_cast<uint32_t>(1023 - strlen(updatePath)), updFileName.c_str());

        VLOG("update.xml File Hash: ");
        VLOG(hash);
        VLOG("update.xml Contents: ");
        VLOG(text);
        // A file not written whole fails the exchange: the controller never
        // gets a drop box that holds less than the instruction names.
        if (!writeDropBoxFile(updatePath, text)) {
            VLOG("update.xml could not be written");
            fail(QIRM_FINDMOUNTERR);
        }
        syncAll("");
        if (!writeDropBoxFile(inputPath, document)) {
            VLOG("input.xml could not be written");
            fail(QIRM_FINDMOUNTERR);
        }
        syncAll("");
        syncAll("");

        if (!DetachPartition(0, mask, 0)) {
            VLOG("DetachPartition failed");
            VLOG(vexilPartInfo[dynPartSlot].volumeLabel);
            fail(QIRM_DETACHFAILED);
        }
        VLOG("DetachPartition succeeded");
        if (!SecureVexilCopy(curSession, hash)) {
            VLOG("SecureVexilCopy failed");
            fail(QIRM_SMCFAILED);
        }
        VLOG("SecureVexilCopy succeeded");
        if (!DeleteDropBox()) {
            VLOG("DeleteDropBox failed");
            fail(QIRM_DELETEDROPBOXERR);
        }
        VLOG("DeleteDropBox succeeded");
        return true;
    };

    // An exception that is no library code is logged as internal before the
    // operation's failure line, and cleans up nothing.
    auto body = [&]() -> bool {
        try {
            return steps();
        } catch (unsigned char) {
            throw;
        } catch (...) {
            VLOG("QIRM internal error");
            qirmThrow(QIRM_INTERROR);
        }
    };

    auto onFailure = [&](uint8_t code) {
        if (raised == code) {
            if ((code == QIRM_NODYNPRESENT || code == QIRM_FINDMOUNTERR) && !DetachPartition(0, mask, 0)) {
                VLOG("DetachPartition Failed.");
            }
            if ((code == QIRM_PARTSIZESMALL || code == QIRM_NODYNPRESENT || code == QIRM_FINDMOUNTERR ||
                 code == QIRM_DETACHFAILED || code == QIRM_SMCFAILED) &&
                !DeleteDropBox()) {
                VLOG("Delete Drop Box Failed.");
            }
        }
        VLOG("UpdateTobrin Failed.");
    };

    return QIRM_GUARDED(*this, false, body, onFailure);
}

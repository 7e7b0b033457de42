// The rollback repository on VEX022: one directory per component, holding the
// files of the last update in "current" and those of the update before in
// "previous". The first file of a copy session reads the component ID from
// "package.xml" and queues the rotation; every file is queued into "current".
//
// These operations catch nothing: a failure returns false with the failing
// step's code stored, and any other exception passes to the caller.
#define QIRM_MODULE "AddNFile"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "qirmguard.h"
#include "qirmscope.h"
#include "safeFile.h"
#include "secureVexil.h"

namespace
{

const char* const package_xml = "package.xml";
const char* const package_xml2 = "package.xml";
const char* const software_component = "SoftwareComponent";
const char* const supported_devices = "SupportedDevices";
const char* const device = "Device";
const char* const component_id = "componentID";
const char* const vex022_upper = "VEX022";
const char* const vex022_lower = "vex022";
const char* const current = "current";
const char* const previous = "previous";

bool named(const xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The ID becomes a directory name on the controller and, while VEX022 is
// listed, on the host: it must stay one path component of its own.
bool usableAsDirectory(const std::string& id)
{
    return id != "." && id != ".." && id.find('/') == std::string::npos && id.find('\\') == std::string::npos;
}

// The number the standard text-to-integer conversion reads; wide enough that
// no ID of the file overflows it on either build.
long long idNumber(const std::string& id)
{
    return std::strtoll(id.c_str(), nullptr, 10);
}

// The bare file name: after the last backslash or "/", the whole path without.
std::string fileName(const std::string& path)
{
    size_t at = path.find_last_of("\\/");
    return at == std::string::npos ? path : path.substr(at + 1);
}

} // namespace

const unsigned char* GetAttribute(_xmlNode* node, const char* name)
{
    xmlAttr* attribute = xmlHasProp(node, reinterpret_cast<const xmlChar*>(name));
    if (attribute == nullptr || attribute->children == nullptr) {
        return nullptr;
    }
    return attribute->children->content;
}

bool string_in_list(const std::string& name, const std::vector<std::string>& names)
{
    VLOG("List of folder contents:");
    for (const std::string& entry : names) {
        VLOG(entry);
        if (entry == name) {
            return true;
        }
    }
    VLOG("END of List of folder contents:");
    return false;
}

bool secureVexil::system_specific_list_dir(const std::string& path, std::vector<std::string>& names)
{
    names.clear();
    VLOG("entering secureVexil::system_specific_list_dir");
    VLOG("path at 1:" + path);
    std::string directory = path;
    for (char& c : directory) {
        if (c == '\\') {
            c = '/';
        }
    }
    directory += "/";
    VLOG("path at 2:" + directory);
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        storeErr(QIRM_INTERROR);
        VLOG("Exit at 1");
        return false;
    }
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(listing);
    return true;
}

bool secureVexil::get_comp_id(std::string& id)
{
    VLOG("Getting component id from package.xml");
    xmlDocPtr document = safefile::readXmlFile(package_xml, 0);
    if (document == nullptr) {
        xmlCleanupParser();
        VLOG("Could not open package.xml");
        storeErr(QIRM_PACKAGEXMLERROR);
        return false;
    }
    xmlNodePtr root = xmlDocGetRootElement(document);
    if (root == nullptr) {
        xmlFreeDoc(document);
        xmlCleanupParser();
        VLOG("Could not get root node");
        storeErr(QIRM_PACKAGEXMLERROR);
        return false;
    }
    if (xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>(software_component)) != 0) {
        xmlFreeDoc(document);
        xmlCleanupParser();
        VLOG("Root node is not SoftwareComponent");
        storeErr(QIRM_PACKAGEXMLERROR);
        return false;
    }

    std::vector<std::string> ids;
    for (xmlNodePtr devices = root->children; devices != nullptr; devices = devices->next) {
        if (!named(devices, supported_devices)) {
            continue;
        }
        for (xmlNodePtr node = devices->children; node != nullptr; node = node->next) {
            if (!named(node, device)) {
                continue;
            }
            const unsigned char* text = GetAttribute(node, component_id);
            if (text == nullptr || text[0] == '\0') {
                continue;
            }
            std::string value = reinterpret_cast<const char*>(text);
            if (!usableAsDirectory(value)) {
                VLOG("Refused comp id:" + value);
                continue;
            }
            VLOG("Found comp id:" + value);
            ids.push_back(value);
        }
    }
    xmlFreeDoc(document);
    xmlCleanupParser();

    if (ids.empty()) {
        VLOG("Did not find SupportedDevices or Device or componentID");
        storeErr(QIRM_PACKAGEXMLERROR);
        return false;
    }
    size_t candidate = 0;
    VLOG("List of ComponentIds:");
    for (size_t i = 0; i < ids.size(); ++i) {
        VLOG(ids[i]);
        if (idNumber(ids[i]) < idNumber(ids[candidate])) {
            VLOG("This One Smaller");
            candidate = i;
        }
    }
    id = ids[candidate];
    VLOG("Smallest ComponentId:" + id);
    return true;
}

namespace
{

// Inspects the mounted repository and queues the rotation of the component's
// directories; false with the failing step's code stored.
bool queueRotation(secureVexil& object, const std::string& mountPoint)
{
    const std::string& id = object.compId;
    const std::string component = std::string(vex022_lower) + "/" + id;
    std::vector<std::string> names;

    if (!object.system_specific_list_dir(mountPoint, names)) {
        return false;
    }
    if (!string_in_list(id, names)) {
        VLOG("Component ID dir not there, add it and Current");
        return object.AddFile("", component, modeDirMake) && object.AddFile("", component + "/" + current, modeDirMake);
    }
    VLOG("Component ID dir already there");

    const std::string listed = mountPoint + id;
    if (!object.system_specific_list_dir(listed, names)) {
        return false;
    }
    if (string_in_list(previous, names)) {
        VLOG("Previous dir already there, delete all files");
        std::vector<std::string> entries;
        if (!object.system_specific_list_dir(listed + "\\" + previous, entries)) {
            return false;
        }
        const std::string previousDir = component + "/" + previous + "/";
        for (const std::string& name : entries) {
            if (!object.AddFile("", previousDir + name, modeFileDelete)) {
                return false;
            }
        }
    } else {
        VLOG("Previous dir not there, make it");
        if (!object.AddFile("", component + "/" + previous, modeDirMake)) {
            return false;
        }
    }

    if (!object.system_specific_list_dir(listed, names)) {
        return false;
    }
    if (string_in_list(current, names)) {
        VLOG("Current dir already there, move files to Previous");
        std::vector<std::string> entries;
        if (!object.system_specific_list_dir(listed + "\\" + current, entries)) {
            return false;
        }
        const std::string currentDir = component + "/" + current + "/";
        const std::string previousDir = component + "/" + previous + "/";
        for (const std::string& name : entries) {
            if (!object.AddFile(currentDir + name, previousDir + name, modeFileMove)) {
                return false;
            }
        }
        return true;
    }
    VLOG("Current dir not there, make it");
    return object.AddFile("", component + "/" + current, modeDirMake);
}

} // namespace

bool secureVexil::AddNFile(const std::string& path)
{
    if (nFileAdded == 0) {
        nFileAdded = 1;
        VLOG("Adding first N payload file");
        if (!get_comp_id(compId)) {
            return false;
        }
        VLOG("Attaching VEX022 and getting mount point");
        if (!AttachVexilPartition(std::string(vex022_upper))) {
            return false;
        }
        // Detached before this call returns, also when an exception passes through.
        QirmAttachedPartition repository(*this, QirmByRow{}, getPartIndex(vex022_upper));
        std::string mountPoint;
        getPartDrive(vex022_upper, mountPoint);
        bool rotated = queueRotation(*this, mountPoint);
        // The detach's result is ignored: the code kept is the rotation's.
        uint8_t code = getQIRMError();
        static_cast<void>(repository.detach());
        storeErr(code);
        if (!rotated) {
            return false;
        }
        if (!AddFile(package_xml, std::string(vex022_lower) + "/" + compId + "/" + current + "/" + package_xml2,
                     modeFileCopy)) {
            return false;
        }
    } else {
        VLOG("Adding subsequent N payload file");
    }
    return AddFile(path, std::string(vex022_lower) + "/" + compId + "/" + current + "/" + fileName(path), modeFileCopy);
}

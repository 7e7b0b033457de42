// Finding the block device of an attached volume, linking and mounting it under
// /tmp, unmounting it again, and recognising the host OS.
#define QIRM_MODULE "QueryTobrin"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostCommand.h"
#include "qirmguard.h"
#include "secureVexil.h"

std::string RHatPartDir = "/tmp/";
std::string StatSecVexDev = "/dev/secvexupd-";

namespace
{

const size_t CMD_OUTPUT_MAX = 512;
const int DEVICE_SEARCH_ROUNDS = 60;
const uint32_t DEVICE_SEARCH_WAIT = 5;
const int MOUNT_TRIES = 60;

bool pathExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Undoes the octal escapes (\040 and the like) of a path in the kernel's mount table.
std::string unescapeMountPath(const char* text)
{
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
            out += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            out += *p;
        }
    }
    return out;
}

// A directory counts as a mount point while the kernel's mount table of this
// process names it. Comparing device numbers with the parent would miss bind
// mounts from the same file system.
bool isMounted(const std::string& path)
{
    FILE* table = fopen("/proc/self/mountinfo", "r");
    if (table == nullptr) {
        // Without the table nothing can be shown to be unmounted: keep the directory.
        return true;
    }
    bool found = false;
    char line[4096];
    while (!found && fgets(line, sizeof(line), table) != nullptr) {
        // id parent major:minor root mount-point ...
        char* save = nullptr;
        char* field = strtok_r(line, " ", &save);
        for (int i = 1; field != nullptr && i < 5; ++i) {
            field = strtok_r(nullptr, " ", &save);
        }
        if (field != nullptr && unescapeMountPath(field) == path) {
            found = true;
        }
    }
    fclose(table);
    return found;
}

// The mount points lie in the world-writable /tmp. The library uses one only
// when it is a real directory owned by root: such a directory cannot be
// replaced by another user in the sticky /tmp, so no mount, write or removal
// can be redirected through a link planted in its place.
bool isRootDirectory(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

// Removes a link or file planted where a mount point belongs (never what it points at).
void removePlanted(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        VLOG("Removing unexpected entry " + path);
        unlink(path.c_str());
    }
}

// "rm -rf" of a mount point, only when nothing is mounted on it. A planted
// link goes as a link; a directory of another user is left alone.
void removeMountPoint(const std::string& path, const char* redirect)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    if (st.st_uid != 0 || isMounted(path)) {
        return;
    }
    std::string command = "rm -rf " + path + redirect;
    runIgnored(command);
}

// Device paths come from blkid's output and the kernel's disk names and go into
// shell commands: accept plain path characters only.
bool isPlainDevicePath(const std::string& device)
{
    if (device.empty()) {
        return false;
    }
    for (char c : device) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
                  c == '-' || c == '.' || c == '+';
        if (!ok) {
            return false;
        }
    }
    return true;
}

void invalidateCache(bool reload)
{
    runIgnored("sync");
    runIgnored("echo 0 >> /proc/sys/vm/drop_caches");
    if (reload) {
        runIgnored("echo 1 >> /proc/sys/vm/drop_caches");
    }
}

// A first line, read up to 1023 characters; empty when the file cannot be read.
std::string firstLine(const std::string& path)
{
    std::string result;
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        return result;
    }
    char line[1024];
    if (fgets(line, sizeof(line), file) != nullptr) {
        result = line;
    }
    fclose(file);
    return result;
}

// True when a whole line of the file holds the key; a line longer than 1023
// characters ends the scan.
bool scanFor(const std::string& path, const char* key)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    bool found = false;
    char line[1024];
    while (fgets(line, sizeof(line), file) != nullptr) {
        size_t length = strlen(line);
        bool whole = (length > 0 && line[length - 1] == '\n') || feof(file);
        if (!whole) {
            // A full buffer holds a whole line of 1023 characters when its end follows.
            int next = getc(file);
            whole = next == '\n' || next == EOF;
        }
        if (!whole) {
            break;
        }
        if (strstr(line, key) != nullptr) {
            found = true;
            break;
        }
    }
    fclose(file);
    return found;
}

bool contains(const std::string& text, const char* key)
{
    return text.find(key) != std::string::npos;
}

} // namespace

std::string executeCmd(const std::string& command)
{
    VLOG(command);
    std::string output;
    if (!readCommandOutput(command, CMD_OUTPUT_MAX, output)) {
        VLOG("executeCmd : popen failed");
        return std::string();
    }
    std::string result = output.substr(0, output.find('\0'));
    VLOG(result);
    return result;
}

bool IsDeviceAvailable(const std::string& label, const std::string& device)
{
    if (device.find("/.") != std::string::npos || !isPlainDevicePath(device)) {
        return false;
    }
    std::string output = executeCmd(" /sbin/blkid -c /dev/null LABEL=\"" + label + "\" " + device);
    if (output.empty()) {
        return false;
    }
    VLOG(output);
    return true;
}

std::string getDevicePath(const std::string& label, bool partitionSuffix)
{
    if (label.empty()) {
        VLOG("getDevicePath: Volume name is empty ");
        return std::string();
    }
    std::string search = "/sbin/blkid -c /dev/null -t LABEL=\"" + label + "\"";
    VLOG(search);
    for (int round = 0; round < DEVICE_SEARCH_ROUNDS; ++round) {
        wex_sleep(DEVICE_SEARCH_WAIT);
        runIgnored("/sbin/blockdev --report /dev/sd* &> /dev/null");

        std::string output = executeCmd(search);
        if (!output.empty()) {
            std::string device = output.substr(0, output.find(':'));
            if (device.size() > 511) {
                device.resize(511);
            }
            if (!device.empty()) {
                VLOG(device);
                if (IsDeviceAvailable(label, device)) {
                    return device;
                }
            }
        }

        std::string model = executeCmd("grep -r VOVODEDIRAD /sys/block/sd*/device/model | tail -1");
        if (model.empty()) {
            model = executeCmd("grep -r " + label + "  /sys/block/sd*/device/model | tail -1");
        }
        if (!model.empty()) {
            size_t slash = model.size() > 11 ? model.find('/', 11) : std::string::npos;
            if (slash != std::string::npos) {
                std::string candidate = "/dev/" + model.substr(11, slash - 11);
                if (partitionSuffix) {
                    candidate += "1";
                }
                VLOG(candidate);
                if (IsDeviceAvailable(label, candidate)) {
                    return candidate;
                }
            }
        }
        VLOG("Trying to find device ");
    }
    VLOG("Could not find the device after all the retries ");
    return std::string();
}

namespace
{

// The common steps of mountStatPartition and mountDynPartition.
bool mountVolume(secureVexil& object, const std::string& label, bool staticPartition)
{
    VLOG(staticPartition ? "mountStatPartition" : "mountDynPartition");
    std::string device = getDevicePath(label, staticPartition);
    if (device.empty()) {
        VLOG("Correct Volume Label not found.  Partition Not Mounted");
        return false;
    }
    std::string mountPoint = RHatPartDir + label;
    std::string link = StatSecVexDev + label;
    bool esx = object.osType == ESX;

    removePlanted(mountPoint);
    std::string mkdirCommand = "mkdir -p " + mountPoint;
    VLOG("Creating directory " + mkdirCommand);
    if (system(mkdirCommand.c_str()) != 0) {
        VLOG("mkdir failed");
        return false;
    }
    // Checked again after the creation: something planted meanwhile makes
    // "mkdir -p" succeed without a directory of ours.
    if (!isRootDirectory(mountPoint)) {
        VLOG("Mount point is not a directory owned by root: " + mountPoint);
        removePlanted(mountPoint);
        return false;
    }
    VLOG("Directory Created");

    std::string linkCommand = "ln -sf " + device + " " + link;
    VLOG("Creating Link " + linkCommand);
    if (system(linkCommand.c_str()) != 0) {
        VLOG("Link creation failed");
        removeMountPoint(mountPoint, "");
        return false;
    }
    VLOG("Link created");

    if (!esx) {
        VLOG("Invalidating Linux FS Caching");
        invalidateCache(true);
        VLOG("Invalidating Linux FS Caching done");
    }

    std::string mountCommand = staticPartition
                                   ? "mount -t vfat -oshortname=mixed,ro " + link + " " + mountPoint + " &> /dev/null"
                                   : "mount -t vfat -oshortname=mixed,rw " + link + " " + mountPoint;
    VLOG("Mounting partition " + link + " on " + mountPoint);
    VLOG(mountCommand);
    bool mounted = false;
    for (int attempt = 0; attempt < MOUNT_TRIES && !mounted; ++attempt) {
        wex_sleep(1);
        if (!isRootDirectory(mountPoint)) {
            VLOG("Mount point is not a directory owned by root: " + mountPoint);
            break;
        }
        if (system(mountCommand.c_str()) == 0) {
            mounted = true;
        } else {
            VLOG("Mount Failed. Re-trying");
        }
    }
    if (mounted) {
        VLOG(staticPartition ? "Partition Mounted" : "Dynamic Partition Mounted");
        object.curPartition = link;
        return true;
    }

    VLOG("mount failed");
    if (!esx) {
        invalidateCache(false);
    }
    removeMountPoint(mountPoint, "");
    std::string removeLink = "rm -f " + link;
    runIgnored(removeLink);
    return false;
}

// The common steps of unmountStatPartition and unmountDynPartition.
bool unmountVolume(secureVexil& object, const std::string& label, bool staticPartition)
{
    VLOG(staticPartition ? "-- umountStatPartition Entry" : "-- umountDynPartition Entry");
    if (!object.getLinuxOSVer()) {
        return false;
    }
    std::string mountPoint = RHatPartDir + label;
    // umount follows a link: only a mount point of ours is unmounted.
    if (isRootDirectory(mountPoint)) {
        std::string command = "umount " + mountPoint + " &> /dev/null";
        runIgnored(command);
    }
    VLOG(staticPartition ? "static partition umounted." : "dynamic partition umounted.");
    removeMountPoint(mountPoint, " &> /dev/null");
    runIgnored("rm -f /dev/secvexupd-* &> /dev/null");
    if (object.osType != ESX) {
        invalidateCache(false);
    }
    object.curPartition.clear();
    return true;
}

} // namespace

bool secureVexil::mountStatPartition(const std::string& label)
{
    return mountVolume(*this, label, true);
}

bool secureVexil::mountDynPartition()
{
    return mountVolume(*this, dynDriveName, false);
}

bool secureVexil::unmountStatPartition(const std::string& label)
{
    return unmountVolume(*this, label, true);
}

bool secureVexil::unmountDynPartition()
{
    return unmountVolume(*this, dynDriveName, false);
}

bool secureVexil::getLinuxOSVer()
{
    if (osType != -1) {
        VLOG("getLinuxOSVer OS Version previously set");
        return true;
    }
    if (setuid(0) != 0) {
        VLOG("getLinuxOSVer:user is not root");
        return false;
    }

    if (pathExists(ESXRel)) {
        std::string line = firstLine(ESXRel);
        if (contains(line, "VMware ESX Server 3")) {
            osType = ESX;
            VLOG("getLinuxOSVer: ESX 3 Found");
            return true;
        }
        if (contains(line, "VMware ESX 4.1")) {
            osType = ESX4_1;
            VLOG("getLinuxOSVer: ESX 4 Found");
            return true;
        }
        if (contains(line, "VMware ESX 4")) {
            osType = ESX4;
            VLOG("getLinuxOSVer: ESX 4 Found");
            return true;
        }
        VLOG("getLinuxOSVer: Unrecognized VMWare Found");
    }

    if (pathExists(RedHatRel)) {
        std::string line = firstLine(RedHatRel);
        if (contains(line, "Red Hat")) {
            if (contains(line, "release 4")) {
                osType = REDHAT4;
                VLOG("getLinuxOSVer REDHAT 4 found");
                return true;
            }
            if (contains(line, "release 5")) {
                osType = REDHAT5;
                VLOG("getLinuxOSVer REDHAT 5 found");
                return true;
            }
            if (contains(line, "release 6")) {
                osType = REDHAT6;
                VLOG("getLinuxOSVer REDHAT 6 found");
                return true;
            }
            VLOG("getLinuxOSVer: Unrecognized Redhat Found");
            return false;
        }
        if (contains(line, "XenServer")) {
            osType = XENSERVER;
            VLOG("getLinuxOSVer Xenserver found");
            return true;
        }
        if (pathExists(NewHSQRel)) {
            if (scanFor(NewHSQRel, "MNV_MAJOR_VERSION")) {
                osType = JUV_NEW;
                VLOG("getLinuxOSVer: NEW JUV(HSQ) Found");
                return true;
            }
        } else if (contains(line, "Cent")) {
            osType = CENTOS;
            VLOG("getLinuxOSVer CentOS found");
            return true;
        }
    }

    if (pathExists(SuseRel)) {
        std::string line = firstLine(SuseRel);
        if (contains(line, "9")) {
            osType = SUSE9;
            VLOG("getLinuxOSVer: SLES 9 Found");
            return true;
        }
        if (contains(line, "10")) {
            osType = SUSE10;
            VLOG("getLinuxOSVer: SLES 10 Found");
            return true;
        }
        if (contains(line, "SUSE Linux Enterprise Server 11")) {
            osType = SUSE11;
            VLOG("getLinuxOSVer: SLES 11 Found");
            return true;
        }
        VLOG("getLinuxOSVer: Unrecognized SLES Found");
        return false;
    }

    if (pathExists(MNVRel) && scanFor(MNVRel, "MNV_MAJOR_VERSION")) {
        osType = JUV;
        VLOG("getLinuxOSVer: JUV(MNV) Found");
        return true;
    }
    if (pathExists(HSQRel) && scanFor(HSQRel, "HSQ_MAJOR_VERSION")) {
        osType = JUV;
        VLOG("getLinuxOSVer: JUV(HSQ) Found");
        return true;
    }

    storeErrorInfo(QIRM_UNSUPPORTEDOS);
    VLOG("getLinuxOSVer: Unsupported OS");
    return false;
}

// Finding the block device of an attached volume by its label, linking and
// mounting it under /tmp, and unmounting it again.
#define QIRM_MODULE "QueryTobrin"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostCommand.h"
#include "mountPointSafety.h"
#include "qirmguard.h"
#include "secureVexil.h"
#include "shellText.h"

// The label is appended directly, so the trailing slash is needed: label VEX005 gives /tmp/VEX005.
std::string RHatPartDir = "/tmp/";
// unmountVolume repeats this prefix as literal text in its rm command, so the two must change
// together.
std::string StatSecVexDev = "/dev/secvexupd-";

namespace
{

const size_t CMD_OUTPUT_MAX = 512;
const int DEVICE_SEARCH_ROUNDS = 60;
// Slept before each of the 60 rounds, so a search that finds nothing waits 300 in wex_sleep's
// unit, plus the time of its commands.
const uint32_t DEVICE_SEARCH_WAIT = 5;
const int MOUNT_TRIES = 60;

void invalidateCache(bool reload)
{
    // Comes first because the kernel drops only clean pages; unwritten data would stay cached.
    runIgnored("sync");
    runIgnored("echo 0 >> /proc/sys/vm/drop_caches");
    if (reload) {
        runIgnored("echo 1 >> /proc/sys/vm/drop_caches");
    }
}

} // namespace

// An empty result stands for a failed start as well as for a command that printed nothing, and the
// callers here treat both as not found.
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
    // Device paths come from blkid's output and the kernel's disk names.
    if (!shelltext::isDevicePath(device)) {
        // Refused before the path becomes part of a shell command line.
        return false;
    }
    std::string output = executeCmd(" /sbin/blkid -c /dev/null LABEL=\"" + label + "\" " + device);
    if (output.empty()) {
        return false;
    }
    VLOG(output);
    return true;
}

// Tries two ways in each round, first blkid by label and then the disks' model files, and confirms
// a candidate with IsDeviceAvailable before returning it. An empty string means that no round
// succeeded.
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
            // blkid prints the device before a colon, so "/dev/sdb1: LABEL=..." yields /dev/sdb1.
            std::string device = output.substr(0, output.find(':'));
            if (device.size() > 511) {
                device.resize(511);
            }
            if (!device.empty()) {
                VLOG(device);
                // A device that fails this check does not end the round; the model search below
                // still runs.
                if (IsDeviceAvailable(label, device)) {
                    return device;
                }
            }
        }

        std::string model = executeCmd("grep -r VOVODEDIRAD /sys/block/sd*/device/model | tail -1");
        if (model.empty()) {
            // The label is looked for in the model files only when the fixed model text matched
            // nothing.
            model = executeCmd("grep -r " + label + "  /sys/block/sd*/device/model | tail -1");
        }
        if (!model.empty()) {
            // "/sys/block/" is 11 characters long, so the disk name starts at offset 11. For
            // "/sys/block/sdb/device/model:..." the next slash is at 14, the three characters
            // between are sdb, and the candidate is /dev/sdb, or /dev/sdb1 with the suffix.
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

    // Another user's file or a device in the mount point's place is kept, and the mount fails.
    if (!removePlanted(mountPoint)) {
        return false;
    }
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
        static_cast<void>(removePlanted(mountPoint));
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
    runCleanUp(removeLink);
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
        runCleanUp(command);
    }
    VLOG(staticPartition ? "static partition umounted." : "dynamic partition umounted.");
    removeMountPoint(mountPoint, " &> /dev/null");
    runCleanUp("rm -f /dev/secvexupd-* &> /dev/null");
    if (object.osType != ESX) {
        invalidateCache(false);
    }
    object.curPartition.clear();
    return true;
}

} // namespace

bool secureVexil::mountStatPartition(const std::string& label)
{
    // True selects the read-only mount and the partition suffix in the model search.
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
    // Mount point and label come from dynDriveName again, so it must still hold the value it had
    // when mountDynPartition ran.
    return unmountVolume(*this, dynDriveName, false);
}

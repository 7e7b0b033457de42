// Recognising the host OS from the release and version files the distributions leave.
// Logs under the QueryTobrin module, with the mounts.
#define QIRM_MODULE "QueryTobrin"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qirmguard.h"
#include "qirmscope.h"
#include "safeFile.h"
#include "secureVexil.h"

// Finds the host OS by probing files in a fixed order and caches the answer in osType.
// getLinuxOSVer tries the VMware file, then Red Hat's, then SUSE's, then the remaining version
// files, and the first match wins. Release files are judged by their first line, version files by
// a search for a key. The probing starts only once setuid(0) succeeds, and a failed run leaves
// osType unset, so the next call probes again.
std::string RedHatRel = "/etc/redhat-release";
std::string SuseRel = "/etc/SuSE-release";
std::string ESXRel = "/etc/vmware-release";
std::string MNVRel = "/VERSION";
std::string HSQRel = "/VER_INFO";
std::string NewHSQRel = "/mnv-version";

namespace
{

bool pathExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A first line, read up to 1023 characters; empty when the file cannot be read.
// Only a regular file is read: a FIFO at the name would hold the run for ever.
std::string firstLine(const std::string& path)
{
    std::string result;
    QirmFile file(safefile::fopenForReading(path.c_str()));
    if (!file) {
        return result;
    }
    char line[1024];
    if (fgets(line, sizeof(line), file.get()) != nullptr) {
        result = line;
    }
    return result;
}

// True when a whole line of the file holds the key; a line longer than 1023
// characters ends the scan.
bool scanFor(const std::string& path, const char* key)
{
    QirmFile file(safefile::fopenForReading(path.c_str()));
    if (!file) {
        return false;
    }
    bool found = false;
    char line[1024];
    while (fgets(line, sizeof(line), file.get()) != nullptr) {
        size_t length = strlen(line);
        bool whole = (length > 0 && line[length - 1] == '\n') || feof(file.get());
        if (!whole) {
            // A full buffer holds a whole line of 1023 characters when its end follows.
            int next = getc(file.get());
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
    return found;
}

bool contains(const std::string& text, const char* key)
{
    return text.find(key) != std::string::npos;
}

} // namespace

bool secureVexil::getLinuxOSVer()
{
    if (osType != -1) {
        VLOG("getLinuxOSVer OS Version previously set");
        return true;
    }
    // This changes the user ID of the process and stays in force after the return.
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
        // 4.1 must be tested before 4, because a line with "VMware ESX 4.1" also holds "VMware ESX
        // 4" and would be taken for ESX4.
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
        // An unknown VMware line does not end the search: the files below are still tried, while
        // an unknown Red Hat or SUSE line returns false at once.
        VLOG("getLinuxOSVer: Unrecognized VMWare Found");
    }

    if (pathExists(RedHatRel)) {
        std::string line = firstLine(RedHatRel);
        if (contains(line, "Red Hat")) {
            // Minor releases match too: "release 4.8" holds "release 4".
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
        // Once this file exists, the CentOS test is skipped even when the key is absent, and the
        // search goes on with SUSE.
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
        // The number may stand anywhere in the first line. "SUSE Linux Enterprise Server 10
        // (x86_64)" holds no 9, so it passes the test above and matches here.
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

    // Reached only when no probe has returned; the early false returns above do not store this
    // code.
    storeErrorInfo(QIRM_UNSUPPORTEDOS);
    VLOG("getLinuxOSVer: Unsupported OS");
    return false;
}

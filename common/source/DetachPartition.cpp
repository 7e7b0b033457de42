// Detaching partitions: unmount on the host, then the controller withdraws them.
#define QIRM_MODULE "DetachPartition"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostCommand.h"
#include "qirmguard.h"
#include "qirmscope.h"
#include "secureVexil.h"
#include "shellText.h"
#include "vexilRequest.h"

namespace
{

// The two characters that begin `offset` characters after the first `name`;
// empty when the field is missing or too short.
std::string hbtlField(const std::string& text, const char* name, size_t offset)
{
    size_t at = text.find(name);
    // Checking the end first keeps substr from throwing when the start lies past the text, and
    // rules out a one-character field.
    if (at == std::string::npos || at + offset + 2 > text.size()) {
        return std::string();
    }
    return text.substr(at + offset, 2);
}

void removeScsiEntry(const std::string& label, const std::string& search)
{
    std::string command = "/bin/cat /proc/scsi/scsi | /bin/sed -n '/" + search + "/{g;1!p;};h'";
    std::string output;
    if (!readCommandOutput(command, 1024, output)) {
        return;
    }
    if (!output.empty()) {
        VLOG("HBTL (" + label + " ): " + output);
        std::string host = hbtlField(output, "Host: ", 10);
        std::string channel = hbtlField(output, "Channel: ", 9);
        std::string id = hbtlField(output, "Id: ", 4);
        std::string lun = hbtlField(output, "Lun: ", 5);
        VLOG("HBTL (" + host + ", " + channel + ", " + id + ", " + lun + ")");
        // The remove command needs all four numbers; without them nothing is removed.
        if (shelltext::isNumberField(host) && shelltext::isNumberField(channel) && shelltext::isNumberField(id) &&
            shelltext::isNumberField(lun)) {
            runCleanUp("echo \"scsi remove-single-entry " + host + " " + channel + " " + id + " " + lun +
                       "\" > /proc/scsi/scsi");
        }
    }
}

void rescanAdapters()
{
    QirmPipe pipe(popen("/usr/sbin/esxcfg-scsidevs -A", "r"));
    if (!pipe) {
        return;
    }
    std::vector<std::string> adapters;
    char line[1024];
    while (fgets(line, sizeof(line), pipe.get()) != nullptr) {
        char name[1024];
        if (sscanf(line, "%1023s", name) != 1) {
            continue;
        }
        if (adapters.empty() || adapters.back() != name) {
            adapters.emplace_back(name);
        }
    }
    pipe.close();
    for (const std::string& adapter : adapters) {
        if (shelltext::isAdapterName(adapter)) {
            runCleanUp("/usr/sbin/esxcfg-rescan " + adapter + " &> /dev/null");
        }
    }
}

} // namespace

// The masks select what the controller withdraws, while row selects the one table entry whose
// label is unmounted and whose mount point is cleared.
bool secureVexil::DetachPartition(uint16_t staticMask, uint16_t dropBoxMask, uint16_t row)
{
    auto body = [&]() -> bool {
        memset(&IPMIReqBuf, 0, sizeof(IPMIReqBuf));
        if (!IsSessionActive()) {
            VLOG("DetachPartition called with NO active session");
            qirmThrow(QIRM_NOVEXILSESS);
        }
        // This must precede any use of row as an index into vexilPartInfo.
        if (row >= maxPartitions) {
            VLOG("Invalid partition Id specfied");
            qirmThrow(QIRM_INVVEXILPART);
        }
        // A failed unmount is only logged, here and for the drop box; the detach request is still
        // sent.
        if (staticMask != 0 && !unmountStatPartition(vexilPartInfo[row].volumeLabel)) {
            VLOG("umountStatPartition volumeLabel NOT found");
        }
        if (dropBoxMask != 0 && !unmountDynPartition()) {
            VLOG("umountDynPartition failed.");
        }
        memset(&IPMIReqBuf, 0, sizeof(IPMIReqBuf));
        putHandle(IPMIReqBuf, curSession.handle);
        putMask(IPMIReqBuf, 5, staticMask);
        putMask(IPMIReqBuf, 9, dropBoxMask);
        if (IPMIRequest(VEXIL_SUBCMD_DETACHPART, &IPMIReqBuf, DETACHPART_REQLEN, DETACHPART_RSPLEN) != 0) {
            VLOG("DetachPartitions IPMI Request failed");
            qirmThrow(QIRM_DETACHFAILED);
        }
        VLOG("DetachPartitions IPMI Request succeeded");
        // Reached only once the controller has accepted, so a failed request leaves the session's
        // mask unchanged. For example, 0x0007 with staticMask 0x0002 becomes 0x0005.
        curSession.staticPartMask &= static_cast<uint16_t>(~staticMask);
        vexilPartInfo[row].mountPoint.clear();
        VLOG("DetachPartition succeeded");
        ESX_RemoveEntries(staticMask, dropBoxMask, row);
        return true;
    };
    auto onFailure = [&](uint8_t) { VLOG("DetachPartition failed"); };
    return QIRM_GUARDED(*this, false, body, onFailure);
}

// Sets the low eight bits of both masks, with row 0 as the table entry. The result is not passed
// on, so true does not tell whether the detach worked.
bool secureVexil::DetachAll()
{
    DetachPartition(0x00FF, 0x00FF, 0);
    return true;
}

void secureVexil::ESX_RemoveEntries(uint16_t staticMask, uint16_t dropBoxMask, uint16_t row)
{
    if (osType == ESX) {
        std::string label = row < maxPartitions ? vexilPartInfo[row].volumeLabel : std::string();
        VLOG("Removing " + label + " from /proc/scsi/scsi");
        std::string search;
        // The static label takes precedence: when both masks are set, dynDriveName is not searched
        // for.
        if (staticMask != 0) {
            search = label;
        } else if (dropBoxMask != 0) {
            search = dynDriveName;
        }
        removeScsiEntry(label, search);
    } else if (osType == ESX4) {
        rescanAdapters();
    }
    VLOG("done");
}

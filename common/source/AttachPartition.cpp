// Attaching partitions: the controller presents them as USB disks, the host mounts them.
#define QIRM_MODULE "AttachPartition"

#include <cstring>
#include <string>

#include "qirmguard.h"
#include "secureVexil.h"
#include "vexilRequest.h"

namespace
{

// Counts failed mounts only; a refused attach request ends the call at once, without another try.
const int MAX_MOUNT_FAILURES = 5;
const uint32_t ATTACH_SETTLE_SECONDS = 10;

} // namespace

// The row must be below maxPartitions even for a drop box, for which CompleteCopyFile passes 0. It
// selects a table entry only when staticMask is not zero.
bool secureVexil::AttachPartition(uint16_t staticMask, uint16_t dropBoxMask, uint16_t row)
{
    // The outcome is only logged, so a detach that returns false does not stop the next try.
    auto detachAfterFailedMount = [&](uint16_t stat, uint16_t drop, uint16_t onRow) {
        if (DetachPartition(stat, drop, onRow)) {
            VLOG("DetachPartition succeeded");
        } else {
            VLOG("DetachPartition failed");
        }
    };

    auto body = [&]() -> bool {
        if (row >= maxPartitions) {
            VLOG("Invalid Partition Id specfied");
            qirmThrow(QIRM_INVVEXILPART);
        }
        if (!IsSessionActive()) {
            VLOG("AttachPartition called with NO active session");
            qirmThrow(QIRM_NOVEXILSESS);
        }
        int mountFailures = 0;
        bool attached = false;
        while (!attached && mountFailures < MAX_MOUNT_FAILURES) {
            // The request is built anew on each try because other requests share this buffer and
            // replies come back in it.
            memset(&IPMIReqBuf, 0, sizeof(IPMIReqBuf));
            putHandle(IPMIReqBuf, curSession.handle);
            putMask(IPMIReqBuf, 5, staticMask);
            putMask(IPMIReqBuf, 9, dropBoxMask);
            if (IPMIRequest(VEXIL_SUBCMD_ATTACHPART, &IPMIReqBuf, ATTACHPART_REQLEN, ATTACHPART_RSPLEN) != 0) {
                VLOG("AttachPartitions IPMI Request failed");
                qirmThrow(QIRM_ATTACHPARTFAIL);
            }
            VLOG("AttachPartitions IPMI Request succeeded");

            if (staticMask != 0) {
                // Recorded as soon as the controller accepts the request, before the mount is
                // known to work.
                curSession.staticPartMask |= staticMask;
                const std::string label = vexilPartInfo[row].volumeLabel;
                std::string mountPoint;
                getPartDrive(label, mountPoint);
                vexilPartInfo[row].mountPoint = mountPoint;
                VLOG("Mount Point: ");
                VLOG(mountPoint);
                if (!mountStatPartition(label)) {
                    VLOG("mountStatPartition did not succeed. Detaching partition and Retrying");
                    // Since attached stays false, the count decides what follows: failures 1 to 4
                    // lead to a new attach request, and the fifth ends the loop and raises
                    // QIRM_FINDMOUNTERR.
                    ++mountFailures;
                    detachAfterFailedMount(staticMask, 0, row);
                    continue;
                }
                VLOG("AttachPartition succeeded");
            }
            if (dropBoxMask != 0) {
                if (!mountDynPartition()) {
                    VLOG("mountDynPartition did not succeed. Detaching partition and Retrying");
                    ++mountFailures;
                    detachAfterFailedMount(0, dropBoxMask, 0);
                    continue;
                }
            }
            VLOG("AttachPartition succeeded");
            attached = true;
        }
        if (!attached) {
            qirmThrow(QIRM_FINDMOUNTERR);
        }
        // The wait comes once, after the try that succeeded, and not between tries.
        wex_sleep(ATTACH_SETTLE_SECONDS);
        return true;
    };

    auto onFailure = [&](uint8_t code) {
        VLOG("AttachPartition failed");
        // The body raises this code when its tries are used up. The last try has already asked for
        // a detach, so this is a second attempt at it. The body's other codes come before any
        // request or from a refused one, and need no detach here.
        if (code == QIRM_FINDMOUNTERR) {
            bool detached = staticMask != 0 ? DetachPartition(staticMask, 0, row) : DetachPartition(0, dropBoxMask, 0);
            if (!detached) {
                VLOG("DetachPartition failed");
            }
            // The attach's failure is the one reported, not that of its clean-up.
            storeErr(code);
        }
    };

    return QIRM_GUARDED(*this, false, body, onFailure);
}

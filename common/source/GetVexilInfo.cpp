// Partition masks and partition information as the controller reports them.
#include <cstring>

#include "qirmguard.h"
#include "secureVexil.h"
#include "vexilRequest.h"

// Asks the controller which partitions exist and records the answers in the session record and the
// partition table. The mask readers return bits that can be passed to getPartInfo or
// getDynPartInfo, which look up the marked partitions. Requests and answers share one buffer, so
// an answer must be read before the next request is built.
#define QIRM_MODULE "GetVexilInfo"

namespace
{

// Only partition numbers 0 to 7 are handled.
const int handledPartitions = 8;

// Every request of this module needs the open session.
void requireSession(secureVexil& object)
{
    if (!object.IsSessionActive()) {
        VLOG("VEXIL session not started");
        qirmThrow(QIRM_NOVEXILSESS);
    }
}

// Sub-command 3 stores both masks of the answer in the session record; a failed
// request leaves them as they were.
void readPartitionMasks(secureVexil& object)
{
    requireSession(object);
    memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    putHandle(IPMIReqBuf, object.curSession.handle);
    if (object.IPMIRequest(VEXIL_SUBCMD_GETPARTINDEX, &IPMIReqBuf, GETPARTINDEX_REQLEN, GETPARTINDEX_RSPLEN) == 0) {
        object.curSession.staticPartMask = maskAt(IPMIReqBuf, 5);
        object.curSession.dynPartMask = maskAt(IPMIReqBuf, 9);
    }
}

} // namespace

bool askPartitionName(secureVexil& object, uint8_t partitionType, int number, std::string& name)
{
    memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    putHandle(IPMIReqBuf, object.curSession.handle);
    IPMIReqBuf.data[5] = partitionType;
    IPMIReqBuf.data[6] = static_cast<uint8_t>(number);
    if (object.IPMIRequest(VEXIL_SUBCMD_GETPARTINFO, &IPMIReqBuf, GETPARTINFO_REQLEN, GETPARTINFO_RSPLEN) != 0) {
        return false;
    }
    const char* nameBytes = reinterpret_cast<const char*>(&IPMIReqBuf.data[7]);
    name.assign(nameBytes, strnlen(nameBytes, 6));
    return true;
}

uint16_t secureVexil::getPartIndexInfo()
{
    return QIRM_GUARDED(*this, static_cast<uint16_t>(0), [&]() {
        // When the request fails without a throw, the mask of an earlier call is returned; the 0
        // above is for the session check's throw.
        readPartitionMasks(*this);
        return curSession.staticPartMask;
    });
}

uint16_t secureVexil::getDynPartIndexInfo()
{
    return QIRM_GUARDED(*this, static_cast<uint16_t>(0), [&]() {
        readPartitionMasks(*this);
        return curSession.dynPartMask;
    });
}

bool secureVexil::getPartInfo(uint16_t mask)
{
    return QIRM_GUARDED(*this, false, [&]() {
        requireSession(*this);
        for (int number = 0; number < handledPartitions; ++number) {
            auto bit = static_cast<uint16_t>(1u << number);
            if ((mask & bit) == 0) {
                continue;
            }
            std::string name;
            if (!askPartitionName(*this, staticPartType, number, name)) {
                continue;
            }
            uint16_t row = getPartIndex(name);
            if (row >= 1 && row < maxPartitions) {
                vexilPartInfo[row].partMask = bit;
                vexilPartInfo[row].present = 1;
            } else if (row == 0) {
                VLOG("The partition name [" + name + "]is inconsistent with the standard.");
            }
        }
        return true;
    });
}

bool secureVexil::getDynPartInfo(uint16_t mask)
{
    return QIRM_GUARDED(*this, false, [&]() {
        requireSession(*this);
        for (int number = 0; number < handledPartitions; ++number) {
            auto bit = static_cast<uint16_t>(1u << number);
            if ((mask & bit) == 0) {
                continue;
            }
            std::string name;
            if (askPartitionName(*this, dynamicPartType, number, name)) {
                vexilPartInfo[dynPartSlot].partMask = bit;
                vexilPartInfo[dynPartSlot].present = 1;
            }
            break;
        }
        return true;
    });
}

// Creating the drop box, the dynamic partition through which files travel.
#define QIRM_MODULE "CreateDropBox"

#include <cstring>
#include <string>

#include "qirmguard.h"
#include "secureVexil.h"
#include "vexilRequest.h"

namespace
{

const uint32_t MAX_DROPBOX_BLOCKS = 65535;

} // namespace

bool secureVexil::CreateDropBox(const std::string& /*name*/, uint32_t size, uint32_t& granted)
{
    uint16_t before = 0;
    uint16_t after = 0;
    bool afterRead = false;
    uint16_t blocks = 0;

    auto body = [&]() -> bool {
        memset(&IPMIReqBuf, 0, sizeof(IPMIReqBuf));
        if (!IsSessionActive()) {
            VLOG("CreateDropBox called with NO active session");
            qirmThrow(QIRM_NOVEXILSESS);
        }
        before = getDynPartIndexInfo();
        if (size > MAX_DROPBOX_BLOCKS * DYNCHUNK_SZ) {
            VLOG("QIRM size greater than 2GB");
            qirmThrow(QIRM_SIZEGT2GB);
        }
        blocks = static_cast<uint16_t>(size / DYNCHUNK_SZ + (size % DYNCHUNK_SZ != 0 ? 1 : 0));

        memset(&IPMIReqBuf, 0, sizeof(IPMIReqBuf));
        putHandle(IPMIReqBuf, curSession.handle);
        // The block count is the one field sent least significant byte first.
        IPMIReqBuf.data[5] = static_cast<uint8_t>(blocks & 0xFF);
        IPMIReqBuf.data[6] = static_cast<uint8_t>(blocks >> 8);
        memcpy(&IPMIReqBuf.data[7], dynDriveName.data(), dynDriveName.size() < 6 ? dynDriveName.size() : 6);
        IPMIReqBuf.data[13] = USB_KEY;
        if (IPMIRequest(VEXIL_SUBCMD_CREATEDYNPART, &IPMIReqBuf, CREATEDYNPART_REQLEN, CREATEDYNPART_RSPLEN) != 0) {
            VLOG("CreateDropBox failed");
            qirmThrow(QIRM_DYNPARTERR);
        }
        VLOG("CreateDynamicPartition succeeded");
        after = getDynPartIndexInfo();
        afterRead = true;
        if (after == before) {
            VLOG("getDynPartIndexInfo BitMap = 0. Partition Invalid");
            vexilPartInfo[dynPartSlot].partMask = 0;
            qirmThrow(QIRM_DYNPARTEXISTS);
        }
        VLOG("getDynPartIndexInfo BitMap != 0. Partition is Valid");
        getDynPartInfo(static_cast<uint16_t>(before ^ after));
        curPartition = vexilPartInfo[dynPartSlot].volumeLabel;
        // Row 0 keeps the bit of the previous drop box when the information
        // request fails: only a bit that appeared with this creation is ours.
        if ((vexilPartInfo[dynPartSlot].partMask & after & ~before) != 0) {
            granted = static_cast<uint32_t>(blocks) * DYNCHUNK_SZ;
            VLOG("CreateDropBox succeeded");
            return true;
        }
        vexilPartInfo[dynPartSlot].partMask = 0;
        VLOG("DynPartInfo bitmap = 0");
        qirmThrow(QIRM_DYNPARTEXISTS);
    };

    auto onFailure = [&](uint8_t code) {
        granted = 0;
        VLOG("CreateDropBox failed");
        if (code != QIRM_DYNPARTEXISTS) {
            return;
        }
        // Only the partitions that appeared with this creation may be deleted;
        // with an unchanged mask the field stays 0 and names none.
        uint16_t created = afterRead ? static_cast<uint16_t>(after & ~before) : 0;
        VLOG("Deleting created partition");
        memset(&IPMIReqBuf, 0, sizeof(IPMIReqBuf));
        putHandle(IPMIReqBuf, curSession.handle);
        putMask(IPMIReqBuf, 5, created);
        if (IPMIRequest(VEXIL_SUBCMD_DELETEDYNPART, &IPMIReqBuf, CREATEDYNPART_REQLEN, CREATEDYNPART_RSPLEN) != 0) {
            VLOG("DeleteDynamicPartition failed");
        }
    };

    return QIRM_GUARDED(*this, false, body, onFailure);
}

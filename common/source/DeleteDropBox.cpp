// Deleting the drop box that row 0 of the partition table names.
#define QIRM_MODULE "DeleteDropBox"

#include <cstring>

#include "qirmguard.h"
#include "secureVexil.h"
#include "vexilRequest.h"

bool secureVexil::DeleteDropBox()
{
    auto body = [&]() -> bool {
        memset(&IPMIReqBuf, 0, sizeof(IPMIReqBuf));
        if (!IsSessionActive()) {
            VLOG("DeleteDropBox called with NO active session");
            qirmThrow(QIRM_NOVEXILSESS);
        }
        uint16_t mask = vexilPartInfo[dynPartSlot].partMask;
        putHandle(IPMIReqBuf, curSession.handle);
        putMask(IPMIReqBuf, 5, mask);
        // The response length of the delete is that of its request.
        if (IPMIRequest(VEXIL_SUBCMD_DELETEDYNPART, &IPMIReqBuf, DELETEDYNPART_REQLEN, DELETEDYNPART_REQLEN) != 0) {
            VLOG("DeleteDynamicPartition failed");
            qirmThrow(QIRM_DELDYNPARTERR);
        }
        VLOG("DeleteDynamicPartition succeeded");
        VLOG("DeleteDropBox succeeded");
        return true;
    };
    auto onFailure = [&](uint8_t) { VLOG("DeleteDropBox failed"); };
    return QIRM_GUARDED(*this, false, body, onFailure);
}

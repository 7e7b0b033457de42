// Opening a copy session: an empty queue and the order counter at 1.
#define QIRM_MODULE "StartCopyFile"

#include "qirmguard.h"
#include "secureVexil.h"

bool secureVexil::StartCopyFile()
{
    auto body = [&]() -> bool {
        if (l_state != 0) {
            // The open session and its queue stay as they are.
            VLOG("l_state != 0");
            qirmThrow(QIRM_EWRONGORDER);
        }
        cfgEntries.clear();
        l_state = 1;
        entryNumber = 1;
        nFileAdded = 0;
        return true;
    };
    return QIRM_GUARDED(*this, false, body, [](uint8_t) {});
}

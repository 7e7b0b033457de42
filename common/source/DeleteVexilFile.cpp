// Queueing the deletion of a file in the controller's storage. It is queued
// whether a session is open or not, and twice when asked twice.
#define QIRM_MODULE "DeleteVexilFile"

#include <string>

#include "qirmguard.h"
#include "secureVexil.h"

bool secureVexil::DeleteVexilFile(const std::string& path)
{
    auto body = [&]() -> bool {
        cfgEntry entry;
        entry.order = entryNumber + 1;
        entry.mode = modeFileDelete;
        entry.algorithm = 1;
        entry.dstName = path;
        entry.partIndex = getPartIndex(path.substr(0, path.find('/')));
        cfgEntries.push_back(entry);
        ++entryNumber;
        return true;
    };
    return QIRM_GUARDED(*this, false, body, [](uint8_t) {});
}

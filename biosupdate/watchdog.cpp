// Stops the administration suite's data engine and then the controller's
// watchdog timer (IPMI Set Watchdog Timer) after a flash. The IPMI library is
// loaded here with a handle of its own, apart from the storage-access library's.
#include "watchdog.h"
#include "ipmiFrame.h"
#include "qirmscope.h"
#include "utility.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace
{

const char* const KRV_LIB_DIR = "/opt/zelk/krv/lib";
const char* const VNTIPMMODULE = "libvntipm.so.5";
const char* const VNTIPMMODULE2 = "libvntipm32.so";

// This module's binding, under the same names as the storage-access library's,
// which it does not share.
namespace own
{

QirmLibrary vntipmiLib;
PFN_VNTIPMCommand pfnCommandNew = nullptr;

void FreeIPMILibrary()
{
    DebugLogf("Start FreeIPMILibrary ");
    vntipmiLib.close();
    pfnCommandNew = nullptr;
    DebugLogf("END FreeIPMILibrary ");
}

} // namespace own

} // namespace

int DisableWatchDogTimer()
{
    DebugLogf(" Start of DisableWatchDogTimer ");
    StopDataEngineService();
    if (LoadIPMILibrary() != 0) {
        DebugLogf(" DisableWatchDogTimer : LoadIPMILibrary failed  ");
        // A library that loaded without its entry stays loaded until the process ends.
        static_cast<void>(own::vntipmiLib.release());
        return -1;
    }
    int rc = IPMIDisableWatchDogTimer();
    if (rc != 0)
        DebugLogf(" DisableWatchDogTimer : IPMIDisableWatchDogTimer failed  ");
    own::FreeIPMILibrary();
    return rc;
}

void StopDataEngineService()
{
    DebugLogf("Start StopDataEngineService ");
    if (system("./check_stop_tarvik_service.sh > /dev/null") == -1)
        DebugLogf("stop service failed StopDataEngineService");
    DebugLogf("END StopDataEngineService ");
}

int LoadIPMILibrary()
{
    char fullPath[256];
    snprintf(fullPath, sizeof fullPath, "%s/%s", KRV_LIB_DIR, VNTIPMMODULE);
    own::vntipmiLib.reset(dlopen(VNTIPMMODULE, RTLD_NOW));
    if (!own::vntipmiLib) {
        own::vntipmiLib.reset(dlopen(VNTIPMMODULE2, RTLD_NOW));
        DebugLogf("LoadIPMILibrary :: VNTIPMMODULE2 ");
        if (!own::vntipmiLib) {
            own::vntipmiLib.reset(dlopen(fullPath, RTLD_NOW));
            DebugLogf("%s LoadIPMILibrary: dlopen(tuvoLib, RTLD_NOW) ", fullPath);
        }
    }
    if (!own::vntipmiLib)
        return -1;
    own::pfnCommandNew = reinterpret_cast<PFN_VNTIPMCommand>(dlsym(own::vntipmiLib.get(), FSTRVNTIPMCOMMAND));
    if (own::pfnCommandNew == nullptr) {
        DebugLogf("LoadIPMILibrary : failed to get ipmi function address FSTRVNTIPMCOMMAND ");
        return -1;
    }
    DebugLogf("LoadIPMILibrary : Got function address");
    return 0;
}

int IPMIDisableWatchDogTimer()
{
    DebugLogf("Start IPMIDisableWatchDogTimer ");
    if (own::pfnCommandNew == nullptr) {
        DebugLogf("IPMIDisableWatchDogTimer : pfnCommand is NULL ");
        return -1;
    }
    _OrqIPMICmdIoctlReq request;
    std::memset(&request, 0, sizeof request);
    frameIPMIRequest(request, 8, 3);
    // App netfn, Set Watchdog Timer: SMS/OS use with the timer stopped, no action,
    // SMS/OS expiration flag cleared, countdown 3000 x 100 ms.
    const uint8_t setWatchdog[8] = {0x18, 0x24, 0x04, 0x00, 0x00, 0x10, 0xB8, 0x0B};
    std::memcpy(request.data, setWatchdog, sizeof setWatchdog);

    if (qirmLibraryCall(own::pfnCommandNew, &request, &request) == 0) {
        DebugLogf("IPMIDisableWatchDogTimer : pfnCommand failed ");
        return -1;
    }
    int completion = request.data[2];
    if (completion != 0)
        DebugLogf("IPMIDisableWatchDogTimer : response failed ");
    return completion;
}

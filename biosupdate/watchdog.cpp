// Stops the administration suite's data engine and then the controller's
// watchdog timer (IPMI Set Watchdog Timer) after a flash. The IPMI library is
// loaded here with a handle of its own, apart from the storage-access library's.
#include "watchdog.h"
#include "ipmiFrame.h"
#include "utility.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace
{

// Same names as the storage-access library's binding, kept to this module.
void* vntipmiLib = nullptr;
PFN_VNTIPMCommand pfnCommandNew = nullptr;

const char* const KRV_LIB_DIR = "/opt/zelk/krv/lib";
const char* const VNTIPMMODULE = "libvntipm.so.5";
const char* const VNTIPMMODULE2 = "libvntipm32.so";

void FreeIPMILibrary()
{
    DebugLogf("Start FreeIPMILibrary ");
    if (vntipmiLib != nullptr)
        dlclose(vntipmiLib);
    vntipmiLib = nullptr;
    pfnCommandNew = nullptr;
    DebugLogf("END FreeIPMILibrary ");
}

} // namespace

int DisableWatchDogTimer()
{
    DebugLogf(" Start of DisableWatchDogTimer ");
    StopDataEngineService();
    if (LoadIPMILibrary() != 0) {
        DebugLogf(" DisableWatchDogTimer : LoadIPMILibrary failed  ");
        return -1;
    }
    int rc = IPMIDisableWatchDogTimer();
    if (rc != 0)
        DebugLogf(" DisableWatchDogTimer : IPMIDisableWatchDogTimer failed  ");
    FreeIPMILibrary();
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
    vntipmiLib = dlopen(VNTIPMMODULE, RTLD_NOW);
    if (vntipmiLib == nullptr) {
        vntipmiLib = dlopen(VNTIPMMODULE2, RTLD_NOW);
        DebugLogf("LoadIPMILibrary :: VNTIPMMODULE2 ");
        if (vntipmiLib == nullptr) {
            vntipmiLib = dlopen(fullPath, RTLD_NOW);
            DebugLogf("%s LoadIPMILibrary: dlopen(tuvoLib, RTLD_NOW) ", fullPath);
        }
    }
    if (vntipmiLib == nullptr)
        return -1;
    pfnCommandNew = reinterpret_cast<PFN_VNTIPMCommand>(dlsym(vntipmiLib, FSTRVNTIPMCOMMAND));
    if (pfnCommandNew == nullptr) {
        DebugLogf("LoadIPMILibrary : failed to get ipmi function address FSTRVNTIPMCOMMAND ");
        return -1;
    }
    DebugLogf("LoadIPMILibrary : Got function address");
    return 0;
}

int IPMIDisableWatchDogTimer()
{
    DebugLogf("Start IPMIDisableWatchDogTimer ");
    if (pfnCommandNew == nullptr) {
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

    if (pfnCommandNew(&request, &request) == 0) {
        DebugLogf("IPMIDisableWatchDogTimer : pfnCommand failed ");
        return -1;
    }
    int completion = request.data[2];
    if (completion != 0)
        DebugLogf("IPMIDisableWatchDogTimer : response failed ");
    return completion;
}

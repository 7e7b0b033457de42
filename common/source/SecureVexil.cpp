// The storage-access object: construction, initialisation and destruction, the
// error store, the server generation, the library debug log and small helpers.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "qirmguard.h"
#include "qirmscope.h"
#include "safeFile.h"
#include "secureVexil.h"

// Brings a storage-access object up and takes it down again. Construction opens the optional debug
// log, ignores the common termination signals, loads the IPMI library and installs the hotplug
// policy. secureVexilInit() then depends on that library to find the generation, open a session
// and read the partitions. The destructor ends the session, restarts the controller if asked, then
// removes the policy, the library and the log, in that order. Failures leave a code in lastError,
// where the next one stored replaces it; the log and the cached generation belong to the process,
// not to one object.
#define QIRM_MODULE "SecureVexil"

// Process-wide state of the library.
int32_t GenerationType = -1;
// Gate of logVexilMsg(), where only the value 1 lets lines through. The constructor sets it when
// the marker file exists and the destructor clears it.
uint8_t libDebugOn = 0;
std::ofstream LogFile;
std::string LogFilePath = "QIRM_DBG.log";
std::string updFileName = "update.xml";
std::string curInvFileName = "output.xml";
std::string updInvFileName = "input.xml";
std::string dynDriveName = "SECUPD";
std::string RecordSep = "/";

void logVexilMsg(const char* sourcePath, uint32_t line, const char* message)
{
    if (libDebugOn != 1) {
        return;
    }
    LogFile << (sourcePath ? sourcePath : "") << ':' << line << ": " << (message ? message : "") << '\n';
    // Flushed line by line, so that what was logged before a crash is already in the file.
    LogFile.flush();
}

void logVexilMsg(const char* sourcePath, uint32_t line, const std::string& message)
{
    // Passing c_str() on means that a message with an embedded NUL is logged only up to it.
    logVexilMsg(sourcePath, line, message.c_str());
}

uint32_t wex_sleep(uint32_t seconds)
{
    // A held-off hang-up or kill cuts a sleep short, whatever the handler's
    // flags; the rest is slept to the nanosecond, so every wait keeps its length.
    struct timespec left = {static_cast<time_t>(seconds), 0};
    struct timespec rest = {0, 0};
    while (nanosleep(&left, &rest) != 0 && errno == EINTR) {
        left = rest;
    }
    return seconds;
}

int32_t Ascii2Hex(const char* text)
{
    // Unsigned, so that shifting digits out at the top is well defined. Beyond eight digits the
    // last eight remain: "123456789" gives 0x23456789.
    uint32_t value = 0;
    if (text == nullptr) {
        return 0;
    }
    const char* p = text;
    // A leading "0x" belongs to the number.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    // Parsing ends at the first character that is no hex digit and keeps what was read, so "12G4"
    // gives 0x12 and a text without leading digits gives 0.
    for (; *p != '\0'; ++p) {
        char c = *p;
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            break;
        }
        // Each digit moves the earlier ones up four bits: "0x1F" gives 1, then (1 << 4) | 15 = 31.
        value = (value << 4) | digit;
    }
    // Eight digits with the top bit set come out negative: "FFFFFFFF" gives -1.
    return static_cast<int32_t>(value);
}

uint16_t secureVexil::swapBytes(uint16_t value)
{
    // 0x1234 becomes 0x3412: the low byte 0x34 moves up and the high byte 0x12 moves down.
    return static_cast<uint16_t>(((value & 0x00FF) << 8) | ((value & 0xFF00) >> 8));
}

void secureVexil::storeErrorInfo(uint8_t code)
{
    lastError = code;
}

void secureVexil::storeErr(uint8_t code)
{
    lastError = code;
}

uint8_t secureVexil::getQIRMError() const
{
    return lastError;
}

uint8_t getQIRMError(const secureVexil* object)
{
    // Without an object there is no lastError to read, so a null pointer gets a code of its own.
    if (object == nullptr) {
        VLOG("secureVexil object does not exist");
        return QIRM_NOINSTANCE;
    }
    return object->getQIRMError();
}

secureVexil& secureVexil::setRestart()
{
    // Nothing restarts here; the destructor acts on the flag.
    restartOnExit = 1;
    return *this;
}

namespace
{

// Takes the signal and drops it. Unlike an ignored signal, a caught one goes
// back to its default in every program that the library starts (exec resets
// it), so the HAL daemon it restarts and the package's scripts can still be
// hung up or stopped.
void holdOff(int) {}

} // namespace

bool CSignalHandler::setupSignalHandlers()
{
    VLOG("Inside CSignalHandler::setupSignalHandlers()");
    struct sigaction ignore;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ignore.sa_flags = 0;
    sigaction(SIGINT, &ignore, nullptr);
    bool applied = sigaction(SIGINT, &ignore, nullptr) == 0;

    // A closed terminal (SIGHUP) or a stray kill (SIGTERM) must not end an
    // exchange half-way, with the drop box mounted and the session open.
    // Calls that a held-off signal interrupts start again where the kernel
    // restarts them; the waits of poll and select do not, so the calls into the
    // maker's libraries run with both signals blocked (qirmLibraryCall).
    struct sigaction hold;
    hold.sa_handler = holdOff;
    sigemptyset(&hold.sa_mask);
    hold.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGHUP, SIGTERM}) {
        struct sigaction now;
        if (sigaction(signalNumber, nullptr, &now) != 0) {
            applied = false;
            continue;
        }
        // Ignored when the program was started (nohup): it stays so, for the
        // program and for what it starts, as whoever started it asked.
        if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) {
            continue;
        }
        applied = sigaction(signalNumber, &hold, nullptr) == 0 && applied;
    }
    if (!applied) {
        VLOG("CSignalHandler::setupSignalHandlers() : signal is failed");
        return false;
    }
    return true;
}

int32_t secureVexil::GetSystemGeneration()
{
    VLOG("Entering GetSystemGeneration");
    if (GenerationType != -1) {
        VLOG("GetSystemGeneration : Returning Cached Value:" + std::to_string(GenerationType));
        return GenerationType;
    }
    auto pfnGetSystemInfo =
        reinterpret_cast<PFN_VNTIPMGetSystemInfoParameter>(GetFunctPtr(FSTRVNTIPMGETSYSTEMINFOPARAMETER));
    if (pfnGetSystemInfo == nullptr) {
        VLOG("GetSystemGeneration : pfnGetSystemInfo is NULL ");
        return -1;
    }
    int32_t status = 1;
    uint8_t* block = qirmLibraryCall(pfnGetSystemInfo, 0, 0, 0xDD, 2, 0, 0x12, &status, 750);
    if (status != 0 || block == nullptr) {
        VLOG("GetSystemGeneration : pfnGetSystemInfo failed : Return Code - " + std::to_string(status));
        return -1;
    }
    int32_t generation;
    if (block[10] >= 16) {
        VLOG("Tarn or Tarn Plus System");
        generation = 1;
    } else {
        VLOG("Pre Tarn System");
        generation = 0;
    }
    auto pfnFree = reinterpret_cast<PFN_VNTIPMIFreeGeneric>(GetFunctPtr(FSTRVNTIPMIFREEGENERIC));
    if (pfnFree == nullptr) {
        VLOG("Unable to Free Memory");
    } else {
        qirmLibraryCall(pfnFree, block);
    }
    return generation;
}

secureVexil::secureVexil()
{
    struct stat marker;
    if (stat("qirmdebuglog", &marker) == 0) {
        // Only a regular file at the name is emptied: a link, FIFO or device
        // planted there leaves the log unopened, and its lines are lost.
        LogFile.clear();
        static_cast<void>(safefile::openLog(LogFile, LogFilePath, std::ios::out | std::ios::trunc));
        libDebugOn = 1;
        VLOG("Debug message logging started.");
    }
    detailCode = 1;
    // Must be read before udevhalInstall() stops or restarts the daemon, because
    // udevhalUninstall() uses it to restore the earlier state.
    halWasRunning = IsHalDaemonRunning();
    CSignalHandler signalHandler;
    signalHandler.setupSignalHandlers();

    if (!secureVexilInitIPMI()) {
        VLOG("QIRM Library initialization failed");
        return;
    }
    storeErr(QIRM_OK_CODE);
    getLinuxOSVer();
    if (osType == -1) {
        VLOG("Unsupported OS");
    }
    if (osType == ESX || osType == ESX4 || osType == ESX4_1) {
        // "grep -v grep" drops the search's own process from the list; the pipeline returns 0 when
        // the arbitrator is found. The object then stays uninitialised and no hotplug policy is
        // installed.
        if (system("ps aux | grep -v grep | grep -q vmware-usbarbitrator > /dev/null") == 0) {
            VLOG("usbarbitrator serice is running.. please stop it");
            storeErr(QIRM_ESX_USBARBITRATOR_SERVICE_RUNNING);
            initDone = false;
            return;
        }
    }
    if (!udevhalInstall()) {
        VLOG("Udev and Hal Installation failed");
    }
}

bool secureVexil::secureVexilInitIPMI()
{
    initDone = false;
    int result = InstallIPMI();
    if (result != 0) {
        VLOG("loadTuvoLib failed");
        // InstallIPMI() returns 3 when the install script cannot be located, and 1 when
        // installing, loading or binding fails.
        storeErr(result == 3 ? QIRM_TUVONOTPRES : QIRM_TUVOINSTALLERROR);
        return false;
    }
    initDone = true;
    vexilType = GetVexilType();
    return true;
}

namespace
{

// A drop box that the controller still holds from an earlier run (its delete
// refused, an answer lost, the run killed) refuses every creation of this run,
// so it is deleted once, as the exchanges delete theirs. Only the dynamic
// partition that the controller names "SECUPD" is the library's; another
// client's is left alone. Row 0 names it for the delete and, with the last
// error, is then put back as it was, and this run's own drop boxes fare as on
// a clean controller.
void removeLeftoverDropBox(secureVexil& object)
{
    // Only partition numbers 0 to 7 are handled.
    const auto dynamic = static_cast<uint16_t>(object.curSession.dynPartMask & 0x00FF);
    if (dynamic == 0) {
        return;
    }
    const uint8_t keptError = object.getQIRMError();
    uint16_t found = 0;
    // A partition whose name the controller did not give may be the drop box.
    bool unnamed = false;
    for (int number = 0; number < 8 && found == 0; ++number) {
        const auto bit = static_cast<uint16_t>(1u << number);
        if ((dynamic & bit) == 0) {
            continue;
        }
        std::string name;
        if (!askPartitionName(object, dynamicPartType, number, name)) {
            unnamed = true;
        } else if (name == dynDriveName) {
            found = bit;
        }
    }
    if (found == 0 && !unnamed) {
        return;
    }
    spartInfo& row = vexilPartInfo[dynPartSlot];
    const uint16_t keptMask = row.partMask;
    row.partMask = found;
    const bool removed = found != 0 && object.DeleteDropBox();
    if (removed) {
        VLOG("A drop box left by an earlier run was removed");
        object.curSession.dynPartMask = static_cast<uint16_t>(object.curSession.dynPartMask & ~found);
    } else {
        VLOG("A drop box left by an earlier run could not be removed");
    }
    row.partMask = keptMask;
    object.storeErr(keptError);
}

} // namespace

bool secureVexil::secureVexilInit()
{
    bool result = false;
    initDone = false;
    getLinuxOSVer();
    if (osType == -1) {
        VLOG("Unsupported OS");
        return false;
    }
    GenerationType = GetSystemGeneration();
    vexilType = GetVexilType();
    if (vexilType != noVexilPresent) {
        if (!IsVexilEnabled()) {
            VLOG("Vexil is disabled.");
            storeErr(QIRM_VEXIL_DISABLED);
        } else {
            result = true;
            if (BeginVexilSession(static_cast<uint16_t>(VEXIL_SESSION_TIMEOUT))) {
                char text[64];
                snprintf(text, sizeof text, "Vexil Session Handle(%x, %x)", curSession.handle & 0xFFu,
                         (curSession.handle >> 8) & 0xFFu);
                VLOG(text);
                uint16_t mask = getPartIndexInfo();
                getPartInfo(mask);
                DetachAll();
                removeLeftoverDropBox(*this);
                initDone = true;
            } else {
                VLOG("Begin Vexil Session Failed.");
                result = false;
            }
        }
    }
    maxPayloadSize = (GenerationType == 1) ? 0x12400000u : 0x1D00000u;
    return result;
}

secureVexil::~secureVexil()
{
    cfgEntries.clear();
    if (curSession.handle != 0) {
        if (!EndVexilSession()) {
            VLOG("EndVexilSession failed");
        }
    }
    // Dropped even if ending the session failed, so the old handle is not used again below.
    curSession = sessionHandle();

    if (restartOnExit) {
        if (vexilType == VexilLite || vexilType == Liter) {
            wex_sleep(60);
            VLOG("VEXIL Lite/Liter NOT resetting Kestra");
        } else {
            rstKestra();
            wex_sleep(60);
            bool back = false;
            // A session that opens shows the controller is back; it is closed at once. After the
            // first 60 seconds, 24 failed tries with 10 seconds each add 240 seconds of waiting
            // before giving up.
            for (int attempt = 0; attempt < 24; ++attempt) {
                if (BeginVexilSession(60)) {
                    EndVexilSession();
                    wex_sleep(60);
                    back = true;
                    break;
                }
                wex_sleep(10);
            }
            if (!back) {
                VLOG("Reboot wait timeout reached");
            }
        }
    }

    bool removed = udevhalUninstall();
    VLOG("Udev and Hal udevhalUninstall ");
    if (!removed) {
        VLOG("Udev and Hal Uninstallation failed");
    }
    // Comes after the session and restart work, since unloading clears the library handle that
    // GetFunctPtr() looks entries up in.
    if (UnInstallIPMI() != 0) {
        VLOG("UnInstallIPMI failed");
    }
    // Closed last, so that the messages of the teardown above still reach the log.
    if (libDebugOn) {
        LogFile.close();
        libDebugOn = 0;
    }
}

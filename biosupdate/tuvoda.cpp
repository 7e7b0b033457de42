// Instrumentation driver life cycle: install, service, generation probe, load,
// and after a flash the restore script that runs once at the next boot.
#include "tuvoda.h"
#include "qirmscope.h"
#include "safeFile.h"
#include "utility.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

// Brings up the driver library for a run and takes it down again. InitializeTUVODA starts the
// service of a driver already present or runs the installer, then sets the generation flags and
// loads the library into hLib. UninitializeTUVODA undoes an installation made by this run, except
// after a successful update, when it writes and installs a restore script instead. The global
// flags carry the state between the two: the bUsing pair selects the service commands and the
// removal line, so a probe must set it before they are used.
uint8_t bUsingTUVO63 = 1;
uint8_t bUsingTUVO50 = 1;
uint8_t bIsTUVOAlreadyInstalled = 0;
uint8_t bFreshInstall = 0;
uint8_t bTUVOServiceStarted = 0;
uint8_t bUpdateSuccess = 0;
uint8_t bBIOSVerify = 0;
uint8_t bUnloadTUVOAfterReboot = 0;
void* hLib = nullptr;
char gpkgVersion[256] = "";

namespace
{

// This generation is recognised by one library and used through another; isTUVOInstalled wants
// both.
const char* const TUVO63_PROBE = "/opt/zelk/krv/lib/libvntipm.so";
const char* const TUVO63_LIB = "/opt/zelk/krv/lib/libvntbas.so";
const char* const TUVO50_LIB = "libvntbas32.so";
const char* const TUVO40_LIB = "libvntapi32.so";

const char* const START63 = "/opt/zelk/krv/etc/init.d/vornsetup start";
const char* const START50 = "/etc/init.d/vornsetup start";
const char* const START40 = "/etc/init.d/zelktarvikorq start";
const char* const STOP50 = "/etc/init.d/vornsetup stop >/var/log/zelk/pellaminstall.log 2>&1";
const char* const STOP40 = "/etc/init.d/zelktarvikorq stop >/var/log/zelk/pellaminstall.log 2>&1";

const char* const RESTORE_SCRIPT = "hzm_krvbios_restore.sh";
const char* const INSTALLED_RESTORE_SCRIPT = "/etc/init.d/hzm_krvbios_restore.sh";
const char* const RESTORE_INSTALLER = "./hzm_installscript.sh > /dev/null 2>&1";
const char* const BIOSVERIFY_DIR = "/etc/local/zelk/bios";
// The newline is part of the text: earlierScriptRemoves compares it with lines from fgets, which
// keep theirs.
const char* const REMOVAL50 = "rpm -e ostrel-tuvo.i386 > /dev/null 2>&1\n";
const char* const REMOVAL_OTHERS = "rpm -e zelktarvik-drivers\n";

// The chkconfig line asks for runlevels 3 and 5, start priority 99 and stop priority 3. The last
// line leaves at once when the script is called with stop, so a shutdown does not run the removal
// commands written after it.
const char* const RESTORE_HEAD[] = {
    "#!/bin/sh\n",
    "# RedHat compatible coding starts\n",
    "# chkconfig: 35 99 03\n",
    "# description: BIOS Verification driver script\n",
    "#\n",
    "# SuSE compatible coding starts\n",
    "### BEGIN INIT INFO\n",
    "# Provides: hzm_myrestorescript.sh\n",
    "# Should-Start: vornsetup\n",
    "# Required-Start: $local_fs $remote_fs $syslog\n",
    "# Required-Stop: $local_fs $remote_fs $syslog\n",
    "# Default-Start: 3 5 \n",
    "# Default-Stop:\n",
    "# Description: BIOS Verification driver utility\n",
    "### END INIT INFO\n",
    "arg1=${1:-none}\n",
    "logger -i -t hzm_krvbios_restore.sh startup: ${arg1}\n",
    "[ \"${arg1}\" = \"stop\" ] && exit 0\n",
};

// These go last because the script deletes its own installed file here, after the verification and
// driver removal lines have had their turn.
const char* const RESTORE_TAIL[] = {
    "/bin/rm -rf /opt/zelk/krv\n",
    "/bin/rm -fr /etc/init.d/hzm_krvbios_restore.sh\n",
    "/bin/rm -fr /etc/init.d/hzm_installscript.sh\n",
};

bool bothLoad(const char* first, const char* second)
{
    const QirmLibrary a(LoadLibrary(first));
    if (!a)
        return false;
    const QirmLibrary b(LoadLibrary(second));
    return static_cast<bool>(b);
}

bool isGeneration50()
{
    // Both flags start as 1, and TUVO_Service_Start leaves bUsingTUVO50 alone when it finds the
    // newest generation, so the older flag proves nothing by itself.
    return bUsingTUVO63 == 0 && bUsingTUVO50 != 0;
}

// Close the BIOS-access library, stop the service this run started, remove the driver.
int undoInstall(const char* installDir)
{
    // The library is closed first, then the service stopped, then the package removed, so this
    // handle no longer holds the driver when the uninstaller runs.
    if (hLib != nullptr) {
        FreeLibrary(hLib);
        hLib = nullptr;
    }
    TUVO_Service_Stop();
    int rc = UninstallTUVO(installDir);
    if (rc != 0)
        DebugLogf("UninitializeTUVODA : Uninstallation failed .");
    return rc;
}

// Whether an earlier restore script carries the removal line; only whole lines
// count. Anything but a regular file at its name (a FIFO would hold the update
// for ever) is no earlier script.
bool earlierScriptRemoves(const char* removal)
{
    bool found = false;
    QirmFile old(safefile::fopenForReading(INSTALLED_RESTORE_SCRIPT));
    if (old) {
        char line[1024];
        bool atLineStart = true;
        while (fgets(line, sizeof line, old.get()) != nullptr) {
            if (atLineStart && strcmp(line, removal) == 0)
                found = true;
            size_t len = strlen(line);
            atLineStart = len > 0 && line[len - 1] == '\n';
        }
        old.close();
    }
    sync();
    return found;
}

// Makes the verification program's directory and copies the program into it.
int stageBiosVerify(const char* installDir)
{
    char cmd[1024];
    snprintf(cmd, sizeof cmd, "./mkdir -p %s ", BIOSVERIFY_DIR);
    DebugLogf("BIOSVERIFY sCmd is %s\n", cmd);
    // With -p an existing directory is no error, so a repeated run gets past this step.
    if (ExecCmd("/bin", cmd, 0) != 0) {
        DebugLogf("Error: Exec_Cmd: %s\n", cmd);
        return 27;
    }
    std::string program = std::string(installDir) + "/biosverify.bin";
    int len = snprintf(cmd, sizeof cmd, "./cp %s %s", program.c_str(), BIOSVERIFY_DIR);
    DebugLogf("BIOSVERIFY sCmd is %s\n", cmd);
    // A cut line, or an install directory with a blank, would copy something else
    // or to some other place and look like success.
    if (!isOneWord(installDir) || len < 0 || static_cast<size_t>(len) >= sizeof cmd || ExecCmd("/bin", cmd, 0) != 0) {
        DebugLogf("Error: Exec_Cmd: %s\n", cmd);
        return 27;
    }
    return 0;
}

} // namespace

bool isTUVOInstalled()
{
    // Half a pair does not count: both libraries of one pair must load, otherwise InitializeTUVODA
    // runs the installer.
    return bothLoad(TUVO50_LIB, TUVO40_LIB) || bothLoad(TUVO63_PROBE, TUVO63_LIB);
}

int InitializeTUVODA(const char* installDir, int kind)
{
    (void)kind;
    DebugLogf("InitializeTUVODA: Initialization of TUVO Driver begins...");
    bIsTUVOAlreadyInstalled = isTUVOInstalled() ? 1 : 0;
    if (bIsTUVOAlreadyInstalled) {
        DebugLogf("InitializeTUVODA: TUVO Driver found. Fresh installation not required.");
        // The result can be ignored: GetTUVOVersion repeats the probe below and gives the same 13
        // when no library loads.
        TUVO_Service_Start();
    } else {
        DebugLogf("InitializeTUVODA: TUVO Driver not found. Hence Install the TUVO Driver.");
        int rc = InstallTUVO(installDir);
        if (rc != 0) {
            DebugLogf("Unable to Install TUVO Driver ");
            return rc;
        }
        // Set before the version and load checks, so after a 13 or 15 UninitializeTUVODA still
        // knows that the new driver has to be removed.
        bFreshInstall = 1;
    }
    if (GetTUVOVersion() == 13) {
        DebugLogf("InitializeTUVODA: Unable to get TUVO version.");
        return 13;
    }
    hLib = LoadTUVO();
    if (hLib == nullptr) {
        DebugLogf("InitializeTUVODA: Unable to load TUVO API.");
        return 15;
    }
    return 0;
}

int InstallTUVO(const char* installDir)
{
    if (bIsTUVOAlreadyInstalled)
        return 0;
    std::string command = std::string(installDir) + "/" + "./pellaminstall.sh install";
    DebugLogf("sCommand %s\t", command.c_str());
    if (!isOneWord(installDir)) {
        // Another program would start, and its failure would read as success.
        DebugLogf("Install directory %s cannot be used to run the driver installer", installDir);
        return 4;
    }
    char output[256] = "";
    int res = Exec_Cmd(installDir, command.c_str(), 0, output, sizeof output);
    DebugLogf("value of res is %d for sCommand %s\n", res, command.c_str());
    // Results 0 and 1 count as success, the listed ones are grouped into 32 or 33, and the rest
    // share 4 with an unusable install directory.
    switch (res) {
    case 0:
        return 0;
    case 1:
        // After result 1 the service is started from here; after 0 it is not, and
        // bTUVOServiceStarted stays as it was.
        TUVO_Service_Start();
        return 0;
    case 41:
    case 151:
        return 32;
    case 40:
    case 42:
    case 43:
    case 150:
    case 152:
    case 153:
        return 33;
    default:
        return 4;
    }
}

int UninstallTUVO(const char* installDir)
{
    DebugLogf("UninstallTUVO: Uninstallation of Instrumentation driver .");
    std::string command = std::string(installDir) + "/" + "./pellaminstall.sh uninstall";
    DebugLogf("Uninstallation command %s.", command.c_str());
    if (!isOneWord(installDir)) {
        DebugLogf("Install directory %s cannot be used to run the driver installer", installDir);
        return 5;
    }
    int res = ExecCmd(installDir, command.c_str(), 0);
    DebugLogf("value of res is %d for sCommand %s\n", res, command.c_str());
    return res != 0 ? 5 : 0;
}

// Finds the generation, newest first, and runs its start command. The return value speaks only of
// the probe, 0 or 13; whether the command worked shows in bTUVOServiceStarted alone.
int TUVO_Service_Start()
{
    int rc = 0;
    bUsingTUVO63 = 1;
    QirmLibrary probe(LoadLibrary(TUVO63_PROBE));
    if (!probe) {
        bUsingTUVO63 = 0;
        bUsingTUVO50 = 1;
        probe.reset(LoadLibrary(TUVO50_LIB));
        if (!probe) {
            probe.reset(LoadLibrary(TUVO40_LIB));
            bUsingTUVO50 = 0;
            if (!probe)
                rc = 13;
        }
    }
    probe.close();

    const char* start = bUsingTUVO63 ? START63 : (bUsingTUVO50 ? START50 : START40);
    char command[256];
    snprintf(command, sizeof command, "./sh %s ", start);
    DebugLogf("Command to start TUVO Service %s", command);
    char output[256] = "";
    int res = Exec_Cmd("/bin", command, 0, output, sizeof output);
    DebugLogf("MSG:\n %s", output);
    if (res == 0)
        bTUVOServiceStarted = 1;
    return rc;
}

void TUVO_Service_Stop()
{
    // Without a successful start command earlier in this run there is nothing to stop, so a
    // service merely found running is left alone.
    if (!bTUVOServiceStarted)
        return;
    // The newest generation has no stop command here; only the flag is cleared.
    if (!bUsingTUVO63) {
        int status = system(bUsingTUVO50 ? STOP50 : STOP40);
        (void)status;
    }
    bTUVOServiceStarted = 0;
}

// Sets both generation flags from the first library that loads, trying new before old: if the 50
// and 40 libraries are both there, the flags become 0 and 1. One library is enough, unlike in
// isTUVOInstalled. With 13 the flags keep their earlier values.
int GetTUVOVersion()
{
    struct Probe {
        const char* file;
        uint8_t using63;
        uint8_t using50;
    };
    const Probe probes[] = {{TUVO63_PROBE, 1, 0}, {TUVO50_LIB, 0, 1}, {TUVO40_LIB, 0, 0}};
    for (const Probe& p : probes) {
        const QirmLibrary handle(LoadLibrary(p.file));
        if (handle) {
            bUsingTUVO63 = p.using63;
            bUsingTUVO50 = p.using50;
            return 0;
        }
    }
    return 13;
}

// Leaves the handle in hLib as well as returning it, null if nothing loads. The flags are not
// touched, so the order of the files has to stay in step with the one in GetTUVOVersion.
void* LoadTUVO()
{
    for (const char* file : {TUVO63_LIB, TUVO50_LIB, TUVO40_LIB}) {
        hLib = LoadLibrary(file);
        if (hLib != nullptr)
            break;
    }
    return hLib;
}

// Kind 1 removes a driver this run installed. Kind 2 does the same after a failed update, but
// after a successful one leaves the removal to the restore script, whether or not the driver was
// new. Other kinds do nothing and return 0.
int UninitializeTUVODA(const char* installDir, int kind)
{
    if (kind == 1) {
        if (!bFreshInstall)
            return 0;
        DebugLogf("UninitializeTUVODA : ORBLIN Installed Instrumentation driver hence uninstallation required.");
        return undoInstall(installDir);
    }
    if (kind == 2) {
        DebugLogf("BIOS Updates uninitialization of TUVO begins");
        if (bUpdateSuccess)
            return UnloadTUVOAfterReboot(installDir);
        if (bFreshInstall)
            return undoInstall(installDir);
        return 0;
    }
    return 0;
}

int UnloadTUVOAfterReboot(const char* installDir)
{
    if (hLib != nullptr) {
        FreeLibrary(hLib);
        hLib = nullptr;
    }
    const char* removal = isGeneration50() ? REMOVAL50 : REMOVAL_OTHERS;
    bool carryOver = false;
    // A removal still pending from an earlier script would be lost with the new one, so it is
    // looked up before the new script is installed. Only the line for the current generation
    // matches.
    if (!bUnloadTUVOAfterReboot)
        carryOver = earlierScriptRemoves(removal);

    // Only a regular file at the name is replaced; a link, FIFO or device planted there is no script of ours.
    safefile::FixedNameFile script(RESTORE_SCRIPT, 0666);
    // The script is created under a relative name and its installer is started with ./, so both
    // depend on the current directory, not on installDir.
    if (!script)
        return 30;
    for (const char* line : RESTORE_HEAD)
        fputs(line, script.get());

    if (bBIOSVerify) {
        int rc = stageBiosVerify(installDir);
        if (rc != 0)
            return rc;
        // The version comes from the image: the boot shell must see it as one word.
        std::string verify = std::string(BIOSVERIFY_DIR) + "/biosverify.bin " + quoteShellWord(gpkgVersion) + " " +
                             "/var/log/messages" + "\n";
        fputs(verify.c_str(), script.get());
        // Follows the verification line, so at boot the copied program has run before its
        // directory is deleted.
        fputs((std::string("/bin/rm -fr ") + BIOSVERIFY_DIR + "\n").c_str(), script.get());
    }
    // For example, with bUnloadTUVOAfterReboot 0 but the line found in the earlier script, it is
    // written again; with bUsingTUVO63 set it is left out in either case.
    if ((bUnloadTUVOAfterReboot || carryOver) && !bUsingTUVO63)
        fputs(removal, script.get());
    for (const char* line : RESTORE_TAIL)
        fputs(line, script.get());

    // A script cut short by a write error must not be installed as a boot script.
    if (!script.finish())
        return 30;

    // Runs only after finish has succeeded, since the installer needs the complete script on disk
    // under its final name.
    if (system(RESTORE_INSTALLER) != 0) {
        DebugLogf("Error: Exec_Cmd: %s\n", RESTORE_INSTALLER);
        return 27;
    }
    // Pushes the installed files out to disk, because the next step is a reboot that the script
    // must survive.
    sync();
    return 0;
}

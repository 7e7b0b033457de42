// Hotplug policy for the volumes the controller attaches: a HAL policy file or a
// udev rule installed for the object's lifetime, and the HAL daemon's control.
#define QIRM_MODULE "UdevHal"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostCommand.h"
#include "qirmguard.h"
#include "secureVexil.h"

// Keeps the host's hotplug handling away from the controller's volumes while the object lives.
// udevhalInstall() picks by osType between copying a HAL policy, copying a udev rule and just
// stopping HAL, then makes the service concerned reload. udevhalUninstall() undoes this by the
// same osType and uses halWasRunning, recorded before installation, to decide whether HAL is
// started again. Most of the work goes through shell commands, whose exit status is not looked at.
std::string RHatFdiDir = "/usr/share/hal/fdi/";

namespace
{

std::string RHatUdevLibDir = "/etc/udev/rules.d/";

const char* const HalDaemon = "/etc/init.d/haldaemon";
// The policy file names end with a blank that separates them from the directory
// in the copy command.
const char* const FdiRhel4 = "10-ignore-secupd-rhel4.fdi ";
const char* const Fdi = "10-ignore-secupd.fdi ";
const char* const UdevRule = "98-secupdusb.rules ";

// A command counts as failed only when the shell could not be run, or when a
// signal ended it before it ran to its end.
bool runShell(const std::string& command)
{
    int status = system(command.c_str());
    return status != -1 && !endedBySignal(status);
}

// The same for a command that keeps the HAL daemon or udev going or takes the
// policy away again: it is run once more when a signal ended it, so that one
// hang-up leaves neither the daemon stopped nor the policy in place.
bool runRestoring(const std::string& command)
{
    int status = runCleanUp(command);
    return status != -1 && !endedBySignal(status);
}

std::string fdiRhel4Dir()
{
    // Ends with a slash, unlike fdiDir(), so the removal command appends the file name directly
    // here and puts a slash in between there.
    return RHatFdiDir + "95userpolicy/";
}

std::string fdiDir()
{
    return RHatFdiDir + "policy/20thirdparty";
}

} // namespace

bool secureVexil::StartHalDaemon()
{
    if (!runRestoring(std::string(HalDaemon) + " start &> /dev/null")) {
        VLOG("failed to start the haldaemon");
        return false;
    }
    VLOG("started haldaemon");
    return true;
}

bool secureVexil::StopHalDaemon()
{
    if (!runRestoring(std::string(HalDaemon) + " stop &> /dev/null")) {
        VLOG("failed to stop the haldaemon");
        return false;
    }
    VLOG("stopped haldaemon");
    return true;
}

bool secureVexil::RestartUdevRules()
{
    if (osType != REDHAT6) {
        return true;
    }
    if (!runRestoring("udevadm control --reload-rules &> /dev/null")) {
        VLOG("failed RestartUdevRules");
        return false;
    }
    VLOG("RestartUdevRules restarted ");
    return true;
}

bool secureVexil::IsHalDaemonRunning()
{
    VLOG("Inside secureVexil::IsHalDaemonRunning");
    // Without an executable init script there is no daemon to ask, and the status command is not
    // run.
    if (access(HalDaemon, X_OK) != 0) {
        return false;
    }
    std::string output;
    if (!readCommandOutput(std::string(HalDaemon) + " status", 1024, output) ||
        output.find("running") == std::string::npos) {
        return false;
    }
    VLOG("haldaemon is running");
    return true;
}

bool secureVexil::CopyFile(const std::string& file, const std::string& directory)
{
    struct stat st;
    // Checked first because cp, given a missing directory without a trailing slash, would create a
    // plain file under that name.
    if (stat(directory.c_str(), &st) != 0) {
        VLOG(directory + " Path does not exists");
        return false;
    }
    // The blank ending the file name separates the two arguments: "cp -fH 10-ignore-secupd.fdi
    // /usr/share/hal/fdi/policy/20thirdparty". The source is relative, so the current directory
    // must be the one holding the policy files.
    std::string copy = "cp -fH " + file + directory + " &> /dev/null";
    VLOG(copy);
    if (!runShell(copy)) {
        VLOG("CopyFile fdi file failed");
        return false;
    }
    // Here the file name comes last and its blank merely precedes the redirection. A directory
    // already ending in a slash yields a double one, which paths allow.
    std::string mode = "chmod 755 " + directory + "/" + file + " &> /dev/null";
    VLOG(mode);
    // The result is kept so that sync() pushes the copied file to disk whether or not chmod could
    // be launched.
    bool ran = runShell(mode);
    sync();
    if (!ran) {
        VLOG("Change file permission to 755");
        return false;
    }
    return true;
}

bool secureVexil::udevhalInstall()
{
    bool halCopied = false;
    bool udevCopied = false;
    bool outcome = false;
    switch (osType) {
    case REDHAT4:
        halCopied = CopyFile(FdiRhel4, fdiRhel4Dir());
        break;
    case REDHAT5:
    case SUSE10:
    case XENSERVER:
    case ESX4:
    case ESX4_1:
        halCopied = CopyFile(Fdi, fdiDir());
        break;
    case SUSE11:
        // No file is installed on this system; HAL is kept stopped for the object's lifetime, and
        // udevhalUninstall() starts it again if it ran before.
        StopHalDaemon();
        VLOG(" SUSE11 : StopHalDaemon");
        break;
    case REDHAT6:
        udevCopied = CopyFile(UdevRule, RHatUdevLibDir);
        break;
    default:
        break;
    }
    if (udevCopied) {
        outcome = RestartUdevRules();
    }
    // This starts HAL even where it was not running before; udevhalUninstall() later leaves it
    // stopped in that case.
    if (halCopied) {
        // A restart makes HAL read the new policy.
        outcome = StopHalDaemon() ? StartHalDaemon() : false;
    }
    VLOG(outcome ? "Udev and Hal successfully Installed" : "Udev and Hal Installation failed");
    return outcome;
}

bool secureVexil::udevhalUninstall()
{
    switch (osType) {
    case REDHAT4:
        if (!runRestoring("rm -rf " + fdiRhel4Dir() + "10-ignore-secupd-rhel4.fdi &> /dev/null")) {
            VLOG("removing fdi file failed");
            return false;
        }
        StopHalDaemon();
        if (halWasRunning) {
            StartHalDaemon();
        }
        break;
    case REDHAT5:
    case ESX4:
    case ESX4_1:
    case SUSE10:
    case XENSERVER:
        if (!runRestoring("rm -rf " + fdiDir() + "/10-ignore-secupd.fdi &> /dev/null")) {
            VLOG("removing fdi file failed");
            return false;
        }
        StopHalDaemon();
        if (halWasRunning) {
            StartHalDaemon();
        }
        if (osType != SUSE10 && osType != XENSERVER) {
            VLOG("removing link ");
            if (!runRestoring("rm -f /dev/secvexupd-* &> /dev/null")) {
                VLOG("removing link failed");
                return false;
            }
        }
        break;
    case SUSE11:
        if (halWasRunning) {
            StartHalDaemon();
        }
        break;
    case REDHAT6:
        unlink((RHatUdevLibDir + "98-secupdusb.rules").c_str());
        RestartUdevRules();
        break;
    default:
        break;
    }
    VLOG("Udev and Hal successfully Uninstalled");
    return true;
}

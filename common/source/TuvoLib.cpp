// Binding of the instrumentation IPMI library: load it (installing it from the
// package first when no copy loads), look up its entries, unload and uninstall.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qirmguard.h"
#include "secureVexil.h"

#define QIRM_MODULE "TuvoLib"

void* vntipmiLib = nullptr;
uint8_t TUVOAlreadyInstalled = 0;
PFN_VNTIPMCommand pfnCommand = nullptr;
char currentpath[512];
uint8_t u8ChangePath = 0;

namespace
{

const char* const ipmiLibName = "libvntipm.so.5";
const char* const ipmiLib32Name = "libvntipm32.so";
const char* const krvLibDir = "/opt/zelk/krv/lib";

// Runs the package's install script with one argument ("install" or
// "uninstall") through the shell. The script's path reaches the shell as a
// positional parameter, never as command text, so no character of the current
// directory can change the command. Returns the raw wait status, as the shell
// gives it, or -1 when the shell could not be started or the command line would
// not fit the 256-byte limit.
int runInstallScript(const char* cwd, const char* action)
{
    char commandLine[256];
    int length = snprintf(commandLine, sizeof commandLine, "%s/%s %s", cwd, "./krvpellaminstall.sh", action);
    if (length < 0 || static_cast<size_t>(length) >= sizeof commandLine) {
        return -1;
    }
    char script[256];
    snprintf(script, sizeof script, "%s/%s", cwd, "./krvpellaminstall.sh");
    const char* shellText = (action[0] == 'i') ? "\"$1\" install" : "\"$1\" uninstall";

    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", shellText, "sh", script, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

} // namespace

void* GetFunctPtr(const char* name)
{
    void* entry = nullptr;
    if (vntipmiLib != nullptr) {
        entry = dlsym(vntipmiLib, name);
    }
    if (entry == nullptr) {
        VLOG(std::string("Error! Unable to bind ") + name);
    }
    return entry;
}

int FreeIPMILibrary()
{
    if (vntipmiLib == nullptr) {
        return -1;
    }
    int result = dlclose(vntipmiLib);
    vntipmiLib = nullptr;
    // The entry lived in the library just closed.
    pfnCommand = nullptr;
    return result;
}

int InstallIPMI()
{
    char krvPath[256];
    snprintf(krvPath, sizeof krvPath, "%s/%s", krvLibDir, ipmiLibName);

    void* library = dlopen(ipmiLibName, RTLD_NOW);
    if (library != nullptr) {
        VLOG("libvntipm found on system");
    } else {
        VLOG("libvntipm NOT found on system");
        library = dlopen(ipmiLib32Name, RTLD_NOW);
        if (library != nullptr) {
            VLOG("libvntipm32 found on system");
        } else {
            VLOG("libvntipm32 NOT found on system");
            library = dlopen(krvPath, RTLD_NOW);
            if (library != nullptr) {
                VLOG(std::string("libvntipm found at ") + krvLibDir);
            } else {
                VLOG(std::string("libvntipm NOT found at ") + krvLibDir);
            }
        }
    }

    if (library != nullptr) {
        VLOG("TUVO Library found");
        TUVOAlreadyInstalled = 1;
    } else {
        VLOG("libvntipm NOT found on system");
        char cwd[256];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            VLOG("Error! Unable to determine cwd to run krvpellaminstall.sh");
            return 3;
        }
        char scriptPath[256];
        int length = snprintf(scriptPath, sizeof scriptPath, "%s/krvpellaminstall.sh", cwd);
        struct stat info;
        if (length < 0 || static_cast<size_t>(length) >= sizeof scriptPath || stat(scriptPath, &info) != 0) {
            VLOG("Error! Unable to find krvpellaminstall.sh script");
            return 3;
        }
        VLOG("TUVO not found, installing...");
        if (runInstallScript(cwd, "install") != 0) {
            VLOG("Error! Unable to execute krvpellaminstall.sh install");
            return 1;
        }
        VLOG("krvpellaminstall.sh install successful");
        VLOG("Loading TUVO library");
        library = dlopen(krvPath, RTLD_NOW);
        if (library == nullptr) {
            VLOG(std::string("TUVO NOT found at ") + krvLibDir);
            return 1;
        }
        VLOG(std::string("TUVO library found at ") + krvLibDir);
    }

    vntipmiLib = library;
    pfnCommand = reinterpret_cast<PFN_VNTIPMCommand>(GetFunctPtr(FSTRVNTIPMCOMMAND));
    return pfnCommand != nullptr ? 0 : 1;
}

int UnInstallIPMI()
{
    if (FreeIPMILibrary() != 0) {
        VLOG("Error unloading TUVO Library");
    } else {
        VLOG("TUVO library unloaded successfully");
    }
    if (TUVOAlreadyInstalled) {
        return 0;
    }
    char cwd[256];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        VLOG("Error! Unable to determine cwd to run pellaminstall");
        return 3;
    }
    return runInstallScript(cwd, "uninstall");
}

int ChangeDrive()
{
    if (getcwd(currentpath, sizeof currentpath) == nullptr) {
        return 1;
    }
    std::string target = std::string(currentpath) + "/" + "./tuvo";
    if (chdir(target.c_str()) != 0) {
        if (chdir(currentpath) != 0) {
            return 1;
        }
        return 1;
    }
    u8ChangePath = 1;
    return 0;
}

int InstallFiles(const char* command)
{
    return system(command) == 0 ? 0 : 1;
}

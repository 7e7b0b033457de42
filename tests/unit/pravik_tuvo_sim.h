// Pravik's side of the sandboxed driver and adapter tests: the package directory,
// the debug log of one run and the driver module's process-wide state. The
// sandbox's scenario and journal helpers come from host_sandbox.h.
#pragma once

#include "host_sandbox.h"
#include "pravik.h"
#include "tuvoda.h"
#include "utility.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tuvosim
{
using namespace hostsim;

// The package directory of the tests, inside the sandbox's overlay of /opt.
const char* const PKG = "/opt/pkg";

// Fills the package directory with the package's files and works in it, as the
// update package's programs do.
inline void enterPackage()
{
    ASSERT_EQ(run(std::string("mkdir -p ") + PKG), 0);
    std::string files = env("SIM_BUILD") + "/sim/package";
    ASSERT_TRUE(exists(files)) << files;
    ASSERT_EQ(run("cp -a " + files + "/. " + PKG + "/"), 0);
    ASSERT_EQ(chdir(PKG), 0);
}

// Pravik's debug log, written to a file of the sandbox's /tmp.
class DebugLog
{
  public:
    DebugLog() : path_("/tmp/pravik_tuvo_debug.log")
    {
        writeFile(path_, "");
        SetDebuglogging(path_.c_str(), 1);
    }
    ~DebugLog()
    {
        SetDebuglogging("", 0);
    }
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;
    // Whether a line carries exactly this message after its time stamp.
    bool has(const std::string& message) const
    {
        return readFile(path_).find(" :: " + message + "\n") != std::string::npos;
    }
    std::string text() const
    {
        return readFile(path_);
    }

  private:
    std::string path_;
};

// The process-wide state of the driver module as at program start.
inline void resetDriverState()
{
    if (hLib != nullptr)
        FreeLibrary(hLib);
    hLib = nullptr;
    bUsingTUVO63 = 1;
    bUsingTUVO50 = 1;
    bIsTUVOAlreadyInstalled = 0;
    bFreshInstall = 0;
    bTUVOServiceStarted = 0;
    bUpdateSuccess = 0;
    bBIOSVerify = 0;
    bUnloadTUVOAfterReboot = 0;
    gpkgVersion[0] = '\0';
    Tarn = -1;
}

// The file that an entry point of the loaded BIOS-access library comes from.
inline std::string libraryOf(void* handle, const char* entryName)
{
    void* address = handle ? dlsym(handle, entryName) : nullptr;
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

inline int generation()
{
    return bUsingTUVO63 ? 63 : (bUsingTUVO50 ? 50 : 40);
}

} // namespace tuvosim

// Helpers of the sandboxed driver and adapter tests: the scenario, the journal,
// the package directory and the debug log of one run.
#pragma once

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

// The package directory of the tests, inside the sandbox's overlay of /opt.
const char* const PKG = "/opt/pkg";

inline std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline int run(const std::string& command)
{
    return std::system(command.c_str());
}

// Replaces the scenario; the stand-ins read it again on every call.
inline void setScenario(const std::string& text)
{
    writeFile(env("SIM_STATE") + "/scenario", text);
}

// The journal lines written after construction, without their clock stamps.
class Journal
{
  public:
    Journal() : mark_(readFile(env("SIM_STATE") + "/journal").size()) {}
    std::vector<std::string> lines() const
    {
        std::string all = readFile(env("SIM_STATE") + "/journal");
        std::istringstream in(all.substr(mark_ < all.size() ? mark_ : all.size()));
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            size_t blank = line.find(' ');
            out.push_back(line.rfind("t=", 0) == 0 && blank != std::string::npos ? line.substr(blank + 1) : line);
        }
        return out;
    }
    // Lines that contain the text.
    std::vector<std::string> with(const std::string& text) const
    {
        std::vector<std::string> out;
        for (const std::string& l : lines())
            if (l.find(text) != std::string::npos)
                out.push_back(l);
        return out;
    }
    bool has(const std::string& text) const
    {
        return !with(text).empty();
    }
    // Index of the first line with the text, or -1.
    int index(const std::string& text) const
    {
        std::vector<std::string> all = lines();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].find(text) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }
    std::string dump() const
    {
        std::string out;
        for (const std::string& l : lines())
            out += l + "\n";
        return out;
    }

  private:
    size_t mark_;
};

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

// Helpers of the tests that run inside sim/host/sandbox: the simulated server's
// state directory (scenario, journal, fast-clock ledger), the host as a run left
// it, and the package files a run needs in its working directory.
#pragma once

#include <dlfcn.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hostsim
{

inline std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

inline std::string state()
{
    return env("SIM_STATE");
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

// Whether the name is there (a dangling link counts).
inline bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline int run(const std::string& command)
{
    return std::system(command.c_str());
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

inline std::vector<std::string> journal()
{
    return lines(readFile(state() + "/journal"));
}

// The journal lines written after construction, without their clock stamps.
class Journal
{
  public:
    Journal() : mark_(readFile(state() + "/journal").size()) {}
    std::vector<std::string> lines() const
    {
        std::string all = readFile(state() + "/journal");
        std::vector<std::string> out;
        for (const std::string& line : hostsim::lines(all.substr(mark_ < all.size() ? mark_ : all.size()))) {
            size_t blank = line.find(' ');
            out.push_back(line.rfind("t=", 0) == 0 && blank != std::string::npos ? line.substr(blank + 1) : line);
        }
        return out;
    }
    // Lines that contain the text.
    std::vector<std::string> with(const std::string& text) const
    {
        std::vector<std::string> out;
        for (const std::string& l : lines()) {
            if (l.find(text) != std::string::npos) {
                out.push_back(l);
            }
        }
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
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].find(text) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    std::string dump() const
    {
        std::string out;
        for (const std::string& l : lines()) {
            out += l + "\n";
        }
        return out;
    }

  private:
    size_t mark_;
};

inline double clock()
{
    return atof(readFile(state() + "/clock").c_str());
}

// The value of one word "key=value" of a journal line.
inline std::string field(const std::string& line, const std::string& key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) {
        return "";
    }
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

// Request bytes (hex) of the storage command 0xA2 sent since journal line `from`.
inline std::vector<std::string> storageRequests(size_t from)
{
    std::vector<std::string> out;
    std::vector<std::string> all = journal();
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].find(" ipmi VNTIPMCommand ") == std::string::npos) {
            continue;
        }
        std::string req = field(all[i], "req");
        if (req.compare(0, 4, "c0a2") == 0) {
            out.push_back(req);
        }
    }
    return out;
}

// The storage sub-commands of those requests, in order.
inline std::vector<std::string> subCommands(size_t from)
{
    std::vector<std::string> out;
    for (const std::string& req : storageRequests(from)) {
        out.push_back(req.substr(4, 2));
    }
    return out;
}

inline std::vector<std::string> requestsOf(size_t from, const std::string& sub)
{
    std::vector<std::string> out;
    for (const std::string& req : storageRequests(from)) {
        if (req.substr(4, 2) == sub) {
            out.push_back(req);
        }
    }
    return out;
}

// Journal lines of one host tool stand-in since line `from`.
inline std::vector<std::string> toolCalls(size_t from, const std::string& name)
{
    std::vector<std::string> out;
    std::vector<std::string> all = journal();
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].find(" tool " + name + " ") != std::string::npos ||
            all[i].find(" tool " + name + " ->") != std::string::npos) {
            out.push_back(all[i]);
        }
    }
    return out;
}

// Replaces the scenario; the stand-ins read it again on every call.
inline void replaceScenario(const std::string& text)
{
    writeFile(state() + "/scenario", text);
}

// The scenario the sandbox started with, plus lines for one case.
inline void setScenario(const std::string& extra)
{
    static std::string base = readFile(state() + "/scenario");
    writeFile(state() + "/scenario", base + "\n" + extra + "\n");
    // "mount.fail <n>" counts from the scenario's change: forget the mounts failed so far.
    unlink((state() + "/mount.failed").c_str());
}

inline std::string hostProfile()
{
    std::string profile = "rhel5";
    for (const std::string& line : lines(readFile(state() + "/scenario"))) {
        if (line.compare(0, 5, "host ") == 0) {
            profile = line.substr(5);
        }
    }
    return profile;
}

// Mount points under /tmp with their options, from this process's mount table.
struct Mount {
    std::string path;
    std::string options;
};

// The sandbox's own binds of the checkout, build and state directories, which lie
// under /tmp when the checkout does.
inline bool sharedBySandbox(const std::string& point)
{
    const char* shared = std::getenv("SIM_SHARED_DIRS");
    std::istringstream dirs(shared != nullptr ? shared : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && (point == dir || point.compare(0, dir.size() + 1, dir + "/") == 0)) {
            return true;
        }
    }
    return false;
}

// From mountinfo, or from /proc/mounts on the older hosts' kernels that lack it.
inline std::vector<Mount> mountsUnderTmp()
{
    std::vector<Mount> out;
    bool info = exists("/proc/self/mountinfo");
    for (const std::string& line : lines(readFile(info ? "/proc/self/mountinfo" : "/proc/mounts"))) {
        std::istringstream in(line);
        std::string id, parent, dev, root, point, options;
        if (info) {
            in >> id >> parent >> dev >> root >> point >> options;
        } else {
            in >> dev >> point >> root >> options;
        }
        if (point.compare(0, 5, "/tmp/") == 0 && !sharedBySandbox(point)) {
            out.push_back({point, options});
        }
    }
    return out;
}

inline bool mountedRo(const std::string& path, bool& found)
{
    found = false;
    bool ro = false;
    for (const Mount& m : mountsUnderTmp()) {
        if (m.path == path) {
            found = true;
            ro = ("," + m.options + ",").find(",ro,") != std::string::npos;
        }
    }
    return ro;
}

inline std::vector<std::string> devLinks()
{
    std::vector<std::string> out;
    glob_t g;
    if (glob("/dev/secvexupd-*", 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            out.push_back(g.gl_pathv[i]);
        }
    }
    globfree(&g);
    return out;
}

inline std::string halState()
{
    std::string s = readFile(state() + "/hal");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s.empty() ? "absent" : s;
}

const char* const PolicyFiles[] = {
    "/usr/share/hal/fdi/95userpolicy/10-ignore-secupd-rhel4.fdi",
    "/usr/share/hal/fdi/policy/20thirdparty/10-ignore-secupd.fdi",
    "/etc/udev/rules.d/98-secupdusb.rules",
};

// What every run leaves behind, failures included.
inline void expectHostClean(const std::string& halAsFound)
{
    for (const Mount& m : mountsUnderTmp()) {
        ADD_FAILURE() << "still mounted: " << m.path;
    }
    EXPECT_TRUE(devLinks().empty());
    for (const char* policy : PolicyFiles) {
        EXPECT_FALSE(exists(policy)) << policy;
    }
    EXPECT_EQ(halState(), halAsFound);
    // every response block of the IPMI library freed exactly once
    const char* build = std::getenv("SIM_BUILD");
    ASSERT_NE(build, nullptr);
    std::string problems;
    if (FILE* p = popen((std::string(build) + "/sim/bin/simctl blocks").c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p) != nullptr) {
            problems += buf;
        }
        EXPECT_EQ(pclose(p), 0);
    }
    EXPECT_EQ(problems, "");
}

// The stand-in IPMI library where the host keeps it, when the sandbox did not
// install one.
inline void ensureIpmiLibrary()
{
    void* handle = dlopen("libvntipm.so.5", RTLD_NOW);
    if (handle != nullptr) {
        dlclose(handle);
        return;
    }
    const char* build = getenv("SIM_BUILD");
    ASSERT_NE(build, nullptr);
    std::string command = std::string("cp ") + build + "/sim/lib/libvntipm.so.5 /usr/local/lib/";
    ASSERT_EQ(system(command.c_str()), 0);
}

// A package directory as the programs run in: policy files and the log marker.
inline void enterPackageDir(const std::string& dir)
{
    std::string command = "rm -rf " + dir + " && mkdir -p " + dir;
    ASSERT_EQ(system(command.c_str()), 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    writeFile("qirmdebuglog", "");
    writeFile("10-ignore-secupd-rhel4.fdi", "<deviceinfo version=\"0.2\"/>\n");
    writeFile("10-ignore-secupd.fdi", "<deviceinfo version=\"0.2\"/>\n");
    writeFile("98-secupdusb.rules", "KERNEL==\"sd*\", ENV{ID_FS_LABEL}==\"SECUPD\", OPTIONS+=\"ignore_device\"\n");
}

// The policy directories of an installed HAL and udev.
inline void makePolicyDirs()
{
    ASSERT_EQ(system("mkdir -p /usr/share/hal/fdi/95userpolicy /usr/share/hal/fdi/policy/20thirdparty "
                     "/etc/udev/rules.d"),
              0);
}

// The host as a library run finds it, working in the package directory `dir`.
// Call it through ASSERT_NO_FATAL_FAILURE.
inline void prepareLibraryRun(const std::string& dir)
{
    ASSERT_FALSE(state().empty()) << "runs inside sim/host/sandbox only";
    ensureIpmiLibrary();
    makePolicyDirs();
    enterPackageDir(dir);
}

// Messages of the library debug log in the current directory.
inline std::vector<std::string> logMessages()
{
    std::vector<std::string> out;
    for (const std::string& line : lines(readFile("QIRM_DBG.log"))) {
        size_t first = line.find(':');
        size_t second = first == std::string::npos ? first : line.find(": ", first + 1);
        out.push_back(second == std::string::npos ? line : line.substr(second + 2));
    }
    return out;
}

inline size_t logCount(const std::string& message)
{
    size_t n = 0;
    for (const std::string& m : logMessages()) {
        n += m == message ? 1 : 0;
    }
    return n;
}

} // namespace hostsim

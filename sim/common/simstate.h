// Shared pieces of the stand-ins: the run's state directory, the scenario with
// its validation, the journal, the fast clock's ledger and a locked key-value
// store for the controller's state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace sim
{

// Decimal text of a number. The stand-in libraries use this instead of
// std::to_string, whose digit table is a GNU-unique symbol: it would keep a
// library loaded after dlclose, so an uninstalled library would still load.
template <typename T> std::string num(T value)
{
    static_assert(std::is_arithmetic<T>::value, "numbers only");
    char text[48];
    if constexpr (std::is_floating_point<T>::value)
        std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    else if constexpr (std::is_signed<T>::value)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    else
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    return text;
}

// $SIM_STATE, or empty text when it is not set.
std::string stateDir();

// Seconds slept so far according to $SIM_STATE/clock; 0 when the file is missing.
long clockNow();

// Appends "t=<clock> <line>\n" to $SIM_STATE/journal in one write (O_APPEND), so
// lines of several processes interleave whole.
void journal(const std::string& line);

std::string hex(const uint8_t* bytes, size_t count);

// Reads a whole file; nullopt when it cannot be opened.
std::optional<std::string> readFile(const std::string& path);
// Writes a whole file (replacing it); false on failure.
bool writeFile(const std::string& path, const std::string& content);
bool makeDirs(const std::string& path);
// Removes a file or a directory tree; true when nothing is left.
bool removeTree(const std::string& path);

// One fault rule: `fault <request> <occurrence> <action> [args]`.
struct FaultRule {
    std::string request;  // normalised: "A2:05", "AD", "APP:24", "sysinfo", "bios:VNTBASSMBIOSCommand:20", ...
    unsigned occurrence;  // from 1; 0 with every = true for "*"
    bool orLater = false; // "n+"
    bool every = false;   // "*"
    std::string action;   // undelivered status cc pending pending-forever missing fail
    long long arg1 = 0;   // status / cc / pending polls
    long long arg2 = 0;   // pending final status
    int line = 0;

    bool matches(unsigned count) const
    {
        return every || count == occurrence || (orLater && count >= occurrence);
    }
};

struct Partition {
    unsigned number;
    std::string label;
    unsigned sizeMiB; // 0 when not given
};

struct Scenario {
    // Host
    std::string host = "rhel5";
    std::string hal = "running";
    std::string usbarbitrator = "stopped";
    // Libraries and package scripts
    std::string tuvoInstalled = "none";
    int tuvoInstallStatus = 0;
    std::string tuvoInstallGen = "50";
    int tuvoUninstall = 0;
    int tuvoService = 0;
    std::string ipmiInstalled = "system";
    int ipmiInstall = 0;
    int ipmiUninstall = 0;
    int restoreInstall = 0;
    std::string biosverify = "present";
    // BIOS access
    std::string biosVersion = "A07";
    int biosApiMajor = 5;
    int biosApiMinor = 0;
    unsigned biosCapable = 1;
    std::vector<uint8_t> biosSmbiosD0;
    unsigned biosMaxStruct = 64;
    // Controller
    unsigned kestraGeneration = 16;
    unsigned vexilKind = 0;
    unsigned vexilAccess = 0;
    std::vector<Partition> partitions;
    std::string deviceDiscovery = "blkid";
    unsigned mountFail = 0;
    unsigned coldresetRefuse = 0;
    unsigned psuCount = 2;
    uint32_t psuVersion = 0x00010203;
    std::string psuText = "PSU-A01";
    unsigned monolithic = 0;
    int depcheckMajor = 2;
    int depcheckMinor = 20;
    unsigned dropboxMaxMiB = 2048;    // largest drop box the storage can hold
    std::vector<std::string> corrupt; // partition paths whose copies arrive altered
    std::string kestraOutput = "present";
    bool depcheckPass = true;
    std::string depcheckReply = "<DependencyCheck><status>1</status><Message>Controller firmware 1.30 or later is "
                                "required</Message></DependencyCheck>";
    std::vector<FaultRule> faults;

    const Partition* partitionByNumber(unsigned number) const;
    // First rule for the request kind whose occurrence matches `count`; null when none.
    const FaultRule* fault(const std::string& request, unsigned count) const;
    // Entry point named by a `missing` rule for one of the given entries, or empty.
    std::string missingEntry(const std::vector<std::string>& entries) const;
};

struct ScenarioError {
    int line;
    std::string reason;
    std::string text() const; // "<line>: <reason>"
};

// Parses scenario text. On the first error returns false and fills `error`.
bool parseScenario(const std::string& text, Scenario& out, ScenarioError& error);

// Loads $SIM_STATE/scenario (a missing file gives the defaults). On an error it
// journals "scenario-error <line>: <reason>" and returns false.
bool loadScenario(Scenario& out);

// The controller's state: key=value lines in $SIM_STATE/controller/state, read
// and written under an exclusive flock on $SIM_STATE/controller/lock, held for
// the lifetime of the object.
class ControllerState
{
  public:
    ControllerState();
    ~ControllerState(); // writes back when changed
    ControllerState(const ControllerState&) = delete;
    ControllerState& operator=(const ControllerState&) = delete;

    bool ok() const
    {
        return lockFd >= 0;
    }
    std::string get(const std::string& key, const std::string& fallback = "") const;
    long getNum(const std::string& key, long fallback = 0) const;
    void set(const std::string& key, const std::string& value);
    void setNum(const std::string& key, long value);
    void erase(const std::string& key);
    // Counts one more request of a kind and returns the new count.
    unsigned count(const std::string& kind);

    std::string dir() const
    {
        return controllerDir;
    }

  private:
    std::string controllerDir;
    int lockFd = -1;
    bool dirty = false;
    std::map<std::string, std::string> values;
};

} // namespace sim

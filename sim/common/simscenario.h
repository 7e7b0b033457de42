// The scenario of a run: what the host, the libraries and the controller are
// like, and the faults they show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim
{

// One fault rule: `fault <request> <occurrence> <action> [args]`.
struct FaultRule {
    // normalised: "A2:05", "AD", "APP:24", "sysinfo", "bios:VNTBASSMBIOSCommand:20", "op:dirmove", ...
    std::string request;
    unsigned occurrence;  // from 1; 0 with every = true for "*"
    bool orLater = false; // "n+"
    bool every = false;   // "*"
    std::string action;   // undelivered lost status cc pending pending-forever missing fail
    long long arg1 = 0;   // status / cc / pending polls
    long long arg2 = 0;   // pending final status
    bool inWait = false;  // a `signal ... wait` rule: sent while the caller waits for the answer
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
    std::string kernelOpath = "native";   // read by the sandbox, which preloads the older kernel's shim
    std::string kernelCloexec = "native"; // the same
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
    unsigned dropboxMaxMiB = 2048;           // largest drop box the storage can hold
    unsigned dropboxNumber = 0;              // dropbox.number: the number every drop box takes ...
    bool dropboxNumberGiven = false;         // ... when given; else the lowest that no other client holds
    std::vector<Partition> dynamicOthers;    // dynamic partitions that another client made (label: the name)
    std::vector<std::string> corrupt;        // partition paths whose copies arrive altered
    std::vector<std::string> corruptPayload; // ... altered past a BIOS image's header only
    std::string kestraOutput = "present";
    bool depcheckPass = true;
    std::string depcheckReply = "<DependencyCheck><status>1</status><Message>Controller firmware 1.30 or later is "
                                "required</Message></DependencyCheck>";
    bool answerSet = false; // kestra.answer: the answer file of every query holds exactly `answer`
    std::string answer;
    std::string ferrovan = "sysid"; // Ferrovan's report: sysid, first, noline, silent or absent
    std::string ferrovanID = "0235";
    std::string dos2unix = "absent"; // the host's /usr/bin/dos2unix
    std::vector<FaultRule> faults;
    std::vector<FaultRule> signals; // `signal` rules: action "signal", arg1 the signal number

    const Partition* partitionByNumber(unsigned number) const;
    const Partition* dynamicOtherByNumber(unsigned number) const;
    // The dynamic-partition number of a drop box the storage creates.
    unsigned dropBoxNumber() const;
    // First rule for the request kind whose occurrence matches `count`; null when none.
    const FaultRule* fault(const std::string& request, unsigned count) const;
    // Signal of the last `signal` rule for the request kind whose occurrence matches `count`, of the rules sent
    // while the caller waits for the answer (inWait) or of those sent once it is answered; 0 when none.
    int signalFor(const std::string& request, unsigned count, bool inWait) const;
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

// A key's value as the shell stand-ins read it ("simctl get"); false for a key
// they do not read.
bool scenarioValue(const Scenario& s, const std::string& key, std::string& out);

// Loads $SIM_STATE/scenario (a missing file gives the defaults). On an error it
// journals "scenario-error <line>: <reason>" and returns false.
bool loadScenario(Scenario& out);

} // namespace sim

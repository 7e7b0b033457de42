// Scenario and journal access for the stand-ins written in shell, so that they
// read the scenario by the same rules as the libraries.
#include "simstate.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef SIM_LIB_DIR
#error "SIM_LIB_DIR must name the built stand-in libraries"
#endif

namespace
{

int usage()
{
    std::fprintf(stderr,
                 "usage: simctl check [<file>] | get <key> | journal <words...> | libsrc <file> | clock | blocks | "
                 "bios | hangup <tool> <pid>\n");
    return 64;
}

bool value(const sim::Scenario& s, const std::string& key, std::string& out)
{
    if (key != "partitions")
        return sim::scenarioValue(s, key, out);
    // one line per static partition: <number> <label> <size MiB>
    out.clear();
    for (const auto& p : s.partitions)
        out += (out.empty() ? "" : "\n") + std::to_string(p.number) + " " + p.label + " " + std::to_string(p.sizeMiB);
    return true;
}

// Entry points of each library file, for the variants.
std::vector<std::string> entriesOf(const std::string& file)
{
    if (file == "libvntipm.so.5" || file == "libvntipm32.so" || file == "libvntipm.so")
        return {"VNTIPMCommand",
                "VNTIPMGetSystemInfoParameter",
                "VNTIPMIFreeGeneric",
                "VNTIPMOEMVexilBeginSecureUpdate",
                "VNTIPMOEMVexilProcessSecureUpdate",
                "VNTIPMOEMVexilEndSecureUpdate"};
    if (file == "libvntapi32.so")
        return {"ZEPOpen", "ZEPClose", "ZEPBIOSVersion", "ZEPAPIVersion", "ZEPSMBIOSCommand"};
    if (file == "libvntbas32.so" || file == "libvntbas.so")
        return {"VNTBASBIOSVersion", "VNTBASAPIVersion", "VNTBASSMBIOSCommand"};
    return {};
}

// The process group of a process and the name of the process that leads it,
// from /proc; 0 and empty when they cannot be read.
long processGroup(const std::string& pid)
{
    auto stat = sim::readFile("/proc/" + pid + "/stat");
    if (!stat)
        return 0;
    // <pid> (<comm>) <state> <ppid> <pgrp> ...: the name may hold blanks and parentheses
    auto close = stat->rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    long ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    return group;
}

std::string processName(long pid)
{
    auto comm = sim::readFile("/proc/" + std::to_string(pid) + "/comm");
    return comm ? comm->substr(0, comm->find('\n')) : std::string();
}

// hangup <tool> <pid>: one more call of that stand-in. When a `signal tool:`
// rule matches it, journals the signal and prints "<HUP|TERM> <process group>"
// for the stand-in to send. Only a group that Pravik or Quorvex leads gets it
// (a test starts the program in a group of its own): the sandbox and the test
// that started it share their group with a program started plainly.
int hangup(const sim::Scenario& s, const std::string& tool, const std::string& pid)
{
    const std::string kind = "tool:" + tool;
    bool named = false;
    for (const auto& rule : s.signals)
        named = named || rule.request == kind;
    if (!named)
        return 0;
    unsigned n = 0;
    {
        sim::ControllerState state;
        if (!state.ok())
            return 1;
        n = state.count(kind);
    }
    const sim::FaultRule* match = nullptr;
    for (const auto& rule : s.signals)
        if (match == nullptr && rule.request == kind && rule.matches(n))
            match = &rule;
    if (match == nullptr)
        return 0;
    const std::string name = match->arg1 == SIGHUP ? "HUP" : "TERM";
    long group = processGroup(pid);
    std::string leader = group > 0 ? processName(group) : "";
    if (leader != "Pravik" && leader != "Quorvex") {
        sim::journal("tool " + tool + " signal " + name + " refused: process group " + std::to_string(group) +
                     " is led by " + (leader.empty() ? "no process" : leader) + ", not by Pravik or Quorvex");
        return 0;
    }
    sim::journal("tool " + tool + " signal " + name + " pgid=" + std::to_string(group));
    std::printf("%s %ld\n", name.c_str(), group);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "journal") {
        std::string line;
        for (int i = 2; i < argc; ++i)
            line += (i > 2 ? " " : "") + std::string(argv[i]);
        sim::journal(line);
        return 0;
    }
    if (cmd == "clock") {
        std::printf("%ld\n", sim::clockNow());
        return 0;
    }
    if (cmd == "blocks") {
        // The response blocks' ledger: one line a fault, none when all is well.
        for (const auto& problem : sim::blockProblems())
            std::printf("%s\n", problem.c_str());
        return 0;
    }
    if (cmd == "check" && argc == 3) {
        // A scenario file of its own, checked before a run: error to stderr only.
        auto text = sim::readFile(argv[2]);
        if (!text) {
            std::fprintf(stderr, "cannot read %s\n", argv[2]);
            return 2;
        }
        sim::Scenario scratch;
        sim::ScenarioError error;
        if (!sim::parseScenario(*text, scratch, error)) {
            std::fprintf(stderr, "%s\n", error.text().c_str());
            return 1;
        }
        return 0;
    }
    sim::Scenario s;
    if (!sim::loadScenario(s)) {
        std::fprintf(stderr, "simctl: scenario error (see the journal)\n");
        return 2;
    }
    if (cmd == "check")
        return 0;
    if (cmd == "get" && argc == 3) {
        std::string out;
        if (!value(s, argv[2], out)) {
            std::fprintf(stderr, "simctl: unknown key %s\n", argv[2]);
            return 3;
        }
        std::printf("%s\n", out.c_str());
        return 0;
    }
    if (cmd == "hangup" && argc == 4)
        return hangup(s, argv[2], argv[3]);
    if (cmd == "bios" && argc == 2) {
        // The version the BIOS reports now, as the BIOS-access stand-ins give it.
        std::printf("%s\n", sim::runningBiosVersion(s).c_str());
        return 0;
    }
    if (cmd == "libsrc" && argc == 3) {
        std::string file = argv[2];
        auto entries = entriesOf(file);
        if (entries.empty()) {
            std::fprintf(stderr, "simctl: no stand-in named %s\n", argv[2]);
            return 3;
        }
        std::string missing = s.missingEntry(entries);
        std::string path = std::string(SIM_LIB_DIR) + (missing.empty() ? "" : "/variants/no-" + missing) + "/" + file;
        std::printf("%s\n", path.c_str());
        return 0;
    }
    return usage();
}

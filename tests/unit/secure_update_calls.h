// The simulated controller's secure-update entry points as the journal shows
// them: their calls, a fault placed on the next one, and the response blocks
// they hand out, each of which must be given back exactly once.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host_sandbox.h"

namespace secupd
{

const char* const BEGIN = "VNTIPMOEMVexilBeginSecureUpdate";
const char* const PROCESS = "VNTIPMOEMVexilProcessSecureUpdate";
const char* const END = "VNTIPMOEMVexilEndSecureUpdate";

// Journal lines of one entry point since line `from`.
inline std::vector<std::string> calls(size_t from, const std::string& entry)
{
    std::vector<std::string> out;
    std::vector<std::string> all = hostsim::journal();
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].find(" ipmi " + entry + " ") != std::string::npos) {
            out.push_back(all[i]);
        }
    }
    return out;
}

// A fault rule for the next call of an entry point: the controller counts the
// calls it takes up over the whole run, not those it refused or could not answer.
inline std::string nextCall(const std::string& entry, const std::string& action)
{
    size_t counted = 0;
    for (const std::string& line : calls(0, entry)) {
        bool uncounted =
            line.find(" refused=") != std::string::npos || line.find("-> status=none") != std::string::npos;
        counted += uncounted ? 0 : 1;
    }
    return "fault " + entry + " " + std::to_string(counted + 1) + " " + action;
}

// Blocks handed out by the secure-update entries since `from`, against the
// frees journaled for them: every one freed exactly once, nothing else freed.
inline void expectBlocksFreedOnce(size_t from)
{
    std::map<std::string, int> handedOut;
    std::vector<std::string> all = hostsim::journal();
    for (size_t i = from; i < all.size(); ++i) {
        const std::string& line = all[i];
        if (line.find(" ipmi VNTIPMOEMVexil") != std::string::npos) {
            std::string block = hostsim::field(line, "block");
            if (block != "none") {
                handedOut[block] = 0;
            }
        }
    }
    for (size_t i = from; i < all.size(); ++i) {
        const std::string& line = all[i];
        if (line.find(" ipmi VNTIPMIFreeGeneric ") != std::string::npos) {
            EXPECT_NE(line.find(" ok"), std::string::npos) << line;
            std::string block = hostsim::field(line, "block");
            if (handedOut.count(block) != 0) {
                ++handedOut[block];
            }
        }
    }
    for (const auto& kv : handedOut) {
        EXPECT_EQ(kv.second, 1) << "block " << kv.first;
    }
}

} // namespace secupd

// The hotplug policy's copy and mode change as a closed terminal or a stray kill
// ends them: a command that a signal ended did not run to its end, so the policy
// counts as not installed and the daemon is not made to take it up. The sandbox
// installs no IPMI library, so construction stops at the binding and the test
// runs the install on its own for each host kind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host_sandbox.h"
#include "secureVexil.h"

namespace
{

const char* const KillerDir = "/root/qirmpolicy-bin";

class Policy : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(hostsim::state().empty()) << "runs inside sim/host/sandbox only";
        hostsim::makePolicyDirs();
        hostsim::enterPackageDir("/root/qirmpolicy");
        TUVOAlreadyInstalled = 1; // no package uninstall script to run
        path = hostsim::env("PATH");
    }
    void TearDown() override
    {
        setenv("PATH", path.c_str(), 1);
        for (const char* policy : hostsim::PolicyFiles) {
            unlink(policy);
        }
    }

    // The command of that name, first on the path, ends itself and the shell
    // that runs it with a TERM, as a signal to the process group would.
    void killed(const std::string& command)
    {
        ASSERT_EQ(system(("rm -rf " + std::string(KillerDir) + " && mkdir -p " + KillerDir).c_str()), 0);
        const std::string killer = std::string(KillerDir) + "/" + command;
        hostsim::writeFile(killer, "#!/bin/sh\nkill -TERM $PPID $$\n");
        ASSERT_EQ(chmod(killer.c_str(), 0755), 0);
        setenv("PATH", (std::string(KillerDir) + ":" + path).c_str(), 1);
    }

    std::string path;
};

TEST_F(Policy, ACopyOrModeChangeEndedByASignalFailsTheInstall)
{
    struct Case {
        const char* what;
        int32_t osType;
        const char* killed; // nullptr: nothing is killed
        const char* message;
        const char* takesItUp; // the stand-in that makes the daemon read the policy
        const char* policy;
    };
    const char* const Fdi = hostsim::PolicyFiles[1];
    const char* const Rule = hostsim::PolicyFiles[2];
    const Case cases[] = {
        {"HAL policy", REDHAT5, nullptr, "Udev and Hal successfully Installed", "tool haldaemon start", Fdi},
        {"HAL policy copy", REDHAT5, "cp", "CopyFile fdi file failed", nullptr, nullptr},
        {"HAL policy mode", REDHAT5, "chmod", "Change file permission to 755", nullptr, Fdi},
        {"udev rule", REDHAT6, nullptr, "Udev and Hal successfully Installed", "tool udevadm control", Rule},
        {"udev rule copy", REDHAT6, "cp", "CopyFile fdi file failed", nullptr, nullptr},
        {"udev rule mode", REDHAT6, "chmod", "Change file permission to 755", nullptr, Rule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("PATH", path.c_str(), 1);
        for (const char* policy : hostsim::PolicyFiles) {
            unlink(policy);
        }
        secureVexil object; // the binding fails: nothing is installed yet
        ASSERT_EQ(object.osType, -1);
        if (c.killed != nullptr) {
            ASSERT_NO_FATAL_FAILURE(killed(c.killed));
        }
        object.osType = c.osType;
        const hostsim::Journal journal;
        EXPECT_EQ(object.udevhalInstall(), c.killed == nullptr);
        EXPECT_EQ(hostsim::logCount(c.message), 1u);
        EXPECT_EQ(hostsim::logCount("Udev and Hal Installation failed"), c.killed == nullptr ? 0u : 1u);
        EXPECT_EQ(journal.has("tool haldaemon"), c.takesItUp != nullptr && c.osType == REDHAT5) << journal.dump();
        EXPECT_EQ(journal.has("tool udevadm"), c.takesItUp != nullptr && c.osType == REDHAT6) << journal.dump();
        if (c.takesItUp != nullptr) {
            EXPECT_TRUE(journal.has(c.takesItUp)) << journal.dump();
        }
        for (const char* policy : hostsim::PolicyFiles) {
            EXPECT_EQ(hostsim::exists(policy), c.policy != nullptr && std::string(policy) == c.policy) << policy;
        }
        // Nothing for the destructor to take away.
        object.osType = -1;
    }
}

} // namespace

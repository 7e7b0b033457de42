// The refusal of VMware ESX Server 3 hosts, read from the release file. Runs in
// the sandbox (host profile esx3), where /etc is an overlay.
#include "utility.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace
{

const char* const RELEASE = "/etc/vmware-release";

class OsRefusalTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (getenv("SIM_STATE") == nullptr)
            GTEST_SKIP() << "changes /etc: runs only in the sandbox";
    }
};

TEST_F(OsRefusalTest, OnlyEsxServer3IsRefused)
{
    EXPECT_EQ(CheckOSSupport(), 42);

    const char* const others[] = {"VMware ESX 4.0 (Kandinsky)", "vmware esx server 3", "VMware ESX Server 4",
                                  "VMware ESXi 5.0.0 build-469512"};
    for (const char* line : others) {
        std::ofstream(RELEASE) << line << "\n";
        EXPECT_EQ(CheckOSSupport(), 0) << line;
    }
    // Only the first line counts.
    std::ofstream(RELEASE) << "Release notes\nVMware ESX Server 3\n";
    EXPECT_EQ(CheckOSSupport(), 0);
    std::ofstream(RELEASE) << "VMware ESX Server 3 Update 5";
    EXPECT_EQ(CheckOSSupport(), 42);

    ASSERT_EQ(unlink(RELEASE), 0);
    EXPECT_EQ(CheckOSSupport(), 0);
}

} // namespace

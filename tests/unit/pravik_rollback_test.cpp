// Starting Quorvex from Pravik: the list file, the three command lines, the
// directory Quorvex runs in and the statuses handed back. A stand-in Quorvex
// in a temporary install directory records its arguments and directory.
#include "pravik.h"
#include "size_limit.h"
#include "temp_dir.h"
#include "tuvoda.h"
#include "utility.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// A file that cannot be opened gives an empty string, the same as an empty file, so the tests
// prove absence with access() instead.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Install and working directory are kept apart so that a test can tell where the list is written
// from where Quorvex runs. SetUp enters the working directory and logs there; exitWith picks the
// next status, run makes the call, and the files left behind are then compared.
class RollbackTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char here[PATH_MAX];
        ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
        // Must be taken before the chdir below, since TearDown returns here before the TempDir
        // members are destroyed.
        startDir = here;
        installDir = installTmp.dir();
        workDir = workTmp.dir();
        ASSERT_FALSE(installDir.empty());
        ASSERT_FALSE(workDir.empty());
        installStandIn(installDir);
        ASSERT_EQ(chdir(workDir.c_str()), 0);
        SetDebuglogging((workDir + "/debug.log").c_str(), 1);
    }
    void TearDown() override
    {
        SetDebuglogging("", 0);
        ASSERT_EQ(chdir(startDir.c_str()), 0);
    }
    void installStandIn(const std::string& dir)
    {
        std::ofstream(dir + "/Quorvex") << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << dir << "/argv'\npwd > '"
                                        << dir << "/cwd'\nexit $(cat '" << dir << "/status')\n";
        ASSERT_EQ(chmod((dir + "/Quorvex").c_str(), 0755), 0);
        exitWith(dir, 0);
    }
    void exitWith(const std::string& dir, int status)
    {
        std::ofstream(dir + "/status") << status << "\n";
    }
    int run(const char* image, uint8_t mode)
    {
        return updateRollbackRepository(image, (installDir + "/Pravik").c_str(), mode);
    }
    std::string logMessages() const
    {
        std::stringstream in(readFile(workDir + "/debug.log"));
        std::string line, all;
        while (std::getline(in, line)) {
            // Cuts what stands before the first separator, so "x :: Start" becomes "Start". A line
            // without a separator is kept whole, and empty lines survive.
            size_t at = line.find(" :: ");
            all += (at == std::string::npos ? line : line.substr(at + 4)) + "\n";
        }
        return all;
    }
    testfs::TempDir installTmp{"pravik_pkg"};
    testfs::TempDir workTmp{"pravik_cwd"};
    std::string startDir, installDir, workDir;
};

TEST_F(RollbackTest, RollbackModeWritesTheListAndRunsQuorvexInTheInstallDirectory)
{
    exitWith(installDir, 0);
    EXPECT_EQ(run("BIOS_A07.HDR", 0), 0);
    EXPECT_EQ(readFile(workDir + "/Quorvex.lst"), "BIOS_A07.HDR");
    EXPECT_EQ(readFile(installDir + "/argv"), installDir + "/Quorvex\nQuorvex.lst\n");
    EXPECT_EQ(readFile(installDir + "/cwd"), installDir + "\n");
    // The change to the install directory must not outlast the call, because the list is looked
    // for in the caller's directory.
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    EXPECT_EQ(std::string(here), workDir);

    // A second run replaces the list.
    exitWith(installDir, 33);
    // The second name is shorter on purpose: overwriting without truncating would leave
    // "b.hdrA07.HDR".
    EXPECT_EQ(run("b.hdr", 0), 33);
    EXPECT_EQ(readFile(workDir + "/Quorvex.lst"), "b.hdr");
}

TEST_F(RollbackTest, DependencyAndLogModesHandBackTheStatus)
{
    // A status above 127 shows that it is not narrowed to a signed byte, which would give -7.
    exitWith(installDir, 249);
    EXPECT_EQ(run("x.hdr", 1), 249);
    EXPECT_EQ(readFile(installDir + "/argv"), installDir + "/Quorvex\n--depCheck--\n");
    EXPECT_EQ(access((workDir + "/Quorvex.lst").c_str(), F_OK), -1);
    const std::string cmd = installDir + "/Quorvex --depCheck--";
    // The whole log is compared, so a missing, extra or reordered message fails too.
    EXPECT_EQ(logMessages(), "depedency check mode\npExecutablePath:\n" + installDir + "/Pravik\nszPath:\n" +
                                 installDir + "\n" + cmd + "\nvalue of rc is 249 for sCommand " + cmd +
                                 "\n\nVersion dependency check failed\n");

    exitWith(installDir, 5);
    EXPECT_EQ(run("x.hdr", 2), 5);
    EXPECT_EQ(readFile(installDir + "/argv"), installDir + "/Quorvex\n--WriteTobrin--\n159\n");
    exitWith(installDir, 0);
    EXPECT_EQ(run("x.hdr", 2), 0);
    EXPECT_NE(logMessages().find("WriteTobrin successful\n"), std::string::npos);
}

TEST_F(RollbackTest, NothingRunsForAnUnknownModeOrAnUncreatableList)
{
    EXPECT_EQ(run("x.hdr", 3), 0);
    EXPECT_EQ(access((installDir + "/argv").c_str(), F_OK), -1);

    // A directory under the list's name cannot be opened for writing even by root, unlike a file
    // with its write permission removed.
    ASSERT_EQ(mkdir((workDir + "/Quorvex.lst").c_str(), 0755), 0);
    EXPECT_EQ(run("x.hdr", 0), -1);
    EXPECT_EQ(access((installDir + "/argv").c_str(), F_OK), -1);
    EXPECT_NE(logMessages().find("Failed to create Quorvex lst file\n"), std::string::npos);
}

TEST_F(RollbackTest, AListNameHoldingSomethingElseIsNoListAndRunsNothing)
{
    const std::string list = workDir + "/Quorvex.lst";
    const std::string victim = workDir + "/victim";
    const struct {
        const char* what;
        std::function<int()> plant;
        mode_t kind;
    } cases[] = {
        {"a link", [&] { return symlink(victim.c_str(), list.c_str()); }, S_IFLNK},
        {"a dangling link", [&] { return symlink((victim + ".new").c_str(), list.c_str()); }, S_IFLNK},
        {"a FIFO", [&] { return mkfifo(list.c_str(), 0666); }, S_IFIFO},
    };
    alarm(60); // a wait on the FIFO is a failure, not a stuck run
    for (const auto& c : cases) {
        // Removes the name itself and not a link's target. Without it the next symlink or mkfifo
        // would fail because the name exists.
        unlink(list.c_str());
        std::ofstream(victim) << "root:secret\n";
        ASSERT_EQ(c.plant(), 0) << c.what;
        EXPECT_EQ(run("x.hdr", 0), -1) << c.what;
        EXPECT_EQ(access((installDir + "/argv").c_str(), F_OK), -1) << c.what;
        struct stat st;
        // lstat looks at the name itself, where stat would follow the links. The planted object
        // must still be there, neither replaced nor removed.
        ASSERT_EQ(lstat(list.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << c.what;
        EXPECT_EQ(readFile(victim), "root:secret\n") << c.what;
        // Opening a dangling link for creation would make its target, so the target must still be
        // missing.
        EXPECT_EQ(access((victim + ".new").c_str(), F_OK), -1) << c.what;
    }
    // A pending alarm would end the process during a later test.
    alarm(0);
    EXPECT_NE(logMessages().find("Attempting to update Rollback Repository\nFailed to create Quorvex lst file\n"),
              std::string::npos);
}

TEST_F(RollbackTest, AListNotWrittenWholeIsNoListAndRunsNothing)
{
    // A file-size limit below the list's length (and above the log's two lines),
    // with SIGXFSZ ignored, as the shell's "trap '' XFSZ; ulimit -f" gives.
    const std::string longName = std::string(1000, 'a') + ".hdr";
    // The second pass starts with a complete older list. It must be gone after the failure as
    // well, or its image name could pass for the current one.
    for (bool earlier : {false, true}) {
        unlink((workDir + "/Quorvex.lst").c_str());
        unlink((workDir + "/debug.log").c_str());
        if (earlier)
            std::ofstream(workDir + "/Quorvex.lst") << "old.hdr";
        int rc = 0;
        {
            // The name is 1004 bytes long, so it cannot fit under the limit. The block ends the
            // limit's lifetime before the checks, which is why rc is declared outside.
            testfs::SizeLimit limited(512);
            rc = run(longName.c_str(), 0);
        }

        EXPECT_EQ(rc, -1) << earlier;
        EXPECT_EQ(access((workDir + "/Quorvex.lst").c_str(), F_OK), -1) << earlier;
        EXPECT_EQ(access((installDir + "/argv").c_str(), F_OK), -1) << earlier;
        EXPECT_EQ(logMessages(), "Attempting to update Rollback Repository\nFailed to create Quorvex lst file\n");
    }
}

TEST_F(RollbackTest, MissingQuorvexOrBlankInTheInstallDirectoryFails)
{
    unlink((installDir + "/Quorvex").c_str());
    EXPECT_EQ(run("x.hdr", 1), 1);

    // A blank would split the program path: nothing is started.
    std::string blank = installDir + "/with blank";
    ASSERT_EQ(mkdir(blank.c_str(), 0755), 0);
    installStandIn(blank);
    EXPECT_EQ(updateRollbackRepository("x.hdr", (blank + "/Pravik").c_str(), 1), 3);
    EXPECT_EQ(access((blank + "/argv").c_str(), F_OK), -1);
}

TEST(SetBIOSUpdateSuccessTest, KeepsTheDriverUntilRebootOnlyWhenThisRunInstalledIt)
{
    for (uint8_t fresh : {0, 1}) {
        // Cleared on each pass, so a 1 seen afterwards was set by the call. The unload flag must
        // follow bFreshInstall: 0 gives 0, 1 gives 1.
        bUpdateSuccess = bBIOSVerify = bUnloadTUVOAfterReboot = 0;
        bFreshInstall = fresh;
        setBIOSUpdateSuccess();
        EXPECT_EQ(bUpdateSuccess, 1);
        EXPECT_EQ(bBIOSVerify, 1);
        EXPECT_EQ(bUnloadTUVOAfterReboot, fresh);
    }
    // These are globals shared with the other tests in the process.
    bFreshInstall = bUpdateSuccess = bBIOSVerify = bUnloadTUVOAfterReboot = 0;
}

TEST_F(RollbackTest, DependencyCheckLooksForTheScriptThenAnRpm)
{
    // Each step adds one file: neither gives 25, the script alone 26, both 0.
    EXPECT_EQ(DependencyCheck(installDir.c_str()), 25);
    std::ofstream(installDir + "/pellaminstall.sh") << "#!/bin/sh\n";
    EXPECT_EQ(DependencyCheck(installDir.c_str()), 26);
    // The content is no real package, so the name alone decides, and the upper-case extension must
    // be accepted.
    std::ofstream(installDir + "/tuvo-driver.RPM") << "x";
    EXPECT_EQ(DependencyCheck(installDir.c_str()), 0);
    EXPECT_NE(logMessages().find("Instrumentation driver tuvo-driver.RPM found\n"), std::string::npos);
}

} // namespace

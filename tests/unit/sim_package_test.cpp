// The update package's stand-in scripts, run inside the sandbox: their exit
// statuses come from the scenario, their effects land on the sandboxed host.
#include "simstate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Works on real system paths such as /opt and /usr/local, so it belongs inside the sandbox.
// Installed files outlast a single test, which is why the tests undo their own installs.
class Package : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        state = std::getenv("SIM_STATE");
        ASSERT_FALSE(state.empty());
        pkg = "/tmp/simpkg";
        ASSERT_TRUE(sim::makeDirs(pkg));
        std::string files = std::string(TEST_SOURCE_DIR) + "/../sim/package/files";
        // Copies the contents of the directory anew for each test, so a script that one test
        // deletes or replaces is back for the next.
        ASSERT_EQ(std::system(("cp -a " + files + "/. " + pkg + "/").c_str()), 0);
        // The scripts are started as ./name and look for their companions in the current
        // directory.
        ASSERT_EQ(chdir(pkg.c_str()), 0);
    }

    void scenario(const std::string& text)
    {
        ASSERT_TRUE(sim::writeFile(state + "/scenario", text));
    }

    // Goes through a shell, so redirections and cd work, and a cd inside the command does not move
    // the test process. An end by a signal gives -1.
    static int run(const std::string& command)
    {
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static bool exists(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    std::string lastJournal() const
    {
        auto text = sim::readFile(state + "/journal");
        if (!text || text->empty())
            return {};
        std::string t = text->substr(0, text->size() - 1);
        // The final line end has been cut off, so the last one left precedes the last line. With a
        // single line rfind gives npos, and npos + 1 wraps to 0, which returns the whole text.
        return t.substr(t.rfind('\n') + 1);
    }

    std::string state, pkg;
};

TEST_F(Package, DriverInstallFollowsTheScenario)
{
    // The first number is the exit status, and the second decides where the files go: 63 leads to
    // /opt/zelk/krv here, 50 to /usr/local/lib in the steps below.
    scenario("tuvo.install 1 63\n");
    // Status 1 still installs the files, as the checks below show.
    EXPECT_EQ(run("./pellaminstall.sh install"), 1);
    EXPECT_EQ(lastJournal(), "t=0 tool pellaminstall.sh install -> 1");
    EXPECT_TRUE(exists("/opt/zelk/krv/lib/libvntbas.so"));
    EXPECT_TRUE(exists("/opt/zelk/krv/lib/libvntipm.so"));
    EXPECT_TRUE(exists("/opt/zelk/krv/etc/init.d/vornsetup"));
    EXPECT_EQ(run("cd /bin && ./sh /opt/zelk/krv/etc/init.d/vornsetup start"), 0);
    EXPECT_EQ(lastJournal(), "t=0 tool vornsetup start -> 0");

    scenario("tuvo.uninstall 5\n");
    EXPECT_EQ(run("./pellaminstall.sh uninstall"), 5);
    EXPECT_TRUE(exists("/opt/zelk/krv/lib/libvntbas.so")) << "a failed uninstall removes nothing";
    // With an empty scenario the script falls back to status 0 and really removes the files.
    scenario("");
    EXPECT_EQ(run("./pellaminstall.sh uninstall"), 0);
    EXPECT_FALSE(exists("/opt/zelk/krv/lib/libvntbas.so"));
    EXPECT_FALSE(exists("/opt/zelk/krv/lib/libvntipm.so"));
    EXPECT_FALSE(exists("/opt/zelk/krv/etc/init.d/vornsetup"));

    // statuses other than 0 and 1 install nothing
    scenario("tuvo.install 151 50\n");
    EXPECT_EQ(run("./pellaminstall.sh install"), 151);
    EXPECT_FALSE(exists("/usr/local/lib/libvntbas32.so"));
}

// A "missing" fault on a library entry makes the install script choose the variant built without
// that entry; the other library stays the ordinary one.
TEST_F(Package, InstallsTheVariantTheScenarioAsksFor)
{
    scenario("tuvo.install 0 50\nfault VNTBASSMBIOSCommand * missing\n");
    ASSERT_EQ(run("./pellaminstall.sh install"), 0);
    std::string variant = std::string(TEST_BUILD_DIR) + "/sim/lib/variants/no-VNTBASSMBIOSCommand/libvntbas32.so";
    EXPECT_EQ(sim::readFile("/usr/local/lib/libvntbas32.so"), sim::readFile(variant));
    EXPECT_EQ(sim::readFile("/usr/local/lib/libvntapi32.so"),
              sim::readFile(std::string(TEST_BUILD_DIR) + "/sim/lib/libvntapi32.so"));
    EXPECT_TRUE(exists("/etc/init.d/vornsetup"));
    scenario("");
    EXPECT_EQ(run("./pellaminstall.sh uninstall"), 0);
    EXPECT_FALSE(exists("/usr/local/lib/libvntbas32.so"));

    // an uninstall removes what its install added, not what was there before
    ASSERT_TRUE(sim::writeFile("/usr/local/lib/libvntapi32.so", "found"));
    scenario("tuvo.install 0 50\n");
    ASSERT_EQ(run("./pellaminstall.sh install"), 0);
    ASSERT_EQ(run("./pellaminstall.sh uninstall"), 0);
    EXPECT_TRUE(exists("/usr/local/lib/libvntapi32.so"));
    EXPECT_FALSE(exists("/usr/local/lib/libvntbas32.so"));
    // The uninstall rightly left this file, so the test has to remove it itself.
    std::remove("/usr/local/lib/libvntapi32.so");

    scenario("tuvo.install x\n");
    // An unreadable status is answered 125 before anything is installed, apart from the statuses a
    // scenario sets here.
    EXPECT_EQ(run("./pellaminstall.sh install 2>/dev/null"), 125);
    EXPECT_FALSE(exists("/usr/local/lib/libvntbas32.so"));
}

// The installer scripts take their statuses from separate scenario keys, ipmi.install and
// restore.install, and report 0 when the key is absent.
TEST_F(Package, IpmiInstallAndRestoreInstaller)
{
    scenario("ipmi.install 3\n");
    EXPECT_EQ(run("./krvpellaminstall.sh install"), 3);
    EXPECT_FALSE(exists("/opt/zelk/krv/lib/libvntipm.so.5"));
    scenario("");
    EXPECT_EQ(run("./krvpellaminstall.sh install"), 0);
    EXPECT_TRUE(exists("/opt/zelk/krv/lib/libvntipm.so.5"));
    EXPECT_EQ(run("./krvpellaminstall.sh uninstall"), 0);
    EXPECT_FALSE(exists("/opt/zelk/krv/lib/libvntipm.so.5"));

    // the installer needs the restore script in the current directory
    std::remove("hzm_krvbios_restore.sh");
    EXPECT_EQ(run("./hzm_installscript.sh > /dev/null 2>&1"), 1);
    // The installer asks only for the file's presence, so a script without commands will do.
    ASSERT_TRUE(sim::writeFile("hzm_krvbios_restore.sh", "#!/bin/sh\n"));
    EXPECT_EQ(run("./hzm_installscript.sh"), 0);
    EXPECT_TRUE(exists("/etc/init.d/hzm_krvbios_restore.sh"));
    EXPECT_TRUE(exists("/etc/init.d/hzm_installscript.sh"));
    scenario("restore.install 4\n");
    // The scenario's status replaces the 0 of the run before, although the restore script is still
    // in place.
    EXPECT_EQ(run("./hzm_installscript.sh"), 4);

    // a bad scenario fails the script
    scenario("restore.install x\n");
    EXPECT_NE(run("./hzm_installscript.sh 2>/dev/null"), 0);
    EXPECT_EQ(lastJournal(), "t=0 scenario-error 1: bad exit status 'x'");
}

} // namespace

// The driver life cycle on a server without instrumentation libraries at start:
// install statuses, fresh install and uninstall of each generation, the restore
// script of every generation and case, and the watchdog stop without a library.
//
// A library once loaded stays mapped in the process (and answers to its name), so
// generation 63, whose probe would win every later probe, has a run of its own
// (TUVO_FRESH_63). Each test starts without what an earlier one's flash left.
#include "pravik_tuvo_sim.h"
#include "watchdog.h"

#include <cstring>

using namespace tuvosim;

namespace
{

const std::string BASE = "tuvo.installed none\nipmi.installed none\n";
const char* const REMOVAL50 = "rpm -e ostrel-tuvo.i386 > /dev/null 2>&1\n";
const char* const REMOVAL40 = "rpm -e zelktarvik-drivers\n";
const char* const EARLIER_SCRIPT = "/etc/init.d/hzm_krvbios_restore.sh";

class Fresh : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        enterPackage();
        // The driver's log directory, where the service-stop commands write.
        ASSERT_EQ(run("mkdir -p /var/log/zelk"), 0);
        // The verification program that a flash copies for the restore at reboot.
        ASSERT_EQ(run("rm -rf /etc/local/zelk"), 0);
        resetDriverState();
        replaceScenario(BASE);
    }
    void TearDown() override
    {
        // Leave no driver behind for the next test.
        replaceScenario(BASE);
        if (exists(env("SIM_STATE") + "/tuvo.files"))
            UninstallTUVO(PKG);
        resetDriverState();
    }
};

// Install, load and, for an update that did not flash, uninstall one generation.
void freshInstallCycle(int gen, const char* lib, const char* entry, const std::string& libFile)
{
    replaceScenario(BASE + "tuvo.install 0 " + std::to_string(gen) + "\n");
    DebugLog log;
    Journal j;
    ASSERT_EQ(InitializeTUVODA(PKG, 2), 0) << j.dump();
    EXPECT_TRUE(log.has("InitializeTUVODA: TUVO Driver not found. Hence Install the TUVO Driver."));
    EXPECT_TRUE(j.has("tool pellaminstall.sh install -> 0")) << j.dump();
    EXPECT_EQ(bIsTUVOAlreadyInstalled, 0);
    EXPECT_EQ(bFreshInstall, 1);
    EXPECT_EQ(bTUVOServiceStarted, 0); // status 0 starts no service
    EXPECT_EQ(generation(), gen);
    std::string loaded = libraryOf(hLib, entry);
    EXPECT_NE(loaded.find(lib), std::string::npos) << loaded;
    ASSERT_TRUE(exists(libFile));

    // An update that did not flash uninstalls what it installed.
    Journal k;
    EXPECT_EQ(UninitializeTUVODA(PKG, 2), 0);
    EXPECT_TRUE(log.has("BIOS Updates uninitialization of TUVO begins"));
    EXPECT_TRUE(log.has("Uninstallation command /opt/pkg/./pellaminstall.sh uninstall."));
    EXPECT_TRUE(k.has("tool pellaminstall.sh uninstall -> 0")) << k.dump();
    EXPECT_EQ(hLib, nullptr);
    EXPECT_FALSE(exists(libFile));
}

#ifndef TUVO_FRESH_63

// ---- restore script -----------------------------------------------------------

std::string expectedScript(const std::string& verifyWord, const char* removal)
{
    std::string s = "#!/bin/sh\n"
                    "# RedHat compatible coding starts\n"
                    "# chkconfig: 35 99 03\n"
                    "# description: BIOS Verification driver script\n"
                    "#\n"
                    "# SuSE compatible coding starts\n"
                    "### BEGIN INIT INFO\n"
                    "# Provides: hzm_myrestorescript.sh\n"
                    "# Should-Start: vornsetup\n"
                    "# Required-Start: $local_fs $remote_fs $syslog\n"
                    "# Required-Stop: $local_fs $remote_fs $syslog\n"
                    "# Default-Start: 3 5 \n"
                    "# Default-Stop:\n"
                    "# Description: BIOS Verification driver utility\n"
                    "### END INIT INFO\n"
                    "arg1=${1:-none}\n"
                    "logger -i -t hzm_krvbios_restore.sh startup: ${arg1}\n"
                    "[ \"${arg1}\" = \"stop\" ] && exit 0\n";
    s += "/etc/local/zelk/bios/biosverify.bin " + verifyWord + " /var/log/messages\n";
    s += "/bin/rm -fr /etc/local/zelk/bios\n";
    if (removal != nullptr)
        s += removal;
    s += "/bin/rm -rf /opt/zelk/krv\n"
         "/bin/rm -fr /etc/init.d/hzm_krvbios_restore.sh\n"
         "/bin/rm -fr /etc/init.d/hzm_installscript.sh\n";
    return s;
}

void setGeneration(int gen)
{
    bUsingTUVO63 = gen == 63;
    bUsingTUVO50 = gen == 50;
}

// As after a successful flash.
void flashed(int gen, bool freshInstall)
{
    setGeneration(gen);
    bFreshInstall = freshInstall;
    setBIOSUpdateSuccess();
}

struct ScriptCase {
    const char* what;
    int gen;
    bool freshInstall;
    const char* earlier; // content of an earlier installed script, or nullptr
    const char* removal; // the removal line expected, or nullptr
};

// The watchdog stop runs first, before any install can bring an IPMI library.
TEST_F(Fresh, AWatchdogStopWithoutIpmiLibraryStillStopsTheDataEngine)
{
    DebugLog log;
    Journal j;
    EXPECT_EQ(DisableWatchDogTimer(), -1);
    EXPECT_TRUE(j.has("tool check_stop_tarvik_service.sh")) << j.dump();
    EXPECT_FALSE(j.has("VNTIPMCommand")) << j.dump();
    EXPECT_TRUE(log.has("Start StopDataEngineService "));
    EXPECT_TRUE(log.has("END StopDataEngineService "));
    EXPECT_TRUE(log.has("LoadIPMILibrary :: VNTIPMMODULE2 "));
    EXPECT_TRUE(log.has("/opt/zelk/krv/lib/libvntipm.so.5 LoadIPMILibrary: dlopen(tuvoLib, RTLD_NOW) "));
    EXPECT_TRUE(log.has(" DisableWatchDogTimer : LoadIPMILibrary failed  "));
    EXPECT_FALSE(log.has("Start FreeIPMILibrary "));
}

TEST_F(Fresh, InstallStatusesMapToResults)
{
    const std::vector<std::pair<int, int>> cases = {{41, 32},  {151, 32}, {40, 33}, {42, 33}, {43, 33}, {150, 33},
                                                    {152, 33}, {153, 33}, {2, 4},   {3, 4},   {255, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        replaceScenario(BASE + "tuvo.install " + std::to_string(c.first) + "\n");
        DebugLog log;
        Journal j;
        EXPECT_EQ(InstallTUVO(PKG), c.second);
        EXPECT_TRUE(j.has("tool pellaminstall.sh install -> " + std::to_string(c.first))) << j.dump();
        EXPECT_TRUE(log.has("sCommand /opt/pkg/./pellaminstall.sh install\t")) << log.text();
        EXPECT_TRUE(log.has("value of res is " + std::to_string(c.first) +
                            " for sCommand /opt/pkg/./pellaminstall.sh install\n"));
        EXPECT_FALSE(j.has("vornsetup")) << j.dump();
    }
    // Already installed: nothing runs.
    bIsTUVOAlreadyInstalled = 1;
    Journal j;
    EXPECT_EQ(InstallTUVO(PKG), 0);
    EXPECT_FALSE(j.has("pellaminstall.sh")) << j.dump();
}

TEST_F(Fresh, ReadinessFailsWithoutAnyGeneration)
{
    // An installer that cannot be started counts as status 1: success, yet nothing is there.
    ASSERT_EQ(unlink("/opt/pkg/pellaminstall.sh"), 0);
    DebugLog log;
    Journal j;
    EXPECT_EQ(InitializeTUVODA(PKG, 1), 13);
    EXPECT_TRUE(log.has("InitializeTUVODA: Unable to get TUVO version."));
    EXPECT_TRUE(log.has("value of res is 1 for sCommand /opt/pkg/./pellaminstall.sh install\n"));
    EXPECT_EQ(bFreshInstall, 1);
    // The service start after status 1 takes the generation-40 command when nothing loads.
    EXPECT_TRUE(log.has("Command to start TUVO Service ./sh /etc/init.d/zelktarvikorq start ")) << log.text();
}

TEST_F(Fresh, RestoreScriptLineByLineForEachGenerationAndCase)
{
    const std::string carry50 = std::string("#!/bin/sh\n") + REMOVAL50 + "/bin/rm -rf /opt/zelk/krv\n";
    const std::string carry40 = std::string("#!/bin/sh\n") + REMOVAL40;
    const std::vector<ScriptCase> cases = {
        {"fresh 40", 40, true, nullptr, REMOVAL40},
        {"fresh 50", 50, true, nullptr, REMOVAL50},
        {"fresh 63 writes no removal", 63, true, nullptr, nullptr},
        {"pre-installed 40", 40, false, nullptr, nullptr},
        {"pre-installed 50", 50, false, nullptr, nullptr},
        {"pre-installed 63", 63, false, nullptr, nullptr},
        {"pre-installed 50, earlier script removes", 50, false, carry50.c_str(), REMOVAL50},
        {"pre-installed 40, earlier script removes (last line)", 40, false, carry40.c_str(), REMOVAL40},
        {"pre-installed 63, earlier script removes, still none", 63, false, carry40.c_str(), nullptr},
        {"pre-installed 50, earlier line of the other generation", 50, false, carry40.c_str(), nullptr},
        {"pre-installed 40, earlier line without line end", 40, false, "#!/bin/sh\nrpm -e zelktarvik-drivers", nullptr},
        {"pre-installed 40, earlier line with a trailing blank", 40, false, "rpm -e zelktarvik-drivers \n", nullptr},
        {"pre-installed 40, earlier line as the tail of a long line", 40, false, nullptr, nullptr},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.what);
        resetDriverState();
        std::strcpy(gpkgVersion, "A12");
        unlink(EARLIER_SCRIPT);
        unlink("/opt/pkg/hzm_krvbios_restore.sh");
        run("rm -rf /etc/local/zelk");
        if (c.earlier != nullptr)
            writeFile(EARLIER_SCRIPT, c.earlier);
        if (std::strstr(c.what, "long line") != nullptr)
            writeFile(EARLIER_SCRIPT, std::string(1023, 'x') + REMOVAL40); // read in two pieces
        flashed(c.gen, c.freshInstall);
        DebugLog log;
        Journal j;
        EXPECT_EQ(UninitializeTUVODA(PKG, 2), 0);
        EXPECT_EQ(readFile("/opt/pkg/hzm_krvbios_restore.sh"), expectedScript("A12", c.removal));
        EXPECT_EQ(readFile("/etc/local/zelk/bios/biosverify.bin"), readFile("/opt/pkg/biosverify.bin"));
        EXPECT_TRUE(log.has("BIOSVERIFY sCmd is ./mkdir -p /etc/local/zelk/bios \n")) << log.text();
        EXPECT_TRUE(log.has("BIOSVERIFY sCmd is ./cp /opt/pkg/biosverify.bin /etc/local/zelk/bios\n"));
        EXPECT_TRUE(j.has("tool hzm_installscript.sh -> 0")) << j.dump();
        EXPECT_FALSE(j.has("pellaminstall.sh")) << j.dump(); // the driver stays until the reboot
    }
    unlink(EARLIER_SCRIPT);
}

TEST_F(Fresh, RestoreScriptWritesAHostileVersionAsOneQuotedWord)
{
    const std::vector<std::pair<const char*, const char*>> versions = {
        {"1;rm -rf /", "'1;rm -rf /'"}, {"$(x)", "'$(x)'"}, {"a b", "'a b'"},
        {"A'1", "'A'\\''1'"},           {"", "''"},         {"3.14.159", "3.14.159"}};
    for (const auto& v : versions) {
        SCOPED_TRACE(v.first);
        resetDriverState();
        std::strcpy(gpkgVersion, v.first);
        flashed(50, false);
        EXPECT_EQ(UnloadTUVOAfterReboot(PKG), 0);
        EXPECT_EQ(readFile("/opt/pkg/hzm_krvbios_restore.sh"), expectedScript(v.second, nullptr));
    }
}

TEST_F(Fresh, RestoreScriptFailuresAreReported)
{
    // A missing verification program: the copy fails.
    resetDriverState();
    flashed(50, true);
    ASSERT_EQ(unlink("/opt/pkg/biosverify.bin"), 0);
    {
        DebugLog log;
        Journal j;
        EXPECT_EQ(UninitializeTUVODA(PKG, 2), 27);
        EXPECT_TRUE(log.has("Error: Exec_Cmd: ./cp /opt/pkg/biosverify.bin /etc/local/zelk/bios\n")) << log.text();
        EXPECT_FALSE(j.has("hzm_installscript.sh")) << j.dump();
        EXPECT_FALSE(j.has("pellaminstall.sh")) << j.dump();
    }
    enterPackage();

    // The installer fails.
    resetDriverState();
    flashed(40, false);
    replaceScenario(BASE + "restore.install 3\n");
    {
        DebugLog log;
        Journal j;
        EXPECT_EQ(UninitializeTUVODA(PKG, 2), 27);
        EXPECT_TRUE(j.has("tool hzm_installscript.sh -> 3")) << j.dump();
        EXPECT_TRUE(log.has("Error: Exec_Cmd: ./hzm_installscript.sh > /dev/null 2>&1\n")) << log.text();
    }
    replaceScenario(BASE);

    // The script cannot be created: something that is not a file holds its name.
    resetDriverState();
    flashed(63, true);
    unlink("/opt/pkg/hzm_krvbios_restore.sh");
    ASSERT_EQ(mkdir("/opt/pkg/hzm_krvbios_restore.sh", 0755), 0);
    {
        Journal j;
        EXPECT_EQ(UninitializeTUVODA(PKG, 2), 30);
        EXPECT_FALSE(j.has("hzm_installscript.sh")) << j.dump();
    }
    rmdir("/opt/pkg/hzm_krvbios_restore.sh");
}

// An install directory so long that the copy's line would be cut inside its
// destination: the copy is refused, not made to some other place.
TEST_F(Fresh, RestoreScriptRefusesACopyLineThatDoesNotFit)
{
    std::string dir = "/opt/pkglong";
    while (dir.size() + 201 < 995)
        dir += "/" + std::string(200, 'd');
    dir += "/" + std::string(995 - dir.size() - 1, 'e');
    ASSERT_EQ(dir.size(), 995u);
    ASSERT_EQ(run("mkdir -p '" + dir + "' && cp /opt/pkg/biosverify.bin '" + dir + "/'"), 0);
    // "./cp ", the directory and "/biosverify.bin " leave 7 characters: "/etc/lo".
    unlink("/etc/lo");
    run("rm -rf /etc/local/zelk");
    resetDriverState();
    flashed(50, false);
    {
        DebugLog log;
        Journal j;
        EXPECT_EQ(UnloadTUVOAfterReboot(dir.c_str()), 27);
        EXPECT_FALSE(exists("/etc/lo"));
        EXPECT_FALSE(exists("/etc/local/zelk/bios/biosverify.bin"));
        EXPECT_FALSE(j.has("hzm_installscript.sh")) << j.dump();
        EXPECT_NE(log.text().find(" :: Error: Exec_Cmd: ./cp /opt/pkglong/ddd"), std::string::npos) << log.text();
    }
    unlink("/etc/lo");
    run("rm -rf /opt/pkglong");
}

// The runners split at blanks: from "/opt/my pkg" the install, the uninstall and
// the copy of the verification program would start "/opt/my" or copy other files.
TEST_F(Fresh, AnInstallDirectoryWithABlankStartsNothing)
{
    const std::string dir = "/opt/my pkg";
    ASSERT_EQ(run("mkdir -p '" + dir + "' && cp /opt/pkg/pellaminstall.sh /opt/pkg/biosverify.bin '" + dir + "/' && " +
                  "printf '#!/bin/sh\\ntouch /opt/my.ran\\n' > /opt/my && chmod +x /opt/my"),
              0);
    replaceScenario(BASE + "tuvo.install 0 50\n");
    resetDriverState();
    {
        DebugLog log;
        Journal j;
        EXPECT_EQ(InstallTUVO(dir.c_str()), 4);
        EXPECT_EQ(UninstallTUVO(dir.c_str()), 5);
        flashed(50, false);
        EXPECT_EQ(UnloadTUVOAfterReboot(dir.c_str()), 27);
        EXPECT_FALSE(exists("/opt/my.ran"));
        EXPECT_FALSE(j.has("pellaminstall.sh")) << j.dump();
        EXPECT_FALSE(exists("/etc/local/zelk/bios/biosverify.bin"));
        EXPECT_TRUE(log.has("Install directory /opt/my pkg cannot be used to run the driver installer")) << log.text();
    }
    run("rm -rf '" + dir + "' /opt/my /opt/my.ran /etc/local/zelk");
}

TEST_F(Fresh, FreshInstallOfGeneration40IsUndoneAfterTheFlow)
{
    freshInstallCycle(40, "/libvntapi32.so", "ZEPOpen", "/usr/local/lib/libvntapi32.so");
}

TEST_F(Fresh, InstallStatusOneStartsTheServiceAndSucceeds)
{
    replaceScenario(BASE + "tuvo.install 1 50\n");
    DebugLog log;
    Journal j;
    EXPECT_EQ(InitializeTUVODA(PKG, 1), 0);
    EXPECT_EQ(bFreshInstall, 1);
    EXPECT_EQ(bTUVOServiceStarted, 1);
    EXPECT_EQ(generation(), 50);
    EXPECT_TRUE(log.has("Command to start TUVO Service ./sh /etc/init.d/vornsetup start ")) << log.text();
    EXPECT_GT(j.index("vornsetup start"), j.index("pellaminstall.sh install -> 1")) << j.dump();

    // The inventory's end stops the service this run started and uninstalls.
    Journal k;
    EXPECT_EQ(UninitializeTUVODA(PKG, 1), 0);
    EXPECT_GE(k.index("vornsetup stop"), 0) << k.dump();
    EXPECT_GT(k.index("pellaminstall.sh uninstall -> 0"), k.index("vornsetup stop")) << k.dump();
    EXPECT_EQ(bTUVOServiceStarted, 0);
    EXPECT_EQ(hLib, nullptr);
    EXPECT_FALSE(exists("/usr/local/lib/libvntbas32.so"));
}

TEST_F(Fresh, FreshInstallOfGeneration50IsUndoneAfterTheFlow)
{
    freshInstallCycle(50, "/libvntbas32.so", "VNTBASBIOSVersion", "/usr/local/lib/libvntbas32.so");
}

TEST_F(Fresh, FailedUninstallIsReportedAsFive)
{
    replaceScenario(BASE + "tuvo.install 0 50\n");
    ASSERT_EQ(InitializeTUVODA(PKG, 1), 0);
    replaceScenario(BASE + "tuvo.uninstall 9\n");
    DebugLog log;
    EXPECT_EQ(UninitializeTUVODA(PKG, 1), 5);
    EXPECT_TRUE(log.has("UninitializeTUVODA : ORBLIN Installed Instrumentation driver hence uninstallation required."));
    EXPECT_TRUE(log.has("UninitializeTUVODA : Uninstallation failed ."));
    EXPECT_TRUE(log.has("value of res is 9 for sCommand /opt/pkg/./pellaminstall.sh uninstall\n"));
}

#else

TEST_F(Fresh, ReadinessFailsWhenTheProbeLoadsButNoLibrary)
{
    // The generation-63 probe file alone: the generation is known but no BIOS-access library loads.
    ASSERT_EQ(run("mkdir -p /opt/zelk/krv/lib && cp " + env("SIM_BUILD") +
                  "/sim/lib/libvntipm.so /opt/zelk/krv/lib/libvntipm.so"),
              0);
    replaceScenario(BASE + "tuvo.install 2\n");
    DebugLog log;
    EXPECT_EQ(InitializeTUVODA(PKG, 1), 4); // the probe file alone is no installed driver
    ASSERT_EQ(unlink("/opt/pkg/pellaminstall.sh"), 0);
    resetDriverState();
    EXPECT_EQ(InitializeTUVODA(PKG, 1), 15);
    EXPECT_EQ(generation(), 63);
    EXPECT_TRUE(log.has("InitializeTUVODA: Unable to load TUVO API."));
    ASSERT_EQ(unlink("/opt/zelk/krv/lib/libvntipm.so"), 0);
}

TEST_F(Fresh, FreshInstallOfGeneration63IsUndoneAfterTheFlow)
{
    freshInstallCycle(63, "/opt/zelk/krv/lib/libvntbas.so", "VNTBASBIOSVersion", "/opt/zelk/krv/lib/libvntbas.so");
}

#endif

} // namespace

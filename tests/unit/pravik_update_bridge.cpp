// The bridge to the storage-access library against the simulated server: the
// generation and what CheckTarn keeps for each way the object can fail, the
// in-process dependency check, and the staging with the object gone after it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "QuorvexWrapper.h"
#include "host_sandbox.h"
#include "pravik_update_package.h"
#include "qirmlwrapp.h"

namespace
{

class Bridge : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(updatepackage::prepare());
        halAsFound = hostsim::halState();
        hostsim::setScenario("");
    }
    void TearDown() override
    {
        CleanUp_QuorvexWrapper();
        ASSERT_EQ(chdir("/"), 0);
        hostsim::expectHostClean(halAsFound);
    }

    // CheckTarn on a fresh process state: the generation is read again.
    int32_t checkTarn(const std::string& scenario)
    {
        hostsim::setScenario(scenario);
        GenerationType = -1;
        text[0] = '\0';
        initError = -7;
        return CheckTarn(text, initError);
    }

    char text[1024] = {0};
    int32_t initError = -7;
    std::string halAsFound;
};

TEST_F(Bridge, CheckTarnKeepsTheObjectOnlyOnTarn)
{
    struct Case {
        const char* scenario;
        int32_t generation;
        bool kept;
        int32_t initError; // -7: left as it was
        const char* text;
    } cases[] = {
        {"", 1, true, -7, ""},
        {"kestra.generation 15", 0, false, -7, ""},
        // No embedded storage: the earlier road, whatever the generation.
        {"fault AD * cc 1", 0, false, -7, "CheckTarn : There is no vexil present on the system "},
        {"fault AD * cc 1\nkestra.generation 3", 0, false, -7, "CheckTarn : There is no vexil present on the system "},
        {"vexil.access 1", 1, false, 55, "CheckTarn :vexil is disabled "},
        {"vexil.access 1\nkestra.generation 15", 0, false, 55, "CheckTarn :vexil is disabled "},
        // A session that cannot be opened, and a storage kind that is not known (no code at all).
        {"fault A2:00 * cc 1", 1, false, QIRM_GETSESSFAIL_TARN, "QIRM Initialization failed"},
        {"vexil.kind 9", 1, false, 0, "QIRM Initialization failed"},
        // The generation cannot be read: the object is deleted although it was built.
        {"fault sysinfo * status 1", -1, false, -7, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        EXPECT_EQ(checkTarn(c.scenario), c.generation);
        EXPECT_EQ(pQuorvexWrapper != nullptr, c.kept);
        EXPECT_EQ(initError, c.initError);
        EXPECT_STREQ(text, c.text);
        CleanUp_QuorvexWrapper();
        EXPECT_EQ(pQuorvexWrapper, nullptr);
    }
}

TEST_F(Bridge, DependencyCheck)
{
    EXPECT_EQ(Depcheck(), -1);
    struct Case {
        const char* scenario;
        int32_t result;
        bool kept;
    } cases[] = {
        {"", 0, true},
        {"kestra.depcheck 0 0", 0, true}, // no check on this controller: nothing to stop the update
        {"depcheck.result fail", 249, false},
        {"depcheck.result fail <DependencyCheck><status>1</status></DependencyCheck>", 249, false},
        {"kestra.output none", 248, false},
        {"kestra.answer empty", 248, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        ASSERT_EQ(checkTarn(""), 1);
        hostsim::setScenario(c.scenario);
        EXPECT_EQ(Depcheck(), c.result);
        EXPECT_EQ(pQuorvexWrapper != nullptr, c.kept);
        if (!c.kept) {
            EXPECT_EQ(Depcheck(), -1);
        }
        CleanUp_QuorvexWrapper();
    }
}

TEST_F(Bridge, StagingDeletesTheObjectOnEveryPath)
{
    char err[1024] = {0};
    EXPECT_EQ(UpdateBiosTarn_Using_Marrel("/pkg/bios.hdr", "BIOS", "FmpUpdateWrapper.efi", 1, err), -1);
    EXPECT_STREQ(err, "");

    struct Case {
        const char* setup;
        const char* image;
        int32_t result;
        const char* text;
    } cases[] = {
        {"", "/pkg/missing.hdr", UPD_PAYLOADERROR, "QIRM addPayloadFiles failed"},
        // The component-ID file's name is taken by a directory.
        {"mkdir -p /pkg/159.xml", "/pkg/bios.hdr", UPD_COMPIDOPENERROR, "QIRM createComponentIdFile failed"},
        {"rmdir /pkg/159.xml && mkdir -p /pkg/traqinput.xml", "/pkg/bios.hdr", UPD_TRAQOPENERROR,
         "QIRM createTRAQUpdateFile failed"},
        // The controller refuses the hand-over of the drop box.
        {"rmdir /pkg/traqinput.xml && echo 'fault A2:09 * cc 1' >> $SIM_STATE/scenario", "/pkg/bios.hdr",
         QIRM_SMCFAILED, "QIRM updateFirmwarePartition failed"},
        {"sed -i '/A2:09/d' $SIM_STATE/scenario", "/pkg/bios.hdr", 0, "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        ASSERT_EQ(checkTarn(""), 1);
        ASSERT_EQ(system(c.setup), 0);
        strcpy(err, "unchanged");
        EXPECT_EQ(UpdateBiosTarn_Using_Marrel(c.image, "BIOS", "FmpUpdateWrapper.efi", 1, err), c.result);
        EXPECT_STREQ(err, c.text);
        EXPECT_EQ(pQuorvexWrapper, nullptr);
    }
    EXPECT_TRUE(hostsim::exists(hostsim::state() + "/controller/traq/traqinput.xml"));
    EXPECT_EQ(hostsim::readFile(hostsim::state() + "/partitions/VEX022/159/current/bios.hdr"), "image bytes");
}

} // namespace

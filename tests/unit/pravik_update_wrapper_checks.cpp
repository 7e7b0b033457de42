// The staging wrapper's guards against what a package may hold: a component ID
// that would break the firmware's command line or the generated documents, and a
// payload directory whose link leads out of the package.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <set>
#include <string>

#include "QuorvexWrapper.h"
#include "host_sandbox.h"
#include "pravik_update_package.h"

namespace
{

std::set<std::string> namesIn(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* listing = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(listing))
            names.insert(entry->d_name);
        closedir(listing);
    }
    return names;
}

class WrapperChecks : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(updatepackage::prepare());
        halAsFound = hostsim::halState();
        hostsim::setScenario("");
        try {
            object = new QuorvexWrapper();
        } catch (unsigned char code) {
            FAIL() << "construction threw " << int(code);
        }
    }
    void TearDown() override
    {
        delete object;
        ASSERT_EQ(chdir("/"), 0);
        hostsim::expectHostClean(halAsFound);
    }

    QuorvexWrapper* object = nullptr;
    std::string halAsFound;
};

// "package.xml" reads back each attribute text as the ID shown; none holds a "/".
TEST_F(WrapperChecks, ComponentIdThatBreaksTheCommandOrTheDocumentsIsRefused)
{
    struct Case {
        const char* what;
        const char* attribute;
        const char* id;
    } cases[] = {
        {"blank", "1 59", "1 59"},        {"tab", "1&#9;59", "1\t59"},       {"quote", "1&quot;59", "1\"59"},
        {"less-than", "1&lt;59", "1<59"}, {"ampersand", "1&amp;59", "1&59"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostsim::writeFile("package.xml", std::string("<SoftwareComponent><SupportedDevices><Device componentID=\"") +
                                              c.attribute + "\"/></SupportedDevices></SoftwareComponent>");
        std::string id;
        ASSERT_TRUE(object->get_comp_id(id));
        ASSERT_EQ(id, c.id);

        const std::set<std::string> before = namesIn("/pkg");
        const size_t refused = hostsim::logCount("Could not get Component ID");
        EXPECT_EQ(object->createComponentIdFile("BIOS", "FmpUpdateWrapper.efi", ""), QIRM_PACKAGEXMLERROR);
        EXPECT_EQ(object->createTRAQUpdateFile("FmpUpdateWrapper.efi", ""), QIRM_PACKAGEXMLERROR);
        EXPECT_EQ(hostsim::logCount("Could not get Component ID"), refused + 2);
        // Neither document was written, under the ID's name or the Traq name, and nothing was queued.
        EXPECT_EQ(namesIn("/pkg"), before);
        EXPECT_FALSE(hostsim::exists("/pkg/traqinput.xml"));
        EXPECT_FALSE(hostsim::exists(std::string("/pkg/") + c.id + ".xml"));
        EXPECT_TRUE(object->cfgEntries.empty());
    }
}

// A linked directory in the payload is refused before anything is queued, so
// nothing from where it leads reaches the controller.
TEST_F(WrapperChecks, PayloadLinkToADirectoryOutsideThePackageIsRefused)
{
    ASSERT_EQ(system("mkdir -p /outside /pkg/payload && echo secret > /outside/secret && "
                     "echo image > /pkg/payload/bios.hdr && ln -sfn /outside /pkg/payload/out"),
              0);
    EXPECT_EQ(object->addPayloadFiles("/pkg/payload", false), UPD_PAYLOADERROR);
    EXPECT_EQ(hostsim::logCount("Could not stat file out in the Payload Directory"), 1u);
    EXPECT_EQ(hostsim::logCount("Could not create FileList"), 1u);
    auto under = [](const std::string& path, const std::string& dir) { return path.rfind(dir + "/", 0) == 0; };
    for (const cfgEntry& e : object->cfgEntries) {
        EXPECT_FALSE(under(e.srcName, "/pkg/payload/out")) << e.srcName;
        EXPECT_FALSE(under(e.dstName, "vex022/159/current/out")) << e.dstName;
    }
    EXPECT_TRUE(object->cfgEntries.empty());
    // The session is open; closing it stages nothing.
    EXPECT_TRUE(object->EndCopyFile());
}

} // namespace

// The firmware-image staging wrapper against the simulated server: the two
// generated documents byte for byte, the order of the queued operations for a
// file and a directory payload, the staging itself, each failure's code and
// log line, and the guards against what a package may hold: a component ID that
// would break the firmware's command line or the documents, and a payload link
// that leads out of the package.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "QuorvexWrapper.h"
#include "host_sandbox.h"
#include "pravik_update_package.h"
#include "queued_ops.h"

namespace
{

using updatepackage::PACKAGE;

// Checks how a package directory becomes a queue of file operations, and what the repository holds
// once that queue has run. The fixture prepares the package and a new wrapper for each test;
// adding the payload opens a session and queues the directory and copy steps, and the component
// and Traq documents join the same queue afterwards. The tests read that queue, cfgEntries, to
// check the order and to see that a refused input added nothing. Log counts build up within a
// test, so a check is either against a count taken just before or against the total up to that
// point.
const char* const BIOS_COMPONENT_FILE =
    "<Wrapper name=\"BIOS\" filePathName=\"FmpUpdateWrapper.efi\" digitalSignature=\"false\" timeout=\"300\" >"
    "<SupportedDevices><Device componentID=\"159\" impactsTPMmeasurements=\"true\" fieldservice=\"forced\" >"
    "<FmpInfo vendorcode=\"\" vendorcodetype=\"UINT32\" FileExtension=\".hdr\" fmpGUID=\"true\" />"
    "</Device></SupportedDevices><Inventory supported=\"true\" source=\"Device\" />"
    "<Update supported=\"true\" rollback=\"true\" validationNeeded=\"true\" /></Wrapper>\n";

// The component ID stands twice in the command, as directory and as file name: 159 gives
// frmw:\159\159.xml, which agrees with the queued destination vex022/159/159.xml. Blanks separate
// the command's words, so an ID holding one would change the command.
const char* const TRAQ_FILE = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><TRAQ><Record type=\"0\" blockid=\"6\" "
                              "reboot_required=\"1\" reboot_type=\"1\" timeout=\"300\" returncode=\"0\" "
                              "retrycount=\"0\" cmd=\"FmpUpdateWrapper.efi /u frmw:\\159\\159.xml "
                              "ramfs:\\output.xml\" /></TRAQ>\n";

// Copies each entry's strings, so the result stays valid after freeUpList has released the list.
// List order is kept, because the directory test picks entries by position.
std::vector<std::pair<exmlMode, std::pair<std::string, std::string>>> flat(const FileList& list)
{
    std::vector<std::pair<exmlMode, std::pair<std::string, std::string>>> out;
    for (const fDetails* d : list)
        out.push_back({d->mode, {d->src, d->dest}});
    return out;
}

// Whole strings are compared, so attribute order, the blank before a closing bracket and the final
// line end all count. Both functions build text from their arguments alone, which is why no
// wrapper object is needed here.
TEST(StagingDocuments, ComponentIdFileAndTraqFile)
{
    EXPECT_EQ(componentIdDocument("BIOS", "FmpUpdateWrapper.efi", "159"), BIOS_COMPONENT_FILE);
    // Any name but exactly "BIOS" gets the short Device and the log as inventory source.
    EXPECT_EQ(componentIdDocument("bios", "w.efi", "25"),
              "<Wrapper name=\"bios\" filePathName=\"w.efi\" digitalSignature=\"false\" timeout=\"300\" >"
              "<SupportedDevices><Device componentID=\"25\" ></Device></SupportedDevices>"
              "<Inventory supported=\"true\" source=\"TOBRIN\" />"
              "<Update supported=\"true\" rollback=\"true\" validationNeeded=\"true\" /></Wrapper>\n");
    EXPECT_EQ(traqDocument("FmpUpdateWrapper.efi", "159"), TRAQ_FILE);
}

// The split is at the last slash or backslash, whichever comes later, and the separator belongs to
// neither part: "x/y\z" gives "x/y" and "z".
TEST(StagingDocuments, PathHelpers)
{
    // The edge cases are a path with no separator, which has an empty directory, and one ending in
    // a separator, which has an empty name. "/" gives two empty strings, so the root looks the
    // same as no directory at all.
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    } cases[] = {
        {"a\\b/c", "a\\b", "c"}, {"c", "", "c"}, {"d/", "d", ""}, {"/pkg/bios.hdr", "/pkg", "bios.hdr"},
        {"x/y\\z", "x/y", "z"},  {"/", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(QuorvexWrapper::getDirectoryFromPath(c.path), c.dir);
        EXPECT_EQ(QuorvexWrapper::getFileNameFromPath(c.path), c.name);
    }
}

// A set makes two listings comparable whatever order readdir gives. It also holds "." and "..",
// which cancel out when a directory is compared with itself; a directory that cannot be opened
// gives an empty set.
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

// Each test gets its own wrapper, so it starts with an empty queue and no open session. The
// fixture owns the wrapper and deletes it in TearDown.
class Staging : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The repository as an earlier update left it: the controller moves current into previous.
        ASSERT_NO_FATAL_FAILURE(updatepackage::prepare());
        // Taken after the package is prepared but before the wrapper exists, so the comparison in
        // TearDown is against a host that no wrapper has used yet.
        halAsFound = hostsim::halState();
        hostsim::setScenario("");
        // The constructor reports failure by throwing a plain byte. It is cast to int for the
        // message, since a stream would print it as a character. After this fatal failure the test
        // body is skipped, but TearDown still runs.
        try {
            object = new QuorvexWrapper();
        } catch (unsigned char code) {
            FAIL() << "construction threw " << int(code);
        }
    }
    // The wrapper goes first, so whatever its destructor does is finished before the host state is
    // compared. The working directory is then moved out of the package directory.
    void TearDown() override
    {
        delete object;
        ASSERT_EQ(chdir("/"), 0);
        hostsim::expectHostClean(halAsFound);
    }

    std::vector<Op> queued() const
    {
        return queuedOps(object->cfgEntries);
    }

    // Null until construction succeeds, so TearDown can delete it even when SetUp failed.
    QuorvexWrapper* object = nullptr;
    std::string halAsFound;
};

TEST_F(Staging, FilePayloadStagedForTheUpdateFirmware)
{
    EXPECT_EQ(hostsim::logCount("Secure Vexil initialized successfully"), 1u);
    // The three calls fill the queue in the order they are made: the payload gives operations 1 to
    // 6, the component file 7 and the Traq file 8.
    ASSERT_EQ(object->addPayloadFiles("/pkg/bios.hdr", true), 0);
    ASSERT_EQ(object->createComponentIdFile("BIOS", "FmpUpdateWrapper.efi", ""), 0);
    ASSERT_EQ(object->createTRAQUpdateFile("FmpUpdateWrapper.efi", ""), 0);
    // The order of the directory steps matters: the old previous is deleted before current is
    // moved to that name, and current is made anew before the copies that go into it. The Traq
    // entry has no destination.
    EXPECT_EQ(queued(), (std::vector<Op>{
                            {1, modeDirMake, "", "vex022/159"},
                            {2, modeDirDelete, "vex022/159/previous", ""},
                            {3, modeDirMove, "vex022/159/current", "vex022/159/previous"},
                            {4, modeDirMake, "", "vex022/159/current"},
                            {5, modeFileCopy, "/pkg/package.xml", "vex022/159/current/package.xml"},
                            {6, modeFileCopy, "/pkg/bios.hdr", "vex022/159/current/bios.hdr"},
                            {7, modeFileCopy, "/pkg/159.xml", "vex022/159/159.xml"},
                            {8, modeTraq, "/pkg/traqinput.xml", ""},
                        }));
    EXPECT_EQ(hostsim::readFile("/pkg/159.xml"), BIOS_COMPONENT_FILE);
    EXPECT_EQ(hostsim::readFile("/pkg/traqinput.xml"), TRAQ_FILE);

    // Runs the queue built above; the checks that follow look at the resulting files instead of
    // the queued entries.
    ASSERT_EQ(object->updateFirmwarePartition(), 0);
    EXPECT_EQ(hostsim::logCount("Payload copied and copy verified successfully"), 1u);
    const std::string repo = hostsim::state() + "/partitions/VEX022/159";
    EXPECT_EQ(hostsim::readFile(repo + "/current/bios.hdr"), "image bytes");
    EXPECT_EQ(hostsim::readFile(repo + "/current/package.xml"), PACKAGE);
    EXPECT_EQ(hostsim::readFile(repo + "/159.xml"), BIOS_COMPONENT_FILE);
    // The Traq file ends up in the controller's own directory and not in the repository beside the
    // component file.
    EXPECT_EQ(hostsim::readFile(hostsim::state() + "/controller/traq/traqinput.xml"), TRAQ_FILE);
    // Both generated files stay in the output directory.
    EXPECT_TRUE(hostsim::exists("/pkg/159.xml"));
    EXPECT_TRUE(hostsim::exists("/pkg/traqinput.xml"));
}

TEST_F(Staging, DirectoryPayloadFlattenedDepthFirst)
{
    ASSERT_EQ(system("mkdir -p /pkg/payload/a/b && echo f > /pkg/payload/a/f && echo g > /pkg/payload/a/b/g && "
                     "echo top > /pkg/payload/top"),
              0);
    FileList list;
    // Called directly, so the list can be examined without going through addPayloadFiles. The
    // entries belong to the caller, who releases them with freeUpList; that also empties the list.
    ASSERT_EQ(object->createFileList("/pkg/payload", list, false), 0);
    auto ops = flat(list);
    QuorvexWrapper::freeUpList(list);
    EXPECT_TRUE(list.empty());
    // Guards the fixed index and the iterator offset below. The first five entries are the four
    // directory steps and the copy of package.xml.
    ASSERT_GE(ops.size(), 5u);
    // For a directory payload the package description is looked up in the parent directory, hence
    // the "/.."; for a file payload it is looked up beside the file.
    EXPECT_EQ(ops[4].second.first, "/pkg/payload/../package.xml");
    // The directory yields its entries in its own order; each sub-directory's dirmake comes first,
    // then everything beneath it, before the parent's next entry.
    std::vector<std::pair<exmlMode, std::pair<std::string, std::string>>> rest(ops.begin() + 5, ops.end());
    ASSERT_EQ(rest.size(), 5u);
    const std::string cur = "vex022/159/current";
    // Gives the position of the entry with this mode and destination, or -1. Positions are
    // compared later because the order of readdir is not fixed.
    auto at = [&](exmlMode mode, const std::string& dst) {
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i].first == mode && rest[i].second.second == dst)
                return static_cast<int>(i);
        }
        return -1;
    };
    const int dirA = at(modeDirMake, cur + "/a");
    const int fileF = at(modeFileCopy, cur + "/a/f");
    const int dirB = at(modeDirMake, cur + "/a/b");
    const int fileG = at(modeFileCopy, cur + "/a/b/g");
    const int top = at(modeFileCopy, cur + "/top");
    // Must come before the casts below: a -1 turned into size_t would index far outside the
    // vector.
    ASSERT_TRUE(dirA >= 0 && fileF >= 0 && dirB >= 0 && fileG >= 0 && top >= 0);
    EXPECT_EQ(rest[static_cast<size_t>(fileF)].second.first, "/pkg/payload/a/f");
    EXPECT_EQ(rest[static_cast<size_t>(dirA)].second.first, "");
    EXPECT_LT(dirA, fileF);
    EXPECT_LT(dirB, fileG);
    // b holds nothing but g, so the copy must directly follow the dirmake.
    EXPECT_EQ(fileG, dirB + 1);
    EXPECT_TRUE(top < dirA || top > std::max(fileF, fileG)) << "a's subtree is contiguous";
    // Together with the order checks, a distance of 3 means that a, f, b and g fill four
    // neighbouring places: 0 to 3 if a comes first, 1 to 4 if top does.
    EXPECT_EQ(std::max({fileF, dirB, fileG}) - dirA, 3);
}

TEST_F(Staging, PayloadFailures)
{
    // Each case runs its shell command, if it has one, and then expects one code and one log line.
    // A missing package.xml gives the package error even when the payload directory is missing
    // too. A link that leads nowhere or back to its own directory gives the payload error and is
    // not followed.
    struct Case {
        const char* setup;
        const char* payload;
        bool isFile;
        int result;
        const char* logLine;
    } cases[] = {
        {"mkdir -p /pkg/empty", "/pkg/empty", false, UPD_NOPAYLOAD, "No Files found in Payload Directory"},
        {"", "/pkg/nodir", false, UPD_PKGERROR, "Could not stat file /pkg/nodir/../package.xml"},
        {"mkdir -p /pkg/dangling && ln -sfn /nowhere /pkg/dangling/gone", "/pkg/dangling", false, UPD_PAYLOADERROR,
         "Could not stat file gone in the Payload Directory"},
        {"mkdir -p /pkg/loop && ln -sfn /pkg/loop /pkg/loop/self", "/pkg/loop", false, UPD_PAYLOADERROR,
         "Could not stat file self in the Payload Directory"},
        {"", "/pkg/missing.hdr", true, UPD_PAYLOADERROR,
         "Could not stat file /pkg/missing.hdr in the Payload Directory"},
        {"mkdir -p /elsewhere && echo x > /elsewhere/b.hdr", "/elsewhere/b.hdr", true, UPD_PKGERROR,
         "Could not stat file /elsewhere/package.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        if (c.setup[0] != '\0') {
            ASSERT_EQ(system(c.setup), 0);
        }
        // Both counts are taken anew for each case, because the log is kept across the loop and
        // "Could not create FileList" comes from every case.
        const size_t before = hostsim::logCount(c.logLine);
        const size_t listErrors = hostsim::logCount("Could not create FileList");
        EXPECT_EQ(object->addPayloadFiles(c.payload, c.isFile), c.result);
        EXPECT_EQ(hostsim::logCount(c.logLine), before + 1);
        EXPECT_EQ(hostsim::logCount("Could not create FileList"), listErrors + 1);
        // The session is open and nothing was queued.
        EXPECT_EQ(object->l_state, 1u);
        EXPECT_TRUE(object->cfgEntries.empty());
        // Closes the session so that the next case can open one; a second start while one is open
        // is refused with QIRM_EWRONGORDER.
        EXPECT_TRUE(object->EndCopyFile());
    }
    // No component ID: 53.
    hostsim::writeFile("package.xml", "<Other/>");
    EXPECT_EQ(object->addPayloadFiles("/pkg/bios.hdr", true), QIRM_PACKAGEXMLERROR);
    EXPECT_EQ(hostsim::logCount("Could not get Component ID"), 1u);
}

TEST_F(Staging, SecondSessionGivesTheCodeCharacter)
{
    ASSERT_EQ(object->addPayloadFiles("/pkg/bios.hdr", true), 0);
    EXPECT_EQ(object->addPayloadFiles("/pkg/bios.hdr", true), QIRM_EWRONGORDER);
    // The code is appended to the text as a single character, the byte 0x0c, and not as digits, so
    // a search of the log for a number would not find it.
    EXPECT_EQ(hostsim::logCount(std::string("StartCopyFile Error : ") + '\x0c'), 1u);
}

TEST_F(Staging, GeneratedFileFailures)
{
    // Leaves six operations in the queue, the base for the size checked at the end.
    ASSERT_EQ(object->addPayloadFiles("/pkg/bios.hdr", true), 0);
    EXPECT_EQ(object->createComponentIdFile("BIOS", "FmpUpdateWrapper.efi", "/pkg/none"), UPD_COMPIDOPENERROR);
    EXPECT_EQ(hostsim::logCount("Could not open file /pkg/none/159.xml for writing"), 1u);
    EXPECT_EQ(object->createTRAQUpdateFile("FmpUpdateWrapper.efi", "/pkg/none"), UPD_TRAQOPENERROR);
    EXPECT_EQ(hostsim::logCount("Could not open file /pkg/none/traqinput.xml for writing"), 1u);

    // Names taken by a link or a FIFO are left alone; an earlier document of this name is replaced.
    hostsim::writeFile("/pkg/victim", "keep");
    // The link leads to an existing file, so a write that followed it would change "keep"; that
    // content is checked after both refusals.
    ASSERT_EQ(symlink("/pkg/victim", "/pkg/159.xml"), 0);
    EXPECT_EQ(object->createComponentIdFile("BIOS", "FmpUpdateWrapper.efi", ""), UPD_COMPIDOPENERROR);
    // Opening a FIFO for writing normally waits for a reader, and there is none here, so the call
    // has to come back with an error instead of hanging.
    ASSERT_EQ(mkfifo("/pkg/traqinput.xml", 0600), 0);
    EXPECT_EQ(object->createTRAQUpdateFile("FmpUpdateWrapper.efi", ""), UPD_TRAQOPENERROR);
    EXPECT_EQ(hostsim::readFile("/pkg/victim"), "keep");
    ASSERT_EQ(unlink("/pkg/159.xml"), 0);
    ASSERT_EQ(unlink("/pkg/traqinput.xml"), 0);
    // Longer than the new document, so any part of the old content left behind would show up in
    // the comparison.
    hostsim::writeFile("/pkg/traqinput.xml", std::string(4096, 'x'));
    EXPECT_EQ(object->createTRAQUpdateFile("FmpUpdateWrapper.efi", ""), 0);
    EXPECT_EQ(hostsim::readFile("/pkg/traqinput.xml"), TRAQ_FILE);
    ASSERT_EQ(unlink("/pkg/traqinput.xml"), 0);

    // A component ID that would add words to the firmware's command is not used.
    hostsim::writeFile("package.xml", "<SoftwareComponent><SupportedDevices><Device componentID=\"1 /x\"/>"
                                      "</SupportedDevices></SoftwareComponent>");
    // With this ID the path would become frmw:\1 /x\1 /x.xml, which is several words. The Traq
    // file was removed just before, so its absence afterwards shows that nothing was written.
    EXPECT_EQ(object->createTRAQUpdateFile("FmpUpdateWrapper.efi", ""), QIRM_PACKAGEXMLERROR);
    EXPECT_FALSE(hostsim::exists("/pkg/traqinput.xml"));
    hostsim::writeFile("package.xml", PACKAGE);

    // An unreadable current directory with no output directory: 81, and only the directory line.
    ASSERT_EQ(system("mkdir -p /pkg/gone"), 0);
    // Removing the directory while the process is in it makes the lookup of the current directory
    // fail. The valid package was put back first, so the ID cannot be the cause of the error.
    ASSERT_EQ(chdir("/pkg/gone"), 0);
    ASSERT_EQ(rmdir("/pkg/gone"), 0);
    EXPECT_EQ(object->createComponentIdFile("BIOS", "FmpUpdateWrapper.efi", ""), UPD_NOCURRENTDIRECTORY);
    EXPECT_EQ(object->createTRAQUpdateFile("FmpUpdateWrapper.efi", ""), UPD_NOCURRENTDIRECTORY);
    ASSERT_EQ(chdir("/pkg"), 0);
    EXPECT_EQ(hostsim::logCount("Could not get current working directory"), 2u);
    // The one line comes from the refused ID above; the two calls without a current directory
    // added none.
    EXPECT_EQ(hostsim::logCount("Could not get Component ID"), 1u);
    // Six operations from the payload and one from the single Traq file that succeeded; the failed
    // calls queued nothing.
    EXPECT_EQ(object->cfgEntries.size(), 7u);
}

// "package.xml" reads back each attribute text as the ID shown; none holds a "/".
TEST_F(Staging, ComponentIdThatBreaksTheCommandOrTheDocumentsIsRefused)
{
    // The attribute is written in XML's escaped form and the ID is what the parser makes of it:
    // "1&#9;59" becomes a 1, a tab and 59.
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
        // Reading the ID succeeds even for these values; it is the two create methods that refuse
        // them. Without this check, a package that failed to parse would give the same error code
        // below.
        ASSERT_TRUE(object->get_comp_id(id));
        ASSERT_EQ(id, c.id);

        // Taken after package.xml is written, so a document created under any name would make the
        // later comparison fail.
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
TEST_F(Staging, PayloadLinkToADirectoryOutsideThePackageIsRefused)
{
    // The ordinary file beside the link shows that one bad entry refuses the whole payload:
    // bios.hdr alone would have been queued.
    ASSERT_EQ(system("mkdir -p /outside /pkg/payload && echo secret > /outside/secret && "
                     "echo image > /pkg/payload/bios.hdr && ln -sfn /outside /pkg/payload/out"),
              0);
    EXPECT_EQ(object->addPayloadFiles("/pkg/payload", false), UPD_PAYLOADERROR);
    EXPECT_EQ(hostsim::logCount("Could not stat file out in the Payload Directory"), 1u);
    EXPECT_EQ(hostsim::logCount("Could not create FileList"), 1u);
    // The added "/" limits the match to what lies beneath the directory: "/pkg/payload/out/secret"
    // matches, "/pkg/payload/outer" does not.
    auto under = [](const std::string& path, const std::string& dir) { return path.rfind(dir + "/", 0) == 0; };
    // Names each stray entry if there are some; the check for an empty queue after the loop would
    // only tell that it is not empty.
    for (const cfgEntry& e : object->cfgEntries) {
        EXPECT_FALSE(under(e.srcName, "/pkg/payload/out")) << e.srcName;
        EXPECT_FALSE(under(e.dstName, "vex022/159/current/out")) << e.dstName;
    }
    EXPECT_TRUE(object->cfgEntries.empty());
    // The session is open; closing it stages nothing.
    EXPECT_TRUE(object->EndCopyFile());
}

} // namespace

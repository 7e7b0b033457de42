// The rollback repository on VEX022 against the simulated server (Red Hat 5
// host, VEX022 as static partition 1): the component ID read from
// "package.xml", the rotation each state of the repository asks for, and the
// failures, with VEX022 attached only while it is inspected.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>

#include "host_sandbox.h"
#include "queued_ops.h"
#include "secureVexil.h"

namespace
{

std::string package(const std::string& devices)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SoftwareComponent schemaVersion=\"1.0\">" + devices +
           "</SoftwareComponent>\n";
}

std::string devices(std::initializer_list<const char*> ids)
{
    std::string text = "<SupportedDevices>";
    for (const char* id : ids) {
        text += std::string("<Device componentID=\"") + id + "\" embedded=\"1\"/>";
    }
    return text + "</SupportedDevices>";
}

std::string repository()
{
    return hostsim::state() + "/partitions/VEX022";
}

// Names of a directory as the file system lists them, "." and ".." left out.
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    return names;
}

class Repository : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(hostsim::prepareLibraryRun("/root/qirmrepo"));
        hostsim::writeFile("bios.hdr", "image bytes");
        hostsim::writeFile("package.xml", package(devices({"159"})));
        halAsFound = hostsim::halState();
        setRepository({});
        hostsim::setScenario("");
        object = new secureVexil();
        ASSERT_TRUE(object->secureVexilInit());
    }
    void TearDown() override
    {
        delete object;
        hostsim::expectHostClean(halAsFound);
    }

    // Empties VEX022, then makes the given directories (ending in "/") and files.
    void setRepository(std::initializer_list<const char*> paths)
    {
        ASSERT_EQ(system(("rm -rf " + repository() + " && mkdir -p " + repository()).c_str()), 0);
        for (const char* path : paths) {
            std::string p = repository() + "/" + path;
            if (p.back() == '/') {
                ASSERT_EQ(system(("mkdir -p " + p).c_str()), 0);
            } else {
                ASSERT_EQ(system(("mkdir -p " + p.substr(0, p.rfind('/'))).c_str()), 0);
                hostsim::writeFile(p, "old");
            }
        }
    }

    std::vector<Op> queued() const
    {
        return queuedOps(object->cfgEntries);
    }

    void mark()
    {
        from = hostsim::journal().size();
    }

    // Attaches and detaches of VEX022 (mask 0x0002) since the mark.
    size_t attaches() const
    {
        return hostsim::requestsOf(from, "05").size();
    }
    size_t detaches() const
    {
        return hostsim::requestsOf(from, "06").size();
    }

    secureVexil* object = nullptr;
    std::string halAsFound;
    size_t from = 0;
};

TEST_F(Repository, ComponentIdFromPackageXml)
{
    struct Case {
        std::string text;
        bool found;
        std::string id;
    } cases[] = {
        {package(devices({"159", "25"})), true, "25"},     // numeric order, not text order
        {package(devices({"0159", "159"})), true, "0159"}, // equal numbers: the first, as written
        {package(devices({"159", "0159"})), true, "159"},
        {package(devices({"159", "abc"})), true, "abc"}, // no digits count as 0
        {package(devices({"7x", " -3", "4"})), true, " -3"},
        {package(devices({"20", "15 9"})), true, "15 9"},
        {package(devices({"x&amp;y"})), true, "x&y"},
        // Only Device children of SupportedDevices children of the root count.
        {package("<Device componentID=\"1\"/><Other>" + devices({"2"}) + "</Other>" + devices({"30"})), true, "30"},
        {package("<Device componentID=\"1\"/><Other>" + devices({"2"}) + "</Other>"), false, ""},
        {package("<SupportedDevices><Device/><Device componentID=\"\"/></SupportedDevices>"), false, ""},
        {package(""), false, ""},
        {"<Package>" + devices({"159"}) + "</Package>", false, ""},
        {"<SoftwareComponent>" + devices({"159"}), false, ""},
        {"", false, ""},
        // IDs that would leave the component's directory are refused like missing ones.
        {package(devices({"a/b"})), false, ""},
        {package(devices({"a\\b"})), false, ""},
        {package(devices({"."})), false, ""},
        {package(devices({".."})), false, ""},
        {package(devices({"../159", "..", "160"})), true, "160"},
        {package(devices({"...", ".a"})), true, "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        hostsim::writeFile("package.xml", c.text);
        object->storeErr(QIRM_OK_CODE);
        std::string id = "unset";
        EXPECT_EQ(object->get_comp_id(id), c.found);
        if (c.found) {
            EXPECT_EQ(id, c.id);
        } else {
            EXPECT_EQ(id, "unset");
            EXPECT_EQ(object->getQIRMError(), QIRM_PACKAGEXMLERROR);
        }
    }
    unlink("package.xml");
    std::string id;
    EXPECT_FALSE(object->get_comp_id(id));
    EXPECT_EQ(object->getQIRMError(), QIRM_PACKAGEXMLERROR);
    EXPECT_EQ(hostsim::logCount("Could not open package.xml"), 3u); // unfinished, empty and missing
}

TEST_F(Repository, LogOfTheChoice)
{
    hostsim::writeFile("package.xml", package(devices({"159", "25", "25"})));
    std::string id;
    ASSERT_TRUE(object->get_comp_id(id));
    std::vector<std::string> log = hostsim::logMessages();
    auto at = std::find(log.begin(), log.end(), "Getting component id from package.xml");
    ASSERT_NE(at, log.end());
    std::vector<std::string> tail(at, log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Getting component id from package.xml", "Found comp id:159",
                                              "Found comp id:25", "Found comp id:25", "List of ComponentIds:", "159",
                                              "25", "This One Smaller", "25", "Smallest ComponentId:25"}));
}

TEST_F(Repository, RotationForEachStateOfTheRepository)
{
    const exmlMode mk = modeDirMake, del = modeFileDelete, mv = modeFileMove, cp = modeFileCopy;
    struct Case {
        const char* name;
        std::initializer_list<const char*> holds;
        std::vector<exmlMode> kinds; // the table's row, package.xml and payload included
    } cases[] = {
        {"no directory of the component", {"77/current/x"}, {mk, mk, cp, cp}},
        {"previous and current",
         {"159/previous/p1", "159/previous/p2/", "159/current/package.xml", "159/current/bios.hdr"},
         {del, del, mv, mv, cp, cp}},
        {"current only", {"159/current/package.xml", "159/current/bios.hdr"}, {mk, mv, mv, cp, cp}},
        {"previous only", {"159/previous/p1"}, {del, mk, cp, cp}},
        {"neither, and names in another letter case", {"159/Current/", "159/PREVIOUS/"}, {mk, mk, cp, cp}},
    };
    const std::string c = "vex022/159/";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        setRepository(k.holds);
        // Deletions and moves follow the order in which the partition lists its names.
        std::string component = repository() + "/159";
        std::vector<Op> expected;
        if (!hostsim::exists(component)) {
            expected = {{0, mk, "", "vex022/159"}, {0, mk, "", c + "current"}};
        } else {
            if (hostsim::exists(component + "/previous")) {
                for (const std::string& name : listing(component + "/previous")) {
                    expected.push_back({0, del, "", c + "previous/" + name});
                }
            } else {
                expected.push_back({0, mk, "", c + "previous"});
            }
            if (hostsim::exists(component + "/current")) {
                for (const std::string& name : listing(component + "/current")) {
                    expected.push_back({0, mv, c + "current/" + name, c + "previous/" + name});
                }
            } else {
                expected.push_back({0, mk, "", c + "current"});
            }
        }
        expected.push_back({0, cp, "package.xml", c + "current/package.xml"});
        expected.push_back({0, cp, "bios.hdr", c + "current/bios.hdr"});
        std::vector<exmlMode> kinds;
        for (size_t i = 0; i < expected.size(); ++i) {
            expected[i].order = static_cast<int>(i) + 1;
            kinds.push_back(expected[i].mode);
        }
        ASSERT_EQ(kinds, k.kinds);

        ASSERT_TRUE(object->StartCopyFile());
        mark();
        ASSERT_TRUE(object->AddNFile("bios.hdr"));
        EXPECT_EQ(queued(), expected);
        EXPECT_EQ(object->compId, "159");
        EXPECT_EQ(attaches(), 1u);
        EXPECT_EQ(detaches(), 1u);
        EXPECT_TRUE(hostsim::mountsUnderTmp().empty());
        ASSERT_TRUE(object->EndCopyFile());
    }
}

TEST_F(Repository, StagedUpdatesRotateTheControllersDirectories)
{
    // Three updates in a row: the first makes the directories, the second moves
    // current into previous, the third empties previous first.
    for (int update = 1; update <= 3; ++update) {
        SCOPED_TRACE(update);
        std::string tag = std::to_string(update);
        hostsim::writeFile("bios.hdr", "image " + tag);
        hostsim::writeFile("notes.txt", "notes " + tag);
        hostsim::writeFile("package.xml", package(devices({"159"})) + "<!-- " + tag + " -->\n");
        ASSERT_TRUE(object->StartCopyFile());
        ASSERT_TRUE(object->AddNFile("bios.hdr"));
        if (update == 2) {
            ASSERT_TRUE(object->AddNFile("notes.txt"));
        }
        ASSERT_TRUE(object->CompleteCopyFile()) << int(object->getQIRMError());
        ASSERT_TRUE(object->EndCopyFile());

        std::string component = repository() + "/159";
        EXPECT_EQ(hostsim::readFile(component + "/current/bios.hdr"), "image " + tag);
        EXPECT_NE(hostsim::readFile(component + "/current/package.xml").find("<!-- " + tag + " -->"),
                  std::string::npos);
        std::vector<std::string> current = listing(component + "/current");
        std::vector<std::string> previous = listing(component + "/previous");
        std::sort(current.begin(), current.end());
        std::sort(previous.begin(), previous.end());
        if (update == 1) {
            EXPECT_EQ(current, (std::vector<std::string>{"bios.hdr", "package.xml"}));
            EXPECT_FALSE(hostsim::exists(component + "/previous"));
        } else if (update == 2) {
            EXPECT_EQ(current, (std::vector<std::string>{"bios.hdr", "notes.txt", "package.xml"}));
            EXPECT_EQ(previous, (std::vector<std::string>{"bios.hdr", "package.xml"}));
            EXPECT_EQ(hostsim::readFile(component + "/previous/bios.hdr"), "image 1");
        } else {
            // The notes of the second update went to previous; nothing of the first is left.
            EXPECT_EQ(current, (std::vector<std::string>{"bios.hdr", "package.xml"}));
            EXPECT_EQ(previous, (std::vector<std::string>{"bios.hdr", "notes.txt", "package.xml"}));
            EXPECT_EQ(hostsim::readFile(component + "/previous/bios.hdr"), "image 2");
            EXPECT_EQ(hostsim::readFile(component + "/previous/notes.txt"), "notes 2");
        }
        EXPECT_TRUE(hostsim::mountsUnderTmp().empty());
        EXPECT_TRUE(hostsim::devLinks().empty());
    }
}

// A file queued before the rotation goes first, in passes of its own (cut in two
// chunks through a 3 MiB drop box). When the pass that holds the moves is refused,
// they may not have happened: nothing is undone, and "previous" and "current" stay
// as they were, while the file before them, whose passes were confirmed, arrived.
TEST_F(Repository, MovesWhosePassWasRefusedAreNotUndone)
{
    setRepository({"159/previous/older.hdr", "159/current/package.xml", "159/current/bios.hdr"});
    const std::string first(size_t{5} << 19, 'f');
    hostsim::writeFile("first.bin", first);
    ASSERT_TRUE(object->StartCopyFile());
    ASSERT_TRUE(object->AddFile("first.bin", "vex022/first.bin", modeFileCopy));
    ASSERT_TRUE(object->AddNFile("bios.hdr"));
    ASSERT_EQ(object->cfgEntries[1].mode, modeFileDelete);
    // The two chunk passes' hand-overs, then the last request of the third pass's.
    hostsim::setScenario("dropbox.max 3\nfault A2:09 " + std::to_string(hostsim::requestsOf(0, "09").size() + 15) +
                         " cc 1");
    EXPECT_FALSE(object->CompleteCopyFile());
    EXPECT_EQ(object->getQIRMError(), QIRM_SMCFAILED);
    EXPECT_EQ(hostsim::logCount("Putting the repository back"), 0u);
    EXPECT_EQ(hostsim::readFile(repository() + "/first.bin"), first);
    std::vector<std::string> current = listing(repository() + "/159/current");
    std::sort(current.begin(), current.end());
    EXPECT_EQ(current, (std::vector<std::string>{"bios.hdr", "package.xml"}));
    EXPECT_EQ(hostsim::readFile(repository() + "/159/current/bios.hdr"), "old");
    EXPECT_EQ(listing(repository() + "/159/previous"), std::vector<std::string>{"older.hdr"});
    EXPECT_EQ(hostsim::readFile(repository() + "/159/previous/older.hdr"), "old");
    hostsim::setScenario("");
}

TEST_F(Repository, LaterFilesOfTheSessionQueueOnlyThemselves)
{
    ASSERT_EQ(system("mkdir -p dir && echo two > dir/second.bin && echo three > third.bin"), 0);
    ASSERT_TRUE(object->StartCopyFile());
    ASSERT_TRUE(object->AddNFile("bios.hdr"));
    ASSERT_EQ(object->cfgEntries.size(), 4u);
    mark();
    ASSERT_TRUE(object->AddNFile("dir/second.bin"));
    EXPECT_FALSE(object->AddNFile("dir\\..\\third.bin")); // no such host file: 8
    EXPECT_EQ(object->getQIRMError(), QIRM_SRCFILEMISSING);
    ASSERT_TRUE(object->AddNFile("bios.hdr")); // named twice: queued once
    EXPECT_EQ(attaches(), 0u);
    EXPECT_EQ(hostsim::logCount("Adding subsequent N payload file"), 3u);
    std::vector<Op> ops = queued();
    ASSERT_EQ(ops.size(), 5u);
    EXPECT_EQ(ops[4], (Op{5, modeFileCopy, "dir/second.bin", "vex022/159/current/second.bin"}));
    ASSERT_TRUE(object->EndCopyFile());

    // A backslash separates the file name as well; the source stays as given.
    ASSERT_EQ(system("mkdir -p 'dir\\x' && echo b > 'dir\\x\\bios.bin'"), 0);
    ASSERT_TRUE(object->StartCopyFile());
    ASSERT_TRUE(object->AddNFile("dir\\x\\bios.bin"));
    EXPECT_EQ(queued().back(), (Op{4, modeFileCopy, "dir\\x\\bios.bin", "vex022/159/current/bios.bin"}));
    ASSERT_TRUE(object->EndCopyFile());
}

TEST_F(Repository, Failures)
{
    // No session: VEX022 is attached, inspected and detached, then the first queueing fails.
    mark();
    EXPECT_FALSE(object->AddNFile("bios.hdr"));
    EXPECT_EQ(object->getQIRMError(), QIRM_ADDORDERERROR);
    EXPECT_EQ(object->nFileAdded, 1);
    EXPECT_EQ(attaches(), 1u);
    EXPECT_EQ(detaches(), 1u);
    EXPECT_TRUE(object->cfgEntries.empty());

    // No usable component ID: nothing attached or queued, and the flag is already set.
    for (const char* id : {"..", ".", "a/b", "a\\b"}) {
        SCOPED_TRACE(id);
        hostsim::writeFile("package.xml", package(devices({id})));
        ASSERT_TRUE(object->StartCopyFile());
        mark();
        EXPECT_FALSE(object->AddNFile("bios.hdr"));
        EXPECT_EQ(object->getQIRMError(), QIRM_PACKAGEXMLERROR);
        EXPECT_EQ(object->nFileAdded, 1);
        EXPECT_EQ(attaches(), 0u);
        EXPECT_TRUE(object->cfgEntries.empty());
        // The next call queues only its payload, under whatever ID the object holds.
        EXPECT_TRUE(object->AddNFile("bios.hdr"));
        ASSERT_EQ(object->cfgEntries.size(), 1u);
        EXPECT_EQ(object->cfgEntries[0].dstName, "vex022/159/current/bios.hdr");
        ASSERT_TRUE(object->EndCopyFile());
    }
    hostsim::writeFile("package.xml", package(devices({"159"})));

    // The attach refused: its code, nothing queued.
    hostsim::setScenario("fault A2:05 " + std::to_string(hostsim::requestsOf(0, "05").size() + 1) + " cc 1");
    ASSERT_TRUE(object->StartCopyFile());
    mark();
    EXPECT_FALSE(object->AddNFile("bios.hdr"));
    EXPECT_EQ(object->getQIRMError(), QIRM_ATTACHPARTFAIL);
    EXPECT_TRUE(object->cfgEntries.empty());
    ASSERT_TRUE(object->EndCopyFile());
    hostsim::setScenario("");

    // A listing that fails (current is a file): 31, VEX022 detached, earlier rotation kept.
    setRepository({"159/current"});
    ASSERT_TRUE(object->StartCopyFile());
    mark();
    EXPECT_FALSE(object->AddNFile("bios.hdr"));
    EXPECT_EQ(object->getQIRMError(), QIRM_INTERROR);
    EXPECT_EQ(queued(), (std::vector<Op>{{1, modeDirMake, "", "vex022/159/previous"}}));
    EXPECT_EQ(detaches(), 1u);
    EXPECT_EQ(hostsim::logCount("Exit at 1"), 1u);
    ASSERT_TRUE(object->EndCopyFile());

    // The payload missing: 8, the rotation and package.xml stay queued.
    setRepository({});
    ASSERT_TRUE(object->StartCopyFile());
    EXPECT_FALSE(object->AddNFile("missing.hdr"));
    EXPECT_EQ(object->getQIRMError(), QIRM_SRCFILEMISSING);
    EXPECT_EQ(object->cfgEntries.size(), 3u);
    ASSERT_TRUE(object->EndCopyFile());

    // package.xml gone after its ID was read cannot happen here; a missing one is 53 before any attach.
    unlink("package.xml");
    ASSERT_TRUE(object->StartCopyFile());
    mark();
    EXPECT_FALSE(object->AddNFile("bios.hdr"));
    EXPECT_EQ(object->getQIRMError(), QIRM_PACKAGEXMLERROR);
    EXPECT_EQ(attaches(), 0u);
    ASSERT_TRUE(object->EndCopyFile());
}

} // namespace

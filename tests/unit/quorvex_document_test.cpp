// The log-entry document: the system ID from the package's report program, the
// package description's name, type, version and compatibility records, and the
// Device records of a "-f" file.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qirm_core_fake.h"
#include "secureVexil.h"

namespace
{

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool wellFormed(const std::string& text)
{
    // Recovery is not requested, so the parser returns null for text that is not well-formed, and
    // xmlFreeDoc accepts null. NONET bars network access, and the other two options keep parser
    // messages out of the test output.
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlFreeDoc(doc);
    return doc != nullptr;
}

// Each case runs in a directory of its own, the package directory of a run.
class InPackageDir : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The starting directory is remembered because each test moves into its own one. With the
        // process ID in base, runs that go on at the same time do not share files.
        ASSERT_NE(getcwd(home, sizeof home), nullptr);
        base = std::string(TEST_BUILD_DIR) + "/quorvex_document_test." + std::to_string(getpid());
        enter("pkg");
    }
    void TearDown() override
    {
        // Leaves the directory before it is deleted, so the next test does not start from one that
        // no longer exists.
        ASSERT_EQ(chdir(home), 0);
        ASSERT_EQ(system(("rm -rf '" + base + "'").c_str()), 0);
    }
    // Creates an empty directory below base and moves into it. SetUp calls it for pkg, and a test
    // may call it again with another name; the earlier directory stays until TearDown. The single
    // quotes keep the shell from acting on spaces, $ or ; in the name, which therefore may not
    // contain a single quote itself.
    void enter(const std::string& name)
    {
        std::string dir = base + "/" + name;
        ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    // A report program that prints exactly the given bytes.
    void ferrovan(const std::string& output)
    {
        // The bytes go into a separate file that the script prints with cat, so a zero byte or a
        // missing final line end arrives unchanged and needs no shell quoting. dirname of $0 finds
        // that file beside the script.
        writeFile("report", output);
        writeFile("Ferrovan", "#!/bin/sh\ncat \"$(dirname \"$0\")/report\"\n");
        ASSERT_EQ(chmod("Ferrovan", 0755), 0);
    }
    char home[1024];
    std::string base;
};

// --- getSysID --------------------------------------------------------------

TEST_F(InPackageDir, SystemIdIsTheFourCharactersBeforeTheLineEnd)
{
    struct Case {
        std::string output;
        std::string id;
    };
    // The ID is the last four characters before the line end that follows System ID, so in 0x04C9
    // the prefix falls away. A line end must also come before the line, though not as the very
    // first character. Just 1024 bytes are read: 1000 filler characters, a line end and the 16
    // characters of the ID line make 1017, while after 1100 the line begins too late. The length
    // 24 makes std::string keep the text behind the zero byte, which a plain literal would lose.
    const Case cases[] = {
        {"Report\nSystem ID: 0235\nRevision: I\n", "0235"},
        {"Report\nSystem ID            : 0x04C9\n", "04C9"},
        {"Report\nSystem ID: 0235", ""},                      // no line end after it
        {"System ID: 0235\nRevision: I\n", ""},               // the first line has no line end before it
        {"\nSystem ID: 0235\n", ""},                          // found at position 0
        {"Report\nSystem ID: AB\n", ""},                      // fewer than four characters
        {"Report\nSystem ID:\n", ""},                         // the line end right where the rest starts
        {"Report\nSystem ID", ""},                            // no rest
        {"Report\nSystem ID:", ""},                           // the separator and nothing after it
        {"Report\nRevision: I\n", ""},                        // no such line
        {"", ""},                                             // nothing printed
        {std::string("Report\0\nSystem ID: 0235\n", 24), ""}, // the text ends at the zero byte
        {std::string(1100, 'x') + "\nSystem ID: 0235\n", ""}, // beyond the 1024 bytes read
        {std::string(1000, 'x') + "\nSystem ID: 0235\n", "0235"},
    };
    for (const Case& c : cases) {
        ferrovan(c.output);
        EXPECT_EQ(getSysID(), c.id) << c.output.substr(0, 40);
    }
}

// Two ways in which nothing can be run: first there is no Ferrovan file at all, then one exists
// but with mode 0644, without an execute bit. Both give an empty ID.
TEST_F(InPackageDir, WithoutTheReportProgramTheSystemIdIsEmpty)
{
    EXPECT_EQ(getSysID(), "");
    ferrovan("Report\nSystem ID: 0235\n");
    ASSERT_EQ(chmod("Ferrovan", 0644), 0);
    EXPECT_EQ(getSysID(), "");
}

TEST_F(InPackageDir, TheDirectoryReachesTheProgramOnlyAsItsPath)
{
    // A shell would split or run this name; started directly it is just a path.
    enter("pkg dir;touch injected$(touch injected2)");
    ferrovan("Report\nSystem ID: 0235\n");
    EXPECT_EQ(getSysID(), "0235");
    struct stat st;
    // The name holds two commands that would each create a file if a shell read it. Both files are
    // looked for in the package directory, the second also in the directory above.
    EXPECT_NE(stat("injected", &st), 0);
    EXPECT_NE(stat("injected2", &st), 0);
    EXPECT_NE(stat((base + "/injected2").c_str(), &st), 0);
}

// --- getPkgInfo -------------------------------------------------------------

const std::string indented = R"(<?xml version="1.0" encoding="UTF-8"?>
<SoftwareComponent schemaVersion="1.0" vendorVersion="1.2.3">
  <Name>
    <Display lang="en">Server BIOS, 1.2.3</Display>
  </Name>
  <ComponentType value="BIOS">
    <Display lang="en">BIOS</Display>
  </ComponentType>
  <versionCompatibilities>
    <verCompat type="FW" componentType="FRMW" componentID="20137" min_version="1.30">
      <versionSupportedSystems>
        <versionSystemID>0235</versionSystemID>
        <versionSystemID>04C9</versionSystemID>
      </versionSupportedSystems>
    </verCompat>
    <verCompat componentID="25227" min_version="2.0"/>
    <verCompat type="APP" min_version="3.1">
      <versionSupportedSystems>
        <versionSystemID>04C9</versionSystemID>
        <versionSystemID></versionSystemID>
        <versionSystemID>04C9</versionSystemID>
      </versionSupportedSystems>
    </verCompat>
    <verCompat type="DRV" componentType="DRVR">
      <versionSupportedSystems>
        <versionSystemID>0235</versionSystemID>
      </versionSupportedSystems>
    </verCompat>
  </versionCompatibilities>
  <ComponentType value="LATE"/>
</SoftwareComponent>
)";

struct Package {
    std::string block;
    std::string name;
    std::string type;
    std::string version;
};

// Starting from unset keeps two outcomes apart: a value that getPkgInfo did not touch stays unset,
// while one it read as empty becomes an empty string.
Package info(const std::string& systemID)
{
    Package p{"", "unset", "unset", "unset"};
    p.block = getPkgInfo(systemID, p.name, p.type, p.version);
    return p;
}

// The records as getPkgInfo writes them: with a closing tag of their own, without the list of
// systems, and with absent attributes left out.
const std::string firmware =
    "<verCompat type=\"FW\" componentType=\"FRMW\" componentID=\"20137\" min_version=\"1.30\"></verCompat>";
// This record has no versionSupportedSystems list, so it is expected for each system ID, the empty
// one included.
const std::string everySystem = "<verCompat componentID=\"25227\" min_version=\"2.0\"></verCompat>";
const std::string application = "<verCompat type=\"APP\" min_version=\"3.1\"></verCompat>";
// A blank follows each attribute but min_version, so a record without min_version ends in a blank
// before the bracket.
const std::string driver = "<verCompat type=\"DRV\" componentType=\"DRVR\" ></verCompat>";

TEST_F(InPackageDir, CompatibilityRecordsChosenByTheSystemId)
{
    writeFile("package.xml", indented);
    struct Case {
        std::string systemID;
        std::string records;
    };
    // System 0235 is listed by the FW and DRV records, 04C9 by FW and twice by APP, and 9999 by
    // none. Records keep the order of the file.
    const Case cases[] = {
        {"0235", firmware + everySystem + driver},
        // Named twice in one list: appended twice.
        {"04C9", firmware + everySystem + application + application},
        {"9999", everySystem},
        // The empty system ID matches no list, not even an empty entry.
        {"", everySystem},
    };
    for (const Case& c : cases) {
        Package p = info(c.systemID);
        EXPECT_EQ(p.block, "<versionCompatibilities>" + c.records + "</versionCompatibilities>") << c.systemID;
        // Display holds the name, a comma and 1.2.3, and the name ends before the comma. The
        // version checked below comes from vendorVersion of the root, not from the text behind the
        // comma.
        EXPECT_EQ(p.name, "Server BIOS");
        EXPECT_EQ(p.type, "BIOS") << "the type after versionCompatibilities is not read";
        EXPECT_EQ(p.version, "1.2.3");
    }
}

TEST_F(InPackageDir, PackageDescriptionVariants)
{
    struct Case {
        const char* what;
        std::string file;
        Package expected;
    };
    // Several cases turn on white space. In an indented file the first child of Name and of
    // versionCompatibilities is a line break; in the compact one it is an element and is passed
    // over just the same, so Display and the record with componentID 1 are lost. Others turn on
    // order: after the first ComponentType with a value, a Name is no longer read. Another root,
    // or text that does not parse, leaves the version unset even though vendorVersion is there.
    const Case cases[] = {
        {"commas in Display: the name up to the first",
         "<SoftwareComponent vendorVersion=\"A01\">\n <Name>\n  <Display>BIOS, for, racks</Display>\n </Name>\n"
         " <ComponentType value=\"BIOS\"/>\n</SoftwareComponent>",
         {"", "BIOS", "BIOS", "A01"}},
        {"no comma: the whole Display",
         "<SoftwareComponent>\n <Name>\n  <Display>Server BIOS</Display>\n </Name>\n</SoftwareComponent>",
         {"", "Server BIOS", "unset", "unset"}},
        {"compact: Display as Name's only child is lost, so is the first verCompat",
         "<SoftwareComponent vendorVersion=\"A02\"><Name><Display>Lost</Display></Name>"
         "<ComponentType value=\"BIOS\"/><versionCompatibilities><verCompat componentID=\"1\"/>"
         "<verCompat componentID=\"2\"/></versionCompatibilities></SoftwareComponent>",
         {"<versionCompatibilities><verCompat componentID=\"2\" ></verCompat></versionCompatibilities>", "unset",
          "BIOS", "A02"}},
        {"a Name after a ComponentType with a value is not read",
         "<SoftwareComponent>\n <ComponentType value=\"BIOS\"/>\n <Name>\n  <Display>Late</Display>\n </Name>\n"
         "</SoftwareComponent>",
         {"", "unset", "BIOS", "unset"}},
        {"a ComponentType without a value is passed over",
         "<SoftwareComponent>\n <ComponentType/>\n <ComponentType value=\"ROM\"/>\n</SoftwareComponent>",
         {"", "unset", "ROM", "unset"}},
        {"an empty Display gives an empty name",
         "<SoftwareComponent>\n <Name>\n  <Display></Display>\n </Name>\n</SoftwareComponent>",
         {"", "", "unset", "unset"}},
        {"another root", "<Package vendorVersion=\"1\"><Name/></Package>", {"", "unset", "unset", "unset"}},
        {"not XML", "<SoftwareComponent vendorVersion=\"1\">", {"", "unset", "unset", "unset"}},
        {"empty versionCompatibilities",
         "<SoftwareComponent><versionCompatibilities/></SoftwareComponent>",
         {"<versionCompatibilities></versionCompatibilities>", "unset", "unset", "unset"}},
    };
    for (const Case& c : cases) {
        writeFile("package.xml", c.file);
        Package p = info("0235");
        EXPECT_EQ(p.block, c.expected.block) << c.what;
        EXPECT_EQ(p.name, c.expected.name) << c.what;
        EXPECT_EQ(p.type, c.expected.type) << c.what;
        EXPECT_EQ(p.version, c.expected.version) << c.what;
    }
}

// With no package.xml the block is empty and the three arguments keep the caller's values, so a
// caller has to give them a usable start value itself.
TEST_F(InPackageDir, AMissingPackageDescriptionLeavesEverythingAsItWas)
{
    Package p = info("0235");
    EXPECT_EQ(p.block, "");
    EXPECT_EQ(p.name, "unset");
    EXPECT_EQ(p.type, "unset");
    EXPECT_EQ(p.version, "unset");
}

// --- getTobrinXml -----------------------------------------------------------

class Document : public InPackageDir
{
  protected:
    void SetUp() override
    {
        InPackageDir::SetUp();
        object.storeErr(QIRM_OK_CODE);
    }
    // Not initialised with secureVexilInit: building the entry works from the arguments and the
    // files in the package directory.
    secureVexil object;
};

TEST_F(Document, PackageVariantIsOneLine)
{
    writeFile("package.xml", indented);
    ferrovan("Report\nSystem ID: 0235\n");
    // An empty second argument selects the entry built from package.xml and the report. The ID
    // 0235 printed by Ferrovan picks the records, as in the getPkgInfo test, and the name goes
    // into both display attributes. None of the input's indentation reaches the result.
    std::string doc = object.getTobrinXml("159", "");
    EXPECT_EQ(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Records><Device AgentID=\"3\" componentID=\"159\" "
                   "display=\"Server BIOS\" ><Application componentType=\"BIOS\" version=\"1.2.3\" "
                   "display=\"Server BIOS\" /><versionCompatibilities>" +
                       firmware + everySystem + driver + "</versionCompatibilities></Device></Records>");
    EXPECT_TRUE(wellFormed(doc));
}

// Without package.xml the values are written as empty attributes and the versionCompatibilities
// element is absent altogether. Device and Application are still there, so the entry keeps its
// shape.
TEST_F(Document, WithoutPackageOrReportTheEntryIsEmptyButWhole)
{
    EXPECT_EQ(object.getTobrinXml("159", ""),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Records><Device AgentID=\"3\" componentID=\"159\" "
              "display=\"\" ><Application componentType=\"\" version=\"\" display=\"\" /></Device></Records>");
}

TEST_F(Document, ValuesWithMarkupCharactersAreEscaped)
{
    writeFile(
        "package.xml",
        "<SoftwareComponent vendorVersion=\"1&lt;2 &quot;q&quot;\">\n <Name>\n"
        "  <Display>Tools &amp; &lt;BIOS&gt;, more</Display>\n </Name>\n"
        " <ComponentType value=\"A&amp;B\"/>\n <versionCompatibilities>\n"
        "  <verCompat type=\"&lt;T&gt;\" componentType=\"x&quot;y\" componentID=\"&amp;\" min_version=\"&gt;1\"/>\n"
        " </versionCompatibilities>\n</SoftwareComponent>\n");
    // The parser decodes the entities in package.xml, so the values arrive as plain characters and
    // have to be escaped again when written; the component ID comes in raw. There is no report
    // here, so the system ID is empty, and the record appears because it has no list of systems.
    std::string doc = object.getTobrinXml("1\"59&", "");
    EXPECT_EQ(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Records><Device AgentID=\"3\" "
                   "componentID=\"1&quot;59&amp;\" display=\"Tools &amp; &lt;BIOS&gt;\" ><Application "
                   "componentType=\"A&amp;B\" version=\"1&lt;2 &quot;q&quot;\" display=\"Tools &amp; &lt;BIOS&gt;\" />"
                   "<versionCompatibilities><verCompat type=\"&lt;T&gt;\" componentType=\"x&quot;y\" "
                   "componentID=\"&amp;\" min_version=\"&gt;1\"></verCompat></versionCompatibilities></Device>"
                   "</Records>");
    EXPECT_TRUE(wellFormed(doc));
}

// The component ID comes from the command line: bytes no document may hold
// are written as "?" so the controller still gets a well-formed entry.
TEST_F(Document, ComponentIDBytesNoDocumentHoldsAreReplaced)
{
    // The literal is split because a hex escape takes in all hex digits that follow: a 5 written
    // directly after \x01 would become part of it. Byte 01 is a control character and ff is never
    // part of UTF-8, so each becomes a question mark; c3 9c is a valid two-byte character and
    // stays.
    std::string doc = object.getTobrinXml("1\x01"
                                          "5\xff"
                                          "9\xc3\x9c",
                                          "");
    EXPECT_NE(doc.find("componentID=\"1?5?9\xc3\x9c\" "), std::string::npos) << doc;
    EXPECT_TRUE(wellFormed(doc));
}

TEST_F(Document, RecordsFileWalk)
{
    struct Case {
        const char* what;
        std::string input;
        std::string records;
    };
    // The second argument is the text of a records file, and the 159 passed with it does not show
    // up in the results. AgentID 3 is added behind the existing attributes unless the Device has
    // one, as with 7. The walk steps into an element that has children and does not come back out,
    // so Device 3 after Group is lost, while after the empty Spacer it is found. Input that does
    // not parse leaves Records empty.
    const Case cases[] = {
        {"Records root: every Device, AgentID added or kept",
         "<Records>\n  <Device componentID=\"1\"/>\n  <Device AgentID=\"7\" componentID=\"2\"/>\n</Records>\n",
         "<Device componentID=\"1\" AgentID=\"3\"/><Device AgentID=\"7\" componentID=\"2\"/>"},
        {"compact Records root", "<Records><Device componentID=\"1\"/><Device componentID=\"2\"/></Records>",
         "<Device componentID=\"1\" AgentID=\"3\"/><Device componentID=\"2\" AgentID=\"3\"/>"},
        {"a Device root", "<Device componentID=\"9\"><Application version=\"A\"/></Device>",
         "<Device componentID=\"9\" AgentID=\"3\">\n  <Application version=\"A\"/>\n</Device>"},
        {"an element between Devices: those inside it are found, those after it are not",
         "<Records>\n<Device componentID=\"1\"/>\n<Group>\n<Device componentID=\"2\"/>\n</Group>\n"
         "<Device componentID=\"3\"/>\n</Records>",
         "<Device componentID=\"1\" AgentID=\"3\"/><Device componentID=\"2\" AgentID=\"3\"/>"},
        {"an empty element between Devices is passed over",
         "<Records>\n<Device componentID=\"1\"/>\n<Spacer/>\n<Device componentID=\"3\"/>\n</Records>",
         "<Device componentID=\"1\" AgentID=\"3\"/><Device componentID=\"3\" AgentID=\"3\"/>"},
        {"no Device", "<Records><Other/></Records>", ""},
        {"not XML", "<Records><Device>", ""},
        {"not XML at all", "plain text", ""},
    };
    for (const Case& c : cases) {
        std::string doc = object.getTobrinXml("159", c.input);
        EXPECT_EQ(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Records>" + c.records + "</Records>") << c.what;
        EXPECT_TRUE(wellFormed(doc)) << c.what;
    }
}

// Whatever the records hold, the entry reads without them: internal entities put
// in place, namespaces declared where the copied Device carries them, and
// nothing ever loaded from outside.
TEST_F(Document, RecordsWithEntitiesAndNamespacesGiveWellFormedEntries)
{
    // Both files really exist under the names the cases refer to. If they were absent, an attempt
    // to load them would fail unnoticed and the cases would pass for the wrong reason.
    writeFile("secret.txt", "SECRET");
    writeFile("ents.dtd", "<!ENTITY e \"from outside\">");
    std::string twenty;
    std::string thousandAndOne;
    // Twenty references to a 100-character entity expand to 2000 characters, which is accepted.
    // The 1001 references to one of 10000 characters would give 10,010,000, just over ten million,
    // and are refused although the input itself is small.
    for (int i = 0; i < 20; ++i) {
        twenty += "&a;";
    }
    for (int i = 0; i < 1001; ++i) {
        thousandAndOne += "&b;";
    }
    struct Case {
        const char* what;
        std::string input;
        std::string records;
    };
    // Replacement goes through more than one level: the app entity brings in an Application
    // element whose version is the v entity, which ends up as 1.2. AgentID is added without a
    // prefix even when the Device has one, as in r:Device.
    const Case cases[] = {
        {"an internal entity in a value and in the content",
         "<!DOCTYPE Records [<!ENTITY e \"x&amp;y\">]><Records><Device a=\"&e;\">&e;</Device></Records>",
         "<Device a=\"x&amp;y\" AgentID=\"3\">x&amp;y</Device>"},
        {"an entity with markup that names another",
         "<!DOCTYPE Records [<!ENTITY v \"1.2\"><!ENTITY app \"<Application version='&v;'/>\">]>\n"
         "<Records><Device version=\"&v;\">&app;</Device></Records>",
         "<Device version=\"1.2\" AgentID=\"3\">\n  <Application version=\"1.2\"/>\n</Device>"},
        {"an entity that holds the Devices",
         "<!DOCTYPE Records [<!ENTITY d \"<Device componentID='1'/><Device componentID='2'/>\">]>"
         "<Records>&d;</Records>",
         "<Device componentID=\"1\" AgentID=\"3\"/><Device componentID=\"2\" AgentID=\"3\"/>"},
        {"a prefix declared on the parent", "<r:Records xmlns:r=\"urn:r\"><r:Device r:id=\"1\"/></r:Records>",
         "<r:Device xmlns:r=\"urn:r\" r:id=\"1\" AgentID=\"3\"/>"},
        {"a default namespace on the parent", "<Records xmlns=\"urn:d\"><Device/></Records>",
         "<Device xmlns=\"urn:d\" AgentID=\"3\"/>"},
        {"a prefix the content uses", "<Records xmlns:x=\"urn:x\"><Device><x:Part x:n=\"1\"/></Device></Records>",
         "<Device xmlns:x=\"urn:x\" AgentID=\"3\">\n  <x:Part x:n=\"1\"/>\n</Device>"},
        {"substitutions within the bound",
         "<!DOCTYPE Records [<!ENTITY a \"" + std::string(100, 'h') + "\">]><Records><Device>" + twenty +
             "</Device></Records>",
         "<Device AgentID=\"3\">" + std::string(2000, 'h') + "</Device>"},
        // Refused: no records rather than a record with a hole or a loaded file.
        {"an external entity is never loaded",
         "<!DOCTYPE Records [<!ENTITY x SYSTEM \"secret.txt\">]><Records><Device>&x;</Device></Records>", ""},
        {"an external DTD is never loaded",
         "<!DOCTYPE Records SYSTEM \"ents.dtd\"><Records><Device>&e;</Device></Records>", ""},
        {"an external parameter entity is never loaded",
         "<!DOCTYPE Records [<!ENTITY % p SYSTEM \"ents.dtd\"> %p;]><Records><Device>&e;</Device></Records>", ""},
        {"substitutions beyond the bound",
         "<!DOCTYPE Records [<!ENTITY b \"" + std::string(10000, 'h') + "\">]><Records><Device>" + thousandAndOne +
             "</Device></Records>",
         ""},
    };
    for (const Case& c : cases) {
        std::string doc = object.getTobrinXml("159", c.input);
        EXPECT_EQ(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Records>" + c.records + "</Records>") << c.what;
        EXPECT_TRUE(wellFormed(doc)) << c.what;
        EXPECT_EQ(doc.find("SECRET"), std::string::npos) << c.what;
        EXPECT_EQ(doc.find("from outside"), std::string::npos) << c.what;
    }
}

// A non-empty second argument decides alone: the name, type, compatibility records and component
// ID 159 are all absent from the result, although package.xml and a working report program are
// present.
TEST_F(Document, RecordsFileIgnoresThePackage)
{
    writeFile("package.xml", indented);
    ferrovan("Report\nSystem ID: 0235\n");
    EXPECT_EQ(object.getTobrinXml("159", "<Device/>"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Records><Device AgentID=\"3\"/></Records>");
}

} // namespace

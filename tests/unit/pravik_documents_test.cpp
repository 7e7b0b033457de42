// Pravik's result documents: failure documents for every code, the result-file
// document, and their delivery to standard output, the result file and the log.
#include "pravik.h"
#include "temp_dir.h"
#include "utility.h"
#include "xmlText.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

// Compares the failure documents of BuildXML and populateFileWriteErrorXML byte for byte with
// expected text, reads escaped attribute values back through libxml2, and follows WriteXML's
// output to standard output, the result file and the debug log. The constants here are joined by
// failureDoc into the expected document, while build obtains the real one. The delivery tests
// share process-wide flags and file names, which their fixture clears after each test. The uneven
// blanks around the equals signs belong to the expected bytes, so tidying them breaks the
// comparisons.
const std::string DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
const std::string INV_OPEN = "<ZALInventory lang=\"en\">";
const std::string EXE_OPEN = "<ZALExecution lang=\"en\">";
const std::string DEVICE = "<Device componentID= \"159\" display=\"BIOS\" impactsTPMmeasurements=\"TRUE\">";
// Built from DEVICE, so it must stay below it: strings at namespace scope in one source file are
// initialised in the order of their definitions.
const std::string FAIL_HEAD = DEVICE + "<Application componentType= \"BIOS\" version=\"XXXX\" display = \"BIOS\" >"
                                       "<Package version=\"XXXX\"/><SPStatus result=\"false\">";
const std::string FAIL_TAIL = "</SPStatus></Application></Device>";

// Puts the text in as it stands, without escaping, so a row with markup characters would have to
// be given already escaped. A kind other than XML_INVENTORY gets the execution root.
std::string failureDoc(int kind, int id, const std::string& text)
{
    bool inv = kind == XML_INVENTORY;
    return DECL + (inv ? INV_OPEN : EXE_OPEN) + FAIL_HEAD + "<Message id=\"" + std::to_string(id) + "\">" + text +
           "</Message>" + FAIL_TAIL + (inv ? "</ZALInventory>" : "</ZALExecution>");
}

// Returns the document up to its terminating NUL and passes BuildXML's return value, the message
// id, out through the pointer, which must not be null.
std::string build(int code, int kind, int* id)
{
    char buf[XML_BUFFER_SIZE];
    // The buffer starts full of 'z' without a terminator, so a document that relied on a zeroed
    // buffer, or was appended to what is there, would not compare equal.
    memset(buf, 'z', sizeof(buf));
    *id = BuildXML(buf, code, kind);
    return buf;
}

// A file that cannot be opened reads as an empty string, which is why the tests prove absence with
// access instead. Binary mode keeps the bytes exact.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BuildXMLTest, WorkedExampleForTheOsRefusal)
{
    int id = 0;
    std::string doc = build(42, XML_INVENTORY, &id);
    EXPECT_EQ(id, 42);
    // Spelled out in full rather than through failureDoc, so a slip in the shared constants cannot
    // hide in both the expected and the actual text.
    EXPECT_EQ(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><ZALInventory lang=\"en\"><Device componentID= \"159\" "
                   "display=\"BIOS\" impactsTPMmeasurements=\"TRUE\"><Application componentType= \"BIOS\" "
                   "version=\"XXXX\" display = \"BIOS\" ><Package version=\"XXXX\"/><SPStatus result=\"false\">"
                   "<Message id=\"42\">This operating system is not supported.</Message></SPStatus></Application>"
                   "</Device></ZALInventory>");
}

TEST(BuildXMLTest, UsbArbitratorMessageKeepsItsLineEndsAndBlanks)
{
    int id = 0;
    std::string doc = build(41, XML_EXECUTION, &id);
    EXPECT_EQ(id, 41);
    // The blank before the first line end and the one after the last word are part of the message.
    EXPECT_EQ(doc, failureDoc(XML_EXECUTION, 41,
                              "Please stop the USB arbitration service and run the KRV. \n"
                              "     To stop the USB arbitration service:\n"
                              "        1. Use the 'chkconfig usbarbitrator off' command to prevent the USB "
                              "arbitration service from starting during boot.\n"
                              "        2. After you stop the usbarbitrator, reboot the server to allow the KRV to "
                              "run. "));
}

// Codes with a row carry their own id; every other code gets the kind's
// generic message.
TEST(BuildXMLTest, EveryCodeGetsItsRowOrTheGenericMessage)
{
    // Code 41 has a row too, but its long text is checked in the test above. A code added here
    // must not also stand in the list of generic codes below.
    const std::pair<int, const char*> rows[] = {
        {4, "Unable to install the Zelk Instrumentation Driver (TUVO)."},
        {5, "Failed uninstalling the Zelk Instrumentation Driver (TUVO)."},
        {6, "The TUVO version was not found."},
        {7, "BIOS updates via Krvs are not supported on this system."},
        {8, "Enough contiguous physical memory is not available to perform the BIOS update running under this "
            "Operating System. Reboot and try again."},
        {9, "The BIOS update could not be cancelled."},
        {10, "The BIOS file size is less than the minimum required length."},
        {11, "BIOS HDR file is corrupted"},
        {12, "The BIOS HDR file is missing."},
        {13, "An error has occurred. The Zelk Instrumentation Driver (TUVO) could not be loaded."},
        {14, "The program could not collect the BIOS version"},
        {15, "Unable to load the Zelk Instrumentation Driver (TUVO)."},
        {16, "Could not set registry values used during uninstall after reboot."},
        {17, "Could not delete registry key used during uninstall after reboot."},
        {20, "Could not set the registry key SYSTEMBKP_STRING."},
        {21, "Could not set the registry key TUVO_UNISTALL_PENDING."},
        {22, "Could not set the registry key SYSTEM_STRING."},
        {23, "Could not set the registry key SP_DLL_PATH."},
        {24, "Could not set the registry key BIOS_UPDATE_PENDING."},
        {25, "A Dependency Error has occurred. The Instrumentation Driver installation script is missing."},
        {26, "A Dependency Error has occurred. The Instrumentation Driver RPM is missing."},
        {27, "Update completed successfully but can not perform the BIOS verification after reboot."},
        {28, "The current working directory could not be retrieved."},
        {29, "Unable to create the backup directory for post verification of BIOS Update after reboot."},
        {30, "Unable files to perform post verification of BIOS update after reboot."},
        {31, "Unable to create the backup script for Uninstallation after reboot."},
        {32, "The Linux kernel source is not available."},
        {33, "The kernel is not supported."},
        {37, "The BIOS Verify Service is still running from a previous update."},
        {38, "Unable to copy PRAVIK.EXE for BIOS update verification after reboot."},
        {39, "One or more dependencies failed"},
        {40, "doDepCheck failed"},
        {42, "This operating system is not supported."},
        {43, "Unable to get the System Generation."},
        {44, "BIOS Update using MARREL Staged Procedure Failed."},
        {45, "BIOS Update cannot continue because MARREL is disabled or in Recovery Mode."},
    };
    for (int kind : {XML_INVENTORY, XML_EXECUTION}) {
        for (const auto& row : rows) {
            int id = -7;
            std::string doc = build(row.first, kind, &id);
            EXPECT_EQ(id, row.first) << "kind " << kind;
            EXPECT_EQ(doc, failureDoc(kind, row.first, row.second)) << "code " << row.first;
        }
        // Takes the gaps between the rows (18, 19, 34 to 36) and values beyond both ends. The
        // generic ids are in it as well: code 3 asked for as an inventory gives id 2, and code 2
        // asked for as an execution gives id 3. Code 1 is generic here, since the write error has
        // its own builder.
        for (int code : {-1, 0, 1, 2, 3, 18, 19, 34, 35, 36, 46, 100, 1010}) {
            int id = -7;
            std::string doc = build(code, kind, &id);
            int generic = kind == XML_INVENTORY ? 2 : 3;
            EXPECT_EQ(id, generic) << "code " << code;
            EXPECT_EQ(doc, failureDoc(kind, generic, kind == XML_INVENTORY ? "Inventory failed." : "Update failed."))
                << "code " << code;
        }
    }
}

// ---- values in documents ----------------------------------------------------------

// The attribute value as libxml2 reads it back; "malformed" when the document is not well-formed.
std::string parsedVersion(const std::string& document)
{
    // The name "doc.xml" only labels the document for the parser; the text comes from memory and
    // nothing is fetched over the network.
    xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "doc.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return "malformed";
    // xmlGetProp hands back a copy that the caller must release with xmlFree. A missing attribute
    // gives null and is reported as an empty string, the same as an empty value.
    xmlChar* value = xmlGetProp(xmlDocGetRootElement(doc), BAD_CAST "version");
    std::string out = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    xmlFreeDoc(doc);
    return out;
}

TEST(XmlAttributeEscapedTest, VersionsGiveWellFormedDocuments)
{
    struct Case {
        const char* value;
        const char* written;
        const char* read;
    };
    const Case cases[] = {
        {"A07", "A07", "A07"},
        {"2.1.0", "2.1.0", "2.1.0"},
        {"A\"07\" <x> & y", "A&quot;07&quot; &lt;x&gt; &amp; y", "A\"07\" <x> & y"},
        {"&amp;", "&amp;amp;", "&amp;"},
        {"it's", "it's", "it's"},
        {"\xc3\x9c"
         "1 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\xc3\x9c"
         "1 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\xc3\x9c"
         "1 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"A\t07\r\n", "A&#9;07&#13;&#10;", "A\t07\r\n"}, // raw, a reader would make them blanks
        {"A\x01\x1b\x7f", "A??\x7f", "A??\x7f"},
        {"\xff\xfe", "??", "??"},
        {"\xc0\xaf", "??", "??"},             // overlong "/"
        {"\xed\xa0\x80", "???", "???"},       // a surrogate
        {"\xef\xbf\xbe", "???", "???"},       // U+FFFE
        {"\xe2\x82", "??", "??"},             // cut short
        {"\xf4\x90\x80\x80", "????", "????"}, // beyond U+10FFFF
    };
    for (const Case& c : cases) {
        const std::string written = xmlAttributeEscaped(c.value);
        EXPECT_EQ(written, c.written) << c.value;
        EXPECT_EQ(parsedVersion("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><a version=\"" + written + "\"/>"), c.read)
            << c.value;
    }
    EXPECT_EQ(parsedVersion("<a version=\"<\"/>"), "malformed");
}

TEST(PopulateFileWriteErrorXMLTest, HasOnlyTheStatusAndMessageOne)
{
    const char* msg = "<SPStatus result=\"false\"><Message id=\"1\">Unable to write the XML Output to the specified "
                      "location.</Message></SPStatus>";
    char buf[XML_BUFFER_SIZE] = {0};
    // Both calls use the same buffer, so the second comparison holds only if the new document
    // replaces the old one instead of following it.
    EXPECT_EQ(populateFileWriteErrorXML(buf, XML_INVENTORY), 1);
    EXPECT_EQ(std::string(buf), DECL + INV_OPEN + msg + "</ZALInventory>");
    EXPECT_EQ(populateFileWriteErrorXML(buf, XML_EXECUTION), 1);
    EXPECT_EQ(std::string(buf), DECL + EXE_OPEN + msg + "</ZALExecution>");
}

// Delivery: the result file, standard output and the debug log.
class WriteXMLTest : public ::testing::Test
{
  protected:
    // GoogleTest makes a new fixture for each test, so each gets its own directory and an empty
    // log. The assertion stops a test whose directory could not be made before any path is built
    // from it.
    void SetUp() override
    {
        ASSERT_FALSE(tmp.dir().empty());
        dir = tmp.dir();
        SetDebuglogging((dir + "/debug.log").c_str(), 1);
    }
    // The flags and names are globals that outlive the fixture; left set, they would make the next
    // test write a result file it did not ask for. Logging is turned off while the temporary
    // directory still exists, as tmp is destroyed only after this.
    void TearDown() override
    {
        SetDebuglogging("", 0);
        bInvWriteFile = bExeWriteFile = 0;
        gInvFileName[0] = gExeFileName[0] = '\0';
    }
    // Keeps what this one call printed in out, replacing the text of an earlier call, and returns
    // WriteXML's result. The document is passed as a writable buffer because WriteXML may put
    // another one in its place, so the buffer needs the full XML_BUFFER_SIZE.
    int deliver(char* doc, int result, int kind)
    {
        testing::internal::CaptureStdout();
        int r = WriteXML(doc, result, kind);
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    std::string logMessages() const
    {
        // Drop the time stamps: " mm/dd/yy -- hh:mm:ss XM :: ".
        std::stringstream in(readFile(dir + "/debug.log"));
        std::string line, all;
        while (std::getline(in, line)) {
            // Cuts at the first mark only, so a later " :: " inside a message survives; a line
            // without the mark is kept whole. Each line gets a line end, even if the log's last
            // one has none.
            size_t at = line.find(" :: ");
            all += (at == std::string::npos ? line : line.substr(at + 4)) + "\n";
        }
        return all;
    }
    testfs::TempDir tmp{"pravik_docs"};
    std::string dir;
    std::string out;
};

TEST_F(WriteXMLTest, ResultFileWithoutLineEndStdoutWithOne)
{
    bInvWriteFile = 1;
    strcpy(gInvFileName, (dir + "/inv.xml").c_str());
    // The file exists beforehand, so the exact comparison below fails if the document is appended
    // to the old content.
    ASSERT_TRUE(std::ofstream(gInvFileName) << "an older and much longer result document");
    char doc[XML_BUFFER_SIZE];
    int id = BuildXML(doc, 14, XML_INVENTORY);
    // Copied before delivery, so the checks compare with what BuildXML made even if the buffer is
    // changed.
    const std::string text = doc;
    EXPECT_EQ(deliver(doc, id, XML_INVENTORY), 14);
    EXPECT_EQ(readFile(gInvFileName), text);
    EXPECT_EQ(out, text + "\n");
    EXPECT_EQ(logMessages(), "Writing XML into output file\n" + text + "\n");
}

TEST_F(WriteXMLTest, EachKindUsesItsOwnResultFile)
{
    bInvWriteFile = 1;
    strcpy(gInvFileName, (dir + "/inv.xml").c_str());
    char doc[XML_BUFFER_SIZE];
    BuildXML(doc, 3, XML_EXECUTION);
    EXPECT_EQ(deliver(doc, 3, XML_EXECUTION), 3);
    // Only the inventory flag is set, so an execution document must leave the inventory file
    // uncreated and still reach standard output.
    EXPECT_EQ(access(gInvFileName, F_OK), -1);
    EXPECT_EQ(out, std::string(doc) + "\n");
}

TEST_F(WriteXMLTest, UnwritableResultFileTurnsAnyDocumentIntoMessageOne)
{
    bExeWriteFile = 1;
    // The directory "nodir" is never made, so the file cannot be opened.
    strcpy(gExeFileName, (dir + "/nodir/exe.xml").c_str());
    char doc[XML_BUFFER_SIZE];
    BuildXML(doc, 0, XML_EXECUTION);
    // The result passed in is 0, yet 1 comes back: the write failure replaces both the result and
    // the document.
    EXPECT_EQ(deliver(doc, 0, XML_EXECUTION), 1);
    char expected[XML_BUFFER_SIZE] = {0};
    populateFileWriteErrorXML(expected, XML_EXECUTION);
    // The caller's own buffer now holds the write error document, and the same text goes to
    // standard output and the log.
    EXPECT_STREQ(doc, expected);
    EXPECT_EQ(out, std::string(expected) + "\n");
    EXPECT_EQ(logMessages(), "Writing XML into output file\nError: Unable to write the XML string to file.\n" +
                                 std::string(expected) + "\n");
}

TEST_F(WriteXMLTest, NothingIsDeliveredForAnUnknownKindOrAnEmptyDocument)
{
    bInvWriteFile = bExeWriteFile = 1;
    strcpy(gInvFileName, (dir + "/inv.xml").c_str());
    strcpy(gExeFileName, (dir + "/exe.xml").c_str());
    char doc[XML_BUFFER_SIZE];
    BuildXML(doc, 42, XML_INVENTORY);
    // Both files are enabled, so it is the kind 3 alone that stops delivery; the result 42 comes
    // back unchanged.
    EXPECT_EQ(deliver(doc, 42, 3), 42);
    EXPECT_EQ(out, "");
    char empty[XML_BUFFER_SIZE] = {0};
    // Here the kind is valid and the document is empty, which also writes nothing and returns the
    // given 7.
    EXPECT_EQ(deliver(empty, 7, XML_EXECUTION), 7);
    EXPECT_EQ(out, "");
    EXPECT_EQ(access(gInvFileName, F_OK), -1);
    EXPECT_EQ(access(gExeFileName, F_OK), -1);
    // The log gathers both calls. The "Writing XML" line comes first in each, so it does not show
    // that anything was written.
    EXPECT_EQ(logMessages(), "Writing XML into output file\nThis method call is not supported.\n"
                             "Writing XML into output file\nFailed to generate XML.\n");
}

} // namespace

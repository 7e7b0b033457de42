// "update.xml" as the staging writes it: every kind byte for byte, the edge
// cases of the renderer, a whole pass and an empty one.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qirm_core_fake.h"
#include "secureVexil.h"

namespace
{

// The expected text around the records, kept apart from the code that writes it. The footer ends
// with an empty line, which belongs to the format being checked.
const char* const HEADER = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VEXIL_Update>\n";
const char* const FOOTER = "</VEXIL_Update>\n\n";

// Sets just the fields that the expected texts depend on. The defaults, order 7 and algorithm 1,
// give the order="7" and MD5 seen in the table of kinds.
cfgEntry record(exmlMode mode, const std::string& src, const std::string& dst, const std::string& hash,
                int32_t order = 7, int32_t algorithm = 1)
{
    cfgEntry e;
    e.order = order;
    e.mode = mode;
    e.algorithm = algorithm;
    e.srcName = src;
    e.dstName = dst;
    e.hash = hash;
    return e;
}

// Renders one record without header or footer. It uses EXPECT_TRUE because the fatal ASSERT macros
// need a function that returns void; after a failure the partial text is still returned and
// compared.
std::string render(const cfgEntry& e, bool useSource = false)
{
    std::ostringstream out(std::ios::out | std::ios::binary);
    EXPECT_TRUE(AddCfgEntry(out, e, useSource));
    return out.str();
}

// The two paths differ in their directories but share the file name, so the expected text shows
// which of them the renderer took a name from.
const std::string SRC = "pkg/dir/a.bin";
const std::string DST = "vex022/159/current/a.bin";

// Compares whole strings because the line breaks are not regular: some kinds have one after
// Destination or Mode and others do not. A parser would not notice a change there, but this test
// does.
TEST(UpdateXml, EveryKind)
{
    const std::string open = "\t<File order=\"7\"><Hash>H</Hash>";
    // The Algorithm element and the end of the record. Signed packages have neither this nor a
    // Hash element and close on the same line.
    const std::string md5 = "<Algorithm>MD5</Algorithm>\n</File>\n";
    // Where names come from differs by kind. A file copy writes as Source the destination without
    // its first component, so "vex022/159/current/a.bin" gives "159/current/a.bin" and SRC does
    // not appear. A directory copy writes the destination twice, a directory deletion writes its
    // source as Destination, and traq keeps the last component of the source. A signed package
    // cuts the destination to "vex022/.".
    const struct {
        exmlMode mode;
        std::string text;
    } cases[] = {
        {modeFileCopy,
         open + "<Source>159/current/a.bin</Source><Destination>" + DST + "</Destination><Mode>filecopy</Mode>" + md5},
        {modeDirCopy, open + "<SourceVEXIL>" + DST + "</SourceVEXIL>\n<Destination>" + DST +
                          "</Destination>\n<Mode>dircopy</Mode>\n" + md5},
        {modeFileMove, open + "<SourceVEXIL>" + SRC + "</SourceVEXIL>\n<Destination>" + DST +
                           "</Destination>\n<Mode>filemove</Mode>\n" + md5},
        {modeDirMove, open + "<SourceVEXIL>" + SRC + "</SourceVEXIL>\n<Destination>" + DST +
                          "</Destination><Mode>dirmove</Mode>\n" + md5},
        {modeFileDelete, open + "<Destination>" + DST + "</Destination>\n<Mode>filedelete</Mode>\n" + md5},
        {modeDirDelete, open + "<Destination>" + SRC + "</Destination>\n<Mode>dirdelete</Mode>\n" + md5},
        {modeFileAppend, open + "<Source>159/current/a.bin</Source><Destination>" + DST +
                             "</Destination><Mode>fileappend</Mode>" + md5},
        {modeDirMake, open + "<Destination>" + DST + "</Destination><Mode>dirmake</Mode>\n" + md5},
        {modeTraq, open + "<Source>a.bin</Source>\n<Mode>traq</Mode>\n" + md5},
        {modeSignedUnzip, "\t<File order=\"7\"><Source>159/current/a.bin</Source><Destination>vex022/.</Destination>"
                          "<Mode>signedunzip</Mode></File>\n"},
        {modeNone, open + md5},
        {modeTobrinUpdateRecords, open + md5},
        {modeTobrinUpdateEntireInventory, open + md5},
        {modeTobrinQueryCurrentRecords, open + md5},
        {modeTobrinQueryHistoryRecords, open + md5},
        {modeTobrinQueryEventRecords, open + md5},
        {modeTobrinQueryDependency, open + md5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, render(record(c.mode, SRC, DST, "H"))) << "kind " << c.mode;
    }
}

// Covers empty names, names without a slash, the chunk form and the other algorithm values.
TEST(UpdateXml, EdgeCases)
{
    // Two rules run through the rows. The Algorithm line is left out when the name the record
    // rests on is empty: the destination for a file deletion, the source for a directory deletion
    // or traq. An empty hash does not suppress it. The value 0 is written as SHA1, 1 as MD5, and 2
    // gives no line.
    const struct {
        const char* what;
        cfgEntry entry;
        // When true, the source is written as given, as for "FileChunk0". When false, a copy or
        // append derives it from the destination; one without a slash, such as "image.bin", is
        // then used whole.
        bool useSource;
        std::string text;
    } cases[] = {
        {"chunk record: the source as given", record(modeFileCopy, "FileChunk0", DST, "C", 2), true,
         "\t<File order=\"2\"><Hash>C</Hash><Source>FileChunk0</Source><Destination>" + DST +
             "</Destination><Mode>filecopy</Mode><Algorithm>MD5</Algorithm>\n</File>\n"},
        {"later chunk", record(modeFileAppend, "FileChunk12", DST, "C", 0), true,
         "\t<File order=\"0\"><Hash>C</Hash><Source>FileChunk12</Source><Destination>" + DST +
             "</Destination><Mode>fileappend</Mode><Algorithm>MD5</Algorithm>\n</File>\n"},
        {"destination without a slash is its own drop-box path", record(modeFileCopy, SRC, "image.bin", "H", 1), false,
         "\t<File order=\"1\"><Hash>H</Hash><Source>image.bin</Source><Destination>image.bin</Destination>"
         "<Mode>filecopy</Mode><Algorithm>MD5</Algorithm>\n</File>\n"},
        {"signed package into a bare partition name", record(modeSignedUnzip, "pkg.bin", "vex022", "", 3), false,
         "\t<File order=\"3\"><Source>vex022</Source><Destination>vex022/.</Destination>"
         "<Mode>signedunzip</Mode></File>\n"},
        {"signed package never has an algorithm line", record(modeSignedUnzip, "p", "vex022/x", "", 3, 0), false,
         "\t<File order=\"3\"><Source>x</Source><Destination>vex022/.</Destination>"
         "<Mode>signedunzip</Mode></File>\n"},
        {"traq source without a slash", record(modeTraq, "traqinput.xml", "", "T", 3), false,
         "\t<File order=\"3\"><Hash>T</Hash><Source>traqinput.xml</Source>\n<Mode>traq</Mode>\n"
         "<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"traq without a source: empty destination, no algorithm line", record(modeTraq, "", "", "T", 3), false,
         "\t<File order=\"3\"><Hash>T</Hash><Source></Source>\n<Mode>traq</Mode>\n</File>\n"},
        {"move: empty hash element, still the algorithm line",
         record(modeFileMove, "vex022/159/current/a", "vex022/159/previous/a", "", 4), false,
         "\t<File order=\"4\"><Hash></Hash><SourceVEXIL>vex022/159/current/a</SourceVEXIL>\n"
         "<Destination>vex022/159/previous/a</Destination>\n<Mode>filemove</Mode>\n"
         "<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"delete: empty hash element, still the algorithm line", record(modeFileDelete, "", "vex022/x", "", 5), false,
         "\t<File order=\"5\"><Hash></Hash><Destination>vex022/x</Destination>\n<Mode>filedelete</Mode>\n"
         "<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"delete without a destination", record(modeFileDelete, "", "", "", 5), false,
         "\t<File order=\"5\"><Hash></Hash><Destination></Destination>\n<Mode>filedelete</Mode>\n</File>\n"},
        {"directory delete names its source", record(modeDirDelete, "vex022/159/previous", "", "", 6), false,
         "\t<File order=\"6\"><Hash></Hash><Destination>vex022/159/previous</Destination>\n"
         "<Mode>dirdelete</Mode>\n<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"directory delete without a source", record(modeDirDelete, "", "vex022/x", "", 6), false,
         "\t<File order=\"6\"><Hash></Hash><Destination></Destination>\n<Mode>dirdelete</Mode>\n</File>\n"},
        {"algorithm 2 names none", record(modeFileCopy, SRC, DST, "H", 1, 2), false,
         "\t<File order=\"1\"><Hash>H</Hash><Source>159/current/a.bin</Source><Destination>" + DST +
             "</Destination><Mode>filecopy</Mode></File>\n"},
        {"algorithm 0 is SHA1", record(modeDirMake, "", "vex022/159", "", 1, 0), false,
         "\t<File order=\"1\"><Hash></Hash><Destination>vex022/159</Destination><Mode>dirmake</Mode>\n"
         "<Algorithm>SHA1</Algorithm>\n</File>\n"},
        {"log kind without a destination", record(modeTobrinQueryDependency, "", "", "H", 1), false,
         "\t<File order=\"1\"><Hash>H</Hash></File>\n"},
        {"order written in decimal as it is", record(modeDirMake, "", "vex022/d", "", -12), false,
         "\t<File order=\"-12\"><Hash></Hash><Destination>vex022/d</Destination><Mode>dirmake</Mode>\n"
         "<Algorithm>MD5</Algorithm>\n</File>\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, render(c.entry, c.useSource)) << c.what;
    }
}

// Header, records and footer go to one stream in this order; the functions add nothing between
// them, so the caller is responsible for the sequence.
TEST(UpdateXml, AWholePass)
{
    // Has to exist before the first call, or the header's message would be missed.
    qirmfake::LogCapture log;
    std::ostringstream out(std::ios::out | std::ios::binary);
    AddCfgHdr(out);
    ASSERT_TRUE(AddCfgEntry(out, record(modeDirMake, "", "vex022/159", "", 1), false));
    ASSERT_TRUE(AddCfgEntry(out, record(modeFileCopy, "package.xml", "vex022/159/package.xml", "H1", 2), false));
    ASSERT_TRUE(AddCfgEntry(out, record(modeTraq, "/pkg/traqinput.xml", "", "H2", 3), false));
    AddCfgFtr(out);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<VEXIL_Update>\n"
              "\t<File order=\"1\"><Hash></Hash><Destination>vex022/159</Destination><Mode>dirmake</Mode>\n"
              "<Algorithm>MD5</Algorithm>\n"
              "</File>\n"
              "\t<File order=\"2\"><Hash>H1</Hash><Source>159/package.xml</Source>"
              "<Destination>vex022/159/package.xml</Destination><Mode>filecopy</Mode><Algorithm>MD5</Algorithm>\n"
              "</File>\n"
              "\t<File order=\"3\"><Hash>H2</Hash><Source>traqinput.xml</Source>\n"
              "<Mode>traq</Mode>\n"
              "<Algorithm>MD5</Algorithm>\n"
              "</File>\n"
              "</VEXIL_Update>\n"
              "\n",
              out.str());
    // Only the part of the log before the first colon is compared, which is the source path. What
    // follows it is left open.
    EXPECT_EQ("../../../common/source/CompleteCopyFile.cpp", log.text().substr(0, log.text().find(':')));
    // Exactly two messages: writing a record that succeeds logs nothing.
    EXPECT_EQ((std::vector<std::string>{"Adding the config file header", "Adding the config file footer"}),
              log.messages());
}

// The texts of the elements of each File element of a document, as an XML parser reads them;
// empty when the document does not parse.
std::vector<std::map<std::string, std::string>> parsedFiles(const std::string& text)
{
    // Built up as one map per record, from element name to text. If a name occurred twice in a
    // record, the later text would replace the earlier.
    std::vector<std::map<std::string, std::string>> files;
    // The options keep the parser off the network and stop it from printing errors. A document
    // that does not parse shows up only as a null result.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "update.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        return files;
    }
    for (xmlNodePtr file = xmlDocGetRootElement(doc)->children; file != nullptr; file = file->next) {
        // The line breaks and tabs between records are text nodes of their own in the tree and
        // have to be skipped, here and among the children of a record.
        if (file->type != XML_ELEMENT_NODE) {
            continue;
        }
        std::map<std::string, std::string> texts;
        for (xmlNodePtr e = file->children; e != nullptr; e = e->next) {
            if (e->type == XML_ELEMENT_NODE) {
                // Returns a newly allocated string with the entities resolved, so "&amp;" comes
                // back as "&". The caller owns it: it is copied into the map and then released
                // with xmlFree.
                xmlChar* content = xmlNodeGetContent(e);
                texts[reinterpret_cast<const char*>(e->name)] = reinterpret_cast<const char*>(content);
                xmlFree(content);
            }
        }
        files.push_back(texts);
    }
    xmlFreeDoc(doc);
    return files;
}

TEST(UpdateXml, HostileNamesParseBackExactly)
{
    for (const std::string c : {"&", "<", ">", "\"", "'", "\r", "\t", "\n", "\r\n"}) {
        const std::string name = "d" + c + "x/f" + c + "y.bin";
        const std::string dst = "vex022/" + name;
        const struct {
            cfgEntry entry;
            bool useSource;
            std::map<std::string, std::string> texts;
        } cases[] = {
            {record(modeFileCopy, "/pkg/" + name, dst, "H"),
             false,
             {{"Source", name}, {"Destination", dst}, {"Mode", "filecopy"}}},
            {record(modeFileAppend, "FileChunk" + c, dst, "H"),
             true,
             {{"Source", "FileChunk" + c}, {"Destination", dst}, {"Mode", "fileappend"}}},
            {record(modeFileMove, dst, dst + c, ""),
             false,
             {{"SourceVEXIL", dst}, {"Destination", dst + c}, {"Mode", "filemove"}}},
            {record(modeDirMove, dst, dst + c, ""),
             false,
             {{"SourceVEXIL", dst}, {"Destination", dst + c}, {"Mode", "dirmove"}}},
            {record(modeFileDelete, "", dst, ""), false, {{"Destination", dst}, {"Mode", "filedelete"}}},
            {record(modeDirDelete, dst, "", ""), false, {{"Destination", dst}, {"Mode", "dirdelete"}}},
            {record(modeDirMake, "", dst, ""), false, {{"Destination", dst}, {"Mode", "dirmake"}}},
            {record(modeTraq, "/pkg/t" + c + ".xml", "", "H"), false, {{"Source", "t" + c + ".xml"}, {"Mode", "traq"}}},
            {record(modeSignedUnzip, "/pkg/p.zip", "vex" + c + "022/" + name, ""),
             false,
             {{"Source", name}, {"Destination", "vex" + c + "022/."}, {"Mode", "signedunzip"}}},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(name + " " + k.texts.at("Mode"));
            std::ostringstream out(std::ios::out | std::ios::binary);
            AddCfgHdr(out);
            ASSERT_TRUE(AddCfgEntry(out, k.entry, k.useSource));
            AddCfgFtr(out);
            std::vector<std::map<std::string, std::string>> files = parsedFiles(out.str());
            ASSERT_EQ(files.size(), 1u) << out.str();
            std::map<std::string, std::string> texts = files[0];
            texts.erase("Hash");
            texts.erase("Algorithm");
            EXPECT_EQ(texts, k.texts) << out.str();
        }
    }
}

// A pass without records is still a complete document, header directly followed by footer.
TEST(UpdateXml, EmptyPass)
{
    std::ostringstream out(std::ios::out | std::ios::binary);
    AddCfgHdr(out);
    AddCfgFtr(out);
    EXPECT_EQ(std::string(HEADER) + FOOTER, out.str());
    // The same text spelled out once more, so that a mistake in the two constants cannot hide a
    // mistake in the output.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VEXIL_Update>\n</VEXIL_Update>\n\n", out.str());
}

TEST(UpdateXml, RecordTakenByValue)
{
    // Rendering neither changes the caller's record nor depends on text before it.
    cfgEntry e = record(modeFileCopy, "FileChunk1", DST, "C", 2);
    std::ostringstream out(std::ios::out | std::ios::binary);
    out << "prefix";
    ASSERT_TRUE(AddCfgEntry(out, e, true));
    // Position 0 shows that the text already in the stream was kept and that the record follows it
    // directly.
    EXPECT_EQ(0u, out.str().find("prefix\t<File order=\"2\">"));
    EXPECT_EQ("FileChunk1", e.srcName);
    EXPECT_EQ(DST, e.dstName);
}

// A stream that is already bad ignores what is written to it and does not throw by default. The
// failure would pass unnoticed if the return value and the log did not report it.
TEST(UpdateXml, AFailedStreamIsReported)
{
    qirmfake::LogCapture log;
    std::ostringstream out(std::ios::out | std::ios::binary);
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(AddCfgEntry(out, record(modeFileCopy, SRC, DST, "H"), false));
    EXPECT_TRUE(log.has("doCopy failed"));
}

} // namespace

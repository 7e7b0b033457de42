// The dependency check, the log queries and the log entry against the simulated
// controller (Red Hat 5 host, VEX022 as partition 1): the drop box's way through
// each request, the answer cases, every failure row with its clean-up, and the
// controller's log afterwards.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_sandbox.h"
#include "secureVexil.h"

namespace
{

using Subs = std::vector<std::string>;

// SetUp writes this text to package.xml before the test body runs, so dependency checks have a
// file to hash and copy. A test that needs the package to be missing has to remove it again
// itself.
const char* const PackageXml = R"(<?xml version="1.0" encoding="UTF-8"?>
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
      </versionSupportedSystems>
    </verCompat>
  </versionCompatibilities>
</SoftwareComponent>
)";

// The reply text of a failed check is what follows the first "?>" of the answer, so this prefix
// decides whether there is a reply at all. With it, "<Deps><status>1</status></Deps>" comes back
// whole; without it the reply stays empty.
const std::string Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Scenario lines are plain text, so answers holding a line feed or a NUL byte can only be passed
// to the simulated controller in hex. The result has two lowercase digits per byte: "<" (0x3c)
// becomes "3c", a NUL becomes "00".
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: with a signed char, a byte from 0x80 up would be
    // negative and c >> 4 would index in front of the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The full round of one request: create, attach, detach, hand over (five
// requests), attach, detach, delete.
const Subs FullRound = {"03", "07", "03", "04", "05", "06", "09", "09", "09", "09", "09", "05", "06", "08"};

// A test calls start() with its scenario, runs one operation and then compares sent(), queries(),
// the error code and the log. All of these look at what happened after the mark in "from", so
// traffic of the initialisation does not count. Tests that loop over cases reuse the fixture and
// have to delete the object, set it to nullptr and empty QIRM_DBG.log between rounds.
class Exchange : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure inside the helper would only leave the helper. The macro makes it end
        // SetUp too, and the test body is then not run.
        ASSERT_NO_FATAL_FAILURE(hostsim::prepareLibraryRun("/root/quorvexexchange"));
        hostsim::writeFile("package.xml", PackageXml);
        // Taken before any object exists, so that TearDown compares the host with its state before
        // the library did anything.
        halAsFound = hostsim::halState();
    }
    // Also called directly by tests that loop over cases. It deletes the object but leaves the
    // pointer set, so such a caller must set it to nullptr at once: googletest calls TearDown
    // again after the test body, and a stale pointer would be deleted twice.
    void TearDown() override
    {
        // A case that stopped half-way must not leave its drop box to the next one.
        hostsim::setScenario("");
        // A mask other than 0 in row 0 is taken as the sign of a drop box still there. Both
        // results are dropped on purpose, because the partition may already be detached; the host
        // check at the end judges the outcome.
        if (object != nullptr && vexilPartInfo[0].partMask != 0) {
            static_cast<void>(object->DetachPartition(0, vexilPartInfo[0].partMask, 0));
            static_cast<void>(object->DeleteDropBox());
        }
        // The object goes before the host is compared, so whatever its destructor releases is
        // already gone. When a loop has set the pointer to nullptr, the delete does nothing and
        // only the comparison remains.
        delete object;
        hostsim::expectHostClean(halAsFound);
    }

    // A ready object on the case's scenario lines; the journal marked after it.
    void start(const std::string& scenario)
    {
        // The scenario is set first because the initialisation already runs against it. The object
        // pointer is overwritten without a delete, so an earlier object must have been deleted by
        // the caller.
        hostsim::setScenario(scenario);
        object = new secureVexil();
        ASSERT_TRUE(object->secureVexilInit());
        from = hostsim::journal().size();
    }

    // The occurrence number the next request of a sub-command will have.
    static std::string next(const std::string& sub, size_t later = 0)
    {
        // Counts the requests in the journal so far, so the result is only right until the next
        // request of that sub-command goes out. With three "05" requests sent, next("05") gives
        // "4" and next("05", 1) gives "5", the one after it. Call it after the object is
        // initialised, not before.
        return std::to_string(hostsim::requestsOf(0, sub).size() + 1 + later);
    }

    // The sub-commands since the mark, in the order sent; tests compare the whole list, so an
    // extra, missing or swapped request fails them.
    Subs sent() const
    {
        return hostsim::subCommands(from);
    }

    // Short queries (0xBD, 0xBF) sent since the mark.
    std::vector<std::string> queries() const
    {
        std::vector<std::string> out;
        std::vector<std::string> all = hostsim::journal();
        for (size_t i = from; i < all.size(); ++i) {
            std::string req = hostsim::field(all[i], "req");
            // Only journal lines of the command entry count, and the request must begin with the
            // bytes c0 bd or c0 bf. The full request text is kept, so a test also sees the data
            // byte in "c0bf01".
            if (all[i].find(" ipmi VNTIPMCommand ") != std::string::npos &&
                (req.compare(0, 4, "c0bd") == 0 || req.compare(0, 4, "c0bf") == 0)) {
                out.push_back(req);
            }
        }
        return out;
    }

    // Owned by the fixture through a plain pointer; nullptr means there is nothing for TearDown to
    // clean up or delete.
    secureVexil* object = nullptr;
    std::string halAsFound;
    // Index into the journal of the first line that belongs to the case. It has to be set again
    // whenever a test sends something that should not be counted.
    size_t from = 0;
};

// The newest entry of the controller's log.
std::string lastLogEntry()
{
    std::string n;
    for (const std::string& line : hostsim::lines(hostsim::readFile(hostsim::state() + "/controller/state"))) {
        // The prefix is 15 characters long, so "tobrin.entries=3" gives "3" and the file read is
        // tobrin/3.xml. If the line occurs more than once the last one wins; without it the result
        // is an empty string.
        if (line.compare(0, 15, "tobrin.entries=") == 0) {
            n = line.substr(15);
        }
    }
    return n.empty() ? "" : hostsim::readFile(hostsim::state() + "/controller/tobrin/" + n + ".xml");
}

// --- doDepCheck ---------------------------------------------------------------

TEST_F(Exchange, NoCheckOnFirmwareThatCannotAnswer)
{
    struct Case {
        const char* scenario;
        exmlMode mode;
    };
    // In the second case the higher first number does not make up for a 19 in the second place. In
    // the fourth the support query is answered with completion code 1, which counts as no support
    // however high the configured version is. The last kind is accepted only because support is
    // decided first; on supporting firmware the same kind is refused, as the failure rows further
    // down show.
    const Case cases[] = {
        {"kestra.depcheck 2 19", modeTobrinQueryDependency}, // modular below 2.20
        {"kestra.depcheck 3 19", modeTobrinQueryDependency},
        {"kestra.monolithic 1\nkestra.depcheck 2 10", modeTobrinQueryDependency},
        {"fault BF * cc 1\nkestra.depcheck 9 99", modeTobrinQueryDependency},
        {"kestra.depcheck 1 10", modeTobrinQueryEventRecords}, // the kind is not looked at
    };
    for (const Case& c : cases) {
        start(c.scenario);
        std::stringstream reply;
        EXPECT_TRUE(object->doDepCheck(reply, c.mode)) << c.scenario;
        EXPECT_EQ(reply.str(), "");
        EXPECT_EQ(object->getQIRMError(), QIRM_OK_CODE);
        EXPECT_EQ(sent(), Subs{}) << "no drop box";
        EXPECT_EQ(hostsim::logCount("Dependency Checking is NOT supported by the KESTRA FW.  Reporting success"), 1u);
        delete object;
        object = nullptr;
        // The log grows from case to case, so it is emptied here; otherwise the count of exactly 1
        // would fail from the second case on.
        hostsim::writeFile("QIRM_DBG.log", "");
    }
}

// Monolithic firmware at 1 30 is enough for the check to run, while 2 10 was not. The version test
// therefore differs from the modular one, where the first number must be at least 2.
TEST_F(Exchange, DependenciesMetGoesOnceThroughTheDropBox)
{
    start("kestra.monolithic 1\nkestra.depcheck 1 30");
    std::stringstream reply;
    EXPECT_TRUE(object->doDepCheck(reply, modeTobrinQueryDependency));
    EXPECT_EQ(reply.str(), "");
    EXPECT_EQ(sent(), FullRound);
    // The order matters here: the support query c0bf01 goes out first, then c0bd, and each is sent
    // once.
    EXPECT_EQ(queries(), (std::vector<std::string>{"c0bf01", "c0bd"}));
    EXPECT_EQ(hostsim::logCount("Dependency Check successful"), 1u);
    EXPECT_EQ(hostsim::logCount("doDepCheck succeeded"), 1u);
    // The request the controller got: the nine lines, naming the package's hash.
    ASSERT_EQ(TobrinRequest.size(), 1u);
    EXPECT_EQ(TobrinRequest[0].mode, modeTobrinQueryDependency);
    EXPECT_EQ(TobrinRequest[0].order, 1);
    EXPECT_EQ(TobrinRequest[0].algorithm, 1);
    // The controller's own journal line is searched, not the library's record of the request: it
    // shows that the request was accepted with package.xml as its source.
    bool named = false;
    for (const std::string& line : hostsim::journal()) {
        named = named ||
                line.find("kestra op order=1 mode=tobrin_query_dependency src=package.xml -> ok") != std::string::npos;
    }
    EXPECT_TRUE(named);
}

// A support query that never arrives is treated differently from one answered with a completion
// code: the error is logged and the check goes on as if the firmware supported it.
TEST_F(Exchange, AnUndeliveredSupportQueryStillRunsTheCheck)
{
    start("fault BF * undelivered");
    std::stringstream reply;
    EXPECT_TRUE(object->doDepCheck(reply, modeTobrinQueryDependency));
    EXPECT_EQ(sent(), FullRound);
    EXPECT_EQ(hostsim::logCount("TUVO Command ERROR"), 1u);
    EXPECT_EQ(hostsim::logCount("Dependency Checking is supported by the KESTRA FW"), 1u);
}

TEST_F(Exchange, AnswersAsTheyAreJudged)
{
    struct Case {
        const char* what;
        std::string answer; // bytes of "output.xml"
        bool met;
        std::string reply;
    };
    // An answer is met only if the exact text "<status>0</status>" stands before the first NUL; "
    // 0 " and "00" are not the same text. For the others the reply starts right behind the first
    // "?>": Declaration + "<a>?></a>" gives "<a>?></a>", since the second "?>" is already part of
    // the reply. The NUL is added as std::string(1, '\0') because a literal would end at it.
    const Case cases[] = {
        {"status 0 inside a longer answer", Declaration + "<Deps><Item/><status>0</status><Item/></Deps>", true, ""},
        {"status 0 without a declaration", "<status>0</status>", true, ""},
        {"failed, with a reply text", Declaration + "<Deps><status>1</status></Deps>", false,
         "<Deps><status>1</status></Deps>"},
        {"blanks around the 0", Declaration + "<status> 0 </status>", false, "<status> 0 </status>"},
        {"two zeros", Declaration + "<status>00</status>", false, "<status>00</status>"},
        {"a line feed after the declaration", Declaration + "\n<Deps><status>2</status></Deps>\n", false,
         "\n<Deps><status>2</status></Deps>\n"},
        {"nothing after the declaration", Declaration, false, ""},
        {"no declaration", "<Deps><status>1</status></Deps>", false, ""},
        {"only the first ?> counts", Declaration + "<a>?></a>", false, "<a>?></a>"},
        {"the text ends at a NUL", Declaration + "<Deps/>" + std::string(1, '\0') + "<status>0</status>", false,
         "<Deps/>"},
        {"a NUL first", std::string(1, '\0') + Declaration + "<status>0</status>", false, ""},
    };
    for (const Case& c : cases) {
        start("kestra.answer hex " + hex(c.answer));
        std::stringstream reply;
        EXPECT_EQ(object->doDepCheck(reply, modeTobrinQueryDependency), c.met) << c.what;
        EXPECT_EQ(reply.str(), c.reply) << c.what;
        // The error code stays QIRM_OK_CODE for unmet dependencies too. A caller needs it to tell
        // "not met" from an exchange that broke down, since doDepCheck returns false in both
        // cases.
        EXPECT_EQ(object->getQIRMError(), QIRM_OK_CODE) << c.what;
        EXPECT_EQ(sent(), FullRound) << c.what;
        EXPECT_EQ(hostsim::logCount(c.met ? "Dependency Check successful" : "Dependency Check failed"), 1u);
        delete object;
        object = nullptr;
        hostsim::writeFile("QIRM_DBG.log", "");
    }
}

// The answer file is there but holds nothing, which counts as a failed check and not as an error.
// No answer file at all gives QIRM_NOFILEFOUND instead, see the failure rows.
TEST_F(Exchange, AnEmptyAnswerFailsWithoutReplyText)
{
    start("kestra.answer empty");
    std::stringstream reply;
    EXPECT_FALSE(object->doDepCheck(reply, modeTobrinQueryDependency));
    EXPECT_EQ(reply.str(), "");
    EXPECT_EQ(object->getQIRMError(), QIRM_OK_CODE);
}

// Here the simulated controller builds the answer from its result setting, instead of sending
// bytes laid down by the test. The text still has to come back unchanged.
TEST_F(Exchange, TheSimulatedControllersOwnFailedAnswer)
{
    start("depcheck.result fail <Deps><status>1</status><Message>Firmware 1.30 needed</Message></Deps>");
    std::stringstream reply;
    EXPECT_FALSE(object->doDepCheck(reply, modeTobrinQueryDependency));
    EXPECT_EQ(reply.str(), "<Deps><status>1</status><Message>Firmware 1.30 needed</Message></Deps>");
}

TEST_F(Exchange, AMissingPackageSendsTheHashMinusOne)
{
    // SetUp has written the package already, so it is removed before the object runs.
    ASSERT_EQ(unlink("package.xml"), 0);
    start("");
    std::stringstream reply;
    // The controller refuses a request whose hash does not match: the exchange fails.
    EXPECT_FALSE(object->doDepCheck(reply, modeTobrinQueryDependency));
    EXPECT_EQ(reply.str(), "");
    EXPECT_EQ(object->getQIRMError(), QIRM_SMCFAILED);
    bool minusOne = false;
    for (const std::string& line : hostsim::lines(hostsim::readFile("QIRM_DBG.log"))) {
        // The request is also written to the debug log line by line, so the hash that was sent can
        // be read there, with its two leading tabs.
        minusOne = minusOne || line.find("\t\t<Hash>-1</Hash>") != std::string::npos;
    }
    EXPECT_TRUE(minusOne);
}

// Each failure row produced by a fault, with the clean-up's detach and delete.
TEST_F(Exchange, DependencyCheckFailureRows)
{
    struct Case {
        const char* what;
        std::string faults; // built when the case starts
        exmlMode mode;
        uint8_t error;
        Subs requests;
        const char* line;
    };
    // A function and not a constant table, because next() depends on the journal at the time of
    // the call. A table built once would carry the occurrence numbers of the first case, and later
    // faults would hit requests that are long past.
    auto cases = [this]() {
        return std::vector<Case>{
            {"kind other than 15: the delete goes out with row 0's mask and fails",
             "",
             modeTobrinQueryEventRecords,
             QIRM_DELDYNPARTERR,
             {"08"},
             "doDepCheck called with incorrect queryType"},
            {"drop box refused: nothing cleaned up",
             "fault A2:07 " + next("07") + " cc 1",
             modeTobrinQueryDependency,
             QIRM_DYNPARTERR,
             {"03", "07"},
             "CreateDropBox failed"},
            {"attach refused: detach and delete",
             "fault A2:05 " + next("05") + " cc 1",
             modeTobrinQueryDependency,
             QIRM_NODYNPRESENT,
             {"03", "07", "03", "04", "05", "06", "08"},
             "AttachPartition failed."},
            {"detach refused: delete only",
             "fault A2:06 " + next("06") + " cc 1",
             modeTobrinQueryDependency,
             QIRM_DELDYNPARTERR,
             {"03", "07", "03", "04", "05", "06", "08"},
             "DetachPartition failed"},
            {"hand-over refused: delete only",
             "fault A2:09 " + next("09") + " cc 1",
             modeTobrinQueryDependency,
             QIRM_SMCFAILED,
             {"03", "07", "03", "04", "05", "06", "09", "09", "09", "09", "09", "08"},
             "SecureVexilCopy failed"},
            {"second attach refused",
             "fault A2:05 " + next("05", 1) + " cc 1",
             modeTobrinQueryDependency,
             QIRM_NODYNPRESENT,
             {"03", "07", "03", "04", "05", "06", "09", "09", "09", "09", "09", "05", "06", "08"},
             "AttachPartition failed."},
            {"no answer file: detach and delete",
             "kestra.output none",
             modeTobrinQueryDependency,
             QIRM_NOFILEFOUND,
             // the clean-up's detach, then its delete
             {"03", "07", "03", "04", "05", "06", "09", "09", "09", "09", "09", "05", "06", "08"},
             "output.xml file does NOT exist"},
            {"final delete refused once: the clean-up deletes again",
             "fault A2:08 " + next("08") + " cc 1",
             modeTobrinQueryDependency,
             QIRM_DELETEDROPBOXERR,
             {"03", "07", "03", "04", "05", "06", "09", "09", "09", "09", "09", "05", "06", "08", "08"},
             "Delete Drop Box Failed."},
        };
    };
    // Built once just for its length; the occurrence numbers in this copy are not used.
    size_t count = cases().size();
    for (size_t i = 0; i < count; ++i) {
        // The scenario is set twice. The object is initialised without the case's faults; only
        // then are the next occurrence numbers known, and the second call adds the faults under
        // those numbers.
        hostsim::setScenario("depcheck.result fail");
        object = new secureVexil();
        ASSERT_TRUE(object->secureVexilInit());
        from = hostsim::journal().size();
        Case c = cases()[i];
        hostsim::setScenario("depcheck.result fail\n" + c.faults);
        std::stringstream reply;
        EXPECT_FALSE(object->doDepCheck(reply, c.mode)) << c.what;
        // The controller is set to a failing check with a reply text, so an empty reply shows that
        // a broken exchange passes nothing on, even in the last row, where only the final delete
        // is refused.
        EXPECT_EQ(reply.str(), "") << c.what;
        EXPECT_EQ(object->getQIRMError(), c.error) << c.what;
        EXPECT_EQ(sent(), c.requests) << c.what;
        // At least one and not exactly one: the clean-up runs the same detach and delete functions
        // and may log a line of the same wording.
        EXPECT_GE(hostsim::logCount(c.line), 1u) << c.what;
        EXPECT_EQ(hostsim::logCount("doDepCheck failed"), 1u) << c.what;
        TearDown();
        object = nullptr;
        hostsim::writeFile("QIRM_DBG.log", "");
    }
}

// A copy command that cannot be started: the drop box is detached and deleted.
TEST_F(Exchange, APackageCopyThatCannotRunIsAnInternalError)
{
    start("");
    // Takes /bin/cp away for the life of the object, so the copy command cannot be started. The
    // destructor puts it back on any way out of the block. EXPECT is used since ASSERT macros
    // cannot stand in constructors or destructors.
    struct Away {
        Away()
        {
            EXPECT_EQ(rename("/bin/cp", "/bin/cp.away"), 0);
        }
        ~Away()
        {
            EXPECT_EQ(rename("/bin/cp.away", "/bin/cp"), 0);
        }
    };
    std::stringstream reply;
    {
        Away cp;
        EXPECT_FALSE(object->doDepCheck(reply, modeTobrinQueryDependency));
    }
    EXPECT_EQ(object->getQIRMError(), QIRM_INTERROR);
    EXPECT_EQ(sent(), (Subs{"03", "07", "03", "04", "05", "06", "08"})); // the clean-up detaches
    EXPECT_EQ(hostsim::logCount("doCopy failed"), 1u);
    EXPECT_EQ(hostsim::logCount("doDepCheck failed"), 1u);
    // The code is QIRM_INTERROR, but the line "QIRM internal error" is missing: a failed copy is
    // handled as a known failure with clean-up. A foreign exception gives the same code with that
    // line and without clean-up.
    EXPECT_EQ(hostsim::logCount("QIRM internal error"), 0u);
    EXPECT_EQ(reply.str(), "");
}

// Without a session the three operations fail before anything is sent. The dependency check still
// tries its clean-up, which logs a failed delete but sends no request either.
TEST_F(Exchange, NoSessionNoRequest)
{
    start("");
    ASSERT_TRUE(object->EndVexilSession());
    object->curSession = sessionHandle();
    // Marked again here, because ending the session may itself add to the journal.
    from = hostsim::journal().size();
    std::stringstream reply;
    EXPECT_FALSE(object->doDepCheck(reply, modeTobrinQueryDependency));
    EXPECT_EQ(object->getQIRMError(), QIRM_NOVEXILSESS);
    EXPECT_EQ(hostsim::logCount("doDepCheck called with NO active session"), 1u);
    EXPECT_EQ(hostsim::logCount("DeleteDropBox Failed."), 1u);
    EXPECT_EQ(sent(), Subs{});
    // The log query looks at the session before the kind.
    EXPECT_FALSE(object->QueryTobrin(reply, modeTobrinQueryDependency));
    EXPECT_EQ(object->getQIRMError(), QIRM_NOVEXILSESS);
    EXPECT_EQ(hostsim::logCount("Invalid update TOBRIN request."), 0u);
    EXPECT_FALSE(object->UpdateTobrin("159", modeTobrinUpdateRecords, ""));
    EXPECT_EQ(object->getQIRMError(), QIRM_NOVEXILSESS);
    EXPECT_EQ(sent(), Subs{});
}

// --- QueryTobrin ----------------------------------------------------------------

TEST_F(Exchange, LogQueriesPassTheWholeAnswerOn)
{
    for (exmlMode mode : {modeTobrinQueryCurrentRecords, modeTobrinQueryHistoryRecords, modeTobrinQueryEventRecords}) {
        start("kestra.answer text <Tobrin><status>0</status><Records count=\"2\"/></Tobrin>");
        std::stringstream reply;
        // Text already in the stream must survive: the query appends its answer. The log line
        // expected further down is the whole stream content, so it contains "before|" as well.
        reply << "before|";
        EXPECT_TRUE(object->QueryTobrin(reply, mode)) << mode;
        EXPECT_EQ(reply.str(), "before|<Tobrin><status>0</status><Records count=\"2\"/></Tobrin>");
        EXPECT_EQ(sent(), FullRound);
        EXPECT_EQ(queries(), std::vector<std::string>{}) << "no support query";
        EXPECT_EQ(hostsim::logCount("QueryTobrin succeeded"), 1u);
        EXPECT_EQ(hostsim::logCount("before|<Tobrin><status>0</status><Records count=\"2\"/></Tobrin>"), 1u);
        delete object;
        object = nullptr;
        hostsim::writeFile("QIRM_DBG.log", "");
    }
}

// Unlike the log entry, which refuses a wrong kind with its own code and no request, the query
// runs its clean-up even then, and that replaces the error code.
TEST_F(Exchange, LogQueryRefusals)
{
    start("");
    std::stringstream reply;
    EXPECT_FALSE(object->QueryTobrin(reply, modeTobrinQueryDependency));
    EXPECT_EQ(hostsim::logCount("Invalid update TOBRIN request."), 1u);
    // The clean-up's delete finds no drop box and records its own code.
    EXPECT_EQ(object->getQIRMError(), QIRM_DELDYNPARTERR);
    EXPECT_EQ(sent(), Subs{"08"});

    // The first detach of a query comes before the hand-over, the second after the answer was
    // read. Refusing the second one therefore fails the query when its answer is already in the
    // stream.
    hostsim::setScenario("fault A2:06 " + next("06", 1) + " cc 1");
    from = hostsim::journal().size();
    EXPECT_FALSE(object->QueryTobrin(reply, modeTobrinQueryCurrentRecords));
    EXPECT_NE(reply.str().find("<Records count="), std::string::npos) << "the answer stays appended";
    // Two, because the refused query above left its line in the same log, which is not emptied in
    // between.
    EXPECT_EQ(hostsim::logCount("QueryTobrin failed"), 2u);
    EXPECT_EQ(hostsim::logCount("Output.xml file does NOT exist"), 0u);
}

// --- UpdateTobrin -----------------------------------------------------------------

TEST_F(Exchange, TheLogEntryIsWhatTheControllerKeeps)
{
    for (exmlMode mode : {modeTobrinUpdateRecords, modeTobrinUpdateEntireInventory}) {
        start("");
        // Built by the same object with the same two arguments before the entry is sent, so it can
        // be compared byte for byte with what the controller kept.
        std::string expected = object->getTobrinXml("159", "");
        EXPECT_TRUE(object->UpdateTobrin("159", mode, "")) << mode;
        // The round is shorter than that of a query: no answer is read back, so the second attach
        // and detach are left out and the delete follows the hand-over directly.
        EXPECT_EQ(sent(), (Subs{"03", "07", "03", "04", "05", "06", "09", "09", "09", "09", "09", "08"}));
        // The controller keeps exactly the document, well-formed.
        std::string kept = lastLogEntry();
        EXPECT_EQ(kept, expected);
        // libxml2 returns a null pointer for a text that is not well-formed. xmlFreeDoc accepts
        // null, so the check in between need not end the test.
        xmlDoc* doc = xmlReadMemory(kept.data(), static_cast<int>(kept.size()), nullptr, nullptr, XML_PARSE_NONET);
        EXPECT_NE(doc, nullptr);
        xmlFreeDoc(doc);
        ASSERT_EQ(TobrinRequest.size(), 1u);
        EXPECT_EQ(TobrinRequest[0].srcName, "input.xml");
        EXPECT_EQ(hostsim::logCount("DeleteDropBox succeeded"), 2u) << "the library's and the entry's line";
        delete object;
        object = nullptr;
        hostsim::writeFile("QIRM_DBG.log", "");
    }
}

// The clean-up is the same as for the dependency check up to the hand-over. After a refused final
// delete, however, the entry does not try again, so the drop box is left for TearDown, which
// clears the faults before it deletes.
TEST_F(Exchange, LogEntryFailureRows)
{
    struct Case {
        const char* what;
        std::string faults;
        exmlMode mode;
        uint8_t error;
        Subs requests;
        const char* line;
    };
    // Rebuilt for each case, as in the dependency check's rows, so that next() counts from the
    // current journal.
    auto cases = [this]() {
        return std::vector<Case>{
            {"a query kind is refused before any drop box",
             "",
             modeTobrinQueryCurrentRecords,
             QIRM_INVTOBRINREQ,
             {},
             "Invalid update TOBRIN request."},
            {"drop box refused",
             "fault A2:07 " + next("07") + " cc 1",
             modeTobrinUpdateRecords,
             QIRM_DYNPARTERR,
             {"03", "07"},
             "CreateDropBox failed"},
            {"attach refused: detach and delete",
             "fault A2:05 " + next("05") + " cc 1",
             modeTobrinUpdateRecords,
             QIRM_NODYNPRESENT,
             {"03", "07", "03", "04", "05", "06", "08"},
             "AttachPartition failed."},
            {"detach refused: delete",
             "fault A2:06 " + next("06") + " cc 1",
             modeTobrinUpdateRecords,
             QIRM_DELDYNPARTERR,
             {"03", "07", "03", "04", "05", "06", "08"},
             "DetachPartition failed"},
            {"hand-over refused: delete",
             "fault A2:09 " + next("09") + " cc 1",
             modeTobrinUpdateRecords,
             QIRM_SMCFAILED,
             {"03", "07", "03", "04", "05", "06", "09", "09", "09", "09", "09", "08"},
             "SecureVexilCopy failed"},
            {"delete refused: no second delete",
             "fault A2:08 " + next("08") + " cc 1",
             modeTobrinUpdateRecords,
             QIRM_DELETEDROPBOXERR,
             {"03", "07", "03", "04", "05", "06", "09", "09", "09", "09", "09", "08"},
             "DeleteDropBox failed"},
        };
    };
    size_t count = cases().size();
    for (size_t i = 0; i < count; ++i) {
        hostsim::setScenario("");
        object = new secureVexil();
        ASSERT_TRUE(object->secureVexilInit());
        from = hostsim::journal().size();
        Case c = cases()[i];
        hostsim::setScenario(c.faults);
        EXPECT_FALSE(object->UpdateTobrin("159", c.mode, "")) << c.what;
        EXPECT_EQ(object->getQIRMError(), c.error) << c.what;
        EXPECT_EQ(sent(), c.requests) << c.what;
        EXPECT_GE(hostsim::logCount(c.line), 1u) << c.what;
        // The failure line exists in two spellings. The sum allows either, but not both and not
        // none.
        EXPECT_EQ(hostsim::logCount("UpdateTobrin Failed.") + hostsim::logCount("UpdateTobrin failed"), 1u) << c.what;
        TearDown();
        object = nullptr;
        hostsim::writeFile("QIRM_DBG.log", "");
    }
}

// --- writes into the drop box ------------------------------------------------------

// The controller's partitions on a small file system of their own, with `free`
// pages left once a filler takes the rest: the drop box it makes holds no more.
class SmallPartitions
{
  public:
    explicit SmallPartitions(long free) : dir_(hostsim::state() + "/partitions")
    {
        // tmpfs hands out whole pages, so the size is given in pages plus one for the filler. With
        // 4096-byte pages and free = 1 the size is 8192; the filler takes 4096 and one page is
        // left. With free = 0 not even the first file gets any space.
        long page = sysconf(_SC_PAGESIZE);
        std::string options = "size=" + std::to_string((free + 1) * page);
        mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        EXPECT_TRUE(mounted_) << dir_;
        hostsim::writeFile(dir_ + "/filler", std::string(static_cast<size_t>(page), 'f'));
    }
    ~SmallPartitions()
    {
        if (mounted_) {
            // MNT_DETACH takes the mount out of the tree at once, even if something on it is still
            // in use, and the directory underneath is visible again.
            EXPECT_EQ(umount2(dir_.c_str(), MNT_DETACH), 0);
        }
    }
    // A copy would unmount the same directory a second time.
    SmallPartitions(const SmallPartitions&) = delete;
    SmallPartitions& operator=(const SmallPartitions&) = delete;

  private:
    std::string dir_;
    bool mounted_ = false;
};

// A file of the exchange that is not written whole ends it as a failed fill:
// the drop box is detached and deleted, nothing is handed over.
TEST_F(Exchange, AFileNotWrittenWholeFailsTheExchange)
{
    enum Call { depCheck, query, entry };
    struct Case {
        const char* what;
        Call call;
        long free;
        const char* line;
        const char* failedLine;
    };
    // update.xml is written before input.xml. With no page left the first write already fails;
    // with one page left update.xml fits and input.xml is the one that fails.
    const Case cases[] = {
        {"the dependency check's update.xml", depCheck, 0, "update.xml could not be written", "doDepCheck failed"},
        {"a log query's update.xml", query, 0, "update.xml could not be written", "QueryTobrin failed"},
        {"the log entry's update.xml", entry, 0, "update.xml could not be written", "UpdateTobrin Failed."},
        {"the log entry's input.xml", entry, 1, "input.xml could not be written", "UpdateTobrin Failed."},
    };
    for (const Case& c : cases) {
        start("");
        std::string kept = lastLogEntry();
        std::stringstream reply;
        // Starts as true so that only a real false from the operation can satisfy the check below.
        bool done = true;
        {
            // The block ends before the checks, so the small file system is unmounted by the time
            // the host is compared with its first state.
            SmallPartitions small(c.free);
            switch (c.call) {
            case depCheck:
                done = object->doDepCheck(reply, modeTobrinQueryDependency);
                break;
            case query:
                done = object->QueryTobrin(reply, modeTobrinQueryCurrentRecords);
                break;
            case entry:
                done = object->UpdateTobrin("159", modeTobrinUpdateRecords, "");
                break;
            }
        }
        EXPECT_FALSE(done) << c.what;
        EXPECT_EQ(object->getQIRMError(), QIRM_FINDMOUNTERR) << c.what;
        EXPECT_EQ(sent(), (Subs{"03", "07", "03", "04", "05", "06", "08"})) << c.what;
        EXPECT_EQ(hostsim::logCount(c.line), 1u) << c.what;
        EXPECT_EQ(hostsim::logCount(c.failedLine), 1u) << c.what;
        EXPECT_EQ(reply.str(), "") << c.what;
        EXPECT_EQ(lastLogEntry(), kept) << c.what;
        EXPECT_FALSE(hostsim::exists(hostsim::state() + "/controller/dropbox")) << c.what << ": deleted";
        delete object;
        object = nullptr;
        hostsim::expectHostClean(halAsFound);
        hostsim::writeFile("QIRM_DBG.log", "");
    }
}

// --- exceptions that are no library code ---------------------------------------------

PFN_VNTIPMCommand realCommand = nullptr;

// The controller's entry, throwing as the hand-over begins.
uint16_t throwingAtHandOver(_OrqIPMICmdIoctlReq* request, _OrqIPMICmdIoctlReq* response)
{
    // The throw comes before the request is passed on, so the controller never sees a hand-over
    // and the list of sent requests ends with the detach "06". Other commands go through
    // unchanged.
    if (request->data[1] == VEXIL_IPMI_OEM_CMD && request->data[2] == VEXIL_SUBCMD_SECURECOPY) {
        throw std::runtime_error("not a library code");
    }
    return realCommand(request, response);
}

// "QIRM internal error" comes after the failure line of the dependency check and
// before that of the log entry; neither cleans up.
TEST_F(Exchange, AForeignExceptionIsAnInternalErrorInTheOrderOfEachOperation)
{
    struct Case {
        const char* what;
        bool entry;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {"the dependency check", false, "doDepCheck failed", "QIRM internal error"},
        {"the log entry", true, "QIRM internal error", "UpdateTobrin Failed."},
    };
    for (const Case& c : cases) {
        start("");
        // Swapped only after start(), so the object is initialised through the real entry, and put
        // back before the checks and before TearDown sends its own requests.
        realCommand = pfnCommand;
        pfnCommand = &throwingAtHandOver;
        std::stringstream reply;
        bool done = c.entry ? object->UpdateTobrin("159", modeTobrinUpdateRecords, "")
                            : object->doDepCheck(reply, modeTobrinQueryDependency);
        pfnCommand = realCommand;
        EXPECT_FALSE(done) << c.what;
        EXPECT_EQ(object->getQIRMError(), QIRM_INTERROR) << c.what;
        EXPECT_EQ(sent(), (Subs{"03", "07", "03", "04", "05", "06"})) << c.what << ": no clean-up";
        std::vector<std::string> log = hostsim::logMessages();
        auto first = std::find(log.begin(), log.end(), c.first);
        auto second = std::find(log.begin(), log.end(), c.second);
        // Both must be found before their positions are compared; an end iterator would make the
        // order check meaningless.
        ASSERT_NE(first, log.end()) << c.what;
        ASSERT_NE(second, log.end()) << c.what;
        EXPECT_LT(first, second) << c.what;
        EXPECT_EQ(hostsim::logCount("QIRM internal error"), 1u) << c.what;
        // The drop box the operation left detached goes with the case.
        TearDown();
        object = nullptr;
        hostsim::writeFile("QIRM_DBG.log", "");
    }
}

} // namespace

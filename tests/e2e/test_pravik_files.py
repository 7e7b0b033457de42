"""What Pravik does as root with the files named on its command line, end to end
on the simulated server: links planted at the result-file and debug-log names
(another user's, root's, the directory owner's, one in a directory that is not
sticky, a dangling one), a FIFO, a device and the "/dev/stdout" link where the
write fails, a regular file on a full file system, and result documents that
stay well-formed whatever the BIOS version holds."""

import subprocess
import tempfile
import unittest
import xml.dom.minidom

from simharness import SANDBOX_FAILED, SimTestCase, run

DECL = '<?xml version="1.0" encoding="UTF-8" ?>'
DEVICE = '<Device componentID= "159" display="BIOS" impactsTPMmeasurements="TRUE">'
FILE_ERROR = (DECL + '<ZALInventory lang="en"><SPStatus result="false"><Message id="1">Unable to write the XML '
              'Output to the specified location.</Message></SPStatus></ZALInventory>')
BAD_LOG = "ERROR : Unable to write to the specified log file.\nSpecify an alternate filepath or filename.\n"
SCENARIO = "tuvo.installed 50\nipmi.installed none\nbios.version X12\n"
OTHER = 4242  # a user who is neither root nor the owner of /tmp

# The victim: a file of root's that a planted link points at.
VICTIM = "printf 'root:secret\\n' >/tmp/victim; "
# What the run left, reported after Pravik into the package directory.
REPORT = "{ stat -c '%F' /tmp/victim; test ! -e /tmp/created || echo created; cat /tmp/victim; } >report.txt 2>&1"


def success(version):
    return (DECL + '<ZALInventory lang="en">' + DEVICE + '<Application componentType= "BIOS" version="%s" '
            'display = "BIOS" />' % version + "</Device></ZALInventory>")


def planted_link(name, target, owner, directory_mode=None):
    """Shell lines that plant `name` as a link to `target`, owned by `owner`."""
    setup = ""
    if directory_mode is not None:
        setup += "mkdir -p $(dirname %s); chmod %s $(dirname %s); " % (name, directory_mode, name)
    return setup + "ln -s %s %s; chown -h %d %s; " % (target, name, owner, name)


class PlantedNames(SimTestCase):
    """The protected-symlinks rule for both names, and the FIFO refusal."""

    def pravik(self, setup, args, after=""):
        r = run(SCENARIO, VICTIM + setup + "./Pravik " + args + "; echo $? >status.txt; " + after + REPORT)
        self.assertNotEqual(r.status, SANDBOX_FAILED, r.stderr)
        r.exit = int(r.pkg("status.txt").read_text())
        r.report = r.pkg("report.txt").read_text()
        return r

    def assertVictimUntouched(self, r):
        self.assertEqual(r.report, "regular file\nroot:secret\n")

    def driver_tools(self, r):
        return [t.name for t in r.tools() if t.name not in ("tuvo-install", "ipmi-install")]

    # (case, set-up, name): names the rule refuses. The dangling link would create /tmp/created.
    REFUSED = [
        ("another user's link in /tmp", planted_link("/tmp/x", "/tmp/victim", OTHER), "/tmp/x"),
        ("another user's dangling link", planted_link("/tmp/x", "/tmp/created", OTHER), "/tmp/x"),
        ("another user's link in a sticky directory of root's",
         planted_link("/tmp/box/x", "/tmp/victim", OTHER, "1777"), "/tmp/box/x"),
        ("a FIFO", "mkfifo /tmp/x; ", "/tmp/x"),
        ("a FIFO in the package directory", "mkfifo x; ", "x"),
    ]

    # (case, set-up, name, file the document reaches): links followed as today.
    FOLLOWED = [
        ("root's link in /tmp", planted_link("/tmp/x", "/tmp/victim", 0), "/tmp/x", "/tmp/victim"),
        ("root's dangling link", planted_link("/tmp/x", "/tmp/created", 0), "/tmp/x", "/tmp/created"),
        ("the directory owner's link", "mkdir -m 1777 /tmp/box; chown %d /tmp/box; " % OTHER +
         planted_link("/tmp/box/x", "/tmp/victim", OTHER), "/tmp/box/x", "/tmp/victim"),
        ("another user's link in a directory that is not sticky",
         planted_link("/tmp/open/x", "/tmp/victim", OTHER, "0777"), "/tmp/open/x", "/tmp/victim"),
        ("another user's link in a sticky directory that is not world-writable",
         planted_link("/tmp/team/x", "/tmp/victim", OTHER, "1775"), "/tmp/team/x", "/tmp/victim"),
    ]

    def test_result_file_refused(self):
        for case, setup, name in self.REFUSED:
            with self.subTest(case):
                r = self.pravik(setup, "-i " + name)
                self.assertEqual((r.exit, r.stdout), (1, FILE_ERROR + "\n"))
                self.assertVictimUntouched(r)
                self.assertEqual(self.driver_tools(r), [])

    def test_debug_log_refused(self):
        for case, setup, name in self.REFUSED:
            with self.subTest(case):
                r = self.pravik(setup, "-i r.xml -d " + name)
                self.assertEqual((r.exit, r.stdout), (0, BAD_LOG))
                self.assertVictimUntouched(r)
                self.assertEqual(self.driver_tools(r), [])

    def test_links_followed_as_today(self):
        for case, setup, name, target in self.FOLLOWED:
            with self.subTest(case):
                r = self.pravik(setup, "-i %s -d log.txt" % name, "cp %s got.xml; " % target)
                self.assertEqual(r.exit, 0)
                self.assertEqual(r.stdout, success("X12") + "\n")
                self.assertEqual(r.pkg("got.xml").read_text(), success("X12"))
            with self.subTest(case + ", as the debug log"):
                r = self.pravik(setup, "-i r.xml -d " + name, "cp %s got.log; " % target)
                self.assertEqual(r.exit, 0)
                log = r.pkg("got.log").read_text()
                self.assertNotIn("root:secret", log)
                self.assertIn(":: Writing XML into output file\n", log)


class FailedWrite(SimTestCase):
    """A result file that opens but takes no document: only a regular file that
    this run created or emptied is removed. On the ESX Server 3 host the
    inventory refuses at once, so the refusal is the document that fails."""

    def pravik(self, setup, args, check):
        r = run("host esx3\n", setup + "./Pravik " + args + "; echo $? >status.txt; { " + check + "; } >report.txt 2>&1")
        self.assertNotEqual(r.status, SANDBOX_FAILED, r.stderr)
        self.assertEqual(int(r.pkg("status.txt").read_text()), 1)
        self.assertEqual(r.stdout, FILE_ERROR + "\n")
        return r.pkg("report.txt").read_text()

    def test_device_and_stdout_link_stay(self):
        # A device of the run's own (the sandbox's /dev/full is a bind that unlink could not remove).
        self.assertEqual(self.pravik("mknod /tmp/fulldev c 1 7; ", "-i /tmp/fulldev", "stat -c '%F' /tmp/fulldev"),
                         "character special file\n")

    def test_stdout_link_stays(self):
        r = run("host esx3\n", "./Pravik -i /dev/stdout >/dev/full; echo $? >status.txt; "
                "stat -c '%F %N' /dev/stdout >report.txt")
        self.assertNotEqual(r.status, SANDBOX_FAILED, r.stderr)
        self.assertEqual(r.pkg("status.txt").read_text(), "1\n")
        self.assertEqual(r.pkg("report.txt").read_text(), "symbolic link '/dev/stdout' -> '/proc/self/fd/1'\n")

    def test_regular_file_removed_only_when_it_is_the_name(self):
        # A file size limit of 0 makes every write of the document fail.
        limited = "(trap '' XFSZ; ulimit -f 0; exec ./Pravik -i %s)"
        cases = [
            ("created by this run", "", "r.xml", "test -e r.xml || echo gone", "gone\n"),
            ("emptied by this run", "printf old >r.xml; ", "r.xml", "test -e r.xml || echo gone", "gone\n"),
            ("reached through root's link", "printf old >/tmp/target; ln -s /tmp/target /tmp/r.xml; ", "/tmp/r.xml",
             "stat -c '%F %s' /tmp/r.xml /tmp/target", "symbolic link 11\nregular empty file 0\n"),
        ]
        for case, setup, name, check, expected in cases:
            with self.subTest(case):
                r = run("host esx3\n", setup + (limited % name) + "; echo $? >status.txt; { " + check +
                        "; } >report.txt 2>&1")
                self.assertNotEqual(r.status, SANDBOX_FAILED, r.stderr)
                self.assertEqual(r.pkg("status.txt").read_text(), "1\n")
                self.assertEqual(r.stdout, FILE_ERROR + "\n")
                self.assertEqual(r.pkg("report.txt").read_text(), expected)


def well_formed(document):
    """The document as xmllint reads it; raises on a document that is not well-formed."""
    with tempfile.NamedTemporaryFile(suffix=".xml") as f:
        f.write(document)
        f.flush()
        p = subprocess.run(["xmllint", "--noout", f.name], stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise AssertionError("not well-formed: %r\n%s" % (document, p.stderr.decode(errors="replace")))
    return xml.dom.minidom.parseString(document)


class HostileVersions(SimTestCase):

    def test_inventory_document_stays_well_formed(self):
        # (BIOS version as the library gives it, as the document carries it, as a reader gets it back)
        cases = [
            (b'A07', 'A07', 'A07'),
            (b'A"07" <x> & y', 'A&quot;07&quot; &lt;x&gt; &amp; y', 'A"07" <x> & y'),
            (b'&amp;', '&amp;amp;', '&amp;'),
            (b"it's \xc3\x9c1", "it's \u00dc1", "it's \u00dc1"),
            (b'A\x01\x1b07', 'A??07', 'A??07'),
            (b'A\xff\xc0\xaf07', 'A???07', 'A???07'),
        ]
        for raw, written, read in cases:
            with self.subTest(version=raw):
                scenario = SCENARIO.replace("X12\n", "").encode() + raw + b"\n"
                r = run(SCENARIO, "./Pravik -i r.xml", state_files={"scenario": scenario})
                self.assertEqual(r.status, 0, r.stdout + r.stderr)
                document = r.pkg("r.xml").read_bytes()
                self.assertEqual(document.decode(), success(written))
                dom = well_formed(document)
                self.assertEqual(dom.getElementsByTagName("Application")[0].getAttribute("version"), read)


if __name__ == "__main__":
    unittest.main(verbosity=2)

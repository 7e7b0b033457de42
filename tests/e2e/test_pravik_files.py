"""What Pravik does as root with the files named on its command line, end to end
on the simulated server: links planted at the result-file and debug-log names
and on the way to them (another user's, root's, the directory owner's, one in a
directory that is not sticky, a dangling one), a FIFO, a second hard link of
another file, a device and the "/dev/stdout" link where the write fails, a
regular file on a full file system, the run's own descriptors ("/dev/stdout",
"/dev/stderr", "/dev/fd/N", "/proc/self/fd/N") on a pipe and on a file, and
result documents that stay well-formed whatever the versions hold and give them
back exactly. Then the files the update writes under fixed names in the package
directory, the package's image and "package.xml" when they are not regular files,
and the files it reads under fixed names of the host (an earlier restore script,
the release files) when a FIFO stands there. The fixed
names, the result file, the debug log and the reads also run under the older
kernels' meanings of O_PATH (kernel.opath dropped and nofstat).

Every run has a time limit, so a run that waits for ever fails instead of hanging."""

import subprocess
import tempfile
import unittest
import xml.dom.minidom

from pravikdocs import log_messages, mkhdr
from simharness import SANDBOX_FAILED, SimTestCase, run, skip_unless_built
from test_pravik_update import failure, success as update_success

DECL = '<?xml version="1.0" encoding="UTF-8" ?>'
DEVICE = '<Device componentID= "159" display="BIOS" impactsTPMmeasurements="TRUE">'
FILE_ERROR = (DECL + '<ZALInventory lang="en"><SPStatus result="false"><Message id="1">Unable to write the XML '
              'Output to the specified location.</Message></SPStatus></ZALInventory>')
BAD_LOG = "ERROR : Unable to write to the specified log file.\nSpecify an alternate filepath or filename.\n"
SCENARIO = "tuvo.installed 50\nipmi.installed none\nbios.version X12\n"
OTHER = 4242  # a user who is neither root nor the owner of /tmp
# Ends a run that waits for ever with status 124.
PRAVIK = "timeout -k 5 120 ./Pravik "

# The victim: a file of root's that a planted link points at.
VICTIM = "printf 'root:secret\\n' >/tmp/victim; "
# The kernels before 2.6.39, where O_PATH is an unknown flag that is dropped, and 2.6.39 to 3.5,
# where fstat refuses an O_PATH descriptor.
OLD_KERNELS = ("kernel.opath dropped\n", "kernel.opath nofstat\n")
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

    def pravik(self, setup, args, after="", kernel=""):
        r = run(SCENARIO + kernel, VICTIM + setup + PRAVIK + args + "; echo $? >status.txt; " + after + REPORT)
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
        # the victim's second name, planted by anyone who may write /tmp (no protected-hardlinks rule)
        ("a hard link", "ln /tmp/victim /tmp/x; ", "/tmp/x"),
        ("root's link to a hard link", "ln /tmp/victim /tmp/h; ln -s /tmp/h /tmp/x; ", "/tmp/x"),
        # on the way: another user's link to the victim's directory, met at once or through root's link
        ("another user's link to a directory on the way", planted_link("/tmp/dl", "/tmp", OTHER), "/tmp/dl/victim"),
        ("root's link to another user's link on the way",
         planted_link("/tmp/dl", "/tmp", OTHER) + planted_link("/tmp/ok", "/tmp/dl", 0), "/tmp/ok/victim"),
        ("another user's link on the way in a sticky directory of root's",
         planted_link("/tmp/box/dl", "/tmp", OTHER, "1777"), "/tmp/box/dl/victim"),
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
        ("root's link to a directory on the way", "mkdir /tmp/real; " + planted_link("/tmp/dl", "/tmp/real", 0),
         "/tmp/dl/x", "/tmp/real/x"),
        ("the directory owner's link on the way", "mkdir -m 1777 /tmp/box /tmp/real; chown %d /tmp/box; " % OTHER +
         planted_link("/tmp/box/dl", "/tmp/real", OTHER), "/tmp/box/dl/x", "/tmp/real/x"),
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

    def test_fifo_refused_on_older_kernels(self):
        # The run ends by itself, refusing the name; with a regular name the files are written.
        for kernel in OLD_KERNELS:
            for case, setup, name in [c for c in self.REFUSED if "FIFO" in c[0]]:
                with self.subTest(case, kernel=kernel):
                    r = self.pravik(setup, "-i " + name, kernel=kernel)
                    self.assertEqual((r.exit, r.stdout), (1, FILE_ERROR + "\n"))
                    r = self.pravik(setup, "-i r.xml -d " + name, kernel=kernel)
                    self.assertEqual((r.exit, r.stdout), (0, BAD_LOG))
            with self.subTest("written", kernel=kernel):
                r = self.pravik("mkdir /tmp/dir; ln -s /tmp/dir /tmp/dl; ", "-i /tmp/dl/r.xml -d log.txt",
                                "cp /tmp/dir/r.xml got.xml; ", kernel=kernel)
                self.assertEqual((r.exit, r.stdout), (0, success("X12") + "\n"))
                self.assertEqual(r.pkg("got.xml").read_text(), success("X12"))
                self.assertIn(":: Writing XML into output file", r.pkg("log.txt").read_text())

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


class OwnDescriptors(SimTestCase):
    """The run's own descriptors as the result file or the debug log: whatever the
    descriptor is, the document or the log goes there, as the kernel opens the name."""

    # (name, redirection that points the name's descriptor at "out" and Pravik's standard output elsewhere)
    NAMES = [
        ("/dev/stdout", ""),
        ("/dev/stderr", " 2>&1 >/dev/null"),
        ("/dev/fd/3", " 3>&1 >/dev/null"),
        ("/proc/self/fd/3", " 3>&1 >/dev/null"),
    ]

    def inventory(self, command):
        r = run(SCENARIO, command)
        self.assertNotEqual(r.status, SANDBOX_FAILED, r.stderr)
        return r

    def test_result_file_and_debug_log(self):
        document = success("X12")
        for name, redirect in self.NAMES:
            # The document once through the name, and for /dev/stdout once more as the run prints it.
            printed = document + "\n" if name == "/dev/stdout" else ""
            with self.subTest(name, on="a pipe"):
                r = self.inventory("%s-i %s%s | cat >out; echo ${PIPESTATUS[0]} >status.txt" % (PRAVIK, name, redirect))
                self.assertEqual(r.pkg("status.txt").read_text(), "0\n")
                self.assertEqual(r.pkg("out").read_text(), document + printed)
            with self.subTest(name, on="a file"):
                # A file the caller opened for appending: the name opens it again as the kernel
                # does, emptied, and the run's own printing is appended after the document.
                to_file = redirect.replace(">&1", ">>out") if redirect else " >>out"
                r = self.inventory("echo earlier >out; %s-i %s%s; echo $? >status.txt" % (PRAVIK, name, to_file))
                self.assertEqual(r.pkg("status.txt").read_text(), "0\n")
                self.assertEqual(r.pkg("out").read_text(), document + printed)
            with self.subTest(name, on="a pipe", debug_log=True):
                if name == "/dev/stdout":
                    continue  # the log would share the pipe with the printed document
                r = self.inventory("%s-i r.xml -d %s%s | cat >out; echo ${PIPESTATUS[0]} >status.txt" %
                                   (PRAVIK, name, redirect))
                self.assertEqual(r.pkg("status.txt").read_text(), "0\n")
                log = log_messages(r.pkg("out"))
                self.assertIn("Writing XML into output file", log)
                self.assertIn(document, log)
                self.assertEqual(r.pkg("r.xml").read_text(), document)

    def test_on_both_roads_of_an_update(self):
        for scenario in (TARN, PRE_TARN):
            with self.subTest(tarn=scenario == TARN):
                r = run(scenario, "{ { %s-u /dev/stdout -d /dev/fd/3; echo $? >status.txt; } | cat >out; } 3>&1 | "
                        "cat >log" % PRAVIK,
                        extra_files={"bios.hdr": mkhdr("version=2.5.1")}, state_files=REPOSITORY)
                self.assertNotEqual(r.status, SANDBOX_FAILED, r.stderr)
                self.assertEqual(r.pkg("status.txt").read_text(), "0\n")
                self.assertEqual(r.pkg("out").read_text().count(UPDATED), 2)
                log = log_messages(r.pkg("log"))
                self.assertIn("Writing XML into output file", log)
                self.assertIn(UPDATED, log)


# An update on either road: a Red Hat 5 host with the generation-50 driver, VEX022
# holding the BIOS's repository as an earlier update left it.
UPDATE_BASE = "tuvo.installed 50\npartition 1 VEX022 160\n"
TARN = UPDATE_BASE
PRE_TARN = UPDATE_BASE + "kestra.generation 15\n"
REPOSITORY = {"partitions/VEX022/159/current/old.hdr": "old image"}
UPDATED = update_success("A07", "2.5.1")
OPEN_LOG_ERROR = "Error opening debug log file.\n"


class UpdateRun(SimTestCase):

    def update(self, scenario, setup, after=""):
        """`Pravik -u r.xml -d debug.log` with the victim in place; then `after` and the report."""
        r = run(scenario, VICTIM + setup + PRAVIK + "-u r.xml -d debug.log; echo $? >status.txt; " + after + REPORT,
                extra_files={"bios.hdr": mkhdr("version=2.5.1")}, state_files=REPOSITORY)
        self.assertNotEqual(r.status, SANDBOX_FAILED, r.stderr)
        r.exit = int(r.pkg("status.txt").read_text())
        r.report = r.pkg("report.txt").read_text()
        r.log = log_messages(r.pkg("debug.log")) if r.pkg("debug.log").exists() else []
        return r

    def quorvex_runs(self, r):
        return [m for m in r.log if m.startswith("value of rc is ")]

    def handed_over(self, r, scenario):
        """Whether the image went to the BIOS (before Tarn) or was staged onto VEX022 (Tarn)."""
        if scenario == TARN:
            return (r.partition("VEX022") / "159" / "current" / "bios.hdr").exists()
        return [e.details for e in r.journal if e.source == "bios" and "cmd=20" in e.details] != []


@skip_unless_built("Quorvex/Quorvex")
class FixedNames(UpdateRun):
    """The files the update writes under fixed names in the package directory, with a link to
    the victim, a FIFO or a second hard link of another file of root's planted at the name. The
    victims stay, the planted name stays as it was, and the run goes on (a log that cannot be
    opened) or gives the failure of that file. On the older kernels a FIFO there ends the run by
    itself as well, and with nothing planted every file is written."""

    # (plant, set-up, what stands at the name afterwards: its kind and link count, and the hard
    # link's other file). Hard links need the package directory's file system: /opt.
    PLANTS = [
        ("a link", "ln -s /tmp/victim %s; ", "symbolic link 1\n"),
        ("a FIFO", "mkfifo %s; ", "fifo 1\n"),
        ("a hard link", "printf 'root:secret\\n' >/opt/victim; ln /opt/victim %s; ", "regular file 2\nroot:secret\n"),
    ]
    AFTER = "{ stat -c '%%F %%h' %s; cat /opt/victim 2>/dev/null; } >kind.txt; "

    def assertListNotWritten(self, r):
        self.assertIn("Attempting to update Rollback Repository", r.log)
        self.assertEqual(r.log[r.log.index("Attempting to update Rollback Repository") + 1],
                         "Failed to create Quorvex lst file")
        self.assertIn("Quorvex failed with rc=-1", r.log)
        self.assertEqual([m.split()[-1] for m in self.quorvex_runs(r)], ["--depCheck--", "159"])

    def assertRestoreScriptNotInstalled(self, r):
        self.assertEqual(r.tools("hzm_installscript.sh"), [])

    def assertQuorvexRan(self, r):
        self.assertEqual(len(self.quorvex_runs(r)), 3)
        self.assertIn("Quorvex successful", r.log)

    def assertNotStaged(self, r):
        self.assertIn("BIOS Update using MARREL Staged Procedure Failed.", r.stdout)
        self.assertHostClean(r)

    # (name, set-up, scenario, exit status, stdout, check of the run)
    CASES = [
        ("Quorvex.lst", "", PRE_TARN, 0, UPDATED + "\n", assertListNotWritten),
        ("hzm_krvbios_restore.sh", "", PRE_TARN, 30, failure(30) + "\n", assertRestoreScriptNotInstalled),
        # on Tarn the restore script's result does not change the document
        ("hzm_krvbios_restore.sh", "", TARN, 0, UPDATED + "\n", assertRestoreScriptNotInstalled),
        # each of the three Quorvex runs says so on the standard output it shares with Pravik
        ("Quorvex.log", "", PRE_TARN, 0, OPEN_LOG_ERROR * 3 + UPDATED + "\n", assertQuorvexRan),
        ("QIRM_DBG.log", "touch qirmdebuglog; ", PRE_TARN, 0, UPDATED + "\n", assertQuorvexRan),
        ("QIRM_DBG.log", "touch qirmdebuglog; ", TARN, 0, UPDATED + "\n", None),
        # the generated documents of Tarn: nothing is staged
        ("159.xml", "", TARN, 44, failure(44) + "\n", assertNotStaged),
        ("traqinput.xml", "", TARN, 44, failure(44) + "\n", assertNotStaged),
    ]

    def planted(self, name, setup, scenario, status, stdout, check, plant, make, kind, kernel=""):
        with self.subTest(name=name, plant=plant, tarn=scenario == TARN, kernel=kernel):
            r = self.update(scenario + kernel, setup + make % name, self.AFTER % name)
            self.assertEqual((r.exit, r.stdout), (status, stdout))
            self.assertTrue(stdout.endswith(r.pkg("r.xml").read_text() + "\n"))
            self.assertVictimUntouched(r)
            self.assertEqual(r.pkg("kind.txt").read_text(), kind)
            self.assertEqual(self.handed_over(r, scenario), status != 44)
            if check is not None:
                check(self, r)

    def test_planted_names(self):
        for case in self.CASES:
            for plant in self.PLANTS:
                self.planted(*case, *plant)

    def test_fifo_on_older_kernels(self):
        for kernel in OLD_KERNELS:
            for case in self.CASES:
                self.planted(*case, *self.PLANTS[1], kernel=kernel)

    def test_written_on_older_kernels(self):
        # Every file of both roads, the logs and the restore script, each of them replacing an earlier one.
        names = ("Quorvex.lst", "hzm_krvbios_restore.sh", "Quorvex.log", "QIRM_DBG.log", "159.xml", "traqinput.xml")
        earlier = "".join("printf 'earlier\\n' >%s; " % n for n in names)
        for kernel in OLD_KERNELS:
            for scenario in (TARN, PRE_TARN):
                with self.subTest(tarn=scenario == TARN, kernel=kernel):
                    r = self.update(scenario + kernel, earlier + "touch qirmdebuglog; ")
                    self.assertEqual((r.exit, r.stdout), (0, UPDATED + "\n"))
                    self.assertEqual(r.pkg("r.xml").read_text(), UPDATED)
                    self.assertTrue(self.handed_over(r, scenario))
                    self.assertEqual(len(r.tools("hzm_installscript.sh")), 1)
                    self.assertIn("Writing XML into output file", r.log)
                    self.assertTrue(r.pkg("hzm_krvbios_restore.sh").read_text().startswith("#!/bin/sh\n"))
                    # emptied, and the run's lines written; the run log is appended to
                    qirm_log = r.pkg("QIRM_DBG.log").read_text().split("\n")
                    self.assertTrue(qirm_log[0].endswith(": Debug message logging started."), qirm_log[:2])
                    if scenario == TARN:
                        self.assertIn("<TRAQ>", r.pkg("traqinput.xml").read_text())
                        self.assertEqual(r.pkg("159.xml").read_text(),
                                         (r.partition("VEX022") / "159" / "159.xml").read_text())
                    else:
                        self.assertEqual(r.pkg("Quorvex.lst").read_text(), "bios.hdr")
                        quorvex_log = r.pkg("Quorvex.log").read_text()
                        self.assertTrue(quorvex_log.startswith("earlier\n"))
                        self.assertEqual(quorvex_log.count("Quorvex main:argc"), 3)
                        self.assertIn("Quorvex successful", r.log)

    def assertVictimUntouched(self, r):
        self.assertEqual(r.report, "regular file\nroot:secret\n")


@skip_unless_built("Quorvex/Quorvex")
class WaitingWriter(UpdateRun):
    """A FIFO at a name with a writer waiting on it: nothing opens it, so the writer stays blocked,
    on this machine's kernel and on the older ones."""

    # (name, Pravik's arguments, scenario, exit status): the result file, the debug log, a fixed
    # name of Tarn and a package file read by the dependency check.
    CASES = [
        ("/tmp/x", "-i /tmp/x", SCENARIO, 1),
        ("/tmp/x", "-i r.xml -d /tmp/x", SCENARIO, 0),
        ("traqinput.xml", "-u r.xml", TARN, 44),
        ("package.xml", "-u r.xml", TARN, 40),
    ]
    # The writer is blocked in its open (syscall 2 or 257 on x86_64) before Pravik starts.
    WRITER = ("rm -f %s; mkfifo %s; (exec 3>%s; echo opened >writer.txt) & w=$!; "
              "for i in $(seq 100000); do grep -qE '^(2|257) ' /proc/$w/syscall 2>/dev/null && break; done; ")

    def test_writer_stays_blocked(self):
        for kernel in ("",) + OLD_KERNELS:
            for name, args, scenario, status in self.CASES:
                with self.subTest(name=name, args=args, kernel=kernel):
                    r = run(scenario + kernel, self.WRITER % (name, name, name) + PRAVIK + args +
                            "; echo $? >status.txt; test -e writer.txt && echo opened || echo waiting >writer.txt; "
                            "kill -9 $w",
                            extra_files={"bios.hdr": mkhdr("version=2.5.1")}, state_files=REPOSITORY)
                    self.assertNotEqual(r.status, SANDBOX_FAILED, r.stderr)
                    self.assertEqual(r.pkg("status.txt").read_text(), "%d\n" % status)
                    self.assertEqual(r.pkg("writer.txt").read_text(), "waiting\n")


class SpecialSources(UpdateRun):
    """The image or "package.xml" of the package as a FIFO (which no one writes) or a device:
    neither is read, and the update ends with the failure of that file."""

    def test_image_that_is_not_a_regular_file(self):
        for setup in ("mkfifo bios.hdr; ", "mknod bios.hdr c 1 5; "):
            with self.subTest(setup=setup):
                r = self.update(PRE_TARN, "rm -f bios.hdr; " + setup)
                self.assertEqual((r.exit, r.stdout), (3, failure(3) + "\n"))
                self.assertEqual(r.log[r.log.index("Validation of BIOS HDR file begins.") + 1],
                                 "Error: BIOS HDR file validation failed.")
                self.assertEqual(self.quorvex_runs(r), [])
                self.assertEqual(r.storage(), [])

    @skip_unless_built("Quorvex/Quorvex")
    def test_package_description_that_is_not_a_regular_file(self):
        # The dependency check cannot hand the controller a package description: it fails
        # without a reply, on both roads; nothing is staged or flashed and the host is clean.
        for scenario in (TARN, PRE_TARN):
            for setup in ("mkfifo package.xml; ", "mknod package.xml c 1 5; "):
                with self.subTest(tarn=scenario == TARN, setup=setup):
                    r = self.update(scenario, "rm -f package.xml; " + setup)
                    self.assertEqual((r.exit, r.stdout), (40, failure(40) + "\n"))
                    self.assertIn("Dependency check failed with rc=248", r.log)
                    self.assertIn("DODEPCHECK", r.log)
                    self.assertFalse(self.handed_over(r, scenario))
                    self.assertFalse(r.pkg("traqinput.xml").exists())
                    self.assertHostClean(r)


    @skip_unless_built("Quorvex/Quorvex")
    def test_package_description_when_the_dependency_check_does_not_apply(self):
        # Nothing hashes it then, but the component ID and the log entry are read from it: each
        # read ends by itself. On Tarn nothing is staged (44); before Tarn the image goes to the
        # BIOS and the rollback's failure is only logged, as any of its failures is.
        for scenario, status, flashed in ((TARN, 44, False), (PRE_TARN, 0, True)):
            for setup in ("mkfifo package.xml; ", "mknod package.xml c 1 5; "):
                with self.subTest(tarn=scenario == TARN, setup=setup):
                    r = self.update(scenario + "kestra.depcheck 1 0\n", "rm -f package.xml; " + setup)
                    self.assertEqual(r.exit, status, r.log)
                    self.assertEqual(self.handed_over(r, scenario), flashed)
                    if scenario == TARN:
                        self.assertIn("QIRM addPayloadFiles failed", r.log)
                    else:
                        self.assertIn("Quorvex failed with rc=53", r.log)
                    self.assertFalse(r.pkg("traqinput.xml").exists())
                    self.assertHostClean(r)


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
            # a reader turns a raw tab of an attribute into a blank
            (b'A\t07', 'A&#9;07', 'A\t07'),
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

    def test_update_document_gives_the_versions_back(self):
        # The BIOS version with a tab, the image's version bytes with a tab and a line feed:
        # as character references in the attributes, read back exactly.
        image = mkhdr("major=1", "version=1\t\n2")
        r = run(PRE_TARN + "bios.version A\t07\n", PRAVIK + "-u r.xml", extra_files={"bios.hdr": image},
                state_files=REPOSITORY)
        self.assertEqual(r.status, 0, r.stdout + r.stderr)
        document = r.pkg("r.xml").read_bytes()
        self.assertEqual(document.decode(), update_success("A&#9;07", "1&#9;&#10;2"))
        dom = well_formed(document)
        self.assertEqual(dom.getElementsByTagName("Application")[0].getAttribute("version"), "A\t07")
        self.assertEqual(dom.getElementsByTagName("Package")[0].getAttribute("version"), "1\t\n2")


@skip_unless_built("Quorvex/Quorvex")
class ReadByName(UpdateRun):
    """Files the update reads under fixed names that are not its own: an earlier restore script in
    /etc/init.d and the release files that tell the host. A FIFO at any of them is no file, and the
    run ends by itself; the restore script's installer refuses to write onto it, as a fixed name
    refuses anything but a regular file."""

    INSTALLED = "/etc/init.d/hzm_krvbios_restore.sh"
    REMOVAL = "rpm -e ostrel-tuvo.i386 > /dev/null 2>&1\n"

    def test_earlier_restore_script(self):
        # The generation-50 driver was there before the run: the update carries over the driver's
        # removal line of an earlier script. A FIFO there is no earlier script and is not written.
        regular = "mkdir -p /etc/init.d; printf 'rpm -e ostrel-tuvo.i386 > /dev/null 2>&1\\n' >%s; " % self.INSTALLED
        fifo = "mkdir -p /etc/init.d; mkfifo %s; " % self.INSTALLED
        after = "stat -c %%F %s >kind.txt; " % self.INSTALLED
        # (scenario, what stands there, exit status and document, the line carried over, what stands there after)
        cases = [
            (PRE_TARN, regular, 0, UPDATED, True, "regular file"),
            (PRE_TARN, fifo, 27, failure(27), False, "fifo"),
            # on Tarn the restore script's result does not change the document
            (TARN, fifo, 0, UPDATED, False, "fifo"),
        ]
        for scenario, setup, status, document, carried, kind in cases:
            with self.subTest(tarn=scenario == TARN, earlier=kind):
                r = self.update(scenario, setup, after)
                self.assertEqual((r.exit, r.stdout), (status, document + "\n"))
                self.assertTrue(self.handed_over(r, scenario))
                self.assertEqual(self.REMOVAL in r.pkg("hzm_krvbios_restore.sh").read_text().splitlines(True), carried)
                self.assertEqual(r.pkg("kind.txt").read_text(), kind + "\n")
                self.assertEqual([t.status for t in r.tools("hzm_installscript.sh")], [0 if kind == "regular file" else 1])
                if scenario == PRE_TARN and status != 0:
                    self.assertIn("Error: Exec_Cmd: ./hzm_installscript.sh > /dev/null 2>&1", r.log)
                self.assertHostClean(r)

    # (host profile, its release file made a FIFO, exit status, the library's lines on the host)
    RELEASES = [
        # Pravik's own look at the ESX release finds no version; the library goes on to Red Hat
        ("esx4", "/etc/vmware-release", 0, ["getLinuxOSVer: Unrecognized VMWare Found", "getLinuxOSVer REDHAT 5 found"]),
        ("rhel5", "/etc/redhat-release", 43, ["getLinuxOSVer: Unsupported OS"]),
        # a Red Hat release that names no Red Hat goes to the newer embedded image's file: no key there
        ("juv-new", "/mnv-version", 43, ["getLinuxOSVer: Unsupported OS"]),
        ("sles10", "/etc/SuSE-release", 43, ["getLinuxOSVer: Unrecognized SLES Found"]),
        ("juv-mnv", "/VERSION", 43, ["getLinuxOSVer: Unsupported OS"]),
        ("juv-hsq", "/VER_INFO", 43, ["getLinuxOSVer: Unsupported OS"]),
    ]

    def test_release_files(self):
        for profile, name, status, lines in self.RELEASES:
            with self.subTest(profile=profile, name=name):
                r = self.update("host %s\n" % profile + TARN, "touch qirmdebuglog; rm -f %s; mkfifo %s; " % (name, name),
                                "stat -c %%F %s >kind.txt; " % name)
                self.assertEqual((r.exit, r.stdout), (status, (UPDATED if status == 0 else failure(43)) + "\n"))
                self.assertEqual(r.pkg("kind.txt").read_text(), "fifo\n")
                at = r.log.index("Read the OS version string from file ")
                self.assertEqual(r.log[at + 1], "OS check completed")
                library = r.pkg("QIRM_DBG.log").read_text()
                for line in lines:
                    self.assertIn(": %s\n" % line, library)
                self.assertNotIn("getLinuxOSVer CentOS found", library)
                self.assertHostClean(r)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The built Quorvex end to end on the simulated server: its three modes with
every exit status produced for real, its run log across runs, the log entry the
controller keeps, the rollback repository it leaves on VEX022, and the host as
every run leaves it."""

import os
import re
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

from simharness import SimTestCase, run, skip_unless_built

STORAGE = "partition 1 VEX022 160\n"
NO_STORAGE = "vexil.kind 9\n"
LITE = "vexil.kind 1\n"
DISABLED = "vexil.access 1\n"
TIME_LINE = re.compile(r"^\d\d/\d\d/\d\d, \d\d:\d\d:\d\d (AM|PM)$")
DECL = '<?xml version="1.0" encoding="UTF-8"?>'

PACKAGE_ENTRY = ('<?xml version="1.0" encoding="UTF-8" ?><Records><Device AgentID="3" componentID="159" '
                 'display="Server BIOS" ><Application componentType="BIOS" version="1.2.3" display="Server BIOS" />'
                 '<versionCompatibilities><verCompat type="FW" componentType="FRMW" componentID="20137" '
                 'min_version="1.30"></verCompat></versionCompatibilities></Device></Records>')
PACKAGE_ENTRY_OTHER_SYSTEM = ('<?xml version="1.0" encoding="UTF-8" ?><Records><Device AgentID="3" componentID="159" '
                              'display="Server BIOS" ><Application componentType="BIOS" version="1.2.3" '
                              'display="Server BIOS" /><versionCompatibilities></versionCompatibilities></Device>'
                              '</Records>')


def quorvex(scenario, args, **kw):
    return run(STORAGE + scenario, ["./Quorvex"] + list(args), **kw)


def run_log(r):
    """The lines of Quorvex.log as the run left it in the package directory."""
    path = r.pkg("Quorvex.log")
    return path.read_text(errors="replace").split("\n")[:-1] if path.exists() else []


def log_entries(r):
    d = r.state_dir / "controller" / "tobrin"
    return sorted(p.read_text() for p in d.glob("*.xml")) if d.exists() else []


def drop_boxes(r):
    return len(r.storage(0x07))


def files_in(directory):
    """The files of a directory, by name, with their bytes."""
    return {p.name: p.read_bytes() for p in directory.iterdir()} if directory.exists() else {}


def well_formed(text):
    """Parsed with libxml2, nothing loaded from outside."""
    lint = subprocess.run(["xmllint", "--noout", "--nonet", "-"], input=text.encode(), capture_output=True)
    return lint.returncode == 0


# The controller's partitions on a small file system of their own with FREE pages
# left: a drop box holds no more, so a file written into it comes out short.
SMALL_PARTITIONS = ('page=$(getconf PAGESIZE) && mount -t tmpfs -o size=$(( (FREE + 1) * page )) tmpfs '
                    '"$SIM_STATE/partitions" && head -c "$page" /dev/zero > "$SIM_STATE/partitions/filler" && ')


@skip_unless_built("Quorvex/Quorvex")
class Quorvex(SimTestCase):

    def check(self, r, status):
        self.assertEqual(r.status, status, r.stderr[-2000:])
        self.assertHostClean(r)
        log = run_log(r)
        self.assertTrue(log and TIME_LINE.match(log[0]), log[:2])
        self.assertEqual(log[1:3], ["Quorvex main:argc = %d" % (len(r.args) + 1),
                                    "argc = %d" % (len(r.args) + 1)])
        return log

    def go(self, scenario, args, status, **kw):
        r = quorvex(scenario, args, **kw)
        r.args = list(args)
        return r, self.check(r, status)

    # --- dependency check -------------------------------------------------------

    def test_dependency_check_statuses(self):
        cases = [
            ("met", "", 0, None),
            ("met on a monolithic controller", "kestra.monolithic 1\nkestra.depcheck 1 30\n", 0, None),
            ("failed with a reply", "depcheck.result fail\n", 249, "One or more dependencies failed 249"),
            ("no answer file", "kestra.output none\n", 248, "doDepCheck function failed 248"),
            ("an empty answer", "kestra.answer empty\n", 248, "doDepCheck function failed 248"),
            ("a hand-over the controller refuses", "fault A2:09 1 cc 1\n", 248, "doDepCheck function failed 248"),
        ]
        for what, scenario, status, line in cases:
            with self.subTest(what):
                r, log = self.go(scenario, ["--depCheck--", "ignored"], status)
                self.assertEqual(log[3], "--depCheck--")
                self.assertEqual(drop_boxes(r), 1)
                if line is None:
                    self.assertEqual(len(log), 4, log)
                else:
                    self.assertTrue(log[-1].endswith(line), log)
        r, log = self.go("depcheck.result fail\n", ["--depCheck--"], 249)
        self.assertEqual(log[-1], "<DependencyCheck><status>1</status><Message>Controller firmware 1.30 or later "
                                  "is required</Message></DependencyCheck>One or more dependencies failed 249")

    def test_dependency_check_that_does_not_apply(self):
        cases = [
            ("firmware without the check", "kestra.depcheck 2 19\n", None),
            ("no embedded storage", NO_STORAGE, "depcheck: vexil is not present"),
            ("storage disabled", DISABLED, "Vexil Disabled. Bypasssing --depCheck--"),
        ]
        for what, scenario, line in cases:
            with self.subTest(what):
                r, log = self.go(scenario, ["--depCheck--"], 0)
                self.assertEqual(drop_boxes(r), 0)
                if line:
                    self.assertEqual(log[-1], line)

    def test_object_failures_exit_with_the_library_code(self):
        cases = [
            ("the IPMI library cannot be installed", "ipmi.installed none\nipmi.install 1\n", None,
             "QIRM creation failed"),
            ("the USB arbitrator runs on ESX", "host esx4\nusbarbitrator running\n", 56, "QIRM creation failed"),
            ("a session that cannot be opened", "fault A2:00 * cc 1\n", None, "QIRM init failed"),
            ("a host without a release file", "host none\n", 52, "QIRM init failed"),
            # A release the library does not know fails initialisation without a recorded code.
            ("an unknown Red Hat release", "host rhel7\n", 31, "QIRM init failed"),
            ("an unknown SUSE release", "host sles12\n", 31, "QIRM init failed"),
        ]
        for what, scenario, status, line in cases:
            with self.subTest(what):
                r = quorvex(scenario, ["--depCheck--"])
                r.args = ["--depCheck--"]
                self.assertNotIn(r.status, (0, 125), what)
                if status is not None:
                    self.assertEqual(r.status, status)
                log = self.check(r, r.status)
                self.assertEqual(log[-1], line)
                self.assertDriverAsFound(r)
        # The rollback mode names the code.
        r, log = self.go("host rhel7\n", [], 31, extra_files={"Quorvex.lst": "package.xml\n"})
        self.assertEqual(log[-1], "main:QIRM init failed rc:0")

    # --- log entry ------------------------------------------------------------------

    def test_write_tobrin_alone_touches_nothing(self):
        r, log = self.go("", ["--WriteTobrin--"], 250)
        self.assertEqual(log[3:], ["--WriteTobrin--", "invalid # of  arguments entered for WriteTobrin"])
        self.assertEqual(r.ipmi(), [])

    def test_log_entry_from_the_package(self):
        cases = [
            ("the component ID", ["159"], PACKAGE_ENTRY, ""),
            ("-f without a file name", ["159", "-f"], PACKAGE_ENTRY, ""),
            ("another third argument", ["159", "-x", "records.xml"], PACKAGE_ENTRY, ""),
            ("a system the package does not list", ["159"], PACKAGE_ENTRY_OTHER_SYSTEM, "ferrovan sysid 04C9\n"),
            ("no report program", ["159"], PACKAGE_ENTRY_OTHER_SYSTEM, "ferrovan absent\n"),
            ("a report without the line", ["159"], PACKAGE_ENTRY_OTHER_SYSTEM, "ferrovan noline\n"),
            ("a silent report program", ["159"], PACKAGE_ENTRY_OTHER_SYSTEM, "ferrovan silent\n"),
        ]
        for what, args, entry, scenario in cases:
            with self.subTest(what):
                r, log = self.go(scenario, ["--WriteTobrin--"] + args, 0,
                                 extra_files={"records.xml": "<Records><Device componentID=\"7\"/></Records>"})
                self.assertEqual(log[3:], ["--WriteTobrin--"])
                self.assertEqual(log_entries(r), [entry])

    def test_log_entry_from_records(self):
        records = "<Records>\n  <Device componentID=\"7\"/>\n  <Device AgentID=\"5\" componentID=\"8\"/>\n</Records>\n"
        r, log = self.go("", ["--WriteTobrin--", "159", "-f", "records.xml"], 0,
                         extra_files={"records.xml": records})
        self.assertEqual(log[3:], ["--WriteTobrin--", "XMLSize=%d" % len(records)])
        self.assertEqual(log_entries(r), ['<?xml version="1.0" encoding="UTF-8" ?><Records>'
                                          '<Device componentID="7" AgentID="3"/>'
                                          '<Device AgentID="5" componentID="8"/></Records>'])

    def test_log_entry_with_a_missing_records_file_comes_from_the_package(self):
        r, log = self.go("", ["--WriteTobrin--", "159", "-f", "missing.xml"], 0)
        self.assertEqual(log[3:], ["--WriteTobrin--", "File non-existent or already open:  missing.xml"])
        self.assertEqual(log_entries(r), [PACKAGE_ENTRY])

    def test_log_entry_with_a_records_name_that_is_no_regular_file(self):
        # A directory or a FIFO is not read (a FIFO would block the run).
        for what, make in [("a directory", "mkdir recs"), ("a FIFO", "mkfifo recs")]:
            with self.subTest(what):
                r = run(STORAGE, make + " && ./Quorvex --WriteTobrin-- 159 -f recs")
                r.args = ["--WriteTobrin--", "159", "-f", "recs"]
                log = self.check(r, 0)
                self.assertEqual(log[3:], ["--WriteTobrin--", "File non-existent or already open:  recs"])
                self.assertEqual(log_entries(r), [PACKAGE_ENTRY])

    def test_records_that_cannot_be_read_whole_give_the_package_entry(self):
        online = "/sys/devices/system/cpu/online"
        cases = [
            # Never read, so never held in memory: sparse, it costs nothing to make.
            ("a file larger than any entry", "truncate -s 1T recs && ", "recs", 1 << 40),
            # Its stated size is a page; it reads a few bytes.
            ("a file that reads shorter than its size", "", online, os.stat(online).st_size),
        ]
        for what, before, name, size in cases:
            with self.subTest(what):
                r = run(STORAGE, before + "./Quorvex --WriteTobrin-- 159 -f " + name)
                r.args = ["--WriteTobrin--", "159", "-f", name]
                log = self.check(r, 0)
                self.assertEqual(log[3:], ["--WriteTobrin--", "XMLSize=%d" % size, "error reading file: " + name])
                self.assertEqual(log_entries(r), [PACKAGE_ENTRY])

    def test_log_entry_from_records_with_entities_and_namespaces_is_well_formed(self):
        records = ('<?xml version="1.0"?>\n<!DOCTYPE Records [<!ENTITY v "1.2&amp;3"><!ENTITY x SYSTEM '
                   '"/etc/hostname">]>\n<r:Records xmlns:r="urn:r">\n  <r:Device r:version="&v;">&v;</r:Device>\n'
                   '  <Device componentID="7"/>\n</r:Records>\n')
        r, log = self.go("", ["--WriteTobrin--", "159", "-f", "records.xml"], 0,
                         extra_files={"records.xml": records})
        self.assertEqual(log[3:], ["--WriteTobrin--", "XMLSize=%d" % len(records)])
        entries = log_entries(r)
        self.assertEqual(entries, ['<?xml version="1.0" encoding="UTF-8" ?><Records>'
                                   '<r:Device xmlns:r="urn:r" r:version="1.2&amp;3" AgentID="3">1.2&amp;3</r:Device>'
                                   '<Device componentID="7" AgentID="3"/></Records>'])
        self.assertTrue(well_formed(entries[0]), entries[0])

    def test_log_entries_near_32_KiB_are_kept(self):
        # The drop box holds the entry, its instruction file and the margin.
        head = '<?xml version="1.0" encoding="UTF-8" ?><Records><Device p="'
        tail = '" AgentID="3"/></Records>'
        for what, length in [("just below 32 KiB", 32767), ("at 32 KiB", 32768), ("at 64 KiB", 65536)]:
            with self.subTest(what):
                pad = "p" * (length - len(head) - len(tail))
                r, _ = self.go("", ["--WriteTobrin--", "159", "-f", "records.xml"], 0,
                               extra_files={"records.xml": '<Records><Device p="%s"/></Records>' % pad})
                self.assertEqual(log_entries(r), [head + pad + tail])
                self.assertEqual(len(log_entries(r)[0]), length)

    def test_a_drop_box_file_not_written_whole_fails_the_exchange(self):
        cases = [
            ("the log entry's input.xml", 1, ["--WriteTobrin--", "159"], 250, "Quorvex: WriteTobrin call failed250"),
            ("the dependency check's update.xml", 0, ["--depCheck--"], 248, "doDepCheck function failed 248"),
        ]
        for what, free, args, status, line in cases:
            with self.subTest(what):
                r = run(STORAGE, SMALL_PARTITIONS.replace("FREE", str(free)) + "./Quorvex " + " ".join(args))
                r.args = args
                log = self.check(r, status)
                self.assertEqual(log[-1], line)
                # Detached and deleted, never handed over.
                self.assertEqual((drop_boxes(r), len(r.storage(0x08)), r.storage(0x09)), (1, 1, []))
                self.assertEqual(log_entries(r), [])

    def test_log_entry_of_a_package_with_markup_in_its_values_is_well_formed(self):
        package = ('<?xml version="1.0"?>\n<SoftwareComponent vendorVersion="2&lt;3">\n <Name>\n'
                   '  <Display>Tools &amp; "BIOS" &lt;A&gt;, rest</Display>\n </Name>\n'
                   ' <ComponentType value="R&amp;D"/>\n</SoftwareComponent>\n')
        r, _ = self.go("", ["--WriteTobrin--", "159"], 0, extra_files={"package.xml": package})
        entries = log_entries(r)
        self.assertEqual(len(entries), 1)
        self.assertIn('display="Tools &amp; &quot;BIOS&quot; &lt;A&gt;"', entries[0])
        lint = subprocess.run(["xmllint", "--noout", "-"], input=entries[0].encode(), capture_output=True)
        self.assertEqual(lint.returncode, 0, lint.stderr)

    def test_log_entry_values_with_cr_tab_and_lf_read_back_exactly(self):
        # A display name that wraps a line, and values with character references.
        package = ('<?xml version="1.0"?>\n<SoftwareComponent vendorVersion="1&#9;2&#13;3&#10;4">\n <Name>\n'
                   '  <Display>Server\n\tBIOS&#13;, rest</Display>\n </Name>\n'
                   ' <ComponentType value="BI&#10;OS&#9;"/>\n</SoftwareComponent>\n')
        r, _ = self.go("", ["--WriteTobrin--", "159"], 0, extra_files={"package.xml": package})
        entries = list((r.state_dir / "controller" / "tobrin").glob("*.xml"))
        self.assertEqual(len(entries), 1)
        device = ElementTree.fromstring(entries[0].read_bytes()).find("Device")
        application = device.find("Application")
        self.assertEqual((device.get("display"), application.get("display"), application.get("componentType"),
                          application.get("version")),
                         ("Server\n\tBIOS\r", "Server\n\tBIOS\r", "BI\nOS\t", "1\t2\r3\n4"))

    def test_log_entry_statuses(self):
        cases = [
            ("a hand-over the controller refuses", "fault A2:09 1 cc 1\n", 250,
             "Quorvex: WriteTobrin call failed250"),
            ("no embedded storage", NO_STORAGE, 0, "writeTobrin: vexil is not present"),
            ("storage disabled", DISABLED, 0, "Vexil Disabled. Bypasssing --WriteTobrin--"),
        ]
        for what, scenario, status, line in cases:
            with self.subTest(what):
                r, log = self.go(scenario, ["--WriteTobrin--", "159"], status)
                self.assertEqual(log[-1], line)
                self.assertEqual(log_entries(r), [])

    # --- rollback repository ------------------------------------------------------------

    def test_list_refusals(self):
        hdr = {"bios.hdr": "image\n"}
        cases = [
            ("no argument and no list", [], {}, "", 240,
             ["no arguments entered ", "..Rollback Mode..", "main:filename = Quorvex.lst",
              "main:The lst file, Quorvex.lst, does not exist rc=-1"]),
            ("a named list that is missing", ["my.lst"], {}, "", 240,
             ["..Rollback Mode..", "main:filename = my.lst", "main:The lst file, my.lst, does not exist rc=-1"]),
            ("a listed file that is missing", [], dict(hdr, **{"Quorvex.lst": "bios.hdr\nmissing.hdr\n"}), "", 244,
             None),
            ("CR LF ends without the converter", [], dict(hdr, **{"Quorvex.lst": "bios.hdr\r\n"}), "", 244, None),
            ("only empty lines", [], {"Quorvex.lst": "\n\n\n"}, "", 247, None),
            ("an empty list", [], {"Quorvex.lst": ""}, "", 247, None),
            ("lite storage", [], dict(hdr, **{"Quorvex.lst": "bios.hdr\n"}), LITE, 242,
             ["main:System does not support system rollback"]),
            ("no storage", [], dict(hdr, **{"Quorvex.lst": "bios.hdr\n"}), NO_STORAGE, 242,
             ["main:System does not support system rollback"]),
        ]
        for what, args, files, scenario, status, tail in cases:
            with self.subTest(what):
                r, log = self.go(scenario, args, status, extra_files=files)
                self.assertEqual(drop_boxes(r), 0)
                self.assertEqual(r.storage(0x09), [])
                if tail:
                    self.assertEqual(log[-len(tail):], tail)
                if status == 244:
                    self.assertEqual(log[-1], "main:File does notexist")
                if status == 247:
                    self.assertEqual(log[-2:], ["main:That's all the files", "main:Number of image files to copied:0"])

    def test_an_unreadable_list(self):
        # Root reads any file: the run gives up its capability to pass over permissions.
        r = run(STORAGE, "setpriv --bounding-set -dac_override,-dac_read_search ./Quorvex",
                extra_files={"Quorvex.lst": ("bios.hdr\n", 0o000), "bios.hdr": "image\n"})
        r.args = []
        log = self.check(r, 243)
        self.assertEqual(log[-1], "main:Attempting to update the rollback repository")
        self.assertEqual(drop_boxes(r), 0)

    def test_lists_that_are_no_regular_file_or_fail_to_read_stage_nothing(self):
        opened = ["main:Attempting to update the rollback repository"]
        cases = [
            # Opening a FIFO would wait for a writer for ever; the converter passes it over.
            ("a FIFO", "dos2unix present\n", "mkfifo Quorvex.lst && ", [], opened),
            ("a device", "", "", ["/dev/zero"], opened),
            ("a directory", "", "mkdir my.lst && ", ["my.lst"], opened),
            ("a list whose read fails", "", "", ["/proc/self/mem"],
             ["main:main:file is open", "main:The lst file, /proc/self/mem, could not be read"]),
            # "regular", but a read waits for a kernel message (the sandbox's own, which never comes):
            # the read fails at once instead, and the session is ended as for any failure
            ("a regular file whose read would wait", "", "", ["/proc/kmsg"],
             ["main:main:file is open", "main:The lst file, /proc/kmsg, could not be read"]),
        ]
        for what, scenario, before, args, tail in cases:
            with self.subTest(what):
                r = run(STORAGE + scenario, before + " ".join(["timeout -k 5 120 ./Quorvex"] + args),
                        extra_files={"bios.hdr": "image\n"})
                r.args = args
                log = self.check(r, 243)
                self.assertEqual(log[-len(tail):], tail)
                self.assertEqual(drop_boxes(r), 0)
                self.assertEqual(r.storage(0x09), [])

    def test_rollback_rotates_and_verifies(self):
        files = {"bios.hdr": "new image\n", "Quorvex.lst": "bios.hdr"}  # no line end after the name
        state = {"partitions/VEX022/159/current/old.hdr": "old image\n",
                 "partitions/VEX022/159/current/package.xml": "<old/>\n"}
        r, log = self.go("", [], 0, extra_files=files, state_files=state)
        self.assertEqual(log[-1], "main:Quorvix no errors")
        self.assertIn("main:Number of image files to copied:1", log)
        vex = r.partition("VEX022") / "159"
        self.assertEqual((vex / "current" / "bios.hdr").read_text(), "new image\n")
        self.assertEqual((vex / "current" / "package.xml").read_bytes(), r.pkg("package.xml").read_bytes())
        self.assertEqual((vex / "previous" / "old.hdr").read_text(), "old image\n")
        self.assertFalse((vex / "current" / "old.hdr").exists())

    def test_names_with_cr_tab_and_lf_arrive_under_their_exact_names(self):
        # The list carries CR and tab inside its names (no converter on this host, so
        # nothing is trimmed); the repository's listing carries LF as well, into the
        # rotation's moves and deletes.
        payloads = {"pay\rload.hdr": b"cr\n", "tab\tbed.hdr": b"tab\n", "end.hdr\r": b"trailing cr\n"}
        current = {"line\nfeed.hdr": b"lf\n", "old\rimage.hdr": b"old cr\n", "old\r\n\t.hdr": b"old crlf\n",
                   "package.xml": b"<old/>\n"}
        previous = {"gone\r.hdr": b"1\n", "gone\n.hdr": b"2\n", "gone\t.hdr": b"3\n"}
        files = dict(payloads, **{"Quorvex.lst": "".join(name + "\n" for name in payloads)})
        state = {"partitions/VEX022/159/%s/%s" % (d, name): content
                 for d, entries in (("current", current), ("previous", previous)) for name, content in entries.items()}
        r, log = self.go("", [], 0, extra_files=files, state_files=state)
        self.assertEqual(log[-1], "main:Quorvix no errors")
        vex = r.partition("VEX022") / "159"
        self.assertEqual(files_in(vex / "current"), dict(payloads, **{"package.xml": r.pkg("package.xml").read_bytes()}))
        self.assertEqual(files_in(vex / "previous"), current)

    def test_line_ends_converted_when_the_host_has_the_converter(self):
        r, log = self.go("dos2unix present\n", [], 0,
                         extra_files={"bios.hdr": "new image\n", "Quorvex.lst": "bios.hdr\r\n"})
        self.assertEqual(log[-1], "main:Quorvix no errors")
        self.assertEqual(r.pkg("Quorvex.lst").read_text(), "bios.hdr\n")
        self.assertTrue((r.partition("VEX022") / "159" / "current" / "bios.hdr").exists())

    def test_lists_named_like_options_are_converted_and_run(self):
        for name in ["-crlf.lst", "-n"]:
            with self.subTest(name):
                r, log = self.go("dos2unix present\n", [name], 0,
                                 extra_files={"bios.hdr": "new image\n", name: "bios.hdr\r\n"})
                self.assertEqual(log[-1], "main:Quorvix no errors")
                self.assertEqual(r.pkg(name).read_text(), "bios.hdr\n")
                self.assertTrue((r.partition("VEX022") / "159" / "current" / "bios.hdr").exists())

    def test_failed_staging_exits_with_its_code(self):
        files = {"bios.hdr": "new image\n", "Quorvex.lst": "bios.hdr\n"}
        cases = [
            ("a copy the controller corrupts", "kestra.corrupt vex022/159/current/bios.hdr\n", 47,
             "main:CompleteCopyFile failed rc:47"),
            ("a hand-over the controller refuses", "fault A2:09 1 cc 1\n", 24, "main:CompleteCopyFile failed rc:24"),
            ("storage disabled", DISABLED, 0, "Vexil Disabled. Bypasssing --rollback update--"),
        ]
        for what, scenario, status, line in cases:
            with self.subTest(what):
                r, log = self.go(scenario, [], status, extra_files=files)
                self.assertEqual(log[-1], line)

    def test_failed_staging_puts_current_back(self):
        # The run moves the files of "current" into "previous" one by one, then fails: "current" is as it was
        # before the run, put back unless the controller refused the pass that holds those moves (then they
        # may not have happened, and nothing is undone).
        state = {"partitions/VEX022/159/current/old.hdr": "old image\n",
                 "partitions/VEX022/159/current/package.xml": "<old/>\n"}
        small = "new image\n"
        large = "new image\n" * 500000  # in chunks through a 3 MiB drop box
        cases = [
            ("a copy the controller corrupts", "kestra.corrupt vex022/159/current/bios.hdr\n", small, 47, True),
            # the repository's listing attaches VEX022, the pass the drop box, then the verification
            ("the verification's attach refused", "fault A2:05 3 cc 1\n", small, 47, True),
            ("a later pass refused, a cut copy in current", "dropbox.max 3\nfault A2:09 10 cc 1\n", large, 24,
             True),
            ("the pass that holds the moves refused", "fault A2:09 5 cc 1\n", small, 24, False),
            # the undo refused at its second move back (the rotation's two moves count first): the repeat leaves
            # out the move back done and the delete of its destination
            ("the undo refused after one move back", "kestra.corrupt vex022/159/current/bios.hdr\n"
             "fault op:filemove 4 fail\n", small, 47, True),
        ]
        for what, scenario, image, status, put_back in cases:
            with self.subTest(what):
                files = {"bios.hdr": image, "Quorvex.lst": "bios.hdr\n", "qirmdebuglog": ""}
                r, log = self.go(scenario, [], status, extra_files=files, state_files=state)
                self.assertEqual(log[-1], "main:CompleteCopyFile failed rc:%d" % status)
                current = r.partition("VEX022") / "159" / "current"
                self.assertEqual(sorted(p.name for p in current.iterdir()), ["old.hdr", "package.xml"])
                self.assertEqual((current / "old.hdr").read_text(), "old image\n")
                self.assertEqual((current / "package.xml").read_text(), "<old/>\n")
                library = r.pkg("QIRM_DBG.log").read_text()
                self.assertEqual(": Repository put back\n" in library, put_back)
                self.assertNotIn("Repository could not be put back", library)

    def test_failed_first_run_takes_its_copies_out_of_current(self):
        # Nothing of the component in "current" before the run: the rotation moves nothing, and a run that fails
        # takes out what it placed there, so the next good run keeps no unverified copy in "previous".
        # (what, VEX022 before, scenario, image, status)
        large = "new image\n" * 500000  # in chunks through a 3 MiB drop box
        cases = [
            ("nothing, a copy the controller corrupts", {}, "kestra.corrupt vex022/159/current/bios.hdr\n",
             "new image\n", 47),
            ("only previous, a copy the controller corrupts", {"partitions/VEX022/159/previous/old.hdr": "old\n"},
             "kestra.corrupt vex022/159/current/bios.hdr\n", "new image\n", 47),
            ("nothing, a later pass refused, a cut copy in current", {}, "dropbox.max 3\nfault A2:09 10 cc 1\n",
             large, 24),
        ]
        for what, state, scenario, image, status in cases:
            with self.subTest(what):
                files = {"bios.hdr": image, "Quorvex.lst": "bios.hdr\n", "qirmdebuglog": ""}
                r, log = self.go(scenario, [], status, extra_files=files, state_files=state)
                self.assertEqual(log[-1], "main:CompleteCopyFile failed rc:%d" % status)
                vex = r.partition("VEX022") / "159"
                self.assertEqual(files_in(vex / "current"), {})
                # the rotation emptied "previous"; what undoes the run only deletes in "current"
                self.assertEqual(files_in(vex / "previous"), {})
                # the last exchange's operations, all of them deletes in "current"
                kestra = [e.details for e in r.journal if e.source == "kestra"]
                done = max(i for i, e in enumerate(kestra) if e.startswith("secure-copy done"))
                undo = kestra[done - int(kestra[done].split("ops=")[1].split()[0]):done]
                self.assertEqual([o.split(" dst=")[0].split(" mode=")[1] for o in undo], ["filedelete", "filedelete"])
                self.assertTrue(all(" dst=vex022/159/current/" in o and o.endswith("-> ok") for o in undo), undo)
                self.assertIn(": Repository put back\n", r.pkg("QIRM_DBG.log").read_text())
                again = quorvex("", [], extra_files={"bios.hdr": "good image\n", "Quorvex.lst": "bios.hdr\n"},
                                state_dir=r.state_dir)
                self.assertEqual(again.status, 0, again.stderr[-2000:])
                self.assertEqual(files_in(vex / "previous"), {})
                self.assertEqual(files_in(again.partition("VEX022") / "159" / "current")["bios.hdr"], b"good image\n")
                self.assertHostClean(again)

    def test_a_package_without_a_component_id_stops_the_queue(self):
        r, log = self.go("", [], 53, extra_files={"bios.hdr": "x\n", "Quorvex.lst": "bios.hdr\n",
                                                   "package.xml": "<SoftwareComponent/>\n"})
        self.assertEqual(log[-1], "main::AddNFile failed rc:53")
        self.assertEqual(drop_boxes(r), 0)

    # --- run log --------------------------------------------------------------------------

    def test_a_run_log_that_cannot_be_opened_changes_nothing_else(self):
        r = run(STORAGE, "mkdir Quorvex.log && ./Quorvex --WriteTobrin--")
        self.assertEqual(r.status, 250)
        self.assertEqual(r.stdout, "Error opening debug log file.\n")
        self.assertTrue(r.pkg("Quorvex.log").is_dir())
        self.assertHostClean(r)

    def test_run_log_keeps_every_run(self):
        r = run(STORAGE, "./Quorvex --WriteTobrin--; ./Quorvex --depCheck--; exit 0")
        self.assertEqual(r.status, 0)
        self.assertHostClean(r)
        log = run_log(r)
        self.assertEqual(len(log), 9, log)
        self.assertTrue(TIME_LINE.match(log[0]) and TIME_LINE.match(log[5]), log)
        self.assertEqual(log[1:5], ["Quorvex main:argc = 2", "argc = 2", "--WriteTobrin--",
                                    "invalid # of  arguments entered for WriteTobrin"])
        self.assertEqual(log[6:], ["Quorvex main:argc = 2", "argc = 2", "--depCheck--"])


if __name__ == "__main__":
    unittest.main()

"""Pravik's command line end to end: refusals, banner and usage, the result and
debug-log names, and which flow runs. Runs that select no flow run directly;
runs that start a flow run in the sandbox on a VMware ESX Server 3 host, where
both flows end early without touching the driver."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from simharness import BUILD_DIR, SANDBOX_FAILED, SimTestCase, run

PRAVIK = str(BUILD_DIR / "biosupdate" / "Pravik")

BANNER = re.compile(r"PRAVIK Version: 2\.1\.0\.4\tDate: (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d{4}\n\n")
USAGE = (
    "Usage: \n\t -h \t\t\t- Help. Displays the list of options.\n"
    "\t -i <XML-filename> * \t- gets the BIOS inventory.\n"
    "\t -u <XML-filename> * \t- updates the BIOS Image.\n\n"
    "\t    * optional argument.\n"
)
BOTH = "ERROR : -i and -u together is an invalid option.\n"
NO_LOG_NAME = "ERROR : -d options must be followed by a filename.\n"
BAD_LOG = "ERROR : Unable to write to the specified log file.\nSpecify an alternate filepath or filename.\n"
ROOT = "\nUser need to have Administrator or root rights to run this executable.\n"

DECL = '<?xml version="1.0" encoding="UTF-8" ?>'
DEVICE = '<Device componentID= "159" display="BIOS" impactsTPMmeasurements="TRUE">'
FAIL_HEAD = (DEVICE + '<Application componentType= "BIOS" version="XXXX" display = "BIOS" >'
             '<Package version="XXXX"/><SPStatus result="false">')
FAIL_TAIL = "</SPStatus></Application></Device>"
OS_REFUSED = (DECL + '<ZALInventory lang="en">' + FAIL_HEAD +
              '<Message id="42">This operating system is not supported.</Message>' + FAIL_TAIL + "</ZALInventory>")
UPDATE_OS_REFUSED = (DECL + '<ZALExecution lang="en">' + FAIL_HEAD +
                     '<Message id="42">This operating system is not supported.</Message>' + FAIL_TAIL +
                     "</ZALExecution>")
UPDATE_FILE_ERROR = (DECL + '<ZALExecution lang="en"><SPStatus result="false"><Message id="1">Unable to write the '
                     'XML Output to the specified location.</Message></SPStatus></ZALExecution>')

STAMP = re.compile(r"^ \d\d/\d\d/\d\d -- (0\d|1[0-2]):[0-5]\d:[0-5]\d (AM|PM) :: ")


def log_messages(path):
    """The debug log's lines with their time stamps taken off (a message with a
    line end of its own continues on a line without one)."""
    with open(path) as f:
        text = f.read()
    out = []
    for line in text.split("\n")[:-1]:
        m = STAMP.match(line)
        out.append(line[m.end():] if m else line)
    return out


class Direct(unittest.TestCase):
    """Runs that end in the parser: no flow, nothing on the host changes."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pravik_cmdline_")
        self.addCleanup(shutil.rmtree, self.dir)

    def run_pravik(self, *args, prefix=()):
        p = subprocess.run(list(prefix) + [PRAVIK] + list(args), cwd=self.dir, capture_output=True, text=True,
                           timeout=60)
        return p.returncode, p.stdout

    def assertUsage(self, out, after=""):
        m = BANNER.match(out)
        self.assertIsNotNone(m, out)
        self.assertEqual(out[m.end():], USAGE + after)

    def test_banner_and_usage(self):
        for args in ([], ["-h"], ["-i", "-h"], ["-i", "-name"], ["-I"], ["-u", "r.xml", "extra-word"],
                     ["-BiosVerify", "-BiosVerify", "-RestoreSystemKey"]):
            with self.subTest(args=args):
                rc, out = self.run_pravik(*args)
                self.assertEqual(rc, 0)
                self.assertUsage(out)
        self.assertEqual(os.listdir(self.dir), [], "no flow may run, no result file may appear")

    def test_inventory_and_update_together(self):
        rc, out = self.run_pravik("-x", "-i", "-u")
        self.assertEqual(rc, 0)
        self.assertUsage(out, BOTH)
        rc, out = self.run_pravik("-u", "-i")
        self.assertEqual((rc, out), (0, BOTH))

    def test_debug_log_refusals(self):
        log = os.path.join(self.dir, "debug.log")
        with open(log, "w") as f:
            f.write("kept\n")
        # before -i: refused silently, the log is not touched
        self.assertEqual(self.run_pravik("-d", log, "-i"), (0, ""))
        with open(log) as f:
            self.assertEqual(f.read(), "kept\n")
        # without a name
        self.assertEqual(self.run_pravik("-i", "-d"), (0, NO_LOG_NAME))
        self.assertEqual(self.run_pravik("-u", "-d", "-i"), (0, NO_LOG_NAME))
        # a name that cannot be written
        self.assertEqual(self.run_pravik("-i", "-d", os.path.join(self.dir, "nodir", "log")), (0, BAD_LOG))
        self.assertEqual(sorted(os.listdir(self.dir)), ["debug.log"])

    def test_verify_mode_and_no_flow(self):
        self.assertEqual(self.run_pravik("-BiosVerify"), (0, ""))
        self.assertEqual(self.run_pravik("-BiosVerify", "-RestoreSystemKey"), (0, ""))

    def test_over_long_names_are_refused(self):
        long_name = os.path.join(self.dir, "x" * (1024 - len(self.dir) - 1))
        self.assertEqual(len(long_name), 1024)
        for args in (["-i", long_name], ["-u", long_name], ["-i", "-d", long_name]):
            with self.subTest(option=args[-2]):
                rc, out = self.run_pravik(*args)
                self.assertEqual(rc, 0)
                self.assertEqual(out, "ERROR : The file name after %s must be shorter than 1024 characters.\n"
                                 % args[-2])
        self.assertEqual(os.listdir(self.dir), [])
        # 1023 characters fit: the update takes the name and finds it unwritable
        rc, out = self.run_pravik("-u", long_name[:-1])
        self.assertEqual((rc, out), (1, UPDATE_FILE_ERROR + "\n"))

    def test_non_root_gets_only_the_root_message(self):
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        for args in ([], ["-i"], ["-u", "r.xml"], ["-h"], ["-i", "-u"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_pravik(*args, prefix=nobody), (0, ROOT))
        self.assertEqual(os.listdir(self.dir), [])


class InSandbox(SimTestCase):
    """Runs that start a flow, on a refused host profile; the files are named
    relative to the package directory and read back from the host snapshot."""

    SCENARIO = "host esx3\nipmi.installed none\n"

    def run_pravik(self, *args, extra_files=None):
        r = run(self.SCENARIO, ["./Pravik"] + list(args), extra_files=extra_files)
        self.assertNotEqual(r.status, SANDBOX_FAILED, r.stderr)
        return r

    def test_result_file_and_debug_log(self):
        r = self.run_pravik("-i", "r.xml", "-d", "debug.log", extra_files={"debug.log": "from an earlier run\n"})
        self.assertEqual((r.status, r.stdout), (42, OS_REFUSED + "\n"))
        self.assertEqual(r.pkg("r.xml").read_text(), OS_REFUSED)
        self.assertEqual(log_messages(r.pkg("debug.log")), [
            "***************************Start of BIOS Inventory.***************************",
            "Check the OS Support",
            "Get OS Version using /etc/vmware-release",
            "Read the OS version string from file ",
            "VMware ESX Server 3 (Dali)",
            "OS check completed",
            "OS is Not Supported",
            "Writing XML into output file",
            OS_REFUSED,
        ])

    def test_debug_option_right_after_inventory_is_no_result_file(self):
        r = self.run_pravik("-i", "-d", "debug.log")
        self.assertEqual((r.status, r.stdout), (42, OS_REFUSED + "\n"))
        self.assertEqual(log_messages(r.pkg("debug.log"))[-1], OS_REFUSED)
        self.assertFalse(r.pkg("-d").exists())

    def test_bios_verify_before_inventory_runs_the_inventory(self):
        r = self.run_pravik("-BiosVerify", "-i")
        self.assertEqual((r.status, r.stdout), (42, OS_REFUSED + "\n"))

    def test_update_on_this_host_is_refused_before_the_driver(self):
        r = self.run_pravik("-u", "u.xml", "-d", "debug.log")
        self.assertEqual((r.status, r.stdout), (42, UPDATE_OS_REFUSED + "\n"))
        self.assertEqual(r.pkg("u.xml").read_text(), UPDATE_OS_REFUSED)
        self.assertEqual(log_messages(r.pkg("debug.log"))[-3:], [
            "OS is Not Supported",
            "Writing XML into output file",
            UPDATE_OS_REFUSED,
        ])
        # nothing but the sandbox's own set-up touched the platform
        self.assertEqual([t.name for t in r.tools() if t.name != "ipmi-install"], [])
        self.assertEqual([e for e in r.journal if e.source in ("bios", "ipmi")], [])
        r = self.run_pravik("-u", "nodir/u.xml")
        self.assertEqual((r.status, r.stdout), (1, UPDATE_FILE_ERROR + "\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""`Pravik -i` end to end on the simulated server: the BIOS-access generations
with the driver present or installed by the run, the install statuses, the
uninstall after an inventory that installed the driver, the refused host, the
missing libraries, a failed version read and an unwritable result file. Each
case checks the document on standard output and in the result file, the exit
status, the debug log and what the run did to the platform."""

import unittest

from pravikdocs import DECL, DEVICE, log_messages
from simharness import SANDBOX_FAILED, SimTestCase, run

MESSAGES = {
    2: "Inventory failed.",
    4: "Unable to install the Zelk Instrumentation Driver (TUVO).",
    13: "An error has occurred. The Zelk Instrumentation Driver (TUVO) could not be loaded.",
    14: "The program could not collect the BIOS version",
    15: "Unable to load the Zelk Instrumentation Driver (TUVO).",
    32: "The Linux kernel source is not available.",
    33: "The kernel is not supported.",
    42: "This operating system is not supported.",
}
FILE_ERROR = (DECL + '<ZALInventory lang="en"><SPStatus result="false"><Message id="1">Unable to write the XML '
              'Output to the specified location.</Message></SPStatus></ZALInventory>')

START = "***************************Start of BIOS Inventory.***************************"
END = "***************************End of BIOS Inventory.*****************************"
UNINSTALL = "UninitializeTUVODA : ORBLIN Installed Instrumentation driver hence uninstallation required."
NO_IPMI = "ipmi.installed none\n"


def success(version):
    return (DECL + '<ZALInventory lang="en">' + DEVICE + '<Application componentType= "BIOS" version="%s" '
            'display = "BIOS" />' % version + "</Device></ZALInventory>")


def failure(msg_id):
    return (DECL + '<ZALInventory lang="en">' + DEVICE + '<Application componentType= "BIOS" version="XXXX" '
            'display = "BIOS" ><Package version="XXXX"/><SPStatus result="false"><Message id="%d">%s</Message>'
            '</SPStatus></Application></Device></ZALInventory>' % (msg_id, MESSAGES[msg_id]))


class Inventory(SimTestCase):

    def inventory(self, scenario, setup=""):
        """Runs the inventory with a result file and a debug log, after an optional shell set-up."""
        r = run(scenario, setup + "./Pravik -i r.xml -d debug.log")
        self.assertNotEqual(r.status, SANDBOX_FAILED, r.stderr)
        self.log = log_messages(r.pkg("debug.log"))
        return r

    def assertDelivered(self, r, status, document):
        self.assertEqual(r.status, status, r.stdout + r.stderr)
        self.assertEqual(r.stdout, document + "\n")
        self.assertEqual(r.pkg("r.xml").read_text(), document)
        # the flow's own lines, in order, around the driver's
        tail = ["Writing XML into output file", document,
                "Uninitialize TUVO Driver after performing BIOS Inventory", END]
        self.assertEqual(self.log[:7], [START, "Check the OS Support", "Get OS Version using /etc/vmware-release",
                                        "Read the OS version string from file ", "OS check completed",
                                        "Initialize TUVO Driver to perform BIOS Inventory",
                                        "InitializeTUVODA: Initialization of TUVO Driver begins..."])
        self.assertEqual(self.log[-4:], tail)

    def driver_tools(self, r):
        """Package scripts the run started (the sandbox's own set-up left out)."""
        return [" ".join([t.name] + t.args) + " -> %d" % t.status for t in r.tools()
                if t.name not in ("tuvo-install", "ipmi-install")]

    def bios_calls(self, r):
        return [e.details for e in r.journal if e.source == "bios"]

    def assertNoDriverLeft(self, r):
        libs = (r.snapshot_dir / "libs").read_text()
        self.assertNotIn("libvnt", libs)
        self.assertFalse(r.host("opt/zelk/krv/lib/libvntbas.so").exists())

    def test_driver_present(self):
        # generation 40 alone does not count as installed: its library is put in place again
        cases = [
            ("tuvo.installed 50\n", "VNTBASBIOSVersion gen=50", ["vornsetup start -> 0"]),
            ("tuvo.installed 63\n", "VNTBASBIOSVersion gen=63", ["vornsetup start -> 0"]),
            ("tuvo.installed 40\ntuvo.install 0 40\n", "ZEPBIOSVersion gen=40",
             ["pellaminstall.sh install -> 0", "pellaminstall.sh uninstall -> 0"]),
        ]
        for scenario, entry, tools in cases:
            with self.subTest(scenario=scenario):
                r = self.inventory(scenario + NO_IPMI + "bios.version X12\n")
                self.assertDelivered(r, 0, success("X12"))
                self.assertEqual(self.driver_tools(r), tools)
                self.assertTrue(any(c.startswith(entry) for c in self.bios_calls(r)), self.bios_calls(r))
                self.assertEqual(UNINSTALL in self.log, len(tools) == 2)

    def test_driver_installed_by_this_run_is_uninstalled_afterwards(self):
        for status, gen in ((0, 50), (1, 63), (0, 40), (1, 50)):
            with self.subTest(status=status, gen=gen):
                r = self.inventory("tuvo.installed none\ntuvo.install %d %d\n" % (status, gen) + NO_IPMI)
                self.assertDelivered(r, 0, success("A07"))
                tools = self.driver_tools(r)
                self.assertEqual(tools[0], "pellaminstall.sh install -> %d" % status)
                self.assertEqual(tools[-1], "pellaminstall.sh uninstall -> 0")
                # the version is read before the driver goes
                names = [e.source if e.source == "bios" else e.details.split(" -> ")[0] for e in r.journal]
                self.assertLess(names.index("bios"), names.index("pellaminstall.sh uninstall"))
                self.assertLess(self.log.index(UNINSTALL), self.log.index("Writing XML into output file"))
                self.assertNoDriverLeft(r)

    def test_failed_install_statuses(self):
        for status, msg_id in ((41, 32), (151, 32), (40, 33), (2, 4)):
            with self.subTest(status=status):
                r = self.inventory("tuvo.installed none\ntuvo.install %d\n" % status + NO_IPMI)
                self.assertDelivered(r, msg_id, failure(msg_id))
                self.assertEqual(self.driver_tools(r), ["pellaminstall.sh install -> %d" % status])
                self.assertEqual(self.bios_calls(r), [])
                self.assertIn("Error: Unable to Initialize Zelk Instrumentation Driver.", self.log)
                self.assertNoDriverLeft(r)

    def test_failed_uninstall_keeps_the_document(self):
        r = self.inventory("tuvo.installed none\ntuvo.install 0 50\ntuvo.uninstall 3\n" + NO_IPMI)
        self.assertDelivered(r, 0, success("A07"))
        self.assertEqual(self.driver_tools(r)[-1], "pellaminstall.sh uninstall -> 3")
        self.assertIn("UninitializeTUVODA : Uninstallation failed .", self.log)

    def test_esx_server_3_is_refused_before_the_driver(self):
        r = run("host esx3\ntuvo.installed 50\n" + NO_IPMI, "./Pravik -i r.xml -d debug.log")
        self.assertEqual(r.status, 42)
        self.assertEqual(r.stdout, failure(42) + "\n")
        self.assertEqual(r.pkg("r.xml").read_text(), failure(42))
        self.assertEqual(self.driver_tools(r), [])
        self.assertEqual(self.bios_calls(r), [])
        self.assertEqual(log_messages(r.pkg("debug.log"))[-3:],
                         ["OS is Not Supported", "Writing XML into output file", failure(42)])

    def test_missing_libraries(self):
        # No install script: its failed start counts as success, then no library of any generation
        # loads. The uninstall of that "fresh install" cannot start either: the runner's child prints
        # the reason and a line end on standard error; standard output holds only the document.
        r = self.inventory("tuvo.installed none\n" + NO_IPMI, "rm -f pellaminstall.sh; ")
        self.assertDelivered(r, 13, failure(13))
        self.assertIn("execvp: No such file or directory", r.stderr)
        self.assertIn("InitializeTUVODA: Unable to get TUVO version.", self.log)
        self.assertIn("UninitializeTUVODA : Uninstallation failed .", self.log)
        # the generation-63 probe loads, its BIOS-access library is gone
        r = self.inventory("tuvo.installed 63\n" + NO_IPMI,
                           "rm -f /opt/zelk/krv/lib/libvntbas.so pellaminstall.sh; ")
        self.assertDelivered(r, 15, failure(15))
        self.assertIn("InitializeTUVODA: Unable to load TUVO API.", self.log)
        self.assertEqual(self.bios_calls(r), [])

    def test_bios_version_failure(self):
        r = self.inventory("tuvo.installed 50\nfault bios:VNTBASBIOSVersion * undelivered\n" + NO_IPMI)
        self.assertDelivered(r, 14, failure(14))
        self.assertIn("Error: Unable to get BIOS Version.", self.log)

    def test_unwritable_result_file_touches_nothing(self):
        r = run("tuvo.installed none\n" + NO_IPMI, "./Pravik -i nodir/r.xml -d debug.log")
        self.assertEqual((r.status, r.stdout), (1, FILE_ERROR + "\n"))
        self.assertEqual(self.driver_tools(r), [])
        self.assertEqual(self.bios_calls(r), [])
        self.assertEqual(log_messages(r.pkg("debug.log")), [START])


if __name__ == "__main__":
    unittest.main(verbosity=2)

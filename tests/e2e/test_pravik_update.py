"""`Pravik -u` end to end on the simulated server, on both roads, followed by the
simulated reboot (`simreboot`) and an inventory: the documents, exit statuses and
debug lines of a good update and of every failure, what the run left on the host,
and the BIOS version the server reports after the reboot; and the rollback run of
Quorvex as the update starts it, with lists naming files it must not read."""

import shutil
import subprocess
import unittest

from pravikdocs import COMPONENT_FILE, DECL, DEVICE, TRAQ_FILE, inventory, log_messages, mkhdr
from simharness import SANDBOX_FAILED, SimTestCase, built, run, skip_unless_built

SUCCESS_TEXT = ("The BIOS image file is successfully loaded. To apply the BIOS update successfuly, the TARVIK data "
                "manager service is stopped. Reboot your system to complete the update. Do not shutdown, cold "
                "reboot, power cycle, or switch off your system before the BIOS update is complete.  Restart your "
                "system for the update to take effect since the update will be incomplete until you reboot the "
                "system.")
MESSAGES = {
    3: "Update failed.",
    4: "Unable to install the Zelk Instrumentation Driver (TUVO).",
    7: "BIOS updates via Krvs are not supported on this system.",
    8: ("Enough contiguous physical memory is not available to perform the BIOS update running under this "
        "Operating System. Reboot and try again."),
    10: "The BIOS file size is less than the minimum required length.",
    11: "BIOS HDR file is corrupted",
    12: "The BIOS HDR file is missing.",
    13: "An error has occurred. The Zelk Instrumentation Driver (TUVO) could not be loaded.",
    14: "The program could not collect the BIOS version",
    15: "Unable to load the Zelk Instrumentation Driver (TUVO).",
    27: "Update completed successfully but can not perform the BIOS verification after reboot.",
    30: "Unable files to perform post verification of BIOS update after reboot.",
    32: "The Linux kernel source is not available.",
    33: "The kernel is not supported.",
    39: "One or more dependencies failed",
    40: "doDepCheck failed",
    41: ("Please stop the USB arbitration service and run the KRV. \n     To stop the USB arbitration service:\n"
         "        1. Use the 'chkconfig usbarbitrator off' command to prevent the USB arbitration service from "
         "starting during boot.\n        2. After you stop the usbarbitrator, reboot the server to allow the KRV "
         "to run. "),
    42: "This operating system is not supported.",
    43: "Unable to get the System Generation.",
    44: "BIOS Update using MARREL Staged Procedure Failed.",
    45: "BIOS Update cannot continue because MARREL is disabled or in Recovery Mode.",
}
FILE_ERROR = (DECL + '<ZALExecution lang="en"><SPStatus result="false"><Message id="1">Unable to write the XML '
              'Output to the specified location.</Message></SPStatus></ZALExecution>')
START = "***************************Start of BIOS Update.*******************************"
END = "***************************End of BIOS Update.*********************************"

# Both roads: a Red Hat 5 host with the generation-50 driver, VEX022 holding the BIOS's
# repository as an earlier update left it.
BASE = "tuvo.installed 50\npartition 1 VEX022 160\n"
TARN = BASE
PRE_TARN = BASE + "kestra.generation 15\n"
REPOSITORY = {"partitions/VEX022/159/current/old.hdr": "old image"}
# What the controller does with the staged repository of component 159, in order, before the Traq.
STAGED_OPS = [
    "op order=1 mode=dirmake dst=vex022/159",
    "op order=2 mode=dirdelete dst=vex022/159/previous",
    "op order=3 mode=dirmove from=vex022/159/current dst=vex022/159/previous",
    "op order=4 mode=dirmake dst=vex022/159/current",
    "op order=5 mode=filecopy src=159/current/package.xml dst=vex022/159/current/package.xml",
    "op order=6 mode=filecopy src=159/current/bios.hdr dst=vex022/159/current/bios.hdr",
    "op order=7 mode=filecopy src=159/159.xml dst=vex022/159/159.xml",
]

QUORVEX = skip_unless_built("Quorvex/Quorvex")
# In place of the package's Quorvex: starts the USB arbitrator (as the sandbox does for
# "usbarbitrator running") just before the dependency check's real Quorvex runs, and stops it after.
ARBITRATOR_BEFORE_QUORVEX = (
    "#!/bin/bash\n"
    "env -u LD_PRELOAD bash -c 'exec -a /usr/lib/vmware/bin/vmware-usbarbitrator sleep infinity' & p=$!\n"
    "\"$SIM_BUILD/Quorvex/Quorvex\" \"$@\"; rc=$?; kill $p; exit $rc\n", 0o755)


def success(running, image):
    return ('<ZALExecution lang="en">' + DEVICE + '<Application componentType= "BIOS" version="%s" display = '
            '"BIOS" ><Package version="%s"/><SPStatus result="true"><Message id="0">%s</Message></SPStatus>'
            '</Application></Device><RebootRequired>0</RebootRequired></ZALExecution>'
            % (running, image, SUCCESS_TEXT))


def failure(msg_id):
    return (DECL + '<ZALExecution lang="en">' + DEVICE + '<Application componentType= "BIOS" version="XXXX" '
            'display = "BIOS" ><Package version="XXXX"/><SPStatus result="false"><Message id="%d">%s</Message>'
            '</SPStatus></Application></Device></ZALExecution>' % (msg_id, MESSAGES[msg_id]))


class UpdateCase(SimTestCase):
    """Runs `Pravik -u` with a result file and a debug log, then the reboot and an inventory."""

    def update(self, scenario, setup="", extra=None, state_files=None, args="-u r.xml -d debug.log",
               profile=None, env=None, repository=REPOSITORY, launcher=""):
        """launcher: words before ./Pravik, such as "setsid -w " for a process group of its own."""
        files = {"bios.hdr": mkhdr("version=2.5.1")}
        files.update(extra or {})
        states = dict(repository)
        states.update(state_files or {})
        command = (setup + launcher + "./Pravik %s; rc=$?; mkdir -p /opt/pkg/after; cp -a /etc/init.d /opt/pkg/after/ "
                   "2>/dev/null; \"$SIM_BUILD/sim/bin/simreboot\"; ./Pravik -i inv.xml >/dev/null; exit $rc" % args)
        r = run(scenario, command, extra_files=files, state_files=states, profile=profile, env=env)
        self.assertNotEqual(r.status, SANDBOX_FAILED, r.stderr)
        self.log = log_messages(r.pkg("debug.log")) if r.pkg("debug.log").exists() else []
        return r

    def assertDelivered(self, r, status, document):
        self.assertEqual(r.status, status, r.stdout + r.stderr)
        self.assertEqual(r.stdout, document + "\n")
        self.assertEqual(r.pkg("r.xml").read_text(), document)
        self.assertEqual(self.log[0], START)
        # (message 41's own line ends split it over several lines of the log)
        tail = "\n".join(["Writing XML into output file", document,
                          "Uninitialize TUVO Driver after performing BIOS Update", END])
        self.assertTrue("\n".join(self.log).endswith(tail), self.log[-4:])

    def assertRestoreScriptParses(self, r):
        """The installed restore script, as a strict POSIX shell reads it too (the sandbox's /bin/sh is bash)."""
        script = r.pkg("after") / "init.d" / "hzm_krvbios_restore.sh"
        self.assertTrue(script.is_file())
        for shell in ("dash", "sh"):
            if shutil.which(shell):
                p = subprocess.run([shell, "-n", str(script)], capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, shell + ": " + p.stderr)

    def assertBiosAfterReboot(self, r, version):
        self.assertEqual(r.pkg("inv.xml").read_text(), inventory(version))

    def watchdog_stops(self, r):
        return [c for c in r.ipmi() if c.req[:2] == b"\x18\x24"]

    def quorvex_runs(self):
        return [m for m in self.log if m.startswith("value of rc is ")]

    def bios_before_reboot(self, r):
        out = []
        for e in r.journal:
            if e.source == "reboot":
                break
            if e.source == "bios":
                out.append(e.details)
        return out

    def tools_before_reboot(self, r):
        out = []
        for e in r.journal:
            if e.source == "reboot":
                break
            if e.source == "tool":
                out.append(e.details.split(" ")[0])
        return out

    def journal_of(self, r, source):
        return [e.details for e in r.journal if e.source == source]


class TarnRoad(UpdateCase):

    def test_good_update_staged_for_the_update_firmware(self):
        r = self.update(TARN)
        self.assertDelivered(r, 0, success("A07", "2.5.1"))
        self.assertIn("Tarn Platform", self.log)
        # the staging exactly as the update firmware expects it, and both generated files kept
        repo = r.partition("VEX022") / "159"
        self.assertEqual((repo / "current" / "bios.hdr").read_bytes(), mkhdr("version=2.5.1"))
        self.assertTrue((repo / "current" / "package.xml").is_file())
        self.assertEqual((repo / "previous" / "old.hdr").read_text(), "old image")
        self.assertEqual((repo / "159.xml").read_text(), COMPONENT_FILE)
        self.assertEqual(r.pkg("159.xml").read_text(), COMPONENT_FILE)
        self.assertEqual(r.pkg("traqinput.xml").read_text(), TRAQ_FILE)
        ops = [e for e in self.journal_of(r, "kestra") if e.startswith("op ") and "tobrin_query" not in e]
        self.assertEqual([o.split(" -> ")[0] for o in ops], STAGED_OPS + ["op order=8 mode=traq src=traqinput.xml"])
        # no watchdog stop, no Quorvex; the restore script installed, and run once by the reboot
        self.assertEqual(self.watchdog_stops(r), [])
        self.assertEqual(self.quorvex_runs(), [])
        self.assertFalse(r.pkg("Quorvex.lst").exists())
        self.assertRestoreScriptParses(r)
        self.assertIn("traq=traqinput.xml -> ok image=bios.hdr version=2.5.1", self.journal_of(r, "marrel"))
        self.assertIn("restore-script -> 0", self.journal_of(r, "reboot"))
        self.assertEqual([t.args for t in r.tools("biosverify.bin")], [["2.5.1", "/var/log/messages"]])
        self.assertFalse(r.host("etc/init.d/hzm_krvbios_restore.sh").exists())
        self.assertBiosAfterReboot(r, "2.5.1")
        self.assertHostClean(r)

    def test_first_update_onto_an_empty_repository(self):
        # nothing in VEX022 yet: the rotation has no "current" to move aside
        r = self.update(TARN, repository={})
        self.assertDelivered(r, 0, success("A07", "2.5.1"))
        repo = r.partition("VEX022") / "159"
        self.assertEqual((repo / "current" / "bios.hdr").read_bytes(), mkhdr("version=2.5.1"))
        self.assertFalse((repo / "previous").exists())
        self.assertBiosAfterReboot(r, "2.5.1")
        self.assertHostClean(r)

    def test_restore_script_failure_leaves_the_success(self):
        for scenario, setup in (("restore.install 1\n", ""), ("", "rm -f biosverify.bin; ")):
            with self.subTest(scenario=scenario, setup=setup):
                r = self.update(TARN + scenario, setup)
                self.assertDelivered(r, 0, success("A07", "2.5.1"))
                self.assertBiosAfterReboot(r, "2.5.1")
                self.assertEqual(self.watchdog_stops(r), [])

    def test_generation_and_storage_failures(self):
        # (scenario, message, the bridge's text in the debug log, the line after it)
        cases = [
            ("vexil.access 1\n", 45, "CheckTarn :vexil is disabled ", "Dependency check failed with rc=45"),
            ("fault A2:00 * cc 1\n", 44, "QIRM Initialization failed", "Dependency check failed with rc=44"),
            # a storage kind the library does not know: no code, no object, the generic failure
            ("vexil.kind 9\n", 3, "QIRM Initialization failed", "Tarn Platform"),
            ("fault sysinfo * status 1\n", 43, "", "BIOS Updates uninitialization of TUVO begins"),
        ]
        for scenario, msg_id, text, after in cases:
            with self.subTest(scenario=scenario):
                r = self.update(TARN + scenario)
                self.assertDelivered(r, msg_id, failure(msg_id))
                at = self.log.index(text, self.log.index("Validation of BIOS HDR file Ends."))
                self.assertEqual(self.log[at + 1 + (msg_id in (44, 45))], after)
                self.assertEqual(self.watchdog_stops(r), [])
                self.assertEqual(self.journal_of(r, "marrel"), [])
                self.assertBiosAfterReboot(r, "A07")
                self.assertHostClean(r)
                self.assertDriverAsFound(r)

    def test_dependency_check_in_process(self):
        for scenario, msg_id, status, line in (("depcheck.result fail\n", 39, 249, "DEPCHECK"),
                                               ("kestra.output none\n", 40, 248, "DODEPCHECK")):
            with self.subTest(scenario=scenario):
                r = self.update(TARN + scenario)
                self.assertDelivered(r, msg_id, failure(msg_id))
                self.assertEqual(self.log[self.log.index("Tarn Platform") + 2:][:2],
                                 ["Dependency check failed with rc=%d" % status, line])
                self.assertEqual(self.journal_of(r, "marrel"), [])
                self.assertBiosAfterReboot(r, "A07")
                self.assertHostClean(r)

    def test_hang_up_or_kill_mid_staging(self):
        # Pravik (on the earlier road Quorvex) gets the signal while it stages: once the drop box is attached,
        # while the controller works on the handed-over drop box, and between two polls of a pending hand-over.
        # That update runs to its end, cleans up and waits as long as without the signal; the next one goes
        # through.
        # what it left mounted under /tmp, beside what was there before (the checkout may lie under /tmp)
        tmp_mounts = "awk '$2 ~ \"^/tmp/\" {print $2}' /proc/mounts"
        first = (tmp_mounts + " > first.before; ./Pravik -u first.xml > /dev/null; echo $? > first.rc; "
                 "cp \"$SIM_STATE/clock\" first.clock; "
                 "{ " + tmp_mounts + " | grep -vxF -f first.before; ls /dev | grep secvexupd; } > first.left; "
                 "cp \"$SIM_STATE/clock\" second.start; ")
        pending = "fault A2:09 7 pending 3 0\n"
        # (road, rules, seconds the first update waits beyond the second: the pending polls)
        cases = [(TARN, "signal A2:05 3 HUP\n", 0), (TARN, "signal A2:09 7 TERM\n", 0),
                 (TARN, "signal A2:05 3 TERM\n", 0), (TARN, "signal A2:09 7 HUP\n", 0),
                 (TARN, pending + "signal A2:0A 2 HUP\n", 4), (TARN, pending + "signal A2:0A 3 TERM\n", 4)]
        if built("Quorvex/Quorvex").exists():
            # the dependency check's hand-over, then the rollback's attach, both in Quorvex
            cases += [(PRE_TARN, "signal A2:09 2 HUP\n", 0), (PRE_TARN, "signal A2:05 5 TERM\n", 0)]
        for road, rules, longer in cases:
            with self.subTest(road=road, rules=rules):
                r = self.update(road + rules, setup=first)
                sent = [e.details.split(" pid=")[0] for e in r.journal
                        if e.source == "ipmi" and e.details.startswith("signal ")]
                self.assertEqual(sent, ["signal " + rules.split()[-1]])
                self.assertEqual(r.pkg("first.rc").read_text(), "0\n")
                self.assertEqual(r.pkg("first.xml").read_text(), success("A07", "2.5.1"))
                self.assertEqual(r.pkg("first.left").read_text(), "")
                first_wait = float(r.pkg("first.clock").read_text())
                # (the reboot and the inventory after it do not wait)
                second_wait = r.clock - float(r.pkg("second.start").read_text())
                self.assertEqual(first_wait, second_wait + longer)
                self.assertDelivered(r, 0, success("A07", "2.5.1"))
                self.assertEqual((r.partition("VEX022") / "159" / "current" / "bios.hdr").read_bytes(),
                                 mkhdr("version=2.5.1"))
                self.assertBiosAfterReboot(r, "2.5.1")
                self.assertHostClean(r)

    def test_failed_staging(self):
        # the dependency check's hand-over (five requests) goes through, the staging's is refused
        r = self.update(TARN + "fault A2:09 6+ cc 1\n")
        self.assertDelivered(r, 44, failure(44))
        self.assertIn("QIRM updateFirmwarePartition failed", self.log)
        self.assertEqual(self.log[self.log.index("QIRM updateFirmwarePartition failed") + 1],
                         "Error: Unable to Update BIOS Image .")
        self.assertEqual(self.journal_of(r, "marrel"), [])
        self.assertBiosAfterReboot(r, "A07")
        self.assertHostClean(r)
        # the driver this run installed goes again
        r = self.update("tuvo.installed none\ntuvo.install 0 50\npartition 1 VEX022 160\nfault A2:09 6+ cc 1\n")
        self.assertDelivered(r, 44, failure(44))
        self.assertEqual([t.args for t in r.tools("pellaminstall.sh")][:2], [["install"], ["uninstall"]])


INIT_ERROR = "Error: Unable to Initialize Zelk Instrumentation Driver."
HEADER_ERROR = "Error: BIOS HDR file validation failed."
ERROR_LINES = {4: INIT_ERROR, 32: INIT_ERROR, 33: INIT_ERROR, 13: INIT_ERROR, 15: INIT_ERROR,
               12: "Error: Unable to locate BIOS HDR file", 10: HEADER_ERROR, 11: HEADER_ERROR, 100: HEADER_ERROR,
               14: "Error: Unable to get BIOS Version."}


class EarlierSteps(UpdateCase):
    """The failures before the road is chosen: the same on both; run on a server before Tarn."""

    def test_failures_before_the_generation(self):
        short = mkhdr("size=40")
        corrupt = mkhdr("signature=$Qxg")
        cases = [
            # (scenario, set-up, extra files, message)
            ("tuvo.installed none\ntuvo.install 2\n", "", {}, 4),
            ("tuvo.installed none\ntuvo.install 41\n", "", {}, 32),
            ("tuvo.installed none\ntuvo.install 40\n", "", {}, 33),
            ("tuvo.installed none\n", "rm -f pellaminstall.sh; ", {}, 13),
            ("tuvo.installed 63\n", "rm -f /opt/zelk/krv/lib/libvntbas.so pellaminstall.sh; ", {}, 15),
            ("", "rm -f bios.hdr; ", {}, 12),
            ("", "", {"bios.hdr": short}, 10),
            ("", "", {"bios.hdr": corrupt}, 11),
            ("", "rm -f bios.hdr; ln -s /nowhere x.HDR; ", {}, 3),
            ("fault bios:VNTBASBIOSVersion * undelivered\n", "", {}, 14),
        ]
        for scenario, setup, extra, msg_id in cases:
            with self.subTest(scenario=scenario, setup=setup, msg_id=msg_id):
                r = self.update(BASE + "kestra.generation 15\n" + scenario, setup, extra)
                self.assertDelivered(r, msg_id, failure(msg_id))
                self.assertIn(ERROR_LINES[msg_id if "ln -s" not in setup else 100], self.log)
                self.assertEqual(self.quorvex_runs(), [])
                self.assertEqual([s for s in r.storage()], [])
                self.assertEqual(self.watchdog_stops(r), [])
                self.assertFalse((r.pkg("after") / "init.d" / "hzm_krvbios_restore.sh").exists())
                self.assertFalse(r.state_dir.joinpath("controller", "pending_flash").exists())
                self.assertHostClean(r)
                if "tuvo.installed none" in scenario:
                    self.assertNoDriverLeft(r)

    def test_usb_arbitrator_on_esx(self):
        # the storage-access object is refused before the generation is read: on either generation the user
        # is told to stop the service, as the earlier road's dependency check tells it
        for scenario in (TARN, PRE_TARN):
            with self.subTest(scenario=scenario):
                r = self.update(scenario + "usbarbitrator running\n", profile="esx4")
                self.assertDelivered(r, 41, failure(41))
                at = self.log.index("QIRM Initialization failed", self.log.index("Validation of BIOS HDR file Ends."))
                self.assertEqual(self.log[at + 1:at + 3], [
                    "Dependency check failed with rc=56",
                    "Error: Please stop the USB arbitration service and run the KRVs or the Sorvane again"])
                self.assertEqual(self.quorvex_runs(), [])
                self.assertEqual(r.storage(), [])
                self.assertEqual([c for c in self.journal_of(r, "bios") if "cmd=20" in c], [])
                self.assertEqual(self.journal_of(r, "marrel"), [])
                self.assertBiosAfterReboot(r, "A07")
                self.assertHostClean(r)
                self.assertDriverAsFound(r)

    def assertNoDriverLeft(self, r):
        libs = (r.snapshot_dir / "libs").read_text()
        self.assertNotIn("libvntbas", libs)
        self.assertNotIn("libvntapi", libs)

    def test_esx_server_3_and_unwritable_result_file(self):
        r = self.update("host esx3\n" + BASE)
        self.assertEqual(r.status, 42)
        self.assertEqual(r.pkg("r.xml").read_text(), failure(42))
        self.assertEqual(self.log[-3:], ["OS is Not Supported", "Writing XML into output file", failure(42)])
        self.assertEqual(self.bios_before_reboot(r), [])
        r = self.update(BASE + "tuvo.installed none\n", args="-u nodir/r.xml -d debug.log")
        self.assertEqual((r.status, r.stdout.split("\n")[0]), (1, FILE_ERROR))
        self.assertEqual(self.log, [START])
        self.assertEqual(self.bios_before_reboot(r), [])
        self.assertEqual(self.tools_before_reboot(r), ["ipmi-install"])

    def test_two_images_uses_the_first_the_directory_yields(self):
        r = self.update(TARN, extra={"a.hdr": mkhdr("version=3.0.0"), "b.HDR": mkhdr("version=4.0.0")},
                        setup="ls -f | grep -i '\\.hdr$' > order.txt; ")
        first = r.pkg("order.txt").read_text().split()[0]
        version = {"bios.hdr": "2.5.1", "a.hdr": "3.0.0", "b.HDR": "4.0.0"}[first]
        self.assertDelivered(r, 0, success("A07", version))
        self.assertBiosAfterReboot(r, version)


@QUORVEX
class PreTarnRoad(UpdateCase):

    def test_good_update_through_the_bios_access_library(self):
        r = self.update(PRE_TARN)
        self.assertDelivered(r, 0, success("A07", "2.5.1"))
        self.assertIn("Pre-Tarn Platform", self.log)
        self.assertEqual(self.quorvex_runs(), [
            "value of rc is 0 for sCommand /opt/pkg/./Quorvex --depCheck--",
            "value of rc is 0 for sCommand /opt/pkg/./Quorvex Quorvex.lst",
            "value of rc is 0 for sCommand /opt/pkg/./Quorvex --WriteTobrin-- 159"])
        self.assertEqual(r.pkg("Quorvex.lst").read_bytes(), b"bios.hdr")
        flash = [c for c in self.journal_of(r, "bios") if "cmd=20" in c]
        self.assertEqual(len(flash), 1)
        self.assertIn("path=/opt/pkg/./bios.hdr", flash[0])
        self.assertEqual(len(self.watchdog_stops(r)), 1)
        self.assertRestoreScriptParses(r)
        self.assertIn("flash image=/opt/pkg/./bios.hdr -> ok version=2.5.1", self.journal_of(r, "reboot"))
        self.assertIn("restore-script -> 0", self.journal_of(r, "reboot"))
        self.assertBiosAfterReboot(r, "2.5.1")
        repo = r.partition("VEX022") / "159" / "current"
        self.assertEqual((repo / "bios.hdr").read_bytes(), mkhdr("version=2.5.1"))
        self.assertTrue((repo / "package.xml").is_file())
        self.assertFalse(r.pkg("traqinput.xml").exists())
        self.assertHostClean(r)

    def test_no_embedded_storage_takes_the_earlier_road(self):
        # a Tarn generation, but the controller has no storage: the bridge says so and the update goes the
        # earlier way; Quorvex finds no dependency check to run and no repository to keep
        r = self.update(TARN + "fault AD * cc 1\n")
        at = self.log.index("CheckTarn : There is no vexil present on the system ")
        self.assertEqual(self.log[at + 1], "Pre-Tarn Platform")
        self.assertDelivered(r, 0, success("A07", "2.5.1"))
        self.assertEqual(len(self.quorvex_runs()), 3)
        self.assertTrue(any(m.startswith("Quorvex failed with rc=") for m in self.log))
        self.assertEqual(len(self.watchdog_stops(r)), 1)
        self.assertBiosAfterReboot(r, "2.5.1")
        self.assertHostClean(r)

    def test_dependency_check_statuses(self):
        cases = [
            ("depcheck.result fail\n", None, 39, "DEPCHECK"),
            ("kestra.output none\n", None, 40, "DODEPCHECK"),
            # the arbitrator starts after Pravik's own look at the storage, before Quorvex's
            ("", "esx4", 41, "Error: Please stop the USB arbitration service and run the KRVs or the Sorvane again"),
            ("fault A2:00 * cc 1\n", None, 3, None),
        ]
        for scenario, profile, msg_id, line in cases:
            with self.subTest(scenario=scenario, profile=profile):
                extra = {"Quorvex": ARBITRATOR_BEFORE_QUORVEX} if profile == "esx4" else {}
                # the older kernel's /proc of this host lists the run's own processes only
                r = self.update(PRE_TARN + scenario, extra=extra, profile=profile)
                self.assertDelivered(r, msg_id, failure(msg_id))
                self.assertEqual(len(self.quorvex_runs()), 1)
                failed = [m for m in self.log if m.startswith("Dependency check failed with rc=")]
                self.assertEqual(len(failed), 1)
                if line is not None:
                    self.assertEqual(self.log[self.log.index(failed[0]) + 1], line)
                self.assertEqual([c for c in self.journal_of(r, "bios") if "cmd=20" in c], [])
                self.assertEqual(self.watchdog_stops(r), [])
                self.assertBiosAfterReboot(r, "A07")
                self.assertHostClean(r)

    def test_flash_failures(self):
        cases = [
            ("bios.capable 0\n", 7),
            ("fault bios:VNTBASSMBIOSCommand:20 * status 1\n", 8),
            # the flash's own open of the generation-40 interface (the version read made the first)
            ("tuvo.installed 40\ntuvo.install 0 40\nfault ZEPOpen 2 fail\n", 3),
        ]
        for scenario, msg_id in cases:
            with self.subTest(scenario=scenario):
                r = self.update(PRE_TARN + scenario)
                self.assertDelivered(r, msg_id, failure(msg_id))
                self.assertIn("Error: Unable to Update BIOS Image .", self.log)
                self.assertEqual(len(self.quorvex_runs()), 1)
                self.assertEqual(self.watchdog_stops(r), [])
                self.assertBiosAfterReboot(r, "A07")
                self.assertHostClean(r)

    def test_restore_script_failures_replace_the_success(self):
        cases = [
            ("restore.install 1\n", "", 27),
            ("", "rm -f biosverify.bin; ", 27),
            ("", "mkdir hzm_krvbios_restore.sh; ", 30),
        ]
        for scenario, setup, msg_id in cases:
            with self.subTest(scenario=scenario, setup=setup):
                r = self.update(PRE_TARN + scenario, setup)
                self.assertDelivered(r, msg_id, failure(msg_id))
                # the flash was handed over all the same, and the reboot applies it
                self.assertEqual(len(self.watchdog_stops(r)), 1)
                self.assertBiosAfterReboot(r, "2.5.1")
                self.assertHostClean(r)

    def test_failed_rollback_or_log_run_keeps_the_success(self):
        cases = [
            # the rollback's staging refused by the controller; the log entry's hand-over refused
            ("fault A2:09 6+ cc 1\n", "Quorvex failed with rc="),
            ("fault A2:09 11+ cc 1\n", "WriteTobrin failed with rc="),
        ]
        for scenario, line in cases:
            with self.subTest(scenario=scenario):
                r = self.update(PRE_TARN + scenario)
                self.assertDelivered(r, 0, success("A07", "2.5.1"))
                self.assertTrue(any(m.startswith(line) for m in self.log), self.log)
                self.assertBiosAfterReboot(r, "2.5.1")

    def test_rollback_list_naming_a_file_that_is_no_regular_file(self):
        # the rollback run as the update starts it, its list naming after the image a file that would never
        # end or never open: refused when it is queued, before any drop box, and the run ends by itself
        cases = [("fifo", "mkfifo fifo; "), ("/dev/zero", ""), ("link", "mkfifo f; ln -s f link; "),
                 ("adir", "mkdir adir; ")]
        for name, setup in cases:
            with self.subTest(name=name):
                r = run(PRE_TARN, setup + "./Quorvex Quorvex.lst",
                        extra_files={"bios.hdr": mkhdr("version=2.5.1"), "Quorvex.lst": "bios.hdr\n%s\n" % name},
                        state_files=REPOSITORY, timeout=120)
                self.assertEqual(r.status, 8, r.stderr[-2000:])
                log = r.pkg("Quorvex.log").read_text().split("\n")
                self.assertEqual(log[-4:], ["main:File exists: Calling addNFile()", "main:AddNFile adding:" + name,
                                            "main::AddNFile failed rc:8", ""])
                self.assertEqual(r.storage(0x07), [])
                self.assertEqual((r.partition("VEX022") / "159" / "current" / "old.hdr").read_text(), "old image")
                self.assertHostClean(r)

    def test_unwritable_result_file_at_delivery(self):
        r = self.update(PRE_TARN, extra={"check_stop_tarvik_service.sh": ("#!/bin/sh\nrm -rf /opt/pkg/out\n", 0o755)},
                        setup="mkdir out; ", args="-u out/r.xml -d debug.log")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout.split("\n")[0], FILE_ERROR)
        self.assertIn("Error: Unable to write the XML string to file.", self.log)
        self.assertBiosAfterReboot(r, "2.5.1")
        self.assertHostClean(r)


HUP, TERM = 1 << 0, 1 << 14  # their bits in a /proc status signal mask


@QUORVEX
class SignalsOfTheProgramsStarted(UpdateCase):
    """What the update passes on to the programs it starts, and a hang-up that reaches one of them."""

    def dispositions(self, r):
        """(name and arguments, ignored mask) of every stand-in started, in order."""
        out = []
        for line in (r.state_dir / "dispositions").read_text().splitlines():
            head, ignored, caught = line.rsplit(" ", 2)
            self.assertTrue(ignored.startswith("ignored=") and caught.startswith("caught="), line)
            out.append((head, int(ignored[len("ignored="):], 16)))
        return out

    def test_programs_started_get_hang_up_and_kill_at_their_defaults(self):
        # The restarted HAL daemon, the install scripts and the host tools, on both roads (Quorvex's own
        # children on the earlier one): HUP and TERM ignored exactly as the command's shell has them, none
        # added by the update (the shell's are none, unless the tests themselves run under nohup).
        mark = ("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > shell.ignored; "
                "wc -l < \"$SIM_STATE/dispositions\" > before.count; ")
        for road in (TARN, PRE_TARN):
            with self.subTest(road=road):
                r = self.update(road + "ipmi.installed none\n", setup=mark)
                self.assertDelivered(r, 0, success("A07", "2.5.1"))
                shell = int(r.pkg("shell.ignored").read_text(), 16) & (HUP | TERM)
                started = self.dispositions(r)[int(r.pkg("before.count").read_text()):]
                names = [head for head, _ in started]
                for wanted in ("haldaemon start", "krvpellaminstall.sh install", "krvpellaminstall.sh uninstall",
                               "hzm_installscript.sh", "mount -t vfat -oshortname=mixed,rw /dev/secvexupd-SECUPD "
                               "/tmp/SECUPD"):
                    self.assertIn(wanted, names)
                # the HAL daemon is started again after every object's policy, the last time at its end
                self.assertEqual(names.count("haldaemon start"), 2 if road == TARN else 8)
                for head, ignored in started:
                    self.assertEqual(ignored & (HUP | TERM), shell, head)
                self.assertHostClean(r)
                self.assertDriverAsFound(r)

    def test_a_child_ended_by_a_signal_fails_its_step(self):
        # The update runs in a process group of its own, and a hang-up (or kill) sent to that group as a
        # program starts ends the program, while the update holds it off. The step of a program that a signal
        # ended fails and the run cleans up; a clean-up command so ended runs once more, and a mount is
        # retried as any failed mount.
        cases = [
            # (scenario, message, the stand-in the signal ends)
            (PRE_TARN + "signal tool:hzm_installscript.sh 1 HUP\n", 27, "hzm_installscript.sh"),
            (TARN + "ipmi.installed none\nsignal tool:krvpellaminstall.sh 1 TERM\n", 43, "krvpellaminstall.sh"),
            # the HAL daemon started again at the end of the object (Tarn keeps one object)
            (TARN + "signal tool:haldaemon 5 HUP\n", 0, "haldaemon"),
            # the dependency check's drop box: its unmount, and on the earlier road its mount by Quorvex while
            # Pravik waits for Quorvex
            (TARN + "signal tool:umount 1 HUP\n", 0, "umount"),
            (PRE_TARN + "signal tool:mount 1 TERM\n", 0, "mount"),
        ]
        for scenario, msg_id, name in cases:
            with self.subTest(scenario=scenario):
                r = self.update(scenario, launcher="setsid -w ")
                self.assertDelivered(r, msg_id, success("A07", "2.5.1") if msg_id == 0 else failure(msg_id))
                signal = scenario.split()[-1]
                self.assertEqual([e.details.split(" pgid=")[0] for e in r.journal
                                  if e.source == "tool" and " signal " in e.details],
                                 ["%s signal %s" % (name, signal)])
                # the program the signal ended journalled no end of its own; the one after it did
                starts = [head for head, _ in self.dispositions(r) if head.split()[0] == name]
                self.assertEqual(len(starts), len(r.tools(name)) + 1)
                # no mount left in the way of the next one
                self.assertEqual([c.line for c in r.tools("mount") if c.status != 0], [])
                if msg_id == 27:
                    self.assertFalse((r.pkg("after") / "init.d" / "hzm_krvbios_restore.sh").exists())
                if msg_id == 43:
                    self.assertEqual([t.args for t in r.tools(name)], [["uninstall"]])
                    self.assertEqual(r.storage(), [])
                self.assertBiosAfterReboot(r, "A07" if msg_id == 43 else "2.5.1")
                self.assertHostClean(r)
                self.assertDriverAsFound(r)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""`Pravik -u` on a Tarn server whose update fails once the copies have reached the
controller, followed by the simulated reboot (`simreboot`) and an inventory: an
update reported as failed leaves no instruction for the update firmware, so the
BIOS is the one it was. The instruction travels in an exchange of its own once
the staged files are verified; the good road is otherwise the one it was."""

import unittest

import test_pravik_update as updates
from pravikdocs import COMPONENT_FILE, TRAQ_FILE, mkhdr
from simharness import SANDBOX_FAILED, run

TARN = updates.TARN
# The library debug log, which names the step that failed.
LIBRARY_LOG = {"qirmdebuglog": ""}

# Storage sub-commands of a good update: the session and the drop-box release of the
# start-up, the dependency check, the staging pass, the verification of VEX022, the
# exchange of the update instruction, the end of the session.
EXCHANGE = "03 07 03 04 05 06 09 09 09 09 09 08"
GOOD_ROAD = " ".join(["00 03 04 06", "03 07 03 04 05 06 09 09 09 09 09 05 06 08", EXCHANGE, "05 06", EXCHANGE,
                      "01"])


class FailedUpdate(updates.UpdateCase):

    def library_log(self, r):
        """The library debug log's messages (the text after "<source>:<line>: ")."""
        path = r.pkg("QIRM_DBG.log")
        lines = path.read_text(errors="replace").splitlines() if path.exists() else []
        return [l.split(": ", 1)[1] if ".cpp:" in l.split(": ", 1)[0] else l for l in lines]

    def instructions_kept(self, r):
        traq = r.state_dir / "controller" / "traq"
        return sorted(p.name for p in traq.iterdir()) if traq.is_dir() else []

    def assertNothingToFlash(self, r):
        self.assertEqual(self.instructions_kept(r), [])
        self.assertEqual(self.journal_of(r, "marrel"), [])
        self.assertBiosAfterReboot(r, "A07")

    def test_failures_once_the_copies_are_on_the_controller(self):
        # (scenario, the library's line for the failing step); occurrences count from the run's start:
        # the dependency check attaches twice and detaches twice after the start-up's detach, and
        # deletes its drop box first
        cases = [
            ("kestra.corrupt vex022/159/current/package.xml\n",
             "The file copied to the vexil did not match the original file."),
            # the verification's attach of VEX022, every attempt
            ("fault A2:05 4+ cc 1\n", "Attach partition failed"),
            # the verification's detach of VEX022
            ("fault A2:06 5 cc 1\n", "DetachPartition failed"),
            # the delete of the staging's drop box, before the verification
            ("fault A2:08 2 cc 1\n", "DeleteDropBox Failed"),
        ]
        for scenario, line in cases:
            with self.subTest(scenario=scenario):
                r = self.update(TARN + scenario, extra=LIBRARY_LOG)
                self.assertDelivered(r, 44, updates.failure(44))
                self.assertIn("QIRM updateFirmwarePartition failed", self.log)
                library = self.library_log(r)
                self.assertTrue(line in library, line)
                self.assertNotIn("Handing over the update instruction", library)
                # the image and the component-ID file reached VEX022 all the same
                self.assertTrue((r.partition("VEX022") / "159" / "159.xml").is_file())
                self.assertNothingToFlash(r)
                self.assertHostClean(r)

    def test_the_instruction_exchange_itself(self):
        # (scenario, the library's line, status, version after the reboot): occurrences of the
        # instruction's exchange follow those of the dependency check and of the staging pass.
        cases = [
            ("fault A2:05 5+ cc 1\n", "AttachPartition failed", 44, "A07"),
            ("fault A2:09 11+ cc 1\n", "SecureVexilCopy failed", 44, "A07"),
            # the controller holds the instruction: the update stands and says so
            ("fault A2:08 3 cc 1\n", "The update instruction is with the controller: the staging stands", 0,
             "2.5.1"),
        ]
        for scenario, line, status, version in cases:
            with self.subTest(scenario=scenario):
                r = self.update(TARN + scenario, extra=LIBRARY_LOG)
                document = updates.success("A07", "2.5.1") if status == 0 else updates.failure(status)
                self.assertDelivered(r, status, document)
                self.assertTrue(line in self.library_log(r), line)
                self.assertEqual(self.instructions_kept(r), [])  # the reboot ran it, or there was none
                self.assertEqual(len(self.journal_of(r, "marrel")), 1 if status == 0 else 0)
                self.assertBiosAfterReboot(r, version)
                self.assertHostClean(r)

    def test_a_cut_image_after_a_failed_run_is_never_flashed(self):
        # A failed run, then one whose second pass the controller refuses, which leaves a cut image in
        # "current"; only the reboot after both. No failed run left an instruction to apply it.
        r1 = run(TARN + "kestra.corrupt vex022/159/current/package.xml\n", "./Pravik -u r.xml",
                 extra_files={"bios.hdr": mkhdr("version=2.5.1")}, state_files=updates.REPOSITORY)
        self.assertEqual(r1.status, 44, r1.stdout + r1.stderr)
        self.assertEqual(self.instructions_kept(r1), [])
        self.assertEqual(len(r1.storage(0x09)), 10)
        image = mkhdr("version=3.0.0", "size=5000000")
        r2 = run(TARN + "dropbox.max 3\nfault A2:09 21+ cc 1\n",
                 "./Pravik -u r.xml; rc=$?; \"$SIM_BUILD/sim/bin/simreboot\"; ./Pravik -i inv.xml >/dev/null; exit $rc",
                 extra_files={"bios.hdr": image}, state_dir=r1.state_dir)
        self.assertNotEqual(r2.status, SANDBOX_FAILED, r2.stderr)
        self.assertEqual(r2.status, 44, r2.stdout + r2.stderr)
        self.assertEqual(r2.pkg("r.xml").read_text(), updates.failure(44))
        cut = (r2.partition("VEX022") / "159" / "current" / "bios.hdr").read_bytes()
        self.assertTrue(image.startswith(cut) and len(cut) < len(image), len(cut))
        self.assertNothingToFlash(r2)
        self.assertHostClean(r2)

    def test_good_road_hands_the_instruction_over_after_the_verification(self):
        r = self.update(TARN, extra=LIBRARY_LOG)
        self.assertDelivered(r, 0, updates.success("A07", "2.5.1"))
        self.assertEqual(" ".join("%02x" % c.req[2] for c in r.storage()), GOOD_ROAD)
        kestra = [e for e in self.journal_of(r, "kestra") if "tobrin" not in e]
        self.assertEqual([e.split(" -> ")[0] for e in kestra if e.startswith(("op ", "secure-copy"))],
                         ["secure-copy done ops=1"] + updates.STAGED_OPS +
                         ["secure-copy done ops=7", "op order=8 mode=traq src=traqinput.xml", "secure-copy done ops=1"])
        library = self.library_log(r)
        self.assertLess(library.index("Copy verification Succeeded"),
                        library.index("Handing over the update instruction"))
        # the files and the repository as they were
        repo = r.partition("VEX022") / "159"
        self.assertEqual(r.pkg("traqinput.xml").read_text(), TRAQ_FILE)
        self.assertEqual(r.pkg("159.xml").read_text(), COMPONENT_FILE)
        self.assertEqual((repo / "159.xml").read_text(), COMPONENT_FILE)
        self.assertEqual((repo / "current" / "bios.hdr").read_bytes(), mkhdr("version=2.5.1"))
        self.assertEqual((repo / "previous" / "old.hdr").read_text(), "old image")
        self.assertEqual(sorted(p.name for p in repo.rglob("*")),
                         ["159.xml", "bios.hdr", "current", "old.hdr", "package.xml", "previous"])
        self.assertIn("traq=traqinput.xml -> ok image=bios.hdr version=2.5.1", self.journal_of(r, "marrel"))
        self.assertBiosAfterReboot(r, "2.5.1")
        self.assertHostClean(r)


if __name__ == "__main__":
    unittest.main(verbosity=2)

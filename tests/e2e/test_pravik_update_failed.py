"""`Pravik -u` on a Tarn server whose update fails once the copies have reached the
controller, followed by the simulated reboot (`simreboot`) and an inventory: an
update reported as failed leaves no instruction for the update firmware, so the
BIOS is the one it was. The instruction travels in an exchange of its own once
the staged files are verified; the good road is otherwise the one it was. A
failure after the controller rotated the repository puts it back, so that an
earlier update's instruction still pending applies that update's image: through
a drop box of the run that the failure left on the controller, and once more
after a failure that the controller cannot have acted on."""

import unittest

import test_pravik_update as updates
from pravikdocs import COMPONENT_FILE, TRAQ_FILE, mkhdr
from simharness import SANDBOX_FAILED, run

TARN = updates.TARN
# The library debug log, which names the step that failed.
LIBRARY_LOG = {"qirmdebuglog": ""}
# Images of two updates, the second also as one that a 3 MiB drop box carries in chunks.
FIRST = mkhdr("version=2.5.1")
SECOND = mkhdr("version=3.0.0")
LARGE = mkhdr("version=3.0.0", "size=5000000")

# Storage sub-commands of a good update: the session and the drop-box release of the
# start-up, the dependency check, the staging pass, the verification of VEX022, the
# exchange of the update instruction, the end of the session.
EXCHANGE = "03 07 03 04 05 06 09 09 09 09 09 08"
GOOD_ROAD = " ".join(["00 03 04 06", "03 07 03 04 05 06 09 09 09 09 09 05 06 08", EXCHANGE, "05 06", EXCHANGE,
                      "01"])


def own_requests(r, before, sub):
    """The storage requests of sub-command `sub` that the run `r` sent after the run `before`."""
    return r.storage(sub)[len(before.storage(sub)):]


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

    def test_a_failed_second_update_puts_the_repository_back(self):
        # Update 1 succeeds and leaves its instruction with the controller; update 2, before the reboot,
        # rotates the repository and fails. The reboot applies update 1's image, from "current" put back.
        # (what, update 2's scenario from update 1's request counts, update 2's image, library line, put back)
        cases = [
            ("payload corrupted on the controller", lambda n: "kestra.corrupt.payload vex022/159/current/bios.hdr\n",
             SECOND, "The file copied to the vexil did not match the original file.", True),
            # the dependency check attaches twice and the staging pass once before the verification
            ("verification attach refused", lambda n: "fault A2:05 %d cc 1\n" % (n[0x05] + 4), SECOND,
             "Attach partition failed", True),
            # the dependency check's drop box, the staging's, then the instruction's
            ("instruction drop box refused", lambda n: "fault A2:07 %d cc 1\n" % (n[0x07] + 3), SECOND,
             "CreateDrobBox failed", True),
            # five requests each: the dependency check's hand-over, the staging pass's, the instruction's
            ("instruction hand-over failing", lambda n: "fault A2:09 %d cc 1\n" % (n[0x09] + 15), SECOND,
             "SecureVexilCopy failed", True),
            # the dependency check's drop box, then the staging's: it stays, and carries the restore
            ("staging drop box not deleted", lambda n: "fault A2:08 %d cc 1\n" % (n[0x08] + 2), SECOND,
             "DeleteDropBox Failed", True),
            # a 3 MiB drop box: the image in chunks, the second pass refused, a cut image in "current"
            ("a later pass refused", lambda n: "dropbox.max 3\nfault A2:09 %d cc 1\n" % (n[0x09] + 15), LARGE,
             "SecureVexilCopy failed", True),
            # the pass that holds the rotation: it may not have happened, so nothing is undone
            ("the rotation's own hand-over refused", lambda n: "fault A2:09 %d cc 1\n" % (n[0x09] + 10), SECOND,
             "SecureVexilCopy failed", False),
        ]
        for what, fault, image, line, put_back in cases:
            with self.subTest(what):
                r1, r2 = self.second_update(fault, image)
                self.assertEqual(r2.pkg("r.xml").read_text(), updates.failure(44))
                self.assertEqual(self.journal_of(r2, "marrel"), ["traq=traqinput.xml -> ok image=bios.hdr version=2.5.1"])
                self.assertBiosAfterReboot(r2, "2.5.1")
                library = self.library_log(r2)
                self.assertIn(line, library)
                self.assertEqual("Repository put back" in library, put_back)
                self.assertNotIn("Repository could not be put back", library)
                repo = r2.partition("VEX022") / "159"
                self.assertEqual((repo / "current" / "bios.hdr").read_bytes(), FIRST)
                self.assertEqual((repo / "current" / "package.xml").read_bytes(), r2.pkg("package.xml").read_bytes())
                self.assertEqual((repo / "159.xml").read_text(), COMPONENT_FILE)
                # the rotation that was undone had already deleted "previous" (the image before update 1)
                self.assertEqual(sorted(p.name for p in repo.rglob("*")),
                                 ["159.xml", "bios.hdr", "current", "package.xml"] if put_back else
                                 ["159.xml", "bios.hdr", "current", "old.hdr", "package.xml", "previous"])
                self.assertControllerClean(r2)
                self.assertHostClean(r2)

    def test_a_failed_update_then_a_good_one_keeps_the_last_good_image_in_previous(self):
        cases = [
            ("payload corrupted on the controller", "kestra.corrupt.payload vex022/159/current/bios.hdr\n", SECOND),
            ("a later pass refused", "dropbox.max 3\nfault A2:09 15 cc 1\n", LARGE),
        ]
        for what, scenario, image in cases:
            with self.subTest(what):
                r1 = run(TARN + scenario, "./Pravik -u r.xml", extra_files={"bios.hdr": image},
                         state_files=updates.REPOSITORY)
                self.assertEqual(r1.status, 44, r1.stdout + r1.stderr)
                r2 = run(TARN, "./Pravik -u r.xml; rc=$?; \"$SIM_BUILD/sim/bin/simreboot\"; "
                         "./Pravik -i inv.xml >/dev/null; exit $rc", extra_files={"bios.hdr": FIRST},
                         state_dir=r1.state_dir)
                self.assertEqual(r2.status, 0, r2.stdout + r2.stderr)
                repo = r2.partition("VEX022") / "159"
                self.assertEqual(sorted(p.name for p in (repo / "previous").iterdir()), ["old.hdr"])
                self.assertEqual((repo / "previous" / "old.hdr").read_text(), "old image")
                self.assertEqual((repo / "current" / "bios.hdr").read_bytes(), FIRST)
                self.assertBiosAfterReboot(r2, "2.5.1")
                self.assertHostClean(r2)

    def test_the_restore_exchange_refused_or_silent(self):
        # Update 2's payload arrives corrupted and the exchange that would put the repository back fails: refused
        # at every one of its three exchanges, or without an answer that tells (never repeated). The failure is
        # reported as before, and nothing is left attached, mounted or on the controller.
        # Update 2's requests: the dependency check's drop box and the staging's, then the restore's; its
        # attach follows the dependency check's two, the staging pass's and the verification's.
        corrupt = "kestra.corrupt.payload vex022/159/current/bios.hdr\n"
        # (what, fault, the failing step's line, exchanges)
        cases = [
            ("drop box refused", lambda n: "fault A2:07 %d+ cc 1\n" % (n[0x07] + 3), "CreateDropBox failed", 3),
            ("attach refused", lambda n: "fault A2:05 %d+ cc 1\n" % (n[0x05] + 5), "AttachPartition failed", 3),
            # the attach carried out, its answer lost: the drop box presented is detached before it is deleted
            ("attach answer lost", lambda n: "fault A2:05 %d+ lost\n" % (n[0x05] + 5), "AttachPartition failed", 3),
            ("hand-over refused", lambda n: "fault A2:09 %d+ cc 1\n" % (n[0x09] + 15), "SecureVexilCopy failed", 3),
            ("controller silent", lambda n: "fault A2:09 %d undelivered\n" % (n[0x09] + 15),
             "SecureVexilCopy failed", 1),
            ("pending without end", lambda n: "fault A2:09 %d pending-forever\n" % (n[0x09] + 15),
             "SecureVexilCopy failed", 1),
        ]
        for what, fault, line, exchanges in cases:
            with self.subTest(what):
                r1, r2 = self.second_update(lambda n: corrupt + fault(n), SECOND)
                self.assertEqual(r2.pkg("r.xml").read_text(), updates.failure(44))
                library = self.library_log(r2)
                at = library.index("Putting the repository back")
                self.assertLess(library.index(line, at), library.index("Repository could not be put back", at))
                self.assertEqual(library.count("Putting the repository back again"), exchanges - 1)
                self.assertNotIn("Repository put back", library)
                self.assertIn("The file copied to the vexil did not match the original file.", library[:at])
                # the repository as the failed staging left it: update 2's copy in "current", altered past
                # its header, which only the host's verification tells
                repo = r2.partition("VEX022") / "159"
                copy = (repo / "current" / "bios.hdr").read_bytes()
                self.assertEqual(len(copy), len(SECOND))
                self.assertEqual([i for i in range(len(SECOND)) if copy[i] != SECOND[i]], [84])
                self.assertEqual((repo / "previous" / "bios.hdr").read_bytes(), FIRST)
                self.assertControllerClean(r2)
                self.assertHostClean(r2)

    def test_a_drop_box_the_failure_left_carries_the_restore(self):
        # Update 2 fails where its drop box stays on the controller, after the rotation was confirmed: the
        # restore finds that drop box, detaches it again and puts the repository back through it.
        # (what, update 2's scenario from update 1's request counts, update 2's image)
        cases = [
            # a 3 MiB drop box: the rotation's pass and three more; the start-up and the dependency check detach
            # three times before the first pass
            ("pass 2 not detached", lambda n: "dropbox.max 3\nfault A2:06 %d cc 1\n" % (n[0x06] + 5), LARGE),
            ("pass 3 not detached", lambda n: "dropbox.max 3\nfault A2:06 %d cc 1\n" % (n[0x06] + 6), LARGE),
            ("pass 4 not detached", lambda n: "dropbox.max 3\nfault A2:06 %d cc 1\n" % (n[0x06] + 7), LARGE),
            # the instruction's drop box made, the mask after it not read: its bit unknown until the restore asks
            ("instruction's mask unread", lambda n: "fault A2:03 %d cc 1\n" % (n[0x03] + 7), SECOND),
            # after the staging pass's detach and the verification's
            ("instruction not detached", lambda n: "fault A2:06 %d cc 1\n" % (n[0x06] + 6), SECOND),
        ]
        for what, fault, image in cases:
            with self.subTest(what):
                r1, r2 = self.second_update(fault, image)
                self.assertEqual(r2.pkg("r.xml").read_text(), updates.failure(44))
                library = self.library_log(r2)
                self.assertIn("A drop box of this run is still there: it carries the restore", library)
                self.assertIn("Repository put back", library)
                self.assertNotIn("Putting the repository back again", library)
                self.assertEqual(self.journal_of(r2, "marrel"), ["traq=traqinput.xml -> ok image=bios.hdr version=2.5.1"])
                self.assertBiosAfterReboot(r2, "2.5.1")
                self.assertEqual((r2.partition("VEX022") / "159" / "current" / "bios.hdr").read_bytes(), FIRST)
                self.assertControllerClean(r2)
                self.assertHostClean(r2)

    def test_the_restore_repeats_what_the_controller_cannot_have_done(self):
        # Update 2's payload arrives corrupted; one request of the restore's exchange fails. A failure before the
        # hand-over, or a hand-over refused, is repeated; one whose answer is lost is not, the controller may have
        # done it (and here did). Update 2's requests before the restore's, by sub-command: masks 6 (the start-up,
        # two creations of two reads each), creations 2, attaches 4, detaches 5, hand-over requests 10.
        corrupt = "kestra.corrupt.payload vex022/159/current/bios.hdr\n"
        # (what, fault, exchanges, hand-overs among them, put back as the library sees it)
        cases = [
            # read, the mask last read stands: the staging's drop box, deleted since, is believed there
            ("the restore's mask", lambda n: "fault A2:03 %d cc 1\n" % (n[0x03] + 6), 2, 1, True),
            ("its drop box refused", lambda n: "fault A2:07 %d cc 1\n" % (n[0x07] + 3), 2, 1, True),
            ("the mask before its creation", lambda n: "fault A2:03 %d cc 1\n" % (n[0x03] + 7), 1, 1, True),
            ("the mask after its creation", lambda n: "fault A2:03 %d cc 1\n" % (n[0x03] + 8), 2, 1, True),
            ("its attach refused", lambda n: "fault A2:05 %d cc 1\n" % (n[0x05] + 5), 2, 1, True),
            ("its detach refused", lambda n: "fault A2:06 %d cc 1\n" % (n[0x06] + 6), 2, 1, True),
            ("its hand-over's header refused", lambda n: "fault A2:09 %d cc 1\n" % (n[0x09] + 11), 2, 2, True),
            ("its hand-over refused", lambda n: "fault A2:09 %d cc 1\n" % (n[0x09] + 15), 2, 2, True),
            ("its hand-over pending, then refused", lambda n: "fault A2:09 %d pending 2 1\n" % (n[0x09] + 15), 2, 2,
             True),
            # the undo's directory deleted, its move back refused (the staging's own move counts first)
            ("its hand-over refused after part of the undo", lambda n: "fault op:dirmove 2 fail\n", 2, 2, True),
            ("its hand-over's answer lost", lambda n: "fault A2:09 %d lost\n" % (n[0x09] + 15), 1, 1, False),
        ]
        for what, fault, exchanges, hand_overs, put_back in cases:
            with self.subTest(what):
                r1, r2 = self.second_update(lambda n: corrupt + fault(n), SECOND)
                self.assertEqual(r2.pkg("r.xml").read_text(), updates.failure(44))
                library = self.library_log(r2)
                self.assertEqual(library.count("Putting the repository back again"), exchanges - 1)
                self.assertEqual("Repository put back" in library, put_back)
                self.assertEqual("Repository could not be put back" in library, not put_back)
                self.assertEqual(len(own_requests(r2, r1, 0x09)), 10 + 5 * hand_overs)
                self.assertEqual(self.journal_of(r2, "marrel"), ["traq=traqinput.xml -> ok image=bios.hdr version=2.5.1"])
                self.assertBiosAfterReboot(r2, "2.5.1")
                repo = r2.partition("VEX022") / "159"
                self.assertEqual((repo / "current" / "bios.hdr").read_bytes(), FIRST)
                self.assertEqual(sorted(p.name for p in repo.rglob("*")), ["159.xml", "bios.hdr", "current", "package.xml"])
                self.assertControllerClean(r2)
                self.assertHostClean(r2)

    def second_update(self, fault, image):
        """Update 1, good, then update 2 with the scenario `fault` gives for update 1's request counts (by
        storage sub-command), the reboot and an inventory. Update 2's results."""
        r1 = run(TARN, "./Pravik -u r.xml", extra_files={"bios.hdr": FIRST}, state_files=updates.REPOSITORY)
        self.assertEqual(r1.status, 0, r1.stdout + r1.stderr)
        self.assertEqual(self.instructions_kept(r1), ["traqinput.xml"])
        counts = {sub: len(r1.storage(sub)) for sub in (0x03, 0x05, 0x06, 0x07, 0x08, 0x09)}
        extra = {"bios.hdr": image}
        extra.update(LIBRARY_LOG)
        r2 = run(TARN + fault(counts), "./Pravik -u r.xml; rc=$?; \"$SIM_BUILD/sim/bin/simreboot\"; "
                 "./Pravik -i inv.xml >/dev/null; exit $rc", extra_files=extra, state_dir=r1.state_dir)
        self.assertNotEqual(r2.status, SANDBOX_FAILED, r2.stderr)
        self.assertEqual(r2.status, 44, r2.stdout + r2.stderr)
        return r1, r2

    def assertControllerClean(self, r):
        """No drop box on the controller and no partition attached to the host."""
        self.assertFalse((r.state_dir / "controller" / "dropbox").exists())
        state = (r.state_dir / "controller" / "state").read_text().splitlines()
        attached = [l for l in state if l.startswith("attached.") and l.split("=", 1)[1] != "0"]
        self.assertEqual(attached, [])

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

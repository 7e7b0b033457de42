"""The simulated reboot's update firmware on Traq files and repositories laid out
by hand: what it checks in the record, the component-ID file and the image, and
the BIOS version the server reports afterwards; the package's verification run
by the restore script at that boot, and a copy corrupted past the image header."""

import unittest

from pravikdocs import COMPONENT_FILE, TRAQ_FILE, inventory, mkhdr
from simharness import SimTestCase, run


class Reboot(SimTestCase):
    """The update firmware at a reboot, on Traq files and repositories laid out by hand."""

    def reboot(self, traq, files):
        states = {"controller/traq/traqinput.xml": traq}
        states.update(files)
        r = run("tuvo.installed 50\npartition 1 VEX022 160\n",
                "\"$SIM_BUILD/sim/bin/simreboot\" && ./Pravik -i inv.xml > /dev/null", state_files=states)
        self.assertEqual(r.status, 0, r.stderr)
        return r

    def test_what_the_firmware_refuses(self):
        image = mkhdr("version=6.1.0")
        good = {"partitions/VEX022/159/159.xml": COMPONENT_FILE, "partitions/VEX022/159/current/bios.hdr": image}
        rec = TRAQ_FILE
        cases = [
            (rec, good, "ok image=bios.hdr version=6.1.0"),
            (rec.replace('type="0"', 'type="1"'), good, "failed: record type 1"),
            (rec.replace('blockid="6"', 'blockid="7"'), good, "failed: block id 7"),
            (rec.replace('reboot_required="1"', 'reboot_required="0"'), good, "failed: reboot flags"),
            (rec.replace('timeout="300"', 'timeout="x"'), good, "failed: timeout x"),
            (rec.replace(" /u ", " /x "), good, "failed: command"),
            (rec.replace("<TRAQ>", "<TRAQ"), good, "failed: not a TRAQ document"),
            (rec.replace("\\159\\159.xml", "\\..\\159.xml"), good, "failed: component-ID path ..\\159.xml"),
            (rec, {"partitions/VEX022/159/current/bios.hdr": image}, "failed: no component-ID file 159\\159.xml"),
            (rec, {"partitions/VEX022/159/159.xml": COMPONENT_FILE.replace('FileExtension=".hdr"',
                                                                           'FileExtension=".rom"'),
                   "partitions/VEX022/159/current/bios.hdr": image}, "failed: no .rom image in 159/current"),
            (rec, {"partitions/VEX022/159/159.xml": COMPONENT_FILE}, "failed: no .hdr image in 159/current"),
            (rec, {"partitions/VEX022/159/159.xml": COMPONENT_FILE,
                   "partitions/VEX022/159/current/bios.hdr": mkhdr("signature=$Qxg", "version=6.1.0")},
             "failed: bios.hdr bad header"),
            # a wrapper program the firmware does not have, named alike by both files
            (rec.replace("FmpUpdateWrapper.efi", "FmpOtherWrapper.efi"),
             {"partitions/VEX022/159/159.xml": COMPONENT_FILE.replace("FmpUpdateWrapper.efi", "FmpOtherWrapper.efi"),
              "partitions/VEX022/159/current/bios.hdr": image}, "failed: no wrapper program FmpOtherWrapper.efi"),
            (rec.replace('returncode="0"', 'returncode="1"'), good, "failed: returncode 1"),
            (rec.replace('retrycount="0"', 'retrycount="2"'), good, "failed: retrycount 2"),
            # the file in 159 names component 160, whose own image lies ready
            (rec, {"partitions/VEX022/159/159.xml": COMPONENT_FILE.replace('componentID="159"', 'componentID="160"'),
                   "partitions/VEX022/160/current/bios.hdr": image},
             "failed: component ID 160 not the directory of 159\\159.xml"),
            # cut images: fewer bytes than any header, and fewer than the header's own length
            (rec, {"partitions/VEX022/159/159.xml": COMPONENT_FILE,
                   "partitions/VEX022/159/current/bios.hdr": image[:51]}, "failed: bios.hdr shorter than its header"),
            (rec, {"partitions/VEX022/159/159.xml": COMPONENT_FILE,
                   "partitions/VEX022/159/current/bios.hdr": mkhdr("length=200", "size=150", "version=6.1.0")},
             "failed: bios.hdr shorter than its header"),
        ]
        for traq, files, result in cases:
            with self.subTest(result=result, traq=traq):
                r = self.reboot(traq, files)
                self.assertEqual([e.details for e in r.journal if e.source == "marrel"],
                                 ["traq=traqinput.xml -> " + result])
                version = "6.1.0" if result.startswith("ok") else "A07"
                self.assertEqual(r.pkg("inv.xml").read_text(), inventory(version))
                self.assertFalse((r.state_dir / "controller" / "traq" / "traqinput.xml").exists())


    def test_pending_flash_and_restore_script(self):
        cases = [
            # (image, restore script, reboot lines, version after)
            (mkhdr("version=7.0.2"), "#!/bin/sh\necho ran > /opt/pkg/ran\n",
             ["flash image=/opt/pkg/x.hdr -> ok version=7.0.2", "restore-script -> 0"], "7.0.2"),
            (mkhdr("major=1", "version=B12"), "#!/bin/sh\nexit 3\n",
             ["flash image=/opt/pkg/x.hdr -> ok version=B12", "restore-script -> 3"], "B12"),
            (b"short", "#!/bin/sh\nif then\n",
             ["flash image=/opt/pkg/x.hdr -> failed: shorter than its header", "restore-script parse -> 2"], "A07"),
        ]
        for image, script, lines, version in cases:
            with self.subTest(lines=lines):
                r = run("tuvo.installed 50\n",
                        "mkdir -p $SIM_STATE/controller && echo /opt/pkg/x.hdr > $SIM_STATE/controller/pending_flash"
                        " && install -m 755 restore.sh /etc/init.d/hzm_krvbios_restore.sh && "
                        "\"$SIM_BUILD/sim/bin/simreboot\" && ./Pravik -i inv.xml > /dev/null",
                        extra_files={"x.hdr": image, "restore.sh": script})
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual([e.details for e in r.journal if e.source == "reboot"],
                                 ["begins"] + lines + ["ends"])
                self.assertEqual(r.pkg("inv.xml").read_text(), inventory(version))
                self.assertFalse((r.state_dir / "controller" / "pending_flash").exists())
                self.assertEqual(r.pkg("ran").exists(), version == "7.0.2")


class AfterTheUpdate(SimTestCase):
    """`Pravik -u` on a `Tarn` server with its BIOS repository on VEX022, then the reboot."""

    SCENARIO = "tuvo.installed 50\npartition 1 VEX022 160\n"

    def test_verification_compares_the_running_version(self):
        traq = "$SIM_STATE/controller/traq/traqinput.xml"
        cases = [
            # (what happens before the reboot, the firmware's result, the verification's status, BIOS after)
            ("", "ok image=bios.hdr version=2.5.1", 0, "2.5.1"),
            ("sed -i 's/returncode=\"0\"/returncode=\"1\"/' " + traq + "; ", "failed: returncode 1", 1, "A07"),
        ]
        verdicts = {0: "biosverify.bin: BIOS version 2.5.1 verified\n",
                    1: "biosverify.bin: BIOS runs version A07, not 2.5.1\n"}
        for between, firmware, status, version in cases:
            with self.subTest(firmware=firmware):
                r = run(self.SCENARIO, "./Pravik -u > /dev/null; " + between + "\"$SIM_BUILD/sim/bin/simreboot\" && "
                        "./Pravik -i inv.xml > /dev/null && cp /var/log/messages ./messages",
                        extra_files={"bios.hdr": mkhdr("version=2.5.1")})
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual([e.details for e in r.journal if e.source == "marrel"],
                                 ["traq=traqinput.xml -> " + firmware])
                self.assertEqual([(t.args, t.status) for t in r.tools("biosverify.bin")],
                                 [(["2.5.1", "/var/log/messages"], status)])
                self.assertEqual(r.pkg("messages").read_text(), verdicts[status])
                self.assertEqual(r.pkg("inv.xml").read_text(), inventory(version))

    def test_payload_corruption_is_caught_by_the_host_verification(self):
        # The copy's header arrives intact (only the MD5 of the whole copy tells), on the component's first
        # update: putting the repository back finds no earlier "current" to move back, and that is no
        # failure of its own.
        image = mkhdr("version=2.5.1")
        r = run(self.SCENARIO + "kestra.corrupt.payload vex022/159/current/bios.hdr\n",
                "./Pravik -u > /dev/null; rc=$?; \"$SIM_BUILD/sim/bin/simreboot\" && ./Pravik -i inv.xml > /dev/null;"
                " exit $rc", extra_files={"bios.hdr": image, "qirmdebuglog": ""})
        self.assertEqual(r.status, 44, r.stderr)
        # a failed update gives the firmware nothing to run: the BIOS stays
        self.assertEqual([e.details for e in r.journal if e.source == "marrel"], [])
        self.assertEqual(r.pkg("inv.xml").read_text(), inventory("A07"))
        ops = [e.details for e in r.journal if e.source == "kestra" and e.details.startswith("op ")]
        self.assertEqual(ops[-2:], ["op order=1 mode=dirdelete dst=vex022/159/current -> ok",
                                    "op order=2 mode=dirmove from=vex022/159/previous dst=vex022/159/current -> ok"])
        library = r.pkg("QIRM_DBG.log").read_text()
        self.assertIn(": Repository put back\n", library)
        self.assertNotIn("Repository could not be put back", library)
        repo = r.partition("VEX022") / "159"
        self.assertEqual(sorted(p.name for p in repo.rglob("*")), ["159.xml"])

if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The sandbox keeps the host untouched and gives the programs the host they expect."""

import os
import subprocess
import unittest
import uuid
from pathlib import Path

import simharness as sh
from simharness import SimTestCase, run


def host_mount_points():
    with open("/proc/self/mountinfo") as f:
        return [line.split()[4] for line in f]


class Isolation(SimTestCase):
    def test_writes_stay_inside(self):
        token = "simtest-" + uuid.uuid4().hex[:12]
        paths = ["/etc/%s" % token, "/opt/%s/f" % token, "/usr/local/lib/%s.so" % token,
                 "/usr/sbin/%s" % token, "/var/%s" % token, "/dev/secvexupd-%s" % token, "/%s-VERSION" % token]
        script = """
set -e
for p in {paths}; do mkdir -p "$(dirname "$p")"; done
echo x > /etc/{t}; echo x > /opt/{t}/f; echo x > /usr/local/lib/{t}.so; echo x > /usr/sbin/{t}
echo x > /var/{t}; ln -sf /dev/sdb /dev/secvexupd-{t}; echo x > /{t}-VERSION
rm -f /etc/hostname.simtest-none
mkdir -p /tmp/{t}; mount -t tmpfs none /tmp/{t}; echo x > /tmp/{t}/f
echo 3 >> /proc/sys/vm/drop_caches
test -f /etc/{t} && test -L /dev/secvexupd-{t}
""".format(paths=" ".join(paths), t=token)
        r = run("", script, package=False)
        self.assertEqual(r.status, 0, r.stderr)
        for p in paths:
            self.assertFalse(os.path.lexists(p), p)
        self.assertFalse(os.path.lexists("/opt/" + token))
        self.assertFalse(os.path.lexists("/tmp/" + token))
        self.assertFalse([m for m in host_mount_points() if token in m])
        # the snapshot saw what the run left behind
        self.assertIn("/tmp/%s rw" % token, r.mounts())
        self.assertIn("/dev/secvexupd-%s -> /dev/sdb" % token, r.devlinks())
        self.assertEqual((r.snapshot_dir / "drop_caches").read_text().split()[-1], "3")

    def test_snapshot_copies(self):
        script = ("cp 98-secupdusb.rules /etc/udev/rules.d/; cp 10-ignore-secupd.fdi /usr/share/hal/fdi/policy/20thirdparty/;"
                  "echo x > /etc/init.d/hzm_krvbios_restore.sh; mkdir -p /etc/local/zelk/bios; touch made")
        r = run("host rhel6\ntuvo.installed 63\nipmi.installed krv\n", script,
                extra_files={"98-secupdusb.rules": "r", "10-ignore-secupd.fdi": "f"})
        self.assertEqual(r.status, 0, r.stderr)
        for p in ("etc/udev/rules.d/98-secupdusb.rules", "usr/share/hal/fdi/policy/20thirdparty/10-ignore-secupd.fdi",
                  "etc/init.d/hzm_krvbios_restore.sh", "etc/init.d/haldaemon", "etc/local/zelk/bios",
                  "opt/zelk/krv/lib/libvntbas.so", "pkg/made"):
            self.assertTrue(r.host(p).exists(), p)
        self.assertEqual(sh.driver_files(r), sh.TUVO_FILES["63"] | sh.IPMI_FILES["krv"])
        with self.assertRaises(AssertionError):
            sh.assert_policy_removed(r)

    def test_status_and_snapshot_on_failure(self):
        r = run("", "mkdir /tmp/SECUPD && mount -t tmpfs x /tmp/SECUPD && exit 7", package=False)
        self.assertEqual(r.status, 7)
        self.assertEqual(r.mounts(), ["/tmp/SECUPD rw"])
        with self.assertRaises(AssertionError):
            sh.assert_host_clean(r)

    def test_only_sandbox_processes_and_bash_as_sh(self):
        r = run("", ["/bin/sh", "-c", 'echo x &> /dev/null; echo "$BASH_VERSION"; ps -e -o comm= | sort -u'],
                package=False)
        self.assertEqual(r.status, 0, r.stderr)
        lines = r.stdout.split()
        self.assertRegex(lines[0], r"^\d+\.")
        self.assertLessEqual(set(lines[1:]), {"bash", "ps", "sort", "sh"})

    def test_refuses_bad_scenario_and_non_root(self):
        r = run("host rhel9\n", "true", package=False)
        self.assertEqual(r.status, sh.SANDBOX_FAILED)
        self.assertTrue(any("scenario-error 1:" in l for l in r.journal_lines), r.journal_lines)
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", str(sh.SANDBOX),
                            "--build", str(sh.BUILD_DIR), "--", "true"], capture_output=True, text=True)
        self.assertEqual(p.returncode, sh.SANDBOX_FAILED)
        self.assertIn("root", p.stderr)


class FastClock(SimTestCase):
    def test_sleeps_are_counted_not_slept(self):
        r = run("", "sleep 40; sleep 0.5; /usr/bin/sleep 2.5; python3 -c 'import time; time.sleep(17)'",
                package=False)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.clock, 60)
        self.assertNotIn("preload", r.stderr)

    def test_ledger_in_journal_time(self):
        r = run("hal running\n", "sleep 300; /etc/init.d/haldaemon status", package=False)
        self.assertEqual([c.line.split()[0] for c in r.tools("haldaemon")], ["t=300"])


# Every file a profile may write, and the hotplug directories.
FILES = sorted({path for p in sh.host_profiles() for path, _ in p.release} |
               {"etc/redhat-release", "etc/SuSE-release", "etc/vmware-release", "VERSION", "VER_INFO", "mnv-version"})
HAL_DIRS = ["usr/share/hal/fdi/95userpolicy", "usr/share/hal/fdi/policy/10osvendor",
            "usr/share/hal/fdi/policy/20thirdparty"]


class Profiles(SimTestCase):
    def test_each_profile_as_listed(self):
        # the sandbox writes what sim/host/profiles says, and nothing of another profile
        script = 'for f in %s; do [ -f "/$f" ] && { echo "== $f"; cat "/$f"; }; done; ' \
                 'for d in %s etc/udev/rules.d; do [ -d "/$d" ] && echo "dir $d"; done; ' \
                 'command -v esxcfg-scsidevs esxcfg-rescan > /dev/null && echo "esx tools"; true' \
                 % (" ".join(FILES), " ".join(HAL_DIRS))
        profiles = sh.host_profiles()
        self.assertIn("none", [p.name for p in profiles])
        for p in profiles:
            with self.subTest(profile=p.name):
                r = run("", script, package=False, profile=p.name)
                self.assertEqual(r.status, 0, r.stderr)
                expected = []
                for path in FILES:
                    expected += ["== " + path] + [t for f, t in p.release if f == path][0].split("\n") \
                        if path in dict(p.release) else []
                expected += ["dir " + d for d in HAL_DIRS] if p.hal else []
                expected += ["dir etc/udev/rules.d"] if p.udev else []
                expected += ["esx tools"] if p.esx else []
                self.assertEqual(r.stdout.splitlines(), expected)

    def test_older_kernels_proc_without_mountinfo(self):
        # what a kernel before 2.6.26 offers, with processes, /proc/self and /proc/mounts as usual
        script = r"""
for f in /proc/self/mountinfo /proc/$$/mountinfo /proc/1/mountinfo; do [ -e $f ] && echo "has $f"; done
ls /proc/$$ | grep -qx mountinfo && echo "listed"
[ /proc/self/ -ef /proc/$BASHPID/ ] && echo "self"
head -n 1 /proc/self/status; echo x > /dev/stdout
mkdir /tmp/kept /tmp/gone
mount --bind /usr /tmp/gone; mount -o remount,bind,ro /tmp/gone; grep -c " /tmp/gone " /proc/mounts
umount /tmp/gone; echo "umount=$?"; mount --bind /usr /tmp/kept
ps -e -o comm= | sort -u | tr '\n' ' '; echo
"""
        old = [p.name for p in sh.host_profiles() if p.proc in ("old", "esx3")]
        self.assertLessEqual({"rhel4", "rhel5", "sles9", "sles10", "esx3", "esx4", "esx41"}, set(old))
        tail = ["self", "Name:\thead", "x", "1", "umount=0"]
        for name in old + ["rhel6"]:
            with self.subTest(profile=name):
                r = run("", script, package=False, profile=name)
                self.assertEqual(r.status, 0, r.stderr)
                lines = r.stdout.splitlines()
                # only the run's processes: the /proc server is the sandbox's (sort and tr may not run yet)
                self.assertLessEqual({"bash", "ps"}, set(lines.pop().split()))
                self.assertLessEqual(set(r.stdout.splitlines()[-1].split()), {"bash", "ps", "sort", "tr"})
                if name in old:
                    self.assertEqual(lines, tail)
                else:
                    self.assertEqual(lines[0], "has /proc/self/mountinfo")
                    self.assertEqual(lines[3:], ["listed"] + tail)
                # the host check still sees what a run left mounted
                self.assertEqual(r.mounts(), ["/tmp/kept rw"])

    def test_unknown_profile_is_refused(self):
        r = run("host rhel3\n", "true", package=False)
        self.assertEqual(r.status, sh.SANDBOX_FAILED)
        self.assertIn("host takes one of: " + " ".join(p.name for p in sh.host_profiles()), r.stderr)

    def test_esx3_proc_scsi(self):
        # a volume attached, searched, withdrawn: its entry stays until removed
        script = r"""
mkdir -p "$SIM_STATE/devices"
printf 'label=VEX022\nfsdev=/dev/sdc1\nbacking=x\nmode=ro\ndiscovery=blkid\n' > "$SIM_STATE/devices/sdc"
/sbin/blkid -c /dev/null -t LABEL="VEX022" > /dev/null
rm "$SIM_STATE/devices/sdc"
hbtl=$(/bin/cat /proc/scsi/scsi | /bin/sed -n '/VEX022/{g;1!p;};h')
echo "$hbtl"
h=${hbtl:10:2}; c=${hbtl:21:2}; i=${hbtl:28:2}; l=${hbtl:36:2}
echo "scsi remove-single-entry $h $c $i $l" > /proc/scsi/scsi; echo "w=$?"
echo "scsi remove-single-entry $h $c $i $l" > /proc/scsi/scsi 2> /dev/null; echo "w=$?"
grep -c VEX022 /proc/scsi/scsi
ps -o comm= -p $$; test -r /proc/self/status && test -w /proc/sys/vm/drop_caches
"""
        r = run("", script, package=False, profile="esx3")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(),
                         ["Host: scsi2 Channel: 00 Id: 00 Lun: 00", "w=0", "w=1", "0", "bash"])
        self.assertEqual([(c.args, c.status) for c in r.tools("/proc/scsi/scsi")],
                         [(["scsi", "remove-single-entry", "2", "0", "0", "0"], 0),
                          (["scsi", "remove-single-entry", "2", "0", "0", "0"], 6)])
        self.assertTrue((r.snapshot_dir / "scsi").read_text().startswith("Attached devices:"))


class Invariants(SimTestCase):
    def test_response_blocks_freed_once(self):
        cases = (("given 7.1\nfreed 7.1\n", None), ("kept 7.1\n", None),
                 ("given 7.1\n", "block 7.1 never freed"),
                 ("given 7.1\nfreed 7.1\ndouble 7.1\n", "block 7.1 freed twice"),
                 ("unknown 7\n", "free of an address never handed out (process 7)"))
        for ledger, fault in cases:
            with self.subTest(ledger=ledger):
                r = run("", "printf '%s' > \"$SIM_STATE/blocks\"" % ledger.replace("\n", "\\n"), package=False)
                self.assertEqual(r.status, 0, r.stderr)
                if fault is None:
                    sh.assert_host_clean(r)
                else:
                    with self.assertRaises(AssertionError) as caught:
                        sh.assert_host_clean(r)
                    self.assertIn(fault, str(caught.exception))


def record(disk, label, fsdev, mode, discovery):
    return ("devices/" + disk,
            "label=%s\nfsdev=%s\nbacking={state}/partitions/%s\nmode=%s\ndiscovery=%s\n"
            % (label, fsdev, label, mode, discovery))


class StandIns(SimTestCase):
    def run_with_records(self, scenario, script, records):
        # the records name their backing directory, which is only known inside
        fill = "\n".join('mkdir -p "$SIM_STATE/devices"; cat > "$SIM_STATE/%s" <<EOF\n%s\nEOF' %
                         (path, text.replace("{state}", "$SIM_STATE")) for path, text in records)
        return run(scenario, fill + "\n" + script, package=False)

    def test_blkid_forms(self):
        recs = [record("sdb", "SECUPD", "/dev/sdb", "rw", "model"), record("sdc", "VEX022", "/dev/sdc1", "ro", "blkid")]
        script = """
/sbin/blkid -c /dev/null -t LABEL="VEX022"; echo "s=$?"
/sbin/blkid -c /dev/null -t LABEL="SECUPD"; echo "s=$?"
/sbin/blkid -c /dev/null LABEL="SECUPD" /dev/sdb; echo "s=$?"
/sbin/blkid -c /dev/null LABEL="VEX022" /dev/sdc; echo "s=$?"
/sbin/blockdev --report /dev/sd* &> /dev/null; echo "s=$?"
"""
        r = self.run_with_records("partition 1 VEX022\n", script, recs)
        self.assertEqual(r.stdout.splitlines(), [
            '/dev/sdc1: LABEL="VEX022" TYPE="vfat"', "s=0", "s=2",
            '/dev/sdb: LABEL="SECUPD" TYPE="vfat"', "s=0", "s=2", "s=0"])
        calls = [c for c in r.tools() if c.name in ("blkid", "blockdev")]
        self.assertEqual(calls[0].args, ["-c", "/dev/null", "-t", "LABEL=VEX022"])
        self.assertEqual([c.status for c in calls], [0, 2, 0, 2, 0])
        self.assertEqual(calls[4].name, "blockdev")

    def test_mount_modes_and_failures(self):
        recs = [record("sdb", "SECUPD", "/dev/sdb", "rw", "blkid"), record("sdc", "VEX022", "/dev/sdc1", "ro", "blkid")]
        script = """
echo data > "$SIM_STATE/partitions/VEX022/a"; mkdir -p "$SIM_STATE/partitions/SECUPD"
mkdir -p /tmp/VEX022 /tmp/SECUPD
ln -sf /dev/sdc1 /dev/secvexupd-VEX022; ln -sf /dev/sdb /dev/secvexupd-SECUPD
m() { mount -t vfat -oshortname=mixed,$1 $2 $3 &> /dev/null; echo "s=$?"; }
m rw /dev/secvexupd-VEX022 /tmp/VEX022
m ro /dev/secvexupd-SECUPD /tmp/SECUPD
mount -t vfat -o shortname=mixed,ro,uid=0 /dev/secvexupd-VEX022 /tmp/VEX022 &> /dev/null; echo "s=$?"
m ro /dev/secvexupd-VEX022 /tmp/VEX022
m ro /dev/secvexupd-VEX022 /tmp/VEX022
m ro /dev/secvexupd-VEX022 /tmp/VEX022
cat /tmp/VEX022/a; touch /tmp/VEX022/b 2> /dev/null; echo "s=$?"
m rw /dev/secvexupd-SECUPD /tmp/SECUPD
echo up > /tmp/SECUPD/update.xml
umount /tmp/SECUPD; echo "s=$?"
"""
        r = self.run_with_records("partition 1 VEX022\nmount.fail 2\n", script, recs)
        self.assertEqual(r.stdout.split(), ["s=32", "s=32", "s=32", "s=32", "s=32", "s=0", "data", "s=1",
                                            "s=0", "s=0"])
        self.assertEqual((r.partition("SECUPD") / "update.xml").read_text(), "up\n")
        self.assertEqual(r.mounts(), ["/tmp/VEX022 ro"])
        self.assertEqual([c.status for c in r.tools("umount")], [0])

    def test_hal_udev_rpm_esx(self):
        script = """
/etc/init.d/haldaemon status; /etc/init.d/haldaemon stop &> /dev/null; /etc/init.d/haldaemon status
/etc/init.d/haldaemon start &> /dev/null
udevadm control --reload-rules &> /dev/null; echo "s=$?"
rpm -e ostrel-tuvo.i386 > /dev/null 2>&1; echo "s=$?"
/usr/sbin/esxcfg-scsidevs -A | awk '{print $1}' | uniq | while read a; do /usr/sbin/esxcfg-rescan $a &> /dev/null; done
"""
        r = run("host esx4\nhal running\n", script, package=False)
        self.assertEqual(r.stdout.splitlines(), ["haldaemon is running", "haldaemon is stopped", "s=0", "s=0"])
        self.assertEqual(r.hal(), "running")
        self.assertEqual([c.args for c in r.tools("esxcfg-rescan")], [["vmhba0"], ["vmhba32"]])
        self.assertEqual([c.args for c in r.tools("udevadm")], [["control", "--reload-rules"]])
        r = run("hal absent\n", "test -e /etc/init.d/haldaemon; echo $?", package=False)
        self.assertEqual((r.stdout.strip(), r.hal()), ("1", "absent"))
        r = run("hal stopped\n", "/etc/init.d/haldaemon status", package=False)
        self.assertEqual((r.stdout.strip(), r.status, r.hal()), ("haldaemon is stopped", 3, "stopped"))

    def test_dispositions_and_signal_rules_of_the_stand_ins(self):
        # Each stand-in notes the dispositions it started with; a `signal tool:` rule reaches only a group that
        # the update programs lead: here the group is the sandbox's, so nothing is sent and the tool runs on.
        script = "trap '' TERM; /etc/init.d/haldaemon status; ./hzm_installscript.sh; echo s=$?"
        r = run("hal running\nsignal tool:haldaemon 1 HUP\nsignal tool:hzm_installscript.sh * TERM\n", script,
                extra_files={"hzm_krvbios_restore.sh": ("#!/bin/sh\n", 0o755)})
        self.assertEqual(r.stdout.splitlines(), ["haldaemon is running", "s=0"])
        lines = (r.state_dir / "dispositions").read_text().splitlines()
        mine = [l for l in lines if l.split()[0] in ("haldaemon", "hzm_installscript.sh")]
        self.assertEqual([l.split(" ignored=")[0] for l in mine], ["haldaemon status", "hzm_installscript.sh"])
        for line in mine:
            ignored = int(line.split(" ignored=")[1].split()[0], 16)
            self.assertEqual(ignored & 0x4001, 0x4000, line)  # TERM ignored by the trap, HUP not
        refused = [e.details for e in r.journal if e.source == "tool" and " signal " in e.details]
        self.assertEqual([d.split(" refused: ")[0] for d in refused],
                         ["haldaemon signal HUP", "hzm_installscript.sh signal TERM"])
        self.assertTrue(all(d.endswith(", not by Pravik or Quorvex") for d in refused), refused)
        self.assertEqual([c.status for c in r.tools("haldaemon")], [0])

    def test_usbarbitrator(self):
        check = "ps aux | grep -v grep | grep -q vmware-usbarbitrator > /dev/null; echo $?"
        self.assertEqual(run("usbarbitrator running\n", check, package=False).stdout.strip(), "0")
        self.assertEqual(run("usbarbitrator stopped\n", check, package=False).stdout.strip(), "1")


class Package(SimTestCase):
    def test_package_directory(self):
        r = run("biosverify absent\n", "pwd; ls; echo new > made.txt",
                extra_files={"image.hdr": b"\x00" * 84, "sub/x.txt": "x", "run.sh": ("#!/bin/sh\n", 0o755)})
        self.assertEqual(r.status, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], sh.PACKAGE_DIR)
        self.assertIn("image.hdr", lines)
        self.assertNotIn("biosverify.bin", lines)
        self.assertEqual(r.pkg("made.txt").read_text(), "new\n")
        self.assertTrue(os.access(r.pkg("run.sh"), os.X_OK))
        self.assertFalse(os.path.exists(sh.PACKAGE_DIR + "/made.txt"))
        files = sh.SOURCE_DIR / "sim" / "package" / "files"
        for f in (files.iterdir() if files.is_dir() else []):
            if f.name != "biosverify.bin":
                self.assertTrue(r.pkg(f.name).exists(), f.name)


if __name__ == "__main__":
    unittest.main()

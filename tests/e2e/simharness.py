"""Runs commands on the simulated server (sim/host/sandbox) and reads back what they did.

    from simharness import run, SimTestCase
    r = run("tuvo.installed 50\n", ["./Pravik", "-i", "result.xml"])
    r.status, r.stdout, r.journal_lines, r.clock, r.snapshot_dir, r.state_dir

BUILD_DIR and SOURCE_DIR come from the environment (tests/CMakeLists.txt sets them).
State directories live under <BUILD_DIR>/e2e-state/; a SimTestCase removes the ones
of a test that passed and keeps those of a failed test for inspection.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from dataclasses import dataclass, field
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("BUILD_DIR", SOURCE_DIR / "build" / "x86_64"))
SANDBOX = SOURCE_DIR / "sim" / "host" / "sandbox"
PACKAGE_DIR = "/opt/pkg"
SANDBOX_FAILED = 125  # the sandbox itself could not start

POLICY_FILES = (
    "usr/share/hal/fdi/95userpolicy/10-ignore-secupd-rhel4.fdi",
    "usr/share/hal/fdi/policy/20thirdparty/10-ignore-secupd.fdi",
    "etc/udev/rules.d/98-secupdusb.rules",
)

_created_states = []


@dataclass
class Profile:
    """One line of sim/host/profiles."""
    name: str
    proc: str       # full, old (no "mountinfo") or esx3 (old, with /proc/scsi/scsi)
    hal: bool       # the HAL policy directories exist
    udev: bool      # /etc/udev/rules.d exists
    esx: bool       # the ESX tools exist
    release: list   # [(path, text)], text with its line ends


def host_profiles():
    """The sandbox's host profiles, from the one list that it reads too."""
    out = []
    for line in (SOURCE_DIR / "sim" / "host" / "profiles").read_text().splitlines():
        if line.startswith("#") or "|" not in line:
            continue
        name, proc, hal, udev, esx, files = [f.strip() for f in line.split("|")]
        release = [tuple(item.split("=", 1)) for item in files.split(" ; ") if item]
        out.append(Profile(name, proc, hal == "yes", udev == "yes", esx == "yes",
                           [(path, text.replace("\\n", "\n")) for path, text in release]))
    return out


def built(relpath):
    """Path of a build product, for skipUnless checks."""
    return BUILD_DIR / relpath


def skip_unless_built(*relpaths):
    missing = [p for p in relpaths if not built(p).exists()]
    return unittest.skipIf(missing, "not built yet: " + ", ".join(missing))


# ---------------------------------------------------------------------------
# Journal

@dataclass
class Entry:
    t: float
    source: str
    details: str
    line: str


@dataclass
class IpmiCommand:
    """One `ipmi VNTIPMCommand` line."""
    t: float
    type: int
    addr: int
    lun: int
    reqlen: int
    rsplen: int
    req: bytes
    ret: str
    status: int
    rsp: bytes
    malformed: str = None
    line: str = ""

    @property
    def netfn_cmd(self):
        """(first, second, third) request bytes: for storage sub-commands 0xC0, 0xA2, sub."""
        return tuple(self.req[:3])


@dataclass
class ToolCall:
    t: float
    name: str
    args: list
    status: int
    line: str = ""


_ENTRY = re.compile(r"^t=(\S+) (\S+) ?(.*)$")


def parse_journal(lines):
    out = []
    for line in lines:
        m = _ENTRY.match(line)
        if not m:
            continue
        try:
            t = float(m.group(1))
        except ValueError:
            t = float("nan")
        out.append(Entry(t, m.group(2), m.group(3), line))
    return out


def _kv(text):
    return dict(tok.split("=", 1) for tok in text.split() if "=" in tok)


def ipmi_commands(lines):
    """The VNTIPMCommand requests of a journal, in order, with their bytes."""
    out = []
    for e in parse_journal(lines):
        if e.source != "ipmi" or not e.details.startswith("VNTIPMCommand "):
            continue
        left, _, right = e.details.partition(" -> ")
        a, b = _kv(left), _kv(right)
        ret = right.split()[0] if right.split() else ""
        out.append(IpmiCommand(
            t=e.t, type=int(a.get("type", "0")), addr=int(a.get("addr", "0"), 16),
            lun=int(a.get("lun", "0")), reqlen=int(a.get("reqlen", "0")), rsplen=int(a.get("rsplen", "0")),
            req=bytes.fromhex(a.get("req", "")), ret=ret, status=int(b.get("status", "0")),
            rsp=bytes.fromhex(b.get("rsp", "")), malformed=b.get("malformed"), line=e.line))
    return out


def storage_requests(lines, sub=None):
    """Storage sub-command requests (bytes 0xC0 0xA2 <sub>), optionally of one sub-command."""
    return [c for c in ipmi_commands(lines)
            if c.req[:2] == b"\xc0\xa2" and (sub is None or (len(c.req) > 2 and c.req[2] == sub))]


def tool_calls(lines, name=None):
    """`tool <name> <argv...> -> <status>` lines, optionally of one tool."""
    out = []
    for e in parse_journal(lines):
        if e.source != "tool":
            continue
        head, sep, status = e.details.rpartition(" -> ")
        if not sep:
            continue
        words = head.split(" ")
        if name is not None and words[0] != name:
            continue
        try:
            st = int(status)
        except ValueError:
            st = -1
        out.append(ToolCall(e.t, words[0], words[1:], st, e.line))
    return out


# ---------------------------------------------------------------------------
# Runs

@dataclass
class Result:
    stdout: str
    stderr: str
    status: int
    journal_lines: list
    clock: float
    snapshot_dir: Path
    state_dir: Path
    scenario: str = ""
    _parsed: list = field(default=None, repr=False)

    @property
    def journal(self):
        if self._parsed is None:
            self._parsed = parse_journal(self.journal_lines)
        return self._parsed

    def ipmi(self):
        return ipmi_commands(self.journal_lines)

    def storage(self, sub=None):
        return storage_requests(self.journal_lines, sub)

    def tools(self, name=None):
        return tool_calls(self.journal_lines, name)

    def pkg(self, name):
        """Path of a file in the package directory as the run left it."""
        return self.snapshot_dir / "pkg" / name

    def host(self, relpath):
        """Path in the host snapshot, e.g. host("etc/init.d/hzm_installscript.sh")."""
        return self.snapshot_dir / relpath.lstrip("/")

    def partition(self, label):
        return self.state_dir / "partitions" / label

    def mounts(self):
        return _lines(self.snapshot_dir / "mounts")

    def devlinks(self):
        return _lines(self.snapshot_dir / "devlinks")

    def hal(self):
        return (_lines(self.snapshot_dir / "hal") or ["absent"])[0]

    def cleanup(self):
        shutil.rmtree(self.state_dir, ignore_errors=True)


def _lines(path):
    try:
        return Path(path).read_text(errors="replace").splitlines()
    except FileNotFoundError:
        return []


def _write(base, rel, content, mode=None):
    p = Path(base) / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, str):
        content = content.encode()
    p.write_bytes(content)
    if mode is not None:
        p.chmod(mode)


def run(scenario_text="", command=("true",), package=True, extra_files=None, profile=None,
        state_files=None, env=None, timeout=900, state_dir=None):
    """Runs one command in the sandbox.

    scenario_text: the scenario; profile: a host profile that replaces its `host` line.
    command: a list of arguments, or a string run by bash -c.
    package: True fills /opt/pkg (the built programs, sim/package/files, extra_files)
      and runs the command there; False runs it in the build directory.
    extra_files: {name: str|bytes|(content, mode)} put into the package directory.
    state_files: {relpath: str|bytes} written into the state directory before the run
      (for example "partitions/VEX022/<path>" for files already on a partition).
    state_dir: reuse a state directory (several runs on one simulated server).
    """
    scenario = scenario_text or ""
    if profile is not None:
        kept = [l for l in scenario.splitlines() if l.split()[:1] != ["host"]]
        scenario = "\n".join(kept + ["host " + profile]) + "\n"
    root = BUILD_DIR / "e2e-state"
    root.mkdir(parents=True, exist_ok=True)
    if state_dir is None:
        state = Path(tempfile.mkdtemp(prefix="run.", dir=root))
        _created_states.append(state)
    else:
        state = Path(state_dir)
        state.mkdir(parents=True, exist_ok=True)
    (state / "scenario").write_text(scenario)
    for rel, content in (state_files or {}).items():
        _write(state, rel, content)

    args = [str(SANDBOX), "--build", str(BUILD_DIR), "--state", str(state)]
    extra_dir = None
    if package:
        args += ["--package", PACKAGE_DIR]
        if extra_files:
            extra_dir = Path(tempfile.mkdtemp(prefix="extra.", dir=root))
            for name, content in extra_files.items():
                mode = None
                if isinstance(content, tuple):
                    content, mode = content
                _write(extra_dir, name, content, mode)
            args += ["--package-extra", str(extra_dir)]
    if isinstance(command, str):
        command = ["bash", "-c", command]
    args += ["--"] + list(command)
    full_env = dict(os.environ)
    full_env.update(env or {})
    try:
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                           env=full_env, cwd=str(BUILD_DIR))
    finally:
        if extra_dir is not None:
            shutil.rmtree(extra_dir, ignore_errors=True)
    clock_text = (_lines(state / "clock") or ["0"])[0].strip() or "0"
    return Result(stdout=p.stdout.decode(errors="replace"), stderr=p.stderr.decode(errors="replace"),
                  status=p.returncode, journal_lines=_lines(state / "journal"), clock=float(clock_text),
                  snapshot_dir=state / "host", state_dir=state, scenario=scenario)


# ---------------------------------------------------------------------------
# Host invariants

def _scenario_setting(scenario, key, default):
    value = default
    for line in scenario.splitlines():
        words = line.split("#", 1)[0].split()
        if words[:1] == [key]:
            value = " ".join(words[1:])
    return value


def assert_nothing_mounted(r):
    assert not r.mounts(), "left mounted under /tmp: %s" % r.mounts()


def assert_no_devlinks(r):
    assert not r.devlinks(), "device links left in /dev: %s" % r.devlinks()


def assert_policy_removed(r):
    left = [p for p in POLICY_FILES if r.host(p).exists()]
    assert not left, "policy files left: %s" % left


def assert_hal_as_found(r):
    start = _scenario_setting(r.scenario, "hal", "running")
    assert r.hal() == start, "HAL daemon %s at the end, %s at start" % (r.hal(), start)


def assert_blocks_freed(r):
    problems = _lines(r.snapshot_dir / "blocks")
    assert r.snapshot_dir.is_dir() and not problems, "response blocks: %s" % (problems or "no snapshot")


def assert_host_clean(r):
    """Nothing mounted under /tmp, no "/dev/secvexupd-" link, policy files gone, HAL as found, every
    response block of the IPMI library freed exactly once."""
    assert_nothing_mounted(r)
    assert_no_devlinks(r)
    assert_policy_removed(r)
    assert_hal_as_found(r)
    assert_blocks_freed(r)


# Files of the instrumentation libraries per scenario setting (as sim/package/driver installs them).
TUVO_FILES = {
    "none": set(),
    "40": {"usr/local/lib/libvntapi32.so"},
    "50": {"usr/local/lib/libvntbas32.so", "usr/local/lib/libvntapi32.so"},
    "63": {"opt/zelk/krv/lib/libvntbas.so", "opt/zelk/krv/lib/libvntipm.so"},
}
IPMI_FILES = {
    "none": set(),
    "system": {"usr/local/lib/libvntipm.so.5"},
    "system32": {"usr/local/lib/libvntipm32.so"},
    "krv": {"opt/zelk/krv/lib/libvntipm.so.5"},
}


def driver_files(r):
    """The instrumentation library files present at the end of the run."""
    every = set().union(*TUVO_FILES.values(), *IPMI_FILES.values())
    return {f for f in every if r.host(f).exists()}


def assert_driver_as_found(r):
    """The instrumentation libraries are as the scenario had them at start (no driver left by the run)."""
    start = TUVO_FILES[_scenario_setting(r.scenario, "tuvo.installed", "none")] | \
        IPMI_FILES[_scenario_setting(r.scenario, "ipmi.installed", "system")]
    end = driver_files(r)
    assert end == start, "instrumentation files at the end %s, at start %s" % (sorted(end), sorted(start))


class SimTestCase(unittest.TestCase):
    """Removes the state directories of a test that passed; keeps those of a failed one."""

    def run(self, result=None):
        if result is None:
            result = self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        start = len(_created_states)
        out = super().run(result)
        mine = _created_states[start:]
        del _created_states[start:]
        if len(result.failures) + len(result.errors) == before:
            for d in mine:
                shutil.rmtree(d, ignore_errors=True)
        else:
            for d in mine:
                print("state directory kept: %s" % d)
        return out

    def assertHostClean(self, r):
        try:
            assert_host_clean(r)
        except AssertionError as e:
            self.fail(str(e))

    def assertDriverAsFound(self, r):
        try:
            assert_driver_as_found(r)
        except AssertionError as e:
            self.fail(str(e))

"""A drop box that an earlier run left on the controller (its delete refused or lost, its
detach lost): the next run's storage-access object deletes it at start-up, once, and
the update goes through as on a clean controller; when the controller refuses that
delete too, the run fails as it always did and the library log says why. Without a
leftover nothing changes."""

import unittest

import test_pravik_update as updates
from pravikdocs import mkhdr
from simharness import SANDBOX_FAILED, SimTestCase, run, skip_unless_built, storage_requests
from test_pravik_update_failed import GOOD_ROAD

TARN = updates.TARN
PRE_TARN = updates.PRE_TARN
REMOVED = "A drop box left by an earlier run was removed"
NOT_REMOVED = "A drop box left by an earlier run could not be removed"
# Storage sub-commands of the start-up: session, partition masks, partition information, detach.
START_UP = 4


def library_log(r):
    """The library debug log's messages (the text after "<source>:<line>: ")."""
    path = r.pkg("QIRM_DBG.log")
    lines = path.read_text(errors="replace").splitlines() if path.exists() else []
    return [l.split(": ", 1)[1] if ".cpp:" in l.split(": ", 1)[0] else l for l in lines]


def library_lines(r):
    """The library debug log's lines less those of the transport, which dump every request and answer, and less
    empty ones: what the operations themselves say."""
    path = r.pkg("QIRM_DBG.log")
    lines = path.read_text(errors="replace").splitlines() if path.exists() else []
    return [l for l in lines if l and "/VexilIPMI.cpp:" not in l.split(": ", 1)[0]]


def held_drop_box(r):
    """The controller's record of the drop box it holds ("bit=...", "blocks=...", "bytes=..."), or None."""
    path = r.state_dir / "controller" / "dropbox"
    return path.read_text() if path.exists() else None


def comparable(requests):
    """Storage requests as (lengths, bytes) without what differs from server to server: the session handle,
    and the hash parts of a hand-over (the rollback's "update.xml" follows what the repository holds)."""
    return [(c.reqlen, c.rsplen, c.req[:3] + (c.req[5:6] if c.req[2] == 0x09 and c.req[5] == 1 else c.req[5:]))
            for c in requests]


def update(scenario, state_dir=None):
    """`Pravik -u` with the library debug log on; a new server starts with the repository of the update tests."""
    r = run(scenario, "./Pravik -u r.xml", extra_files={"bios.hdr": mkhdr("version=2.5.1"), "qirmdebuglog": ""},
            state_files=None if state_dir else updates.REPOSITORY, state_dir=state_dir)
    assert r.status != SANDBOX_FAILED, r.stderr
    return r


def own_requests(r, before):
    """The storage requests of the run `r`, which went on the server after the run `before`."""
    return storage_requests(r.journal_lines[len(before.journal_lines):])


_good = {}
_good_lines = {}


def good_update(road):
    """What a good update sends and logs on a new server of the road: (requests, library log)."""
    if road not in _good:
        r = update(road)
        assert r.status == 0, r.stdout + r.stderr
        _good[road] = (r.storage(), library_log(r))
        _good_lines[road] = library_lines(r)
    return _good[road]


def good_library_lines(road):
    """The library log's lines of a good update on a new server of the road, as `library_lines` gives them."""
    good_update(road)
    return _good_lines[road]


@skip_unless_built("Quorvex/Quorvex")
class LeftoverDropBox(SimTestCase):

    def assertCleanUpdate(self, r):
        self.assertEqual(r.status, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, updates.success("A07", "2.5.1") + "\n")
        self.assertIsNone(held_drop_box(r))
        self.assertHostClean(r)

    def test_no_leftover_no_change(self):
        for road in (TARN, PRE_TARN):
            with self.subTest(road=road):
                sent, log = good_update(road)
                self.assertEqual([c.req[2] for c in sent[:START_UP]], [0x00, 0x03, 0x04, 0x06])
                self.assertNotIn(REMOVED, log)
                self.assertNotIn(NOT_REMOVED, log)
        self.assertEqual(" ".join("%02x" % c.req[2] for c in good_update(TARN)[0]), GOOD_ROAD)

    def test_a_leftover_from_every_cause_is_removed_by_the_next_update(self):
        # (what, road, the first update's faults, its status, whether it leaves a drop box, the number the
        # controller gives its drop boxes); delete and detach occurrences count from the first update's start
        cases = [
            ("Tarn: the update instruction's delete refused", TARN, "fault A2:08 3 cc 1", 0, True, 0),
            # the restore of the repository goes through the staging's drop box and deletes it
            ("Tarn: the staging's delete refused", TARN, "fault A2:08 2 cc 1", 44, False, 5),
            ("Tarn: the staging's delete refused, and the restore's", TARN, "fault A2:08 2 cc 1\nfault A2:08 3 cc 1",
             44, True, 5),
            ("Tarn: both deletes of the dependency check refused", TARN, "fault A2:08 1 cc 1\nfault A2:08 2 cc 1",
             40, True, 2),
            ("Tarn: the update instruction's delete lost", TARN, "fault A2:08 3 undelivered", 0, True, 7),
            ("Tarn: the dependency check's detach lost, the drop box left attached", TARN,
             "fault A2:06 2 undelivered", 40, True, 4),
            ("before Tarn: both deletes of Quorvex's dependency check refused", PRE_TARN,
             "fault A2:08 1 cc 1\nfault A2:08 2 cc 1", 40, True, 1),
            # the log entry's Quorvex, started next by the same update, removes it at its start-up
            ("before Tarn: the delete of Quorvex's rollback staging refused", PRE_TARN, "fault A2:08 2 cc 1", 0,
             False, 3),
            ("before Tarn: the delete of Quorvex's log entry refused, the road's last", PRE_TARN,
             "fault A2:08 3 cc 1", 0, True, 6),
            ("before Tarn: the log entry's detach lost, the drop box left attached", PRE_TARN,
             "fault A2:06 10 undelivered", 0, True, 0),
        ]
        for what, road, faults, status, left, number in cases:
            with self.subTest(what):
                first = update(road + faults + "\ndropbox.number %d\n" % number)
                self.assertEqual(first.status, status, first.stdout + first.stderr)
                held = held_drop_box(first)
                self.assertEqual(held is not None, left, held)
                if left:
                    self.assertTrue(held.startswith("bit=%d\n" % number), held)

                r = update(road, state_dir=first.state_dir)
                self.assertCleanUpdate(r)
                sent = own_requests(r, first)
                good, _ = good_update(road)
                extra = []
                if left:
                    # the start-up asks about the dynamic partition the controller reports and deletes exactly it
                    extra, sent = sent[START_UP:START_UP + 2], sent[:START_UP] + sent[START_UP + 2:]
                    self.assertEqual([(c.reqlen, c.rsplen, c.req[:3], c.req[5:]) for c in extra],
                                     [(9, 14, b"\xc0\xa2\x04", bytes([0x80, number, 0, 0])),
                                      (11, 11, b"\xc0\xa2\x08", (1 << number).to_bytes(2, "big") + bytes(4))])
                    self.assertEqual([c.status for c in extra], [0, 0])
                # the rest byte for byte as on a clean controller
                self.assertEqual(comparable(sent), comparable(good))
                if road == TARN:
                    log = library_log(r)
                    self.assertEqual(log.count(REMOVED), 1 if left else 0)
                    self.assertNotIn(NOT_REMOVED, log)

    def test_a_leftover_whose_delete_is_refused_at_start_up(self):
        first = update(TARN + "fault A2:08 3 cc 1\n")
        self.assertEqual(first.status, 0, first.stdout + first.stderr)
        # the controller refuses the start-up's delete too: the dependency check cannot create its drop box
        startup_delete = len(first.storage(0x08)) + 1
        r = update(TARN + "fault A2:08 %d cc 1\n" % startup_delete, state_dir=first.state_dir)
        self.assertEqual(r.status, 40, r.stdout + r.stderr)
        self.assertEqual(r.stdout, updates.failure(40) + "\n")
        self.assertEqual(" ".join("%02x" % c.req[2] for c in own_requests(r, first)), "00 03 04 06 04 08 03 07 01")
        log = library_log(r)
        self.assertEqual(log.count(NOT_REMOVED), 1)
        self.assertNotIn(REMOVED, log)
        self.assertLess(log.index("DeleteDropBox failed"), log.index(NOT_REMOVED))
        self.assertIsNotNone(held_drop_box(r))
        self.assertHostClean(r)
        # once the controller takes the delete again, the next update goes through
        again = update(TARN, state_dir=first.state_dir)
        self.assertCleanUpdate(again)

    def assertOtherUntouched(self, r, number):
        """No request of the run deleted, attached or handed over dynamic partition `number`, which is not the
        library's (the controller journals every such request)."""
        self.assertEqual([c.req.hex() for c in r.storage(0x08) if int.from_bytes(c.req[5:7], "big") & 1 << number], [])
        self.assertEqual([l for l in r.journal_lines if "of another client" in l], [])

    def test_another_clients_dynamic_partition_is_left_alone(self):
        # (what, the other client's partition, the first update's faults and drop-box number when it leaves one,
        # the number the update's own drop boxes take beside the other)
        cases = [
            ("alone", 0, None, 1),
            # the other, made after the earlier run, at a lower number than its leftover: only the partition named
            # SECUPD is the library's
            ("beside a drop box left by an earlier run", 2, ("fault A2:08 3 cc 1", 5), 0),
        ]
        for what, other, earlier, number in cases:
            with self.subTest(what):
                scenario = TARN + "dynamic.other %d OTHERS\n" % other
                first = None
                if earlier:
                    faults, left = earlier
                    first = update(TARN + faults + "\ndropbox.number %d\n" % left)
                    self.assertEqual(first.status, 0, first.stdout + first.stderr)
                    self.assertTrue(held_drop_box(first).startswith("bit=%d\n" % left), held_drop_box(first))

                r = update(scenario, state_dir=first.state_dir if first else None)
                self.assertCleanUpdate(r)
                self.assertOtherUntouched(r, other)
                sent = own_requests(r, first) if first else r.storage()
                # the start-up asks about every dynamic partition up to the drop box, deletes only that
                asked = [other] + ([left] if earlier else [])
                extra = sent[START_UP:START_UP + len(asked) + (1 if earlier else 0)]
                sent = sent[:START_UP] + sent[START_UP + len(extra):]
                self.assertEqual([(c.reqlen, c.rsplen, c.req[:3], c.req[5:]) for c in extra],
                                 [(9, 14, b"\xc0\xa2\x04", bytes([0x80, n, 0, 0])) for n in asked] +
                                 ([(11, 11, b"\xc0\xa2\x08", (1 << left).to_bytes(2, "big") + bytes(4))]
                                  if earlier else []))
                self.assertEqual([c.status for c in extra], [0] * len(extra))
                # the rest byte for byte as on a clean controller whose drop boxes take that number
                good_road = TARN + "dropbox.number %d\n" % number
                good, _ = good_update(good_road)
                self.assertEqual(comparable(sent), comparable(good))
                log = library_log(r)
                self.assertEqual(log.count(REMOVED), 1 if earlier else 0)
                self.assertNotIn(NOT_REMOVED, log)
                if not earlier:
                    # the other partition has no line of its own
                    self.assertEqual(library_lines(r), good_library_lines(good_road))

    def test_quorvex_dependency_check_after_a_log_entry_left_its_drop_box(self):
        # the dependency check that a drop box left by a log entry once failed with 248
        first = run(updates.BASE + "kestra.generation 15\nfault A2:08 1 cc 1\n", ["./Quorvex", "--WriteTobrin--", "159"])
        self.assertNotIn(first.status, (0, SANDBOX_FAILED), first.stderr)
        self.assertIsNotNone(held_drop_box(first))
        r = run(updates.BASE + "kestra.generation 15\n", ["./Quorvex", "--depCheck--"],
                extra_files={"qirmdebuglog": ""}, state_dir=first.state_dir)
        self.assertEqual(r.status, 0, r.stderr[-2000:])
        self.assertEqual(library_log(r).count(REMOVED), 1)
        self.assertIsNone(held_drop_box(r))
        self.assertHostClean(r)

    def test_quorvex_beside_another_clients_dynamic_partition(self):
        # a log entry's drop box left at 3, then another client's partition made at 1
        pre_tarn = updates.BASE + "kestra.generation 15\n"
        first = run(pre_tarn + "fault A2:08 1 cc 1\ndropbox.number 3\n", ["./Quorvex", "--WriteTobrin--", "159"])
        self.assertNotIn(first.status, (0, SANDBOX_FAILED), first.stderr)
        self.assertTrue(held_drop_box(first).startswith("bit=3\n"), held_drop_box(first))
        r = run(pre_tarn + "dynamic.other 1 OTHERS\n", ["./Quorvex", "--depCheck--"], extra_files={"qirmdebuglog": ""},
                state_dir=first.state_dir)
        self.assertEqual(r.status, 0, r.stderr[-2000:])
        self.assertEqual(library_log(r).count(REMOVED), 1)
        self.assertNotIn(NOT_REMOVED, library_log(r))
        self.assertIsNone(held_drop_box(r))
        self.assertOtherUntouched(r, 1)
        self.assertHostClean(r)


if __name__ == "__main__":
    unittest.main(verbosity=2)

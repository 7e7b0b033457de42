"""A hang-up or TERM that arrives while a call into the instrumentation libraries waits for the
controller's (or the BIOS's) answer, on both roads: the update started in a process group of its own
(as from a terminal), the signal sent to the process in the call, as a closed terminal or a stray kill
would. The call is not cut short: the request, the run, its document, exit status and request journal
are those of the same update without the signal, and the host is left clean."""

import unittest

from simharness import built
from test_pravik_update import PRE_TARN, TARN, UpdateCase, success


def without_signals(r):
    """The journal as it would read without the stand-ins' signals."""
    return [e.line for e in r.journal if not e.details.startswith("signal ")]


class SignalInsideALibraryCall(UpdateCase):
    """Each case against the same update without the signal, on the same road."""

    calm = {}

    def update_from_a_terminal(self, scenario):
        return self.update(scenario, launcher="setsid -w ")

    def signal_free(self, road):
        if road not in self.calm:
            r = self.update_from_a_terminal(road)
            self.assertDelivered(r, 0, success("A07", "2.5.1"))
            self.calm[road] = without_signals(r)
        return self.calm[road]

    def test_signal_while_a_call_waits_for_its_answer(self):
        cases = [
            # Pravik's in-process staging: an attach, a part of the secure copy
            (TARN, "signal A2:05 3 HUP wait", "ipmi"),
            (TARN, "signal A2:09 7 TERM wait", "ipmi"),
            # the server generation, read once the storage-access object holds the signals off
            (TARN, "signal sysinfo 1 TERM wait", "ipmi"),
            # the earlier road: the flash request to the BIOS-access library and the watchdog stop after it
            (PRE_TARN, "signal bios:VNTBASSMBIOSCommand:20 1 HUP wait", "bios"),
            (PRE_TARN, "signal APP:24 1 TERM wait", "ipmi"),
        ]
        if built("Quorvex/Quorvex").exists():
            # Quorvex, started by Pravik: the dependency check's hand-over, the rollback's attach
            cases += [(PRE_TARN, "signal A2:09 2 HUP wait", "ipmi"), (PRE_TARN, "signal A2:05 5 TERM wait", "ipmi")]
        for road, rule, source in cases:
            with self.subTest(road=road, rule=rule):
                calm = self.signal_free(road)
                r = self.update_from_a_terminal(road + rule + "\n")
                sent = [e.details.split(" pid=")[0] for e in r.journal
                        if e.source == source and e.details.startswith("signal ")]
                self.assertEqual(sent, ["signal " + rule.split()[3]])
                self.assertDelivered(r, 0, success("A07", "2.5.1"))
                self.assertEqual(without_signals(r), calm)
                self.assertBiosAfterReboot(r, "2.5.1")
                self.assertHostClean(r)
                self.assertDriverAsFound(r)


if __name__ == "__main__":
    unittest.main(verbosity=2)

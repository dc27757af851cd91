"""The worker's sender against a stand-in RTD server that takes every result:
how results are split into commands, and what goes instead of a result that
no command can carry."""

import threading
import unittest

import zmq

from ombrel.sender import LARGEST_COMPLETE, ResultSender, RetryPolicy


class _TakingServer:
    """A ROUTER that answers every command as a server that took all its results."""

    def __init__(self, context):
        self.router = context.socket(zmq.ROUTER)
        self.router.setsockopt(zmq.LINGER, 0)
        self.endpoint = "tcp://127.0.0.1:%d" % self.router.bind_to_random_port("tcp://127.0.0.1")
        self.commands = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            if not self.router.poll(50, zmq.POLLIN):
                continue
            identity, *frames = self.router.recv_multipart()
            self.commands.append(frames)
            taken = str((len(frames) - 2) // 2).encode() if frames[0] == b"BC" else b""
            self.router.send_multipart([identity, b"OK", taken])

    def close(self):
        self._stop.set()
        self._thread.join()
        self.router.close()


def _carried(commands):
    results = []
    for c in commands:
        if c[0] == b"C":
            results.append((c[1], c[2]))
        else:
            results.extend(zip(c[2::2], c[3::2]))
    return results


class Splitting(unittest.TestCase):
    def setUp(self):
        self.context = zmq.Context()
        self.addCleanup(self.context.term)
        self.server = _TakingServer(self.context)
        self.addCleanup(self.server.close)

    def sender(self, **policy):
        s = ResultSender(self.context, self.server.endpoint, RetryPolicy(**policy))
        self.addCleanup(s.close)
        return s

    def test_results_due_together_are_split_by_count_and_by_bytes_in_their_order(self):
        sender = self.sender(max_pairs=3, max_bytes=200)
        sent = []
        for i, size in enumerate([10, 10, 10, 10, 150, 10, 185, 20, 20, 20, 20, 20, 1]):
            sent.append((b"t%d" % i, bytes([97 + i]) * size))
            sender.add(*sent[-1])
        sender.send_due()
        commands = self.server.commands
        self.assertEqual(_carried(commands), sent)
        for c in commands:
            self.assertLessEqual(sum(len(f) for f in c), 200, c[0])
            self.assertLessEqual(len(c), 2 + 2 * 3)
        self.assertEqual(sender.stats["delivered"], len(sent))
        self.assertEqual(sender.pending(), 0)

    def test_a_result_no_command_can_carry_is_sent_as_value_error_and_the_others_as_themselves(self):
        sender = self.sender(max_bytes=100)
        with self.assertLogs("ombrel", "WARNING") as logged:
            sender.add(b"a", b"s:small")
            sender.add(b"big", b"x" * 95)  # "BC", "1", topic and value: 101 bytes
            sender.add(b"fits", b"y" * 93)  # 100 bytes
        sender.send_due()
        self.assertEqual(_carried(self.server.commands), [(b"a", b"s:small"), (b"big", b"e:#VALUE!"), (b"fits", b"y" * 93)])
        self.assertEqual(len(logged.output), 1)
        self.assertIn("a result of 95 bytes for b'big' is more than a command carries (100 bytes)", logged.output[0])

    def test_a_lone_large_result_goes_as_a_bulk_complete_and_a_small_one_as_a_complete(self):
        sender = self.sender()
        sender.add(b"small", b"s" * LARGEST_COMPLETE)
        sender.send_due()
        sender.add(b"large", b"l" * (LARGEST_COMPLETE + 1))
        sender.send_due()
        commands = self.server.commands
        self.assertEqual([c[0] for c in commands], [b"C", b"BC"])
        self.assertEqual(commands[1], [b"BC", b"1", b"large", b"l" * (LARGEST_COMPLETE + 1)])
        self.assertEqual(sender.stats["delivered"], 2)


if __name__ == "__main__":
    unittest.main()

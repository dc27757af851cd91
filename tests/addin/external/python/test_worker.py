import threading
import time
import unittest

import zmq

from ombrel import ExcelError, excel_function, functions
from ombrel.worker import Worker, compute, parse_request


class Requests(unittest.TestCase):
    def test_frames_are_read_as_identity_header_and_arguments(self):
        cases = [
            ([b"id", b"CALL|ext.Add|abc:ext.Add#01|2", b"i:1", b"i:2"], ("ext.Add", b"abc:ext.Add#01", 2, None)),
            ([b"id", b"CALL|f|t|0"], ("f", b"t", 0, None)),
            ([b"id", b"CALL|f|t|with|bars|1", b"n:"], ("f", b"t|with|bars", 1, None)),
            ([b"id", b"CALL|f|t|2", b"n:"], ("f", b"t", 1, "the argument count differs from the frames")),
            ([b"id", b"CALL|f|t|x"], ("f", b"t", 0, "the argument count is not a number")),
            ([b"id", b"CALL|f|t|"], ("f", b"t", 0, "the argument count is not a number")),
            ([b"id", b"CALL||t|0"], ("", b"t", 0, "the function name is empty")),
            ([b"id", b"CALL|f||0"], None),
            ([b"id", b"CALL|f|0"], None),
            ([b"id", b"call|f|t|0"], None),
            ([b"CALL|f|t|0"], None),
        ]
        for frames, expected in cases:
            with self.subTest(frames=frames):
                r = parse_request(frames)
                if expected is None:
                    self.assertIsNone(r)
                else:
                    self.assertEqual((r.function, r.topic, len(r.arguments), r.fault), expected)


class Computing(unittest.TestCase):
    def setUp(self):
        functions._clear_registry()
        self.addCleanup(functions._clear_registry)

        @excel_function(name="f")
        def f(*args):
            if args and args[0] == "raise":
                raise ValueError("on purpose")
            if args and args[0] == "error":
                raise ExcelError("#NUM!")
            if args and args[0] == "unwritable":
                return [["a\nb"]]
            if args and args[0] in ("exit", "interrupt", "generator"):
                raise {"exit": SystemExit(3), "interrupt": KeyboardInterrupt(), "generator": GeneratorExit()}[args[0]]
            return list(args)

    def answer(self, *frames):
        return compute(parse_request([b"id"] + list(frames)))

    def test_results_and_failures_become_value_texts(self):
        self.assertEqual(self.answer(b"CALL|f|t|2", b"i:1", b"s:x"), b"m:1,2\ni:1\ns:x")
        self.assertEqual(self.answer(b"CALL|f|t|1", b"s:error"), b"e:#NUM!")
        with self.assertLogs("ombrel", "ERROR"):
            self.assertEqual(self.answer(b"CALL|f|t|1", b"s:raise"), b"e:#VALUE!")
        with self.assertLogs("ombrel", "WARNING"):
            self.assertEqual(self.answer(b"CALL|f|t|1", b"s:unwritable"), b"e:#VALUE!")
        with self.assertLogs("ombrel", "WARNING"):
            self.assertEqual(self.answer(b"CALL|f|t|1", b"b:maybe"), b"e:#VALUE!")
        with self.assertLogs("ombrel", "WARNING"):
            self.assertEqual(self.answer(b"CALL|f|t|3", b"i:1"), b"e:#VALUE!")
        self.assertEqual(self.answer(b"CALL|g|t|0"), b"e:#NAME?")

    def test_a_function_that_raises_beyond_exception_gets_its_error_and_a_traceback(self):
        for how, name in [(b"s:exit", "SystemExit"), (b"s:interrupt", "KeyboardInterrupt"), (b"s:generator", "GeneratorExit")]:
            with self.subTest(how=how), self.assertLogs("ombrel", "ERROR") as logged:
                self.assertEqual(self.answer(b"CALL|f|t|1", how), b"e:#VALUE!")
            self.assertIn("Traceback", logged.output[0])
            self.assertIn(name, logged.output[0])


class _RaisingFloat(float):
    def __float__(self):
        raise RuntimeError("no float")


class _RaisingText(str):
    def __str__(self):
        raise RuntimeError("no text")


class _RaisingWhole(int):
    def __index__(self):
        raise RuntimeError("no index")


class _OutOfMemory(float):
    def __float__(self):
        raise MemoryError()


class _RowsOutOfMemory(list):
    def __iter__(self):
        raise MemoryError()


# Results whose writing raises, each alone and as a cell of a table.
_UNWRITABLE = [
    ("__float__", _RaisingFloat(1.5)),
    ("__str__", _RaisingText("x")),
    ("__index__", _RaisingWhole(3)),
    ("MemoryError", _OutOfMemory(2.5)),
]


class Conversions(unittest.TestCase):
    """Every step after the call, too, answers #VALUE! for whatever it raises."""

    def setUp(self):
        functions._clear_registry()
        self.addCleanup(functions._clear_registry)

    def test_a_result_whose_conversion_raises_gives_value_error_and_a_traceback(self):
        cases = [(how, value) for how, value in _UNWRITABLE]
        cases += [(how + " in a table", [[1, value]]) for how, value in _UNWRITABLE]
        cases += [("MemoryError of the rows", _RowsOutOfMemory([[1]]))]
        for how, result in cases:
            with self.subTest(how=how):
                functions._clear_registry()
                excel_function(name="f")(lambda result=result: result)
                with self.assertLogs("ombrel", "ERROR") as logged:
                    self.assertEqual(compute(parse_request([b"id", b"CALL|f|t|0"])), b"e:#VALUE!")
                self.assertIn("Traceback", logged.output[0])


class Serving(unittest.TestCase):
    """A worker on a thread, between a stand-in broker backend and RTD server."""

    def setUp(self):
        functions._clear_registry()
        self.addCleanup(functions._clear_registry)
        self.context = zmq.Context()
        self.addCleanup(self.context.term)
        self.broker = self.context.socket(zmq.DEALER)
        self.rtd = self.context.socket(zmq.ROUTER)
        for s in (self.broker, self.rtd):
            s.setsockopt(zmq.LINGER, 0)
            self.addCleanup(s.close)
        backend = self.broker.bind_to_random_port("tcp://127.0.0.1")
        rtd = self.rtd.bind_to_random_port("tcp://127.0.0.1")
        self.stop = threading.Event()
        worker = Worker(backend="tcp://127.0.0.1:%d" % backend, rtd="tcp://127.0.0.1:%d" % rtd)
        self.thread = threading.Thread(target=worker.run, args=(self.stop.is_set,))
        self.thread.start()
        self.addCleanup(self.thread.join, 30)
        self.addCleanup(self.stop.set)

    def call(self, function, topic, *arguments):
        self.broker.send_multipart([b"caller", ("CALL|%s|%s|%d" % (function, topic, len(arguments))).encode()] + list(arguments))

    def next_results(self, timeout=20.0):
        """The topic-value pairs of the next command the RTD server receives, which it takes all."""
        self.assertTrue(self.rtd.poll(int(timeout * 1000)), "no command reached the RTD server")
        identity, *frames = self.rtd.recv_multipart()
        if frames[0] == b"C":
            pairs = [(frames[1], frames[2])]
        else:
            self.assertEqual(frames[0], b"BC")
            pairs = list(zip(frames[2::2], frames[3::2]))
        self.rtd.send_multipart([identity, b"OK", b"OK" if frames[0] == b"C" else str(len(pairs)).encode()])
        return pairs

    def test_a_finished_result_leaves_while_the_rest_of_its_batch_is_computed(self):
        first_delivered = threading.Event()

        @excel_function(name="py.Slow")
        def slow():
            time.sleep(0.3)  # the second request queues meanwhile and joins this batch
            return "first"

        @excel_function(name="py.Last")
        def last():
            # Computed until the first result has reached the RTD server, or long past it.
            return first_delivered.wait(10)

        self.call("py.Slow", "t1")
        self.call("py.Last", "t2")
        self.assertEqual(self.next_results(), [(b"t1", b"s:first")])
        first_delivered.set()
        self.assertEqual(self.next_results(), [(b"t2", b"b:true")])

    def test_the_worker_serves_on_after_results_whose_conversion_raised(self):
        @excel_function(name="py.Unwritable")
        def unwritable(i):
            return _UNWRITABLE[i][1]

        @excel_function(name="py.Echo")
        def echo(x):
            return x

        for i, (how, _) in enumerate(_UNWRITABLE):
            with self.subTest(how=how), self.assertLogs("ombrel", "ERROR"):
                self.call("py.Unwritable", "u%d" % i, b"i:%d" % i)
                self.assertEqual(self.next_results(), [(b"u%d" % i, b"e:#VALUE!")])
            self.assertTrue(self.thread.is_alive(), "the worker ended on %s" % how)
            self.call("py.Echo", "e%d" % i, b"i:7")
            self.assertEqual(self.next_results(), [(b"e%d" % i, b"i:7")])

    def test_the_worker_serves_on_after_a_function_raised_system_exit(self):
        @excel_function(name="py.Exit")
        def leave():
            raise SystemExit(3)

        @excel_function(name="py.Echo")
        def echo(x):
            return x

        with self.assertLogs("ombrel", "ERROR"):
            self.call("py.Exit", "t1")
            self.assertEqual(self.next_results(), [(b"t1", b"e:#VALUE!")])
        self.call("py.Echo", "t2", b"i:7")
        self.assertEqual(self.next_results(), [(b"t2", b"i:7")])
        self.assertTrue(self.thread.is_alive())


if __name__ == "__main__":
    unittest.main()

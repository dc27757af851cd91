"""The serving loop: requests from the broker's backend, results to the RTD server.

A request arrives on a DEALER socket as the caller's routing identity, the
header ``CALL|<function>|<topic>|<N>`` and N value texts. The function's
result goes back, as a value text, to the RTD server's command socket under
the request's topic.

Requests are computed on the serving thread; results are delivered by a
thread of their own, so a finished result leaves while later requests of the
same batch are still computed. Results finished close together (within
``_HOLD`` seconds, or the gather time when it is longer) leave in one command.
"""

import logging
import queue
import threading
import time

import zmq

from . import functions, values
from .sender import MAX_COMMAND_BYTES, ResultSender, RetryPolicy, fits

log = logging.getLogger("ombrel")

BROKER_BACKEND = "tcp://127.0.0.1:55558"
RTD_COMMANDS = "tcp://127.0.0.1:55555"

_MAX_BATCH = 1000
_IDLE_POLL = 0.1  # seconds between looks at the stop flag
_HOLD = 0.02  # longest wait of a finished result for others to go with it

# Markers on the result queue: the end of a batch, and the end of serving.
_BATCH_END = object()
_STOP = object()


class Request:
    __slots__ = ("function", "topic", "arguments", "fault")

    def __init__(self, function, topic, arguments, fault=None):
        self.function = function
        self.topic = topic
        self.arguments = arguments
        self.fault = fault


def parse_request(frames):
    """The request in ``frames`` (identity first), or ``None`` when it names
    no topic to answer. A request that names its topic but cannot be served
    as sent carries a ``fault`` and is answered with #VALUE!."""
    if len(frames) < 2 or not frames[1].startswith(b"CALL|"):
        return None
    fields = frames[1][5:]
    first, last = fields.find(b"|"), fields.rfind(b"|")
    if first < 0 or first == last:
        return None
    function = fields[:first].decode("utf-8", "replace")
    topic = fields[first + 1 : last]
    if not topic:
        return None
    count = fields[last + 1 :]
    arguments = frames[2:]
    fault = None
    if not (1 <= len(count) <= 9 and all(48 <= c <= 57 for c in count)):
        fault = "the argument count is not a number"
    elif int(count) != len(arguments):
        fault = "the argument count differs from the frames"
    elif not function:
        fault = "the function name is empty"
    return Request(function, topic, arguments, fault)


def compute(request):
    """The value text (bytes) answering ``request``. Whatever any step of the
    call raises, SystemExit and KeyboardInterrupt included, gives #VALUE!."""
    if request.fault:
        log.warning("request %s for %r: %s; answering #VALUE!", request.function, request.topic, request.fault)
        return b"e:#VALUE!"
    try:
        return _compute(request)
    except BaseException:
        log.exception("%s for %r failed; answering #VALUE!", request.function, request.topic)
        return b"e:#VALUE!"


def _compute(request):
    record = functions.find_function(request.function)
    if record is None:
        return b"e:#NAME?"
    try:
        arguments = [values.decode(a) for a in request.arguments]
    except values.ValueTextError as e:
        log.warning("request %s for %r: malformed argument (%s); answering #VALUE!", request.function, request.topic, e)
        return b"e:#VALUE!"
    try:
        result = record.function(*arguments)
    except values.ExcelError as e:
        result = e
    except BaseException:
        # SystemExit and KeyboardInterrupt too: a function never ends the worker.
        log.exception("%s raised; answering #VALUE!", request.function)
        return b"e:#VALUE!"
    try:
        text = values.encode(result).encode("utf-8", "replace")
    except values.ValueTextError as e:
        log.warning("%s for %r: its result cannot be written (%s); answering #VALUE!", request.function, request.topic, e)
        return b"e:#VALUE!"
    if not fits(request.topic, text):
        log.warning("%s for %r: its result of %d bytes is more than a command to the RTD server carries (%d bytes); "
                    "answering #VALUE!", request.function, request.topic, len(text), MAX_COMMAND_BYTES)
        return b"e:#VALUE!"
    return text


class Worker:
    def __init__(self, backend=BROKER_BACKEND, rtd=RTD_COMMANDS, gather=0.0, retry_budget=30.0, on_idle=None):
        self._context = zmq.Context()
        self._backend = self._context.socket(zmq.DEALER)
        self._backend.setsockopt(zmq.LINGER, 0)
        self._backend.connect(backend)
        self._sender = ResultSender(self._context, rtd, RetryPolicy(budget=retry_budget))
        self._gather = gather
        self._hold = max(_HOLD, gather)
        self._on_idle = on_idle
        self._results = queue.SimpleQueue()
        self.requests = 0

    def run(self, should_stop, deadline=None):
        """Serves until ``should_stop()`` is true or ``deadline`` (monotonic
        seconds) has passed."""
        delivery = threading.Thread(target=self._deliver, name="ombrel-results", daemon=True)
        delivery.start()
        try:
            while not should_stop():
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    log.info("time limit reached")
                    break
                wait = _IDLE_POLL
                if deadline is not None:
                    wait = min(wait, max(0.0, deadline - now))
                if self._backend.poll(int(wait * 1000), zmq.POLLIN):
                    self._receive_batch()
                    self._results.put(_BATCH_END)
                if self._on_idle is not None:
                    self._on_idle()
        finally:
            self._results.put(_STOP)
            delivery.join()
            s = self._sender.stats
            log.info(
                "stopping: %d requests, %d results delivered, %d pending, %d given up",
                self.requests, s["delivered"], self._sender.pending(), s["given_up"],
            )
            self._sender.close()
            self._backend.close(linger=0)
            self._context.term()

    def _deliver(self):
        # The only user of the sender. Results wait at most the hold time for
        # the rest of their batch; retries go when they are due.
        held, held_since = [], None
        while True:
            now = time.monotonic()
            timeout = _IDLE_POLL
            due = self._sender.next_due()
            if due is not None:
                timeout = min(timeout, due - now)
            if held_since is not None:
                timeout = min(timeout, held_since + self._hold - now)
            items = []
            try:
                items.append(self._results.get(timeout=max(0.0, timeout)))
                while True:
                    items.append(self._results.get_nowait())
            except queue.Empty:
                pass
            release = stop = False
            for item in items:
                if item is _STOP:
                    stop = True
                elif item is _BATCH_END:
                    release = True
                else:
                    held.append(item)
                    if held_since is None:
                        held_since = time.monotonic()
            if held and (release or stop or time.monotonic() - held_since >= self._hold):
                for topic, value in held:
                    self._sender.add(topic, value)
                held, held_since = [], None
            try:
                self._sender.send_due()
            except Exception:
                log.exception("delivering results failed")
            if stop:
                return

    def _receive_batch(self):
        # Every request already queued and, with a gather time, those that
        # arrive within it.
        gather_end = time.monotonic() + self._gather
        taken = 0
        while taken < _MAX_BATCH:
            try:
                frames = self._backend.recv_multipart(flags=zmq.NOBLOCK)
            except zmq.Again:
                remaining = gather_end - time.monotonic()
                if remaining <= 0 or not self._backend.poll(int(remaining * 1000) + 1, zmq.POLLIN):
                    break
                continue
            taken += 1
            self._serve(frames)

    def _serve(self, frames):
        self.requests += 1
        try:
            request = parse_request(frames)
        except BaseException:
            log.exception("dropped a request of %d frame(s) that could not be read", len(frames))
            return
        if request is None:
            log.warning("dropped a request of %d frame(s) that names no topic", len(frames))
            return
        log.debug("request %s %r with %d argument(s)", request.function, request.topic, len(request.arguments))
        self._results.put((request.topic, compute(request)))

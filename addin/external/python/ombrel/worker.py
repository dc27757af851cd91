"""The serving loop: requests from the broker's backend, results to the RTD server.

A request arrives on a DEALER socket as the caller's routing identity, the
header ``CALL|<function>|<topic>|<N>`` and N value texts. The function's
result goes back, as a value text, to the RTD server's command socket under
the request's topic.
"""

import logging
import time

import zmq

from . import functions, values
from .sender import ResultSender, RetryPolicy

log = logging.getLogger("ombrel")

BROKER_BACKEND = "tcp://127.0.0.1:55558"
RTD_COMMANDS = "tcp://127.0.0.1:55555"

_MAX_BATCH = 1000
_IDLE_POLL = 0.1  # seconds between looks at the stop flag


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
    """The value text (bytes) answering ``request``."""
    if request.fault:
        log.warning("request %s for %r: %s; answering #VALUE!", request.function, request.topic, request.fault)
        return b"e:#VALUE!"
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
    except Exception:
        log.exception("%s raised; answering #VALUE!", request.function)
        return b"e:#VALUE!"
    try:
        return values.encode(result).encode("utf-8", "replace")
    except values.ValueTextError as e:
        log.warning("%s for %r: its result cannot be written (%s); answering #VALUE!", request.function, request.topic, e)
        return b"e:#VALUE!"


class Worker:
    def __init__(self, backend=BROKER_BACKEND, rtd=RTD_COMMANDS, gather=0.0, retry_budget=30.0, on_idle=None):
        self._context = zmq.Context()
        self._backend = self._context.socket(zmq.DEALER)
        self._backend.setsockopt(zmq.LINGER, 0)
        self._backend.connect(backend)
        self._sender = ResultSender(self._context, rtd, RetryPolicy(budget=retry_budget))
        self._gather = gather
        self._on_idle = on_idle
        self.requests = 0

    def run(self, should_stop, deadline=None):
        """Serves until ``should_stop()`` is true or ``deadline`` (monotonic
        seconds) has passed."""
        try:
            while not should_stop():
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    log.info("time limit reached")
                    break
                wait = _IDLE_POLL
                due = self._sender.next_due()
                if due is not None:
                    wait = min(wait, max(0.0, due - now))
                if deadline is not None:
                    wait = min(wait, max(0.0, deadline - now))
                if self._backend.poll(int(wait * 1000), zmq.POLLIN):
                    self._receive_batch()
                self._sender.send_due()
                if self._on_idle is not None:
                    self._on_idle()
        finally:
            s = self._sender.stats
            log.info(
                "stopping: %d requests, %d results delivered, %d pending, %d given up",
                self.requests, s["delivered"], self._sender.pending(), s["given_up"],
            )
            self._sender.close()
            self._backend.close(linger=0)
            self._context.term()

    def _receive_batch(self):
        # Every request already queued and, with a gather time, those that
        # arrive within it, so that their results leave in one command.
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
        request = parse_request(frames)
        if request is None:
            log.warning("dropped a request of %d frame(s) that names no topic", len(frames))
            return
        log.debug("request %s %r with %d argument(s)", request.function, request.topic, len(request.arguments))
        self._sender.add(request.topic, compute(request))

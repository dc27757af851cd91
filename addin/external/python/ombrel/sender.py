"""Delivery of results to the RTD server's command socket.

One result goes as ``C``, several due at once as ``BC``, in as many commands
as the server's caps on one command need. A topic that Excel has not
connected yet (the answer "Topic not found") and a server that does not
answer are tried again with a growing pause until a time budget runs out.
"""

import logging
import time

import zmq

log = logging.getLogger("ombrel")

_NO_ANSWER = "no answer from the RTD server"

# What one command may carry, counted as sent (the routing identity that the
# server's socket puts in front is not counted): all frames together, and the
# pairs of one "BC". A frame may be as large as a whole command.
MAX_COMMAND_BYTES = 64 * 1024 * 1024
MAX_BULK_PAIRS = 100000
# A "C" makes the server keep a copy of its value for Excel (and, for a topic
# not connected yet, within a bound it shares with every other result): a
# larger result goes as a "BC", whose value the server only broadcasts.
LARGEST_COMPLETE = 64 * 1024
# The longer of the two commands of one result: "BC", "1", topic, value.
_ONE_PAIR_BYTES = len(b"BC") + len(b"1")


def fits(topic, value, max_bytes=MAX_COMMAND_BYTES):
    """Whether one command can carry ``value`` (bytes) for ``topic`` (bytes)."""
    return _ONE_PAIR_BYTES + len(topic) + len(value) <= max_bytes


def _bulk_bytes(pairs, pair_bytes):
    return len(b"BC") + len(str(pairs)) + pair_bytes


class RetryPolicy:
    def __init__(self, first_pause=0.010, longest_pause=0.5, budget=30.0, reply_timeout=2.0, max_pairs=1000,
                 max_bytes=MAX_COMMAND_BYTES, seconds_per_mib=0.25):
        self.first_pause = first_pause
        self.longest_pause = longest_pause
        self.budget = budget
        # The wait for an answer: this, and seconds_per_mib for each MiB the
        # command carries (a large command takes a while to cross).
        self.reply_timeout = reply_timeout
        self.seconds_per_mib = seconds_per_mib
        self.max_pairs = max(1, min(max_pairs, MAX_BULK_PAIRS))
        self.max_bytes = min(max_bytes, MAX_COMMAND_BYTES)


class _Queued:
    __slots__ = ("topic", "value", "due", "first_attempt", "pause", "singly")

    def __init__(self, topic, value, due, pause):
        self.topic = topic
        self.value = value
        self.due = due
        self.first_attempt = None
        self.pause = pause
        # A bulk command took only part of its batch: sent alone from then on.
        self.singly = False


class ResultSender:
    def __init__(self, context, endpoint, policy=None, clock=time.monotonic):
        self._context = context
        self._endpoint = endpoint
        self._policy = policy or RetryPolicy()
        self._clock = clock
        self._socket = None
        self._pending = []
        self._silent = False
        self.stats = {"complete": 0, "bulk": 0, "delivered": 0, "not_found": 0, "given_up": 0}

    def add(self, topic, value, due=None):
        """Queues ``value`` (bytes) for ``topic`` (bytes), to be sent at ``due``.
        A value that no command can carry is sent as #VALUE!."""
        if not fits(topic, value, self._policy.max_bytes):
            log.warning("a result of %d bytes for %r is more than a command carries (%d bytes); sending #VALUE!",
                        len(value), topic, self._policy.max_bytes)
            value = b"e:#VALUE!"
        self._pending.append(_Queued(topic, value, self._clock() if due is None else due, self._policy.first_pause))

    def pending(self):
        return len(self._pending)

    def next_due(self):
        return min((q.due for q in self._pending), default=None)

    def send_due(self):
        now = self._clock()
        due = [q for q in self._pending if q.due <= now]
        if not due:
            return
        self._pending = [q for q in self._pending if q.due > now]
        self._silent = False
        batch = []
        for q in due:
            if q.first_attempt is None:
                q.first_attempt = now
            if q.singly:
                self._send_one(q, now)
            else:
                batch.append(q)
        for chunk in self._chunks(batch):
            if len(chunk) == 1:
                self._send_one(chunk[0], now)
            else:
                self._send_bulk(chunk, now)

    def _chunks(self, batch):
        # In order, each chunk as many as one command carries.
        chunk, pair_bytes = [], 0
        for q in batch:
            size = len(q.topic) + len(q.value)
            if chunk and (len(chunk) >= self._policy.max_pairs
                          or _bulk_bytes(len(chunk) + 1, pair_bytes + size) > self._policy.max_bytes):
                yield chunk
                chunk, pair_bytes = [], 0
            chunk.append(q)
            pair_bytes += size
        if chunk:
            yield chunk

    def close(self):
        self._reset()

    def _send_one(self, q, now):
        if len(q.value) <= LARGEST_COMPLETE:
            self._send_complete(q, now)
        else:
            self._send_bulk([q], now)

    def _send_complete(self, q, now):
        if self._silent:
            return self._retry(q, now, _NO_ANSWER)
        self.stats["complete"] += 1
        reply = self._exchange([b"C", q.topic, q.value])
        if reply is None:
            return self._retry(q, now, _NO_ANSWER)
        status, message = reply
        if status == b"OK":
            self.stats["delivered"] += 1
            log.debug("delivered %r = %r", q.topic, q.value)
        elif message.startswith(b"Topic not found"):
            self.stats["not_found"] += 1
            self._retry(q, now, "Topic not found")
        else:
            log.warning("the RTD server refused the result for %r: %r %r", q.topic, status, message)

    def _send_bulk(self, batch, now):
        if self._silent:
            for q in batch:
                self._retry(q, now, _NO_ANSWER)
            return
        self.stats["bulk"] += 1
        frames = [b"BC", str(len(batch)).encode()]
        for q in batch:
            frames += [q.topic, q.value]
        reply = self._exchange(frames)
        if reply is None:
            for q in batch:
                self._retry(q, now, _NO_ANSWER)
            return
        status, message = reply
        if status == b"OK" and message == str(len(batch)).encode():
            self.stats["delivered"] += len(batch)
            log.debug("delivered %d results in one bulk command", len(batch))
        elif status == b"OK" and message == b"0":
            # Excel has connected none of them yet: the batch is tried again whole.
            self.stats["not_found"] += len(batch)
            for q in batch:
                self._retry(q, now, "Topic not found")
        elif len(batch) == 1:
            log.warning("the RTD server refused the result for %r: %r %r", batch[0].topic, status, message)
        else:
            # Some were taken, and the answer does not say which: each goes
            # alone now, which repeats the final value of those already taken.
            log.debug("bulk command took %r of %d results; sending them one by one", message, len(batch))
            for q in batch:
                q.singly = True
                self._send_one(q, now)

    def _retry(self, q, now, why):
        if now - q.first_attempt >= self._policy.budget:
            self.stats["given_up"] += 1
            log.warning("gave up delivering %r after %.0f ms: %s", q.topic, self._policy.budget * 1000, why)
            return
        log.debug("%s for %r; trying again in %.0f ms", why, q.topic, q.pause * 1000)
        q.due = now + q.pause
        q.pause = min(q.pause * 2, self._policy.longest_pause)
        self._pending.append(q)

    def _reset(self):
        if self._socket is not None:
            self._socket.close(linger=0)
            self._socket = None
        # One silent server is enough for this round: the rest wait for the next.
        self._silent = True

    def _exchange(self, frames):
        try:
            if self._socket is None:
                self._socket = self._context.socket(zmq.DEALER)
                self._socket.setsockopt(zmq.LINGER, 0)
                self._socket.connect(self._endpoint)
            self._socket.send_multipart(frames, flags=zmq.NOBLOCK)
            mib = sum(len(f) for f in frames) / (1024 * 1024)
            timeout = self._policy.reply_timeout + mib * self._policy.seconds_per_mib
            if not self._socket.poll(int(timeout * 1000), zmq.POLLIN):
                # A late answer would be taken for the next command's: start afresh.
                self._reset()
                return None
            parts = self._socket.recv_multipart(flags=zmq.NOBLOCK)
        except zmq.ZMQError as e:
            log.warning("RTD command channel: %s", e)
            self._reset()
            return None
        if len(parts) != 2:
            self._reset()
            return None
        return parts[0], parts[1]

"""Raw HTTP/2 clients that misbehave on purpose, for the end-to-end suite and the load bench.

Each client talks cleartext HTTP/2 (prior knowledge) to 127.0.0.1 with python3-h2 and ends
within the time it is given. They measure nothing themselves; the caller watches the server's
resident memory (rss_kib) and answers while they run.
"""

import os
import socket
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

import harness


def rss_kib(pid):
    """Resident memory of process `pid` (VmRSS of /proc/<pid>/status), KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for process {pid}")


def grpc_headers(port, path):
    return [(":method", "POST"), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"), (":path", path),
            ("content-type", "application/grpc"), ("te", "trailers")]


class RawConnection:
    """One HTTP/2 connection driven by hand. It takes no notice of the server's limit of concurrent
    streams (a hostile client opens as many as it likes); flow control it keeps, as h2 enforces it
    on what it sends."""

    def __init__(self, port, timeout=10.0):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                         header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.streams = {}
        self.terminated = None  # the ConnectionTerminated event, once the server sent GOAWAY
        self.closed = False     # the server closed the socket
        self.flush()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.closed:
            try:
                self.sock.sendall(data)
            except OSError:
                self.closed = True

    def _ignore_stream_limit(self):
        self.conn.remote_settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] = 2 ** 31 - 1
        self.conn.remote_settings.acknowledge()

    def open_stream(self, path, data=b"", end_stream=False):
        """Sends the headers of a new stream (and `data` as far as the windows allow); its id."""
        self._ignore_stream_limit()
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, grpc_headers(self.port, path), end_stream=end_stream and not data)
        self.streams[stream] = harness.H2Answer()
        if data:
            self.send(stream, data, end_stream)
        return stream

    def room(self, stream):
        return min(self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size)

    def send(self, stream, data, end_stream=False):
        """Sends as much of `data` as the flow-control windows allow now; the number of bytes sent."""
        sent = 0
        while sent < len(data):
            n = min(self.room(stream), len(data) - sent)
            if n <= 0:
                break
            self.conn.send_data(stream, data[sent:sent + n], end_stream=end_stream and sent + n == len(data))
            sent += n
        if end_stream and not data:
            self.conn.end_stream(stream)
        self.flush()
        return sent

    def reset(self, stream):
        try:
            self.conn.reset_stream(stream, h2.errors.ErrorCodes.CANCEL)
        except h2.exceptions.StreamClosedError:
            pass
        self.flush()

    def pump(self, timeout):
        """Reads what the server sent within `timeout` seconds (at least one read when data is
        waiting); False once the connection is over."""
        if self.closed:
            return False
        self.sock.settimeout(max(timeout, 0.001))
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout:
            return True
        except OSError:
            self.closed = True
            return False
        if not data:
            self.closed = True
            return False
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.ConnectionTerminated):
                self.terminated = event
            elif getattr(event, "stream_id", None) in self.streams:
                self.streams[event.stream_id].take(event, self.conn)
        self.flush()
        return True


def cpu_seconds(pid):
    """User and system CPU time that process `pid` has used so far (/proc/<pid>/stat), seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def huge_prefix(port, path, announced, feed_bytes, seconds, chunk=1 << 16):
    """Announces a message of `announced` bytes and feeds zeros as the server's windows allow,
    up to `feed_bytes` or until the server ends the stream or the connection, or `seconds` pass.
    Returns (bytes fed, the stream's harness.H2Answer, connection terminated or closed)."""
    deadline = time.monotonic() + seconds
    with RawConnection(port) as c:
        stream = c.open_stream(path, b"\x00" + announced.to_bytes(4, "big"))
        fed = 0
        zeros = bytes(chunk)
        state = c.streams[stream]
        while fed < feed_bytes and not state.over() and time.monotonic() < deadline:
            n = c.send(stream, zeros[:min(chunk, feed_bytes - fed)])
            fed += n
            if not c.pump(0.0 if n else 0.05):
                break
        while not state.over() and not c.closed and time.monotonic() < deadline:
            c.pump(0.05)
        return fed, state, c.terminated is not None or c.closed


def send_and_reset(port, path, message, calls, delay_s, connections=4):
    """`calls` calls that each send a whole request and are reset by the client `delay_s` seconds
    later, spread over `connections` connections; at most 50 streams of a connection are open at
    once. Returns the number of calls reset."""
    conns = [RawConnection(port) for _ in range(connections)]
    body = b"\x00" + len(message).to_bytes(4, "big") + message
    pending = []  # (reset time, connection, stream)
    done = 0
    try:
        for i in range(calls):
            c = conns[i % connections]
            while sum(1 for _, pc, _ in pending if pc is c) >= 50:
                done += _reset_due(pending, force=True)
            pending.append((time.monotonic() + delay_s, c, c.open_stream(path, body, end_stream=True)))
            done += _reset_due(pending)
            for c2 in conns:
                c2.pump(0.0)
        while pending:
            done += _reset_due(pending, force=True)
    finally:
        for c in conns:
            c.close()
    return done


def _reset_due(pending, force=False):
    """Resets the oldest pending streams whose time has come (the oldest one at once with `force`)."""
    done = 0
    while pending and (force or pending[0][0] <= time.monotonic()):
        due, c, stream = pending.pop(0)
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        c.reset(stream)
        done += 1
        force = False
    return done


def hold_streams(conn, path, count, partial=b"\x00\x00\x00\x00\x10"):
    """Opens `count` streams on `conn` that each announce a 16-byte message and never send it.
    Stops early when the server ends the connection. Returns how many streams were opened."""
    opened = 0
    for _ in range(count):
        if conn.closed or conn.terminated is not None:
            break
        try:
            conn.open_stream(path, partial)
        except h2.exceptions.ProtocolError:
            break  # the server's GOAWAY has closed the connection on h2's side
        opened += 1
        if opened % 100 == 0:
            conn.pump(0.0)
    conn.pump(0.2)
    return opened


class PeakRss:
    """The largest resident memory of process `pid` while the `with` block runs, sampled every
    20 ms (MiB in `peak_mib` afterwards)."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_mib = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        while True:
            self.peak_mib = max(self.peak_mib, rss_kib(self.pid) / 1024.0)
            if self._stop.wait(0.02):
                return

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak_mib = max(self.peak_mib, rss_kib(self.pid) / 1024.0)


def sanitizer_allocator(pid):
    """True when process `pid` allocates through a sanitizer's runtime, which keeps freed memory in
    quarantine instead of giving it back."""
    with open(f"/proc/{pid}/maps") as f:
        return any("libasan" in line or "libtsan" in line for line in f)


def settled_rss_mib(pid, at_most_mib, seconds):
    """Waits up to `seconds` for the resident memory of `pid` to fall to `at_most_mib` or below;
    the last value read, MiB."""
    deadline = time.monotonic() + seconds
    while True:
        mib = rss_kib(pid) / 1024.0
        if mib <= at_most_mib or time.monotonic() >= deadline:
            return mib
        time.sleep(0.1)

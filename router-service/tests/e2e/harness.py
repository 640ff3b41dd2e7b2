"""Support for the end-to-end suite: the sample map, the server as a child process, free ports.

Every process started here is ended by its own pid (terminate, then kill after a grace period);
nothing is looked up by name. Readiness is read from the server's own log lines and from the
channel becoming ready, never guessed with sleeps.
"""

import ctypes
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

import grpc
import h2.config
import h2.connection
import h2.events

# "2026-01-05T09:30:00.123456Z  INFO velor_router_server: velor-router-server listening addr=..."
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) +(ERROR|WARN|INFO|DEBUG|TRACE) (\S+): (.*)$")

# Environment variables handed on to the server besides NO_COLOR; everything else (VELOR_ROUTER_*,
# SPDLOG_LEVEL of the caller) is left out so that the options under test are the only input.
PASSED_ENV_PREFIXES = ("ASAN_", "UBSAN_", "LSAN_", "TSAN_")


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _end_with_the_driver():
    """Runs in the child before exec: the kernel sends it SIGTERM when this driver dies, so even
    a driver killed from outside (a CTest time-out) leaves no server behind."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


class ServerExited(Exception):
    """The server ended while a test waited for it."""


class SampleMap:
    """The bundled OpenStreetMap extract imported with the project's own tools into `workdir`.

    The import runs only when an output is missing or older than the map or the tool that makes it.
    """

    def __init__(self, osm_import, overlay_build, pbf, workdir, elevation=()):
        """`elevation`: elevation models for the import (each workdir holds one kind of import)."""
        os.makedirs(workdir, exist_ok=True)
        self.graph = os.path.join(workdir, "liechtenstein.graph")
        self.chargers = os.path.join(workdir, "liechtenstein-chargers.json")
        self.overlay = os.path.join(workdir, "liechtenstein-spine_overlay_v1.bin")
        # Written under temporary names and renamed, so an interrupted run leaves nothing that
        # looks up to date.
        if not _up_to_date([self.graph, self.chargers], [pbf, osm_import] + list(elevation)):
            _run_tool([osm_import, "-q", pbf, "--country", "LI", "--output", self.graph + ".tmp",
                       "--chargers", self.chargers + ".tmp", "--synthetic-chargers-at-fuel"]
                      + (["--elevation"] + list(elevation) if elevation else []))
            os.replace(self.chargers + ".tmp", self.chargers)
            os.replace(self.graph + ".tmp", self.graph)
        if not _up_to_date([self.overlay], [self.graph, overlay_build]):
            _run_tool([overlay_build, "-q", self.graph, "--output", self.overlay + ".tmp"])
            os.replace(self.overlay + ".tmp", self.overlay)

    def spine_args(self):
        return ["--spine-global-graph", self.graph, "--spine-overlay", self.overlay]


def _run_tool(args):
    r = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, env=server_env(), timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed with status {r.returncode}:\n"
                           f"{r.stdout.decode(errors='replace')}{r.stderr.decode(errors='replace')}")


def _up_to_date(outputs, inputs):
    if not all(os.path.exists(p) for p in outputs):
        return False
    return min(os.path.getmtime(p) for p in outputs) >= max(os.path.getmtime(p) for p in inputs)


def server_env(extra=None):
    env = {k: v for k, v in os.environ.items() if k.startswith(PASSED_ENV_PREFIXES)}
    env["NO_COLOR"] = "1"
    env.update(extra or {})
    return env


def free_port():
    """A port that the kernel just handed out on 127.0.0.1 (free again once the socket closes)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_once(binary, args, env=None, cwd=None, timeout=30):
    """Runs the server to its end: (status, stdout, stderr). A server that keeps running past the
    timeout is killed (by subprocess.run, which owns it) and the test fails on TimeoutExpired."""
    r = subprocess.run([binary] + args, stdin=subprocess.DEVNULL, capture_output=True, env=server_env(env),
                       cwd=cwd, timeout=timeout, preexec_fn=_end_with_the_driver)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def event_text(line):
    """A log line without its timestamp: " INFO target: message fields"; other lines unchanged."""
    m = LOG_LINE.match(line)
    return f"{m.group(2):>5} {m.group(3)}: {m.group(4)}" if m else line


def event_lines(stdout):
    return [event_text(line) for line in stdout.splitlines()]


class ServerProcess:
    """The server binary as a child process whose standard output and error are read line by line."""

    def __init__(self, binary, args, env=None, cwd=None):
        self.args = [binary] + list(args)
        self.env = server_env(env)
        self.cwd = cwd
        self.proc = None
        self._cond = threading.Condition()
        self._out = []
        self._err = []
        self._readers = []

    def start(self):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env, cwd=self.cwd,
                                     preexec_fn=_end_with_the_driver)
        for stream, lines in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            t = threading.Thread(target=self._read, args=(stream, lines), daemon=True)
            t.start()
            self._readers.append(t)
        return self

    def _read(self, stream, lines):
        for raw in stream:
            with self._cond:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            lines.append(None)  # end of this stream
            self._cond.notify_all()

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def mark(self):
        """The position after the log lines so far: wait_for_log(..., after=mark) sees only newer ones."""
        with self._cond:
            return len([l for l in self._out if l is not None])

    def log_lines(self):
        with self._cond:
            return [l for l in self._out if l is not None]

    def stderr_text(self):
        with self._cond:
            return "".join(l + "\n" for l in self._err if l is not None)

    def wait_for_log(self, pattern, after=0, timeout=10.0):
        """The first log event from position `after` on whose text (level, target, message; no
        timestamp) matches the regular expression `pattern`; returns (position, match). Raises
        ServerExited when standard output ends first and TimeoutError after `timeout` seconds."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(after, len(self._out)):
                    line = self._out[i]
                    if line is None:
                        raise ServerExited(f"server ended (stderr: {''.join(l or '' for l in self._err)!r}) "
                                           f"before a log line matching {pattern!r}")
                    m = regex.search(event_text(line))
                    if m:
                        return i + 1, m
                after = len(self._out)
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"no log line matching {pattern!r} within {timeout} s")
                self._cond.wait(remaining)

    def wait(self, timeout):
        """The exit status, waiting at most `timeout` seconds; the readers have seen every line."""
        status = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout=5)
        return status

    def stop(self):
        """Ends the process if it still runs (SIGTERM, SIGKILL after 5 s) and collects it."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self._readers:
            t.join(timeout=5)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


# gRPC shuts its library down on a thread of its own when the last channel or server of the process
# closes; a fork in that time (every child started here is forked, for its death signal) aborts in
# gRPC's fork handler. This channel, never used, keeps the library up for the whole run.
_KEEPS_GRPC_UP = grpc.insecure_channel("127.0.0.1:9")

# Short reconnect pauses: the first connection attempt may come before the server has bound.
CHANNEL_OPTIONS = [
    ("grpc.initial_reconnect_backoff_ms", 50),
    ("grpc.min_reconnect_backoff_ms", 50),
    ("grpc.max_reconnect_backoff_ms", 200),
]


def wait_ready(channel, server, timeout=20.0):
    """Waits until the channel connects, failing early when the server ends."""
    future = grpc.channel_ready_future(channel)
    deadline = time.monotonic() + timeout
    while True:
        try:
            future.result(timeout=0.1)
            return
        except grpc.FutureTimeoutError:
            if not server.running():
                future.cancel()
                status = server.wait(timeout=5)
                raise ServerExited(f"server ended with status {status}: {server.stderr_text()!r}")
            if time.monotonic() > deadline:
                future.cancel()
                raise TimeoutError(f"server not ready within {timeout} s")


def start_serving(binary, args, env=None, cwd=None, attempts=3):
    """Starts the server on a free port of 127.0.0.1 and waits until it serves.

    Returns (server, channel, port). The port is free when asked for but may be taken before the
    server binds it; a start that fails with the address in use is retried on another port.
    """
    for attempt in range(attempts):
        port = free_port()
        server = ServerProcess(binary, list(args) + ["--listen", f"127.0.0.1:{port}"], env, cwd).start()
        channel = None
        try:
            server.wait_for_log(rf"^ INFO velor_router_server: velor-router-server listening addr=127\.0\.0\.1:{port}$",
                                timeout=30)
            channel = grpc.insecure_channel(f"127.0.0.1:{port}", options=CHANNEL_OPTIONS)
            wait_ready(channel, server)
            return server, channel, port
        except ServerExited:
            if channel is not None:
                channel.close()
            server.wait(timeout=5)
            server.stop()
            if "Address already in use" in server.stderr_text() and attempt + 1 < attempts:
                continue
            raise
        except BaseException:
            if channel is not None:
                channel.close()
            server.stop()
            raise
    raise AssertionError("unreachable")


# ---- Raw HTTP/2 -----------------------------------------------------------------------------------

def grpc_frame(message, length=None):
    """One uncompressed length-prefixed gRPC message; `length` overrides the announced length."""
    return b"\x00" + (len(message) if length is None else length).to_bytes(4, "big") + message


class H2Answer:
    """What came back on one HTTP/2 stream: header blocks as dicts of str, the body, a reset code."""

    def __init__(self):
        self.headers = {}
        self.trailers = {}
        self.body = b""
        self.reset = None  # error code of a RST_STREAM from the server
        self.ended = False

    def over(self):
        return self.ended or self.reset is not None

    def take(self, event, conn):
        """Applies one h2 event of this answer's stream; received data is acknowledged on `conn`."""
        if isinstance(event, h2.events.ResponseReceived):
            self.headers = dict(event.headers)
        elif isinstance(event, h2.events.TrailersReceived):
            self.trailers = dict(event.headers)
        elif isinstance(event, h2.events.DataReceived):
            self.body += event.data
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            self.ended = True
        elif isinstance(event, h2.events.StreamReset):
            self.reset = event.error_code

    def grpc_status(self):
        """The "grpc-status" of the trailers, or of the headers of a trailers-only answer."""
        return self.trailers.get("grpc-status", self.headers.get("grpc-status"))

    def grpc_message(self):
        """The percent-decoded "grpc-message", or None when the answer has none."""
        raw = self.trailers.get("grpc-message", self.headers.get("grpc-message"))
        return None if raw is None else urllib.parse.unquote(raw, errors="strict")


def h2_post(port, path, body, timeout=5.0):
    """POSTs `body` as a gRPC request over a fresh cleartext HTTP/2 connection (prior knowledge) to
    127.0.0.1:`port` and returns the H2Answer. The body is sent as the server's flow-control
    windows allow; once the server has ended or reset the stream, the rest of the body is left
    unsent. Raises TimeoutError when the stream is not over within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    answer = H2Answer()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        conn.initiate_connection()
        stream = conn.get_next_available_stream_id()
        conn.send_headers(stream, [(":method", "POST"), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"),
                                   (":path", path), ("content-type", "application/grpc"), ("te", "trailers")])
        sock.sendall(conn.data_to_send())
        sent = 0
        body_ended = False
        while not answer.over():
            while not body_ended and not answer.ended:
                room = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size, len(body) - sent)
                if room <= 0 and sent < len(body):
                    break  # wait for WINDOW_UPDATE
                conn.send_data(stream, body[sent:sent + room], end_stream=sent + room == len(body))
                sent += room
                body_ended = sent == len(body)
            sock.sendall(conn.data_to_send())
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"no complete answer from {path} within {timeout} s ({sent} body bytes sent)")
            sock.settimeout(remaining)
            data = sock.recv(65536)
            if not data:
                raise ConnectionError(f"connection closed before the answer from {path} was complete")
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ConnectionTerminated):
                    raise ConnectionError(f"connection ended by the server: {event}")
                if getattr(event, "stream_id", None) == stream:
                    answer.take(event, conn)
        sock.sendall(conn.data_to_send())
    return answer

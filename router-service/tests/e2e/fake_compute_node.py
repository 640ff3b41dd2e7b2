"""A stand-in for the vehicle's compute node: navigation.GpsService/StreamGps and
navigation.VehicleTelemetryService/StreamVehicleTelemetry served with grpcio on 127.0.0.1.

Each call of a stream first sends that stream's script (set_script), then every message handed to
send() while the call is open. close_streams() ends the open calls with status OK; stop() takes the
node away (open calls are cancelled) and start(port) brings it back on the same port. The node
counts calls and keeps their requests; tests wait for open calls instead of sleeping.
"""

import queue
import threading
import time
from concurrent import futures

import grpc

GPS = "gps"
TELEMETRY = "telemetry"

_CLOSE = object()


class FakeComputeNode:
    def __init__(self, nav_pb2, nav_pb2_grpc):
        self._pb2 = nav_pb2
        self._pb2_grpc = nav_pb2_grpc
        self._cond = threading.Condition()
        self._scripts = {GPS: [], TELEMETRY: []}
        self._open = {GPS: [], TELEMETRY: []}  # one queue per open call
        self._calls = {GPS: 0, TELEMETRY: 0}
        self._requests = {GPS: [], TELEMETRY: []}
        self._server = None
        self.port = 0

    # ---- life ------------------------------------------------------------------------------------

    def start(self, port=0):
        """Serves on 127.0.0.1:port (a free port when 0); returns the port. SO_REUSEPORT is off, so
        a port that another process holds fails instead of being shared."""
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), options=[("grpc.so_reuseport", 0)])
        node = self

        class Gps:
            def StreamGps(self, request, context):
                return node._serve(GPS, request, context)

        class Telemetry:
            def StreamVehicleTelemetry(self, request, context):
                return node._serve(TELEMETRY, request, context)

        self._pb2_grpc.add_GpsServiceServicer_to_server(Gps(), server)
        self._pb2_grpc.add_VehicleTelemetryServiceServicer_to_server(Telemetry(), server)
        bound = server.add_insecure_port(f"127.0.0.1:{port}")
        if bound == 0:
            raise RuntimeError(f"fake compute node cannot listen on 127.0.0.1:{port}")
        server.start()
        self._server = server
        self.port = bound
        return bound

    def stop(self):
        """Cancels the open calls, waits until their handlers are done and closes the port."""
        if self._server is None:
            return
        self._server.stop(grace=None).wait(timeout=10)
        self._server = None
        with self._cond:
            self._cond.wait_for(lambda: not self._open[GPS] and not self._open[TELEMETRY], timeout=10)

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    # ---- scripts and live messages ---------------------------------------------------------------

    def set_script(self, stream, messages):
        """Messages sent at the start of every later call of the stream."""
        with self._cond:
            self._scripts[stream] = list(messages)

    def send(self, stream, message):
        """Sends the message on every open call of the stream; returns how many calls got it."""
        with self._cond:
            for q in self._open[stream]:
                q.put(message)
            return len(self._open[stream])

    def close_streams(self):
        """Ends every open call with status OK."""
        with self._cond:
            for stream in (GPS, TELEMETRY):
                for q in self._open[stream]:
                    q.put(_CLOSE)

    # ---- observation -----------------------------------------------------------------------------

    def calls(self, stream):
        with self._cond:
            return self._calls[stream]

    def requests(self, stream):
        with self._cond:
            return list(self._requests[stream])

    def wait_for_open(self, stream, timeout=15.0):
        """True once a call of the stream is open (its script sent or being sent)."""
        with self._cond:
            return self._cond.wait_for(lambda: bool(self._open[stream]), timeout=timeout)

    def wait_for_calls(self, stream, n, timeout=15.0):
        with self._cond:
            return self._cond.wait_for(lambda: self._calls[stream] >= n, timeout=timeout)

    # ---- the handler -----------------------------------------------------------------------------

    def _serve(self, stream, request, context):
        q = queue.Queue()

        def closed():
            with self._cond:
                if q in self._open[stream]:
                    self._open[stream].remove(q)
                self._cond.notify_all()

        with self._cond:
            self._calls[stream] += 1
            self._requests[stream].append(request)
            script = list(self._scripts[stream])
            self._open[stream].append(q)
            self._cond.notify_all()
        # Also when the call ends while the handler waits to be resumed at a yield.
        context.add_callback(closed)
        try:
            for message in script:
                yield message
            while context.is_active():
                try:
                    item = q.get(timeout=0.05)
                except queue.Empty:
                    continue
                if item is _CLOSE:
                    return
                yield item
        finally:
            closed()


def gps_update(nav_pb2, lat, lon, speed_kmh=0.0, heading=0.0):
    u = nav_pb2.GpsUpdate()
    u.position.latitude = lat
    u.position.longitude = lon
    u.speed_kmh = speed_kmh
    u.direction_degrees = heading
    u.timestamp = int(time.time() * 1000)
    u.satellite_count = 9
    return u


def telemetry_update(nav_pb2, soc_percent, odometer_km=None):
    """A vehicle-telemetry message; with an odometer reading it is a usable one (source_ok)."""
    u = nav_pb2.VehicleTelemetryUpdate()
    u.soc_percent = soc_percent
    u.received_at_unix_ms = int(time.time() * 1000)
    if odometer_km is not None:
        u.source_ok = True
        u.odometer_km = odometer_km
        u.odometer_fused_km = odometer_km
    return u

"""Route geometry as the navigation session measures it: great-circle distances and the projection
of a position onto a route polyline (raw-degree foot point, haversine distances)."""

import math

EARTH_DIAMETER_M = 12742000.0


def haversine_m(lat1, lon1, lat2, lon2):
    p1 = math.radians(lat1)
    p2 = math.radians(lat2)
    dphi = math.radians(lat2 - lat1)
    dlmb = math.radians(lon2 - lon1)
    h = math.sin(dphi / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dlmb / 2) ** 2
    return EARTH_DIAMETER_M * math.asin(math.sqrt(h))


def cumulative_m(points):
    """Distance along the polyline at each of its points."""
    out = [0.0]
    for (a_lat, a_lon), (b_lat, b_lon) in zip(points, points[1:]):
        out.append(out[-1] + haversine_m(a_lat, a_lon, b_lat, b_lon))
    return out


def project(points, lat, lon):
    """(distance from the polyline in metres, distance along it to the nearest point)."""
    best = (float("inf"), 0.0)
    along = 0.0
    for (a_lat, a_lon), (b_lat, b_lon) in zip(points, points[1:]):
        length = haversine_m(a_lat, a_lon, b_lat, b_lon)
        d_lat, d_lon = b_lat - a_lat, b_lon - a_lon
        sq = d_lat * d_lat + d_lon * d_lon
        t = 0.0 if sq < 1e-18 else min(1.0, max(0.0, ((lat - a_lat) * d_lat + (lon - a_lon) * d_lon) / sq))
        d = haversine_m(lat, lon, a_lat + t * d_lat, a_lon + t * d_lon)
        if d < best[0]:
            best = (d, along + length * t)
        along += length
    return best

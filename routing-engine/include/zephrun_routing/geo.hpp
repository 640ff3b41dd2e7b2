#pragma once
// Geodesy shared by every module. Callers whose formulas differ in the order of operations keep
// their own order (results are compared to the last bit) but take the constants from here.

#include <cmath>

namespace zephrun_routing::geo {

inline constexpr double kEarthRadiusM = 6371000.0;
inline constexpr double kEarthDiameterM = 12742000.0;
inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;
// Metres per degree, for widening bounding boxes.
inline constexpr double kMetresPerDegree = 111000.0;

// Great-circle distance in metres by the haversine formula, in f64:
// 12742000 · asin(sqrt(sin²(Δφ/2) + cos φ1 · cos φ2 · sin²(Δλ/2))).
inline double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = lat1 * kDegToRad;
  const double phi2 = lat2 * kDegToRad;
  const double dphi = (lat2 - lat1) * kDegToRad;
  const double dlambda = (lon2 - lon1) * kDegToRad;
  const double s1 = std::sin(dphi / 2.0);
  const double s2 = std::sin(dlambda / 2.0);
  const double a = s1 * s1 + std::cos(phi1) * std::cos(phi2) * s2 * s2;
  return kEarthDiameterM * std::asin(std::sqrt(a));
}

// Initial great-circle bearing from point 1 to point 2, degrees in [0, 360):
// fmod(atan2(sin Δλ · cos φ2, cos φ1 · sin φ2 − sin φ1 · cos φ2 · cos Δλ) × 57.29577951308232 + 360, 360).
inline double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = lat1 * kDegToRad;
  const double phi2 = lat2 * kDegToRad;
  const double dlambda = (lon2 - lon1) * kDegToRad;
  const double y = std::sin(dlambda) * std::cos(phi2);
  const double x = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda);
  return std::fmod(std::atan2(y, x) * kRadToDeg + 360.0, 360.0);
}

// What an initial bearing needs of one end: its longitude (degrees, a graph's f32 widened) and
// the sine and cosine of its latitude in radians.
struct BearingEnd {
  double lon;
  double sin_lat;
  double cos_lat;
};

inline BearingEnd bearing_end(float lat, float lon) {
  const double phi = static_cast<double>(lat) * kDegToRad;
  return {static_cast<double>(lon), std::sin(phi), std::cos(phi)};
}

// initial_bearing_deg with both ends' latitude terms given: the same operations in the same
// order, so the same bits. The final fmod(v, 360) sees v = atan2(...) · 180/π + 360, in
// [180, 540], where it is the identity below 360 and an exact subtraction of 360 above.
inline double initial_bearing_deg(const BearingEnd& a, const BearingEnd& b) {
  const double dlambda = (b.lon - a.lon) * kDegToRad;
  const double y = std::sin(dlambda) * b.cos_lat;
  const double x = a.cos_lat * b.sin_lat - a.sin_lat * b.cos_lat * std::cos(dlambda);
  const double v = std::atan2(y, x) * kRadToDeg + 360.0;
  return v >= 360.0 ? v - 360.0 : v;
}

}  // namespace zephrun_routing::geo

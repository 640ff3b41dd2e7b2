#pragma once
// The served package `velor_router`: route planning and navigation session messages, the service
// interface VelorEvRoutingService and its stubs (generated from proto/velor_router.proto).
//
// Encode and decode through velor_router::wire, which applies the wire rules libprotobuf alone
// does not (no -0.0 on the wire, strict input checks with client-facing error texts).

#include <velor_router.grpc.pb.h>
#include <velor_router.pb.h>

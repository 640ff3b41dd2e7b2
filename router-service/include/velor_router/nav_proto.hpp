#pragma once
// The compute node's package `navigation`: GpsService and VehicleTelemetryService with their stream
// requests and updates (generated from proto/navigation.proto). This server is their client.

#include <navigation.grpc.pb.h>
#include <navigation.pb.h>

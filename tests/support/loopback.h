// The one address network tests talk to: loopback, inside the namespace the test runs in.
#pragma once
#include "net/sockets.h"

constexpr IPv4Address kLoopback = {{127, 0, 0, 1}};
constexpr char kLoopbackText[] = "127.0.0.1";

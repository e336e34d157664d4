// The transport interface: one table of two rows, "Normal" (the socket layer of sockets.h) and
// "UDT" (the UDT library), each the same 48 operations in one fixed order. Code that works with
// either kind of connection keeps a transport type and calls its row's entries; it never names
// a row's functions. Handles are word-sized (echandle) and belong to the row that made them.
//
// The "Normal" row is fixed at compile time. The "UDT" row is filled by the UDT library through
// Transport_RegisterRow when it starts (before any other thread uses the table); until then each
// of its entries logs "UDT transport is not available" and fails.
#pragma once
#include <cstdint>

#include "net/sockets.h"

enum TransportType : uint32_t {
  kTransportNormal = 1,
  kTransportUDT = 2,
};
constexpr uint32_t kTransportRowCount = 2;

// The row of type t is row t - 1.
inline uint32_t Transport_RowIndex(uint32_t type) { return type - 1; }

// "Normal", "UDT", indexed like the rows.
extern const char *const TransportTypeNames[kTransportRowCount];

struct TransportRowStruct {
  int (*SelectGetMaxSize)(echandle set, uint32_t *capacity);                    // 0
  int (*SelectCopy)(echandle destination, echandle source);                     // 1
  int (*SelectClear)(echandle set);                                             // 2
  int (*SelectAdd)(echandle set, echandle socket);                              // 3
  int (*SelectRemove)(echandle set, echandle socket);                           // 4
  int (*SelectIsSet)(echandle set, echandle socket);                            // 5
  int (*Wait)(echandle readSet, echandle writeSet, echandle exceptSet, int32_t *cancel, uint32_t timeoutMs,
              uint32_t *ready);                                                 // 6
  int (*SelectCreate)(echandle *set);                                           // 7
  int (*SelectDestroy)(echandle *set);                                          // 8
  int (*Open)(echandle socket, uint32_t protocol);                              // 9
  int (*IsOpen)(echandle socket);                                               // 10
  int (*IsIncoming)(echandle socket);                                           // 11
  int (*Bind)(echandle socket, const IPv4Address *address, uint32_t port);      // 12
  int (*Connect)(echandle socket, const IPv4Address *address, uint32_t port);   // 13
  int (*Listen)(echandle socket);                                               // 14
  int (*Accept)(echandle listener, echandle *newSocket);                        // 15
  int (*Close)(echandle socket);                                                // 16
  int (*Write)(echandle socket, const uint8_t *data, uint32_t length, uint32_t *written);  // 17
  int (*Read)(echandle socket, uint8_t *buffer, uint32_t size, uint32_t *read);            // 18
  int (*GetPeerAddress)(echandle socket, IPv4Address *address, uint32_t *port);            // 19
  int (*GetLocalAddress)(echandle socket, IPv4Address *address, uint32_t *port);           // 20
  int (*GetRemoteAddress)(echandle socket, IPv4Address *address, uint32_t *port);          // 21
  int (*GetRemoteAddressString)(echandle socket, char *text, uint32_t size);               // 22
  int (*SetBlocking)(echandle socket, uint32_t blocking);                       // 23
  int (*SetReuseAddress)(echandle socket, uint32_t on);                         // 24
  int (*SetLinger)(echandle socket, uint32_t on, uint32_t seconds);             // 25
  int (*SetBacklog)(echandle socket, uint32_t backlog);                         // 26
  int (*SetSendBufferSize)(echandle socket, uint32_t bytes);                    // 27
  int (*SetRecvBufferSize)(echandle socket, uint32_t bytes);                    // 28
  int (*SetTimeouts)(echandle socket, int32_t readMs, int32_t connectMs, int32_t acceptMs);  // 29
  int (*GetBacklog)(echandle socket, uint32_t *backlog);                        // 30
  int (*GetSendBufferSize)(echandle socket, uint32_t *bytes);                   // 31
  int (*GetRecvBufferSize)(echandle socket, uint32_t *bytes);                   // 32
  int (*GetTimeouts)(echandle socket, int32_t *readMs, int32_t *connectMs, int32_t *acceptMs);  // 33
  int (*ResetStatistics)(echandle socket);                                      // 34
  int (*GetTotals)(echandle socket, uint64_t *received, uint64_t *sent);        // 35
  int (*GetAverageRates)(echandle socket, double *receive, double *send);       // 36
  int (*GetPeakRates)(echandle socket, double *receive, double *send);          // 37
  int (*GetCurrentRates)(echandle socket, double *receive, double *send);       // 38
  int (*GetRateLimits)(echandle socket, uint32_t *receive, uint32_t *send);     // 39
  int (*SetRateLimits)(echandle socket, uint32_t receive, uint32_t send);       // 40
  int (*GetRecvLimitWait)(echandle socket, uint32_t *ms);                       // 41
  int (*GetSendLimitWait)(echandle socket, uint32_t *ms);                       // 42
  int32_t (*GetLastError)(echandle socket);                                     // 43
  const char *(*ErrorText)(int32_t code);                                       // 44
  const char *(*GetLastErrorText)(echandle socket);                             // 45
  int (*Create)(echandle *socket);                                              // 46
  int (*Destroy)(echandle *socket);                                             // 47
};
static_assert(sizeof(TransportRowStruct) == 48 * sizeof(void *), "48 entries in their order");

// The table: TransportInterface[Transport_RowIndex(type)].Read(...).
extern TransportRowStruct TransportInterface[kTransportRowCount];

// Fills the row of a type (kTransportUDT; the "Normal" row is fixed and refused). Every entry
// must be set. Called once by the owning library's start, before other threads use the table;
// Transport_UnregisterRow puts the failing row back when that library stops.
int Transport_RegisterRow(uint32_t type, const TransportRowStruct *row);
int Transport_UnregisterRow(uint32_t type);

// 1 with the row of a valid type, else 0 (a log line).
int Transport_GetRow(uint32_t type, const TransportRowStruct **row);

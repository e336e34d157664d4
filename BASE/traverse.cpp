// Port-mapping thread. The thread is the only user of the UPnP and NAT-PMP clients; the switch
// runs under the traverse mutex on the thread that switches the manager. The stop event ends
// every wait at once; a gateway that does not answer is tried again at the next check or rescan.
#include "BASE/traverse.h"

#include <cerrno>
#include <cstring>

#include "BASE/alert.h"
#include "BASE/manager.h"
#include "net/natpmp.h"
#include "net/sockets.h"
#include "net/upnp.h"
#include "runtime/str.h"
#include "runtime/thread.h"

// Maps the manager's listen port on the local gateways from one background thread, which on each
// pass does a single step: discovery, adapter scan or timed check. Traverse_SyncUPnP works by
// comparing a gateway's mapping table with what is wanted, while ScanAdapters requests NAT-PMP
// mappings and hands a differing public port back to the manager. The calls belong in the order
// Traverse_Open, Traverse_SetParent, Traverse_SetRunning, Traverse_Close. StopEvent links the
// switch to the thread and to both clients.
static const char kTraverseTag[] = "traverse.c";
static const char kGatewayTarget[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr int kTraverseAdapters = 10;
constexpr int kTraverseFieldSize = 256;
// A gateway that reports a deletion but keeps the entry must not hold the thread forever.
constexpr int kTraverseMaxCalls = 1024;

// Verbose silences information alerts only; warnings and errors are posted regardless.
template <typename... Args>
static void Say(TraverseStruct *t, int kind, FormatOf<Args...> format, Args... args) {
  if (kind == kAlertInformation && !t->Verbose) return;
  Alert_Post(kind, kAlertLevelNormal, format, args...);
}

int Traverse_Open(TraverseStruct **traverse) {
  CORE_CHECK_POINTER(traverse);
  TraverseStruct *created = MEMORY_NEW(TraverseStruct);
  created->ClassCheck = kTraverseTag;
  String_CopyN(created->Description, "QDM-Dynamic", kTraverseTextSize);
  created->Verbose = 1;
  // Both intervals are in seconds. The check looks after the UPnP entries; the rescan repeats
  // discovery and adapter scan, and its interval is also the lifetime requested for NAT-PMP
  // mappings, so changing it changes both.
  created->CheckInterval = 600;
  created->RescanInterval = 3600;
  created->StopWaitMs = kTraverseStopWaitMs;
  Mutex_Create(&created->Mutex);
  UPnP_Create(&created->UPnP);
  UPnP_SetMX(created->UPnP, 5);
  NatPmp_Create(&created->NatPmp);
  Event_Create(&created->StopEvent);
  Event_Set(created->StopEvent, 0);
  // The stop ends the thread's waits at once, also those inside a discovery or an exchange.
  UPnP_SetAbortEvent(created->UPnP, created->StopEvent);
  NatPmp_SetAbortEvent(created->NatPmp, created->StopEvent);
  *traverse = created;
  return 1;
}

int Traverse_SetParent(TraverseStruct *traverse, ManagerStruct *manager) {
  CORE_CHECK_HANDLE(traverse, kTraverseTag);
  CORE_CHECK_POINTER(manager);
  // The parent can be set once, and must be before the thread runs, since the thread asks it for
  // the listen port. Traverse_Close does not free it.
  if (traverse->Manager != nullptr) CORE_FAIL("Parent handle already set\n");
  traverse->Manager = manager;
  return 1;
}

static uint32_t Traverse_Thread(void *parameter);

// Does nothing when the thread is already in the wanted state. The mutex is held through the whole
// stop, wait included, so the thread must never take it. A stop that times out leaves Running at 1
// and sets Abandoned, which nothing clears: no later start is accepted, though another stop waits
// again. A failed thread creation returns 0, a timed-out stop does not.
int Traverse_SetRunning(TraverseStruct *traverse, uint32_t on) {
  CORE_CHECK_HANDLE(traverse, kTraverseTag);
  on = on ? 1 : 0;
  int result = 1;
  Mutex_Lock(traverse->Mutex, -1, CORE_SITE);
  if (traverse->Running != on && !(on && traverse->Abandoned)) {
    if (on) {
      Say(traverse, kAlertInformation, "Starting traverse thread");
      // An earlier stop left the event set, and a new thread would leave at its first wait.
      Event_Set(traverse->StopEvent, 0);
      traverse->Running = 1;
      if (!Thread_Create(&traverse->Thread, traverse, Traverse_Thread)) {
        Say(traverse, kAlertError, "Unable to create traverse thread (%d)", errno);
        traverse->Running = 0;
        result = 0;
      }
    } else {
      Say(traverse, kAlertInformation, "Shutting down traverse thread");
      Event_Set(traverse->StopEvent, 1);
      if (!Thread_Wait(traverse->Thread, traverse->StopWaitMs)) {
        // The thread still uses the clients: it is left running and nothing it reaches is freed.
        Say(traverse, kAlertError, "Timeout waiting on traverse thread shutdown");
        traverse->Abandoned = 1;
      } else {
        Say(traverse, kAlertInformation, "Traverse thread shut down successful");
        Thread_CloseHandle(&traverse->Thread);
        traverse->Running = 0;
      }
    }
  }
  Mutex_Unlock(traverse->Mutex, CORE_SITE);
  return result;
}

int Traverse_Close(TraverseStruct **traverse) {
  CORE_CHECK_POINTER(traverse);
  TraverseStruct *doomed = *traverse;
  CORE_CHECK_HANDLE(doomed, kTraverseTag);
  Traverse_SetRunning(doomed, 0);
  // The caller's pointer is cleared and the close reports success, but the structure, clients,
  // event and mutex stay allocated for the thread that may still use them.
  if (doomed->Abandoned) {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Traverse thread still running: its memory is left");
    *traverse = nullptr;
    return 1;
  }
  // Taking the mutex once and giving it back waits for a holder still inside Traverse_SetRunning
  // before the mutex is destroyed.
  if (!Mutex_Lock(doomed->Mutex, -1, CORE_SITE)) {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Unable to lock traverse mutex");
  } else {
    Mutex_Unlock(doomed->Mutex, CORE_SITE);
  }
  Mutex_Destroy(&doomed->Mutex);
  Event_Destroy(&doomed->StopEvent);
  NatPmp_Destroy(&doomed->NatPmp);
  UPnP_Destroy(&doomed->UPnP);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *traverse = nullptr;
  return 1;
}

// The out-argument of the last answer, empty when the action does not declare it.
static void ReadOut(UPnPStruct *u, UPnPBaseStruct *b, UPnPDeviceStruct *d, UPnPServiceStruct *s,
                    UPnPActionStruct *a, const char *name, char *buffer) {
  // The buffer must hold kTraverseFieldSize bytes, as no size is passed in.
  buffer[0] = 0;
  UPnPArgumentStruct *argument = nullptr;
  UPnP_FindArgument(u, b, d, s, a, name, &argument);
  if (argument != nullptr) UPnP_GetResponseArgument(u, b, d, s, a, argument, buffer, kTraverseFieldSize);
}

// Mode 1 adds the given mapping on each known gateway whose table lacks it; any other mode deletes
// this host's entries that carry our Description and only checks the text arguments for null. Mode
// 1 does not compare descriptions, so any matching entry of this host counts as present. A
// gateway's refusal is not reported: the result is still 1.
int Traverse_SyncUPnP(TraverseStruct *traverse, int mode, const char *remoteHost, const char *port,
                      const char *protocol) {
  CORE_CHECK_HANDLE(traverse, kTraverseTag);
  CORE_CHECK_POINTER(remoteHost);
  CORE_CHECK_POINTER(port);
  CORE_CHECK_POINTER(protocol);
  UPnPStruct *u = traverse->UPnP;
  UPnPBaseStruct *base = nullptr;
  UPnP_GetFirstBase(u, &base);
  while (base != nullptr) {
    IPv4Address own = {{0, 0, 0, 0}};
    UPnP_GetBaseLocalAddress(u, base, &own);
    char self[32];
    String_Format(self, sizeof(self), "%d.%d.%d.%d", own.Bytes[0], own.Bytes[1], own.Bytes[2], own.Bytes[3]);
    UPnPDeviceStruct *device = nullptr;
    UPnP_GetFirstDevice(u, base, &device);
    while (device != nullptr) {
      UPnPServiceStruct *service = nullptr;
      UPnPActionStruct *get = nullptr;
      UPnP_GetFirstService(u, base, device, &service);
      while (service != nullptr) {
        UPnP_FindAction(u, base, device, service, "GetGenericPortMappingEntry", &get);
        // Stops with service on the one that offers the table, because the deletes and the add go
        // to that same service.
        if (get != nullptr) break;
        UPnPServiceStruct *next = nullptr;
        UPnP_GetNextService(u, base, device, service, &next);
        // A step that hands back the current item would loop forever; devices and bases get the
        // same guard below.
        if (next == service) break;
        service = next;
      }
      if (get != nullptr) {
        int found = 0;
        int calls = 0;
        // The end of the table is found by asking until a call fails. A separate count of calls
        // bounds the loop, because index returns to the start after each deletion.
        for (int index = 0; calls < kTraverseMaxCalls; index++, calls++) {
          char text[16];
          String_Format(text, sizeof(text), "%d", index);
          if (!UPnP_CallActionV(u, base, device, service, get, 1, "NewPortMappingIndex", text)) break;
          char host[kTraverseFieldSize], external[kTraverseFieldSize], proto[kTraverseFieldSize];
          char client[kTraverseFieldSize], internal[kTraverseFieldSize], enabled[kTraverseFieldSize];
          char description[kTraverseFieldSize], lease[kTraverseFieldSize];
          ReadOut(u, base, device, service, get, "NewRemoteHost", host);
          ReadOut(u, base, device, service, get, "NewExternalPort", external);
          ReadOut(u, base, device, service, get, "NewProtocol", proto);
          ReadOut(u, base, device, service, get, "NewInternalClient", client);
          ReadOut(u, base, device, service, get, "NewInternalPort", internal);
          ReadOut(u, base, device, service, get, "NewEnabled", enabled);
          ReadOut(u, base, device, service, get, "NewPortMappingDescription", description);
          ReadOut(u, base, device, service, get, "NewLeaseDuration", lease);
          if (traverse->Verbose) {
            Core_Print("Map %d:%s [%s] [%s] (%s) /%s/ [%s] (%s) : %s\n", index + 1, enabled, description, host,
                       external, proto, client, internal, lease);
          }
          // Another host's mappings (another copy of this program) are never ours.
          if (!String_EqualNoCase(client, self)) continue;
          if (mode == 1) {
            if (String_EqualNoCase(host, remoteHost) && String_EqualNoCase(external, port) &&
                String_EqualNoCase(proto, protocol)) {
              found = 1;
            }
            // There is no break on a match: the other entries are still read and, when verbose,
            // listed.
            continue;
          }
          if (!String_EqualNoCase(description, traverse->Description)) continue;
          UPnPActionStruct *remove = nullptr;
          UPnP_FindAction(u, base, device, service, "DeletePortMapping", &remove);
          if (remove == nullptr) continue;
          if (traverse->Verbose) Say(traverse, kAlertInformation, "Dangling member found - removing");
          if (UPnP_CallActionV(u, base, device, service, remove, 3, "NewRemoteHost", host, "NewExternalPort",
                               external, "NewProtocol", proto)) {
            // The loop's increment turns -1 into 0. Once entry 1 of 0, 1 and 2 is deleted, the old
            // entry 2 answers to 1, and going on with 2 would miss it. A refused delete leaves
            // index alone and the walk continues.
            index = -1;  // the table has moved up
          }
        }
        if (mode == 1 && !found) {
          UPnPActionStruct *add = nullptr;
          UPnP_FindAction(u, base, device, service, "AddPortMapping", &add);
          if (add != nullptr) {
            if (traverse->Verbose) {
              Say(traverse, kAlertInformation, "Member not found - adding [%s] [%s] [%s] [%s]", remoteHost, self, port,
                  protocol);
            }
            // A lease renewed by the check; a gateway that only takes permanent ones gets "0".
            const char *leases[] = {"3600", "0"};
            // The second lease is tried only when the gateway refuses the first.
            for (const char *leaseText : leases) {
              if (UPnP_CallActionV(u, base, device, service, add, 8, "NewEnabled", "1", "NewRemoteHost", remoteHost,
                                   "NewLeaseDuration", leaseText, "NewInternalPort", port, "NewExternalPort", port,
                                   "NewProtocol", protocol, "NewInternalClient", self, "NewPortMappingDescription",
                                   traverse->Description)) {
                break;
              }
            }
          }
        }
      }
      UPnPDeviceStruct *next = nullptr;
      UPnP_GetNextDevice(u, base, device, &next);
      if (next == device) break;
      device = next;
    }
    UPnPBaseStruct *next = nullptr;
    UPnP_GetNextBase(u, base, &next);
    if (next == base) break;
    base = next;
  }
  return 1;
}

static int HaveBase(TraverseStruct *t) {
  UPnPBaseStruct *base = nullptr;
  UPnP_GetFirstBase(t->UPnP, &base);
  return base != nullptr;
}

// Tries the adapters in turn and stops at the first gateway that accepts both the TCP and the UDP
// mapping. NatPmpMapped carries the result, which the thread reads straight afterwards.
static void ScanAdapters(TraverseStruct *t, int firstScan) {
  t->NatPmpMapped = 0;
  for (uint32_t adapter = 0; adapter < kTraverseAdapters; adapter++) {
    char name[64];
    if (!Socket_GetAdapterName(adapter, name, sizeof(name))) break;
    char gateway[32];
    // An adapter without a gateway has nothing to ask.
    if (!Socket_GetAdapterGateway(adapter, 0, gateway, sizeof(gateway)) || gateway[0] == 0) continue;
    uint32_t connected = 0;
    if (!Socket_IsAdapterConnected(adapter, &connected) || !connected) continue;
    IPv4Address address = {{0, 0, 0, 0}};
    if (!String_ToIPv4(gateway, address.Bytes)) continue;
    NatPmp_SetGateway(t->NatPmp, &address);
    Say(t, kAlertInformation, "Traverse NATPMP discovery started (%s:5351)", gateway);
    // This request doubles as a probe: a gateway that does not answer it gets no mapping requests.
    if (!NatPmp_GetExternalAddress(t->NatPmp)) continue;
    // Provisional: a failed mapping request below sets it back to 0, and the next adapter is
    // tried.
    t->NatPmpMapped = 1;
    uint32_t port = 0;
    Manager_GetLocalPort(t->Manager, &port);
    if (port == 0) {
      Say(t, kAlertWarning, "Traverse: no listen port to map");
      t->NatPmpMapped = 0;
      return;
    }
    // Only the first scan of a thread's run clears. Later scans renew, and unmapping first would
    // interrupt a mapping in use.
    if (firstScan) {
      Say(t, kAlertInformation, "Traverse clearing any previous NATPMP entries");
      NatPmp_UnmapPorts(t->NatPmp, kNatPmpTCP, port, port);
      NatPmp_UnmapPorts(t->NatPmp, kNatPmpUDP, port, port);
    }
    Say(t, kAlertInformation, "Traverse mapping NATPMP entries (%d)", static_cast<int32_t>(port));
    uint32_t granted = 0;
    uint32_t lifetime = 0;
    if (!NatPmp_MapPorts(t->NatPmp, kNatPmpTCP, port, port, static_cast<uint32_t>(t->RescanInterval), &granted,
                         &lifetime)) {
      t->NatPmpMapped = 0;
    }
    granted = 0;
    if (!NatPmp_MapPorts(t->NatPmp, kNatPmpUDP, port, port, static_cast<uint32_t>(t->RescanInterval), &granted,
                         &lifetime)) {
      t->NatPmpMapped = 0;
    }
    // A listen port of 6000 granted as 6001 is reported as 6001; granted as 6000 it is reported as
    // 0, which the thread also passes when nothing is mapped.
    if (t->NatPmpMapped) {
      // The listener stays where it is; peers are told the public port.
      Manager_SetMappedPort(t->Manager, granted != port ? granted : 0);
      return;
    }
  }
}

static uint32_t Traverse_Thread(void *parameter) {
  auto *t = static_cast<TraverseStruct *>(parameter);
  Socket_Init();  // counted: the adapter table is read only while the socket layer is up
  // The client outlives a stop, so bases from an earlier run may still be listed.
  UPnP_RemoveAllBases(t->UPnP);
  Say(t, kAlertInformation, "Traverse thread running");
  // Dated two intervals back, 1200 seconds by default, so the first check is due once discovery
  // and scan are done.
  double lastCheck = Time_GetSeconds() - 2.0 * t->CheckInterval;
  double lastRescan = Time_GetSeconds();
  int discover = 1;
  int scan = 1;
  int discoveries = 0;
  int scans = 0;
  int cleared = 0;
  int told = 0;
  for (;;) {
    int signalled = 0;
    // Spaces the steps up to a second apart and notices a stop. A failed wait also ends the
    // thread, which would otherwise spin without pause.
    if (!Event_Wait(t->StopEvent, &signalled, 1000, CORE_SITE) || signalled) break;
    // Discovery goes before the scan, and the timers are looked at only when neither is pending. A
    // rescan sets both flags, which then take two passes with a look at the stop event between
    // them.
    if (discover) {
      Say(t, kAlertInformation, "Traverse UPNP discovery started (%d)", discoveries);
      UPnP_Discover(t->UPnP, kGatewayTarget);
      if (HaveBase(t)) {
        // Done once per thread run, at the first discovery that leaves a gateway known; repeating
        // it later would delete the live mappings.
        if (!cleared) {
          Say(t, kAlertInformation, "Traverse clearing any previous UPNP entries");
          Traverse_SyncUPnP(t, 0, "", "", "");
          lastRescan = Time_GetSeconds();
          cleared = 1;
        }
        discoveries++;
      }
      // Cleared even when nothing answered; the check sets it again while no base is known. As the
      // first check is overdue, a failed first discovery is repeated right after the scan.
      discover = 0;
    } else if (scan) {
      ScanAdapters(t, scans == 0);
      scans++;
      scan = 0;
      if (!t->NatPmpMapped) Manager_SetMappedPort(t->Manager, 0);
      // The warning is given once per thread run, though the search goes on.
      if (!HaveBase(t) && !t->NatPmpMapped && !told) {
        Say(t, kAlertWarning, "Traverse found no UPNP or NATPMP gateway: the listen port is not mapped");
        told = 1;
      }
    } else {
      double now = Time_GetSeconds();
      if (now - lastCheck > t->CheckInterval) {
        Say(t, kAlertInformation, "Traverse check interval triggered");
        uint32_t port = 0;
        Manager_GetLocalPort(t->Manager, &port);
        if (!HaveBase(t)) {
          discover = 1;
        } else if (port != 0) {
          char text[16];
          String_Format(text, sizeof(text), "%d", static_cast<int32_t>(port));
          Traverse_SyncUPnP(t, 1, "", text, "TCP");
          Traverse_SyncUPnP(t, 1, "", text, "UDP");
        }
        // Also set when the port was 0, so that case waits a full interval too.
        lastCheck = now;
      }
      if (now - lastRescan > t->RescanInterval) {
        Say(t, kAlertInformation, "Traverse rescanning");
        lastRescan = now;
        discover = 1;
        scan = 1;
      }
    }
  }
  Say(t, kAlertInformation, "Shutting down active mapping");
  Traverse_SyncUPnP(t, 0, "", "", "");
  Say(t, kAlertInformation, "Traverse thread shutting down");
  // Balances Socket_Init above, and comes after the last gateway call because that call needs the
  // sockets.
  Socket_Exit();
  return 0;
}

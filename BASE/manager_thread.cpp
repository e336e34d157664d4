// Engine thread: one per manager. Each pass listens again when the listen settings changed,
// accepts incoming TCP and UDT connections (at most 64 wait for their handshake at once),
// hands each identified connection to its download's peer set, ticks every download with its
// tracker and hole punching, and ends with a wait of at most 1 ms on the busiest connections.
// The pending list, the traffic list and the listeners belong to this thread alone.
#include <cerrno>
#include <cstring>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/dht.h"
#include "BASE/holepnch.h"
#include "BASE/ipfilter.h"
#include "BASE/kickstrt.h"
#include "BASE/manager.h"
#include "BASE/storage.h"
#include "BASE/tracker.h"
#include "BASE/trafshap.h"
#include "BASE/traverse.h"
#include "BASE/trnsport.h"
#include "net/websrv.h"
#include "platform/clock.h"
#include "runtime/pool.h"
#include "runtime/thread.h"
#include "udt/udt.h"

// Runs a manager's engine on its own thread. Manager_SetActive starts and stops it under
// StateMutex; Manager_Thread repeats Manager_OnePass until StopEvent is set, then leaves through
// Manager_Stop. A connection goes from a listener through Manager_Accept to the pending list,
// waits there until its download is known, and is then handed to that download's peer set or
// closed. The member list is guarded by MemberMutex, and a slot being ticked is held by a
// reference while the mutex is free. Connections queued through the Manager_AddTraffic calls are
// waited on at the end of a pass and then forgotten.
constexpr uint32_t kManagerStopWaitMs = 120000;
constexpr uint32_t kListenBacklog = 1000;
constexpr int kRandomPortAttempts = 3;
constexpr double kUdtRetrySeconds = 1.0;
constexpr double kListenRetrySeconds = 1.0;
constexpr int kAddressTextSize = 64;

// Only the low 32 bits of the address survive, enough for a log label. On a 64-bit build two
// objects can share a label, so it must not serve as a key.
static uint32_t Handle32(const void *pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)); }

// ---- switching the thread on and off ---------------------------------------------------------

int Manager_SetActive(ManagerStruct *manager, uint32_t on) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  on = on ? 1 : 0;
  // The lock is held through the whole switch, the stop wait of up to 120 seconds included, so a
  // second caller waits and then finds the final state. Asking for the state already in force does
  // nothing and returns 1.
  Mutex_Lock(manager->StateMutex, -1, CORE_SITE);
  int result = 1;
  if (static_cast<uint32_t>(manager->Active.load()) != on) {
    if (on) {
      // After an earlier stop the event may still be set. Left so, the new thread would leave its
      // loop at the first Event_Wait without a single pass.
      Event_Set(manager->StopEvent, 0);
      // The parts the engine thread ticks are set going first: the thread reads their state on
      // its first pass.
      WebServer_Run(manager->WebServer, manager->WebServerOn);
      Traverse_SetRunning(manager->Traverse, manager->TraversalOn);
      HolePunch_SetActive(manager->HolePunch, manager->HolePunchOn);
      if (!Thread_Create(&manager->Thread, manager, Manager_Thread)) {
        Alert_Post(kAlertError, kAlertLevelNormal, "Unable to create manager process thread (%d)", errno);
        WebServer_Run(manager->WebServer, 0);
        Traverse_SetRunning(manager->Traverse, 0);
        HolePunch_SetActive(manager->HolePunch, 0);
        result = 0;
      } else {
        manager->Active = 1;
      }
    } else {
      Storage_Dump(manager->Storage);
      uint32_t resume = 0;
      Kickstart_IsEnabled(manager->Kickstart, &resume);
      // Resume data is saved while the thread still runs, because Manager_Stop switches the
      // downloads off and purges the members.
      if (resume) Kickstart_SaveManager(manager->Kickstart, manager);
      Event_Set(manager->StopEvent, 1);
      // After a timeout Active stays 1, so a later switch-off comes through here and waits again.
      // The handle is closed and the helper parts are switched off only once the thread has ended.
      if (!Thread_Wait(manager->Thread, kManagerStopWaitMs)) {
        // Still running: it keeps the manager active, so nothing it uses is freed or restarted.
        Alert_Post(kAlertWarning, kAlertLevelNormal, "Timeout waiting on manager thread shutdown");
        result = 0;
      } else {
        Core_Print("Manager thread shut down successful\n");
        Thread_CloseHandle(&manager->Thread);
        WebServer_Run(manager->WebServer, 0);
        Traverse_SetRunning(manager->Traverse, 0);
        HolePunch_SetActive(manager->HolePunch, 0);
        manager->Active = 0;
      }
    }
  }
  Mutex_Unlock(manager->StateMutex, CORE_SITE);
  return result;
}

int Manager_IsActive(ManagerStruct *manager, uint32_t *on) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  CORE_CHECK_POINTER(on);
  *on = manager->Active ? 1 : 0;
  return 1;
}

// ---- listening ------------------------------------------------------------------------------

static void Manager_BindAddress(uint32_t word, IPv4Address *bind, IPv4Address *shown) {
  memcpy(shown->Bytes, &word, 4);
  *bind = *shown;
  if (shown->Bytes[0] == 0) *bind = IPv4Address{{0, 0, 0, 2}};
}

static int Manager_ListenerOpen(TransportStruct *listener) {
  return listener->Socket != 0 && Transport_IsOpen(listener);
}

static void Manager_CloseListener(TransportStruct *listener) {
  if (Manager_ListenerOpen(listener)) Transport_Close(listener);
}

static void Manager_PostListening(const char *kind, const IPv4Address &address, uint32_t port) {
  const uint8_t *a = address.Bytes;
  if (a[0] == 0) {
    Alert_Post(kAlertInformation, kAlertLevelNormal, "Manager Listening on %s, all interfaces, port %d", kind,
               static_cast<int32_t>(port));
  } else {
    Alert_Post(kAlertInformation, kAlertLevelNormal, "Manager Listening on %s, %d.%d.%d.%d:%d", kind, a[0], a[1], a[2],
               a[3], static_cast<int32_t>(port));
  }
}

static int Manager_FailUdt(ManagerStruct *manager) {
  // Hole punching sends through this listener's UDP socket and so has to let go of it before the
  // close. The result is always 0, which lets a caller return this call directly.
  HolePunch_SetSocket(manager->HolePunch, nullptr);
  Manager_CloseListener(manager->UdtListener);
  manager->UdtRetryTime = Time_GetSeconds() + kUdtRetrySeconds;
  return 0;
}

// The UDT listener on the TCP listener's port (else any port); its UDP socket carries the
// hole-punching datagrams.
static int Manager_ListenUdt(ManagerStruct *manager, uint32_t port) {
  TransportStruct *udt = manager->UdtListener;
  IPv4Address bind, shown;
  // The address is the one the TCP listener took, not the current setting, so Manager_Listen
  // stores ListenedAddress before calling here. A setting changed meanwhile is picked up by the
  // next pass.
  Manager_BindAddress(manager->ListenedAddress, &bind, &shown);
  const uint8_t *a = shown.Bytes;
  HolePunch_SetSocket(manager->HolePunch, nullptr);
  Manager_CloseListener(udt);
  Transport_SetType(udt, kTransportUDT);
  if (!Transport_OpenSocket(udt, 1)) return Manager_FailUdt(manager);
  Transport_SetReuseAddress(udt, 1);
  if (!Transport_Bind(udt, &bind, port)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to UDT bind for listen (%d.%d.%d.%d:%d) [%s]", a[0], a[1], a[2],
               a[3], static_cast<int32_t>(port), Transport_GetLastErrorText(udt));
    // When the TCP listener's port number cannot be bound, port 0 lets the system choose one. The
    // two ports then differ, which is why the real address is read back below.
    if (!Transport_Bind(udt, &bind, 0)) {
      Alert_Post(kAlertError, kAlertLevelNormal, "Unable to UDT bind for listen (%d.%d.%d.%d:%d) [%s] - final", a[0],
                 a[1], a[2], a[3], 0, Transport_GetLastErrorText(udt));
      return Manager_FailUdt(manager);
    }
  }
  if (!Transport_Listen(udt)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to UDT listen on (%d.%d.%d.%d:%d)", a[0], a[1], a[2], a[3],
               static_cast<int32_t>(port));
    return Manager_FailUdt(manager);
  }
  if (!Transport_SetBlocking(udt, 0)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to set UDT listening port to non-blocking");
    return Manager_FailUdt(manager);
  }
  IPv4Address bound = {};
  uint32_t boundPort = 0;
  Transport_GetLocalAddress(udt, &bound, &boundPort);
  Manager_PostListening("UDT", bound, boundPort);
  echandle handle = 0;
  SocketStruct *channel = nullptr;
  // Once hole punching has the channel socket, code that closes this listener must first give it a
  // null socket, or it would be left holding a closed one.
  if (Transport_GetUDTSocket(udt, &handle) && UDTSocket_GetChannelSocket(handle, &channel)) {
    HolePunch_SetSocket(manager->HolePunch, channel);
  }
  // Manager_AcceptAll skips UDT until this set has the UDT type. Manager_DropListeners reopens the
  // set, so the type is given again after a restart.
  if (manager->AcceptUdt->Type != kTransportUDT) TransportSelect_SetType(manager->AcceptUdt, kTransportUDT);
  return 1;
}

static int Manager_TryTcpBind(TransportStruct *tcp, const IPv4Address &bind, const IPv4Address &shown, uint32_t port,
                              int attempt) {
  if (Transport_Bind(tcp, &bind, port)) return 1;
  const uint8_t *a = shown.Bytes;
  if (attempt == 0) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to TCP bind for listen (%d.%d.%d.%d:%d) [%s]", a[0], a[1], a[2],
               a[3], static_cast<int32_t>(port), Transport_GetLastErrorText(tcp));
  } else {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to TCP bind for listen (%d.%d.%d.%d:%d) [%s] - attempt %d", a[0],
               a[1], a[2], a[3], static_cast<int32_t>(port), Transport_GetLastErrorText(tcp), attempt);
  }
  return 0;
}

static int Manager_FailTcp(ManagerStruct *manager) {
  Manager_CloseListener(manager->TcpListener);
  Manager_SetLocalPort(manager, 0);
  return 0;
}

int Manager_Listen(ManagerStruct *manager) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  HolePunch_SetSocket(manager->HolePunch, nullptr);
  Manager_CloseListener(manager->TcpListener);
  Manager_CloseListener(manager->UdtListener);
  // The settings are read once: the copy taken on success is what was listened on, so a
  // change made meanwhile by another thread still makes the next pass listen again.
  uint32_t addressWord = manager->ListenAddress;
  uint32_t port = manager->ListenPort;
  IPv4Address bind, shown;
  Manager_BindAddress(addressWord, &bind, &shown);
  const uint8_t *a = shown.Bytes;
  TransportStruct *tcp = manager->TcpListener;
  Transport_SetType(tcp, kTransportNormal);
  if (!Transport_OpenSocket(tcp, 1)) return Manager_FailTcp(manager);
  Transport_SetBacklog(tcp, kListenBacklog);
  Transport_SetReuseAddress(tcp, 1);
  int bound = 0;
  // A configured port gets one try. A setting of 0 gets up to three random ports from the
  // manager's range. If those fail, the bind to port 0 below takes whatever port the system
  // offers.
  if (port != 0) {
    bound = Manager_TryTcpBind(tcp, bind, shown, port, 0);
  } else {
    for (int attempt = 1; attempt <= kRandomPortAttempts && !bound; attempt++) {
      uint32_t random = 0;
      Manager_PickRandomPort(manager, &random);
      bound = Manager_TryTcpBind(tcp, bind, shown, random, attempt);
    }
  }
  if (!bound && !Transport_Bind(tcp, &bind, 0)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to TCP bind for listen (%d.%d.%d.%d:%d) [%s] - final", a[0], a[1],
               a[2], a[3], 0, Transport_GetLastErrorText(tcp));
    return Manager_FailTcp(manager);
  }
  if (!Transport_Listen(tcp)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to TCP listen on (%d.%d.%d.%d:%d)", a[0], a[1], a[2], a[3],
               static_cast<int32_t>(port));
    return Manager_FailTcp(manager);
  }
  if (!Transport_SetBlocking(tcp, 0)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to set TCP listening port to non-blocking");
    return Manager_FailTcp(manager);
  }
  IPv4Address local = {};
  uint32_t localPort = 0;
  Transport_GetLocalAddress(tcp, &local, &localPort);
  Manager_PostListening("TCP", local, localPort);
  // The real port replaces the setting only if the setting is still the one read above. A setting
  // of 0 bound to 5000 becomes 5000, and Manager_ListenChanged is satisfied. If another thread has
  // stored 6000 meanwhile, 6000 stays, differs from ListenedPort and makes the next pass listen
  // again.
  manager->ListenPort.compare_exchange_strong(port, localPort);
  manager->ListenedAddress = addressWord;
  manager->ListenedPort = localPort;
  manager->Listened = 1;
  Manager_SetLocalPort(manager, localPort);
  // A UDT listener that cannot bind leaves the TCP listener working; the pass retries it.
  Manager_ListenUdt(manager, localPort);
  return 1;
}

// ---- accepting ------------------------------------------------------------------------------

static int Manager_HasMembers(ManagerStruct *manager) {
  Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
  int any = manager->MemberCount > 0;
  Mutex_Unlock(manager->MemberMutex, CORE_SITE);
  return any;
}

// The result tells Manager_AcceptAll whether the poll counts towards its queue figure: 1 for a
// connection kept or turned away by a limit, 0 when none was taken or a later test refused it.
// Each refusal destroys the transport directly, as no BitPeerStruct owns it yet.
int Manager_Accept(ManagerStruct *manager, TransportStruct *listener) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  CORE_CHECK_POINTER(listener);
  TransportStruct *accepted = nullptr;
  if (!Transport_Accept(listener, &accepted) || accepted == nullptr) return 0;
  // Any host could hold thousands of silent sockets open; descriptors are shared with files.
  if (manager->PendingCount >= kManagerPendingLimit) {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Incoming Handshake connects limit hit (%d > %d)",
               manager->PendingCount, kManagerPendingLimit);
    Transport_Destroy(&accepted);
    return 1;
  }
  int32_t limit = manager->IncomingHandshakeLimit;
  int32_t handshakes = 0;
  Manager_GetHandshakeCount(manager, &handshakes);
  // A limit of 0 or less switches this test off. The comparison is strict: with a limit of 20, a
  // count of 20 passes and 21 is refused.
  if (limit > 0 && handshakes > limit) {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Incoming Handshake connects limit hit (%d > %d)", handshakes, limit);
    Transport_Destroy(&accepted);
    return 1;
  }
  IPv4Address remote = {};
  uint32_t remotePort = 0;
  Transport_GetRemoteAddress(accepted, &remote, &remotePort);
  char typeName[16];
  Transport_GetTypeName(accepted, typeName, sizeof(typeName));
  const uint8_t *a = remote.Bytes;
  uint32_t handle = Handle32(accepted);
  Alert_Post(kAlertInformation, kAlertLevelNormal, "%.8X: Accept [%d.%d.%d.%d:%d/%s]", handle, a[0], a[1], a[2], a[3],
             static_cast<int32_t>(remotePort), static_cast<const char *>(typeName));
  if (!IPFilter_Check(manager->IPFilter, remote.Bytes, static_cast<int>(remotePort))) {
    Alert_Post(kAlertInformation, kAlertLevelNormal, "%.8X: Socket filtered by IP rule", handle);
    Transport_Destroy(&accepted);
    return 0;
  }
  if (!Manager_HasMembers(manager)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "%.8X: No base object set", handle);
    Transport_Destroy(&accepted);
    return 0;
  }
  // This one thread serves all of the manager's downloads, so a blocking read on a silent peer
  // would stall them together.
  if (!Transport_SetBlocking(accepted, 0)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "%.8X: Unable to set blocking", handle);
    Transport_Destroy(&accepted);
    return 0;
  }
  BitPeerStruct *peer = nullptr;
  BitPeer_Open(&peer);
  BitPeer_SetVerbose(peer, 1);
  // From here the BitPeerStruct owns the transport, so it is closed through Manager_ClosePending
  // and no longer destroyed directly.
  BitPeer_SetTransport(peer, accepted);
  BitPeer_SetState(peer, kBitPeerContact);
  auto *entry = static_cast<PendingPeerStruct *>(Pool_Alloc(manager->PendingPool, sizeof(PendingPeerStruct), CORE_SITE));
  entry->Peer = peer;
  entry->Transport = accepted;
  entry->AcceptTime = Time_GetSeconds();
  // New entries go in at the head. The order has no weight, since each pass looks at the whole
  // list, but PendingCount must change with the list or the limit above drifts.
  entry->Next = manager->Pending;
  manager->Pending = entry;
  manager->PendingCount++;
  return 1;
}

// Closes the entry's transport and frees its connection (which owns the transport).
static void Manager_ClosePending(PendingPeerStruct *entry) {
  if (entry->Transport != nullptr && Transport_IsOpen(entry->Transport)) Transport_Close(entry->Transport);
  // This frees the transport as well, so the entry's own pointer is stale from here and is
  // cleared.
  BitPeer_Close(&entry->Peer);
  entry->Transport = nullptr;
}

static void Manager_InheritPeer(ManagerStruct *manager, PendingPeerStruct *entry, ManagerMemberStruct *member,
                                int *handedOver) {
  BaseStruct *base = nullptr;
  Manager_GetMemberBase(manager, member, &base);
  BitBaseStruct *set = nullptr;
  ContentStruct *content = nullptr;
  Base_GetBitBase(base, &set);
  Base_GetContent(base, &content);
  uint8_t hash[kContentHashSize] = {};
  Content_GetInfoHash(content, hash, sizeof(hash));
  char address[kAddressTextSize] = {};
  // The address, flow name and label are taken before the hand-over, because an accepted peer
  // belongs to the set afterwards and the log lines still need them.
  Transport_GetRemoteAddressString(entry->Transport, address, sizeof(address));
  char flow[kBitPeerTextSize] = {};
  BitPeer_GetFlowName(entry->Peer, flow, sizeof(flow));
  uint32_t handle = Handle32(entry->Transport);
  *handedOver = set != nullptr && BitBase_AcceptPeer(set, hash, entry->Peer);
  if (*handedOver) {
    Base_Log(base, "Inheriting peer [%s] [%.8X] [%s]", static_cast<const char *>(address), handle,
             static_cast<const char *>(flow));
  } else {
    Base_Log(base, "Unable to inherit peer [%s] [%.8X] [%s]", static_cast<const char *>(address), handle,
             static_cast<const char *>(flow));
  }
}

int Manager_ProcessPendingPeers(ManagerStruct *manager) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  double now = Time_GetSeconds();
  // link points at the pointer that leads to the current entry, either the list head or the Next
  // of the entry before. Removal is then one store for both, and link stays put after it, already
  // naming the following entry.
  PendingPeerStruct **link = &manager->Pending;
  while (*link != nullptr) {
    PendingPeerStruct *entry = *link;
    ManagerMemberStruct *member = nullptr;
    // There are three outcomes: 0 means the connection is to be closed, 1 with a member means its
    // download is known, and 1 without a member means it is still waiting and may do so until
    // kManagerPendingTimeout.
    int identified = BitPeer_Identify(entry->Peer, manager, &member);
    int drop = 0;
    int close = 0;
    if (!identified) {
      char address[kAddressTextSize] = {};
      Transport_GetRemoteAddressString(entry->Transport, address, sizeof(address));
      Alert_Post(kAlertInformation, kAlertLevelNormal, "%.8X: Tagged to close/remove [%s]", Handle32(entry->Transport),
                 static_cast<const char *>(address));
      drop = close = 1;
    } else if (member != nullptr) {
      int handedOver = 0;
      Manager_InheritPeer(manager, entry, member, &handedOver);
      Manager_ReleaseMember(manager, &member);
      drop = 1;
      // The entry leaves the list either way, but only a refused peer is closed; closing an
      // accepted one would pull it from under its new owner.
      close = !handedOver;
    } else if (now - entry->AcceptTime >= kManagerPendingTimeout) {
      drop = close = 1;
    }
    if (!drop) {
      link = &entry->Next;
      continue;
    }
    if (close) Manager_ClosePending(entry);
    *link = entry->Next;
    manager->PendingCount--;
    Pool_Free(manager->PendingPool, &entry, sizeof(PendingPeerStruct), CORE_SITE);
  }
  return 1;
}

static void Manager_CloseAllPending(ManagerStruct *manager) {
  while (manager->Pending != nullptr) {
    PendingPeerStruct *entry = manager->Pending;
    manager->Pending = entry->Next;
    Manager_ClosePending(entry);
    Pool_Free(manager->PendingPool, &entry, sizeof(PendingPeerStruct), CORE_SITE);
  }
  manager->PendingCount = 0;
}

// Up to accept polls + 1 zero-timeout polls of both listeners; stops at the first poll that
// finds neither readable.
static void Manager_AcceptAll(ManagerStruct *manager) {
  TransportStruct *tcp = manager->TcpListener;
  TransportStruct *udt = manager->UdtListener;
  // AcceptPolls of 4 gives up to 5 polls, hence at most 5 TCP and 5 UDT connections a pass, which
  // keeps a flood of arrivals from holding up the downloads' ticks.
  int polls = manager->AcceptPolls + 1;
  int accepting = 0;
  int32_t cancel = 0;
  for (int poll = 0; poll < polls; poll++) {
    int tcpReady = 0;
    int udtReady = 0;
    uint32_t ready = 0;
    if (Manager_ListenerOpen(tcp)) {
      TransportSelect_Clear(manager->AcceptTcp);
      TransportSelect_Add(manager->AcceptTcp, tcp);
      tcpReady = Transport_Wait(manager->AcceptTcp, nullptr, nullptr, &cancel, 0, &ready) && ready > 0 &&
                 TransportSelect_IsSet(manager->AcceptTcp, tcp);
    }
    if (Manager_ListenerOpen(udt) && manager->AcceptUdt->Type == kTransportUDT) {
      TransportSelect_Clear(manager->AcceptUdt);
      TransportSelect_Add(manager->AcceptUdt, udt);
      ready = 0;
      udtReady = Transport_Wait(manager->AcceptUdt, nullptr, nullptr, &cancel, 0, &ready) && ready > 0 &&
                 TransportSelect_IsSet(manager->AcceptUdt, udt);
    }
    if (!tcpReady && !udtReady) break;
    int any = 0;
    if (tcpReady) any |= Manager_Accept(manager, tcp);
    if (udtReady) any |= Manager_Accept(manager, udt);
    // This counts polls and not connections: a poll that takes both a TCP and a UDT connection
    // adds one.
    if (any) accepting++;
  }
  if (accepting > 1) Alert_Post(kAlertError, kAlertLevelNormal, "Accept queue size of (%d)", accepting);
}

// ---- the downloads' ticks -------------------------------------------------------------------

int Manager_PrintStatistics(ManagerStruct *manager) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  uint64_t in = 0, out = 0;
  double down[3] = {}, up[3] = {};
  int active = 0;
  ManagerMemberStruct *member = nullptr;
  for (int more = Manager_FirstMember(manager, &member); more; more = Manager_NextMember(manager, member, &member)) {
    BaseStruct *base = member->Base;
    uint32_t on = 0;
    Base_IsActive(base, &on);
    if (!on) continue;
    active = 1;
    uint64_t i = 0, o = 0;
    Base_CountConnections(base, &i, &o);
    in += i;
    out += o;
    double r[3], w[3];
    Base_GetReadRates(base, &r[0], &r[1], &r[2]);
    Base_GetWriteRates(base, &w[0], &w[1], &w[2]);
    // Each column is summed on its own, so the Max shown is the sum of the downloads' separate
    // maxima, which need not have occurred at the same moment.
    for (int k = 0; k < 3; k++) {
      down[k] += r[k];
      up[k] += w[k];
    }
    Base_PrintStatus(base);
  }
  if (!active) return 1;
  // The fraction is cut off, so 2047 bytes print as 1. Dividing as a 64-bit value first lets a
  // rate too large for 32 bits still print in kilobytes.
  auto kilo = [](double rate) { return static_cast<int32_t>(static_cast<int64_t>(rate) / 1024); };
  Core_Print("Active connections [In: %I64d] [Out: %I64d]\n", static_cast<int64_t>(in), static_cast<int64_t>(out));
  Core_Print("Bandwidth Incoming [Cur: %d] [Avg: %d] [Max: %d]\n", kilo(down[0]), kilo(down[1]), kilo(down[2]));
  Core_Print("Bandwidth Outgoing [Cur: %d] [Avg: %d] [Max: %d]\n", kilo(up[0]), kilo(up[1]), kilo(up[2]));
  return 1;
}

int Manager_ProcessMembers(ManagerStruct *manager, int32_t *busy, int printStatistics) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  CORE_CHECK_POINTER(busy);
  *busy = 0;
  if (printStatistics) Manager_PrintStatistics(manager);
  int metClosing = 0;
  // Closing slots are ticked too, so their trackers can finish; the reference keeps each slot
  // alive while the mutex is released.
  Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
  ManagerMemberStruct *slot = manager->FirstMember;
  while (slot != nullptr) {
    slot->References++;
    metClosing |= slot->Closing;
    Mutex_Unlock(manager->MemberMutex, CORE_SITE);
    BaseStruct *base = slot->Base;
    TrackerStruct *tracker = nullptr;
    Base_GetTracker(base, &tracker);
    // The state is read before Tracker_Process runs, so a tracker that finishes in this pass still
    // counts as busy and Manager_Stop makes one more pass for it.
    uint32_t announcing = 0;
    if (tracker != nullptr) Tracker_IsActive(tracker, &announcing);
    if (announcing) (*busy)++;
    Base_Process(base);
    if (tracker != nullptr) Tracker_Process(tracker);
    HolePunch_Process(manager->HolePunch, base);
    Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
    // The reference is dropped and Next is read under one hold of the mutex; with a gap between
    // them the slot could be purged and Next read from freed memory.
    slot->References--;
    if (slot->References < 0) CORE_FAIL("Instance corruption (%d)\n", slot->References);
    slot = slot->Next;
  }
  Mutex_Unlock(manager->MemberMutex, CORE_SITE);
  // Purging waits until the walk is over and the mutex is free, so that this call does not remove
  // a slot under the loop.
  if (metClosing) Manager_PurgeMembers(manager, 0);
  return 1;
}

// ---- the traffic wait list ------------------------------------------------------------------

static int Manager_AddTraffic(ManagerStruct *manager, BitPeerStruct *peer, TransportStruct *transport, int64_t bytes,
                              uint32_t wantsWrite) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  LinkedListStruct *list = &manager->TrafficList;
  // The list runs from most bytes to fewest, so the last entry is the smallest. When the list is
  // full and that entry holds 100, a newcomer with 99 is refused with 0, while one with 100 takes
  // its place.
  if (list->Count >= kManagerTrafficLimit) {
    TrafficPeerStruct *last = Linked_Last(TrafficPeerStruct, list);
    if (bytes < last->Bytes) return 0;
    Linked_Remove(TrafficPeerStruct, list, last);
    Pool_Free(manager->TrafficPool, &last, sizeof(TrafficPeerStruct), CORE_SITE);
  }
  auto *entry =
      static_cast<TrafficPeerStruct *>(Pool_Alloc(manager->TrafficPool, sizeof(TrafficPeerStruct), CORE_SITE));
  entry->Peer = peer;
  entry->Transport = transport;
  entry->Bytes = bytes;
  entry->WantsWrite = wantsWrite;
  entry->Next = entry->Previous = nullptr;
  // Equal entries keep their order of arrival: 300 added to 500, 300, 100 goes in before the 100.
  TrafficPeerStruct *at = Linked_First(TrafficPeerStruct, list);
  while (at != nullptr && at->Bytes >= bytes) at = at->Next;
  if (at != nullptr) {
    Linked_InsertBefore(TrafficPeerStruct, list, at, entry);
  } else {
    Linked_AddTail(TrafficPeerStruct, list, entry);
  }
  return 1;
}

int Manager_AddTrafficPeer(ManagerStruct *manager, BitPeerStruct *peer, int64_t bytes, uint32_t wantsWrite) {
  CORE_CHECK_POINTER(peer);
  // An entry carries either a peer or a transport, never both; Manager_WaitTraffic asks a peer for
  // its transport only when it builds the sets.
  return Manager_AddTraffic(manager, peer, nullptr, bytes, wantsWrite);
}

int Manager_AddTrafficTransport(ManagerStruct *manager, TransportStruct *transport, int64_t bytes, uint32_t wantsWrite) {
  CORE_CHECK_POINTER(transport);
  return Manager_AddTraffic(manager, nullptr, transport, bytes, wantsWrite);
}

int Manager_WaitTraffic(ManagerStruct *manager) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  TransportSelect_Clear(manager->TrafficRead);
  TransportSelect_Clear(manager->TrafficWrite);
  int reads = 0;
  int writes = 0;
  for (TrafficPeerStruct *e = Linked_First(TrafficPeerStruct, &manager->TrafficList); e != nullptr; e = e->Next) {
    TransportStruct *transport = e->Transport;
    if (e->Peer != nullptr) BitPeer_GetTransport(e->Peer, &transport);
    // The wait sets are TCP sets: a connection over UDT takes no part.
    if (transport == nullptr || transport->Type != kTransportNormal || !Transport_IsOpen(transport)) continue;
    TransportSelect_Add(manager->TrafficRead, transport);
    reads++;
    if (e->WantsWrite) {
      TransportSelect_Add(manager->TrafficWrite, transport);
      writes++;
    }
  }
  // The wait can end early when a connection becomes ready. With nothing to wait on, the sleep
  // holds the pass to about the same millisecond, or the thread would spin.
  if (reads > 0) {
    uint32_t ready = 0;
    int32_t cancel = 0;
    Transport_Wait(manager->TrafficRead, writes > 0 ? manager->TrafficWrite : nullptr, nullptr, &cancel, 1, &ready);
  } else {
    Platform_Sleep(1);
  }
  // The list is emptied on each pass, so its bare pointers are not carried into the next one,
  // where the peers may be gone.
  return Manager_ClearTrafficPeers(manager);
}

int Manager_ClearTrafficPeers(ManagerStruct *manager) {
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  while (manager->TrafficList.Count > 0) {
    TrafficPeerStruct *e = Linked_First(TrafficPeerStruct, &manager->TrafficList);
    Linked_Remove(TrafficPeerStruct, &manager->TrafficList, e);
    Pool_Free(manager->TrafficPool, &e, sizeof(TrafficPeerStruct), CORE_SITE);
  }
  return 1;
}

// ---- the thread -----------------------------------------------------------------------------

static int Manager_ListenChanged(ManagerStruct *manager) {
  return !manager->Listened || manager->ListenedAddress != manager->ListenAddress ||
         manager->ListenedPort != manager->ListenPort;
}

static void Manager_OnePass(ManagerStruct *manager, double *lastStatistics) {
  double now = Time_GetSeconds();
  WebServer_Process(manager->WebServer);
  DHT_Process(manager->DHT);
  if (Manager_ListenChanged(manager)) {
    // An address that is not on this host fails every time: once a second, not every pass.
    if (now >= manager->ListenRetryTime && !Manager_Listen(manager)) {
      Alert_Post(kAlertError, kAlertLevelNormal, "Listen initialization failed");
      manager->ListenRetryTime = now + kListenRetrySeconds;
    }
  } else if (!Manager_ListenerOpen(manager->UdtListener) && now >= manager->UdtRetryTime) {
    Manager_ListenUdt(manager, manager->ListenedPort);
  }
  Manager_AcceptAll(manager);
  // Accepting comes first, so a connection taken in this pass gets its first look at once.
  Manager_ProcessPendingPeers(manager);
  int32_t connects = 0;
  Manager_CountActiveConnects(manager, &connects);
  Manager_SetActiveConnects(manager, connects);
  TrafficShape_Process(manager->TrafficShaper);
  int32_t busy = 0;
  int print = now - *lastStatistics > manager->StatisticsInterval;
  Manager_ProcessMembers(manager, &busy, print);
  if (print) *lastStatistics = now;
  Manager_WaitTraffic(manager);
}

// Gives back the listeners' sockets: the UDT library may be stopped once the thread has ended.
static void Manager_DropListeners(ManagerStruct *manager) {
  HolePunch_SetSocket(manager->HolePunch, nullptr);
  Manager_CloseListener(manager->TcpListener);
  Manager_CloseListener(manager->UdtListener);
  Transport_Destroy(&manager->TcpListener);
  Transport_Destroy(&manager->UdtListener);
  // New transports take the old ones' place, because the rest of the file uses both pointers
  // without a null test. With Listened and the retry time reset, the next start listens on its
  // first pass.
  Transport_Create(&manager->TcpListener);
  Transport_Create(&manager->UdtListener);
  TransportSelect_Close(&manager->AcceptUdt);
  TransportSelect_Open(&manager->AcceptUdt);
  manager->Listened = 0;
  manager->ListenRetryTime = 0.0;
  Manager_SetLocalPort(manager, 0);
}

static void Manager_Stop(ManagerStruct *manager, double lastStatistics) {
  // The listeners are closed first, so no new connection is taken while the downloads are being
  // switched off.
  HolePunch_SetSocket(manager->HolePunch, nullptr);
  Manager_CloseListener(manager->TcpListener);
  Manager_CloseListener(manager->UdtListener);
  Manager_CloseAllPending(manager);
  ManagerMemberStruct *member = nullptr;
  for (int more = Manager_FirstMember(manager, &member); more; more = Manager_NextMember(manager, member, &member)) {
    EventStruct *abort = nullptr;
    Base_GetAbortEvent(member->Base, &abort);
    Event_Set(abort, 1);
    uint32_t on = 0;
    Base_IsActive(member->Base, &on);
    if (on) Base_SetActive(member->Base, 0);
  }
  // At least one pass: the peer sets close their connections on the pass after a switch-off.
  int32_t busy = 0;
  // busy counts the trackers still announcing, so the loop runs until they are done, while
  // Manager_SetActive waits up to 120 seconds for the thread to end.
  do {
    Platform_Sleep(1);
    double now = Time_GetSeconds();
    int print = now - lastStatistics > 1.0;
    Manager_ProcessMembers(manager, &busy, print);
    if (print) lastStatistics = now;
  } while (busy > 0);
  Manager_PurgeMembers(manager, 1);
  Manager_DropListeners(manager);
}

uint32_t Manager_Thread(void *parameter) {
  auto *manager = static_cast<ManagerStruct *>(parameter);
  CORE_ASSERT(Manager_IsValid(manager), "A manager");
  Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
  int32_t members = manager->MemberCount;
  Mutex_Unlock(manager->MemberMutex, CORE_SITE);
  Alert_Post(kAlertInformation, kAlertLevelNormal, "Initializing manager (%d)", members);
  double lastStatistics = Time_GetSeconds();
  for (;;) {
    int stop = 0;
    // The zero timeout makes this a check and not a wait. A failed wait ends the loop just as a
    // stop request does.
    if (!Event_Wait(manager->StopEvent, &stop, 0, CORE_SITE) || stop) break;
    Manager_OnePass(manager, &lastStatistics);
  }
  Manager_Stop(manager, lastStatistics);
  return 0;
}

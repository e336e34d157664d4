// The UDT library: reliable, ordered byte streams over UDP (UDT version 4 with this
// program's 7-word handshake). Sockets, their multiplexers (one UDP port, one worker thread),
// the protocol engine, select sets, statistics and the "UDT" row of the transport interface.
// Every operation below takes the handles of that row; results are 1/0 with the thread's
// last UDT error (Winsock numbering) telling why.
#pragma once
#include <cstdint>

#include "net/sockets.h"
#include "net/transport.h"
#include "runtime/core.h"

struct UDTSocketStruct;
struct UDTMuxStruct;
struct PacketStruct;
struct ChannelStruct;
struct ReqQueueStruct;
struct HashStruct;
struct SendBufferStruct;
struct RecvBufferStruct;
struct LossListStruct;
struct AckWindowStruct;
struct PktTimeWindowStruct;
struct CongestionControlStruct;
struct CondVarStruct;
struct UDTMutexStruct;

// Socket states.
enum UDTState : uint32_t {
  kUDTCreated = 1,
  kUDTOpened = 2,
  kUDTBound = 3,
  kUDTListening = 4,
  kUDTConnecting = 5,
  kUDTConnectFailed = 6,
  kUDTConnected = 7,
  kUDTClosing = 8,
  kUDTBroken = 9,
  kUDTClosedByPeer = 10,
};

enum UDTTimerType : int32_t { kUDTTimerSnd = 0, kUDTTimerAck = 1, kUDTTimerNak = 2, kUDTTimerExp = 3 };

struct UDTTimerStruct {
  UDTTimerStruct *Prev;
  UDTTimerStruct *Next;
  uint32_t Linked;
  int32_t Type;
  UDTSocketStruct *Socket;
  double Due;
};

// One direction of the byte statistics: the rate block of the socket layer.
using UDTRateBlock = SocketRateBlock;

struct UDTSocketStruct {
  const char *ClassCheck;
  int32_t SocketId;
  int32_t PeerSocketId;
  HostEntryStruct PeerAddress;
  uint32_t Incoming;
  uint32_t State;
  int32_t MSS;
  int32_t PayloadSize;
  uint32_t Blocking;
  int32_t FlightFlagSize;
  int32_t SendBufferLimit;
  int32_t RecvBufferSize;
  int32_t Linger;
  int32_t WriteTimeout;
  int32_t ReadTimeout;
  uint32_t ReuseAddress;
  int32_t Backlog;
  CongestionControlStruct *Congestion;
  int32_t BandwidthEstimate;
  double Rtt;
  double RttVariance;
  UDTMuxStruct *Mux;
  HashStruct *AcceptTable;
  double ConnectStart;
  double ConnectTimeout;
  double ConnectRetry;
  int32_t ConnectError;
  PacketStruct *Handshake;
  // sender
  SendBufferStruct *SendBuffer;
  LossListStruct *SendLoss;
  int32_t FlowWindow;
  int32_t SndLastAck;
  int32_t SndLastDataAck;
  int32_t SndCurrSeqNo;
  int32_t ISN;
  PacketStruct *Control;
  // receiver
  RecvBufferStruct *RecvBuffer;
  LossListStruct *RecvLoss;
  AckWindowStruct *AckWindow;
  PktTimeWindowStruct *ArrivalWindow;
  int32_t RcvLastAck;
  double LastAckTime;
  int32_t RcvLastAckAck;
  int32_t AckSeqNo;
  int32_t RcvCurrSeqNo;
  UDTMutexStruct *Mutex;
  CondVarStruct *ConditionA;  // writers and connectors
  CondVarStruct *ConditionB;  // readers, accepters and a lingering Close
  UDTTimerStruct Timers[4];
  int32_t LightAckCount;
  int32_t ExpCount;
  double LastResponseTime;
  double StatisticsStart;
  UDTRateBlock ReadStats;
  UDTRateBlock WriteStats;
};

constexpr int kUDTSelectSize = 100;

struct UDTSelectMember {
  uint32_t Ready;
  echandle Socket;
};

struct UDTSelectStruct {
  const char *ClassCheck;
  int32_t Count;
  UDTSelectMember Members[kUDTSelectSize];
};

// ---- library --------------------------------------------------------------------------------

// Starts the library once (a second call is fatal): the socket layer, the per-thread last
// error and the "UDT" row of the transport interface. Always 1.
int UDTSocket_Init();
// Ends the library: unregisters the row and frees what Init made. Every socket must have been
// destroyed first (fatal otherwise); a socket handle used after it is fatal. Always 1.
int UDTSocket_Remove();
// The channel's UDP socket of a bound or listening socket (engine datagrams from the UDT port).
int UDTSocket_GetChannelSocket(echandle socket, SocketStruct **udpSocket);
// Sets the calling thread's last UDT result code. The last error is per thread: a failure on one
// thread never changes what another reads.
void UDTSocket_SetLastError(int32_t code);

// ---- select sets (slots 0-8) ----------------------------------------------------------------

int UDTSelect_GetMaxSize(echandle set, uint32_t *capacity);
int UDTSelect_Copy(echandle destination, echandle source);
int UDTSelect_Clear(echandle set);
int UDTSelect_Add(echandle set, echandle socket);
// Takes the socket out of the set, keeping the order of the others; 0 when it was not in it.
int UDTSelect_Remove(echandle set, echandle socket);
int UDTSelect_IsSet(echandle set, echandle socket);
// No except set; the cancel flag is never read; ms < 0 (as uint32 0xFFFFFFFF) runs one round.
int UDTSocket_Wait(echandle readSet, echandle writeSet, echandle exceptSet, int32_t *cancel, uint32_t ms,
                   uint32_t *ready);
int UDTSelect_Create(echandle *set);
int UDTSelect_Destroy(echandle *set);

// ---- sockets (slots 9-33, 43-47) ------------------------------------------------------------

int UDTSocket_Open(echandle socket, uint32_t protocol);
int UDTSocket_IsOpen(echandle socket);
int UDTSocket_IsIncoming(echandle socket);
int UDTSocket_Bind(echandle socket, const IPv4Address *address, uint32_t port);
// Binds an opened socket first. Blocking: waits for the answer, 1 connected or 0 with the
// reason (10061 refused, 10060 no answer). Non-blocking: 1 with the last error 10035 while the
// handshake is under way; the state tells when it is done (a failure leaves it bound again).
int UDTSocket_Connect(echandle socket, const IPv4Address *address, uint32_t port);
int UDTSocket_Listen(echandle socket);
// 1 with the oldest waiting connection (the caller destroys it); a non-blocking listener
// with none waiting gives 1 with a null handle and the last error 10035.
int UDTSocket_Accept(echandle listener, echandle *newSocket);
// Ends what the socket does (lingering up to its linger time for unsent data, telling the
// peer) and leaves the record in the created state: it may be opened again, and Destroy must
// still free it. A listener's waiting connections are destroyed with it. 0 (10022) when the
// socket is already closing or closed by the peer.
int UDTSocket_Close(echandle socket);
// Takes what fits in the send buffer (and the rate limit): 1 with written > 0; 1 with written 0
// and the last error 10035 when nothing fits and the socket does not block; 0 (10057) unless
// connected. A length of 0 is 1 with nothing written.
int UDTSocket_Write(echandle socket, const uint8_t *data, uint32_t length, uint32_t *written);
// 1 with read > 0 bytes. A read of 0 bytes with result 1 is no end of stream: nothing was
// there yet (last error 10035, non-blocking or timed out) or size was 0. The end is result 0
// with 10057, once the bytes that arrived before the peer closed have been read.
int UDTSocket_Read(echandle socket, uint8_t *buffer, uint32_t size, uint32_t *read);
int UDTSocket_GetPeerAddress(echandle socket, IPv4Address *address, uint32_t *port);
int UDTSocket_GetLocalAddress(echandle socket, IPv4Address *address, uint32_t *port);
int UDTSocket_GetRemoteAddress(echandle socket, IPv4Address *address, uint32_t *port);
int UDTSocket_GetRemoteAddressString(echandle socket, char *text, uint32_t size);
int UDTSocket_SetBlocking(echandle socket, uint32_t blocking);
int UDTSocket_SetReuseAddress(echandle socket, uint32_t on);
int UDTSocket_SetLinger(echandle socket, uint32_t on, uint32_t seconds);
int UDTSocket_SetBacklog(echandle socket, uint32_t backlog);
int UDTSocket_SetSendBufferSize(echandle socket, uint32_t bytes);
int UDTSocket_SetRecvBufferSize(echandle socket, uint32_t bytes);
int UDTSocket_SetTimeouts(echandle socket, int32_t readMs, int32_t connectMs, int32_t acceptMs);
int UDTSocket_GetBacklog(echandle socket, uint32_t *backlog);
int UDTSocket_GetSendBufferSize(echandle socket, uint32_t *bytes);
int UDTSocket_GetRecvBufferSize(echandle socket, uint32_t *bytes);
int UDTSocket_GetTimeouts(echandle socket, int32_t *readMs, int32_t *connectMs, int32_t *acceptMs);

// ---- statistics and rate limits (slots 34-42) -----------------------------------------------

int UDTSocket_ResetStatistics(echandle socket);
int UDTSocket_GetTotals(echandle socket, uint64_t *read, uint64_t *written);
int UDTSocket_GetAverageRates(echandle socket, double *read, double *written);
int UDTSocket_GetPeakRates(echandle socket, double *read, double *written);
int UDTSocket_GetCurrentRates(echandle socket, double *read, double *written);
int UDTSocket_GetRateLimits(echandle socket, uint32_t *read, uint32_t *write);
int UDTSocket_SetRateLimits(echandle socket, uint32_t read, uint32_t write);
int UDTSocket_GetRecvLimitWait(echandle socket, uint32_t *ms);
int UDTSocket_GetSendLimitWait(echandle socket, uint32_t *ms);

// ---- errors and records ---------------------------------------------------------------------

// The calling thread's last result code (0 success); the handle is not used.
int32_t UDTSocket_GetLastError(echandle socket);
const char *UDTSocket_ErrorText(int32_t code);
const char *UDTSocket_GetLastErrorText(echandle socket);
// A record in the created state; Open makes it usable.
int UDTSocket_Create(echandle *socket);
// Closes the socket when it is not closed yet, frees the record and clears the handle.
int UDTSocket_Destroy(echandle *socket);

// ---- for tests ------------------------------------------------------------------------------

// Reference count of the socket's multiplexer (0 without one).
int UDTSocket_GetMuxReferences(echandle socket);
uint32_t UDTSocket_GetState(echandle socket);
// Binds an opened socket (state 2) to a multiplexer of its own without a worker thread, whose
// UDP socket is bound to the address or, with a null address, stays closed so that nothing
// goes out. Requests the callers await run at once; everything else waits for a round.
int UDTSocket_BindDetached(echandle socket, const IPv4Address *address, uint32_t port);
// One worker round of the socket's detached multiplexer: one queued request, at most one due
// timer, then the datagram (null: none) as if received from that address. 0 when the socket
// has no detached multiplexer.
int UDTSocket_RunDetachedRound(echandle socket, const uint8_t *datagram, uint32_t length, const IPv4Address *fromAddress,
                               uint32_t fromPort);

// ---- inside the library ---------------------------------------------------------------------
// What the library's own files (udt.cpp, udt_mux.cpp, udt_engine.cpp, udt_select.cpp,
// udt_stats.cpp) share; no caller outside the library uses any of it.

struct SemaphoreStruct;
struct TlsStruct;

inline constexpr char kUDTSocketTag[] = "UDTSocketStruct";
inline constexpr char kUDTSelectTag[] = "UDTSelectStruct";

// Success; failures are the Winsock codes of platform/wsaerror.h.
constexpr int32_t kUDTOk = 0;

constexpr int32_t kUDTVersion = 4;
constexpr int32_t kUDTStream = 1;
constexpr int32_t kUDTRequestConnect = 1;
constexpr int32_t kUDTAnswerAccepted = -1;
constexpr int32_t kUDTAnswerRejected = 1002;
constexpr int32_t kUDTHeaderOverhead = 44;    // 20 IP, 8 UDP and 16 UDT header bytes
constexpr int32_t kUDTSmallestMSS = 45;       // below this no payload byte is left
constexpr int32_t kUDTSmallestAnswerMSS = 72;
constexpr int32_t kUDTControlRoom = 28;       // the largest fixed control payload, the handshake
constexpr int kUDTLightAckPackets = 64;
constexpr double kUDTAckInterval = 0.01;
constexpr double kUDTAtOnce = 1.0;  // a due time in the past of the precise clock
constexpr int kUDTQueueSlots = 16;
constexpr int kUDTSocketBuckets = 1024;

enum UDTRequestType : int32_t {
  kUDTRequestStop = 0,
  kUDTRequestSetListener = 1,
  kUDTRequestRegister = 2,
  kUDTRequestUnregister = 3,
  kUDTRequestWake = 4,
};

struct UDTRequest {
  int32_t Type;
  UDTSocketStruct *Socket;
  int32_t SocketId;
  int32_t Result;
  SemaphoreStruct *Done;  // posted once the worker stored the result; the poster deletes it
  int32_t *ResultOut;     // where the worker stores the result for a waiting poster
};

struct UDTMuxStruct {
  UDTMuxStruct *Prev;
  UDTMuxStruct *Next;
  int32_t References;
  int32_t PayloadSize;
  uint32_t Reusable;
  echandle Thread;
  ReqQueueStruct *Queue;
  EventStruct *StopEvent;
  ChannelStruct *Channel;
  PacketStruct *RecvPacket;
  UDTSocketStruct *Listener;
  HashStruct *Sockets;
  UDTTimerStruct *TimerHead;
  UDTTimerStruct *TimerTail;
  uint32_t Detached;  // no worker thread: UDTSocket_RunDetachedRound drives it
};

struct UDTLibrary {
  TlsStruct *LastError;
  UDTMutexStruct *MuxMutex;
  UDTMutexStruct *IdMutex;
  int32_t IdCounter;
  UDTMuxStruct *First;
  UDTMuxStruct *Last;
};

// The library's one record, made by UDTSocket_Init and freed by UDTSocket_Remove.
extern UDTLibrary *gUDT;

// What would block each kind of waiter on a socket, taken before and after a change so that
// only the waiters whose block went away are woken.
struct UDTSnapshot {
  bool Write, Read, Connect, Accept, Linger;
};

// Socket interface (udt.cpp). The handle checks are fatal; Finish stores the code as the
// thread's last error and returns 1 only for success.
UDTSocketStruct *UDTSocket_FromHandle(echandle handle);
UDTSelectStruct *UDTSelect_FromHandle(echandle handle);
void UDTSocket_Lock(UDTSocketStruct *s);
void UDTSocket_Unlock(UDTSocketStruct *s);
int UDTSocket_Finish(int32_t code);
uint32_t UDTAddress_Word(const IPv4Address &a);
bool UDTAddress_IsSame(const HostEntryStruct &a, const HostEntryStruct &b);
UDTSnapshot UDTSocket_TakeSnapshot(UDTSocketStruct *s);
void UDTSocket_WakeWaiters(UDTSocketStruct *s, const UDTSnapshot &before, const UDTSnapshot &after);
int UDTSocket_CreateRecord(UDTSocketStruct **socket);
void UDTSocket_OpenRecord(UDTSocketStruct *s);

// Multiplexer (udt_mux.cpp): timers, socket registration, requests and the worker.
void UDTMux_UnlinkTimer(UDTMuxStruct *mux, UDTTimerStruct *t);
void UDTMux_ScheduleTimer(UDTMuxStruct *mux, UDTTimerStruct *timer, double due);
void UDTMux_RegisterSocket(UDTMuxStruct *mux, UDTSocketStruct *s);
void UDTMux_UnregisterSocket(UDTMuxStruct *mux, UDTSocketStruct *s);
int32_t UDTMux_PostRequest(UDTMuxStruct *mux, int32_t type, UDTSocketStruct *s, int wait);
int32_t UDTMux_HandleRequest(UDTMuxStruct *mux, const UDTRequest &r);
int UDTMux_RunTimers(UDTMuxStruct *mux);
void UDTMux_DispatchDatagram(UDTMuxStruct *mux, const HostEntryStruct &from);
UDTMuxStruct *UDTMux_Open(int32_t payloadSize, const HostEntryStruct *address, uint32_t reuse, uint32_t detached,
                          int32_t *error);
void UDTMux_Drop(UDTSocketStruct *s);

// Protocol engine (udt_engine.cpp); every call holds the socket's mutex.
void UDTEngine_SendControl(UDTSocketStruct *s, int32_t type, int length);
void UDTEngine_FreeConnection(UDTSocketStruct *s);
int UDTEngine_HandlePacket(UDTSocketStruct *s, PacketStruct **packet, const HostEntryStruct &from);
void UDTEngine_RunTimer(UDTSocketStruct *s, int32_t type, double now);

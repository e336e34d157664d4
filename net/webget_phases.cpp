// The HTTP client's phase machine: queued, startup, reset, lookup, connect, request, header,
// body, retry, evaluate, cleanup and done, with retries, timeouts and a persistent connection,
// over the socket transport seam. WebGet_Process runs it whole (blocking) or a step per call.
#include "net/webget.h"

#include <cstring>

#include "net/url.h"
#include "platform/clock.h"

namespace {

// Drives one HTTP request through its phases, from queued URL to finished result, with all state
// kept in the WebGetStruct. WebGet_Process runs the handler of the current phase, and the handler
// picks the next one through WebGetPhase_Set. A handler result of 0 leads to the retry phase,
// while a cleared keepGoing leads straight to cleanup and outranks a retry. Each attempt goes
// through PhaseReset, which clears the counters and buffers the later phases rely on. Bytes pass
// through the Transport functions, whose LastIO stamps feed the timeout test.
constexpr uint32_t kBlockingWaitMs = 100;

}  // namespace

// ---- phases ---------------------------------------------------------------------------------

void WebGetPhase_Set(WebGetStruct *w, uint32_t phase) {
  // PhaseTimes has two meanings: for the running phase it holds the moment of entry, for a phase
  // that was left its duration. Entered at 10.0 and left at 10.25, a phase ends up with 0.25.
  // Phases above kWebGetIdle have no slot and are skipped.
  double now = WebGet_Now();
  if (w->Phase <= kWebGetIdle) w->PhaseTimes[w->Phase] = now - w->PhaseTimes[w->Phase];
  if (w->Debug) Core_Print("Phase changed from [%s] to [%s]\n", WebGet_PhaseName(w->Phase), WebGet_PhaseName(phase));
  w->Phase = phase;
  if (phase <= kWebGetIdle) w->PhaseTimes[phase] = now;
  // Tells PhaseConnect and PhaseRequest that this is their first pass. They clear it and do their
  // one-time setup, so a phase entered without this call would skip that setup.
  w->PhaseChanged = 1;
}

// ---- the socket transport -------------------------------------------------------------------

namespace {

// PhaseConnect makes the socket non-blocking first, so a 1 from here does not yet prove a finished
// connection; PhaseConnect learns that later from the socket becoming writable.
int TransportConnect(WebGetStruct *w, echandle, const IPv4Address *address, uint32_t port) {
  if (!Socket_Connect(w->Socket, address, port)) {
    const uint8_t *b = address->Bytes;
    Core_Print("Unable to connect [%s] to machine %d.%d.%d.%d:%d\n", Socket_GetLastErrorText(w->Socket), b[0], b[1],
               b[2], b[3], port);
    Socket_Close(w->Socket);
    return 0;
  }
  w->LastIO = WebGet_Now();
  return 1;
}

int TransportReady(WebGetStruct *, echandle) { return 1; }

int TransportRead(WebGetStruct *w, echandle, uint8_t *buffer, uint32_t size, uint32_t *count) {
  int result = Socket_Read(w->Socket, buffer, size, count);
  // Only real bytes move LastIO. Reads that succeed but bring nothing let the timeout in
  // WebGet_Process run on.
  if (*count > 0) w->LastIO = WebGet_Now();
  return result;
}

int TransportWrite(WebGetStruct *w, echandle, const uint8_t *data, uint32_t length, uint32_t *count) {
  int result = Socket_Write(w->Socket, data, length, count);
  if (*count > 0) w->LastIO = WebGet_Now();
  return result;
}

}  // namespace

// Reads what the connection has into the free part of the receive buffer. 0 when the read
// failed (the peer closed or an error; the error stays in the socket).
int WebGetPhase_ReadMore(WebGetStruct *w, uint32_t *got) {
  *got = 0;
  // The body phase may fill the whole receive buffer, the others only kWebGetBufferSize of it. A
  // buffer already at its limit gives 1 with *got at 0, which is not an error: the caller must
  // consume something before more can arrive.
  uint32_t limit = w->Phase == kWebGetBody ? w->ReceiveCapacity : kWebGetBufferSize;
  uint32_t space = w->ReceiveCount < limit ? limit - w->ReceiveCount : 0;
  w->LastRead = 0;
  if (space == 0) return 1;
  int result = w->Transport.Read(w, w->Transport.Context, w->ReceiveBuffer + w->ReceiveCount, space, got);
  // The counts are updated before the result is returned, so bytes that arrive together with a
  // failed read are still kept in the buffer.
  w->ReceiveCount += *got;
  w->RawReceived += *got;
  w->LastRead = *got;
  return result;
}

// Drops the first n bytes of the receive buffer.
void WebGetPhase_Consume(WebGetStruct *w, uint32_t n) {
  // Asking for more than is there empties the buffer. This also keeps the unsigned subtraction
  // below from wrapping round.
  if (n >= w->ReceiveCount) {
    w->ReceiveCount = 0;
    return;
  }
  // The two ranges can overlap, which memmove allows and memcpy does not.
  memmove(w->ReceiveBuffer, w->ReceiveBuffer + n, w->ReceiveCount - n);
  w->ReceiveCount -= n;
}

// ---- the phases -----------------------------------------------------------------------------

bool TimedOut(WebGetStruct *w, double since) { return WebGet_Now() - since > w->IOTimeout; }

namespace {

void PhaseQueued(WebGetStruct *w) {
  String_CopyN(w->WorkingURL, w->URL, sizeof(w->WorkingURL));
  w->Attempts = 0;
  w->Redirects = 0;
  // The last request's success must not stand for one that ends before its first attempt.
  w->Success = 0;
  WebGetPhase_Set(w, kWebGetStartup);
}

// Runs before every attempt, called straight from PhaseStartupOrRetry. It leaves the phase at
// lookup, and the caller may then move it on to request when a kept connection can serve.
void PhaseReset(WebGetStruct *w) {
  WebGetPhase_Set(w, kWebGetReset);
  WebGetRequest_NormalizeURL(w->WorkingURL);
  String_CopyN(w->PreviousURL, w->WorkingURL, sizeof(w->PreviousURL));
  // Refreshes Host, BaseURL and FileName from the working URL. The caller compares Host with
  // PreviousHost right after this, so the order matters.
  WebGetRequest_StoreURL(w, w->WorkingURL);
  // The request line is written from the stored form, in which nothing can break the line.
  String_CopyN(w->WorkingURL, w->URL, sizeof(w->WorkingURL));
  for (int i = 0; i < 4; i++) w->LocalAddress.Bytes[i] = 0;
  w->ResponseVersion = 1.0;
  w->Attempts++;
  w->AttemptStart = 0;
  w->EndTime = 0;
  w->LastIO = 0;
  w->Success = 0;
  w->Complete = 1;
  // The socket functions are installed anew for each attempt, so a transport set before this point
  // is overwritten.
  w->Transport.Context = 0;
  w->Transport.Connect = TransportConnect;
  w->Transport.Ready = TransportReady;
  w->Transport.Read = TransportRead;
  w->Transport.Write = TransportWrite;
  w->AcceptRanges = 0;
  w->ContentLength = 0;
  w->ContentLengthKnown = 0;
  w->Chunked = 0;
  w->ChunkLeft = 0;
  w->ChunksRead = 0;
  w->HeaderLength = 0;
  w->HeaderSent = 0;
  w->BodyLength = 0;
  w->BodyBuffer[0] = 0;
  w->Delivered = 0;
  w->ReceiveCount = 0;
  w->RawReceived = 0;
  w->SizeExceeded = 0;
  w->DataEnded = 0;
  w->LastSocketError = 0;
  w->Status = kWebGetStatusReset;
  WebGetPhase_Set(w, kWebGetLookup);
}

// A kept connection can be used again only while the server has neither closed it nor sent
// anything unasked; either shows as readable while idle.
bool IdleConnectionAlive(WebGetStruct *w) {
  if (!Socket_IsOpen(w->Socket)) return false;
  SocketSet_Clear(w->ReadSet);
  SocketSet_Add(w->ReadSet, w->Socket);
  uint32_t ready = 0;
  // A time limit of 0 makes this a poll that does not hold up the caller.
  if (!Socket_Wait(w->ReadSet, nullptr, nullptr, nullptr, 0, &ready)) return false;
  return ready == 0;
}

// Phases 2 and 9.
void PhaseStartupOrRetry(WebGetStruct *w, int *keepGoing) {
  // Must be read before PhaseReset, which changes the phase. Only a first attempt may take over a
  // kept connection; a retry closes it and connects afresh.
  bool fromStartup = w->Phase == kWebGetStartup;
  // The callback is asked on every pass, also while the retry delay is still running, so it can be
  // called many times per attempt and can end the wait by returning 0.
  if (w->Callbacks.Start && !w->Callbacks.Start(w, w->Callbacks.StartContext)) {
    WebGet_CloseConnection(w, 1);
    w->Status = kWebGetStatusUserAbort;
    *keepGoing = 0;
    return;
  }
  // The phase stays as it is until the delay is over, so the next pass comes back here. The delay
  // counts from AttemptStart, which the connect and request phases set, and not from the moment of
  // failure. The first attempt has Attempts at 0 and does not wait.
  if (w->Attempts > 0 && WebGet_Now() - w->AttemptStart < w->RetryDelay) return;
  // PhaseReset raises Attempts. With MaxAttempts at 3, entries with 0, 1 and 2 start an attempt
  // and the entry with 3 gives up.
  if (w->Attempts < w->MaxAttempts) {
    if (w->Debug) Core_Print("Attempt %d (of %d) : %d [%d]\n", w->Attempts + 1, w->MaxAttempts, *keepGoing, w->RetryDelay);
    PhaseReset(w);
    if (fromStartup && w->Persistent && String_EqualNoCase(w->Host, w->PreviousHost) && IdleConnectionAlive(w)) {
      if (w->Debug) Core_Print("Persistent connection in use - skipping connection phase\n");
      // PhaseReset set LastIO to 0 and no connect phase will stamp it, so without this the timeout
      // test after this pass would measure from zero.
      w->LastIO = WebGet_Now();
      WebGetPhase_Set(w, kWebGetRequest);
    } else {
      if (w->Debug) Core_Print("Close connection\n");
      WebGet_CloseConnection(w, 1);
    }
    return;
  }
  WebGet_CloseConnection(w, 1);
  // A status still at its reset value means that the last attempt recorded no more exact reason. A
  // DNS failure or an IO timeout keeps its own status.
  if (w->Status == kWebGetStatusReset) w->Status = kWebGetStatusUnableToConnect;
  *keepGoing = 0;
}

int PhaseLookup(WebGetStruct *w) {
  if (!w->ProxyOn) {
    if (!Socket_ResolveURL(&w->Server, w->WorkingURL)) {
      w->Status = kWebGetStatusNoDNSEntry;
      Core_Print("Unable to get machine for URL '%s'\n", w->WorkingURL);
      return 0;
    }
  } else {
    char scheme[16], host[256], path[512], file[512], user[256], password[256];
    uint32_t port = 0;
    Socket_SplitURL(w->ProxyURL, scheme, sizeof(scheme), host, sizeof(host), &port, path, sizeof(path), file,
                    sizeof(file), user, sizeof(user), password, sizeof(password));
    // Credentials in the proxy URL replace those already stored. A proxy URL without any leaves
    // the stored ones in force.
    if (user[0] != 0 || password[0] != 0) {
      WebGetRequest_EncodeCredentials(user, password, w->ProxyCredentials, sizeof(w->ProxyCredentials));
    }
    if (!Socket_ResolveURL(&w->Server, w->ProxyURL)) {
      w->Status = kWebGetStatusNoDNSEntry;
      Core_Print("Unable to get machine for Proxy URL '%s'\n", w->ProxyURL);
      return 0;
    }
  }
  String_CopyN(w->ConnectedHost, w->Server.Name, sizeof(w->ConnectedHost));
  String_CopyN(w->PreviousHost, w->Host, sizeof(w->PreviousHost));
  if (!String_StartsWithNoCase(w->WorkingURL, "http://") || String_StartsWithNoCase(w->WorkingURL, "http://mailto:")) {
    w->Status = kWebGetStatusNoTransport;
    Core_Print("Unsupported transport type '%s'\n", w->WorkingURL);
    return 0;
  }
  WebGetPhase_Set(w, kWebGetConnect);
  return 1;
}

int PhaseConnect(WebGetStruct *w) {
  // The first pass opens the socket and starts connecting; later passes only poll for the outcome.
  // The old socket is closed first because a failed attempt may have left it open.
  if (w->PhaseChanged) {
    w->PhaseChanged = 0;
    if (w->Debug) {
      const uint8_t *b = w->Server.Address.Bytes;
      Core_Print("Connecting %s (Attempt %d) to URL '%s' [%s] (C:%d) (%d.%d.%d.%d:%d)\n", "Normal", w->Attempts,
                 w->WorkingURL, w->ConnectedHost, w->CookieCount, b[0], b[1], b[2], b[3], w->Server.Port);
    }
    w->AttemptStart = WebGet_Now();
    Socket_Close(w->Socket);
    int started = Socket_Open(w->Socket, kSocketTCP) && Socket_SetBlocking(w->Socket, 0) &&
                  w->Transport.Connect(w, w->Transport.Context, &w->Server.Address, w->Server.Port);
    if (!started) {
      Core_Print("Failed on connect callback for URL '%s' (%ipv4:%d)\n", w->WorkingURL, &w->Server.Address,
                 w->Server.Port);
      return 0;
    }
    Socket_SetRateLimits(w->Socket, 0, 0);
  }
  SocketSet_Clear(w->WriteSet);
  SocketSet_Add(w->WriteSet, w->Socket);
  uint32_t ready = 0;
  // Polls without waiting. A socket that connects in the background becomes writable once the
  // connection stands.
  Socket_Wait(nullptr, w->WriteSet, nullptr, nullptr, 0, &ready);
  if (ready > 0 && SocketSet_IsSet(w->WriteSet, w->Socket)) {
    // IOTimeout is in seconds, the socket takes milliseconds: 15 becomes 15000.
    int32_t ms = w->IOTimeout * 1000;
    Socket_SetTimeouts(w->Socket, ms, ms, ms);
    w->ConnectedTime = WebGet_Now();
    w->LastIO = w->ConnectedTime;
    uint32_t port = 0;
    Socket_GetLocalAddress(w->Socket, &w->LocalAddress, &port);
    WebGetPhase_Set(w, kWebGetRequest);
    return 1;
  }
  // Connecting is timed here from AttemptStart, since the general timeout in WebGet_Process covers
  // only request, header and body.
  if (TimedOut(w, w->AttemptStart)) {
    Core_Print("Failed on connect timeout for URL '%s'\n", w->WorkingURL);
    return 0;
  }
  return 1;
}

int PhaseRequest(WebGetStruct *w) {
  // The text is built once per attempt. Later passes continue from the cursors, so a partial write
  // neither repeats nor loses bytes.
  if (w->PhaseChanged) {
    w->PhaseChanged = 0;
    w->AttemptStart = WebGet_Now();
    WebGetRequest_Build(w);
  }
  uint32_t sent = 0;
  if (w->HeaderCursor < w->HeaderLength) {
    if (!w->Transport.Write(w, w->Transport.Context, reinterpret_cast<uint8_t *>(w->HeaderBuffer) + w->HeaderCursor,
                            w->HeaderLength - w->HeaderCursor, &sent)) {
      return 0;
    }
    w->HeaderCursor += sent;
    if (w->HeaderCursor < w->HeaderLength) return 1;
  }
  // Skipped when WebGetRequest_Build already placed the POST data behind the header text, as
  // PostCursor then equals PostSize.
  if (w->PostData && w->PostCursor < w->PostSize) {
    if (!w->Transport.Write(w, w->Transport.Context, w->PostData + w->PostCursor, w->PostSize - w->PostCursor, &sent)) {
      return 0;
    }
    w->PostCursor += sent;
    if (w->PostCursor < w->PostSize) return 1;
  }
  w->HeaderSent = 1;
  // The header buffer serves the response next, so its length may be cleared only after the whole
  // request has gone out.
  w->HeaderLength = 0;
  WebGetPhase_Set(w, kWebGetHeader);
  return 1;
}

void PhaseEvaluate(WebGetStruct *w) {
  // Set after this request was sent, so it can only serve a later one.
  if (w->Method != kWebGetHead) WebGet_SetHeader(w, "Referer", w->WorkingURL);
  w->Success = 1;
  w->EndTime = WebGet_Now();
  // POST data and range belong to one request and must not leak into the next. A retry does not
  // pass through here and still finds them.
  w->PostData = nullptr;
  w->PostSize = 0;
  w->RangeFirst = 0;
  w->RangeLast = 0;
  // Success needs a complete body and a 2xx status: 206 counts, 304 does not.
  if (w->Complete == 0 || w->Status < 200 || w->Status > 299) w->Success = 0;
  if (w->Debug) {
    Core_Print("%s (%d) (C:%d) [%d:%d] [%s]\n", w->Success ? "Successful" : "Failure", w->Status, w->CookieCount,
               w->Chunked, w->ChunksRead, w->WorkingURL);
  }
  WebGetPhase_Set(w, kWebGetCleanup);
}

void PhaseCleanup(WebGetStruct *w) {
  char connection[64];
  bool stays = false;
  const char *seen = "None";
  if (w->Success) {
    if (WebGetResponse_FindHeader(w, "Connection:", connection, sizeof(connection))) {
      stays = String_EqualNoCase(connection, "Keep-Alive") != 0;
      seen = connection;
    } else {
      // Without a Connection header the response version decides. The small tolerance lets a
      // version that falls short only by floating-point rounding still count.
      stays = w->ResponseVersion >= kWebGetPersistentVersion - 1e-9;
      seen = "Not specified";
    }
  }
  // Bytes left after the body would be read as the next response.
  if (w->ReceiveCount > 0) stays = false;
  // Still 0 when the request ended without the evaluate phase. WebGet_Process later measures the
  // idle time of a kept connection from this value.
  if (w->EndTime == 0) w->EndTime = WebGet_Now();
  if (!(w->Persistent && stays)) {
    if (w->Debug) {
      Core_Print("Connection close forced [%.1f:%d:%s]\n", w->ResponseVersion, w->Success, seen);
    }
    WebGet_CloseConnection(w, 1);
  } else {
    WebGet_CloseConnection(w, 0);
  }
  WebGetPhase_Set(w, kWebGetDone);
  if (w->Debug) {
    for (uint32_t phase = kWebGetConnect; phase <= kWebGetDone; phase++) {
      // The done phase has just been entered, so its slot holds a clock value and not a duration.
      if (w->PhaseTimes[phase] > 0 && phase != kWebGetDone) Core_Print("%-10s : %.4fs\n", WebGet_PhaseName(phase), w->PhaseTimes[phase]);
    }
    double transfer = 0, total = 0;
    WebGet_GetTransferTime(w, &transfer);
    WebGet_GetTotalTime(w, &total);
    Core_Print("%-10s : %.4fs\n", "Trans", transfer);
    Core_Print("%-10s : %.4fs\n", "Total", total);
  }
}

}  // namespace

// Returns 1 while a non-blocking request has more steps to run, and 0 when it has finished or
// nothing is in progress. The result in *ok is final only with the return of 0 from cleanup. A
// blocking call loops until cleanup and so returns 0.
int WebGet_Process(WebGetStruct *webget, uint32_t *ok) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(ok);
  WebGetStruct *w = webget;
  *ok = 0;
  if (w->Phase == kWebGetDone || w->Phase == kWebGetIdle) {
    // An idle kept connection is closed only from here, so the caller has to keep calling after a
    // request has ended for the timeout to take effect.
    if (w->Persistent && Socket_IsOpen(w->Socket) && TimedOut(w, w->EndTime)) {
      if (w->Debug) Core_Print("Closing peristent connection due to timeout (%.1f)\n", WebGet_Now() - w->EndTime);
      WebGet_CloseConnection(w, 1);
    }
    return 0;
  }
  for (;;) {
    int keepGoing = 1;
    int result = 1;
    // Handlers change Phase, so the phase that ran is kept to decide below what to wait for.
    uint32_t ran = w->Phase;
    switch (w->Phase) {
      case kWebGetQueued: PhaseQueued(w); break;
      case kWebGetStartup:
      case kWebGetRetry: PhaseStartupOrRetry(w, &keepGoing); break;
      case kWebGetReset: PhaseReset(w); break;
      case kWebGetLookup: result = PhaseLookup(w); break;
      case kWebGetConnect: result = PhaseConnect(w); break;
      case kWebGetRequest: result = PhaseRequest(w); break;
      case kWebGetHeader: result = WebGetResponse_PhaseHeader(w, &keepGoing); break;
      case kWebGetBody: result = WebGetResponse_PhaseBody(w); break;
      case kWebGetEvaluate: PhaseEvaluate(w); break;
      case kWebGetCleanup:
        PhaseCleanup(w);
        *ok = w->Success;
        return 0;
      default:
        Core_Print("Unknown phase %d\n", w->Phase);
        WebGetPhase_Set(w, kWebGetCleanup);
        break;
    }
    if (result == 0) WebGetPhase_Set(w, kWebGetRetry);
    uint32_t now = w->Phase;
    // Looks at the phase after the step, so a request that just failed into retry is not reported
    // as a timeout as well.
    if ((now == kWebGetRequest || now == kWebGetHeader || now == kWebGetBody) && keepGoing && TimedOut(w, w->LastIO)) {
      Core_Print("WebGet timeout on socket IO for request '%s' (%.1f:%d) -- requesting retry\n", w->WorkingURL,
                 WebGet_Now() - w->LastIO, w->Attempts);
      w->Status = kWebGetStatusIOTimeout;
      WebGetPhase_Set(w, kWebGetRetry);
    }
    // Comes last so that a stop overrides a retry chosen above.
    if (!keepGoing) WebGetPhase_Set(w, kWebGetCleanup);
    if (!w->Blocking) {
      *ok = w->Success;
      return 1;
    }
    // A step still waiting on the socket waits for it; any other pass yields for a millisecond.
    uint32_t limit = ran == kWebGetBody ? w->ReceiveCapacity : kWebGetBufferSize;
    // A closed peer stays readable: waiting on it would spin until the timeout.
    bool waitRead = (ran == kWebGetHeader || ran == kWebGetBody) && w->Phase == ran && w->ReceiveCount < limit &&
                    !w->DataEnded && Socket_IsOpen(w->Socket);
    // A long read suggests more is waiting: read again before waiting.
    if (waitRead && ran == kWebGetBody && w->LastRead >= static_cast<uint32_t>(kWebGetBufferSize)) continue;
    // The phase must be unchanged: after a move the next handler may have work at once. Connecting
    // is in neither group and is polled about every millisecond.
    bool waitWrite = ran == kWebGetRequest && w->Phase == ran && Socket_IsOpen(w->Socket);
    if (waitRead || waitWrite) {
      SocketSet_Clear(w->ReadSet);
      SocketSet_Clear(w->WriteSet);
      SocketSet_Add(waitRead ? w->ReadSet : w->WriteSet, w->Socket);
      uint32_t ready = 0;
      // The wait is short so that the loop returns to the timeout test even when the peer stays
      // silent.
      Socket_Wait(w->ReadSet, w->WriteSet, nullptr, nullptr, kBlockingWaitMs, &ready);
    } else {
      Platform_Sleep(1);
    }
  }
}

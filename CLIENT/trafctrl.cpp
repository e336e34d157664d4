// Latency-based rate control (see the header). The cycles run on the controller's own thread
// and reach the downloads' shapers only through the traffic-shape client.
#include "CLIENT/trafctrl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "BASE/alert.h"
#include "BASE/trafshap.h"
#include "CLIENT/trafshcl.h"
#include "net/icmp.h"
#include "runtime/thread.h"

// Steers the transfer limits by the round trip to the first public router on the way to a remote
// host. Enabling starts a thread that runs one step per interval: it finds the router if none is
// known, pings it, and turns the distance from the target into a change in bytes per second, which
// is bounded before it reaches the shape client. A failed ping drops the router and lowers the
// limits, so the next step searches again. Disabling waits for the thread and then restores the
// original limits. The setters write plain fields that the running thread reads without a lock.
static const char kTrafficControlTag[] = "trafctrl.c";
// Any well-known host on the internet will do: only the first public hop on its way matters.
static const char kTrafficControlDefaultHost[] = "www.example.com";

static TrafficControlStruct *Checked(TrafficControlStruct *control) {
  CORE_CHECK_HANDLE(control, kTrafficControlTag);
  return control;
}

// ---- the ICMP echo ---------------------------------------------------------------------------

static int ResolveByName(void *, const char *host, IPv4Address *address) {
  HostEntryStruct entry{};
  if (!Socket_ResolveHost(&entry, host)) return 0;
  *address = entry.Address;
  return 1;
}

// A fresh handle for every echo, as the trace needs one per time-to-live.
static int PingByIcmp(void *, const IPv4Address *address, uint32_t ttl, uint32_t timeoutMs, IPv4Address *reply,
                      uint32_t *roundTrip, uint32_t *replyTtl, uint32_t *status) {
  IcmpStruct *icmp = nullptr;
  if (!Icmp_Create(&icmp)) return 0;
  double ms = 0;
  // A time-to-live of 0 selects the default one. That call reports no replying address, so the
  // pinged address is filled in below.
  int sent = ttl != 0 ? Icmp_Ping(icmp, address, timeoutMs, ttl, reply, &ms, roundTrip, replyTtl, status)
                      : Icmp_PingDefault(icmp, address, timeoutMs, &ms, roundTrip, replyTtl, status);
  if (ttl == 0) *reply = *address;
  // Reached whether or not the echo was sent, so the handle is released in both cases.
  Icmp_Destroy(&icmp);
  return sent;
}

// The null context suits both functions, which ignore that argument.
static const TrafficControlEcho kIcmpEcho = {nullptr, ResolveByName, PingByIcmp};

// ---- life --------------------------------------------------------------------------------------

int TrafficControl_Create(TrafficControlStruct **control) {
  CORE_CHECK_POINTER(control);
  auto *created = MEMORY_NEW(TrafficControlStruct);
  created->ClassCheck = kTrafficControlTag;
  Event_Create(&created->StopEvent);
  created->Enabled = 0;
  created->Interval = kTrafficControlInterval;
  created->Target = kTrafficControlTarget;
  String_CopyN(created->RemoteHost, kTrafficControlDefaultHost, kTrafficControlHostSize);
  // Step touches the incoming limit only when the ratio is above 0, so by default only the
  // outgoing limit is changed.
  created->Ratio = -1.0;
  created->Echo = kIcmpEcho;
  *control = created;
  return 1;
}

int TrafficControl_Destroy(TrafficControlStruct **control) {
  CORE_CHECK_POINTER(control);
  TrafficControlStruct *doomed = Checked(*control);
  // Waits for the thread to end, so it must come before the event and the record go: the thread
  // uses both. It also restores the limits, so a client that is set must still exist at this
  // point.
  TrafficControl_Enable(doomed, 0);
  Event_Destroy(&doomed->StopEvent);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(*control);
  return 1;
}

// The client is borrowed, not owned. With null the cycles still measure, but ChangeLimit and
// RestoreLimits do nothing.
int TrafficControl_SetClient(TrafficControlStruct *control, TrafficShapeClientStruct *client) {
  Checked(control)->Client = client;
  return 1;
}

int TrafficControl_SetVerbose(TrafficControlStruct *control, uint32_t flag) {
  Checked(control)->Verbose = flag;
  return 1;
}

int TrafficControl_SetRemoteHost(TrafficControlStruct *control, const char *host) {
  CORE_CHECK_POINTER(host);
  String_CopyN(Checked(control)->RemoteHost, host, kTrafficControlHostSize);
  // The known router belongs to the way to the old host; clearing it makes the next step trace
  // again.
  memset(&control->Gateway, 0, sizeof control->Gateway);
  return 1;
}

int TrafficControl_SetInterval(TrafficControlStruct *control, uint32_t seconds) {
  Checked(control);
  // An interval of 0 would make the thread's wait return at once and the cycles run without a
  // pause.
  if (seconds == 0) return 0;
  control->Interval = seconds;
  return 1;
}

int TrafficControl_SetTarget(TrafficControlStruct *control, uint32_t ms) {
  Checked(control)->Target = ms;
  return 1;
}

int TrafficControl_SetEcho(TrafficControlStruct *control, const TrafficControlEcho *echo) {
  // The table is copied, so the caller's struct may go, but its context pointer must stay valid as
  // long as it is in use. Null brings back the ICMP functions.
  Checked(control)->Echo = echo != nullptr ? *echo : kIcmpEcho;
  return 1;
}

// ---- starting and stopping -------------------------------------------------------------------

uint32_t TrafficControl_Thread(void *parameter) {
  auto *control = Checked(static_cast<TrafficControlStruct *>(parameter));
  for (;;) {
    // The step precedes the wait, so the first measurement is made as soon as the thread starts.
    TrafficControl_Step(control);
    int signalled = 0;
    // Multiplied in 64 bits and then capped: 3,000,000 seconds would be 3,000,000,000 ms, more
    // than an int can hold, and becomes 2147483647.
    int64_t waitMs = std::min<int64_t>(int64_t{control->Interval} * 1000, INT32_MAX);
    // The event serves as an interruptible sleep, so a stop request need not wait out the
    // interval. A failed wait also ends the loop, which could otherwise spin.
    if (!Event_Wait(control->StopEvent, &signalled, static_cast<int>(waitMs), CORE_SITE) ||
        signalled) {
      break;
    }
  }
  return 0;
}

// Undoes what the cycles changed in both directions. Called only after the thread has ended, or a
// last step could overwrite the restored limits.
static void RestoreLimits(TrafficControlStruct *control) {
  if (control->Client == nullptr) return;
  for (int direction : {kTrafficIncoming, kTrafficOutgoing}) {
    uint64_t original = 0;
    TrafficShapeClient_GetOriginalLimit(control->Client, direction, &original);
    TrafficShapeClient_SetLimit(control->Client, direction, original);
  }
}

int TrafficControl_Enable(TrafficControlStruct *control, int flag) {
  Checked(control);
  // Both conditions must hold, so enabling a running controller never starts a second thread.
  if (flag == 1 && control->Thread == 0 && control->Enabled == 0) {
    // An earlier stop leaves the event set, and a new thread would then quit after its first step.
    Event_Set(control->StopEvent, 0);
    // Set before the thread exists, because a step that finds the controller disabled only forgets
    // the router and returns.
    control->Enabled = 1;
    if (!Thread_Create(&control->Thread, control, TrafficControl_Thread)) {
      Core_Print("Traffic control thread could not be started\n");
      control->Enabled = 0;
      return 0;
    }
    return 1;
  }
  if (flag == 0 && control->Enabled != 0) {
    Event_Set(control->StopEvent, 1);
    // The record must outlive its thread: a cycle stuck in the resolver is waited for.
    if (!Thread_Wait(control->Thread, kTrafficControlStopWait)) {
      Core_Print("Traffic control thread did not stop within %d ms\n", kTrafficControlStopWait);
      Thread_Wait(control->Thread, kThreadInfinite);
    }
    // The handle is closed only after the wait has finished with it.
    Thread_CloseHandle(&control->Thread);
    RestoreLimits(control);
    control->Enabled = 0;
    return 1;
  }
  // Enabling what already runs or disabling what is already off ends up here, and no thread is
  // touched.
  control->Enabled = flag;
  return 1;
}

// ---- one cycle -------------------------------------------------------------------------------

int TrafficControl_IsPrivate(const IPv4Address *address) {
  const uint8_t *b = address->Bytes;
  if (b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1) return 1;
  if (b[0] == 10) return 1;
  if (b[0] == 192 && b[1] == 168) return 1;
  if (b[0] == 169 && b[1] == 254) return 1;
  return b[0] == 172 && b[1] >= 16 && b[1] <= 31;
}

static bool Known(const IPv4Address &address) {
  return address.Bytes[0] != 0 || address.Bytes[1] != 0 || address.Bytes[2] != 0 || address.Bytes[3] != 0;
}

static void Forget(TrafficControlStruct *control) { memset(&control->Gateway, 0, sizeof control->Gateway); }

static void Trace(TrafficControlStruct *control, const IPv4Address &host) {
  for (uint32_t ttl = 1; ttl <= kTrafficControlMaxHops && !Known(control->Gateway); ttl++) {
    IPv4Address reply{};
    uint32_t roundTrip = 0, replyTtl = 0, status = 0;
    if (!control->Echo.Ping(control->Echo.Context, &host, ttl, kTrafficControlEchoTimeout, &reply, &roundTrip,
                            &replyTtl, &status)) {
      // A silent hop does not end the trace, as routers further on may still answer.
      continue;
    }
    if (control->Verbose) {
      const char *text = nullptr;
      TrafficControl_StatusText(control, status, &text);
      Alert_Post(kAlertInformation, kAlertLevelNormal,
                 "Traffic control gateway retrieved [Hop %d IP %d.%d.%d.%d RoundTrip %dms TTL %d Status %s (%d)]", ttl,
                 reply.Bytes[0], reply.Bytes[1], reply.Bytes[2], reply.Bytes[3], roundTrip, replyTtl, text, status);
    }
    // Success means that the host itself was reached, and it then serves as the gateway if it is
    // public.
    if ((status == kIcmpStatusSuccess || status == kIcmpStatusTtlExpiredTransit) && !TrafficControl_IsPrivate(&reply)) {
      control->Gateway = reply;
    }
  }
}

int TrafficControl_Step(TrafficControlStruct *control) {
  Checked(control);
  if (control->Enabled == 0) {
    Forget(control);
    return 1;
  }
  if (!Known(control->Gateway)) {
    IPv4Address host{};
    // A name that cannot be resolved leaves the limits alone, unlike a trace that finds no router.
    if (!control->Echo.Resolve(control->Echo.Context, control->RemoteHost, &host)) {
      Forget(control);
      return 1;
    }
    Trace(control, host);
  }
  // These bounds frame a band in which the limits stay put: a target of 100 ms gives 66 and 150.
  // The products are 64-bit so that a large target cannot overflow.
  const int64_t low = int64_t{control->Target} * 2 / 3, high = int64_t{control->Target} * 3 / 2;
  double direction = 0;
  int64_t step = 0, average = 0;
  if (!Known(control->Gateway)) {
    direction = -1;
    step = kTrafficControlLostStep;
  } else {
    IPv4Address reply{};
    uint32_t roundTrip = 0, replyTtl = 0, status = 0;
    int sent = control->Echo.Ping(control->Echo.Context, &control->Gateway, 0, kTrafficControlEchoTimeout, &reply,
                                  &roundTrip, &replyTtl, &status);
    if (sent && status == kIcmpStatusSuccess) {
      // The new reading weighs one fifth and the one before it four fifths. After 100 ms a reading
      // of 200 gives (200 + 400) / 5 = 120. The raw reading is stored, not the average, so a
      // second 200 gives 200.
      average = (int64_t{roundTrip} + 4 * int64_t{control->PreviousRoundTrip}) / 5;
      control->PreviousRoundTrip = roundTrip;
      // A round trip of 0 ms keeps the direction at 0, and the cycle ends below without a change,
      // as it does when the average equals the target.
      if (roundTrip > 0) direction = average < control->Target ? 1 : (average > control->Target ? -1 : 0);
      if (control->Verbose) {
        Alert_Post(kAlertInformation, kAlertLevelNormal, "Traffic control ping [Current %dms Average %dms Target %dms]",
                   roundTrip, static_cast<int32_t>(average), control->Target);
      }
      if (direction == 0) return 1;
      // The division can round a short round trip down to 0, as (4 + 0) / 5 does. The formula
      // below cannot divide by that, so a fixed step is used.
      if (average == 0) step = kTrafficControlLostStep;
    } else {
      if (control->Verbose) {
        Alert_Post(kAlertInformation, kAlertLevelNormal, "Traffic control ping failure [RoundTrip %d TTL %d Status %d]",
                   roundTrip, replyTtl, status);
      }
      // The average is still 0 on this path, so neither formula below replaces the fixed step.
      Forget(control);
      direction = -1;
      step = kTrafficControlLostStep;
    }
  }
  // The further below the band, the larger the raise: with low at 66, an average of 20 gives 132 /
  // 60 = 2, plus 1, so 3072 bytes. The added 1 ensures at least 1024.
  if (average > 0 && average < low) step = ((low * 2) / (average * 3) + 1) * 1024;
  // The same idea for lowering: with high at 150, an average of 400 gives 800 / 450 = 1, plus 1,
  // so 2048 bytes. Inside the band the step stays 0.
  if (average > high) step = ((average * 2) / (high * 3) + 1) * 1024;
  if (step != 0) {
    if (control->Ratio > 0) {
      // The sign comes from the direction: a step of 2048 downwards at a ratio of 0.5 changes the
      // incoming limit by -1024.
      TrafficControl_ChangeLimit(control, kTrafficIncoming, static_cast<double>(step) * direction * control->Ratio);
    }
    TrafficControl_ChangeLimit(control, kTrafficOutgoing, static_cast<double>(step) * direction);
  }
  return 1;
}

// ---- limits ------------------------------------------------------------------------------------

int TrafficControl_ChangeLimit(TrafficControlStruct *control, int direction, double change) {
  Checked(control);
  if (control->Client == nullptr) return 0;
  uint64_t current = 0, initial = 0, rate = 0, average = 0, peak = 0;
  TrafficShapeClient_GetLimit(control->Client, direction, &current);
  TrafficShapeClient_GetOriginalLimit(control->Client, direction, &initial);
  TrafficShapeClient_GetSpeeds(control->Client, direction, &rate, &average, &peak);
  // While the original limit is still in force, the change starts from the peak speed if there is
  // one. With a limit of 10 MB/s and a peak of 1 MB/s, taking 2048 off the limit would not be
  // felt, so the result is 1048576 - 2048 = 1046528.
  uint64_t start = current == initial && peak != 0 ? peak : current;
  // Signed, so that lowering a small limit never wraps into a huge one.
  double wanted = static_cast<double>(start) + std::trunc(change);
  // A change that would use up the whole limit is dropped, and the present limit stays.
  if (wanted <= 0) return 0;
  // The original limit is the ceiling for raises. Comparing as doubles before the cast keeps the
  // cast in range.
  uint64_t limit = wanted >= static_cast<double>(initial) ? initial : static_cast<uint64_t>(wanted);
  if (limit == 0) return 0;
  bool incoming = direction == kTrafficIncoming;
  // A maximum or minimum of 0 means that there is no such bound.
  uint64_t maximum = incoming ? control->IncomingMaximum : control->OutgoingMaximum;
  uint64_t minimum = incoming ? control->IncomingMinimum : control->OutgoingMinimum;
  if ((maximum != 0 && limit == maximum) || (minimum != 0 && limit == minimum)) return 1;
  const char *name = incoming ? "Incoming" : "Outgoing";
  if (maximum != 0 && limit > maximum) {
    if (control->Verbose) {
      Alert_Post(kAlertInformation, kAlertLevelNormal, "Traffic control trying to change limit above maximum! [%s %.0fK > %.0fK]",
                 name, static_cast<double>(limit) / 1024, static_cast<double>(maximum) / 1024);
    }
    limit = maximum;
  }
  // Checked after the maximum and the original limit, so the minimum wins if they conflict.
  if (minimum != 0 && limit < minimum) {
    if (control->Verbose) {
      Alert_Post(kAlertInformation, kAlertLevelNormal, "Traffic control trying to change limit below minimum! [%s %.0fK < %.0fK]",
                 name, static_cast<double>(limit) / 1024, static_cast<double>(minimum) / 1024);
    }
    limit = minimum;
  }
  if (control->Verbose) {
    Alert_Post(kAlertInformation, kAlertLevelNormal,
               "Traffic control rate limit change [%s %.0fK->%.0fK:%.2f (%s%.2fK) Cur %.0f Avg %.0f Max %.0f]", name,
               static_cast<double>(current) / 1024, static_cast<double>(limit) / 1024, control->Ratio,
               change > 0 ? "+" : "", change / 1024, static_cast<double>(rate) / 1024,
               static_cast<double>(average) / 1024, static_cast<double>(peak) / 1024);
  }
  // The client is called only for a real change, for example not when a raise meets a limit that
  // already stands at its ceiling.
  if (limit != current) TrafficShapeClient_SetLimit(control->Client, direction, limit);
  return 1;
}

// Gives out a pointer to constant text, which the caller must not free. The controller is only
// checked, so the result depends on the status alone.
int TrafficControl_StatusText(TrafficControlStruct *control, uint32_t status, const char **text) {
  Checked(control);
  CORE_CHECK_POINTER(text);
  struct Entry {
    uint32_t Code;
    const char *Text;
  };
  static constexpr Entry kTexts[] = {
      {11001, "Buffer Too Small"},       {11002, "Destination Net Unreachable"},
      {11003, "Destination Host Unreachable"}, {11004, "Destination Protocol Unreachable"},
      {11005, "Destination Port Unreachable"}, {11006, "No Resources"},
      {11007, "Bad Option"},             {11008, "Hardware Error"},
      {11009, "Packet Too Big"},         {11010, "Request Timed Out"},
      {11011, "Bad Request"},            {11012, "Bad Route"},
      {11013, "Expired Transit"},        {11014, "Expired Reassembly"},
      {11015, "Parameter Problem"},      {11016, "Source Quench"},
      {11017, "Option Too Big"},         {11018, "Bad Destination"},
      {11032, "Negotiating IPSEC"},      {11050, "General Failure"},
  };
  *text = "Unknown";
  // The codes are unique, so at most one entry matches; with no match the default text set above
  // remains.
  for (const Entry &entry : kTexts) {
    if (entry.Code == status) *text = entry.Text;
  }
  return 1;
}

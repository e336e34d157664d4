// UPnP discovery and device descriptions: SSDP search, description and SCPD import into a tree of
// bases, devices, services, actions and arguments, and the walks and lookups over that tree.
// Descriptions come from any host on the LAN, so answers, documents and URLs are bounded and
// tied to the host that answered the search.
#include "net/upnp.h"

#include <cstring>
#include <initializer_list>

#include "net/url.h"
#include "platform/wsaerror.h"
#include "net/webget.h"
#include "runtime/xml.h"

// Turns a multicast search into a browsable tree of what the answering devices offer.
// UPnP_Discover sends the search from each local address in turn, UPnP_TakeAnswer makes one base
// per new description URL, and UPnP_ImportBase then fetches that description and, through it, one
// document per service. Nodes hold pointers into the parsed XML rather than copies, so names and
// properties live as long as the base's documents stay as they are. One WebGet object, one URL
// resolver and one work buffer are shared by all steps, so header values and fetched bodies must
// be used before the next request.
const char kUPnPClassCheck[] = "upnp.c";

// Depth bound for Xml_FindSibling when a match may lie at any level below the start; callers that
// must stay among the siblings pass 0 instead.
constexpr int kAnyDepth = 268435455;
constexpr uint32_t kSSDPPort = 1900;
constexpr IPv4Address kSSDPGroup = {{239, 255, 255, 250}};
// A gateway's descriptions are a few KB; a larger one is refused before it is parsed.
constexpr uint64_t kMaxDocument = 256 * 1024;
// Services imported (one SCPD fetch each) per base.
constexpr int kMaxServices = 32;
// Length of one wait for answers, and so roughly the longest time SearchFrom takes to notice the
// abort event while nothing arrives.
constexpr int kSearchWaitMs = 50;

// ---- client ---------------------------------------------------------------------------------

static int RefuseRedirect(WebGetStruct *, echandle, const char *url) {
  // UPnP_URLOnHost has checked the requested URL only, so following a redirect would send the
  // request to a place that passed no such check. Returning 0 makes WebGet stay where it is.
  Core_Print("Refused redirect of a UPnP request to [%s]\n", url);
  return 0;
}

// Polls the abort event with a zero timeout. A wait that fails counts as an abort, so a broken
// event ends the work instead of letting it run on; without an event the answer is 0.
static int Aborted(UPnPStruct *upnp) {
  int signalled = 0;
  return upnp->Abort != nullptr && (!Event_Wait(upnp->Abort, &signalled, 0, CORE_SITE) || signalled);
}

// The default for UPnPStruct::Fetch. It runs one request on the shared WebGet object and hands
// back a pointer to the content that object holds, so the caller must parse the body before the
// next fetch. The context argument is ignored here.
static int WebGetFetch(UPnPStruct *upnp, echandle, const char *url, uint32_t method, const char *body,
                       const char **reply, uint64_t *length, IPv4Address *server, IPv4Address *local) {
  WebGetStruct *w = upnp->WebGet;
  WebGet_SetURL(w, url);
  WebGet_SetMethod(w, method);
  if (method == kWebGetPost) {
    WebGet_SetPostData(w, reinterpret_cast<const uint8_t *>(body), static_cast<uint32_t>(String_Length(body)));
  }
  // A discovery's fetches run in passes with a look at the abort between them.
  int abortable = upnp->Discovering && upnp->Abort != nullptr;
  // Outside a discovery, or without an abort event, one blocking call does the whole request.
  // Otherwise WebGet works in short passes and the loop below keeps calling it while it returns 1.
  WebGet_SetBlocking(w, abortable ? 0 : 1);
  uint32_t ok = 0;
  while (WebGet_Process(w, &ok) == 1) {
    int signalled = 0;
    // The 1 ms wait does two jobs: it looks at the abort event and it keeps the non-blocking loop
    // from spinning at full speed.
    if (abortable && (!Event_Wait(upnp->Abort, &signalled, 1, CORE_SITE) || signalled)) {
      // The answer may be half read at this point; closing the connection keeps its remains from
      // being taken as the reply to the next request on this object.
      WebGet_CloseConnection(w, 1);
      ok = 0;
      break;
    }
  }
  const uint8_t *data = nullptr;
  // Content is collected even when the request failed, so a caller can read an error body. With no
  // content the reply is an empty string of length 0, never null.
  WebGet_GetContent(w, &data, length);
  *reply = data != nullptr ? reinterpret_cast<const char *>(data) : "";
  if (data == nullptr) *length = 0;
  // UPnP_Fetch compares this address with the one that answered the search, so it has to be the
  // peer of the actual connection.
  WebGet_GetServerAddress(w, server);
  WebGet_GetLocalAddress(w, local);
  return ok ? 1 : 0;
}

int UPnP_Create(UPnPStruct **upnp) {
  CORE_CHECK_POINTER(upnp);
  UPnPStruct *u = MEMORY_NEW(UPnPStruct);
  u->ClassCheck = kUPnPClassCheck;
  Xml_Create(&u->Request);
  Xml_Create(&u->Response);
  XMLStruct *documents[] = {u->Request, u->Response};
  for (XMLStruct *document : documents) {
    Xml_SetIndent(document, 0);
    Xml_SetSelfClosing(document, 0);
  }
  Url_Create(&u->Resolver);
  WebGet_Create(&u->WebGet);
  WebGet_SetVersion(u->WebGet, 1.1);
  WebGet_SetRetryDelay(u->WebGet, 1);
  WebGet_SetMaxAttempts(u->WebGet, 2);
  WebGet_SetIOTimeout(u->WebGet, 5);
  // Set once here and in force for each request made through this object, whether for a
  // description, a service document or an action.
  WebGet_SetRedirectCallback(u->WebGet, 0, RefuseRedirect);
  u->MX = kUPnPDefaultMX;
  u->SearchPort = kSSDPPort;
  // The fetcher is a pointer and can be replaced, together with FetchContext. A replacement must
  // fill in the server address, because UPnP_Fetch drops a reply whose server differs from the
  // device.
  u->Fetch = WebGetFetch;
  *upnp = u;
  return 1;
}

// Frees a list and all below it. Level 0 is devices, 1 services, 2 actions and 3 arguments;
// arguments have no children, so the recursion stops there. Names are not freed, since they point
// into XML documents or at a literal. The caller's head pointer and count end as null and 0, ready
// for a new import.
static void FreeNodes(UPnPNodeStruct **first, int32_t *count, int level) {
  while (*first != nullptr) {
    UPnPNodeStruct *node = *first;
    *first = node->Next;
    if (level < 3) FreeNodes(&node->First, &node->Count, level + 1);
    if (node->Document != nullptr) Xml_Destroy(&node->Document);
    MEMORY_DELETE(node);
  }
  *count = 0;
}

// Removes the bases with their trees and documents. Device, node and text pointers handed out by
// the lookups are dead afterwards, while the object itself stays ready for another discovery.
int UPnP_RemoveAllBases(UPnPStruct *upnp) {
  CORE_CHECK_HANDLE(upnp, kUPnPClassCheck);
  while (upnp->FirstBase != nullptr) {
    UPnPBaseStruct *base = upnp->FirstBase;
    upnp->FirstBase = base->Next;
    FreeNodes(&base->FirstDevice, &base->DeviceCount, 0);
    Xml_Destroy(&base->Description);
    MEMORY_DELETE(base);
  }
  upnp->BaseCount = 0;
  return 1;
}

int UPnP_Destroy(UPnPStruct **upnp) {
  CORE_CHECK_POINTER(upnp);
  UPnPStruct *u = *upnp;
  CORE_CHECK_HANDLE(u, kUPnPClassCheck);
  // Memory_Free takes the size of the block, which is why WorkSize must always match what Work was
  // allocated with.
  if (u->Work != nullptr) Memory_Free(u->Work, u->WorkSize, 1, CORE_SITE);
  // This checks the handle again, so it has to run while the object is still whole. The abort
  // event is left alone, as it belongs to the caller.
  UPnP_RemoveAllBases(u);
  Url_Destroy(&u->Resolver);
  Xml_Destroy(&u->Request);
  Xml_Destroy(&u->Response);
  WebGet_Destroy(&u->WebGet);
  MEMORY_DELETE(u);
  *upnp = nullptr;
  return 1;
}

// A negative value becomes 0. The value goes into the search request and also sets the listening
// time per local address, which is MX + 1 seconds, so 0 still listens for one second.
int UPnP_SetMX(UPnPStruct *upnp, int32_t seconds) {
  CORE_CHECK_HANDLE(upnp, kUPnPClassCheck);
  upnp->MX = seconds < 0 ? 0 : seconds;
  return 1;
}

// Makes the work buffer larger than n bytes, rounded up to whole kilobytes: 1023 gives 1024, 1024
// gives 2048 and 2048 gives 3072. There is thus always room for a terminator after n characters.
// The buffer never shrinks and its contents are kept, but it may move, so pointers into Work must
// be taken again after a call.
int UPnP_GrowWork(UPnPStruct *upnp, int n) {
  CORE_CHECK_HANDLE(upnp, kUPnPClassCheck);
  int size = (n / 1024 + 1) * 1024;
  if (upnp->WorkSize >= size) return 1;
  char *grown = static_cast<char *>(Memory_Alloc(size, 1, CORE_SITE));
  if (upnp->Work != nullptr) {
    memcpy(grown, upnp->Work, static_cast<size_t>(upnp->WorkSize));
    Memory_Free(upnp->Work, upnp->WorkSize, 1, CORE_SITE);
  }
  upnp->Work = grown;
  upnp->WorkSize = size;
  return 1;
}

// ---- hosts and fetches ----------------------------------------------------------------------

int UPnP_URLOnHost(const char *url, const IPv4Address *host) {
  CORE_CHECK_POINTER(url);
  CORE_CHECK_POINTER(host);
  // Other schemes, https among them, are refused, and so is a relative link; callers make the URL
  // absolute first.
  if (!String_StartsWithNoCase(url, "http://")) return 0;
  char scheme[16];
  char name[256];
  char path[kUPnPTextSize];
  char file[kUPnPTextSize];
  char user[64];
  char password[64];
  uint32_t port = 0;
  Socket_SplitURL(url, scheme, sizeof(scheme), name, sizeof(name), &port, path, sizeof(path), file, sizeof(file),
                  user, sizeof(user), password, sizeof(password));
  uint8_t address[4];
  // The host must be written as a numeric IPv4 address. A name is refused rather than looked up,
  // because a lookup could give one address now and another when the request is made. The port is
  // not compared, so a device may serve its documents on several ports.
  if (!String_ToIPv4(name, address)) return 0;
  IPv4Address parsed = {{address[0], address[1], address[2], address[3]}};
  return Socket_IPEqual(&parsed, host);
}

// The one way to fetch for a base: it runs the installed fetcher and then applies the limits on
// its answer. A refused answer yields an empty body and length 0. When the fetcher itself fails
// but reached the right device, its body and length are passed on with the result 0.
int UPnP_Fetch(UPnPStruct *upnp, UPnPBaseStruct *base, const char *url, uint32_t method, const char *body,
               const char **reply, uint64_t *length) {
  CORE_CHECK_HANDLE(upnp, kUPnPClassCheck);
  CORE_CHECK_POINTER(base);
  *reply = "";
  *length = 0;
  IPv4Address server = {{0, 0, 0, 0}};
  IPv4Address local = {{0, 0, 0, 0}};
  int ok = upnp->Fetch(upnp, upnp->FetchContext, url, method, body, reply, length, &server, &local);
  // The server address starts as all zeros, so a request that never connected also ends here. The
  // log line is written only for a fetch that succeeded, since otherwise the address says nothing
  // of interest.
  if (!Socket_IPEqual(&server, &base->DeviceAddress)) {
    if (ok) Core_Print("Answer for [%s] came from %ipv4, not the device %ipv4\n", url, &server, &base->DeviceAddress);
    *reply = "";
    *length = 0;
    return 0;
  }
  // Records which of this machine's addresses reaches the device, for UPnP_GetBaseLocalAddress. It
  // is refreshed by each fetch that gets this far, even one that then fails on size or status.
  base->LocalAddress = local;
  if (*length > kMaxDocument) {
    Core_Print("Document of %I64d bytes from [%s] is too large\n", static_cast<int64_t>(*length), url);
    *reply = "";
    *length = 0;
    return 0;
  }
  return ok;
}

// Turns a link from a description into an absolute URL on the device. Entities are decoded first,
// so "a?x=1&amp;y=2" becomes "a?x=1&y=2" before it is resolved against the base's Location. The
// host check must come last, on the finished URL, because an absolute link replaces the host of
// the base. A link that leaves the device gives 0 and an empty out.
int UPnP_ResolveLink(UPnPStruct *upnp, UPnPBaseStruct *base, const char *link, char *out, int size) {
  CORE_CHECK_HANDLE(upnp, kUPnPClassCheck);
  CORE_CHECK_POINTER(base);
  char decoded[kUPnPTextSize];
  Xml_DecodeEntities(link, decoded, sizeof(decoded));
  Url_SetBase(upnp->Resolver, base->Location);
  if (!Url_ResolveChecked(upnp->Resolver, decoded, out, size)) return 0;
  if (!UPnP_URLOnHost(out, &base->DeviceAddress)) {
    Core_Print("Link [%s] leaves the device %ipv4, skipped\n", out, &base->DeviceAddress);
    out[0] = 0;
    return 0;
  }
  return 1;
}

// ---- discovery ------------------------------------------------------------------------------

static void ReadMaxAge(UPnPStruct *u, UPnPBaseStruct *base) {
  // Reads the header of the answer that WebGet_ParseHeader handled last, so it must run before
  // another request or answer reuses the WebGet object.
  char control[kUPnPTextSize];
  WebGet_GetResponseHeader(u->WebGet, "Cache-control", control, sizeof(control));
  const char *at = nullptr;
  if (String_FindNoCase(control, "max-age", &at)) {
    // Skips the seven letters of "max-age". Blanks are allowed on both sides of the equals sign,
    // so "max-age = 1800" gives 1800.
    at += 7;
    while (*at == ' ' || *at == '\t') at++;
    if (*at == '=') {
      at++;
      while (*at == ' ' || *at == '\t') at++;
      if (*at >= '0' && *at <= '9') {
        // The 64-bit value stops growing once it reaches the 32-bit limit and is then clamped. For
        // 99999999999 the loop stops at 9999999999 and MaxAge becomes 2147483647. Without the stop
        // a long run of digits would overflow.
        int64_t value = 0;
        while (*at >= '0' && *at <= '9' && value < 0x7FFFFFFF) value = value * 10 + (*at++ - '0');
        base->MaxAge = static_cast<int32_t>(value > 0x7FFFFFFF ? 0x7FFFFFFF : value);
        return;
      }
    }
  }
  Core_Print("Unable to decode timeout [%s]\n", control);
}

// Handles one datagram and returns 1 only if it added a base. The base's DeviceAddress is the
// sender's address, and later fetches and links are held to it. The header is parsed into the
// shared WebGet object, where Location and Cache-control are then read.
int UPnP_TakeAnswer(UPnPStruct *upnp, const char *answer, uint32_t length, const IPv4Address *from) {
  CORE_CHECK_HANDLE(upnp, kUPnPClassCheck);
  CORE_CHECK_POINTER(answer);
  CORE_CHECK_POINTER(from);
  if (!WebGet_ParseHeader(upnp->WebGet, answer, length, 0)) return 0;
  char location[kUPnPTextSize];
  if (!WebGet_GetResponseHeader(upnp->WebGet, "Location", location, sizeof(location))) return 0;
  WebGet_MakeAbsoluteURL(upnp->WebGet, location, sizeof(location));
  if (!UPnP_URLOnHost(location, from)) {
    Core_Print("Ignored answer from %ipv4 naming another host [%s]\n", from, location);
    return 0;
  }
  // Walking with a pointer to the link does two things at once: it looks for a duplicate and ends
  // at the place where a new base is hung, so bases keep their order of arrival. Duplicates are
  // normal, as a device may answer several times and through more than one local address.
  UPnPBaseStruct **link = &upnp->FirstBase;
  for (; *link != nullptr; link = &(*link)->Next) {
    if (String_EqualNoCase((*link)->Location, location)) {
      Core_Print("Duplicate Base object -- skipping [%s] vs [%s]\n", location, (*link)->Location);
      return 0;
    }
  }
  if (upnp->BaseCount >= kUPnPMaxBases) {
    Core_Print("Ignored answer [%s]: %d bases already\n", location, upnp->BaseCount);
    return 0;
  }
  UPnPBaseStruct *base = MEMORY_NEW(UPnPBaseStruct);
  Xml_Create(&base->Description);
  base->DiscoveryTime = Time_GetSeconds();
  base->DeviceAddress = *from;
  String_CopyN(base->Location, location, sizeof(base->Location));
  // Empty strings rather than null, because UPnP_PrintBase prints these fields even if the import
  // fails.
  base->FriendlyName = base->ModelName = base->ModelNumber = base->Manufacturer = base->ManufacturerURL = "";
  ReadMaxAge(upnp, base);
  *link = base;
  upnp->BaseCount++;
  Core_Print("Base [%s] [%d]\n", base->Location, base->MaxAge);
  return 1;
}

// One search from one local address on a socket of its own: a socket cannot be bound twice.
static void SearchFrom(UPnPStruct *u, const IPv4Address *local) {
  SocketStruct *socket = nullptr;
  SocketSetStruct *set = nullptr;
  Socket_Create(&socket);
  if (!Socket_Open(socket, kSocketMulticast)) {
    Core_Print("Unable to open multicast socket\n");
    Socket_Destroy(&socket);
    return;
  }
  SocketSet_Create(&set);
  const uint8_t *a = local->Bytes;
  const uint8_t *g = kSSDPGroup.Bytes;
  Socket_SetReuseAddress(socket, 1);
  Socket_SetBlocking(socket, 0);
  // Port 0 lets the system pick a free port, and devices send their answers back to it. Each
  // failed step in this chain logs its reason and drops through to the cleanup at the end, so
  // other local addresses still get their turn.
  if (!Socket_Bind(socket, local, 0)) {
    Core_Print("Unable to bind to %d.%d.%d.%d:%d\n", a[0], a[1], a[2], a[3], 0);
  } else if (!Socket_SetMulticastInterface(socket, local)) {
    Core_Print("Unable to set interface to %d.%d.%d.%d:%d\n", a[0], a[1], a[2], a[3], 0);
  } else if (!Socket_JoinMulticastGroup(socket, &kSSDPGroup, local)) {
    Core_Print("Unable to set multicast relationship to %d.%d.%d.%d / %d.%d.%d.%d (%s)\n", a[0], a[1], a[2], a[3],
               g[0], g[1], g[2], g[3], Socket_GetLastErrorText(socket));
  } else {
    // Work first holds the request and then, once that is sent, each answer in turn. With the 3072
    // bytes this call ensures, an answer may be up to 3071 bytes long.
    UPnP_GrowWork(u, 2048);
    String_Format(u->Work, u->WorkSize,
                  "M-SEARCH * HTTP/1.1\r\nST: %s\r\nMX: %d\r\nMAN: \"ssdp:discover\"\r\nHOST: %d.%d.%d.%d:%d\r\n\r\n",
                  u->SearchTarget, u->MX, g[0], g[1], g[2], g[3], kSSDPPort);
    uint32_t sent = 0;
    if (!Socket_SendTo(socket, &kSSDPGroup, u->SearchPort, reinterpret_cast<const uint8_t *>(u->Work),
                       static_cast<uint32_t>(String_Length(u->Work)), &sent)) {
      Core_Print("Unable to write to %d.%d.%d.%d:%d (%s)\n", g[0], g[1], g[2], g[3], u->SearchPort,
                 Socket_GetLastErrorText(socket));
    } else {
      Core_Print("Send [%d.%d.%d.%d:%d] (%d)\n", g[0], g[1], g[2], g[3], u->SearchPort, sent);
      double start = Time_GetSeconds();
      // MX tells devices to spread their answers over that many seconds; the extra second lets
      // late ones arrive. With MX 3 this address is listened to for about 4 seconds, however many
      // answers come.
      while (Time_GetSeconds() - start < u->MX + 1 && !Aborted(u)) {
        // The set is filled anew before each wait, as select-style waits need it: they leave only
        // the ready sockets in the set.
        SocketSet_Clear(set);
        SocketSet_Add(set, socket);
        uint32_t ready = 0;
        if (!Socket_Wait(set, nullptr, nullptr, nullptr, kSearchWaitMs, &ready)) break;
        if (ready == 0) continue;
        IPv4Address from;
        uint32_t port = 0;
        uint32_t received = 0;
        if (!Socket_ReadIP(socket, &from, &port, reinterpret_cast<uint8_t *>(u->Work),
                           static_cast<uint32_t>(u->WorkSize - 1), &received)) {
          // An empty datagram (a read without an error) or one too long for the buffer is
          // dropped; only a failure of the socket ends this search.
          int error = Socket_GetLastError(socket);
          if (error == 0 || error == kWsaMessageSize) continue;
          Core_Print("Unable to read from %d.%d.%d.%d:%d\n", g[0], g[1], g[2], g[3], u->SearchPort);
          break;
        }
        if (received == 0) continue;
        // The read was limited to WorkSize - 1 bytes, so this terminator stays inside the buffer
        // even for the longest answer.
        u->Work[received] = 0;
        UPnP_TakeAnswer(u, u->Work, received, &from);
      }
    }
  }
  SocketSet_Destroy(&set);
  Socket_Destroy(&socket);
}

// Searches from all local addresses first and imports afterwards. The searches run one after
// another, so three addresses with MX 3 take about 12 seconds. The result is 1 even if nothing was
// found or the abort event ended the work; callers look at the bases instead.
int UPnP_Discover(UPnPStruct *upnp, const char *target) {
  CORE_CHECK_HANDLE(upnp, kUPnPClassCheck);
  CORE_CHECK_POINTER(target);
  String_CopyN(upnp->SearchTarget, target, sizeof(upnp->SearchTarget));
  Core_Print("Discovering device [%s]\n", upnp->SearchTarget);
  IPv4Address local;
  // Makes WebGetFetch run in abortable passes. It must be reset at the end, or later requests
  // outside a discovery would heed the abort event too.
  upnp->Discovering = 1;
  for (uint32_t index = 0; !Aborted(upnp) && Socket_GetLocalAddressByIndex(index, &local); index++) {
    const uint8_t *a = local.Bytes;
    Core_Print("%d:Local IP [%d.%d.%d.%d:%d]\n", index, a[0], a[1], a[2], a[3], 0);
    SearchFrom(upnp, &local);
  }
  for (UPnPBaseStruct *base = upnp->FirstBase; base != nullptr && !Aborted(upnp); base = base->Next) {
    // Bases from an earlier discovery stay in the list. Those already imported are skipped, while
    // one whose import failed gets another try here.
    if (base->Imported) continue;
    UPnP_ImportBase(upnp, base);
    UPnP_PrintBase(upnp, base);
  }
  upnp->Discovering = 0;
  if (Aborted(upnp)) Core_Print("Discovery aborted\n");
  return 1;
}

// Stores the pointer without taking ownership, so the event must outlive its use here; null turns
// aborting off.
int UPnP_SetAbortEvent(UPnPStruct *upnp, EventStruct *event) {
  CORE_CHECK_HANDLE(upnp, kUPnPClassCheck);
  upnp->Abort = event;
  return 1;
}

// ---- import ---------------------------------------------------------------------------------

static UPnPNodeStruct *AppendNode(UPnPNodeStruct **first, int32_t *count) {
  UPnPNodeStruct *node = MEMORY_NEW(UPnPNodeStruct);
  // A node whose import stops early keeps this name, so lookups and UPnP_GetArgumentName can rely
  // on a name that is not null.
  node->Name = "Unknown";
  UPnPNodeStruct **link = first;
  while (*link != nullptr) link = &(*link)->Next;
  *link = node;
  (*count)++;
  return node;
}

// The text of the first element of that name from start (and its siblings) within the bound.
static const char *FindText(XMLStruct *document, const char *name, int bound, XMLNodeStruct *start,
                            XMLNodeStruct **found = nullptr) {
  XMLNodeStruct *node = nullptr;
  if (!Xml_FindSibling(document, name, bound, 0, start, &node)) return nullptr;
  if (found != nullptr) *found = node;
  return node->Text;
}

// Links an argument to the state variable it names, comparing names without regard to case.
// StateVariable gets the variable's first child, so a search from there covers its fields. An
// argument without a match simply keeps no link, and ImportArguments goes on whatever the result.
static int ImportStateTable(UPnPNodeStruct *service, UPnPNodeStruct *action, UPnPNodeStruct *argument) {
  XMLStruct *d = service->Document;
  const char *related = FindText(d, "relatedStateVariable", kAnyDepth, argument->Node);
  if (related == nullptr) return 1;
  XMLNodeStruct *table = nullptr;
  if (!Xml_FindSibling(d, "serviceStateTable", kAnyDepth, 0, nullptr, &table)) return 1;
  if (table->FirstChild == nullptr) return 0;
  XMLNodeStruct *variable = nullptr;
  if (!Xml_FindSibling(d, "stateVariable", kAnyDepth, 0, table->FirstChild, &variable)) {
    Core_Print("Unable to get first state table for [%s] in [%s]\n", argument->Name, action->Name);
    return 0;
  }
  while (variable != nullptr) {
    if (variable->FirstChild == nullptr) {
      Core_Print("Unable to get child for state variable [%s] in [%s]\n", argument->Name, action->Name);
      return 1;
    }
    XMLNodeStruct *nameNode = nullptr;
    if (!Xml_FindSibling(d, "name", kAnyDepth, 0, variable->FirstChild, &nameNode)) {
      Core_Print("Unable to get name for state variable [%s] in [%s]\n", argument->Name, action->Name);
      return 1;
    }
    if (nameNode->Text == nullptr) {
      Core_Print("Unable to get pointers for state variable [%s] in [%s]\n", argument->Name, action->Name);
      return 1;
    }
    if (String_EqualNoCase(nameNode->Text, related)) {
      argument->StateVariable = variable->FirstChild;
      return 1;
    }
    // The 1 makes the search continue after the current variable; with 0 it would find the same
    // one again.
    if (!Xml_FindSibling(d, "stateVariable", kAnyDepth, 1, variable, &variable)) break;
  }
  return 1;
}

static int ImportArguments(UPnPNodeStruct *service, UPnPNodeStruct *action) {
  XMLStruct *d = service->Document;
  XMLNodeStruct *list = nullptr;
  // An action without an argument list is valid and counts as success.
  if (!Xml_FindSibling(d, "ArgumentList", kAnyDepth, 0, action->Node, &list)) return 1;
  if (list->FirstChild == nullptr) return 0;
  XMLNodeStruct *element = nullptr;
  if (!Xml_FindSibling(d, "argument", kAnyDepth, 0, list->FirstChild, &element)) {
    Core_Print("Unable to get first argument for action [%s]\n", action->Name);
    return 0;
  }
  while (element != nullptr) {
    // The node is added before its element is checked, so a malformed argument stays in the list
    // as "Unknown" and ends the import of this action's arguments. Those read before it are kept.
    UPnPNodeStruct *argument = AppendNode(&action->First, &action->Count);
    if (element->FirstChild == nullptr) {
      Core_Print("Unable to get child for argument in action [%s]\n", action->Name);
      return 1;
    }
    argument->Node = element->FirstChild;
    XMLNodeStruct *nameNode = nullptr;
    if (!Xml_FindSibling(d, "name", kAnyDepth, 0, argument->Node, &nameNode)) {
      Core_Print("Unable to get name for argument in action [%s]\n", action->Name);
      return 1;
    }
    if (nameNode->Text == nullptr) {
      Core_Print("Unable to get pointers for argument in action [%s]\n", action->Name);
      return 1;
    }
    argument->Name = nameNode->Text;
    ImportStateTable(service, action, argument);
    if (!Xml_FindSibling(d, "argument", kAnyDepth, 1, element, &element)) break;
  }
  return 1;
}

// Builds the actions of one service from its own parsed document. A document without an action
// list gives a service without actions and still returns 1. A malformed action ends the list,
// while trouble inside an action's arguments does not.
static int ImportActions(UPnPNodeStruct *service) {
  XMLStruct *d = service->Document;
  XMLNodeStruct *list = nullptr;
  if (!Xml_FindSibling(d, "ActionList", kAnyDepth, 0, nullptr, &list)) return 1;
  if (list->FirstChild == nullptr) return 0;
  XMLNodeStruct *element = nullptr;
  if (!Xml_FindSibling(d, "action", kAnyDepth, 0, list->FirstChild, &element)) {
    Core_Print("Unable to get first action\n");
    return 0;
  }
  while (element != nullptr) {
    UPnPNodeStruct *action = AppendNode(&service->First, &service->Count);
    if (element->FirstChild == nullptr) {
      Core_Print("Unable to get child for action\n");
      return 0;
    }
    action->Node = element->FirstChild;
    const char *name = FindText(d, "name", kAnyDepth, action->Node);
    if (name == nullptr) return 0;
    action->Name = name;
    ImportArguments(service, action);
    if (!Xml_FindSibling(d, "action", kAnyDepth, 1, element, &element)) break;
  }
  return 1;
}

// Embedded devices are appended to the same flat list as their parents, so this one loop covers
// the services of the whole base.
static int CountServices(UPnPBaseStruct *base) {
  int count = 0;
  for (UPnPNodeStruct *device = base->FirstDevice; device != nullptr; device = device->Next) count += device->Count;
  return count;
}

static int ImportServices(UPnPStruct *u, UPnPBaseStruct *base, UPnPNodeStruct *device, XMLNodeStruct *start) {
  XMLStruct *d = base->Description;
  XMLNodeStruct *element = nullptr;
  if (!Xml_FindSibling(d, "service", 0, 0, start, &element)) {
    Core_Print("Unable to get first service\n");
    return 0;
  }
  // The return value of the search is not looked at, so the loop relies on Xml_FindSibling storing
  // null when no further service exists. The same holds for the device loop in ImportDevices.
  for (; element != nullptr; Xml_FindSibling(d, "service", 0, 1, element, &element)) {
    // Checked before the node is added, so the 33rd service is refused. Services skipped for their
    // links count too. Devices that follow are still recorded, but without services.
    if (CountServices(base) >= kMaxServices) {
      Core_Print("More than %d services in [%s], the rest is ignored\n", kMaxServices, base->Location);
      return 0;
    }
    UPnPNodeStruct *service = AppendNode(&device->First, &device->Count);
    // Created before any check, so a service left incomplete still has an empty document for
    // lookups to search.
    Xml_Create(&service->Document);
    if (element->FirstChild == nullptr) {
      Core_Print("Unable to get child for service\n");
      return 0;
    }
    service->Node = element->FirstChild;
    const char *link = FindText(d, "SCPDURL", kAnyDepth, service->Node);
    if (link == nullptr) return 0;
    char url[kUPnPTextSize];
    // A bad link costs just this service and the loop goes on, whereas a failed fetch below ends
    // the import of this device's services.
    if (!UPnP_ResolveLink(u, base, link, url, sizeof(url))) continue;
    // A service whose actions would be posted to another host is skipped like one whose SCPD
    // lies there; its record stays without actions.
    const char *control = FindText(d, "controlURL", kAnyDepth, service->Node);
    char controlURL[kUPnPTextSize];
    if (control != nullptr && !UPnP_ResolveLink(u, base, control, controlURL, sizeof(controlURL))) continue;
    const char *body = nullptr;
    uint64_t length = 0;
    if (!UPnP_Fetch(u, base, url, kWebGetGet, nullptr, &body, &length)) {
      Core_Print("Failed to get service info [%s] [%s]\n", base->Location, url);
      return 0;
    }
    // The body belongs to the fetcher and is replaced by the next fetch, so it is parsed at once.
    Xml_ParseString(service->Document, body);
    ImportActions(service);
  }
  return 1;
}

// Depth 0 keeps each search among direct siblings, so an embedded device is not mistaken for one
// of this level; it is reached by the recursion through deviceList. Each device is appended before
// those inside it, so a gateway comes first in the base's list, then its WAN device, then the
// connection device within that.
static int ImportDevices(UPnPStruct *u, UPnPBaseStruct *base, XMLNodeStruct *start) {
  XMLStruct *d = base->Description;
  XMLNodeStruct *element = nullptr;
  if (!Xml_FindSibling(d, "device", 0, 0, start, &element)) {
    Core_Print("Unable to get first device\n");
    return 0;
  }
  for (; element != nullptr; Xml_FindSibling(d, "device", 0, 1, element, &element)) {
    if (element->FirstChild == nullptr) {
      Core_Print("Unable to get child for device\n");
      return 0;
    }
    // Read before the node is added, so each device in the list carries its type as its name.
    const char *type = FindText(d, "deviceType", 0, element->FirstChild);
    if (type == nullptr) {
      Core_Print("Unable to get find device type\n");
      return 0;
    }
    UPnPNodeStruct *device = AppendNode(&base->FirstDevice, &base->DeviceCount);
    device->Node = element->FirstChild;
    device->Name = type;
    XMLNodeStruct *list = nullptr;
    if (Xml_FindSibling(d, "serviceList", 0, 0, device->Node, &list)) {
      if (list->FirstChild == nullptr) {
        Core_Print("Unable to get child for serviceList\n");
        return 0;
      }
      // The result is ignored on purpose of order: services that fail must not keep the embedded
      // devices below from being imported.
      ImportServices(u, base, device, list->FirstChild);
    }
    if (Xml_FindSibling(d, "deviceList", 0, 0, device->Node, &list)) {
      if (list->FirstChild == nullptr) {
        Core_Print("Unable to get child for deviceList\n");
        return 0;
      }
      ImportDevices(u, base, list->FirstChild);
    }
  }
  return 1;
}

int UPnP_ImportBase(UPnPStruct *upnp, UPnPBaseStruct *base) {
  CORE_CHECK_HANDLE(upnp, kUPnPClassCheck);
  CORE_CHECK_POINTER(base);
  const char *body = nullptr;
  uint64_t length = 0;
  // The fetch comes before anything is cleared, so if it fails the base keeps the tree of an
  // earlier import.
  if (!UPnP_Fetch(upnp, base, base->Location, kWebGetGet, nullptr, &body, &length)) {
    Core_Print("Failed to prepare base [%s]\n", base->Location);
    return 0;
  }
  Core_Print("Importing %I64d from [%s]\n", static_cast<int64_t>(length), base->Location);
  XMLStruct *d = base->Description;
  // From here on, nodes and texts handed out earlier for this base are invalid. The old nodes go
  // before the new description is parsed, since their names and elements belong to the old one.
  Xml_Clear(d);
  FreeNodes(&base->FirstDevice, &base->DeviceCount, 0);
  Xml_ParseString(d, body);
  struct {
    const char *Name;
    const char **Text;
  } names[] = {{"friendlyName", &base->FriendlyName},
               {"manufacturer", &base->Manufacturer},
               {"manufacturerURL", &base->ManufacturerURL},
               {"modelName", &base->ModelName},
               {"modelNumber", &base->ModelNumber}};
  // Each field is set again in any case: to text inside the new description, or to an empty
  // string, so none keeps pointing into the cleared one.
  for (auto &name : names) {
    const char *text = FindText(d, name.Name, kAnyDepth, nullptr);
    *name.Text = text != nullptr ? text : "";
  }
  XMLNodeStruct *root = nullptr;
  if (!Xml_FindSibling(d, "root", 1, 0, nullptr, &root)) {
    Core_Print("Unable to find root member\n");
    return 0;
  }
  if (root->FirstChild != nullptr) {
    ImportDevices(upnp, base, root->FirstChild);
    // Set even if some devices or services failed, so the next discovery does not fetch this base
    // again. A failed fetch or a missing root leaves the flag as it was.
    base->Imported = 1;
  }
  return 1;
}

// ---- walking and lookups --------------------------------------------------------------------

void UPnP_CheckRecords(UPnPStruct *upnp, std::initializer_list<const void *> records) {
  CORE_CHECK_HANDLE(upnp, kUPnPClassCheck);
  for (const void *record : records) CORE_CHECK_POINTER(record);
}

int UPnP_GetFirstBase(UPnPStruct *upnp, UPnPBaseStruct **base) {
  CORE_CHECK_HANDLE(upnp, kUPnPClassCheck);
  CORE_CHECK_POINTER(base);
  *base = upnp->FirstBase;
  return *base != nullptr;
}

// At the end of the list this returns 0 and leaves next untouched, unlike the device, service and
// argument walks, which store null.
int UPnP_GetNextBase(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPBaseStruct **next) {
  UPnP_CheckRecords(upnp, {base, next});
  if (base->Next == nullptr) return 0;
  *next = base->Next;
  return 1;
}

// The address comes from the latest fetch that reached the device, so it means something only
// after an import or another fetch for this base.
int UPnP_GetBaseLocalAddress(UPnPStruct *upnp, UPnPBaseStruct *base, IPv4Address *address) {
  UPnP_CheckRecords(upnp, {base, address});
  *address = base->LocalAddress;
  return 1;
}

// Stores the result, null included, and returns whether there is one. The value is read before the
// store, so a walk may pass the same variable as current node and as next.
static int Out(UPnPNodeStruct *value, UPnPNodeStruct **out) {
  *out = value;
  return value != nullptr;
}

// The list is flat, so walking it with UPnP_GetNextDevice visits embedded devices as well, without
// any descent.
int UPnP_GetFirstDevice(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct **device) {
  UPnP_CheckRecords(upnp, {base, device});
  return Out(base->FirstDevice, device);
}

int UPnP_GetNextDevice(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device, UPnPDeviceStruct **next) {
  UPnP_CheckRecords(upnp, {base, device, next});
  return Out(device->Next, next);
}

int UPnP_GetFirstService(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                         UPnPServiceStruct **service) {
  UPnP_CheckRecords(upnp, {base, device, service});
  return Out(device->First, service);
}

int UPnP_GetNextService(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device, UPnPServiceStruct *service,
                        UPnPServiceStruct **next) {
  UPnP_CheckRecords(upnp, {base, device, service, next});
  return Out(service->Next, next);
}

int UPnP_GetFirstArgument(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                          UPnPServiceStruct *service, UPnPActionStruct *action, UPnPArgumentStruct **argument) {
  UPnP_CheckRecords(upnp, {base, device, service, action, argument});
  return Out(action->First, argument);
}

int UPnP_GetNextArgument(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                         UPnPServiceStruct *service, UPnPActionStruct *action, UPnPArgumentStruct *argument,
                         UPnPArgumentStruct **next) {
  UPnP_CheckRecords(upnp, {base, device, service, action, argument, next});
  return Out(argument->Next, next);
}

// A linear search that ignores case; among equal names the first in document order wins. A miss
// stores null.
static int FindByName(UPnPNodeStruct *first, const char *name, UPnPNodeStruct **found) {
  for (UPnPNodeStruct *node = first; node != nullptr; node = node->Next) {
    if (String_EqualNoCase(node->Name, name)) return Out(node, found);
  }
  return Out(nullptr, found);
}

int UPnP_FindAction(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device, UPnPServiceStruct *service,
                    const char *name, UPnPActionStruct **action) {
  UPnP_CheckRecords(upnp, {base, device, service, name, action});
  return FindByName(service->First, name, action);
}

int UPnP_FindArgument(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device, UPnPServiceStruct *service,
                      UPnPActionStruct *action, const char *name, UPnPArgumentStruct **argument) {
  UPnP_CheckRecords(upnp, {base, device, service, action, name, argument});
  return FindByName(action->First, name, argument);
}

// Searches from a node's first child and its siblings. A node whose import stopped early has no
// start and gives 0 with a null text. The text belongs to the document, so it is valid until the
// base is imported again or removed, and entities in it are not decoded here.
static int Property(XMLStruct *document, XMLNodeStruct *start, const char *property, const char **text) {
  CORE_CHECK_POINTER(property);
  CORE_CHECK_POINTER(text);
  *text = nullptr;
  if (document == nullptr || start == nullptr) return 0;
  *text = FindText(document, property, kAnyDepth, start);
  return *text != nullptr;
}

int UPnP_GetServiceProperty(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                            UPnPServiceStruct *service, const char *property, const char **text) {
  UPnP_CheckRecords(upnp, {base, device, service});
  // The service element lies in the base's description, while its actions and arguments lie in the
  // service's own document. Pairing a node with the other document would search the wrong tree.
  return Property(base->Description, service->Node, property, text);
}

int UPnP_GetActionProperty(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                           UPnPServiceStruct *service, UPnPActionStruct *action, const char *property,
                           const char **text) {
  UPnP_CheckRecords(upnp, {base, device, service, action});
  return Property(service->Document, action->Node, property, text);
}

int UPnP_GetArgumentProperty(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                             UPnPServiceStruct *service, UPnPActionStruct *action, UPnPArgumentStruct *argument,
                             const char *property, const char **text) {
  UPnP_CheckRecords(upnp, {base, device, service, action, argument});
  return Property(service->Document, argument->Node, property, text);
}

// Gives a copy, unlike the property lookups, so the name outlasts a new import. A name longer than
// the buffer is cut to fit.
int UPnP_GetArgumentName(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                         UPnPServiceStruct *service, UPnPActionStruct *action, UPnPArgumentStruct *argument,
                         char *buffer, int size) {
  UPnP_CheckRecords(upnp, {base, device, service, action, argument, buffer});
  String_CopyN(buffer, argument->Name, size);
  return 1;
}

int UPnP_PrintBase(UPnPStruct *upnp, UPnPBaseStruct *base) {
  CORE_CHECK_HANDLE(upnp, kUPnPClassCheck);
  CORE_CHECK_POINTER(base);
  Core_Print("---------------------------------------------\n");
  Core_Print("Base URL       [%s]\n", base->Location);
  Core_Print("Name           [%s]\n", base->FriendlyName);
  Core_Print("Manu Name      [%s]\n", base->Manufacturer);
  Core_Print("Manu URL       [%s]\n", base->ManufacturerURL);
  Core_Print("Model Name     [%s]\n", base->ModelName);
  Core_Print("Model Number   [%s]\n", base->ModelNumber);
  Core_Print("---------------------------------------------\n");
  return 1;
}

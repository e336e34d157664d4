// A small UPnP control point: finds root devices with an SSDP search from every local address,
// fetches each device description and each service description (SCPD) over HTTP, and keeps them
// as a tree of bases, devices, services, actions and arguments that callers walk and search by
// name; UPnP_CallAction then invokes an action with SOAP. The NAT traversal thread uses it to find
// an Internet Gateway Device and to list, add and delete port mappings. Everything blocks on the
// caller's thread; a client belongs to one thread.
// Who may name a gateway: an SSDP answer counts only when the host of its Location is the address
// the datagram came from, and a service whose SCPD or control URL lies on another host is skipped.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "net/sockets.h"

struct XMLStruct;
struct XMLNodeStruct;
struct UrlStruct;
struct WebGetStruct;

// The type tag of client records, compared by address.
extern const char kUPnPClassCheck[];

constexpr int kUPnPTextSize = 320;
constexpr int kUPnPDefaultMX = 3;
// Answers kept from one search; more would only cost a description fetch each.
constexpr int kUPnPMaxBases = 16;

// One record layout for devices, services, actions and arguments.
struct UPnPNodeStruct {
  XMLNodeStruct *Node;           // the first child of its element
  XMLStruct *Document;           // a service: its SCPD
  const char *Name;              // a device: its deviceType; an action or argument: its name
  XMLNodeStruct *StateVariable;  // an argument: the first child of its stateVariable, or null
  UPnPNodeStruct *First;         // devices: services; services: actions; actions: arguments
  int32_t Count;
  UPnPNodeStruct *Next;
};

struct UPnPBaseStruct {
  XMLStruct *Description;
  uint32_t Imported;
  double DiscoveryTime;
  int32_t MaxAge;
  IPv4Address DeviceAddress;
  IPv4Address LocalAddress;
  char Location[kUPnPTextSize];
  const char *FriendlyName;
  const char *ModelName;
  const char *ModelNumber;
  const char *Manufacturer;
  const char *ManufacturerURL;
  UPnPNodeStruct *FirstDevice;
  int32_t DeviceCount;
  UPnPBaseStruct *Next;
};

struct UPnPStruct;

// Every description and SOAP request goes through this seam: a blocking request of the client's
// HTTP record by default. reply is zero-terminated and lives until the next request; server and
// local are the two ends of the connection. 1 on a complete 2xx answer (reply may hold a body
// also on failure).
typedef int (*UPnPFetchFunction)(UPnPStruct *upnp, echandle context, const char *url, uint32_t method,
                                 const char *body, const char **reply, uint64_t *length, IPv4Address *server,
                                 IPv4Address *local);

struct UPnPStruct {
  const char *ClassCheck;
  XMLStruct *Request;
  XMLStruct *Response;
  UrlStruct *Resolver;
  WebGetStruct *WebGet;
  char SearchTarget[kUPnPTextSize];
  UPnPBaseStruct *FirstBase;
  int32_t BaseCount;
  int32_t MX;
  char *Work;
  int32_t WorkSize;
  uint32_t SearchPort;  // 1900; tests point it at an answerer of their own
  echandle FetchContext;
  UPnPFetchFunction Fetch;
  EventStruct *Abort;     // set: a discovery under way ends at once (not owned)
  uint32_t Discovering;   // the abort reaches the fetches of a discovery only, never an action
};

typedef UPnPNodeStruct UPnPDeviceStruct;
typedef UPnPNodeStruct UPnPServiceStruct;
typedef UPnPNodeStruct UPnPActionStruct;
typedef UPnPNodeStruct UPnPArgumentStruct;

struct UPnPPair {
  const char *Name;
  const char *Value;
};

int UPnP_Create(UPnPStruct **upnp);
int UPnP_Destroy(UPnPStruct **upnp);
int UPnP_SetMX(UPnPStruct *upnp, int32_t seconds);
// Searches from every local address for MX + 1 seconds each, then imports every new base.
int UPnP_Discover(UPnPStruct *upnp, const char *target);
// An event whose setting ends a discovery at once: its searches and description fetches stop,
// and what was found so far stays (null: none). SOAP actions always run to their end.
int UPnP_SetAbortEvent(UPnPStruct *upnp, EventStruct *event);
int UPnP_RemoveAllBases(UPnPStruct *upnp);
// Takes one SSDP answer from the address `from`: 1 when it added a new base (not yet imported).
int UPnP_TakeAnswer(UPnPStruct *upnp, const char *answer, uint32_t length, const IPv4Address *from);
// Fetches and imports a base's description and services (discovery does it for every new base).
int UPnP_ImportBase(UPnPStruct *upnp, UPnPBaseStruct *base);

int UPnP_GetFirstBase(UPnPStruct *upnp, UPnPBaseStruct **base);
// next is untouched at the end.
int UPnP_GetNextBase(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPBaseStruct **next);
int UPnP_GetBaseLocalAddress(UPnPStruct *upnp, UPnPBaseStruct *base, IPv4Address *address);
int UPnP_GetFirstDevice(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct **device);
int UPnP_GetNextDevice(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device, UPnPDeviceStruct **next);
int UPnP_GetFirstService(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                         UPnPServiceStruct **service);
int UPnP_GetNextService(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device, UPnPServiceStruct *service,
                        UPnPServiceStruct **next);
int UPnP_GetFirstArgument(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                          UPnPServiceStruct *service, UPnPActionStruct *action, UPnPArgumentStruct **argument);
int UPnP_GetNextArgument(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                         UPnPServiceStruct *service, UPnPActionStruct *action, UPnPArgumentStruct *argument,
                         UPnPArgumentStruct **next);
// By name, ignoring ASCII case; the out-parameter is null when not found.
int UPnP_FindAction(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device, UPnPServiceStruct *service,
                    const char *name, UPnPActionStruct **action);
int UPnP_FindArgument(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device, UPnPServiceStruct *service,
                      UPnPActionStruct *action, const char *name, UPnPArgumentStruct **argument);
// The raw text of the first element of that name (any case) below the entry.
int UPnP_GetServiceProperty(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                            UPnPServiceStruct *service, const char *property, const char **text);
int UPnP_GetActionProperty(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                           UPnPServiceStruct *service, UPnPActionStruct *action, const char *property,
                           const char **text);
int UPnP_GetArgumentProperty(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                             UPnPServiceStruct *service, UPnPActionStruct *action, UPnPArgumentStruct *argument,
                             const char *property, const char **text);
int UPnP_GetArgumentName(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                         UPnPServiceStruct *service, UPnPActionStruct *action, UPnPArgumentStruct *argument,
                         char *buffer, int size);
int UPnP_PrintBase(UPnPStruct *upnp, UPnPBaseStruct *base);

// ---- control actions (SOAP) -----------------------------------------------------------------

// 1 when the HTTP exchange ended with a success status. Values are escaped in the request.
int UPnP_CallAction(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device, UPnPServiceStruct *service,
                    UPnPActionStruct *action, int count, const UPnPPair *pairs);
// The pairs as trailing text arguments: name 1, value 1, name 2, value 2, ...
int UPnP_CallActionV(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device, UPnPServiceStruct *service,
                     UPnPActionStruct *action, int count, ...);
// The decoded value of an output argument in the last answer; 0 and an empty buffer otherwise.
int UPnP_GetResponseArgument(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                             UPnPServiceStruct *service, UPnPActionStruct *action, UPnPArgumentStruct *argument,
                             char *buffer, int size);

// ---- shared by discovery and control --------------------------------------------------------

// The client's handle check and the "Pointer is NULL" check of each record and out-parameter.
void UPnP_CheckRecords(UPnPStruct *upnp, std::initializer_list<const void *> records);
// Grows the work buffer to hold n bytes (whole KB; the content is kept).
int UPnP_GrowWork(UPnPStruct *upnp, int n);
// 1 when url is an http URL whose host is the IPv4 address given.
int UPnP_URLOnHost(const char *url, const IPv4Address *host);
// A request through the fetch seam that counts only when the server is the base's device.
int UPnP_Fetch(UPnPStruct *upnp, UPnPBaseStruct *base, const char *url, uint32_t method, const char *body,
               const char **reply, uint64_t *length);
// Resolves a link of the base's documents (entities decoded) into out; 0 when it is not usable
// or lies on another host than the base's device.
int UPnP_ResolveLink(UPnPStruct *upnp, UPnPBaseStruct *base, const char *link, char *out, int size);

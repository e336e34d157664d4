// UPnP control actions: a SOAP 1.1 request built as an XML document (values escaped by the
// writer), posted to the service's control URL on the device's own host, and the answer parsed
// into the response document, from which output values are read decoded.
#include <cstdarg>
#include <cstring>

#include "net/upnp.h"
#include "net/url.h"
#include "net/webget.h"
#include "runtime/xml.h"

// Sends one action call to a service and hands out the values of its answer. UPnP_CallActionV only
// gathers its trailing texts into pairs; UPnP_CallAction does the work: it looks up the names and
// the control link, lets BuildRequest fill the Request document, writes that into the work buffer,
// posts it and parses the reply into Response. UPnP_GetResponseArgument reads from that same
// document. The client holds one answer at a time, so output values must be read before the next
// action is called on it.
constexpr int kAnyDepth = 268435455;
constexpr int kMaxPairs = 32;
constexpr int kSoapWorkSize = 4096;

// Copies a description text of at most 319 bytes; 0 with the message when it is missing.
static int TakeText(int found, const char *const *text, char *out, const char *message) {
  // The lookup and the text pointer are arguments of the same call, and C++ leaves their order
  // open. Taking the address of the pointer and reading it here, in the body, gets what the lookup
  // stored.
  if (!found || *text == nullptr) {
    Core_Print("%s", message);
    return 0;
  }
  String_CopyN(out, *text, kUPnPTextSize);
  return 1;
}

// Rebuilds the shared Request document from nothing. Elements follow the order of the action's
// argument list, not the order of the caller's pairs. An input without a pair is reported and left
// out, and the result is still 1, so the call goes ahead without it.
static int BuildRequest(UPnPStruct *u, UPnPBaseStruct *base, UPnPNodeStruct *device, UPnPNodeStruct *service,
                        UPnPNodeStruct *action, const char *actionName, const char *serviceType, int count,
                        const UPnPPair *pairs) {
  XMLStruct *d = u->Request;
  Xml_Clear(d);
  XMLNodeStruct *declaration = nullptr;
  XMLNodeStruct *envelope = nullptr;
  XMLNodeStruct *body = nullptr;
  XMLNodeStruct *call = nullptr;
  Xml_AddChild(d, nullptr, nullptr, &declaration, "xml");
  Xml_SetType(d, declaration, kXmlProcessingInstruction);
  Xml_AddAttribute(d, declaration, "version", "1.0");
  Xml_AddChild(d, nullptr, declaration, &envelope, "s:Envelope");
  Xml_AddAttribute(d, envelope, "xmlns:s", "http://schemas.xmlsoap.org/soap/envelope/");
  Xml_AddAttribute(d, envelope, "s:encodingStyle", "http://schemas.xmlsoap.org/soap/encoding/");
  Xml_AddChild(d, envelope, nullptr, &body, "s:Body");
  // The two extra bytes hold the "u:" prefix: 2 + 319 characters + the zero are exactly 322.
  char name[kUPnPTextSize + 2];
  String_Format(name, sizeof(name), "u:%s", actionName);
  Xml_AddChild(d, body, nullptr, &call, name);
  Xml_AddAttribute(d, call, "xmlns:u", serviceType);
  // Without pairs the call element stays empty, and no input is reported as missing.
  if (count <= 0) return 1;
  for (UPnPNodeStruct *argument = action->First; argument != nullptr; argument = argument->Next) {
    const char *direction = nullptr;
    // Outputs belong to the answer, so they are skipped. An argument whose direction cannot be
    // read is handled as an input.
    if (UPnP_GetArgumentProperty(u, base, device, service, action, argument, "Direction", &direction) &&
        String_EqualNoCase(direction, "out")) {
      continue;
    }
    const UPnPPair *pair = nullptr;
    // The first pair with a matching name wins; later duplicates are ignored. Pairs with a null
    // name are passed over.
    for (int i = 0; i < count && pair == nullptr; i++) {
      if (pairs[i].Name != nullptr && String_EqualNoCase(pairs[i].Name, argument->Name)) pair = &pairs[i];
    }
    if (pair == nullptr) {
      Core_Print("Unable to find [%s] in argument list for [%s]\n", argument->Name, actionName);
      continue;
    }
    XMLNodeStruct *element = nullptr;
    Xml_AddChild(d, call, nullptr, &element, pair->Name);
    Xml_SetValue(d, element, pair->Value != nullptr ? pair->Value : "");
  }
  return 1;
}

// Returns 0 before anything is sent when a name is missing, the document cannot be written, a
// header is refused or the control link does not resolve.
int UPnP_CallAction(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device, UPnPServiceStruct *service,
                    UPnPActionStruct *action, int count, const UPnPPair *pairs) {
  UPnP_CheckRecords(upnp, {base, device, service, action});
  if (count > 0) CORE_CHECK_POINTER(pairs);
  UPnPStruct *u = upnp;
  // Emptied before the first possible failure, so that a call that ends early cannot leave the
  // previous answer to be read as its own.
  Xml_Clear(u->Response);
  const char *text = nullptr;
  char actionName[kUPnPTextSize];
  char serviceType[kUPnPTextSize];
  char controlLink[kUPnPTextSize];
  if (!TakeText(UPnP_GetActionProperty(u, base, device, service, action, "name", &text), &text, actionName,
                "Unable to get action name\n") ||
      !TakeText(UPnP_GetServiceProperty(u, base, device, service, "serviceType", &text), &text, serviceType,
                "Unable to get service type\n") ||
      !TakeText(UPnP_GetServiceProperty(u, base, device, service, "controlURL", &text), &text, controlLink,
                "Unable to get control URL\n")) {
    return 0;
  }
  UPnP_GrowWork(u, kSoapWorkSize);
  // The HTTP record is shared with the description fetches, so headers left from another request
  // are dropped before this one sets its own.
  WebGet_ClearHeaders(u->WebGet);
  BuildRequest(u, base, device, service, action, actionName, serviceType, count, pairs);
  int64_t estimate = 0;
  Xml_EstimateSize(u->Request, &estimate);
  // The extra byte is for the terminating zero. With the 4096 bytes requested above, an estimate
  // of 5000 makes the buffer grow to hold at least 5001.
  if (estimate + 1 > u->WorkSize) UPnP_GrowWork(u, static_cast<int>(estimate + 1));
  int written = 0;
  if (!Xml_WriteToBuffer(u->Request, u->Work, u->WorkSize, &written)) {
    Core_Print("Unable to write soap command [%s]\n", actionName);
    return 0;
  }
  // Room for two texts of 319 characters, two quotes, the '#' and the zero: 642 of 644 bytes.
  char soapAction[2 * kUPnPTextSize + 4];
  String_Format(soapAction, sizeof(soapAction), "\"%s#%s\"", serviceType, actionName);
  if (!WebGet_SetHeader(u->WebGet, "SOAPAction", soapAction) ||
      !WebGet_SetHeader(u->WebGet, "Content-Type", "text/xml; charset=\"utf-8\"") ||
      !WebGet_SetHeader(u->WebGet, "Cache-Control", "no-cache") || !WebGet_SetHeader(u->WebGet, "Pragma", "no-cache")) {
    Core_Print("Unable to set the headers of soap command [%s]\n", actionName);
    return 0;
  }
  char url[kUPnPTextSize];
  if (!UPnP_ResolveLink(u, base, controlLink, url, sizeof(url))) {
    Core_Print("Failed to process soap command [%s] [%s]\n", actionName, controlLink);
    return 0;
  }
  const char *reply = nullptr;
  uint64_t length = 0;
  int ok = UPnP_Fetch(u, base, url, kWebGetPost, u->Work, &reply, &length);
  // Done on success and failure alike, so that the SOAP headers do not go out with the next
  // request of the same record.
  WebGet_ClearHeaders(u->WebGet);
  // Parsed before the status is looked at: a failed exchange may carry a body too, and it is then
  // in Response although the call returns 0. It has to happen now because the reply text lives
  // only until the next request.
  if (length > 0) Xml_ParseString(u->Response, reply);
  if (!ok) {
    Core_Print("Failed to process soap command [%s] [%s]\n", actionName, url);
    return 0;
  }
  return 1;
}

// The count is in pairs, so count 2 reads four texts. Each must be passed as a character pointer,
// since nothing converts trailing arguments; a null value is sent as an empty element.
int UPnP_CallActionV(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device, UPnPServiceStruct *service,
                     UPnPActionStruct *action, int count, ...) {
  UPnP_CheckRecords(upnp, {base, device, service, action});
  // Refused before any argument is read, because the pairs go into a fixed array of 32.
  if (count > kMaxPairs) {
    Core_Print("Too many pairs (%d) for a soap command\n", count);
    return 0;
  }
  UPnPPair pairs[kMaxPairs];
  va_list arguments;
  va_start(arguments, count);
  for (int i = 0; i < count; i++) {
    pairs[i].Name = va_arg(arguments, const char *);
    pairs[i].Value = va_arg(arguments, const char *);
  }
  va_end(arguments);
  return UPnP_CallAction(upnp, base, device, service, action, count, pairs);
}

// Works in two steps: finds the element named after the action plus "Response", then looks for the
// argument among what lies below it. This keeps a like-named element elsewhere in the answer from
// being taken.
int UPnP_GetResponseArgument(UPnPStruct *upnp, UPnPBaseStruct *base, UPnPDeviceStruct *device,
                             UPnPServiceStruct *service, UPnPActionStruct *action, UPnPArgumentStruct *argument,
                             char *buffer, int size) {
  UPnP_CheckRecords(upnp, {base, device, service, action, argument, buffer});
  if (size > 0) buffer[0] = 0;
  const char *text = nullptr;
  if (!UPnP_GetActionProperty(upnp, base, device, service, action, "name", &text)) {
    Core_Print("Unable to get action name\n");
    return 0;
  }
  char responseName[kUPnPTextSize];
  String_Format(responseName, sizeof(responseName), "%sResponse", text);
  XMLNodeStruct *response = nullptr;
  if (!Xml_FindSibling(upnp->Response, responseName, kAnyDepth, 0, nullptr, &response)) {
    Core_Print("Unable to find action response [%s]\n", responseName);
    return 0;
  }
  // An answer without outputs ends here quietly. Going on would hand the next search a null start,
  // the same value the search above uses to look from the top of the answer.
  if (response->FirstChild == nullptr) return 0;
  const char *argumentName = nullptr;
  if (!UPnP_GetArgumentProperty(upnp, base, device, service, action, argument, "name", &argumentName)) {
    Core_Print("Unable to get argument name for action response [%s]\n", responseName);
    return 0;
  }
  XMLNodeStruct *value = nullptr;
  if (!Xml_FindSibling(upnp->Response, argumentName, kAnyDepth, 0, response->FirstChild, &value)) {
    Core_Print("Unable to find argument [%s] in action response [%s]\n", argumentName, responseName);
    return 0;
  }
  // An element that is present but has no text yields an empty buffer and 1, so the return value
  // tells an empty value from a missing one.
  Xml_DecodeEntities(value->Text != nullptr ? value->Text : "", buffer, size);
  return 1;
}

// The UPnP control point against a scripted gateway on loopback: which SSDP answers count, the
// import of a description with embedded devices and its SCPD, lookups, and SOAP calls (request
// text, escaping, missing pairs, decoded answers, faults, control URLs on other hosts).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <map>
#include <string>

#include "net/upnp.h"
#include "net/webget.h"
#include "tests/net/origin.h"
#include "tests/support/support.h"

namespace {

// Sender used for answers unless a test names another. It has to equal the host in the gateway's
// own URL, because an answer is dropped when its LOCATION names a host other than its sender.
const IPv4Address kLoopback = {{127, 0, 0, 1}};

const char kDescription[] = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
 <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
 <friendlyName>Lab Router</friendlyName><manufacturer>Lab</manufacturer>
 <manufacturerURL>http://lab.example/</manufacturerURL><modelName>Gateway</modelName><modelNumber>7</modelNumber>
 <serviceList>
  <service><serviceType>urn:evil:service:Elsewhere:1</serviceType>
   <SCPDURL>http://10.66.66.66/evil.xml</SCPDURL><controlURL>/ctl/E</controlURL></service>
  <service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
   <controlURL>/ctl/L3F</controlURL></service>
 </serviceList>
 <deviceList>
  <device>
   <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
   <deviceList>
    <device>
     <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
     <serviceList>
      <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
       <SCPDURL>WANIPCn.xml</SCPDURL><controlURL>/ctl/IPConn</controlURL></service>
      <service><serviceType>urn:x:service:Moved:1</serviceType>
       <SCPDURL>WANIPCn.xml</SCPDURL><controlURL>http://10.66.66.66/ctl</controlURL></service>
     </serviceList>
    </device>
   </deviceList>
  </device>
  <device><deviceType>urn:x:device:Sibling:1</deviceType></device>
 </deviceList>
</device>
</root>)";

// Two arguments of AddPortMapping are irregular on purpose: NewProtocol has no direction, and
// NewPortMappingDescription refers to Nowhere, which the state table does not list.
// GetGenericPortMappingEntry mixes in and out arguments, so that one call covers both a value
// found in the answer and one absent from it.
const char kSCPD[] = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
<actionList>
 <action><name>AddPortMapping</name><argumentList>
  <argument><name>NewRemoteHost</name><direction>in</direction><relatedStateVariable>RemoteHost</relatedStateVariable></argument>
  <argument><name>NewExternalPort</name><direction>in</direction><relatedStateVariable>ExternalPort</relatedStateVariable></argument>
  <argument><name>NewProtocol</name><relatedStateVariable>PortMappingProtocol</relatedStateVariable></argument>
  <argument><name>NewPortMappingDescription</name><direction>in</direction><relatedStateVariable>Nowhere</relatedStateVariable></argument>
 </argumentList></action>
 <action><name>DeletePortMapping</name><argumentList>
  <argument><name>NewRemoteHost</name><direction>in</direction></argument>
  <argument><name>NewExternalPort</name><direction>in</direction></argument>
  <argument><name>NewProtocol</name><direction>in</direction></argument>
 </argumentList></action>
 <action><name>GetGenericPortMappingEntry</name><argumentList>
  <argument><name>NewPortMappingIndex</name><direction>in</direction></argument>
  <argument><name>NewInternalClient</name><direction>out</direction></argument>
  <argument><name>NewExternalPort</name><direction>out</direction></argument>
 </argumentList></action>
 <action><name>GetExternalIPAddress</name><argumentList>
  <argument><name>NewExternalIPAddress</name><direction>out</direction></argument>
 </argumentList></action>
</actionList>
<serviceStateTable>
 <stateVariable><name>RemoteHost</name><dataType>string</dataType></stateVariable>
 <stateVariable><name>ExternalPort</name><dataType>ui2</dataType></stateVariable>
 <stateVariable><name>PortMappingProtocol</name><dataType>string</dataType></stateVariable>
</serviceStateTable>
</scpd>)";

// Content-Length is the byte count of the body, so an empty body gives a valid reply with length
// 0.
std::string Reply(const std::string &status, const std::string &body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Binds the prefix s, which the fault body in the last SOAP test relies on for its s:Fault
// element.
std::string Envelope(const std::string &inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + inner +
         "</s:Body></s:Envelope>";
}

// The gateway: descriptions by path, and the answer each control action gets.
struct Gateway {
  // Maps an action name to the complete HTTP answer, status line included. It is declared before
  // Server because the handler reads it through this: members are built in order and destroyed in
  // reverse, so the map exists for the whole life of the server.
  std::map<std::string, std::string> Soap;
  // The lambda holds the address of this Gateway, so the object must stay where it was built; a
  // copy's handler would still read the original's map.
  Origin Server{[this](Origin &origin, int fd, int) {
    std::string request = origin.ReadRequest(fd);
    // Cuts the target out of the request line: "POST /ctl/IPConn HTTP/1.1" first loses "POST ",
    // then everything from the next space on, leaving "/ctl/IPConn". With no space at all, npos +
    // 1 wraps to 0 and the text is kept whole.
    std::string path = request.substr(request.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (path == "/rootDesc.xml") return Origin::Send(fd, Reply("200 OK", kDescription));
    if (path == "/WANIPCn.xml") return Origin::Send(fd, Reply("200 OK", kSCPD));
    for (const auto &[action, answer] : Soap) {
      // Matches the tail of the SOAPAction header, such as #AddPortMapping". The leading # and the
      // closing quote keep a name from matching inside a longer one. The control path is not
      // looked at here, so a test that cares must check it in the recorded request.
      if (request.find("#" + action + "\"") != std::string::npos) return Origin::Send(fd, answer);
    }
    Origin::Send(fd, Reply("404 Not Found", ""));
  }};
  std::string Location() const { return Server.Url("/rootDesc.xml"); }
};

// Owns one control point from creation to destruction. It must not be copied, since both copies
// would destroy the same U.
struct Client {
  UPnPStruct *U = nullptr;
  Client() {
    UPnP_Create(&U);
    // One attempt without delay makes a failed fetch fail at once, and keeps retries from adding
    // requests to the gateway's record.
    WebGet_SetMaxAttempts(U->WebGet, 1);
    WebGet_SetRetryDelay(U->WebGet, 0);
  }
  ~Client() { UPnP_Destroy(&U); }
  // Hands over the text as if it had just arrived from the given address, with no socket involved.
  // The result is 1 when a new base was recorded and 0 when the answer was ignored or already
  // known.
  int Answer(const std::string &text, const IPv4Address &from = kLoopback) {
    return UPnP_TakeAnswer(U, text.c_str(), static_cast<uint32_t>(text.size()), &from);
  }
};

// The base of the scripted gateway, imported, and its WANIPConnection service.
struct Imported {
  Client C;
  // These three point into records reached through C.U and are not released here, so they must not
  // be used after C is gone.
  UPnPBaseStruct *Base = nullptr;
  UPnPDeviceStruct *Device = nullptr;
  UPnPServiceStruct *Service = nullptr;
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow. A failed import therefore does not stop the test by itself; Service stays null, and
  // each test checks that before going on.
  explicit Imported(const Gateway &gateway) {
    EXPECT_EQ(C.Answer("HTTP/1.1 200 OK\r\nLOCATION: " + gateway.Location() + "\r\n\r\n"), 1);
    UPnP_GetFirstBase(C.U, &Base);
    EXPECT_EQ(UPnP_ImportBase(C.U, Base), 1);
    // Embedded devices sit in the same Next chain as the root device, so two plain loops reach the
    // nested WANIPConnection without recursion.
    for (UPnPDeviceStruct *d = Base->FirstDevice; d != nullptr; d = d->Next) {
      for (UPnPServiceStruct *s = d->First; s != nullptr; s = s->Next) {
        const char *type = nullptr;
        // A substring match leaves the version suffix out of the comparison. There is no early
        // exit, so the last match would win; the description has only one.
        if (UPnP_GetServiceProperty(C.U, Base, d, s, "serviceType", &type) && strstr(type, "WANIPConnection")) {
          Device = d;
          Service = s;
        }
      }
    }
  }
  // Yields null when the service has no such action; the name may be in any case.
  UPnPActionStruct *Action(const char *name) {
    UPnPActionStruct *action = nullptr;
    UPnP_FindAction(C.U, Base, Device, Service, name, &action);
    return action;
  }
};

}  // namespace

// A set abort ends a search at once instead of after MX + 1 seconds; what was found stays.
TEST(UPnPSearch, AnAbortEndsTheDiscoveryAtOnce) {
  Client c;
  LogCapture log;
  // With MX at 5 an undisturbed search lasts 5 + 1 = 6 seconds, long enough to tell apart from an
  // aborted one.
  UPnP_SetMX(c.U, 5);
  EventStruct *stop = nullptr;
  Event_Create(&stop);
  Event_Set(stop, 0);
  UPnP_SetAbortEvent(c.U, stop);
  // UPnP_Discover blocks the calling thread, so the event has to be set from another one, here 300
  // ms into the search.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Event_Set(stop, 1);
  });
  auto start = std::chrono::steady_clock::now();
  // An aborted search still reports success.
  EXPECT_EQ(UPnP_Discover(c.U, "urn:schemas-upnp-org:device:InternetGatewayDevice:1"), 1);
  // Three seconds lies well above the 300 ms of the stopper and well below the full 6 s, which
  // leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "a search alone waits 6 s";
  // The thread uses stop by reference, so it must finish before the event is destroyed. The checks
  // above are EXPECT for the same reason: returning early with a joinable thread would terminate
  // the process.
  stopper.join();
  EXPECT_TRUE(log.Contains("Send [239.255.255.250:1900]")) << "the search went out: " << log.Text;
  EXPECT_TRUE(log.Contains("Discovery aborted")) << log.Text;
  // The client outlives the event, as its destructor runs at the end of the test, so the event is
  // detached before it is destroyed.
  UPnP_SetAbortEvent(c.U, nullptr);
  Event_Destroy(&stop);
}

TEST(UPnPSearch, OnlyAnswersNamingTheirOwnHostCount) {
  Client c;
  LogCapture log;
  // Text arrives from From, must return Added and must leave Line in the log. The rows share one
  // client and their order matters: the second is a duplicate only because the first was recorded,
  // and differs from it only in letter case. A host name instead of an address is refused as well,
  // while a missing CACHE-CONTROL is merely logged.
  struct Case {
    std::string Text;
    IPv4Address From;
    int Added;
    const char *Line;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: http://10.0.0.1:5000/root.xml\r\n\r\n",
       {{10, 0, 0, 1}}, 1, "Base [http://10.0.0.1:5000/root.xml] [120]"},
      {"HTTP/1.1 200 OK\r\nLocation: HTTP://10.0.0.1:5000/ROOT.xml\r\n\r\n", {{10, 0, 0, 1}}, 0,
       "Duplicate Base object -- skipping"},
      {"HTTP/1.1 200 OK\r\nLocation: http://127.0.0.1:80/steal\r\n\r\n", {{10, 0, 0, 9}}, 0, "Ignored answer from 10.0.0.9"},
      {"HTTP/1.1 200 OK\r\nLocation: http://router.example/root.xml\r\n\r\n", {{10, 0, 0, 9}}, 0, "Ignored answer"},
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", {{10, 0, 0, 9}}, 0, ""},
      {"HTTP/1.1 200 OK\r\nLocation: http://10.0.0.2/d.xml\r\n\r\n", {{10, 0, 0, 2}}, 1, "Unable to decode timeout"},
  };
  for (const auto &k : cases) {
    // Without this, a message left by an earlier row could satisfy a later one.
    log.Clear();
    EXPECT_EQ(c.Answer(k.Text, k.From), k.Added) << k.Text;
    EXPECT_TRUE(log.Contains(k.Line)) << k.Text << "\n" << log.Text;
  }
  // Only the first and the last row add a base. They are listed in order of arrival, so the first
  // has the 120 from max-age=120 and the second, which gave no age, has 0.
  EXPECT_EQ(c.U->BaseCount, 2);
  UPnPBaseStruct *base = nullptr;
  ASSERT_EQ(UPnP_GetFirstBase(c.U, &base), 1);
  EXPECT_EQ(base->MaxAge, 120);
  UPnPBaseStruct *next = nullptr;
  ASSERT_EQ(UPnP_GetNextBase(c.U, base, &next), 1);
  EXPECT_EQ(next->MaxAge, 0);
  // At the end of the list the output pointer is left as it was, unlike UPnP_FindAction, which
  // sets it to null on a miss.
  UPnPBaseStruct *untouched = base;
  EXPECT_EQ(UPnP_GetNextBase(c.U, next, &untouched), 0);
  EXPECT_EQ(untouched, base);
  UPnP_RemoveAllBases(c.U);
  EXPECT_EQ(UPnP_GetFirstBase(c.U, &base), 0);
}

TEST(UPnPImport, DescriptionTreeAndLookups) {
  Gateway gateway;
  // Created before the import, since the messages about skipped links are logged during it.
  LogCapture log;
  Imported g(gateway);
  ASSERT_NE(g.Service, nullptr);
  EXPECT_EQ(g.Base->Imported, 1u);
  EXPECT_STREQ(g.Base->FriendlyName, "Lab Router");
  EXPECT_STREQ(g.Base->ModelNumber, "7");
  IPv4Address local;
  UPnP_GetBaseLocalAddress(g.C.U, g.Base, &local);
  EXPECT_TRUE(Socket_IPEqual(&local, &kLoopback));
  // Embedded devices follow the device that embeds them, before its next sibling.
  std::vector<std::string> types;
  for (UPnPDeviceStruct *d = g.Base->FirstDevice; d != nullptr; d = d->Next) types.push_back(d->Name);
  ASSERT_EQ(types.size(), 4u);
  EXPECT_NE(types[0].find("InternetGatewayDevice"), std::string::npos);
  EXPECT_NE(types[1].find("WANDevice"), std::string::npos);
  EXPECT_NE(types[2].find("WANConnectionDevice"), std::string::npos);
  EXPECT_NE(types[3].find("Sibling"), std::string::npos);
  // A service without SCPDURL has no actions; one whose SCPD lies on another host is skipped.
  UPnPServiceStruct *first = nullptr;
  // Both services without actions stay in the list with a count of 0, so code that walks services
  // must expect empty ones.
  ASSERT_EQ(UPnP_GetFirstService(g.C.U, g.Base, g.Base->FirstDevice, &first), 1);
  EXPECT_EQ(first->Count, 0);
  UPnPServiceStruct *second = nullptr;
  ASSERT_EQ(UPnP_GetNextService(g.C.U, g.Base, g.Base->FirstDevice, first, &second), 1);
  EXPECT_EQ(second->Count, 0);
  EXPECT_TRUE(log.Contains("Link [http://10.66.66.66/evil.xml] leaves the device 127.0.0.1, skipped"));
  EXPECT_TRUE(log.Contains("Link [http://10.66.66.66/ctl] leaves the device 127.0.0.1, skipped"));
  // The gateway sees only what reaches it, so this shows that the foreign link was not fetched
  // from the device's own host instead; the log lines above show the skip itself.
  for (const std::string &request : gateway.Server.TakeRequests()) {
    EXPECT_EQ(request.find("evil"), std::string::npos);
  }
  // Lookups ignore case; arguments know their state variables.
  UPnPActionStruct *add = g.Action("addportmapping");
  ASSERT_NE(add, nullptr);
  EXPECT_STREQ(add->Name, "AddPortMapping");
  EXPECT_EQ(add->Count, 4);
  UPnPArgumentStruct *protocol = nullptr;
  ASSERT_EQ(UPnP_FindArgument(g.C.U, g.Base, g.Device, g.Service, add, "newprotocol", &protocol), 1);
  ASSERT_NE(protocol->StateVariable, nullptr);
  const char *text = nullptr;
  EXPECT_EQ(UPnP_GetArgumentProperty(g.C.U, g.Base, g.Device, g.Service, add, protocol, "relatedStateVariable", &text), 1);
  EXPECT_STREQ(text, "PortMappingProtocol");
  UPnPArgumentStruct *description = nullptr;
  UPnP_FindArgument(g.C.U, g.Base, g.Device, g.Service, add, "NewPortMappingDescription", &description);
  ASSERT_NE(description, nullptr);
  // A reference to an unlisted state variable keeps the argument but leaves this pointer null, so
  // users must test it.
  EXPECT_EQ(description->StateVariable, nullptr);
  // Eight bytes hold seven characters and the terminator, so NewPortMappingDescription is cut to
  // NewPort.
  char name[8];
  UPnP_GetArgumentName(g.C.U, g.Base, g.Device, g.Service, add, description, name, sizeof(name));
  EXPECT_STREQ(name, "NewPort");
  // Starts out non-null so that the check below proves the failed lookup cleared it.
  UPnPActionStruct *missing = add;
  EXPECT_EQ(UPnP_FindAction(g.C.U, g.Base, g.Device, g.Service, "ForceTermination", &missing), 0);
  EXPECT_EQ(missing, nullptr);
}

TEST(UPnPImport, UnreachableDescriptionStaysNotImported) {
  Client c;
  int port = 1;  // nothing listens there
  // Recording a base does not fetch its description, so the answer counts even though the URL
  // leads nowhere; the failure shows only at the import.
  ASSERT_EQ(c.Answer("HTTP/1.1 200 OK\r\nLocation: http://127.0.0.1:" + std::to_string(port) + "/d.xml\r\n\r\n"), 1);
  UPnPBaseStruct *base = nullptr;
  UPnP_GetFirstBase(c.U, &base);
  LogCapture log;
  EXPECT_EQ(UPnP_ImportBase(c.U, base), 0);
  EXPECT_EQ(base->Imported, 0u);
  EXPECT_TRUE(log.Contains("Failed to prepare base [http://127.0.0.1:1/d.xml]"));
  // A base that failed to import remains in the list and must still be printable, with its name
  // blank.
  UPnP_PrintBase(c.U, base);
  EXPECT_TRUE(log.Contains("Name           []\n"));
}

TEST(UPnPSoap, RequestTextEscapedValuesAndDecodedAnswers) {
  Gateway gateway;
  gateway.Soap["AddPortMapping"] = Reply("200 OK", Envelope("<u:AddPortMappingResponse xmlns:u=\"x\"/>"));
  // The client value is escaped as a&amp;b&lt;c, which the response lookup further down must give
  // back as a&b<c.
  gateway.Soap["GetGenericPortMappingEntry"] =
      Reply("200 OK", Envelope("<u:GetGenericPortMappingEntryResponse xmlns:u=\"x\"><NewInternalClient>a&amp;b&lt;c"
                               "</NewInternalClient><NewExternalPort>6881</NewExternalPort>"
                               "</u:GetGenericPortMappingEntryResponse>"));
  Imported g(gateway);
  ASSERT_NE(g.Service, nullptr);
  gateway.Server.TakeRequests();
  LogCapture log;
  // Pair names in another case than the SCPD's; a value that would break the XML.
  EXPECT_EQ(UPnP_CallActionV(g.C.U, g.Base, g.Device, g.Service, g.Action("AddPortMapping"), 4, "newremotehost", "",
                             "NewExternalPort", "6881", "NEWPROTOCOL", "TCP", "NewPortMappingDescription",
                             "a&b<c>\"d\""),
            1) << log.Text;
  std::vector<std::string> requests = gateway.Server.TakeRequests();
  ASSERT_FALSE(requests.empty());
  // The import's own fetches come first in the record, so the call is the last entry.
  const std::string &post = requests.back();
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(post.rfind("POST /ctl/IPConn HTTP/1.1\r\n", 0), 0u) << post;
  EXPECT_NE(post.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"),
            std::string::npos);
  EXPECT_NE(post.find("Content-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos);
  std::string body = post.substr(post.find("\r\n\r\n") + 4);
  // Compared as a whole, so any change to whitespace, element order or escaping in the envelope
  // shows up here.
  EXPECT_EQ(body,
            "<?xml version=\"1.0\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
            "<s:Body>\n"
            "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
            "<newremotehost></newremotehost>\n"
            "<NewExternalPort>6881</NewExternalPort>\n"
            "<NEWPROTOCOL>TCP</NEWPROTOCOL>\n"
            "<NewPortMappingDescription>a&amp;b&lt;c&gt;&quot;d&quot;</NewPortMappingDescription>\n"
            "</u:AddPortMapping>\n"
            "</s:Body>\n"
            "</s:Envelope>\n");

  UPnPActionStruct *entry = g.Action("GetGenericPortMappingEntry");
  ASSERT_EQ(UPnP_CallActionV(g.C.U, g.Base, g.Device, g.Service, entry, 1, "NewPortMappingIndex", "0"), 1);
  UPnPArgumentStruct *client = nullptr;
  UPnP_FindArgument(g.C.U, g.Base, g.Device, g.Service, entry, "NewInternalClient", &client);
  char value[64];
  ASSERT_EQ(UPnP_GetResponseArgument(g.C.U, g.Base, g.Device, g.Service, entry, client, value, sizeof(value)), 1);
  EXPECT_STREQ(value, "a&b<c");
  UPnPArgumentStruct *index = nullptr;
  UPnP_FindArgument(g.C.U, g.Base, g.Device, g.Service, entry, "NewPortMappingIndex", &index);
  // An in argument does not occur in the answer. The lookup returns 0 and also empties the buffer,
  // which still held a&b<c from the call before, so no old value can be mistaken for a result.
  EXPECT_EQ(UPnP_GetResponseArgument(g.C.U, g.Base, g.Device, g.Service, entry, index, value, sizeof(value)), 0);
  EXPECT_STREQ(value, "");
}

TEST(UPnPSoap, MissingPairsFaultsAndForeignControlURLs) {
  Gateway gateway;
  gateway.Soap["DeletePortMapping"] =
      Reply("500 Internal Server Error",
            Envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring></s:Fault>"));
  Imported g(gateway);
  ASSERT_NE(g.Service, nullptr);
  LogCapture log;
  UPnPActionStruct *remove = g.Action("DeletePortMapping");
  // Two of the three in arguments are given. The missing one is logged but does not hold the
  // request back; it goes out without that element and meets the fault.
  EXPECT_EQ(UPnP_CallActionV(g.C.U, g.Base, g.Device, g.Service, remove, 2, "NewRemoteHost", "", "NewExternalPort",
                             "6881"),
            0);
  EXPECT_TRUE(log.Contains("Unable to find [NewProtocol] in argument list for [DeletePortMapping]\n"));
  EXPECT_TRUE(log.Contains("Failed to process soap command [DeletePortMapping]"));
  std::vector<std::string> requests = gateway.Server.TakeRequests();
  ASSERT_FALSE(requests.empty());
  // The closing tag directly after NewExternalPort shows that nothing was put in place of
  // NewProtocol.
  EXPECT_NE(requests.back().find("<NewExternalPort>6881</NewExternalPort>\n</u:DeletePortMapping>"),
            std::string::npos);
  UPnPArgumentStruct *argument = remove->First;
  char value[16];
  // Values are looked up inside an element named after the action plus Response. A fault has none,
  // so reading a value after a failed call returns 0.
  EXPECT_EQ(UPnP_GetResponseArgument(g.C.U, g.Base, g.Device, g.Service, remove, argument, value, sizeof(value)), 0);
  EXPECT_TRUE(log.Contains("Unable to find action response [DeletePortMappingResponse]"));

  // A service whose control URL names another host is skipped at the import: it has no actions
  // to call. Moved to that host afterwards, the call does not go out either.
  UPnPServiceStruct *moved = g.Service->Next;
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->Count, 0);
  UPnPActionStruct *add = nullptr;
  EXPECT_EQ(UPnP_FindAction(g.C.U, g.Base, g.Device, moved, "AddPortMapping", &add), 0);
  add = g.Action("AddPortMapping");
  ASSERT_NE(add, nullptr);
  // The service's control URL still points to loopback, so changing the device's address makes
  // that URL a foreign one. The host check is thus repeated at each call against the current
  // DeviceAddress and does not rest on the import alone.
  g.Base->DeviceAddress = IPv4Address{{10, 66, 66, 67}};
  log.Clear();
  EXPECT_EQ(UPnP_CallAction(g.C.U, g.Base, g.Device, g.Service, add, 0, nullptr), 0);
  // The same number of recorded requests as before the call means that nothing new reached the
  // gateway.
  EXPECT_TRUE(gateway.Server.TakeRequests().size() == requests.size());
  EXPECT_TRUE(log.Contains("leaves the device 10.66.66.67"));
}

TEST(UPnPDeathTest, NullRecordsAreFatal) {
  Client c;
  UPnPDeviceStruct *device = nullptr;
  // EXPECT_EXIT runs the statement in a child process and matches its stderr, so the exit with
  // code 1 leaves this process and its client alone.
  EXPECT_EXIT(UPnP_GetFirstDevice(c.U, nullptr, &device), testing::ExitedWithCode(1), "ABORT: .*Pointer is NULL");
  EXPECT_EXIT(UPnP_GetFirstBase(reinterpret_cast<UPnPStruct *>(&device), nullptr), testing::ExitedWithCode(1),
              "ABORT: ");
}

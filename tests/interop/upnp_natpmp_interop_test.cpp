// UPnP and NAT-PMP against miniupnpd: a gateway namespace (LAN bridge 10.78.1.1, WAN 1.2.3.4, an
// nftables table for the mappings) and two LAN hosts joined by veth pairs; the client under test
// runs on a thread inside the first host. miniupnpc (upnpc) and natpmpc read the same gateway as
// references. A fake answerer on the second host that names a location on another host is ignored.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "net/natpmp.h"
#include "net/upnp.h"
#include "net/webget.h"
#include "tests/interop/gateway_lab.h"
#include "tests/interop/peer_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/support.h"

namespace {

using namespace gateway_lab;

// The UPnP and NAT-PMP clients are called directly here, without the mapping thread, and each
// result is compared with what upnpc, natpmpc or the gateway's nftables rules report. On the UPnP
// side the order matters: Gateway::Find picks the service, UPnP_CallAction or UPnP_CallActionV
// sends a request to it, and Gateway::Out then reads a value from the answer kept with that
// action. The NAT-PMP test keeps its state in one NatPmpStruct, whose gateway address is set by
// hand before the first request.
const char kTarget[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// Owns the UPnP client U. Base, Device and Service point into U's lists, so they are not freed
// separately, and they stay null until Find succeeds.
struct Gateway {
  UPnPStruct *U = nullptr;
  UPnPBaseStruct *Base = nullptr;
  UPnPDeviceStruct *Device = nullptr;
  UPnPServiceStruct *Service = nullptr;
  Gateway() {
    UPnP_Create(&U);
    // MX is the longest time, in seconds, that a device may delay its answer to the search; 1
    // keeps discovery short.
    UPnP_SetMX(U, 1);
  }
  ~Gateway() { UPnP_Destroy(&U); }
  // Searches for the gateway device, then takes the first matching service in list order. The walk
  // follows only Next links, so the embedded device that carries the service has to be in the
  // base's flat device list.
  bool Find() {
    UPnP_Discover(U, kTarget);
    for (UPnPBaseStruct *b = U->FirstBase; b != nullptr; b = b->Next) {
      for (UPnPDeviceStruct *d = b->FirstDevice; d != nullptr; d = d->Next) {
        for (UPnPServiceStruct *s = d->First; s != nullptr; s = s->Next) {
          const char *type = nullptr;
          // The colon ends the service name but leaves the version open: both WANIPConnection:1
          // and WANIPConnection:2 match. The type is looked at only when the property was found.
          if (UPnP_GetServiceProperty(U, b, d, s, "serviceType", &type) && strstr(type, "WANIPConnection:")) {
            Base = b;
            Device = d;
            Service = s;
            return true;
          }
        }
      }
    }
    return false;
  }
  UPnPActionStruct *Action(const char *name) {
    UPnPActionStruct *action = nullptr;
    UPnP_FindAction(U, Base, Device, Service, name, &action);
    return action;
  }
  // Reads one output argument of the action's latest answer, so the action has to be called first.
  // The result is an empty string when the argument is unknown or nothing was written to the
  // buffer.
  std::string Out(const char *actionName, const char *argumentName) {
    UPnPActionStruct *action = Action(actionName);
    UPnPArgumentStruct *argument = nullptr;
    UPnP_FindArgument(U, Base, Device, Service, action, argumentName, &argument);
    char value[256] = "";
    if (argument != nullptr) UPnP_GetResponseArgument(U, Base, Device, Service, action, argument, value, sizeof(value));
    return value;
  }
};

}  // namespace

TEST(UPnPInterop, DiscoversMiniUPnPdAndMapsBesideUpnpc) {
  WithLab([](Lab &lab) {
    // The answerer has to be running before Find, or its reply would miss the search and the check
    // for the ignored answer would have nothing to see.
    ASSERT_TRUE(lab.StartAnswerer()) << lab.Answerer.ReadLog();
    LogCapture log;
    Gateway gw;
    ASSERT_TRUE(gw.Find()) << log.Text;
    EXPECT_STREQ(gw.Base->Location, "http://10.78.1.1:5000/rootDesc.xml");
    // The gateway alone is counted: the answerer's reply added no base.
    EXPECT_EQ(gw.U->BaseCount, 1);
    EXPECT_TRUE(log.Contains("Ignored answer from 10.78.1.3 naming another host [http://127.0.0.1:5000/rootDesc.xml]"))
        << log.Text;
    IPv4Address local;
    // This address is checked here and also sent below as NewInternalClient, so the mapping points
    // to the address the client itself found.
    UPnP_GetBaseLocalAddress(gw.U, gw.Base, &local);
    char client[32];
    String_Format(client, sizeof(client), "%ipv4", &local);
    EXPECT_STREQ(client, "10.78.1.2");

    ASSERT_EQ(UPnP_CallAction(gw.U, gw.Base, gw.Device, gw.Service, gw.Action("GetExternalIPAddress"), 0, nullptr), 1);
    EXPECT_EQ(gw.Out("GetExternalIPAddress", "NewExternalIPAddress"), "1.2.3.4");

    // The second host's own mapping, made by the reference client.
    std::string other = lab.Upnpc("-e other-host -a 10.78.1.3 17000 17000 TCP");
    ASSERT_NE(other.find("is redirected to internal 10.78.1.3:17000"), std::string::npos) << other;

    // The 8 counts name and value pairs, not strings: sixteen strings follow. Numbers are passed
    // as text too, and the count has to match the list because the arguments are variadic.
    ASSERT_EQ(UPnP_CallActionV(gw.U, gw.Base, gw.Device, gw.Service, gw.Action("AddPortMapping"), 8, "NewEnabled", "1",
                               "NewRemoteHost", "", "NewLeaseDuration", "3600", "NewInternalPort", "16881",
                               "NewExternalPort", "16881", "NewProtocol", "TCP", "NewInternalClient", client,
                               "NewPortMappingDescription", "QDM-Dynamic"),
              1)
        << log.Text;
    std::string listed = lab.Upnpc("-l");
    // Five-digit ports fill upnpc's column, so a single space stands before the description.
    EXPECT_NE(listed.find("16881->10.78.1.2:16881 'QDM-Dynamic'"), std::string::npos) << listed;
    EXPECT_NE(listed.find("17000->10.78.1.3:17000 'other-host'"), std::string::npos) << listed;

    // Our listing of the entries agrees with upnpc's.
    int ours = 0;
    int others = 0;
    // Entries are numbered from 0 and the first failing index ends the loop. With the two mappings
    // made above, 0 and 1 succeed and 2 stops it; the bound of 8 only keeps the loop finite.
    for (int index = 0; index < 8; index++) {
      std::string number = std::to_string(index);
      if (!UPnP_CallActionV(gw.U, gw.Base, gw.Device, gw.Service, gw.Action("GetGenericPortMappingEntry"), 1,
                            "NewPortMappingIndex", number.c_str())) {
        break;
      }
      std::string description = gw.Out("GetGenericPortMappingEntry", "NewPortMappingDescription");
      std::string internal = gw.Out("GetGenericPortMappingEntry", "NewInternalClient");
      // Description and internal client must both match, and the totals must be exactly one, so a
      // duplicate entry fails the test as well as a missing one.
      if (description == "QDM-Dynamic" && internal == "10.78.1.2") ours++;
      if (description == "other-host" && internal == "10.78.1.3") others++;
    }
    EXPECT_EQ(ours, 1);
    EXPECT_EQ(others, 1);

    // A mapping is named by remote host, external port and protocol; the internal client is not
    // part of the request. The other host's entry on port 17000 must survive this.
    ASSERT_EQ(UPnP_CallActionV(gw.U, gw.Base, gw.Device, gw.Service, gw.Action("DeletePortMapping"), 3, "NewRemoteHost",
                               "", "NewExternalPort", "16881", "NewProtocol", "TCP"),
              1);
    listed = lab.Upnpc("-l");
    EXPECT_EQ(listed.find("16881->"), std::string::npos) << listed;
    EXPECT_NE(listed.find("17000->10.78.1.3:17000 'other-host'"), std::string::npos) << listed;

    // An index past the end is the gateway's SOAP fault: no success and no value.
    EXPECT_EQ(UPnP_CallActionV(gw.U, gw.Base, gw.Device, gw.Service, gw.Action("GetGenericPortMappingEntry"), 1,
                               "NewPortMappingIndex", "5"),
              0);
    // The loop above read real addresses from this same argument, so an empty value shows that a
    // failed call leaves no earlier answer behind.
    EXPECT_EQ(gw.Out("GetGenericPortMappingEntry", "NewInternalClient"), "");
  });
}

TEST(NatPmpInterop, AddressMapAndUnmapAgainstMiniUPnPd) {
  WithLab([](Lab &lab) {
    NatPmpStruct *n = nullptr;
    NatPmp_Create(&n);
    const IPv4Address gateway = {{10, 78, 1, 1}};
    NatPmp_SetGateway(n, &gateway);
    LogCapture log;
    ASSERT_EQ(NatPmp_GetExternalAddress(n), 1) << log.Text;
    IPv4Address external;
    // Sends nothing: it reads the address kept from the request just made, which is then compared
    // with natpmpc's answer and with the lab's WAN address.
    NatPmp_GetLastExternalAddress(n, &external);
    char text[32];
    String_Format(text, sizeof(text), "%ipv4", &external);
    std::string reference;
    Shell("natpmpc -g 10.78.1.1", &reference);
    EXPECT_NE(reference.find(std::string("Public IP address : ") + text), std::string::npos) << reference;
    EXPECT_STREQ(text, "1.2.3.4");

    uint32_t port = 0;
    uint32_t lifetime = 0;
    // One call maps both protocols by combining the flags. The 600 seconds are a request and the
    // gateway may grant another lifetime, so only a non-zero value is required, while the external
    // port must be the one asked for.
    ASSERT_EQ(NatPmp_MapPorts(n, kNatPmpTCP | kNatPmpUDP, 16890, 16890, 600, &port, &lifetime), 1) << log.Text;
    EXPECT_EQ(port, 16890u);
    EXPECT_GT(lifetime, 0u);
    std::string rules = lab.Gateway.Exec("nft list ruleset");
    // The protocol is matched by its number: 6 TCP, 0x11 UDP.
    EXPECT_NE(rules.find("0x6 th dport 16890 dnat ip to 10.78.1.2:16890"), std::string::npos) << rules;
    EXPECT_NE(rules.find("0x11 th dport 16890 dnat ip to 10.78.1.2:16890"), std::string::npos) << rules;

    ASSERT_EQ(NatPmp_UnmapPorts(n, kNatPmpTCP | kNatPmpUDP, 16890, 16890), 1);
    rules = lab.Gateway.Exec("nft list ruleset");
    // The text names no protocol, so one search covers both the TCP and the UDP rule.
    EXPECT_EQ(rules.find("dport 16890"), std::string::npos) << rules;
    NatPmp_Destroy(&n);
  });
}

// Fuzzes the UPnP control point on what a LAN host sends it: an SSDP answer, a device description,
// a service description and a SOAP answer, cut from the input at "\n@@\n" marks and served through
// the client's fetch seam. Every base is imported, every action called and every output read.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_start.h"
#include "net/upnp.h"
#include "net/webget.h"

namespace {

// The input's parts in their order: 0 the SSDP answer, 1 the device description, 2 the service
// description, 3 the SOAP answer. An index past the end reads as an empty text, static so that the
// returned reference stays valid.
struct Parts {
  std::vector<std::string> Text;
  const std::string &Get(size_t i) const {
    static const std::string empty;
    return i < Text.size() ? Text[i] : empty;
  }
};

const IPv4Address kDevice = {{10, 0, 0, 1}};

// Chooses the part by method first, so a POST gets the SOAP answer whatever its URL; other
// requests get the device description for "/d.xml" or "rootDesc" and the service description
// otherwise. The reply points into the part's own string, so the parts must stay unchanged while
// it is in use.
int Serve(UPnPStruct *, echandle context, const char *url, uint32_t method, const char *, const char **reply,
          uint64_t *length, IPv4Address *server, IPv4Address *local) {
  const Parts *parts = reinterpret_cast<const Parts *>(context);
  const std::string &text = method == kWebGetPost ? parts->Get(3)
                            : strstr(url, "/d.xml") != nullptr || strstr(url, "rootDesc") != nullptr ? parts->Get(1)
                                                                                                   : parts->Get(2);
  *reply = text.c_str();
  *length = text.size();
  *server = kDevice;
  *local = IPv4Address{{10, 0, 0, 2}};
  // An empty or absent part counts as a failed fetch, which takes the client through its error
  // paths.
  return text.empty() ? 0 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    Fuzz_StartQuietRuntime();
    return true;
  }();
  (void)started;
  Parts parts;
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t at = 0;
  // Stores at least one part, even for empty input. For "a\n@@\nb" the mark is at 1, so "a" is
  // stored and the search goes on at 5, past the four mark characters.
  for (;;) {
    size_t mark = input.find("\n@@\n", at);
    parts.Text.push_back(input.substr(at, mark == std::string::npos ? std::string::npos : mark - at));
    if (mark == std::string::npos) break;
    at = mark + 4;
  }
  UPnPStruct *u = nullptr;
  UPnP_Create(&u);
  u->Fetch = Serve;
  u->FetchContext = reinterpret_cast<echandle>(&parts);
  const std::string &answer = parts.Get(0);
  UPnP_TakeAnswer(u, answer.c_str(), static_cast<uint32_t>(answer.size()), &kDevice);
  // A well-formed answer follows the fuzzed one, its location ending in "/d.xml" so that Serve
  // answers with part 1 even when part 0 is unusable. The size leaves out the terminating zero.
  const char fixed[] = "HTTP/1.1 200 OK\r\nLocation: http://10.0.0.1:5000/d.xml\r\n\r\n";
  UPnP_TakeAnswer(u, fixed, sizeof(fixed) - 1, &kDevice);
  // Counted over all bases, devices and services together: after 16 calls no more actions run, but
  // the remaining bases are still imported.
  int calls = 0;
  for (UPnPBaseStruct *base = u->FirstBase; base != nullptr; base = base->Next) {
    UPnP_ImportBase(u, base);
    UPnP_PrintBase(u, base);
    for (UPnPDeviceStruct *device = base->FirstDevice; device != nullptr; device = device->Next) {
      for (UPnPServiceStruct *service = device->First; service != nullptr; service = service->Next) {
        const char *text = nullptr;
        UPnP_GetServiceProperty(u, base, device, service, "controlURL", &text);
        for (UPnPActionStruct *action = service->First; action != nullptr && calls < 16; action = action->Next) {
          calls++;
          // The value "T&<P" holds characters that XML reserves, so writing the request has to
          // deal with them.
          UPnP_CallActionV(u, base, device, service, action, 2, "NewExternalPort", "6881", "NewProtocol", "T&<P");
          char value[64];
          for (UPnPArgumentStruct *argument = action->First; argument != nullptr; argument = argument->Next) {
            UPnP_GetResponseArgument(u, base, device, service, action, argument, value, sizeof(value));
            UPnP_GetArgumentName(u, base, device, service, action, argument, value, sizeof(value));
          }
        }
      }
    }
  }
  UPnP_Destroy(&u);
  return 0;
}

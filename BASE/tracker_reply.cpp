// Tracker client, reply side: the answer's "X-TrackerParam" header and the client's callback, the
// bencoded body (interval, tracker id, failure reason, relay) and its peers, which go into the
// download's address list. Everything here is outside input: a peer entry without a usable
// address or naming this host is counted but never added, and one reply adds a bounded number.
#include <cstring>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitpeer.h"
#include "BASE/ipfilter.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/metafile.h"
#include "BASE/tracker.h"
#include "net/webget.h"

// Raw bytes of an undecodable reply that go to the log.
constexpr int kTrackerDumpSize = 4096;
// Local in PeerIntake has one slot more than this, kept for loopback after the loop that fills it.
constexpr int kTrackerMaxLocalAddresses = 16;
// Four address bytes, then the port in two bytes, high byte first.
constexpr int kCompactEntrySize = 6;
constexpr int kCompactRelayEntrySize = 8;
// Same layout as a compact peer without the external port: four address bytes and a big-endian
// port.
constexpr int kRelayValueSize = 6;

namespace {

// The length is compared first, so a key that merely begins with the name does not match: "ip" is
// not found in "ipv6". Letter case is ignored.
bool KeyIs(const char *data, int length, const char *name) {
  return data != nullptr && length == String_Length(name) && String_EqualNNoCase(data, name, length);
}

// Keeps a null pointer out of the %s arguments of the log calls.
const char *TextOf(const char *data) { return data != nullptr ? data : ""; }

// One key of a dictionary with its value.
struct KeyValue {
  // Stays null when the key has no value. NextKey steps on from this member, so it may be used
  // only after ReadPair returned true.
  MetaFileMemberStruct *Value = nullptr;
  const char *Name = nullptr;
  int NameLength = 0;
  int KeyType = 0;
  const char *Data = nullptr;
  int Length = 0;
  int ValueType = 0;
};

// Reads the pair that starts at key; false when the key has no value.
bool ReadPair(MetaFileStruct *document, MetaFileMemberStruct *key, KeyValue *pair) {
  *pair = KeyValue{};
  // The name is read before the value is looked for, so a caller can still log which key lacks its
  // value when this returns false.
  MetaFile_GetData(document, key, &pair->Name, &pair->NameLength);
  MetaFile_GetType(document, key, &pair->KeyType);
  // Keys and values are siblings in one chain (key, value, key, value), so the value is simply the
  // member after the key.
  if (!MetaFile_GetNext(document, key, &pair->Value)) return false;
  MetaFile_GetData(document, pair->Value, &pair->Data, &pair->Length);
  MetaFile_GetType(document, pair->Value, &pair->ValueType);
  return true;
}

// The key after a pair's value, or null at the end of the dictionary.
MetaFileMemberStruct *NextKey(MetaFileStruct *document, const KeyValue &pair) {
  MetaFileMemberStruct *next = nullptr;
  return MetaFile_GetNext(document, pair.Value, &next) ? next : nullptr;
}

// The bytes 0x1A 0xE1 give 26 * 256 + 225 = 6881.
uint32_t BigEndian16(const uint8_t *bytes) { return static_cast<uint32_t>(bytes[0]) << 8 | bytes[1]; }

// Four decimal parts of 0 to 255 each and nothing else; a host name or an IPv6 text is refused.
bool ReadDottedQuad(const char *text, int length, uint8_t address[4]) {
  if (text == nullptr) return false;
  int part = 0, digits = 0, value = 0;
  // Runs one step past the text and pretends a final dot there, so the last part is closed by the
  // same code as the others. "1.2.3" ends with three parts and is refused; "1.2.3.4." meets the
  // pretended dot with no digits and is refused too.
  for (int i = 0; i <= length; i++) {
    char c = i < length ? text[i] : '.';
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      // Checked after each digit, so value cannot overflow on long input: "256" fails at its third
      // digit, "0001" at its fourth.
      if (++digits > 3 || value > 255) return false;
    } else if (c == '.') {
      // The test on part comes before the write below and keeps a fifth part from landing behind
      // the four bytes of address.
      if (digits == 0 || part > 3) return false;
      address[part++] = static_cast<uint8_t>(value);
      digits = 0;
      value = 0;
    } else {
      // Earlier parts may already be stored in address at this point, so after a false result its
      // content must not be used.
      return false;
    }
  }
  return part == 4;
}

// What the peers of one reply are checked against, and what they go into.
struct PeerIntake {
  IPListStruct *List = nullptr;
  IPFilterStruct *Filter = nullptr;
  uint8_t Local[kTrackerMaxLocalAddresses + 1][4] = {};
  // Zero when there is no manager; IsThisHost then matches nothing.
  int LocalCount = 0;
  uint32_t ListenPort = 0;
  // 0 means no mapped port is known, and IsThisHost then leaves it out of the comparison.
  uint32_t MappedPort = 0;
  // Counts refused entries as well, since the bound per reply and the final log line both rest on
  // it. One intake serves the whole reply, so a second "peers" key would continue the same count.
  int Received = 0;
  int Added = 0;
};

void PrepareIntake(TrackerStruct *tracker, PeerIntake *intake) {
  // Fetched before the manager, so that without a manager peers still reach the list, just without
  // the filter and the test for this host.
  Base_GetIPList(tracker->Base, &intake->List);
  ManagerStruct *manager = nullptr;
  if (!Base_GetManager(tracker->Base, &manager) || manager == nullptr) return;
  Manager_GetIPFilter(manager, &intake->Filter);
  Manager_GetLocalPort(manager, &intake->ListenPort);
  if (intake->ListenPort == 0) Manager_GetListenPort(manager, &intake->ListenPort);
  Manager_GetMappedPort(manager, &intake->MappedPort);
  uint8_t listen[4] = {0, 0, 0, 0};
  Manager_GetListenAddress(manager, listen);
  // A first byte other than 0 means listening on one particular address, which is then the sole
  // address compared.
  if (listen[0] != 0) {
    memcpy(intake->Local[intake->LocalCount++], listen, 4);
    return;
  }
  // Listening on every interface: each local address is this host, and so is loopback.
  IPv4Address address;
  // The count is tested before the call and stops at 16, which leaves the last slot of Local free
  // for loopback.
  for (uint32_t index = 0; intake->LocalCount < kTrackerMaxLocalAddresses &&
                           Socket_GetLocalAddressByIndex(index, &address);
       index++) {
    memcpy(intake->Local[intake->LocalCount++], address.Bytes, 4);
  }
  const uint8_t loopback[4] = {127, 0, 0, 1};
  memcpy(intake->Local[intake->LocalCount++], loopback, 4);
}

bool IsThisHost(const PeerIntake *intake, const uint8_t address[4], uint32_t port) {
  // Address and port must both match: another client on this machine, or behind the same address,
  // uses a different port and remains a valid peer.
  if (port != intake->ListenPort && (intake->MappedPort == 0 || port != intake->MappedPort)) return false;
  for (int i = 0; i < intake->LocalCount; i++) {
    if (memcmp(intake->Local[i], address, 4) == 0) return true;
  }
  return false;
}

// One entry of either form. port is the one given to the list; ownPort the entry's own port,
// which the test for this host uses. usable is 0 for an "ip" text that is no dotted quad.
void OfferPeer(TrackerStruct *tracker, PeerIntake *intake, bool dictionary, bool usable, const uint8_t address[4],
               int64_t ownPort, int64_t externalPort, int64_t port, const char *peerIdText) {
  // Entries past the bound only count: neither printed nor added.
  if (intake->Received++ >= kTrackerMaxPeersPerReply) return;
  // Narrowed for printing only. The checks below use the 64-bit values, so a port of 4294967297
  // prints as 1 but is still refused.
  int32_t shownPort = static_cast<int32_t>(ownPort), shownExternal = static_cast<int32_t>(externalPort);
  if (dictionary) {
    Core_Print("Type1 [%d.%d.%d.%d:%d - %d] [%s]\n", address[0], address[1], address[2], address[3], shownPort,
               shownExternal, peerIdText);
  } else {
    Core_Print("Type2 [%d.%d.%d.%d:%d - %d] [%s]\n", address[0], address[1], address[2], address[3], shownPort,
               shownExternal, peerIdText);
  }
  static const uint8_t kNone[4] = {0, 0, 0, 0};
  // The range check has to precede the narrowing of port to int below. It also catches a
  // dictionary entry that had no "port" key, since its port stays 0.
  if (!usable || memcmp(address, kNone, 4) == 0 || port <= 0 || port > 65535) {
    Core_Print("Peer entry without a usable address or port - not added\n");
    return;
  }
  // ownPort can differ from port when a relay is in use, so it gets its own range check before the
  // cast; a larger number would otherwise wrap round to a valid port.
  if (ownPort > 0 && ownPort <= 65535 && IsThisHost(intake, address, static_cast<uint32_t>(ownPort))) {
    Tracker_Post(tracker, dictionary ? kAlertWarning : kAlertInformation, "Local IP - skipping...");
    return;
  }
  if (intake->List == nullptr) return;
  IPListMemberStruct *entry = nullptr;
  int peerPort = static_cast<int>(port);
  // The lookup comes first so that a full list turns away new addresses only. A peer already
  // listed passes on and has its source and filter state set again. With 3999 entries one more new
  // address still gets in.
  if (!IPList_FindMember(intake->List, &entry, kIPKindPeer, address, peerPort) &&
      intake->List->Count >= kTrackerMaxListedPeers) {
    return;
  }
  IPList_AddMember(intake->List, &entry, kIPKindPeer, address, peerPort);
  IPList_SetMemberSource(intake->List, entry, kIPSourceTracker);
  // A filtered address is marked rather than left out, so it stays in the list and takes up one of
  // its places.
  if (intake->Filter != nullptr && !IPFilter_Check(intake->Filter, address, peerPort)) {
    IPList_SetMemberState(intake->List, entry, kIPStateFiltered);
  }
  intake->Added++;
}

}  // namespace

// ---- the body -------------------------------------------------------------------------------

// The dictionary entries of the "peers" list. 0 ends parsing with a failure.
static int Tracker_ReadPeerList(TrackerStruct *tracker, PeerIntake *intake, MetaFileMemberStruct *peers, bool relay) {
  MetaFileStruct *document = tracker->Document;
  MetaFileMemberStruct *element = nullptr;
  // A list without elements is a valid answer: returning 1 lets the walk go on with the keys after
  // it.
  if (!MetaFile_GetChild(document, peers, &element)) {
    Tracker_Log(tracker, "Peer list section is empty!");
    return 1;
  }
  for (MetaFileMemberStruct *next = nullptr; element != nullptr;
       element = MetaFile_GetNext(document, element, &next) ? next : nullptr) {
    // Entries past the bound only count; their fields are not even read.
    if (intake->Received >= kTrackerMaxPeersPerReply) {
      intake->Received++;
      continue;
    }
    MetaFileMemberStruct *key = nullptr;
    // An element without any field fails the whole reply, unlike a single bad address, which just
    // costs that entry. Peers offered before it stay in the address list.
    if (!MetaFile_GetChild(document, element, &key)) {
      Tracker_Post(tracker, kAlertError, "Unable to get child for peer list");
      return 0;
    }
    // Declared inside the loop so that nothing carries over from the previous peer. An entry
    // without "ip" keeps usable false and is refused in OfferPeer.
    uint8_t address[4] = {0, 0, 0, 0};
    bool usable = false;
    int64_t port = 0, externalPort = 0;
    uint8_t peerId[20] = {};
    char peerIdText[64] = "";
    KeyValue pair;
    for (; key != nullptr; key = NextKey(document, pair)) {
      if (!ReadPair(document, key, &pair)) {
        Tracker_Post(tracker, kAlertWarning, "No enum content member for [%s]", TextOf(pair.Name));
        // Leaves the fields of this entry only; the entry is still offered below with what was
        // read so far.
        break;
      }
      if (KeyIs(pair.Name, pair.NameLength, "ip")) {
        usable = ReadDottedQuad(pair.Data, pair.Length, address);
        // ReadDottedQuad may have stored some parts before it refused, and OfferPeer prints the
        // address even when it is not usable.
        if (!usable) memset(address, 0, 4);
      } else if (KeyIs(pair.Name, pair.NameLength, "peer id")) {
        // A longer id is cut at 20 bytes; a shorter one leaves the remaining bytes as they were,
        // zero from the initialiser. The id is used for the printed line alone.
        if (pair.Data != nullptr) memcpy(peerId, pair.Data, static_cast<size_t>(pair.Length < 20 ? pair.Length : 20));
        BitPeer_PeerIdToText(peerId, 0, peerIdText, sizeof(peerIdText));
      } else if (KeyIs(pair.Name, pair.NameLength, "port")) {
        port = String_ToInt(pair.Data);
      } else if (KeyIs(pair.Name, pair.NameLength, "external port")) {
        externalPort = String_ToInt(pair.Data);
      } else {
        Tracker_Post(tracker, kAlertWarning, "Unknown peer list field [T:%d] %d:[%s]", pair.KeyType, pair.NameLength,
                     TextOf(pair.Name));
      }
    }
    // With a relay the external port is preferred if the entry has one: port 6881 and external
    // port 40000 give 40000, while without a relay, or with no external port, 6881 is used.
    int64_t chosen = relay && externalPort != 0 ? externalPort : port;
    OfferPeer(tracker, intake, true, usable, address, port, externalPort, chosen, peerIdText);
  }
  return 1;
}

// The compact form: 6-byte entries, 8 with a relay (the external port follows, printed only).
static void Tracker_ReadCompactPeers(TrackerStruct *tracker, PeerIntake *intake, const char *data, int length,
                                     bool relay) {
  // Nothing in the data tells the two forms apart; the relay alone decides. 48 bytes are eight
  // peers without one and six with one, so a wrong flag would misread the entries after the first.
  int size = relay ? kCompactRelayEntrySize : kCompactEntrySize;
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data);
  // Rounds down, so a cut entry at the end is never read: 20 bytes at 6 each give three peers and
  // two ignored bytes.
  int whole = data != nullptr ? length / size : 0;
  if (data != nullptr && length % size != 0) {
    Tracker_Post(tracker, kAlertWarning, "Compact peer list ends in a cut entry (%d of %d bytes) - ignored",
                 length % size, size);
  }
  for (int index = 0; index < whole; index++) {
    const uint8_t *entry = bytes + index * size;
    int64_t port = BigEndian16(entry + 4);
    int64_t externalPort = relay ? BigEndian16(entry + 6) : 0;
    OfferPeer(tracker, intake, false, true, entry, port, externalPort, port, "");
  }
}

// The relay a reply names: exactly an IPv4 address and a port. An address of 0.0.0.0 stands
// for the server the request reached.
static void Tracker_ReadRelay(TrackerStruct *tracker, MetaFileMemberStruct *root) {
  MetaFileStruct *document = tracker->Document;
  MetaFileMemberStruct *key = nullptr;
  MetaFile_GetChild(document, root, &key);
  KeyValue pair;
  // A key without a value ends this search silently, because the main walk in Tracker_ParseBody
  // reports it.
  for (; key != nullptr && ReadPair(document, key, &pair); key = NextKey(document, pair)) {
    if (!KeyIs(pair.Name, pair.NameLength, "traverse server")) continue;
    // A refused value leaves TraverseKnown at the 0 the caller stored, so the compact peers of
    // this reply are read as 6-byte entries.
    if (pair.ValueType != kMetaFileString || pair.Data == nullptr || pair.Length != kRelayValueSize) {
      Tracker_Post(tracker, kAlertWarning, "Traverse server of %d bytes ignored", pair.Length);
      return;
    }
    uint8_t address[4];
    memcpy(address, pair.Data, 4);
    uint32_t port = BigEndian16(reinterpret_cast<const uint8_t *>(pair.Data) + 4);
    // The first byte alone decides, so anything in 0.x.x.x is replaced by the server's address.
    // The port still comes from the value.
    if (address[0] == 0) {
      IPv4Address server;
      WebGet_GetServerAddress(tracker->Request, &server);
      memcpy(address, server.Bytes, 4);
    }
    uint32_t word = 0;
    // Copied byte by byte without swapping, so the word holds network order in memory and a reader
    // gets the four bytes back with the same kind of copy.
    memcpy(&word, address, 4);
    tracker->TraverseAddress.store(word, std::memory_order_relaxed);
    tracker->TraversePort.store(port, std::memory_order_relaxed);
    tracker->TraverseKnown.store(1, std::memory_order_relaxed);
    Core_Print("Traverse Server set to %d.%d.%d.%d:%d\n", address[0], address[1], address[2], address[3], port);
    return;
  }
}

// reason is set when the reply carried a failure reason.
static int Tracker_ParseBody(TrackerStruct *tracker, const uint8_t *body, int64_t length, int *reason) {
  MetaFileStruct *document = tracker->Document;
  *reason = 0;
  Tracker_Log(tracker, "Processing tracker data...");
  // Fills the tracker's one Document; the members walked below belong to it.
  if (body == nullptr || length <= 0 || !MetaFile_Parse(document, body, length)) {
    Tracker_Post(tracker, kAlertError, "Unable to get load buffer");
    Core_Print("Metafile contents (%d) --\n", static_cast<int32_t>(length));
    char dump[kTrackerDumpSize + 1];
    // At most 4096 bytes are copied, and dump has one byte more for the terminating zero.
    int shown = length < kTrackerDumpSize ? static_cast<int>(length) : kTrackerDumpSize;
    if (body != nullptr && shown > 0) memcpy(dump, body, static_cast<size_t>(shown));
    // With a length of zero or less nothing was copied, and the dump becomes an empty string.
    dump[shown > 0 ? shown : 0] = 0;
    Core_WriteRaw(dump);
    Core_WriteRaw("\n\n");
    return 0;
  }
  MetaFileMemberStruct *root = nullptr;
  if (!MetaFile_GetRoot(document, &root)) {
    Tracker_Post(tracker, kAlertError, "Unable to get first member from buffer");
    return 0;
  }
  int type = 0;
  MetaFile_GetType(document, root, &type);
  if (type != kMetaFileDictionary) {
    Tracker_Post(tracker, kAlertError, "Unexpected first member type [%d]", type);
    return 0;
  }
  MetaFileMemberStruct *key = nullptr;
  // An empty dictionary is treated as a failed reply, not as one without peers.
  if (!MetaFile_GetChild(document, root, &key)) {
    Tracker_Post(tracker, kAlertError, "Unable to get child");
    return 0;
  }
  // Cleared only once the body has proved to be a dictionary with entries, so an undecodable reply
  // leaves the last reason readable.
  TrackerInternal_SetFailureReason(tracker, "");
  // A relay holds for one reply: it must be named again each time. It is read ahead of the walk
  // because the peers depend on it, and sorted keys place "peers" before "traverse server".
  tracker->TraverseKnown.store(0, std::memory_order_relaxed);
  Tracker_ReadRelay(tracker, root);
  bool relay = tracker->TraverseKnown.load(std::memory_order_relaxed) != 0;

  PeerIntake intake;
  PrepareIntake(tracker, &intake);
  KeyValue pair;
  for (; key != nullptr; key = NextKey(document, pair)) {
    if (!ReadPair(document, key, &pair)) {
      Tracker_Post(tracker, kAlertWarning, "No content member for [%s]", TextOf(pair.Name));
      // Ends the walk but not the reply: what was read up to here counts and the result is still
      // 1.
      break;
    }
    const char *name = pair.Name, *data = pair.Data;
    int nameLength = pair.NameLength, dataLength = pair.Length;
    if (KeyIs(name, nameLength, "failure reason")) {
      char text[kTrackerTextSize];
      String_CopyN(text, TextOf(data), sizeof(text));
      TrackerInternal_SetFailureReason(tracker, text);
      Tracker_Post(tracker, kAlertError, "Tracker request failed %d:[%s]", dataLength, static_cast<const char *>(text));
      *reason = 1;
      // Keys after the reason are not read, and values stored before it stay in place; the reply
      // step puts back the interval itself.
      return 0;
    } else if (KeyIs(name, nameLength, "warning message")) {
      Tracker_Post(tracker, kAlertWarning, "Tracker reported a warning %d:[%s]", dataLength, TextOf(data));
    } else if (KeyIs(name, nameLength, "interval")) {
      int64_t seconds = String_ToInt(data);
      // Limited before the cast: 5000000000 becomes 2147483647 instead of wrapping to 705032704.
      if (seconds > INT32_MAX) seconds = INT32_MAX;
      if (seconds < INT32_MIN) seconds = INT32_MIN;
      tracker->Interval = static_cast<int32_t>(seconds);
      Tracker_Log(tracker, "Contact interval set to %d seconds", tracker->Interval);
      // Raised after the log line, which therefore shows the tracker's own number: a reply of 10
      // logs 10 and leaves 30.
      if (tracker->Interval < kTrackerMinInterval) tracker->Interval = kTrackerMinInterval;
    } else if (KeyIs(name, nameLength, "traverse server") || KeyIs(name, nameLength, "private")) {
      // The relay was read before the walk; "private" changes nothing here.
    } else if (KeyIs(name, nameLength, "tracker id")) {
      // The id is kept as raw bytes with a length and no terminator, since it may contain zeros. A
      // reply without this key keeps the earlier id; an empty value drops it.
      int kept = dataLength < kTrackerIdSize ? dataLength : kTrackerIdSize;
      if (data == nullptr) kept = 0;
      if (kept > 0) memcpy(tracker->TrackerId, data, static_cast<size_t>(kept));
      tracker->TrackerIdLength = kept;
      Tracker_Log(tracker, "Tracker ID set to (%d)[%s]", kept, TextOf(data));
    } else if (KeyIs(name, nameLength, "complete")) {
      Tracker_Log(tracker, "Number of seed peers [%s]", TextOf(data));
    } else if (KeyIs(name, nameLength, "incomplete")) {
      Tracker_Log(tracker, "Number of leechers peers [%s]", TextOf(data));
    } else if (KeyIs(name, nameLength, "peers")) {
      // The value's type selects the form: a list holds one dictionary per peer, a string holds
      // the compact entries.
      if (pair.ValueType == kMetaFileList) {
        if (!Tracker_ReadPeerList(tracker, &intake, pair.Value, relay)) return 0;
      } else if (pair.ValueType == kMetaFileString) {
        Tracker_ReadCompactPeers(tracker, &intake, data, dataLength, relay);
      } else {
        Tracker_Post(tracker, kAlertWarning, "Peer list of type [%d] ignored", pair.ValueType);
      }
    } else {
      Tracker_Post(tracker, kAlertWarning, "Unknown tracker field [T:%d] %d:[%s]", pair.KeyType, nameLength, TextOf(name));
    }
  }
  // Received includes refused entries, so a reply whose peers were all turned away still logs
  // their number here.
  if (intake.Received == 0) {
    Tracker_Log(tracker, "Peer list is empty!");
  } else {
    Tracker_Log(tracker, "Received %d peer%s.", intake.Received, intake.Received == 1 ? "" : "s");
  }
  return 1;
}

int Tracker_ParseResponse(TrackerStruct *tracker, const uint8_t *body, int64_t length) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  // PrepareIntake reaches the address list and the manager through Base.
  CORE_CHECK_POINTER(tracker->Base);
  int reason = 0;
  // The reason flag is dropped here. Phase and Contacted stay untouched, as those changes belong
  // to the reply step.
  return Tracker_ParseBody(tracker, body, length, &reason);
}

// ---- the reply step -------------------------------------------------------------------------

int TrackerInternal_HandleReply(TrackerStruct *tracker) {
  const uint8_t *body = nullptr;
  uint64_t length = 0;
  WebGet_GetContent(tracker->Request, &body, &length);
  // Leaves before anything is changed, so an empty answer keeps the earlier parameters and the
  // phase, even while stopping.
  if (body == nullptr || length == 0) return 0;

  // Without this a reply lacking the header would keep the previous parameters; now UseFast falls
  // back to 0 and the callback receives an empty text.
  tracker->Parameters[0] = 0;
  if (WebGet_GetResponseHeader(tracker->Request, "X-TrackerParam", tracker->Parameters, sizeof(tracker->Parameters))) {
    Tracker_Log(tracker, "Tracker params set to [%s]", static_cast<const char *>(tracker->Parameters));
  }
  tracker->UseFast.store(String_FindWord(tracker->Parameters, ',', "UseFast") ? 1 : 0, std::memory_order_relaxed);
  // Runs for each reply with a body, also while stopping, and before the body is parsed, so the
  // callback hears of the parameters even if the body then fails.
  if (tracker->ParamCallback != nullptr) {
    char copy[kTrackerTextSize];
    String_CopyN(copy, tracker->Parameters, sizeof(copy));
    tracker->ParamCallback(tracker->Base, tracker, tracker->ParamContext, copy);
  }

  // Read once, after the callback; the parsing decision and the switch below both go by this one
  // value.
  uint8_t phase = tracker->Phase.load(std::memory_order_relaxed);
  // The answer to "stopped" is not parsed: any body completes the stop, and its peers or failure
  // reason are ignored.
  if (phase != kTrackerStopping) {
    // Tracker_ParseBody may store a new interval before it fails. With 1800 before and a reply
    // that sets 60 and then breaks off in its peer list, 1800 is put back; a value of 0 before
    // becomes 30.
    int32_t before = tracker->Interval;
    int reason = 0;
    if (!Tracker_ParseBody(tracker, body, static_cast<int64_t>(length), &reason)) {
      Tracker_Log(tracker, "Unable to decode tracker data...");
      tracker->Interval = before < kTrackerMinInterval ? kTrackerMinInterval : before;
      if (reason) {
        Tracker_Log(tracker, "Tracker forced to idle...");
        // The tracker answered but refused the download, so "started" no longer counts as
        // answered. An undecodable body leaves Contacted as it is.
        tracker->Contacted = 0;
      }
      // Returns ahead of the switch, so a failed reply never advances the phase.
      return 0;
    }
    // The floor holds also when the reply names no interval.
    if (tracker->Interval < kTrackerMinInterval) tracker->Interval = kTrackerMinInterval;
  }

  switch (phase) {
    case kTrackerIdle:
      Tracker_Log(tracker, "Tracker idle...");
      break;
    case kTrackerStarting:
      tracker->Contacted = 1;
      // A download that is already complete goes straight to seeding and skips the completed
      // phase.
      TrackerInternal_SetPhase(tracker, TrackerInternal_HaveAll(tracker) ? kTrackerSeeding : kTrackerLeeching);
      break;
    case kTrackerCompleted:
      TrackerInternal_SetPhase(tracker, kTrackerSeeding);
      break;
    case kTrackerStopping:
      Tracker_Log(tracker, "Tracker idle...");
      tracker->Contacted = 0;
      TrackerInternal_SetPhase(tracker, kTrackerIdle);
      break;
    // Leeching and seeding are kept: the answer to a regular announce changes no phase.
    default:
      break;
  }
  return 1;
}

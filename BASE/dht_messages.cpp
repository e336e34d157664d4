// DHT messages: KRPC queries and replies in single datagrams, the packet queue with its
// per-second limit, resends and expiry, and what the node does with each message it reads.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "BASE/alert.h"
#include "BASE/dht.h"
#include "BASE/ipfilter.h"
#include "BASE/metafile.h"
#include "platform/winsys.h"
#include "runtime/sha1.h"

namespace {

// Indexed by the kDHTKind constants 0 to 3, so the order here must follow their values. KindName
// checks the range before it reads the table.
const char *const kKindNames[] = {"Unknown", "Query", "Response", "Error"};
const char *const kQueryNames[] = {"Unknown", "Ping", "Find Node", "Get Peers", "Announce Peer"};
// The method names as they travel in "q", indexed by the kDHTQuery constants. QueueRequest writes
// from this table and DHT_DecodeMessage matches against it, so a changed entry alters both what
// the node sends and what it understands.
const char *const kQueryWire[] = {"", "ping", "find_node", "get_peers", "announce_peer"};
// Names in the fatal report of a reply that does not decode (only ping, find_node and get_peers are answered).
const char *const kReplyNames[] = {"Unknown", "Ping", "FindNode", "GetPeers", "AnnouncePeer"};

// Logs pass values straight from a packet record, so an index past the table yields a fixed text
// instead of a read beyond the array.
const char *KindName(int kind) { return kind >= 0 && kind <= 3 ? kKindNames[kind] : "Unknown beyond"; }
const char *QueryName(int type) { return type >= 0 && type <= 4 ? kQueryNames[type] : "Unknown beyond"; }

// Room for 32 shown characters and the closing zero.
constexpr int kDHTShownKeySize = 33;

// A key from the wire as a log may show it: printable bytes, others as '?', cut to fit.
void PrintableKey(const char *name, int length, char *shown, int size) {
  // The loop stops one short of size to leave room for the closing zero, so size must be at least
  // 1. With 33, a key of 40 bytes is shown as its first 32.
  int used = 0;
  for (int at = 0; at < length && used < size - 1; at++) {
    unsigned char c = static_cast<unsigned char>(name[at]);
    shown[used++] = c >= 32 && c < 127 ? static_cast<char>(c) : '?';
  }
  shown[used] = 0;
}

// The lengths must agree before the bytes are compared, so "id" does not match a key that merely
// begins with it, and the compare stays within the data's own length.
bool KeyIs(const char *data, int length, const char *name) {
  int size = static_cast<int>(strlen(name));
  return length == size && strncasecmp(data, name, static_cast<size_t>(size)) == 0;
}

// The value member of a key of a dictionary member (keys without regard to case).
bool FindKey(MetaFileStruct *tree, MetaFileMemberStruct *dictionary, const char *name, MetaFileMemberStruct **value) {
  // Walks a flat sibling chain in which keys and values alternate: the member after a key is its
  // value, and the member after that value is the next key. The first matching key wins; value is
  // left untouched when nothing matches.
  int type = 0;
  MetaFile_GetType(tree, dictionary, &type);
  if (type != kMetaFileDictionary) return false;
  MetaFileMemberStruct *key = nullptr;
  if (!MetaFile_GetChild(tree, dictionary, &key)) return false;
  while (key != nullptr) {
    MetaFileMemberStruct *content = nullptr;
    if (!MetaFile_GetNext(tree, key, &content)) return false;
    const char *data = nullptr;
    int length = 0;
    MetaFile_GetData(tree, key, &data, &length);
    if (data != nullptr && KeyIs(data, length, name)) {
      *value = content;
      return true;
    }
    // Steps from the value, not from the key. Stepping from the key would land on the value and
    // take it for a key.
    MetaFileMemberStruct *next = nullptr;
    if (!MetaFile_GetNext(tree, content, &next)) break;
    key = next;
  }
  return false;
}

// The value of a key of the message's "a" or "r" dictionary. Only that level is searched: a key
// found deeper (inside a list of values, say) is not the sender's id.
bool FindArgument(MetaFileStruct *tree, const char *name, MetaFileMemberStruct **value) {
  // Queries carry their fields in "a" and replies in "r", so one lookup serves both. "a" is tried
  // first, and "r" is consulted only when there is no "a".
  MetaFileMemberStruct *root = nullptr;
  if (!MetaFile_GetRoot(tree, &root)) return false;
  MetaFileMemberStruct *arguments = nullptr;
  if (!FindKey(tree, root, "a", &arguments) && !FindKey(tree, root, "r", &arguments)) return false;
  return FindKey(tree, arguments, name, value);
}

// Succeeds only for a string member with data. On a wrong type data and length are left as they
// were, so callers set them to null and 0 beforehand.
bool StringValue(MetaFileStruct *tree, MetaFileMemberStruct *member, const char **data, int *length) {
  int type = 0;
  MetaFile_GetType(tree, member, &type);
  if (type != kMetaFileString) return false;
  MetaFile_GetData(tree, member, data, length);
  return *data != nullptr;
}

// Exactly 20 bytes: ids, targets and info hashes of another length are refused.
bool ReadId(MetaFileStruct *tree, const char *name, uint8_t id[kDHTIdSize]) {
  // The tree must already hold the message to read from. A value over 20 bytes is refused inside
  // DHT_GetArgumentBytes; a shorter one is copied first and refused here, so id may be partly
  // overwritten when this returns false.
  int length = 0;
  if (!DHT_GetArgumentBytes(tree, name, id, kDHTIdSize, &length)) return false;
  if (length != kDHTIdSize) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Argument '%s' is %d bytes, not %d", name, length, kDHTIdSize);
    return false;
  }
  return true;
}

// Writes the 6-byte wire form: four address bytes, then the port with its high byte first. Port
// 6881 is 0x1AE1 and becomes 26, 225; ReadNodes and ReadValues reverse this.
void Compact(const IPv4Address *address, uint32_t port, uint8_t out[kDHTCompactPeerSize]) {
  memcpy(out, address->Bytes, 4);
  out[4] = static_cast<uint8_t>(port >> 8);
  out[5] = static_cast<uint8_t>(port);
}

// Adds the key and then its value as two successive children of the dictionary, the same
// alternating layout that FindKey walks.
void AddKeyBytes(MetaFileStruct *tree, MetaFileMemberStruct *dictionary, const char *key, const void *bytes,
                 int length) {
  MetaFileMemberStruct *member = nullptr;
  MetaFile_AddString(tree, dictionary, nullptr, &member, key);
  MetaFile_AddBytes(tree, dictionary, nullptr, &member, bytes, length);
}

// Repeats the transaction id in the form it arrived in. A sender that used an integer gets an
// integer back and one that used a string gets the same bytes, since it matches our reply by that
// id.
void AddTransaction(MetaFileStruct *tree, MetaFileMemberStruct *root, const DHTPacketStruct *packet) {
  MetaFileMemberStruct *member = nullptr;
  MetaFile_AddString(tree, root, nullptr, &member, "t");
  if (packet->TransactionLength == 0) {
    MetaFile_AddInteger(tree, root, nullptr, &member, packet->TransactionNumber);
  } else {
    MetaFile_AddBytes(tree, root, nullptr, &member, packet->TransactionBytes,
                      static_cast<int>(packet->TransactionLength));
  }
}

void HexDump(const DHTPacketStruct *packet) { Core_PrintHex(1, 16, packet->Data, packet->Length); }

// Builds a query, encodes it once into a new packet and appends that to the queue; nothing is sent
// until DHT_SendQueue reaches it. Resends therefore repeat the same bytes and transaction id, and
// a late answer to an earlier send still matches. Returns 0 when the queue is full. When extraKey
// is given, extra must point to 20 bytes. A record passed here must stay valid as long as the
// packet points to it, because the reply and the queue code read through packet->Node.
int QueueRequest(DHTStruct *node, uint8_t type, const IPv4Address *address, uint32_t port, DHTNodeStruct *record,
                 DHTSearchStruct *search, const char *extraKey, const uint8_t *extra) {
  if (node->PacketCount >= kDHTQueueLimit) {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "DHT packet queue full, %s request not sent", kQueryWire[type]);
    return 0;
  }
  DHTPacketStruct *packet = DHT_NewPacket(node);
  packet->Kind = kDHTKindQuery;
  packet->QueryType = type;
  packet->Direction = kDHTDirectionOut;
  // Unguessable transaction ids: a forged reply must hit a live one by chance.
  Platform_GetRandomBytes(packet->TransactionBytes, 4);
  // A length above 0 marks the id as bytes rather than a number, which SameTransaction and
  // AddTransaction both go by.
  packet->TransactionLength = 4;
  packet->Address = *address;
  packet->Port = port;
  packet->Node = record;
  packet->Search = search;
  // Requests are built in Encoder, so queuing one leaves the message held in Decoder in place for
  // the code still reading it.
  MetaFileStruct *tree = node->Encoder;
  MetaFile_Reset(tree);
  MetaFileMemberStruct *root = nullptr;
  MetaFileMemberStruct *member = nullptr;
  MetaFileMemberStruct *arguments = nullptr;
  MetaFile_AddDictionary(tree, nullptr, nullptr, &root);
  MetaFile_AddString(tree, root, nullptr, &member, "a");
  MetaFile_AddDictionary(tree, root, nullptr, &arguments);
  AddKeyBytes(tree, arguments, "id", node->OwnId, kDHTIdSize);
  if (extraKey != nullptr) AddKeyBytes(tree, arguments, extraKey, extra, kDHTIdSize);
  AddKeyBytes(tree, root, "q", kQueryWire[type], static_cast<int>(strlen(kQueryWire[type])));
  AddTransaction(tree, root, packet);
  AddKeyBytes(tree, root, "y", "q", 1);
  // The size limit is not a concern for these fixed fields. The largest, get_peers, takes 97
  // bytes: 27 for the id pair, 34 for info_hash, 14 for "q", 9 for "t", 6 for "y" and 7 for the
  // dictionary marks and the "a" key.
  if (!MetaFile_Encode(tree, packet->Data, kDHTSendSize, &packet->Length)) {
    CORE_FAIL("%s generation failed\n", kQueryWire[type]);
  }
  // Requests join at the tail and leave in the order they were made, while DHT_HandlePacket puts
  // incoming queries at the head.
  DHTPacketStruct **tail = &node->Queue;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = packet;
  if (node->Verbose) DHT_PrintPacket(node, packet);
  return 1;
}

// A failed send is only reported. It still counts against the per-second limit, and DHT_SendQueue
// still records it as an attempt, so a request is tried again after the resend interval and not at
// once.
void Send(DHTStruct *node, DHTPacketStruct *packet) {
  if (packet->Length > node->LargestPacket) node->LargestPacket = packet->Length;
  DHT_LogDatagram(node, "output.log", packet);
  uint32_t sent = 0;
  if (!Socket_SendTo(node->Socket, &packet->Address, packet->Port, packet->Data,
                     static_cast<uint32_t>(packet->Length), &sent)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to send packet [%s]", Socket_GetLastErrorText(node->Socket));
  }
  node->SentThisSecond++;
}

// Follows the address of each link rather than the packets, so removing the head needs no special
// case. A packet that is not in the queue leaves the list unchanged. Nothing is freed here.
void Unlink(DHTStruct *node, DHTPacketStruct *packet) {
  for (DHTPacketStruct **link = &node->Queue; *link != nullptr; link = &(*link)->Next) {
    if (*link == packet) {
      *link = packet->Next;
      packet->Next = nullptr;
      return;
    }
  }
}

// A numeric id and a byte id never match, even if they would print alike, because a number is
// stored with length 0. Requests made here always carry 4 bytes, so a reply with an integer "t"
// matches none of them.
bool SameTransaction(const DHTPacketStruct *a, const DHTPacketStruct *b) {
  if (a->TransactionLength != b->TransactionLength) return false;
  if (a->TransactionLength == 0) return a->TransactionNumber == b->TransactionNumber;
  return memcmp(a->TransactionBytes, b->TransactionBytes, a->TransactionLength) == 0;
}

// A request can outlast the search it was sent for. The saved pointer is only compared with the
// list and not followed, so a stale one is harmless and yields null, as does a search that is
// closing.
DHTSearchStruct *LiveSearch(DHTStruct *node, DHTSearchStruct *search) {
  for (DHTSearchStruct *each = node->Searches; each != nullptr; each = each->Next) {
    if (each == search && !each->Closing) return each;
  }
  return nullptr;
}

// Each 26-byte entry of a "nodes" string; a trailing partial entry is skipped.
void ReadNodes(DHTStruct *node, const uint8_t *data, int length, const char *existingNote) {
  char text[2 * kDHTIdSize + 1];
  // Entries are 20 bytes of id, 4 of address and 2 of port. A string of 60 bytes gives entries at
  // 0 and 26, and the last 8 bytes are skipped.
  if (length % kDHTCompactNodeSize != 0) {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Skipping %d bytes of a partial node entry",
               length % kDHTCompactNodeSize);
  }
  for (int i = 0; i + kDHTCompactNodeSize <= length; i += kDHTCompactNodeSize) {
    const uint8_t *entry = data + i;
    IPv4Address address;
    memcpy(address.Bytes, entry + kDHTIdSize, 4);
    // The port's high byte comes first: 26 and 225 give 26 * 256 + 225 = 6881.
    uint32_t port = static_cast<uint32_t>(entry[24]) << 8 | entry[25];
    if (node->Verbose) {
      String_BytesToHex(entry, kDHTIdSize, text, sizeof(text));
      Alert_Post(kAlertInformation, kAlertLevelVerbose, "Member Node  :[%d] : %s : %d.%d.%d.%d:%d",
                 i / kDHTCompactNodeSize, text, address.Bytes[0], address.Bytes[1], address.Bytes[2],
                 address.Bytes[3], static_cast<int>(port));
    }
    DHTNodeStruct *known = nullptr;
    if (DHT_FindNode(node, entry, &known)) {
      // Another node's word is no sign of life: the known node keeps its own times.
      if (node->Verbose) Alert_Post(kAlertInformation, kAlertLevelVerbose, "%s", existingNote);
      continue;
    }
    // Other nodes may name us in their answers; without this test the node would contact itself.
    if (DHT_CompareIds(entry, node->OwnId) == 0) continue;
    // A node heard of from others is contacted rather than entered in the table here.
    // DHT_HandleResponse adds a node once it has answered a ping itself.
    DHT_ContactNewNode(node, &address, port);
  }
}

// Stores the peers of a "values" list under the search. With a null search, one that has closed
// since the request went out, the entries are still checked and logged but nothing is kept.
void ReadValues(DHTStruct *node, MetaFileStruct *tree, MetaFileMemberStruct *list, DHTSearchStruct *search) {
  MetaFileMemberStruct *element = nullptr;
  if (!MetaFile_GetChild(tree, list, &element)) return;
  for (int index = 0; element != nullptr; index++) {
    const char *data = nullptr;
    int length = 0;
    // An element of another type or length is skipped by itself and the rest of the list is still
    // read. The index counts skipped elements too, so logs give the true position.
    if (StringValue(tree, element, &data, &length) && length == kDHTCompactPeerSize) {
      const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data);
      IPv4Address address;
      memcpy(address.Bytes, bytes, 4);
      uint32_t port = static_cast<uint32_t>(bytes[4]) << 8 | bytes[5];
      if (node->Verbose) {
        Alert_Post(kAlertInformation, kAlertLevelVerbose, "Member Value :[%d] : %d.%d.%d.%d:%d", index, bytes[0],
                   bytes[1], bytes[2], bytes[3], static_cast<int>(port));
      }
      DHTFoundPeerStruct *peer = nullptr;
      if (search != nullptr) {
        if (DHT_FindFoundPeer(node, search, &address, port, &peer)) {
          // A peer reported again only has its report time refreshed, so the list holds no second
          // entry for it.
          peer->LastReported = node->Now;
          if (node->Verbose) Alert_Post(kAlertWarning, kAlertLevelVerbose, "Duplicate DHT peer");
        } else {
          DHT_AddFoundPeer(node, search, &address, port, &peer);
        }
      }
    } else {
      Alert_Post(kAlertWarning, kAlertLevelNormal, "Skipping value %d that is not a compact peer", index);
    }
    MetaFileMemberStruct *next = nullptr;
    if (!MetaFile_GetNext(tree, element, &next)) break;
    element = next;
  }
}

}  // namespace

// ---- decoding -------------------------------------------------------------------------------

int DHT_DecodeMessage(MetaFileStruct *tree, DHTPacketStruct *packet) {
  // Parses the packet's bytes into tree and fills in kind, query type, transaction and version.
  // The tree keeps the message afterwards, and callers go on to read ids and arguments from it.
  // Success means a usable transaction id and the dictionary that the kind requires; an unknown
  // kind or query type still returns 1 and is dealt with by the caller.
  CORE_CHECK_POINTER(tree);
  CORE_CHECK_POINTER(packet);
  // Cleared first so that nothing from an earlier decode survives. DHT_ReplyQuery relies on this
  // when it decodes a copy of a query record that now holds a reply and expects the kind to
  // change.
  packet->Kind = kDHTKindUnknown;
  packet->QueryType = kDHTQueryUnknown;
  packet->TransactionLength = 0;
  packet->TransactionNumber = 0;
  packet->HasVersion = 0;
  if (packet->Length <= 0 || packet->Length > kDHTPacketSize || !MetaFile_Parse(tree, packet->Data, packet->Length)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to load transaction buffer (%d)", packet->Length);
    return 0;
  }
  MetaFile_SetName(tree, "TransactionDecode");
  MetaFileMemberStruct *root = nullptr;
  if (!MetaFile_GetRoot(tree, &root)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to get first member from buffer");
    return 0;
  }
  int type = 0;
  MetaFile_GetType(tree, root, &type);
  if (type != kMetaFileDictionary) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unexpected first member type [%d]", type);
    return 0;
  }
  MetaFileMemberStruct *key = nullptr;
  if (!MetaFile_GetChild(tree, root, &key)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to get child");
    return 0;
  }
  bool hasArguments = false, hasResponse = false, hasTransaction = false;
  while (key != nullptr) {
    const char *name = nullptr;
    int nameLength = 0;
    MetaFile_GetData(tree, key, &name, &nameLength);
    if (name == nullptr) name = "";
    char shown[kDHTShownKeySize];
    // The key's bytes come from the network and may hold control characters, so the alerts below
    // print this copy instead.
    PrintableKey(name, nameLength, shown, sizeof(shown));
    MetaFileMemberStruct *content = nullptr;
    // A key without a value ends the walk but does not reject the message by itself; the checks
    // after the loop decide on what was read so far.
    if (!MetaFile_GetNext(tree, key, &content)) {
      Alert_Post(kAlertWarning, kAlertLevelNormal, "No content member for [%s]", static_cast<const char *>(shown));
      break;
    }
    const char *data = nullptr;
    int length = 0;
    int contentType = 0;
    MetaFile_GetType(tree, content, &contentType);
    // When this is false data stays null, so each branch below tests isString before it reads
    // data.
    bool isString = StringValue(tree, content, &data, &length);
    if (KeyIs(name, nameLength, "y")) {
      if (isString && length == 1 && data[0] == 'q') packet->Kind = kDHTKindQuery;
      else if (isString && length == 1 && data[0] == 'r') packet->Kind = kDHTKindResponse;
      else if (isString && length == 1 && data[0] == 'e') packet->Kind = kDHTKindError;
    } else if (KeyIs(name, nameLength, "t")) {
      // Integer ids are accepted from 0 to 4294967295, the range of the 32-bit field. The text
      // must start with a number; missing data is turned into -1 so that the same range test
      // refuses it.
      if (contentType == kMetaFileInteger) {
        MetaFile_GetData(tree, content, &data, &length);
        char *end = nullptr;
        long long number = data != nullptr ? strtoll(data, &end, 10) : -1;
        if (data == nullptr || end == data || number < 0 || number > 0xFFFFFFFFLL) {
          Alert_Post(kAlertError, kAlertLevelNormal, "Transaction number out of range");
          return 0;
        }
        packet->TransactionNumber = static_cast<uint32_t>(number);
        packet->TransactionLength = 0;
        hasTransaction = true;
      } else if (isString && length > 0 && length <= kDHTTransactionSize) {
        memcpy(packet->TransactionBytes, data, static_cast<size_t>(length));
        packet->TransactionLength = static_cast<uint32_t>(length);
        hasTransaction = true;
      } else {
        // A longer id cannot be repeated whole, so it is refused rather than cut.
        Alert_Post(kAlertError, kAlertLevelNormal, "Unusable transaction id (type %d, %d bytes)", contentType, length);
        return 0;
      }
    } else if (KeyIs(name, nameLength, "q")) {
      packet->QueryType = kDHTQueryUnknown;
      // The loop starts at ping because entry 0 is only a placeholder. A name that matches nothing
      // leaves the type unknown, and DHT_ReplyQuery then gives no answer.
      for (uint8_t q = kDHTQueryPing; isString && q <= kDHTQueryAnnouncePeer; q++) {
        if (KeyIs(data, length, kQueryWire[q])) packet->QueryType = q;
      }
    } else if (KeyIs(name, nameLength, "a")) {
      // Only a dictionary counts. A string or list under "a" leaves the flag false, and a query is
      // refused below.
      hasArguments = contentType == kMetaFileDictionary;
    } else if (KeyIs(name, nameLength, "r")) {
      hasResponse = contentType == kMetaFileDictionary;
    } else if (KeyIs(name, nameLength, "v")) {
      if (isString) {
        // A version shorter than 4 bytes is padded with zeros and a longer one is cut. Readers of
        // a node record take a zero first byte to mean that no version is stored yet.
        memset(packet->Version, 0, 4);
        memcpy(packet->Version, data, static_cast<size_t>(length < 4 ? length : 4));
        packet->HasVersion = 1;
      }
    } else {
      // Newer extensions add keys ("ip", "ro", ...); noted, never acted on.
      int keyType = 0;
      MetaFile_GetType(tree, key, &keyType);
      Alert_Post(kAlertWarning, kAlertLevelNormal, "Unknown dht base field [T:%d] %d:[%s]", keyType, nameLength,
                 static_cast<const char *>(shown));
    }
    MetaFileMemberStruct *next = nullptr;
    if (!MetaFile_GetNext(tree, content, &next)) break;
    key = next;
  }
  // These checks wait until the loop is over because the keys are accepted in any order: "y" may
  // come before or after the dictionary it calls for.
  if (!hasTransaction) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Message without transaction id");
    return 0;
  }
  if (packet->Kind == kDHTKindResponse && !hasResponse) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Response doesn't contain response field");
    return 0;
  }
  if (packet->Kind == kDHTKindQuery && !hasArguments) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Query doesn't contain arguments field");
    return 0;
  }
  return 1;
}

// Copies a string argument out of the decoded message into the caller's buffer. On every failure
// length is 0 and the buffer is untouched, and a value larger than size is refused whole rather
// than cut. An empty string succeeds with length 0, so callers that need a fixed size must check
// it, as ReadId does.
int DHT_GetArgumentBytes(MetaFileStruct *tree, const char *name, void *buffer, int size, int *length) {
  CORE_CHECK_POINTER(tree);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(buffer);
  CORE_CHECK_POINTER(length);
  *length = 0;
  MetaFileMemberStruct *value = nullptr;
  if (!FindArgument(tree, name, &value)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to find '%s'", name);
    return 0;
  }
  const char *data = nullptr;
  int bytes = 0;
  if (!StringValue(tree, value, &data, &bytes)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to find pair for '%s'", name);
    return 0;
  }
  if (bytes > size) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Output buffer for '%s' too small (%d < %d)", name, size, bytes);
    return 0;
  }
  memcpy(buffer, data, static_cast<size_t>(bytes));
  *length = bytes;
  return 1;
}

// ---- requests -------------------------------------------------------------------------------

int DHT_SendPing(DHTStruct *node, const IPv4Address *address, uint32_t port, DHTNodeStruct *record) {
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(address);
  return QueueRequest(node, kDHTQueryPing, address, port, record, nullptr, nullptr, nullptr);
}

int DHT_SendFindNode(DHTStruct *node, const IPv4Address *address, uint32_t port, DHTNodeStruct *record,
                     const uint8_t target[kDHTIdSize]) {
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(target);
  return QueueRequest(node, kDHTQueryFindNode, address, port, record, nullptr, "target", target);
}

int DHT_SendGetPeers(DHTStruct *node, const IPv4Address *address, uint32_t port, DHTNodeStruct *record,
                     DHTSearchStruct *search) {
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(search);
  // The search pointer travels with the request so that peers in the answer reach the right
  // search. The hash is encoded now, so changing it later does not affect a request already
  // queued.
  return QueueRequest(node, kDHTQueryGetPeers, address, port, record, search, "info_hash", search->InfoHash);
}

int DHT_MakeToken(DHTStruct *node, const IPv4Address *address, uint32_t port, uint8_t token[kDHTIdSize]) {
  CORE_CHECK_POINTER(node);
  char secret[2 * kDHTIdSize + 1];
  String_BytesToHex(node->Secret, kDHTIdSize, secret, sizeof(secret));
  char text[128];
  const uint8_t *a = address->Bytes;
  int length = String_Format(text, sizeof(text), "%d.%d.%d.%d:%d %s", a[0], a[1], a[2], a[3], static_cast<int>(port),
                             secret);
  // The hash object is shared by the node, so it must be reset or bytes from an earlier use would
  // enter the token.
  SHA1_Reset(node->Hash);
  SHA1_Update(node->Hash, text, length);
  SHA1_Final(node->Hash);
  return SHA1_GetDigest(node->Hash, token, kDHTIdSize);
}

// ---- replies --------------------------------------------------------------------------------

int DHT_ReplyQuery(DHTStruct *node, DHTPacketStruct *packet) {
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(packet);
  if (packet->Kind != kDHTKindQuery) return 0;
  MetaFileStruct *in = node->Decoder;
  MetaFileStruct *out = node->Encoder;
  // Parsed again because the packet has been waiting in the queue and Decoder may have held other
  // messages since.
  if (!MetaFile_Parse(in, packet->Data, packet->Length)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to load incoming response buffer (%d)", packet->Length);
    HexDump(packet);
    return 0;
  }
  MetaFile_SetName(in, "IncomingQuery");
  uint8_t nodes[kDHTBucketSize * kDHTCompactNodeSize];
  int count = -1;  // compact nodes to send; -1: no "nodes" key
  uint8_t target[kDHTIdSize];
  uint8_t token[kDHTIdSize];
  bool hasToken = false;
  DHTSearchStruct *withPeers = nullptr;
  switch (packet->QueryType) {
    case kDHTQueryPing:
      break;
    case kDHTQueryFindNode: {
      if (!ReadId(in, "target", target)) return 0;
      DHTNodeStruct *exact = nullptr;
      // When the target itself is in the table, that single node is the whole answer.
      if (DHT_FindNode(node, target, &exact)) {
        memcpy(nodes, exact->Id, kDHTIdSize);
        Compact(&exact->Address, exact->Port, nodes + kDHTIdSize);
        count = 1;
      } else if (node->Root == nullptr || !DHT_GetClosestNodes(node, target, kDHTBucketSize, nodes, &count)) {
        return 0;  // nothing to name: no reply
      }
      break;
    }
    case kDHTQueryGetPeers: {
      if (!ReadId(in, "info_hash", target)) return 0;
      DHT_MakeToken(node, &packet->Address, packet->Port, token);
      hasToken = true;
      // A search can answer only if it is open, has found peers and has the same hash. There is no
      // early exit, so of several matches the last in the list is used.
      for (DHTSearchStruct *s = node->Searches; s != nullptr; s = s->Next) {
        if (!s->Closing && s->Found > 0 && memcmp(s->InfoHash, target, kDHTIdSize) == 0) withPeers = s;
      }
      if (withPeers != nullptr) {
        if (node->Verbose) {
          Alert_Post(kAlertInformation, kAlertLevelVerbose, "Returning top peers (%d)",
                     static_cast<int>(withPeers->Found));
        }
        // count is still -1 here, so a reply with peers carries no "nodes" key.
        break;
      }
      // Without a table there are no nodes to offer; count becomes 0 and the query goes
      // unanswered.
      if (node->Root == nullptr || !DHT_GetClosestNodes(node, target, kDHTBucketSize, nodes, &count)) count = 0;
      if (node->Verbose) Alert_Post(kAlertInformation, kAlertLevelVerbose, "Found %d nodes", count);
      if (count == 0) {
        Alert_Post(kAlertError, kAlertLevelNormal, "Failed on node %d", count);
        return 0;
      }
      break;
    }
    // announce_peer ends up here as well: it is recognised when decoding but gets no reply.
    default:
      Alert_Post(kAlertError, kAlertLevelNormal, "Unhandled incoming query type (%d:%s)", packet->QueryType,
                 QueryName(packet->QueryType));
      return 0;
  }
  // Peers newest first, as many as one reply holds: the list is cut back until it encodes.
  int want = withPeers != nullptr ? static_cast<int>(withPeers->Found) : 0;
  // The cap spares useless attempts. A peer takes 8 bytes in the list and the rest of the reply 89
  // with a 4-byte transaction id, so 64 peers need 601 bytes and do not fit in 512. The next try
  // with 32 needs 345 and goes out.
  if (want > 64) want = 64;
  uint8_t data[kDHTSendSize];
  int length = 0;
  for (;;) {
    // Each attempt starts from an empty tree, otherwise the peers of the attempt before would
    // still be in it.
    MetaFile_Reset(out);
    MetaFileMemberStruct *root = nullptr;
    MetaFileMemberStruct *member = nullptr;
    MetaFileMemberStruct *reply = nullptr;
    MetaFile_AddDictionary(out, nullptr, nullptr, &root);
    MetaFile_AddString(out, root, nullptr, &member, "r");
    MetaFile_AddDictionary(out, root, nullptr, &reply);
    AddKeyBytes(out, reply, "id", node->OwnId, kDHTIdSize);
    if (hasToken) AddKeyBytes(out, reply, "token", token, kDHTIdSize);
    // At most 8 nodes of 26 bytes, 208 in all, which is also the size of the buffer.
    if (count >= 0) AddKeyBytes(out, reply, "nodes", nodes, count * kDHTCompactNodeSize);
    if (withPeers != nullptr) {
      MetaFileMemberStruct *values = nullptr;
      MetaFile_AddString(out, reply, nullptr, &member, "values");
      MetaFile_AddMember(out, reply, nullptr, &values);
      MetaFile_SetType(out, values, kMetaFileList);
      int added = 0;
      for (DHTFoundPeerStruct *p = withPeers->Peers; p != nullptr && added < want; p = p->Next, added++) {
        uint8_t peer[kDHTCompactPeerSize];
        Compact(&p->Address, p->Port, peer);
        MetaFile_AddBytes(out, values, nullptr, &member, peer, kDHTCompactPeerSize);
      }
    }
    AddTransaction(out, root, packet);
    AddKeyBytes(out, root, "y", "r", 1);
    if (MetaFile_Encode(out, data, kDHTSendSize, &length)) break;
    // Only the peer list can shrink. Without one, or when a single peer is still too many, another
    // attempt would give the same result.
    if (withPeers == nullptr || want <= 1) {
      Alert_Post(kAlertError, kAlertLevelNormal, "Reply does not fit one datagram");
      return 0;
    }
    want /= 2;
  }
  // The query is overwritten only now that the reply is complete, so every failure above leaves
  // its bytes as they were received.
  memcpy(packet->Data, data, static_cast<size_t>(length));
  packet->Length = length;
  // Decodes the finished reply on a copy, so that the kind and query type of the real packet
  // survive for the logs. This replaces the tree in Decoder, so the query's arguments cannot be
  // read after this point.
  DHTPacketStruct check = *packet;
  if (!DHT_DecodeMessage(in, &check) || check.Kind != kDHTKindResponse) {
    CORE_FAIL("%s response generation failed\n", kReplyNames[packet->QueryType]);
  }
  return 1;
}

// ---- receiving ------------------------------------------------------------------------------

int DHT_MatchTransaction(DHTStruct *node, DHTPacketStruct *response, DHTPacketStruct **request) {
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(response);
  CORE_CHECK_POINTER(request);
  *request = nullptr;
  for (DHTPacketStruct *p = node->Queue; p != nullptr; p = p->Next) {
    // Incoming queries wait in the same queue with ids chosen by their senders, so they are passed
    // over and cannot be mistaken for one of our requests.
    if (p->Direction != kDHTDirectionOut || !SameTransaction(p, response)) continue;
    const uint8_t *a = p->Address.Bytes;
    const uint8_t *b = response->Address.Bytes;
    // A reply from elsewhere ends the search at once but leaves the request queued, so the node
    // that was asked can still answer.
    if (memcmp(a, b, 4) != 0 || p->Port != response->Port) {
      Alert_Post(kAlertError, kAlertLevelNormal, "Differing address for transaction (%d.%d.%d.%d:%d != %d.%d.%d.%d:%d)",
                 a[0], a[1], a[2], a[3], static_cast<int>(p->Port), b[0], b[1], b[2], b[3],
                 static_cast<int>(response->Port));
      return 0;
    }
    uint8_t id[kDHTIdSize];
    if (p->Node != nullptr && (!ReadId(node->Decoder, "id", id) || DHT_CompareIds(id, p->Node->Id) != 0)) {
      Alert_Post(kAlertError, kAlertLevelNormal, "Differing Node ID's for same transaction");
      return 0;
    }
    *request = p;
    return 1;
  }
  Alert_Post(kAlertError, kAlertLevelNormal, "Unbound message (%d)", static_cast<int>(response->TransactionLength));
  return 0;
}

// Takes one received datagram from raw bytes to its effect. Queries are queued for DHT_SendQueue
// to answer, and the queue then owns the packet. Responses are matched to their request and
// handled on the spot, so they return 0 and the caller frees them, as it does with errors and
// refused messages.
int DHT_HandlePacket(DHTStruct *node, DHTPacketStruct *packet) {
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(packet);
  packet->Created = node->Now;
  packet->Direction = kDHTDirectionIn;
  if (!DHT_DecodeMessage(node->Decoder, packet)) {
    if (node->Verbose) HexDump(packet);
    return 0;
  }
  if (node->Verbose) DHT_PrintPacket(node, packet);
  uint8_t id[kDHTIdSize];
  switch (packet->Kind) {
    case kDHTKindQuery: {
      if (!ReadId(node->Decoder, "id", id)) return 0;
      if (node->PacketCount > kDHTQueueLimit) {
        Alert_Post(kAlertWarning, kAlertLevelNormal, "DHT packet queue full, query dropped");
        return 0;
      }
      DHTNodeStruct *known = nullptr;
      // The id alone is not enough: the query must also come from the stored address and port to
      // count as a sign of life. A known id from another address leaves the record unchanged and
      // is contacted like a new node.
      if (DHT_FindNode(node, id, &known) && known->Port == packet->Port &&
          memcmp(&known->Address, &packet->Address, 4) == 0) {
        if (node->Verbose) {
          Alert_Post(kAlertInformation, kAlertLevelVerbose, "Inbound duplicate (%d/%d)",
                     static_cast<int>(node->Now - known->LastHeard), static_cast<int>(node->Now - known->LastQuery));
        }
        if (known->Version[0] == 0 && packet->HasVersion) memcpy(known->Version, packet->Version, 4);
        known->LastHeard = known->LastQuery = node->Now;
        packet->Node = known;
      } else if (DHT_CompareIds(id, node->OwnId) != 0) {
        DHT_ContactNewNode(node, &packet->Address, packet->Port);
      }
      // Put at the head so that replies go out ahead of waiting requests when the per-second limit
      // is tight.
      packet->Next = node->Queue;
      node->Queue = packet;
      if (node->Verbose) Alert_Post(kAlertInformation, kAlertLevelVerbose, "Inbound message queued for response");
      return 1;
    }
    case kDHTKindResponse: {
      if (!ReadId(node->Decoder, "id", id)) return 0;
      DHTPacketStruct *request = nullptr;
      if (!DHT_MatchTransaction(node, packet, &request)) return 0;
      if (node->Verbose) {
        Alert_Post(kAlertInformation, kAlertLevelVerbose, "Mapped to previous request (%s)",
                   QueryName(request->QueryType));
      }
      // Everything needed from the request is copied before DHT_RemovePacket frees it. The
      // response carries no query type of its own, so without this DHT_HandleResponse could not
      // tell what was asked.
      packet->LastSent = request->LastSent;
      packet->SendCount = request->SendCount;
      packet->QueryType = request->QueryType;
      packet->Node = request->Node;
      packet->Search = request->Search;
      if (packet->Node != nullptr) {
        if (packet->Node->Version[0] == 0 && packet->HasVersion) memcpy(packet->Node->Version, packet->Version, 4);
        packet->Node->LastHeard = packet->Node->LastQuery = node->Now;
      }
      // Removed before the response is handled, so a second copy of the same answer finds no
      // request and is dropped.
      DHT_RemovePacket(node, request);
      DHT_HandleResponse(node, packet);
      return 0;
    }
    case kDHTKindError:
      Alert_Post(kAlertWarning, kAlertLevelNormal, "DHT error reported");
      return 0;
    default:
      Alert_Post(kAlertError, kAlertLevelNormal, "Unknown transaction type (%d)", packet->Kind);
      return 0;
  }
}

int DHT_HandleResponse(DHTStruct *node, DHTPacketStruct *response) {
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(response);
  if (response->Kind != kDHTKindResponse) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Transaction not a response (%d)", response->Kind);
    return 0;
  }
  // Measured from the latest send, because LastSent moves with each resend: sends at 10.0 and 15.0
  // with an answer at 15.2 count as 0.2 seconds.
  double roundTrip = response->LastSent > 0 ? node->Now - response->LastSent : 0;
  if (response->Node != nullptr) {
    response->Node->Answers++;
    response->Node->TotalRoundTrip += roundTrip;
  }
  MetaFileStruct *tree = node->Decoder;
  if (!MetaFile_Parse(tree, response->Data, response->Length)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to load outgoing response buffer (%d)", response->Length);
    HexDump(response);
    return 0;
  }
  MetaFile_SetName(tree, "OutgoingResponse");
  // From here on only this checked pointer is used for the search, not the one in the packet.
  DHTSearchStruct *search = LiveSearch(node, response->Search);
  switch (response->QueryType) {
    case kDHTQueryPing: {
      DHTNodeStruct *record = response->Node;
      // No record means this answers a first contact, so the node is looked up by the id it gave
      // and added if it is new.
      if (record == nullptr) {
        uint8_t id[kDHTIdSize];
        if (!ReadId(tree, "id", id)) return 0;
        if (DHT_FindNode(node, id, &record)) {
          if (node->Verbose) Alert_Post(kAlertWarning, kAlertLevelVerbose, "Duplicate DHT Node");
        } else if (DHT_AddNode(node, id, &response->Address, response->Port, &record)) {
          // The counting at the top was skipped because the packet had no record, so the first
          // answer is entered here.
          record->Answers = 1;
          record->TotalRoundTrip = roundTrip;
          // A new node is asked at once for the peers of each open search, until the queue passes
          // TransactionLimit. A limit of 0 or less means none applies.
          for (DHTSearchStruct *s = node->Searches; s != nullptr; s = s->Next) {
            if (s->Closing) continue;
            if (node->TransactionLimit > 0 && node->PacketCount > node->TransactionLimit) break;
            DHT_SendGetPeers(node, &record->Address, record->Port, record, s);
          }
        } else {
          // The table did not take the node. The answer itself was valid, so this is not reported
          // as a failure.
          return 1;
        }
      }
      record->LastHeard = node->Now;
      if (node->Verbose) {
        Alert_Post(kAlertInformation, kAlertLevelVerbose, "Ping RTT %.2f (%.2f avg)", roundTrip,
                   record->Answers > 0 ? record->TotalRoundTrip / record->Answers : 0.0);
      }
      return 1;
    }
    case kDHTQueryFindNode:
    // Both answers may name closer nodes, and get_peers may also bring peers. A reply can hold
    // both, so each key is looked for on its own, and only a reply with neither usable counts as
    // failed.
    case kDHTQueryGetPeers: {
      MetaFileMemberStruct *value = nullptr;
      const char *data = nullptr;
      int length = 0;
      bool any = false;
      if (FindArgument(tree, "nodes", &value)) {
        if (!StringValue(tree, value, &data, &length)) {
          Alert_Post(kAlertError, kAlertLevelNormal, "Unable to find node members");
        } else {
          if (node->Verbose) {
            Alert_Post(kAlertInformation, kAlertLevelVerbose, "Decoding nodes (%d)[%d]",
                       length / kDHTCompactNodeSize, length);
          }
          ReadNodes(node, reinterpret_cast<const uint8_t *>(data), length,
                    response->QueryType == kDHTQueryFindNode ? "DHT Existing Node" : "Existing DHT Node");
          any = true;
        }
      }
      if (response->QueryType == kDHTQueryGetPeers && FindArgument(tree, "values", &value)) {
        int type = 0;
        MetaFile_GetType(tree, value, &type);
        if (type != kMetaFileList) {
          Alert_Post(kAlertError, kAlertLevelNormal, "Unable to get child for value list");
        } else {
          ReadValues(node, tree, value, search);
          any = true;
        }
      }
      if (!any) {
        Alert_Post(kAlertError, kAlertLevelNormal, "%s",
                   response->QueryType == kDHTQueryFindNode ? "Unable to find nodes" : "Unable to find nodes or values");
        return 0;
      }
      return 1;
    }
    default:
      Alert_Post(kAlertError, kAlertLevelNormal, "Unhandled outgoing query type (%d:%s)", response->QueryType,
                 QueryName(response->QueryType));
      return 0;
  }
}

// ---- the queue ------------------------------------------------------------------------------

int DHT_RemovePacket(DHTStruct *node, DHTPacketStruct *packet) {
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(packet);
  Unlink(node, packet);
  DHT_FreePacket(node, &packet);
  return 1;
}

int DHT_FreePackets(DHTStruct *node) {
  CORE_CHECK_POINTER(node);
  while (node->Queue != nullptr) {
    DHTPacketStruct *packet = node->Queue;
    // The head moves on before the packet is freed, since its Next cannot be read afterwards.
    node->Queue = packet->Next;
    DHT_FreePacket(node, &packet);
  }
  return 1;
}

// One pass over the queue: expired packets are dropped, queries answered and requests sent or
// resent, until the limit for this second is used up. What remains waits for a later pass. It
// relies on node->Now being current.
int DHT_SendQueue(DHTStruct *node) {
  CORE_CHECK_POINTER(node);
  // Cutting off the fraction gives fixed one-second windows: 12.9 belongs to second 12, and at
  // 13.0 the count starts again.
  double second = static_cast<double>(static_cast<int64_t>(node->Now));
  if (second != node->CurrentSecond) {
    node->CurrentSecond = second;
    node->SentThisSecond = 0;
  }
  DHTPacketStruct **link = &node->Queue;
  while (*link != nullptr && node->SentThisSecond < node->PacketLimit) {
    DHTPacketStruct *packet = *link;
    const uint8_t *a = packet->Address.Bytes;
    bool remove = false;
    // Age runs from creation, not from the last send, so a packet held back by the limit expires
    // too. With 2 resends and an interval of 5 seconds it is dropped once older than 15. An
    // incoming query that waited this long gets no reply.
    if (node->Now - packet->Created > (node->Resends + 1) * node->ResendInterval) {
      remove = true;
      // Only addresses that are not in the routing table go on the skip list. A request to a known
      // node expires without that.
      if (packet->Direction == kDHTDirectionOut && packet->Node == nullptr) {
        Alert_Post(kAlertInformation, kAlertLevelNormal,
                   "New transaction expired (%s) to %d.%d.%d.%d:%d [%d] - adding to skip list",
                   QueryName(packet->QueryType), a[0], a[1], a[2], a[3], static_cast<int>(packet->Port),
                   static_cast<int>(packet->SendCount));
        IPFilter_Add(node->SkipList, a, a, 0, "DHT skip");
      }
    } else if (packet->Direction == kDHTDirectionIn) {
      // A query gets a single attempt. Whether or not a reply could be built and sent, the packet
      // leaves the queue.
      remove = true;
      if (DHT_ReplyQuery(node, packet)) {
        if (node->Verbose) {
          Alert_Post(kAlertInformation, kAlertLevelVerbose, "Send response packet (%s) to %d.%d.%d.%d:%d [%d]",
                     QueryName(packet->QueryType), a[0], a[1], a[2], a[3], static_cast<int>(packet->Port),
                     packet->Length);
        }
        Send(node, packet);
      }
    } else if (packet->SendCount == 0 || node->Now - packet->LastSent > node->ResendInterval) {
      if (packet->SendCount > static_cast<uint32_t>(node->Resends)) {
        remove = true;
        if (packet->Node != nullptr) packet->Node->Unanswered++;
      } else {
        if (node->Verbose) {
          Alert_Post(kAlertInformation, kAlertLevelVerbose, "Send request (%d) packet (%s) to %d.%d.%d.%d:%d [%d]",
                     static_cast<int>(packet->SendCount), QueryName(packet->QueryType), a[0], a[1], a[2], a[3],
                     static_cast<int>(packet->Port), packet->Length);
        }
        Send(node, packet);
        packet->SendCount++;
        packet->LastSent = node->Now;
      }
    }
    // After a removal link stays where it is, because it already leads to the following packet;
    // moving on as well would skip one.
    if (remove) {
      *link = packet->Next;
      DHT_FreePacket(node, &packet);
    } else {
      link = &packet->Next;
    }
  }
  return 1;
}

// Prints one line and a hex dump. "Literal" marks a packet without a node record, "Pointer" one
// that has a record and can show its average round trip. It only reads the packet, so a message
// decoded just before is still in Decoder afterwards.
int DHT_PrintPacket(DHTStruct *node, DHTPacketStruct *packet) {
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(packet);
  const uint8_t *a = packet->Address.Bytes;
  const char *direction = packet->Direction == kDHTDirectionIn ? "In " : "Out";
  if (packet->Node == nullptr) {
    Core_Print("Literal %s %d [%d.%d.%d.%d:%d] %d (%s:%s) [%d]:\n", direction, static_cast<int>(packet->SendCount),
               a[0], a[1], a[2], a[3], static_cast<int>(packet->Port), static_cast<int>(packet->TransactionLength),
               KindName(packet->Kind), QueryName(packet->QueryType), packet->Length);
  } else {
    // The average is shown as 0.00 until the node has answered once, which avoids a division by
    // zero. Three answers totalling 0.6 seconds show as 0.20.
    Core_Print("Pointer %s %d (%d.%d.%d.%d:%d) %d (%s:%s) [%d]/%.2f:\n", direction, static_cast<int>(packet->SendCount),
               a[0], a[1], a[2], a[3], static_cast<int>(packet->Port), static_cast<int>(packet->TransactionLength),
               KindName(packet->Kind), QueryName(packet->QueryType), packet->Length,
               packet->Node->Answers > 0 ? packet->Node->TotalRoundTrip / packet->Node->Answers : 0.0);
  }
  HexDump(packet);
  return 1;
}

/*
 * Puts an in-memory byte pipe behind the UDT slot of the transport table, and builds connected
 * pairs over real sockets. A write on one PipeEnd lands in the other end's Incoming queue and in
 * its own Written log; a read drains its own Incoming. Both are metered by counters that tests set
 * directly. PipeRow has to be alive while pipe transports are in use, because their Socket value
 * is a PipeEnd pointer that the saved row knows nothing of.
 */
#include "tests/BASE/wire_fixture.h"

#include <algorithm>

namespace {

int PipeCreate(echandle *socket) {
  *socket = reinterpret_cast<echandle>(new PipeEnd());
  return 1;
}
int PipeDestroy(echandle *socket) {
  auto *end = reinterpret_cast<PipeEnd *>(*socket);
  // Unhook the surviving end first, or its Other would dangle. From then on its writes fail, and
  // so do its reads once its queue is empty.
  if (end != nullptr && end->Other != nullptr) end->Other->Other = nullptr;
  delete end;
  *socket = 0;
  return 1;
}
int PipeIsOpen(echandle socket) { return reinterpret_cast<PipeEnd *>(socket)->Open ? 1 : 0; }
int PipeIsIncoming(echandle socket) { return reinterpret_cast<PipeEnd *>(socket)->Incoming_ ? 1 : 0; }
int PipeClose(echandle socket) {
  auto *end = reinterpret_cast<PipeEnd *>(socket);
  end->Open = false;
  return 1;
}
int PipeWrite(echandle socket, const uint8_t *data, uint32_t length, uint32_t *written) {
  auto *end = reinterpret_cast<PipeEnd *>(socket);
  *written = 0;
  if (!end->Open || end->FailWrites || end->Other == nullptr) return 0;
  uint32_t take = length;
  // A short write still counts as success. With WriteRoom 1000 and length 30000 it takes 1000 and
  // leaves room 0; the next write returns 1 with nothing written.
  if (end->WriteRoom >= 0) take = static_cast<uint32_t>(std::min<int64_t>(take, end->WriteRoom));
  if (end->WriteRoom >= 0) end->WriteRoom -= take;
  end->Other->Incoming.insert(end->Other->Incoming.end(), data, data + take);
  end->Written.insert(end->Written.end(), data, data + take);
  *written = take;
  return 1;
}
int PipeRead(echandle socket, uint8_t *buffer, uint32_t size, uint32_t *read) {
  auto *end = reinterpret_cast<PipeEnd *>(socket);
  *read = 0;
  if (!end->Open) return 0;
  uint64_t take = std::min<uint64_t>(size, end->Incoming.size());
  if (end->Allowance >= 0) take = std::min<uint64_t>(take, static_cast<uint64_t>(end->Allowance));
  for (uint64_t i = 0; i < take; i++) {
    buffer[i] = end->Incoming.front();
    end->Incoming.pop_front();
  }
  // Allowance runs down across reads, so 13 releases 13 bytes in total however many reads ask for
  // them. At 0, reads return 1 with no bytes while the other end exists.
  if (end->Allowance >= 0) end->Allowance -= static_cast<int64_t>(take);
  *read = static_cast<uint32_t>(take);
  if (take == 0 && end->Other == nullptr) return 0;  // the other end is gone
  return 1;
}
const char *PipeErrorText(echandle) { return "pipe"; }
// A pipe end has no address and no rates; closing a connection over one still asks for them.
int PipeRemoteAddress(echandle, IPv4Address *address, uint32_t *port) {
  *address = IPv4Address{};
  *port = 0;
  return 1;
}
int PipeRates(echandle, double *receive, double *send) {
  *receive = 0;
  *send = 0;
  return 1;
}

}  // namespace

PipeRow::PipeRow() {
  Saved = TransportInterface[Transport_RowIndex(kTransportUDT)];
  TransportRowStruct row = TransportInterface[Transport_RowIndex(kTransportNormal)];
  row.Create = PipeCreate;
  row.Destroy = PipeDestroy;
  row.IsOpen = PipeIsOpen;
  row.IsIncoming = PipeIsIncoming;
  row.Close = PipeClose;
  row.Write = PipeWrite;
  row.Read = PipeRead;
  row.GetLastErrorText = PipeErrorText;
  row.GetRemoteAddress = PipeRemoteAddress;
  row.GetAverageRates = PipeRates;
  row.GetPeakRates = PipeRates;
  TransportInterface[Transport_RowIndex(kTransportUDT)] = row;
}

PipeRow::~PipeRow() { TransportInterface[Transport_RowIndex(kTransportUDT)] = Saved; }

void PipeRow::MakePair(TransportStruct **a, TransportStruct **b) {
  Transport_Create(a);
  Transport_Create(b);
  Transport_SetType(*a, kTransportUDT);
  Transport_SetType(*b, kTransportUDT);
  // Both types must be set by now, as that is what puts a PipeEnd behind each Socket.
  End(*a)->Other = End(*b);
  End(*b)->Other = End(*a);
  End(*b)->Incoming_ = true;
}

bool MakeLoopbackPair(uint32_t type, TransportStruct **client, TransportStruct **server) {
  static const IPv4Address loopback = {{127, 0, 0, 1}};
  const uint32_t protocol = type == kTransportNormal ? kSocketTCP : 0;
  TransportStruct *listener = nullptr;
  Transport_Create(&listener);
  Transport_Create(client);
  Transport_SetType(listener, type);
  Transport_SetType(*client, type);
  // Port 0 lets the system pick a free port, which is read back below for the client to connect
  // to.
  bool ok = Transport_OpenSocket(listener, protocol) && Transport_Bind(listener, &loopback, 0) &&
            Transport_Listen(listener);
  IPv4Address local;
  uint32_t port = 0;
  ok = ok && Transport_GetLocalAddress(listener, &local, &port) && Transport_OpenSocket(*client, protocol) &&
       Transport_Connect(*client, &loopback, port) && Transport_Accept(listener, server) && *server != nullptr;
  if (ok) {
    Transport_SetBlocking(*client, 0);
    Transport_SetBlocking(*server, 0);
  }
  // The listener goes on success and failure alike; the client transport stays with the caller
  // even when this returns false.
  Transport_Close(listener);
  Transport_Destroy(&listener);
  return ok;
}

// Moving a whole buffer through a blocking UDT socket: writes and reads go on until every byte
// has moved (in steps of at most 1 MiB, the size a call takes), or fail on the first failed call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "udt/udt.h"

constexpr size_t kUDTTestStep = size_t(1) << 20;

inline bool UDTTest_SendAll(echandle socket, const uint8_t *data, size_t length) {
  while (length > 0) {
    uint32_t written = 0;
    uint32_t step = static_cast<uint32_t>(length < kUDTTestStep ? length : kUDTTestStep);
    if (!UDTSocket_Write(socket, data, step, &written)) return false;
    data += written;
    length -= written;
  }
  return true;
}

inline bool UDTTest_ReceiveAll(echandle socket, uint8_t *data, size_t length) {
  while (length > 0) {
    uint32_t read = 0;
    uint32_t step = static_cast<uint32_t>(length < kUDTTestStep ? length : kUDTTestStep);
    if (!UDTSocket_Read(socket, data, step, &read)) return false;
    data += read;
    length -= read;
  }
  return true;
}

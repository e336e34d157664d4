// Base64. The room rules look odd but callers size their buffers for them (the computed size plus
// a few bytes): output stops once it reaches four bytes short of the buffer's end.
#include "runtime/base64.h"

#include <array>

#include "runtime/core.h"

static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr int kRoom = 4;

static constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (uint8_t &entry : table) entry = kInvalid;
  for (int i = 0; i < 64; i++) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  table['='] = 0;
  return table;
}
static constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

int Base64_Encode(const void *bytes, int length, char *text, int size, int *written) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(written);
  if (length > 0) CORE_CHECK_POINTER(bytes);
  const uint8_t *in = static_cast<const uint8_t *>(bytes);
  int out = 0;
  int result = 1;
  for (int pos = 0; pos < length;) {
    // A group needs its four characters and the terminator inside the buffer.
    if (out + kRoom >= size) {
      result = 0;
      break;
    }
    int left = length - pos;
    uint32_t group = static_cast<uint32_t>(in[pos]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(in[pos + 1]) << 8;
    if (left > 2) group |= in[pos + 2];
    text[out] = kAlphabet[(group >> 18) & 63];
    text[out + 1] = kAlphabet[(group >> 12) & 63];
    text[out + 2] = left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    text[out + 3] = left > 2 ? kAlphabet[group & 63] : '=';
    out += 4;
    pos += 3;
    if (out >= size - kRoom) {
      result = 0;
      break;
    }
  }
  if (size < 1) {
    *written = 0;
    return 0;
  }
  text[out] = 0;
  *written = out + 1;
  return result;
}

int Base64_Decode(const char *text, int /*length*/, void *bytes, int size, int *count) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(bytes);
  CORE_CHECK_POINTER(count);
  uint8_t *out = static_cast<uint8_t *>(bytes);
  *count = 0;
  if (size - kRoom <= 0) {
    if (size >= 1) out[0] = 0;
    return 0;
  }
  const uint8_t *in = reinterpret_cast<const uint8_t *>(text);
  int decoded = 0;
  while (*in != 0) {
    uint32_t group = 0;
    int padding = 0;
    for (int k = 0; k < 4; k++) {
      uint8_t c = in[k];
      uint8_t value = kDecode[c];
      if (c == 0 || value == kInvalid) {
        out[decoded] = 0;
        *count = decoded;
        return 0;
      }
      if (c == '=') padding++;
      group = (group << 6) | value;
    }
    // More than two "=" would carry no byte at all and pull the count below the data written.
    if (padding > 2) {
      out[decoded] = 0;
      *count = decoded;
      return 0;
    }
    in += 4;
    out[decoded] = static_cast<uint8_t>(group >> 16);
    out[decoded + 1] = static_cast<uint8_t>(group >> 8);
    out[decoded + 2] = static_cast<uint8_t>(group);
    decoded += 3 - padding;
    if (decoded >= size - kRoom) {
      out[decoded] = 0;
      *count = decoded;
      return 0;
    }
  }
  out[decoded] = 0;
  *count = decoded;
  return 1;
}

int Base64_EncodedSize(int length, int *size) {
  CORE_CHECK_POINTER(size);
  *size = (length / 3 + 1) * 4;
  return 1;
}

int Base64_DecodedSize(int length, int *size) {
  CORE_CHECK_POINTER(size);
  *size = length / 4 * 3;
  return 1;
}

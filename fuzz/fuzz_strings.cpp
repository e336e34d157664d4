// The text parsers that read outside input (numbers in HTTP lines and headers, addresses,
// hexadecimal ids, truth values, Base64) must stay inside their texts and buffers, and every
// value they yield must print without fault, however large.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_start.h"
#include "runtime/base64.h"
#include "runtime/core.h"

namespace {

// Prints a parsed value through the float and integer paths of the print engine.
void PrintValues(int64_t integer, double real) {
  char text[128];
  String_Format(text, sizeof(text), "%I64d %I64x %'I64d %f %.9f %'.0f %12.3f", integer, integer, integer, real, real,
                real, real);
  char number[320];
  for (int decimals = 0; decimals <= 9; decimals += 3) {
    String_FormatNumber(real, number, sizeof(number), 1, decimals, 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // As the program starts the runtime; log lines (the over-long run reports) go nowhere.
  Fuzz_StartQuietRuntime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 16)) return 0;
  // The text exactly as long as the input, so reading past its end is caught.
  std::vector<char> input(data, data + size);
  input.push_back(0);
  const char *text = input.data();
  int length = static_cast<int>(size);

  int64_t integer = String_ToInt(text);
  double real = String_ToDouble(text);
  PrintValues(integer, real);
  int64_t signedValue = 0;
  String_ToInt64(text, &signedValue);
  uint64_t unsignedValue = 0;
  String_ToUInt64(text, &unsignedValue);
  double parsed = 0;
  String_ParseDouble(text, &parsed);
  PrintValues(signedValue, parsed);

  uint32_t truth = 0;
  String_ToBool(text, &truth, 2);
  uint8_t address[4] = {0, 0, 0, 0};
  String_ToIPv4(text, address);

  // Hexadecimal and Base64 into a buffer that fits and into one that is too small.
  for (int room : {1, 8, length / 2 + 1}) {
    std::vector<uint8_t> bytes(static_cast<size_t>(room));
    int count = 0;
    if (String_HexToBytes(text, length, bytes.data(), room, &count) && count > room) __builtin_trap();
    if (count > room) __builtin_trap();
    count = 0;
    Base64_Decode(text, length, bytes.data(), room, &count);
    if (count > room) __builtin_trap();
  }
  return 0;
}

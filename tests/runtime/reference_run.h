// Test helper: random buffers of chosen lengths, and a reference tool run over each of them as a
// file, one output line per buffer, in order.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/random.h"
#include "tests/support/support.h"

inline std::vector<std::vector<uint8_t>> ReferenceBuffers(const std::vector<int> &lengths, uint32_t seed) {
  RandomStruct *random = nullptr;
  Random_Create(&random);
  Random_Seed(random, seed);
  std::vector<std::vector<uint8_t>> buffers;
  for (int length : lengths) {
    std::vector<uint8_t> bytes(length);
    for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(Random_Next(random) >> 13);
    buffers.push_back(std::move(bytes));
  }
  Random_Destroy(&random);
  return buffers;
}

// Lengths 0 .. small, then a few large ones around block and fold boundaries.
inline std::vector<int> ReferenceLengths(int small) {
  std::vector<int> lengths;
  for (int n = 0; n <= small; n++) lengths.push_back(n);
  for (int n : {1023, 4096, 65536 + 55, 1 << 20, (1 << 20) + 63, 3000001}) lengths.push_back(n);
  return lengths;
}

// command runs in the folder of the files b000000, b000001, ... (the glob b* lists them in order)
// and prints one line per buffer.
inline std::vector<std::string> ReferenceRun(const std::vector<std::vector<uint8_t>> &buffers,
                                             const std::string &command) {
  TempFolder folder;
  for (size_t i = 0; i < buffers.size(); i++) {
    char name[32];
    snprintf(name, sizeof(name), "b%06zu", i);
    FILE *file = fopen(folder.File(name).c_str(), "wb");
    if (file == nullptr) return {};
    if (!buffers[i].empty()) fwrite(buffers[i].data(), 1, buffers[i].size(), file);
    fclose(file);
  }
  int status = -1;
  std::string text = RunCommand("cd '" + folder.Path + "' && " + command, &status);
  std::vector<std::string> lines;
  if (status != 0) return lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Deterministic inputs for the bencode parse benchmarks, shared by our program and the
// reference program so both parse the very same bytes: a metainfo file of 100,000 files and a
// 50 MB document of many small dictionaries with a few large strings.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace bencode_inputs {

struct Lcg {
  uint64_t State;
  uint32_t Next() {
    State = State * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(State >> 33);
  }
};

inline void PutString(std::string &out, const std::string &text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

inline void PutInteger(std::string &out, int64_t value) {
  out += 'i';
  out += std::to_string(value);
  out += 'e';
}

inline std::string Bytes(Lcg &random, size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; i++) bytes[i] = static_cast<char>(random.Next() & 0xFF);
  return bytes;
}

// A v1 metainfo file of `files` files in 100 folders, 4 MiB pieces.
inline std::string ManyFilesTorrent(int files) {
  Lcg random{12345};
  std::string list = "l";
  int64_t total = 0;
  char name[64];
  for (int i = 0; i < files; i++) {
    int64_t length = 1000 + random.Next() % 2000000;
    total += length;
    list += "d6:length";
    PutInteger(list, length);
    list += "4:pathl";
    snprintf(name, sizeof(name), "folder%03d", i % 100);
    PutString(list, name);
    snprintf(name, sizeof(name), "file%06d.bin", i);
    PutString(list, name);
    list += "ee";
  }
  list += "e";
  const int64_t pieceLength = 4 << 20;
  int64_t pieces = (total + pieceLength - 1) / pieceLength;
  std::string out = "d8:announce";
  PutString(out, "http://127.0.0.1:6969/announce");
  out += "10:created by";
  PutString(out, "bencode bench");
  out += "4:infod5:files";
  out += list;
  out += "4:name";
  PutString(out, "many-files");
  out += "12:piece length";
  PutInteger(out, pieceLength);
  out += "6:pieces";
  PutString(out, Bytes(random, static_cast<size_t>(pieces) * 20));
  out += "ee";
  return out;
}

// About `bytes` bytes: a dictionary whose "items" list holds small dictionaries (an id, a name,
// a size, a list of tags), every 500th with a binary blob of 1 to 64 KiB.
inline std::string LargeDocument(size_t bytes) {
  Lcg random{67890};
  std::string out = "d5:itemsl";
  char text[96];
  for (int i = 0; out.size() < bytes; i++) {
    out += "d";
    if (i % 500 == 0) {
      out += "4:blob";
      PutString(out, Bytes(random, 1024 + random.Next() % (63 * 1024)));
    }
    out += "2:id";
    PutString(out, Bytes(random, 20));
    out += "4:name";
    int nameLength = 10 + random.Next() % 50;
    for (int k = 0; k < nameLength; k++) text[k] = static_cast<char>('a' + random.Next() % 26);
    PutString(out, std::string(text, nameLength));
    out += "4:size";
    PutInteger(out, random.Next() % 100000000);
    out += "4:tagsl";
    int tags = 1 + random.Next() % 4;
    for (int k = 0; k < tags; k++) {
      snprintf(text, sizeof(text), "tag%u", random.Next() % 1000);
      PutString(out, text);
    }
    out += "ee";
  }
  out += "e7:version";
  PutInteger(out, 1);
  out += "e";
  return out;
}

}  // namespace bencode_inputs

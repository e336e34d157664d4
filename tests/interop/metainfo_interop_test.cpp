// Metainfo files made by three tools nobody here wrote (mktorrent, transmission-create and
// libtorrent), single- and multi-file, with announce-list and url-list: our info hash equals
// the one transmission-show and libtorrent report, our reading finds the trackers, the web
// seed and the file paths the tool was given, and writing the document again gives back the
// file byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "BASE/alert.h"
#include "BASE/metafile.h"
#include "tests/support/support.h"

namespace {

// Runs each torrent maker as a shell command over generated payload files, loads the result into a
// MetaFile document and compares hashes, strings and bytes with what the tool was given. SetUp
// prepares the payloads and the document, and CheckTorrent does the whole comparison for both
// parameterised tests, finding keys with ValueOf and flattening their values with Strings. The
// tracker and web seed constants serve twice, as tool arguments and as the expected values. A last
// test goes the opposite way: it encodes a document built by hand and lets the tools read it.
const char *const kTrackers[] = {"http://127.0.0.1:6969/announce", "http://127.0.0.2:6969/announce",
                                 "udp://127.0.0.1:6969"};
const char kWebSeed[] = "http://127.0.0.1:8080/";

// Judges by the exit status alone, so the command passed in has to be one that ends with 0 when
// the tool works.
bool HaveTool(const std::string &command) {
  int status = 0;
  RunCommand(command + " >/dev/null 2>&1", &status);
  return status == 0;
}

// The content depends only on count and seed, so a payload is the same in each run.
void WriteBytes(const std::string &path, size_t count, unsigned seed) {
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < count; i++) {
    seed = seed * 1103515245u + 12345u;
    // The generator's low bits repeat after very few steps (the lowest just alternates), so the
    // byte is taken from bits 16 to 23.
    out.put(static_cast<char>(seed >> 16));
  }
}

// Command output ends in a newline, which would spoil an exact comparison. Leading blanks stay,
// and an empty text is returned as it is.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The body sits inside single quotes for the shell, so it must not contain one itself; double
// quotes are fine. It starts on a fresh line after the import and so must not be indented.
// Arguments appended after the closing quote arrive as sys.argv[1] onwards.
std::string LibtorrentScript(const std::string &body) {
  return "/usr/bin/python3 -c 'import libtorrent as lt, sys\n" + body + "'";
}

// One row of the parameter table. Name also ends up in the torrent's file name and in the test
// name, so it has to stay plain letters and digits.
struct Maker {
  const char *Name;
  std::string (*Command)(const std::string &payload, const std::string &out);
  bool WebSeeds;  // transmission-create 3.00 writes no url-list
};

// The piece length is given as a power of two: 15 means 32768 bytes, the same as the other two
// makers use. The comma puts the first two trackers in one tier, and the second -a opens another.
std::string Mktorrent(const std::string &payload, const std::string &out) {
  return std::string("mktorrent -l 15 -a ") + kTrackers[0] + "," + kTrackers[1] + " -a " + kTrackers[2] + " -w " +
         kWebSeed + " -o " + out + " " + payload;
}

// The size is in KiB here, so 32 is again 32768 bytes. CheckTorrent looks for the comment text
// where the other makers have a url-list, so the two must be changed together.
std::string TransmissionCreate(const std::string &payload, const std::string &out) {
  return std::string("transmission-create -s 32 -t ") + kTrackers[0] + " -t " + kTrackers[1] + " -t " + kTrackers[2] +
         " -c 'made for a test' -o " + out + " " + payload;
}

// v1_only keeps the file to a single SHA-1 info hash. Piece hashing gets the parent folder of the
// payload, because the paths in the file storage already begin with the payload's own name. The
// last argument of add_tracker is the tier.
std::string LibtorrentCreate(const std::string &payload, const std::string &out) {
  return LibtorrentScript(
      "import os\n"
      "fs = lt.file_storage()\n"
      "lt.add_files(fs, sys.argv[1])\n"
      "t = lt.create_torrent(fs, 32768, flags=lt.create_torrent.v1_only)\n"
      "t.add_tracker(\"" + std::string(kTrackers[0]) + "\", 0)\n"
      "t.add_tracker(\"" + std::string(kTrackers[1]) + "\", 0)\n"
      "t.add_tracker(\"" + std::string(kTrackers[2]) + "\", 1)\n"
      "t.add_url_seed(\"" + std::string(kWebSeed) + "\")\n"
      "lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(sys.argv[1])))\n"
      "open(sys.argv[2], \"wb\").write(lt.bencode(t.generate()))\n") +
         " " + payload + " " + out;
}

class MetainfoInterop : public testing::TestWithParam<Maker> {
 protected:
  void SetUp() override {
    Alert_Init();
    MetaFile_Create(&Doc);
    // 300001 bytes make nine full pieces of 32768 and a last one of 5089, so a short final piece
    // is covered.
    WriteBytes(Folder.File("single.bin"), 300001, 1);
    // An ofstream creates no folders, so the whole tree has to exist before the files below are
    // written.
    RunCommand("mkdir -p " + Folder.File("multi/sub/deeper"));
    WriteBytes(Folder.File("multi/a.bin"), 70000, 2);
    WriteBytes(Folder.File("multi/sub/b.bin"), 1000, 3);
    WriteBytes(Folder.File("multi/sub/deeper/c.txt"), 4321, 4);
  }
  void TearDown() override {
    MetaFile_Destroy(&Doc);
    Alert_Free();
  }

  // Walks lists and dictionaries depth first and collects each string on the way, so [[a, b], [c]]
  // gives a, b, c. A url-list works whether it is one string or a list. A null member, as ValueOf
  // returns for a missing key, gives an empty result.
  std::vector<std::string> Strings(MetaFileMemberStruct *member) {
    std::vector<std::string> all;
    if (member == nullptr) return all;
    if (member->Type == kMetaFileString) {
      all.emplace_back(member->Data, member->Length);
      return all;
    }
    MetaFileMemberStruct *child = nullptr;
    if (!MetaFile_GetChild(Doc, member, &child)) return all;
    do {
      auto inner = Strings(child);
      all.insert(all.end(), inner.begin(), inner.end());
    } while (MetaFile_GetNext(Doc, child, &child));
    return all;
  }

  // Key and value are neighbours in the member chain, so the value is the found key's Next. The
  // callers pass depth 1 for keys of the outermost dictionary and 2 for keys inside info.
  MetaFileMemberStruct *ValueOf(const char *key, int depth) {
    MetaFileMemberStruct *found = nullptr;
    if (!MetaFile_Find(Doc, key, depth, 0, nullptr, &found)) return nullptr;
    return found->Next;
  }

  void CheckTorrent(const std::string &payload, bool multi) {
    const Maker &maker = GetParam();
    std::string torrent = Folder.File(std::string(maker.Name) + (multi ? "-multi" : "-single") + ".torrent");
    int status = 0;
    std::string output = RunCommand(maker.Command(payload, torrent) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << output;

    ASSERT_EQ(MetaFile_Load(Doc, torrent.c_str()), 1);
    MetaFileMemberStruct *info = ValueOf("info", 1);
    ASSERT_NE(info, nullptr);
    uint8_t hash[20];
    ASSERT_EQ(MetaFile_GetHash(Doc, info, hash, sizeof(hash)), 1);
    // Twenty bytes give 40 hex digits, plus one for the terminator. Lower case is needed because
    // the tools' output is compared as text.
    char hex[41];
    String_BytesToHex(hash, 20, hex, sizeof(hex));
    String_ToLower(hex);

    std::string shown = RunCommand("transmission-show " + torrent + " | sed -n 's/^ *Hash: //p'");
    EXPECT_EQ(Trim(shown), hex);
    std::string theirs =
        RunCommand(LibtorrentScript("print(lt.torrent_info(sys.argv[1]).info_hashes().v1)") + " " + torrent);
    EXPECT_EQ(Trim(theirs), hex);

    // Trackers, web seed and file paths as given to the tool.
    auto trackers = Strings(ValueOf("announce-list", 1));
    for (const char *url : kTrackers) EXPECT_NE(std::find(trackers.begin(), trackers.end(), url), trackers.end()) << url;
    if (maker.WebSeeds) {
      auto seeds = Strings(ValueOf("url-list", 1));
      EXPECT_NE(std::find(seeds.begin(), seeds.end(), kWebSeed), seeds.end());
    } else {
      EXPECT_EQ(Strings(ValueOf("comment", 1)), std::vector<std::string>{"made for a test"});
    }
    if (multi) {
      std::vector<std::string> paths;
      MetaFileMemberStruct *files = ValueOf("files", 2);
      ASSERT_NE(files, nullptr);
      MetaFileMemberStruct *file = nullptr;
      ASSERT_EQ(MetaFile_GetChild(Doc, files, &file), 1);
      do {
        // Searching from the entry's first key with depth 0 stays inside this one entry.
        MetaFileMemberStruct *key = nullptr, *path = nullptr;
        ASSERT_EQ(MetaFile_GetChild(Doc, file, &key), 1);
        ASSERT_EQ(MetaFile_Find(Doc, "path", 0, 0, key, &path), 1);
        char joined[320];
        // The value of path is a list of components, joined here with slashes: "sub" and "b.bin"
        // become "sub/b.bin".
        ASSERT_EQ(MetaFile_GetPath(Doc, path->Next, joined, sizeof(joined)), 1);
        paths.emplace_back(joined);
      } while (MetaFile_GetNext(Doc, file, &file));
      // The order of the entries is the tool's own choice, so both sides are compared sorted.
      std::sort(paths.begin(), paths.end());
      EXPECT_EQ(paths, (std::vector<std::string>{"a.bin", "sub/b.bin", "sub/deeper/c.txt"}));
    }

    // The tools write canonical bencode: our writing gives back the very bytes.
    std::string original = ReadFileText(torrent);
    std::vector<char> buffer(original.size() + 200);
    int length = 0;
    ASSERT_EQ(MetaFile_Encode(Doc, buffer.data(), static_cast<int>(buffer.size()), &length), 1);
    // The explicit length matters: the piece hashes are raw bytes and may contain zeros.
    EXPECT_EQ(std::string(buffer.data(), length), original);
  }

  TempFolder Folder;
  MetaFileStruct *Doc = nullptr;
};

TEST_P(MetainfoInterop, SingleFileTorrent) {
  FAIL_WITHOUT(HaveTool("transmission-show --version"), "transmission-show (transmission-cli)");
  FAIL_WITHOUT(HaveTool(LibtorrentScript("pass")), "python3-libtorrent");
  // Only the mktorrent row needs mktorrent, while the two checks above hold for all rows, since
  // CheckTorrent compares every torrent with both readers.
  FAIL_WITHOUT(std::string(GetParam().Name) != "mktorrent" || HaveTool("mktorrent -h"), "mktorrent");
  CheckTorrent(Folder.File("single.bin"), false);
}

TEST_P(MetainfoInterop, MultiFileTorrent) {
  FAIL_WITHOUT(HaveTool("transmission-show --version"), "transmission-show (transmission-cli)");
  FAIL_WITHOUT(HaveTool(LibtorrentScript("pass")), "python3-libtorrent");
  FAIL_WITHOUT(std::string(GetParam().Name) != "mktorrent" || HaveTool("mktorrent -h"), "mktorrent");
  // The folder itself is the payload, so its name becomes the torrent's name and the expected file
  // paths start below it.
  CheckTorrent(Folder.File("multi"), true);
}

// The other way round: a metainfo we build member by member, keys added out of order, is read
// by transmission-show and libtorrent with the info hash we compute from our own output.
TEST(MetainfoWritten, OtherToolsReadWhatWeWrite) {
  FAIL_WITHOUT(HaveTool("transmission-show --version"), "transmission-show (transmission-cli)");
  FAIL_WITHOUT(HaveTool(LibtorrentScript("pass")), "python3-libtorrent");
  Alert_Init();
  MetaFileStruct *doc = nullptr;
  MetaFile_Create(&doc);
  MetaFileMemberStruct *root = nullptr, *last = nullptr, *info = nullptr, *member = nullptr;
  MetaFile_AddDictionary(doc, nullptr, nullptr, &root);
  // Each call names the member to insert after, so a dictionary is filled as key, value, key,
  // value, with the cursor moving along.
  MetaFile_AddString(doc, root, nullptr, &last, "info");
  MetaFile_AddDictionary(doc, root, last, &info);
  MetaFile_AddString(doc, info, nullptr, &member, "pieces");
  // Two made-up hashes of 20 bytes, matching 40000 bytes in pieces of 32768. No payload exists,
  // and the readers only need the count to fit.
  const std::string pieces(40, '\x5a');
  MetaFile_AddBytes(doc, info, member, &member, pieces.data(), static_cast<int>(pieces.size()));
  MetaFile_AddString(doc, info, member, &member, "name");
  MetaFile_AddString(doc, info, member, &member, "written by us.bin");
  MetaFile_AddString(doc, info, member, &member, "piece length");
  MetaFile_AddInteger(doc, info, member, &member, 32768);
  MetaFile_AddString(doc, info, member, &member, "length");
  MetaFile_AddInteger(doc, info, member, &member, 40000);
  // Added after info although it sorts before it, so the prefix check below fails if the encoder
  // keeps insertion order.
  MetaFile_AddString(doc, root, info, &last, "announce");
  MetaFile_AddString(doc, root, last, &last, kTrackers[0]);
  std::vector<char> buffer(4096);
  int length = 0;
  ASSERT_EQ(MetaFile_Encode(doc, buffer.data(), static_cast<int>(buffer.size()), &length), 1);
  const std::string written(buffer.data(), length);
  // Finding the text at position 0 makes this a prefix check; it stops where the 40 raw piece
  // bytes begin.
  EXPECT_EQ(written.find("d8:announce30:http://127.0.0.1:6969/announce4:infod6:lengthi40000e4:name17:written by "
                         "us.bin12:piece lengthi32768e6:pieces40:"),
            0u);
  TempFolder folder;
  std::string path = folder.File("ours.torrent");
  {
    // The inner block closes the stream, so the file is complete on disk before the tools open it.
    std::ofstream out(path, std::ios::binary);
    out.write(buffer.data(), length);
  }
  // Parsing our own output makes the hash come from the encoded order of keys, not the order they
  // were added in.
  ASSERT_EQ(MetaFile_Parse(doc, buffer.data(), length), 1);
  MetaFileMemberStruct *key = nullptr;
  ASSERT_EQ(MetaFile_Find(doc, "info", 1, 0, nullptr, &key), 1);
  uint8_t hash[20];
  ASSERT_EQ(MetaFile_GetHash(doc, key->Next, hash, sizeof(hash)), 1);
  char hex[41];
  String_BytesToHex(hash, 20, hex, sizeof(hex));
  String_ToLower(hex);
  EXPECT_EQ(Trim(RunCommand("transmission-show " + path + " | sed -n 's/^ *Hash: //p'")), hex);
  EXPECT_EQ(Trim(RunCommand(LibtorrentScript("t = lt.torrent_info(sys.argv[1])\n"
                                              "print(t.info_hashes().v1, t.name(), t.num_pieces())") +
                            " " + path)),
            std::string(hex) + " written by us.bin 2");
  MetaFile_Destroy(&doc);
  Alert_Free();
}

INSTANTIATE_TEST_SUITE_P(Makers, MetainfoInterop,
                         testing::Values(Maker{"mktorrent", Mktorrent, true},
                                         Maker{"transmission", TransmissionCreate, false},
                                         Maker{"libtorrent", LibtorrentCreate, true}),
                         [](const testing::TestParamInfo<Maker> &info) { return std::string(info.param.Name); });

}  // namespace

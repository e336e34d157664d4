// Bencode documents: reading, hashes over the bytes as read, searching, paths, building and
// writing, and hostile input (each failure is a clear error line and a 0, never a crash).
#include "BASE/metafile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BASE/alert.h"
#include "tests/support/support.h"

namespace {

// The high nibble of each byte comes first, in lower case, so 0xff 0x27 becomes "ff27" and a
// 20-byte hash gives 40 characters to compare with a literal.
std::string Hex(const uint8_t *bytes, int count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < count; i++) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// One document serves a whole test and may be parsed several times. A new parse replaces the tree,
// so the tests look members up afresh after each Parse instead of keeping older pointers.
class MetaFileTest : public testing::Test {
 protected:
  void SetUp() override {
    Alert_Init();
    MetaFile_Create(&Doc);
  }
  void TearDown() override {
    MetaFile_Destroy(&Doc);
    Alert_Free();
  }
  // The length is passed explicitly, so an input may be cut at any byte and may hold zero bytes.
  int Parse(const std::string &input) { return MetaFile_Parse(Doc, input.data(), static_cast<int64_t>(input.size())); }
  MetaFileMemberStruct *Root() {
    // Starts as null, so a document without a root, as after a failed load, is seen as nullptr by
    // the caller.
    MetaFileMemberStruct *root = nullptr;
    MetaFile_GetRoot(Doc, &root);
    return root;
  }
  // Collects one level of the tree in chain order. A dictionary keeps keys and values in the same
  // chain, so a key at index 0 has its value at 1, and the next key is at 2.
  static std::vector<MetaFileMemberStruct *> Children(MetaFileStruct *doc, MetaFileMemberStruct *member) {
    std::vector<MetaFileMemberStruct *> all;
    MetaFileMemberStruct *child = nullptr;
    if (!MetaFile_GetChild(doc, member, &child)) return all;
    // GetChild has already delivered the first child, so it is stored before GetNext is asked.
    // GetNext reads and overwrites the same variable, and its 0 ends the walk.
    do all.push_back(child);
    while (MetaFile_GetNext(doc, child, &child));
    return all;
  }
  std::string Data(MetaFileMemberStruct *member) {
    const char *data = nullptr;
    int length = 0;
    MetaFile_GetData(Doc, member, &data, &length);
    // The text is built from the reported length, which keeps embedded zero bytes. A null pointer
    // must be caught first, because std::string may not be built from one.
    return data == nullptr ? std::string() : std::string(data, length);
  }
  std::string HashOf(MetaFileMemberStruct *member) {
    uint8_t hash[20];
    // A refused hash becomes "none", which no 40-digit hex string can equal, so tests can compare
    // either outcome as text.
    if (!MetaFile_GetHash(Doc, member, hash, sizeof(hash))) return "none";
    return Hex(hash, 20);
  }
  std::string Encode(int size = 4096) {
    std::vector<char> buffer(size);
    int length = -1;
    // As with HashOf, failure becomes a word. On success the reported length decides what is
    // returned, so output with zero bytes in it survives.
    if (!MetaFile_Encode(Doc, buffer.data(), size, &length)) return "failed";
    return std::string(buffer.data(), length);
  }
  MetaFileStruct *Doc = nullptr;
  // The text gathers over a test until Clear is called; a check that must concern the latest call
  // alone needs a Clear before that call.
  LogCapture Log;
};

TEST_F(MetaFileTest, ReadsATreeAndHashesEachDictionaryOverItsBytesAsRead) {
  ASSERT_EQ(Parse("d8:announce3:abc4:infod6:lengthi5eee"), 1);
  MetaFileMemberStruct *root = Root();
  ASSERT_NE(root, nullptr);
  int type = 0;
  MetaFile_GetType(Doc, root, &type);
  EXPECT_EQ(type, kMetaFileDictionary);
  auto members = Children(Doc, root);
  // Two pairs give four chained members: the key "announce", its value, the key "info" and its
  // dictionary.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(Data(members[0]), "announce");
  EXPECT_EQ(Data(members[1]), "abc");
  EXPECT_EQ(Data(members[2]), "info");
  EXPECT_EQ(HashOf(members[3]), "ff27ad3e1e1c42b3e45645120ac37c72113515fd");  // SHA-1 of d6:lengthi5ee
  // The root's hash covers all 36 input bytes, from its "d" to its closing "e", with the 13 bytes
  // of the inner dictionary among them.
  EXPECT_EQ(HashOf(root), "5ff4cc4fa5051b2481be0b3893e6337ffc6abcdf");
  // Data is terminated, so it can be used as text too.
  EXPECT_STREQ(members[1]->Data, "abc");
  auto info = Children(Doc, members[3]);
  ASSERT_EQ(info.size(), 2u);
  // An integer's data is the text between "i" and "e", not a binary number.
  EXPECT_EQ(Data(info[1]), "5");
  // A string or integer has no child; the out-parameter stays as it was.
  MetaFileMemberStruct *untouched = root;
  EXPECT_EQ(MetaFile_GetChild(Doc, info[1], &untouched), 0);
  EXPECT_EQ(untouched, root);
}

// The reader does not normalise or reject odd integers: leading zeros, a lone minus and an empty
// number all pass. Encoding relies on this to write back what was read. The last case has 16
// digits; a 17th is refused in the table of bad inputs.
TEST_F(MetaFileTest, IntegersKeepTheirTextAsItStands) {
  struct Case {
    const char *input;
    const char *text;
  } cases[] = {{"i-0042e", "-0042"}, {"ie", ""}, {"i-e", "-"}, {"i0e", "0"}, {"i1234567890123456e", "1234567890123456"}};
  for (const Case &c : cases) {
    ASSERT_EQ(Parse(c.input), 1) << c.input;
    int type = 0;
    MetaFile_GetType(Doc, Root(), &type);
    EXPECT_EQ(type, kMetaFileInteger) << c.input;
    EXPECT_EQ(Data(Root()), c.text) << c.input;
  }
}

TEST_F(MetaFileTest, TopLevelValuesAndTheEndOfTheTopLevel) {
  // Values need no enclosing container: both integers are chained under the document's own root
  // list.
  ASSERT_EQ(Parse("i1ei2e"), 1);
  EXPECT_EQ(Doc->Root.Count, 2);
  ASSERT_EQ(Parse("i1eei2e"), 1);  // the second e ends the parse
  EXPECT_EQ(Doc->Root.Count, 1);
}

TEST_F(MetaFileTest, BadInputFailsWithItsErrorLine) {
  const std::string deep(65, 'l');
  // In the read errors the first number counts the characters taken, a minus included, and the
  // second part shows the character that stopped the read, a blank at the end of input. An
  // oversized length is clamped to 2147483647 beside its original digits. Offsets count from 0, so
  // the x in "li1exi2ee" is at 4, and [120:x] gives its character code. The literal "l\x01" "e" is
  // split because "\x01e" would be read as one hex escape.
  struct Case {
    std::string input;
    int strict;
    int result;
    const char *line;
  } cases[] = {
      {"x", 0, 0, "++++ Metafile appears to be corrupt [120]"},
      {"12345678901234567:a", 0, 0, "**** Failed on string read [17::]"},
      {"12345678901234567890:a", 0, 0, "**** Failed on string read [20::]"},  // the whole run counts
      {"5:abc", 0, 0, "**** Field length invalid [5:5]"},
      {"9999999999999999:abc", 0, 0, "**** Field length invalid [2147483647:9999999999999999]"},
      {"12", 0, 0, "**** Failed on string read [2: ]"},
      {"l3:abc4", 0, 0, "**** Failed on string read [1: ]"},
      {"i12345678901234567e", 0, 0, "**** Failed on integer read [17:e]"},
      {"i-123456789012345678e", 0, 0, "**** Failed on integer read [19:e]"},
      {"i12", 0, 0, "**** Failed on integer read [2: ]"},
      {"i1x", 0, 0, "**** Failed on integer read [1:x]"},
      {"li1exi2ee", 0, 1, "**** Unknown field type at 4 [120:x] 1"},
      {"li1exi2ee", 1, 0, "**** Unknown field type at 4 [120:x]"},
      {"l\x01" "e", 0, 1, "**** Unknown field type at 1 [1:?]"},
      {deep, 0, 0, "**** Metafile nested too deeply at 64 (65 > 64)"},
  };
  for (const Case &c : cases) {
    // Cleared for each case, so the expected line has to come from this input. The strict wording
    // is also the beginning of the lenient one, which is why the result is checked as well.
    Log.Clear();
    MetaFile_SetStrict(Doc, c.strict);
    EXPECT_EQ(Parse(c.input), c.result) << c.input;
    EXPECT_TRUE(Log.Contains(c.line)) << c.input << "\n" << Log.Text;
  }
  // The strict setting stays on the document across parses, so it is put back before the empty
  // input is tried.
  MetaFile_SetStrict(Doc, 0);
  EXPECT_EQ(MetaFile_Parse(Doc, "", 0), 0);
}

TEST_F(MetaFileTest, NestingUpToTheLimitIsRead) {
  std::string input = std::string(64, 'l') + std::string(64, 'e');
  ASSERT_EQ(Parse(input), 1);
  MetaFileMemberStruct *member = Root();
  // The outermost list counts as depth 1. GetChild overwrites member on success and leaves it
  // alone at the innermost list, where the loop ends with 64.
  int depth = 1;
  while (MetaFile_GetChild(Doc, member, &member)) depth++;
  EXPECT_EQ(depth, 64);
}

TEST_F(MetaFileTest, LenientReadKeepsWhatCameBeforeTheUnknownByte) {
  ASSERT_EQ(Parse("li1exi2ee"), 1);
  auto items = Children(Doc, Root());
  // The x at offset 4 ends the reading quietly: the parse succeeds, but the later i2e is not taken
  // up.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Data(items[0]), "1");
}

TEST_F(MetaFileTest, AValueCutByTheEndOfTheInputIsReadButHasNoHash) {
  ASSERT_EQ(Parse("l4:spam"), 1);
  auto items = Children(Doc, Root());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Data(items[0]), "spam");
  // The string is complete but the list lacks its "e", so the list's byte range has no known end
  // and no hash is given. With the "e" added, below, the same list hashes over its 8 bytes.
  EXPECT_EQ(HashOf(Root()), "none");
  EXPECT_TRUE(Log.Contains("**** Member is cut short, no hash [4]"));
  ASSERT_EQ(Parse("l4:spame"), 1);
  EXPECT_EQ(HashOf(Root()), "6ab918188547cd865f8a9cd665741ed36bfc3c7f");
  // A metainfo cut inside "info" (here between two keys) gives no info hash.
  ASSERT_EQ(Parse("d4:infod6:lengthi5e4:name1:a"), 1);
  MetaFileMemberStruct *info = nullptr;
  ASSERT_EQ(MetaFile_Find(Doc, "info", 1, 0, nullptr, &info), 1);
  // Find returned the key; the dictionary to be hashed is the member chained after it.
  EXPECT_EQ(HashOf(info->Next), "none");
  // One byte short of a SHA-1 digest. The list "le" is complete, so the buffer size is what makes
  // the hash fail.
  uint8_t small[19];
  ASSERT_EQ(Parse("le"), 1);
  EXPECT_EQ(MetaFile_GetHash(Doc, Root(), small, sizeof(small)), 0);
}

// The info hash identifies a torrent, so a partly received metainfo may yield the right hash or
// none, but not a different one. Every proper prefix is tried.
TEST_F(MetaFileTest, NoPrefixOfAMetainfoGivesAWrongInfoHash) {
  const std::string whole =
      "d8:announce14:http://x/annou4:infod5:filesld6:lengthi5e4:pathl1:a1:beed6:lengthi7e4:pathl1:ceee"
      "4:name4:root12:piece lengthi16384e6:pieces20:abcdefghijklmnopqrstee";
  ASSERT_EQ(Parse(whole), 1);
  MetaFileMemberStruct *info = nullptr;
  ASSERT_EQ(MetaFile_Find(Doc, "info", 1, 0, nullptr, &info), 1);
  const std::string expected = HashOf(info->Next);
  ASSERT_NE(expected, "none");
  int hashed = 0;
  for (size_t cut = 1; cut < whole.size(); cut++) {
    // The result is ignored because many cuts are bad input; what counts is whether a hash can be
    // had afterwards.
    Parse(whole.substr(0, cut));
    // A cut right after the key "info" leaves a key with no value, so Next has to be checked
    // before it is hashed.
    if (MetaFile_Find(Doc, "info", 1, 0, nullptr, &info) && info->Next != nullptr) {
      std::string hash = HashOf(info->Next);
      if (hash != "none") {
        EXPECT_EQ(hash, expected) << "cut at " << cut;
        hashed++;
      }
    }
  }
  EXPECT_EQ(hashed, 1);  // only the input cut just before the root's own "e"
}

TEST_F(MetaFileTest, TooManyValuesFailInsteadOfTakingUnboundedMemory) {
  std::string input = "l";
  // Each "0:" is an empty string, the cheapest value at two bytes. The loop adds 8388609 of them,
  // one more than the limit of 8388608 named in the error, even without counting the list.
  for (int i = 0; i < 8 * 1024 * 1024 + 1; i++) input += "0:";
  EXPECT_EQ(Parse(input), 0);
  EXPECT_TRUE(Log.Contains("**** Metafile holds too many values [8388608]"));
}

TEST_F(MetaFileTest, FindTakesTheShallowestMatchIgnoringCase) {
  // The word occurs three times: as a key inside the value of "a", as a key of the root, and as
  // the string value of "b".
  ASSERT_EQ(Parse("d1:ad4:infoi1ee4:infod1:b4:infoee"), 1);
  MetaFileMemberStruct *found = nullptr;
  ASSERT_EQ(MetaFile_Find(Doc, "INFO", 3, 0, nullptr, &found), 1);
  // The key at depth 1 (whose value is a dictionary), not the deeper key or value.
  ASSERT_NE(found->Next, nullptr);
  EXPECT_EQ(found->Next->Type, kMetaFileDictionary);
  // Depth 0 is the root chain itself: nothing matches there.
  EXPECT_EQ(MetaFile_Find(Doc, "info", 0, 0, nullptr, &found), 0);
  // A failed Find clears the out-parameter, unlike GetChild, which leaves it as it was.
  EXPECT_EQ(found, nullptr);
  // Starting inside a chain, skipping the start member.
  auto top = Children(Doc, Root());
  // With the skip argument at 0 the start member itself can match. With 1, below, the key top[2]
  // is passed over and the search goes on into top[3], where the value of "b" matches.
  ASSERT_EQ(MetaFile_Find(Doc, "a", 5, 0, top[0], &found), 1);
  EXPECT_EQ(found, top[0]);
  ASSERT_EQ(MetaFile_Find(Doc, "info", 5, 1, top[2], &found), 1);
  EXPECT_EQ(found, Linked_Last(MetaFileMemberStruct, &top[3]->Children));  // not the skipped start
  // Unbounded depth; only whole values match.
  EXPECT_EQ(MetaFile_Find(Doc, "b", -1, 0, nullptr, &found), 1);
  EXPECT_EQ(MetaFile_Find(Doc, "inf", -1, 0, nullptr, &found), 0);
}

TEST_F(MetaFileTest, GetPathJoinsAListOfStrings) {
  // Three lists: three strings, a string followed by an integer, and an empty list.
  ASSERT_EQ(Parse("ll3:dir4:file5:x.binel1:ai2eelee"), 1);
  auto lists = Children(Doc, Root());
  ASSERT_EQ(lists.size(), 3u);
  char path[64];
  ASSERT_EQ(MetaFile_GetPath(Doc, lists[0], path, sizeof(path)), 1);
  EXPECT_STREQ(path, "dir/file/x.bin");
  EXPECT_EQ(MetaFile_GetPath(Doc, lists[0], path, 14), 0);  // 14 bytes and the terminator
  EXPECT_TRUE(Log.Contains("**** Out of path space"));
  // On failure the buffer holds an empty string rather than a partial path.
  EXPECT_STREQ(path, "");
  EXPECT_EQ(MetaFile_GetPath(Doc, lists[0], path, 15), 1);
  EXPECT_EQ(MetaFile_GetPath(Doc, lists[1], path, sizeof(path)), 0);
  EXPECT_TRUE(Log.Contains("**** Invalid member type in path [2]"));
  // An empty list is no error; it succeeds with an empty path.
  EXPECT_EQ(MetaFile_GetPath(Doc, lists[2], path, sizeof(path)), 1);
  EXPECT_STREQ(path, "");
  MetaFileMemberStruct *text = nullptr;
  MetaFile_GetChild(Doc, lists[0], &text);
  EXPECT_EQ(MetaFile_GetPath(Doc, text, path, sizeof(path)), 0);
  EXPECT_TRUE(Log.Contains("**** Member is not a list"));
}

TEST_F(MetaFileTest, EncodeSortsKeysByRawBytesAndKeepsValuesWithThem) {
  MetaFileMemberStruct *dict = nullptr, *last = nullptr, *member = nullptr;
  MetaFile_AddDictionary(Doc, nullptr, nullptr, &dict);
  const char *keys[] = {"y", "t", "q", "a", "ab", "\xff", "A"};
  // Each key is inserted after the previous value and each value after its key, so last carries
  // the position along. The value is the key's first byte, which shows in the output whether a
  // pair stayed together after sorting. The mask makes "\xff" 255 even where char is signed.
  for (const char *key : keys) {
    MetaFile_AddString(Doc, dict, last, &member, key);
    MetaFile_AddInteger(Doc, dict, member, &last, static_cast<int64_t>(key[0] & 0xFF));
  }
  MetaFileMemberStruct *list = nullptr;
  MetaFile_AddMember(Doc, nullptr, dict, &list);
  MetaFile_SetType(Doc, list, kMetaFileList);
  // The length is given because the data starts with a zero byte. The integer after it does not
  // fit in 32 bits.
  MetaFile_AddBytes(Doc, list, nullptr, &member, "\0x", 2);
  MetaFile_AddInteger(Doc, list, member, &member, -9000000000LL);
  MetaFileMemberStruct *untyped = nullptr;
  MetaFile_AddMember(Doc, list, nullptr, &untyped);  // writes nothing
  static const char expected[] = "d1:Ai65e1:ai97e2:abi97e1:qi113e1:ti116e1:yi121e1:\xffi255ee"
                                 "l2:\0xi-9000000000ee";
  // The expected text contains a zero byte, so its size is taken from the array, less the
  // terminator.
  EXPECT_EQ(Encode(), std::string(expected, sizeof(expected) - 1));
}

TEST_F(MetaFileTest, EncodeOfReadInputIsByteIdenticalWhenCanonicalAndSortedOtherwise) {
  // Keys are already in byte order here, so nothing may move. Any changed byte would also change
  // the info hash.
  const std::string canonical = "d8:announce3:abc4:infod5:filesld6:lengthi5e4:pathl1:aeee4:name1:xee";
  ASSERT_EQ(Parse(canonical), 1);
  EXPECT_EQ(Encode(), canonical);
  // Unsorted and duplicate keys: sorted, duplicates kept in their order, non-canonical
  // integers written as they were read.
  ASSERT_EQ(Parse("d1:bi01e1:ai1e1:bi-0ee"), 1);
  EXPECT_EQ(Encode(), "d1:ai1e1:bi01e1:bi-0ee");
}

TEST_F(MetaFileTest, EncodeNeedsMoreThanAHundredBytesBeforeEachMember) {
  ASSERT_EQ(Parse("4:spam"), 1);
  // The check is on free space, not on need: "4:spam" takes 6 bytes, yet a buffer of 100 is
  // refused and 101 is accepted.
  EXPECT_EQ(Encode(100), "failed");
  EXPECT_TRUE(Log.Contains("**** Out of buffer space (100 <= 100)"));
  EXPECT_EQ(Encode(101), "4:spam");
  // A string that does not fit after its prefix.
  std::string big = "200:" + std::string(200, 'z');
  ASSERT_EQ(Parse(big), 1);
  // 150 passes the free-space check, but after the 4-byte prefix "200:" only 146 bytes are left
  // for 200. The whole output is 204 bytes, which fits in 205.
  EXPECT_EQ(Encode(150), "failed");
  EXPECT_EQ(Encode(205), big);
  MetaFile_Reset(Doc);
  // Set to a value other than 0 to prove that Encode writes the length even when the document is
  // empty and it fails.
  int length = 7;
  char buffer[200];
  EXPECT_EQ(MetaFile_Encode(Doc, buffer, sizeof(buffer), &length), 0);
  EXPECT_EQ(length, 0);
}

TEST_F(MetaFileTest, MembersAddedToAReadDocumentJoinItsTree) {
  ASSERT_EQ(Parse("d1:ai1ee"), 1);
  MetaFileMemberStruct *key = nullptr, *value = nullptr;
  MetaFile_AddString(Doc, Root(), nullptr, &key, "0");
  MetaFile_AddString(Doc, Root(), key, &value, "zero");
  EXPECT_EQ(Encode(), "d1:04:zero1:ai1ee");
  char name[8];
  MetaFile_SetName(Doc, "a-very-long-name");
  // Eight bytes hold seven characters and the terminator, so the name is cut and not refused.
  MetaFile_GetName(Doc, name, sizeof(name));
  EXPECT_STREQ(name, "a-very-");
}

TEST_F(MetaFileTest, PrintListsEveryMember) {
  EXPECT_EQ(MetaFile_Print(Doc), 0);
  EXPECT_TRUE(Log.Contains("MetaFile is empty\n"));
  ASSERT_EQ(Parse("d1:al4:spamee"), 1);
  EXPECT_EQ(MetaFile_Print(Doc), 1);
  EXPECT_TRUE(Log.Contains("SHA1:"));
  EXPECT_TRUE(Log.Contains("[spam]"));
  // Bytes pointed at with MetaFile_SetData need no terminator.
  std::vector<char> bytes = {'a', 'b', 'c', 'd'};
  MetaFileMemberStruct *member = nullptr;
  MetaFile_AddMember(Doc, nullptr, nullptr, &member);
  MetaFile_SetType(Doc, member, kMetaFileString);
  MetaFile_SetData(Doc, member, bytes.data(), static_cast<int>(bytes.size()));
  Log.Clear();
  EXPECT_EQ(MetaFile_Print(Doc), 1);
  EXPECT_TRUE(Log.Contains("[abcd]\n")) << Log.Text;
}

TEST_F(MetaFileTest, LoadReadsAFileAndNamesTheDocument) {
  TempFolder folder;
  std::string path = folder.File("t.torrent");
  FILE *file = fopen(path.c_str(), "wb");
  fputs("d4:infod6:lengthi5eeee", file);  // the last "e" ends the top level
  fclose(file);
  ASSERT_EQ(MetaFile_Load(Doc, path.c_str()), 1);
  char name[320];
  MetaFile_GetName(Doc, name, sizeof(name));
  EXPECT_EQ(name, path);
  MetaFileMemberStruct *info = nullptr;
  ASSERT_EQ(MetaFile_Find(Doc, "info", 1, 0, nullptr, &info), 1);
  // The same 13 bytes as the info dictionary in the first test, so the same hash.
  EXPECT_EQ(HashOf(info->Next), "ff27ad3e1e1c42b3e45645120ac37c72113515fd");
  EXPECT_TRUE(Log.Contains("MetaFile-overall ["));
  // A loaded document traces its reading and its searches.
  EXPECT_TRUE(Log.Contains("<Open dictionary:2>\n2 - Member ["));
  // Containers close from the inside out: the info dictionary at 2, the root at 1, then the top
  // level at 0 through the extra "e".
  EXPECT_TRUE(Log.Contains("<Close:2>\n<Close:1>\n<Close:0>\n"));
  EXPECT_TRUE(Log.Contains("Find [info]\n"));
  EXPECT_EQ(MetaFile_Load(Doc, folder.File("missing").c_str()), 0);
  EXPECT_TRUE(Log.Contains("**** Unable to open datafile [" + folder.File("missing") + "]"));
  // The failed load has also dropped the tree of the file loaded before it.
  EXPECT_EQ(Root(), nullptr);
}

// EXPECT_EXIT runs its statement in a child process, so the fatal exit does not end the test
// program. The exit code and the text on stderr are both checked.
TEST(MetaFileDeathTest, AForeignHandleIsFatal) {
  MetaFileMemberStruct *member = nullptr;
  EXPECT_EXIT(MetaFile_GetRoot(nullptr, &member), testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
  // Readable memory that is not a document, so the call gets past the null check and must stop at
  // the struct check.
  int notADocument[8] = {};
  EXPECT_EXIT(MetaFile_GetRoot(reinterpret_cast<MetaFileStruct *>(notADocument), &member), testing::ExitedWithCode(1),
              "ABORT: Struct mismatch pointer");
}

}  // namespace

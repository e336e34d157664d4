// File objects: modes, sharing, retries on the virtual clock, folders, renames, sparse files,
// text mode, and the path helpers.
#include "runtime/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file.h"
#include "tests/support/support.h"

namespace {

// Binary mode keeps line breaks as given. The stream closes on return, so the text is in the file
// before a test opens it.
void WriteText(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Owns one file object for a test. Closing comes first because destroying an open object logs a
// line, and closing one that is already closed is allowed. It must not be copied, since both
// copies would destroy the same object.
struct FileHandle {
  FileStruct *File = nullptr;
  FileHandle() { File_Create(&File); }
  ~FileHandle() {
    File_Close(File);
    File_Destroy(&File);
  }
};

int WriteAll(FileStruct *file, const std::string &text) {
  // The start value -1 cannot equal a length, so a call that leaves the count unset is not taken
  // for a full write.
  int written = -1;
  return File_Write(file, text.data(), static_cast<int>(text.size()), &written) && written == static_cast<int>(text.size());
}

std::string ReadSome(FileStruct *file, int length) {
  std::string out(static_cast<size_t>(length), '\0');
  int got = 0;
  // A failed read and the end of the file both give an empty string, which callers use to end a
  // loop.
  if (!File_Read(file, out.data(), length, &got)) return "";
  out.resize(static_cast<size_t>(got));
  return out;
}

}  // namespace

TEST(File, ModesDecideCreationTruncationAndPosition) {
  TempFolder folder;
  struct Case {
    uint32_t Mode;
    // In read-write mode "XY" replaces the first two bytes of "old" and the "d" stays, which gives
    // "XYd".
    std::string After;  // file content after writing "XY" into "old"
  } cases[] = {
      {kFileWrite, "XY"},                      // write-only empties
      {kFileWrite | kFileAppend, "oldXY"},     // append keeps and continues at the end
      {kFileRead | kFileWrite, "XYd"},         // read-write keeps, starts at 0
      {kFileWrite | kFileAppend | kFileText, "oldXY"},
  };
  for (const Case &c : cases) {
    std::string path = folder.File("m.bin");
    WriteText(path, "old");
    FileHandle h;
    ASSERT_EQ(File_Open(h.File, path.c_str(), c.Mode), 1) << c.Mode;
    // The size is 3 even for the mode that empties the file, so it is read before the old content
    // goes.
    int64_t size = -1;
    File_GetSize(h.File, &size);
    EXPECT_EQ(size, 3);  // taken at open, not refreshed by writes
    EXPECT_TRUE(WriteAll(h.File, "XY"));
    File_GetSize(h.File, &size);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(File_Close(h.File), 1);
    EXPECT_EQ(ReadFileText(path), c.After) << c.Mode;
  }
}

TEST(File, MissingFileForReadFailsAtOnceWithoutWaiting) {
  TempFolder folder;
  VirtualClock clock;
  LogCapture log;
  FileHandle h;
  std::string path = folder.File("none.txt");
  EXPECT_EQ(File_Open(h.File, path.c_str(), kFileRead), 0);
  // Waiting helps with a busy file, not with a missing one, so this failure must not use up the
  // retries.
  EXPECT_EQ(clock.SleptMs, 0);
  EXPECT_TRUE(log.Contains("Unable to open file [" + path + "]"));
  EXPECT_EQ(File_IsOpen(h.File), 0);
  EXPECT_EQ(File_Open(h.File, path.c_str(), 0), 0);
  EXPECT_TRUE(log.Contains("Unknown mode [0]"));
}

TEST(File, ShareModesBetweenTwoHandles) {
  TempFolder folder;
  std::string path = folder.File("shared.bin");
  WriteText(path, "data");
  struct Case {
    // Sharing has to hold in both directions: each handle's access must be allowed by the share
    // flags of the other. In the last row the first handle writes and the second shares reading
    // alone, so the second open fails though the first shares both.
    uint32_t First, Second;
    int Opens;
  } cases[] = {
      {kFileRead, kFileRead, 0},                                      // no sharing denies both
      {kFileRead | kFileShareRead, kFileRead | kFileShareRead, 1},    // readers that allow readers
      {kFileRead | kFileShareRead, kFileRead | kFileWrite | kFileShareRead, 0},  // 64 denies writing
      {kFileRead | kFileShareRead | kFileShareWrite, kFileRead | kFileWrite | kFileShareRead | kFileShareWrite, 1},
      {kFileRead | kFileShareWrite, kFileRead | kFileShareWrite, 0},  // 128 alone denies reading
      {kFileRead | kFileShareWrite, kFileWrite | kFileAppend | kFileShareRead | kFileShareWrite, 1},
      {kFileRead | kFileShareRead | kFileShareWrite, kFileRead | kFileShareRead, 1},
      {kFileRead | kFileWrite | kFileShareRead | kFileShareWrite, kFileRead | kFileShareRead, 0},  // second denies the writer
  };
  for (const Case &c : cases) {
    FileHandle a, b;
    // One attempt means no wait between tries, so the refused opens return at once without a
    // virtual clock.
    File_SetRetries(b.File, 1);
    LogCapture log;
    ASSERT_EQ(File_Open(a.File, path.c_str(), c.First), 1);
    EXPECT_EQ(File_Open(b.File, path.c_str(), c.Second), c.Opens) << c.First << " then " << c.Second;
    File_Close(b.File);
    File_Close(a.File);
    // Once the first is closed, the second always opens.
    EXPECT_EQ(File_Open(b.File, path.c_str(), c.Second), 1);
    File_Close(b.File);
    // Neither a refused nor a successful open may change the content. The row that opens for
    // writing alone uses kFileAppend for this reason, as plain kFileWrite would empty the file.
    EXPECT_EQ(ReadFileText(path), "data") << c.First << " then " << c.Second;
  }
}

TEST(File, BusyFileIsRetriedOnTheClock) {
  TempFolder folder;
  std::string path = folder.File("busy.bin");
  WriteText(path, "x");
  FileHandle holder;
  // Opened with no share flag, so any further open is refused until the holder closes.
  ASSERT_EQ(File_Open(holder.File, path.c_str(), kFileRead | kFileWrite), 1);
  struct Case {
    int Attempts;
    // Each failed attempt is followed by 100 ms, the last one included, so 3 attempts sleep 300. A
    // count of 1 or 0 does not sleep at all, but the failure is still logged.
    int64_t Slept;
  } cases[] = {{20, 2000}, {3, 300}, {1, 0}, {0, 0}};
  for (const Case &c : cases) {
    VirtualClock clock;
    LogCapture log;
    FileHandle h;
    File_SetRetries(h.File, c.Attempts);
    EXPECT_EQ(File_Open(h.File, path.c_str(), kFileRead), 0);
    EXPECT_EQ(clock.SleptMs, c.Slept) << c.Attempts;
    EXPECT_TRUE(log.Contains("Unable to open file [" + path + "]")) << log.Text;
  }
}

TEST(File, MissingFoldersAreCreatedOnlyWhenAllowed) {
  TempFolder folder;
  std::string path = folder.File("dir/sub/new.txt");
  {
    FileHandle h;
    // This has to run while dir/sub is still missing. The second handle keeps the default setting
    // and creates both folders as part of the open.
    File_SetCreateDirectories(h.File, 0);
    LogCapture log;
    EXPECT_EQ(File_Open(h.File, path.c_str(), kFileWrite), 0);
  }
  FileHandle h;
  ASSERT_EQ(File_Open(h.File, path.c_str(), kFileWrite), 1);
  EXPECT_TRUE(WriteAll(h.File, "n"));
  File_Close(h.File);
  EXPECT_EQ(ReadFileText(path), "n");

  // A chain created directly; the caller's text comes back unchanged, with or without strip.
  std::string chain = folder.File("a/b/c/file.txt");
  char text[kFilePathSize];
  String_CopyN(text, chain.c_str(), sizeof(text));
  // With strip set to 1 the last part counts as a file name: a/b/c is created and file.txt is not.
  // With 0, as for x/y/ below, the whole path is made.
  EXPECT_EQ(File_CreateDirectory(text, 1, 0), 1);
  EXPECT_EQ(std::string(text), chain);
  FileInfo info;
  EXPECT_EQ(File_GetInfo(folder.File("a/b/c").c_str(), &info), 1);
  EXPECT_EQ(info.IsFolder, 1);
  EXPECT_EQ(File_GetInfo(chain.c_str(), &info), 0);
  String_CopyN(text, folder.File("x/y/").c_str(), sizeof(text));
  EXPECT_EQ(File_CreateDirectory(text, 0, 0), 1);
  EXPECT_EQ(File_GetInfo(folder.File("x/y").c_str(), &info), 1);
  // A bare file name lies in the current folder: nothing is made under its name.
  char previous[4096];
  // A bare name can be tested only from inside the folder. The old current folder is put back
  // afterwards, because later tests and the removal of the temporary folder depend on it.
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(folder.Path.c_str()), 0);
  char bare[] = "bare.txt";
  EXPECT_EQ(File_CreateDirectory(bare, 1, 0), 1);
  EXPECT_STREQ(bare, "bare.txt");
  EXPECT_EQ(File_GetInfo("bare.txt", &info), 0);
  ASSERT_EQ(chdir(previous), 0);
  // A file standing where a folder is needed fails with a log line.
  WriteText(folder.File("plain"), "");
  String_CopyN(text, folder.File("plain/sub").c_str(), sizeof(text));
  LogCapture log;
  EXPECT_EQ(File_CreateDirectory(text, 0, 0), 0);
  EXPECT_TRUE(log.Contains("Unable to create ["));
}

TEST(File, RenameNeverReplaces) {
  TempFolder folder;
  std::string from = folder.File("from"), to = folder.File("to"), fresh = folder.File("fresh");
  WriteText(from, "A");
  WriteText(to, "B");
  FileHandle h;
  {
    LogCapture log;
    // The target exists, so the rename must fail and leave both files with their own content. The
    // file object takes no part beyond the call and is not opened.
    EXPECT_EQ(File_Rename(h.File, from.c_str(), to.c_str()), 0);
    EXPECT_TRUE(log.Contains("Unable to rename file [" + from + "] to [" + to + "]"));
  }
  EXPECT_EQ(ReadFileText(from), "A");
  EXPECT_EQ(ReadFileText(to), "B");
  EXPECT_EQ(File_Rename(h.File, from.c_str(), fresh.c_str()), 1);
  EXPECT_EQ(ReadFileText(fresh), "A");
  EXPECT_EQ(File_Exists(h.File, from.c_str()), 0);
}

TEST(File, SparseFileWithSixtyFourBitPositions) {
  TempFolder folder;
  std::string path = folder.File("sparse.bin");
  FileHandle h;
  ASSERT_EQ(File_Open(h.File, path.c_str(), kFileRead | kFileWrite), 1);
  EXPECT_EQ(File_SetSparse(h.File), 1);
  // 5 x 2^30 is 5368709120, more than the 4294967296 that 32 bits can count, so a position cut to
  // 32 bits would land at 1 GiB.
  const int64_t far = 5LL << 30;  // beyond 32 bits
  ASSERT_EQ(File_SeekFromStart(h.File, far), 1);
  EXPECT_TRUE(WriteAll(h.File, "Z"));
  int64_t position = 0;
  EXPECT_EQ(File_Tell(h.File, &position), 1);
  EXPECT_EQ(position, far + 1);
  // One byte before the end is the "Z" itself. The read asks for 4 bytes and gets the 1 that is
  // left, without failing.
  ASSERT_EQ(File_SeekFromEnd(h.File, -1), 1);
  EXPECT_EQ(ReadSome(h.File, 4), "Z");
  File_Close(h.File);
  FileInfo info;
  ASSERT_EQ(File_GetInfo(path.c_str(), &info), 1);
  EXPECT_EQ(info.Size, far + 1);
  int handle = -1, error = 0;
  int64_t allocated = -1;
  // FileInfo gives the logical size, so the space really used has to be asked from the platform
  // layer. Under 1 MiB for a file of 5 GiB shows that the gap takes no room on disk.
  ASSERT_EQ(PlatformFile_Open(path.c_str(), kPlatformFileRead, kPlatformShareRead, 0, &handle, &error), 1);
  EXPECT_EQ(PlatformFile_GetAllocatedSize(handle, &allocated, &error), 1);
  PlatformFile_Close(handle, &error);
  EXPECT_LT(allocated, 1 << 20);
  // Truncation at the current position.
  ASSERT_EQ(File_Open(h.File, path.c_str(), kFileRead | kFileWrite), 1);
  File_SeekFromStart(h.File, 10);
  // Truncation cuts at the current position, so the seek to 10 decides the new size.
  EXPECT_EQ(File_Truncate(h.File), 1);
  File_Close(h.File);
  File_GetInfo(path.c_str(), &info);
  EXPECT_EQ(info.Size, 10);
  LogCapture log;
  ASSERT_EQ(File_Open(h.File, path.c_str(), kFileRead), 1);
  EXPECT_EQ(File_SeekFromStart(h.File, -1), 0);
  EXPECT_TRUE(log.Contains("Failed to seek [" + path + "] (0:-1)"));
}

TEST(File, TextModeTranslatesLineBreaks) {
  TempFolder folder;
  std::string path = folder.File("t.txt");
  FileHandle h;
  ASSERT_EQ(File_Open(h.File, path.c_str(), kFileWrite | kFileText), 1);
  std::string lines = "one\ntwo\n\nthree";
  EXPECT_TRUE(WriteAll(h.File, lines));
  EXPECT_EQ(File_Print(h.File, "%s=%d\n", "n", 5), 1);
  File_Close(h.File);
  // Each line feed gains a carriage return, whether it came through File_Write or File_Print, and
  // the empty line becomes two pairs in a row.
  EXPECT_EQ(ReadFileText(path), "one\r\ntwo\r\n\r\nthreen=5\r\n");
  // Read back in chunks of every size: a CR LF split between two reads is still one LF.
  for (int chunk = 1; chunk <= 5; chunk++) {
    ASSERT_EQ(File_Open(h.File, path.c_str(), kFileRead | kFileText), 1);
    // The loop ends at the first empty read. With chunks of one byte, a read that meets just the
    // CR must therefore go on to the LF and not return nothing.
    std::string all, part;
    LogCapture log;
    while (!(part = ReadSome(h.File, chunk)).empty()) all += part;
    EXPECT_EQ(all, lines + "n=5\n") << chunk;
    EXPECT_EQ(log.Text, "");  // the end of the file is silent
    File_Close(h.File);
  }
}

TEST(File, ObjectStateAndMessages) {
  TempFolder folder;
  std::string first = folder.File("first"), second = folder.File("second");
  WriteText(first, "1");
  WriteText(second, "2");
  FileHandle h;
  LogCapture log;
  ASSERT_EQ(File_Open(h.File, first.c_str(), kFileRead), 1);
  // The refused open must leave the first file usable, which the read of "1" proves. Changing the
  // path is refused as well while a file is open.
  EXPECT_EQ(File_Open(h.File, second.c_str(), kFileRead), 0);
  EXPECT_TRUE(log.Contains("Previous file [" + first + "] must be closed before opening [" + second + "]"));
  EXPECT_EQ(ReadSome(h.File, 8), "1");
  EXPECT_EQ(File_SetPath(h.File, second.c_str()), 0);
  File_Close(h.File);
  int got = 0;
  char byte;
  EXPECT_EQ(File_Read(h.File, &byte, 1, &got), 0);
  // The message still names the first file: closing keeps the path, and the refused File_SetPath
  // did not replace it.
  EXPECT_TRUE(log.Contains("File not opened for read [" + first + "](1)"));
  EXPECT_EQ(File_Write(h.File, &byte, 1, &got), 0);
  EXPECT_TRUE(log.Contains("File not opened for write"));
  EXPECT_EQ(File_Print(h.File, "x"), 0);
  EXPECT_TRUE(log.Contains("File not opened for print [" + first + "](x)"));
  // A failed File_Tell overwrites the 5 with 0, so the caller does not go on with an old position.
  int64_t position = 5;
  EXPECT_EQ(File_Tell(h.File, &position), 0);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(File_Flush(h.File), 0);
  EXPECT_EQ(File_SetSparse(h.File), 0);

  // Set path records without opening; erase serves any path.
  EXPECT_EQ(File_SetPath(h.File, second.c_str()), 1);
  int64_t size = 0;
  File_GetSize(h.File, &size);
  // File_SetPath looks up the size of the file it records, so it is known without an open.
  EXPECT_EQ(size, 1);
  std::string sub = folder.File("empty");
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  // Erase accepts an empty folder as well as a file. The same folder is made again below with a
  // file inside, and then it must stay.
  EXPECT_EQ(File_Erase(h.File, sub.c_str()), 1);
  EXPECT_EQ(File_Erase(h.File, second.c_str()), 1);
  EXPECT_EQ(File_Exists(h.File, second.c_str()), 0);
  EXPECT_EQ(File_Erase(h.File, second.c_str()), 0);
  EXPECT_TRUE(log.Contains("Unable to get info to erase [" + second + "]"));
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  WriteText(sub + "/inside", "");
  EXPECT_EQ(File_Erase(h.File, sub.c_str()), 0);
  EXPECT_TRUE(log.Contains("Unable to erase directory [" + sub + "]"));

  // Destroying an object with an open file closes it, with a line.
  FileStruct *loose = nullptr;
  File_Create(&loose);
  ASSERT_EQ(File_Open(loose, first.c_str(), kFileRead), 1);
  File_Destroy(&loose);
  EXPECT_EQ(loose, nullptr);
  EXPECT_TRUE(log.Contains("File not properly closed on delete [" + first + "]"));
  ASSERT_EQ(File_Open(h.File, first.c_str(), kFileRead), 1);  // the closed handle shares nothing
}

TEST(File, TimeIsTheModificationMinuteInUtc) {
  TempFolder folder;
  std::string path = folder.File("dated");
  WriteText(path, "x");
  struct Case {
    // Seconds are dropped, not rounded: 09:05:30 gives minute 5 and 23:59:59 gives 59. The value
    // 60 packs to 1441, not 1, because packed time starts at 1440 on 1 January 1970.
    int64_t Seconds;
    uint8_t Hour, Minute, Month, Day, Year;
  } cases[] = {
      {1797498330, 9, 5, 11, 17, 126},   // 2026-12-17 09:05:30
      {1709251199, 23, 59, 1, 29, 124},  // 2024-02-29 23:59:59
      {946598400, 0, 0, 11, 31, 99},     // 1999-12-31 00:00:00
      {60, 0, 1, 0, 1, 70},
  };
  FileHandle h;
  for (const Case &c : cases) {
    int error = 0;
    ASSERT_EQ(PlatformFile_SetTimes(path.c_str(), c.Seconds, c.Seconds, &error), 1);
    ASSERT_EQ(File_SetPath(h.File, path.c_str()), 1);
    uint32_t minutes = 0, expect = 0;
    EXPECT_EQ(File_GetTime(h.File, &minutes), 1);
    // The expected value comes from Time_PackMinutes, with months from 0 and years from 1900, so
    // 11 and 126 stand for December 2026.
    Time_PackMinutes(&expect, c.Hour, c.Minute, c.Month, c.Day, c.Year);
    EXPECT_EQ(minutes, expect) << c.Seconds;
  }
  int64_t free = 0;
  EXPECT_EQ(File_GetFreeSpace(folder.Path.c_str(), &free), 1);
  EXPECT_GT(free, 0);
  LogCapture log;
  EXPECT_EQ(File_GetFreeSpace(folder.File("missing/x").c_str(), &free), 0);
  EXPECT_TRUE(log.Contains("Unable to get free space"));
}

TEST(File, OverLongPathsAreRefusedNotCut) {
  TempFolder folder;
  // A 319-byte path is the longest that fits; from 320 bytes on it is refused, so a cut path
  // never names another file.
  std::string base = folder.File(std::string(150, 'd')) + "/";
  std::string fits = base + std::string(319 - base.size(), 'f');
  std::string tooLong = base + std::string(320 - base.size(), 'f');
  std::string hostile(100000, 'a');
  FileHandle h;
  ASSERT_EQ(File_Open(h.File, fits.c_str(), kFileWrite), 1);
  File_Close(h.File);
  for (const std::string &path : {tooLong, hostile}) {
    LogCapture log;
    FileInfo info;
    EXPECT_EQ(File_Open(h.File, path.c_str(), kFileWrite), 0);
    EXPECT_EQ(File_SetPath(h.File, path.c_str()), 0);
    EXPECT_EQ(File_GetInfo(path.c_str(), &info), 0);
    // File_CreateDirectory takes writable text, so it gets a copy and the loop's string stays as
    // it is.
    std::string text = path;
    EXPECT_EQ(File_CreateDirectory(text.data(), 0, 0), 0);
    EXPECT_TRUE(log.Contains("Path too long (" + std::to_string(path.size()) + " bytes)")) << log.Text.substr(0, 200);
  }
  FileInfo info;
  // The first 319 bytes of tooLong are the path created at the start. Had File_GetInfo cut the
  // longer path, it would have found this file and returned 1 instead of 0.
  EXPECT_EQ(File_GetInfo(tooLong.substr(0, 319).c_str(), &info), 1);
}

TEST(File, NormalizePath) {
  struct Case {
    const char *In;
    // 1 adds a closing slash and 0 removes it, with two exceptions: an empty result stays empty,
    // as a slash would turn it into the root, and the root keeps its own. In "a/../../x" the first
    // ".." cancels "a" and the second stays, which gives "../x/".
    int Trailing;
    const char *Out;
  } cases[] = {
      {"a/b/./c/../d", 1, "a/b/d/"},
      {"a/b/./c/../d", 0, "a/b/d"},
      {"a\\b\\..\\c", 0, "a/c"},
      {"ab/../c", 0, "c"},          // never becomes absolute
      {"/../c", 0, "/c"},           // nothing above the root
      {"../x/", 0, "../x"},         // a leading ".." stays
      {"a/../../x", 1, "../x/"},
      {"./a/./", 1, "a/"},
      {"/", 0, "/"},
      {"/home/u/", 1, "/home/u/"},
      {"", 1, ""},
      {"ab/..", 1, ""},
      {"name.ext/x..y/..z", 0, "name.ext/x..y/..z"},  // dots inside names are names
  };
  for (const Case &c : cases) {
    char text[64];
    String_CopyN(text, c.In, sizeof(text));
    EXPECT_EQ(File_NormalizePath(text, c.Trailing), 1);
    EXPECT_STREQ(text, c.Out) << c.In << " " << c.Trailing;
  }
}

TEST(File, GetFileName) {
  struct Case {
    const char *Path;
    // Size counts the closing zero, so 5 leaves room for "long", and a cut name still returns 1.
    // Only the last extension is removed, so name.tar.gz becomes name.tar, and a colon ends the
    // folder part just like a slash.
    int Size, WithoutExtension;
    const char *Out;
  } cases[] = {
      {"C:\\dir\\name.tar.gz", 64, 1, "name.tar"},
      {"/srv/dir/name.tar.gz", 64, 0, "name.tar.gz"},
      {"plain", 64, 1, "plain"},
      {"/srv/longname.bin", 5, 0, "long"},
      {"x:y", 64, 0, "y"},
  };
  for (const Case &c : cases) {
    char out[64];
    EXPECT_EQ(File_GetFileName(c.Path, out, c.Size, c.WithoutExtension), 1);
    EXPECT_STREQ(out, c.Out) << c.Path;
  }
}

TEST(FileDeathTest, NullAndForeignHandlesAreFatal) {
  EXPECT_FATAL_REPORT(File_IsOpen(nullptr), ".*Pointer is NULL");
  // This object holds nothing but a tag, so the check has to stop on the tag before any later
  // field of a real file object is read.
  struct Other {
    const char *ClassCheck;
  } other = {"other"};
  EXPECT_FATAL_REPORT(File_IsOpen(reinterpret_cast<FileStruct *>(&other)), "Struct mismatch");
}

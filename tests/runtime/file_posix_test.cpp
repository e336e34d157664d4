// Linux only: a file-size limit (setrlimit) that makes the kernel take part of a write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/file.h"
#include "tests/support/support.h"

TEST(File, ShortWriteGivesZeroWithoutMessage) {
  TempFolder folder;
  std::string path = folder.File("limit.bin");
  // A file-size limit makes the kernel take only 60 of 100 bytes; run it in a child so the
  // limit stays there.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {60, 60};
    setrlimit(RLIMIT_FSIZE, &limit);
    LogCapture log;
    FileStruct *file = nullptr;
    File_Create(&file);
    int code = 10;
    if (File_Open(file, path.c_str(), kFileWrite)) {
      char bytes[100] = {};
      int written = -1;
      int result = File_Write(file, bytes, 100, &written);
      code = (result == 0 && written == 0 && log.Text.empty()) ? 0 : 11;
      // Nothing more fits: now it is a failure with its line.
      result = File_Write(file, bytes, 10, &written);
      if (result != 0 || !log.Contains("Failed on File_Write [" + path + "] 10")) code = 12;
      File_Close(file);
    }
    File_Destroy(&file);
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFileText(path).size(), 60u);
}

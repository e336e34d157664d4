// The container's trailer: the first word of a file's last 8 bytes, also for the running program.
#include "platform/selfexe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/support.h"

TEST(PlatformSelfExe, TrailerWordOfAFileAndOfTheProgram) {
  TempFolder folder;
  std::string path = folder.File("host");
  std::ofstream(path, std::ios::binary) << "any bytes" << std::string("\x10\x27\x00\x00" "CRC!", 8);
  uint32_t offset = 0;
  ASSERT_EQ(Platform_ReadContainerOffset(path.c_str(), &offset), 1);
  EXPECT_EQ(offset, 10000u);
  std::ofstream(path, std::ios::binary) << "1234567";
  EXPECT_EQ(Platform_ReadContainerOffset(path.c_str(), &offset), 0);
  EXPECT_EQ(Platform_ReadContainerOffset(folder.File("missing").c_str(), &offset), 0);

  char self[4096], exe[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  uint32_t expected = 0;
  ASSERT_EQ(Platform_ReadContainerOffset(self, &expected), 1);
  ASSERT_EQ(Platform_GetExecutableContainer(exe, sizeof(exe), &offset), 1);
  EXPECT_STREQ(exe, self);
  EXPECT_EQ(offset, expected);
  EXPECT_EQ(Platform_GetExecutableContainer(exe, 4, &offset), 0);
}

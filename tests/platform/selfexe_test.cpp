// The container's trailer: the first word of a file's last 8 bytes, also for the running program.
#include "platform/selfexe.h"

#include <gtest/gtest.h>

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

  // The program is this test binary, with '/' separators on every system.
  char exe[4096];
  ASSERT_EQ(Platform_GetExecutableContainer(exe, sizeof(exe), &offset), 1);
  EXPECT_NE(std::string(exe).find("/orvo_platform_tests"), std::string::npos) << exe;
  uint32_t expected = 0;
  ASSERT_EQ(Platform_ReadContainerOffset(exe, &expected), 1);
  EXPECT_EQ(offset, expected);
  EXPECT_EQ(Platform_GetExecutableContainer(exe, 4, &offset), 0);
}

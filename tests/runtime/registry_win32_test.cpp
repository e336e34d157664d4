// Windows only: registry keys in the real registry, under HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE as the program names them: missing parents created, string values read back
// into buffers that held other text, empty values, values of another type refused, roots kept
// apart, and a value the program writes found where the system keeps it.
#include "runtime/registry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "tests/support/support.h"

namespace {

// A key of its own below Software for each test, removed with its subkeys at the end.
struct ScratchKey {
  ScratchKey() {
    std::random_device random;
    Path = "Software\\KorvaneTest" + std::to_string(random());
  }
  ~ScratchKey() {
    std::wstring wide(Path.begin(), Path.end());
    RegDeleteTreeW(HKEY_CURRENT_USER, wide.c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, wide.c_str());
  }
  std::string Path;
};

}  // namespace

TEST(RegistryWindows, KeysAndValuesInBothRoots) {
  ScratchKey scratch;
  std::string deep = scratch.Path + "\\Korvane\\KorvaneOrvo";
  for (int root : {kRegistryCurrentUser, kRegistryLocalMachine}) {
    SCOPED_TRACE(Registry_RootKey(root));
    EXPECT_EQ(Registry_KeyExists(root, deep.c_str()), 0);
    RegistryStruct *key = nullptr;
    ASSERT_EQ(Registry_OpenOrCreate(&key, root, deep.c_str()), 1);  // every missing level made
    EXPECT_EQ(Registry_KeyExists(root, (scratch.Path + "\\Korvane").c_str()), 1);
    EXPECT_EQ(Registry_KeyExists(root, ("\\" + deep).c_str()), 1);  // a leading backslash is skipped

    EXPECT_EQ(Registry_SetString(key, "UM", "{0A1B2C3D-0000-4abc-8000-00AABBCCDDEE}"), 1);
    EXPECT_EQ(Registry_SetString(key, "Empty", ""), 1);
    uint32_t number = 0x12345678;
    EXPECT_EQ(Registry_SetValue(key, kRegistryNumber, "Count", &number, sizeof(number)), 1);
    char buffer[64];
    String_CopyN(buffer, "previous text that is longer than the value", sizeof(buffer));
    EXPECT_EQ(Registry_GetString(key, "um", buffer, sizeof(buffer)), 1);  // names ignore case
    EXPECT_STREQ(buffer, "{0A1B2C3D-0000-4abc-8000-00AABBCCDDEE}");
    EXPECT_EQ(Registry_GetString(key, "Empty", buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(Registry_GetString(key, "Count", buffer, sizeof(buffer)), 0);  // another type
    EXPECT_EQ(Registry_GetString(key, "Missing", buffer, sizeof(buffer)), 0);
    char tiny[5];
    EXPECT_EQ(Registry_GetString(key, "UM", tiny, sizeof(tiny)), 0);  // does not fit
    EXPECT_STREQ(tiny, "");
    uint32_t back = 0;
    int got = 0;
    EXPECT_EQ(Registry_GetValue(key, kRegistryNumber, "Count", &back, sizeof(back), &got), 1);
    EXPECT_EQ(back, number);
    EXPECT_EQ(Registry_GetValue(key, kRegistryBinary, "Count", &back, sizeof(back), &got), 0);
    EXPECT_EQ(Registry_Close(&key), 1);
    EXPECT_EQ(key, nullptr);
  }
  // The value is where the system keeps it, a string of the registry's own type.
  std::wstring wide(deep.begin(), deep.end());
  wchar_t stored[64] = {};
  DWORD bytes = sizeof(stored), type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, wide.c_str(), L"UM", RRF_RT_ANY, &type, stored, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::wstring(stored), L"{0A1B2C3D-0000-4abc-8000-00AABBCCDDEE}");
  // Roots stay apart: a key made in one is not in the other.
  RegistryStruct *only = nullptr;
  ASSERT_EQ(Registry_OpenOrCreate(&only, kRegistryCurrentUser, (scratch.Path + "\\UserOnly").c_str()), 1);
  Registry_Close(&only);
  EXPECT_EQ(Registry_KeyExists(kRegistryLocalMachine, (scratch.Path + "\\UserOnly").c_str()), 0);
  EXPECT_EQ(Registry_Open(&only, kRegistryCurrentUser, "Software\\KorvaneNothing\\Here"), 0);
  EXPECT_EQ(only, nullptr);
}

TEST(RegistryWindows, ValuesSurviveTheProcess) {
  // The child of a death test runs the test again from its start: the key's name is fixed.
  std::string path = "Software\\KorvaneTestKept";
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\KorvaneTestKept");
  // Written in a child process of its own, read back here.
  EXPECT_EXIT(
      {
        RegistryStruct *key = nullptr;
        int ok = Registry_OpenOrCreate(&key, kRegistryLocalMachine, path.c_str()) &&
                 Registry_SetString(key, "UM", "{written by the child}");
        if (key != nullptr) Registry_Close(&key);
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  RegistryStruct *key = nullptr;
  ASSERT_EQ(Registry_Open(&key, kRegistryLocalMachine, path.c_str()), 1);
  char buffer[64];
  EXPECT_EQ(Registry_GetString(key, "UM", buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "{written by the child}");
  Registry_Close(&key);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\KorvaneTestKept");
}

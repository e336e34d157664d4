// Linux only: the file-backed key store that stands in for the registry (registry_win32_test.cpp
// tests the real one).
// Registry keys over the file-backed store: creation of parents, values across processes,
// a crash between writing and replacing, and hostile key paths.
#include "runtime/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/registry.h"
#include "tests/support/support.h"

namespace {

constexpr const char *kKey = "Software\\Korvane\\KorvaneOrvo";

struct Store {
  TempFolder Folder;
  std::string Old;
  bool Had;
  Store() {
    const char *old = getenv("KORVANE_REGISTRY_DIR");
    Had = old != nullptr;
    Old = old ? old : "";
    setenv("KORVANE_REGISTRY_DIR", (Folder.Path + "/store").c_str(), 1);
  }
  ~Store() {
    if (Had) {
      setenv("KORVANE_REGISTRY_DIR", Old.c_str(), 1);
    } else {
      unsetenv("KORVANE_REGISTRY_DIR");
    }
  }
};

std::string ReadString(int root, const char *path, const char *name) {
  RegistryStruct *key = nullptr;
  if (!Registry_Open(&key, root, path)) return "<no key>";
  char buffer[128];
  std::string result = Registry_GetString(key, name, buffer, sizeof(buffer)) ? buffer : "<no value>";
  Registry_Close(&key);
  return result;
}

// Runs the body in a child process and returns its exit code.
template <typename Body>
int InChild(Body body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CrashNow(const char *) { _exit(42); }

}  // namespace

TEST(Registry, KeysAndValues) {
  Store store;
  EXPECT_EQ(Registry_KeyExists(kRegistryLocalMachine, kKey), 0);
  RegistryStruct *key = nullptr;
  ASSERT_EQ(Registry_OpenOrCreate(&key, kRegistryLocalMachine, kKey), 1);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(Registry_KeyExists(kRegistryLocalMachine, "Software\\Korvane"), 1);
  EXPECT_EQ(Registry_KeyExists(kRegistryLocalMachine, "\\software/KORVANE\\korvaneorvo"), 1);  // no case, either separator
  EXPECT_EQ(Registry_KeyExists(kRegistryCurrentUser, kKey), 0);  // roots are apart

  EXPECT_EQ(Registry_SetString(key, "UM", "{0A1B2C3D-0000-4abc-8000-00AABBCCDDEE}"), 1);
  EXPECT_EQ(Registry_SetString(key, "Empty", ""), 1);
  uint32_t number = 0x12345678;
  EXPECT_EQ(Registry_SetValue(key, kRegistryNumber, "Count", &number, sizeof(number)), 1);
  EXPECT_EQ(Registry_SetString(key, "um", "{replaced}"), 1);  // value names ignore case

  char buffer[64];
  memset(buffer, 'z', sizeof(buffer));
  String_CopyN(buffer, "previous text that is long", sizeof(buffer));
  EXPECT_EQ(Registry_GetString(key, "UM", buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "{replaced}");
  EXPECT_EQ(Registry_GetString(key, "Empty", buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Registry_GetString(key, "Count", buffer, sizeof(buffer)), 0);  // another type
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Registry_GetString(key, "Missing", buffer, sizeof(buffer)), 0);
  char tiny[5];
  EXPECT_EQ(Registry_GetString(key, "UM", tiny, sizeof(tiny)), 0);  // does not fit
  EXPECT_STREQ(tiny, "");
  uint32_t back = 0;
  int got = 0;
  EXPECT_EQ(Registry_GetValue(key, kRegistryNumber, "Count", &back, sizeof(back), &got), 1);
  EXPECT_EQ(back, number);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(Registry_GetValue(key, kRegistryBinary, "Count", &back, sizeof(back), &got), 0);
  EXPECT_EQ(Registry_Close(&key), 1);
  EXPECT_EQ(key, nullptr);

  // Opening an existing key through OpenOrCreate keeps its values.
  ASSERT_EQ(Registry_OpenOrCreate(&key, kRegistryLocalMachine, kKey), 1);
  EXPECT_EQ(Registry_GetString(key, "UM", buffer, sizeof(buffer)), 1);
  Registry_Close(&key);
  EXPECT_EQ(Registry_Open(&key, kRegistryCurrentUser, "Software\\Nothing"), 0);
  EXPECT_EQ(key, nullptr);
}

TEST(Registry, ValuesSurviveTheProcess) {
  Store store;
  int code = InChild([] {
    RegistryStruct *key = nullptr;
    if (!Registry_OpenOrCreate(&key, kRegistryLocalMachine, kKey)) return 1;
    int ok = Registry_SetString(key, "UM", "written by the child");
    Registry_Close(&key);
    return ok ? 0 : 2;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(ReadString(kRegistryLocalMachine, kKey, "UM"), "written by the child");
}

TEST(Registry, CrashBeforeTheRenameLosesNothing) {
  Store store;
  RegistryStruct *key = nullptr;
  ASSERT_EQ(Registry_OpenOrCreate(&key, kRegistryCurrentUser, kKey), 1);
  ASSERT_EQ(Registry_SetString(key, "Kept", "old"), 1);
  Registry_Close(&key);
  // The child dies after its new values are on disk, before they replace the old file.
  int code = InChild([] {
    PlatformRegistry_SetCommitHook(CrashNow);
    RegistryStruct *child = nullptr;
    Registry_OpenOrCreate(&child, kRegistryCurrentUser, kKey);
    Registry_SetString(child, "Kept", "new");
    return 0;
  });
  EXPECT_EQ(code, 42);
  EXPECT_EQ(ReadString(kRegistryCurrentUser, kKey, "Kept"), "old");
  // The store stays usable: the next write goes through.
  ASSERT_EQ(Registry_Open(&key, kRegistryCurrentUser, kKey), 1);
  EXPECT_EQ(Registry_SetString(key, "Kept", "newer"), 1);
  Registry_Close(&key);
  EXPECT_EQ(ReadString(kRegistryCurrentUser, kKey, "Kept"), "newer");
}

TEST(Registry, HostilePathsAndDamagedFiles) {
  Store store;
  std::string longPath(400, 'k');
  struct Case {
    std::string Path;
    const char *Line;
  } cases[] = {
      {"..\\..\\escape", "Invalid registry key path"},
      {"Software\\..\\..\\..\\escape", "Invalid registry key path"},
      {"Software\\\\Double", "Invalid registry key path"},
      {"Software/./x", "Invalid registry key path"},
      {longPath, "Registry key path too long"},
  };
  for (const Case &c : cases) {
    LogCapture log;
    RegistryStruct *key = nullptr;
    EXPECT_EQ(Registry_OpenOrCreate(&key, kRegistryCurrentUser, c.Path.c_str()), 0) << c.Path;
    EXPECT_EQ(key, nullptr);
    EXPECT_TRUE(log.Contains(c.Line)) << c.Path;
  }
  // Names that look like paths stay inside the store.
  RegistryStruct *key = nullptr;
  ASSERT_EQ(Registry_OpenOrCreate(&key, kRegistryCurrentUser, ".hidden\\..x\\%2E%2E"), 1);
  EXPECT_EQ(Registry_SetString(key, "a", "b"), 1);
  Registry_Close(&key);
  for (const auto &entry : std::filesystem::recursive_directory_iterator(store.Folder.Path)) {
    EXPECT_EQ((entry.path().string() + "/").rfind(store.Folder.Path + "/store/", 0), 0u) << entry.path();
  }
  EXPECT_FALSE(std::filesystem::exists(store.Folder.Path + "/escape"));

  // A damaged values file is an error, not a crash.
  ASSERT_EQ(Registry_OpenOrCreate(&key, kRegistryCurrentUser, "Damaged"), 1);
  ASSERT_EQ(Registry_SetString(key, "v", "1"), 1);
  std::string file = store.Folder.Path + "/store/hkey_current_user/damaged/.values";
  ASSERT_TRUE(std::filesystem::exists(file));
  for (const char *text : {"KORVREG1\n1 5 999999\nab", "garbage", "KORVREG1\n1 1 1\nvx"}) {
    FILE *out = fopen(file.c_str(), "wb");
    fputs(text, out);
    fclose(out);
    LogCapture log;
    char buffer[16];
    EXPECT_EQ(Registry_GetString(key, "v", buffer, sizeof(buffer)), 0) << text;
    EXPECT_TRUE(log.Contains("Unable to read registry value [v]")) << text;
  }
  Registry_Close(&key);
}

TEST(Registry, LongKeyNamesOfAnyBytesAreStoredUnderAHash) {
  Store store;
  // Components whose escaped names pass the file system's 255-byte limit: every byte below is
  // written "%XX", so 100 of them take 300 bytes.
  std::string odd;
  for (int i = 0; i < 100; i++) odd += static_cast<char>(0x80 + i % 100);
  std::string tilde(90, '~');  // 270 escaped bytes
  std::string deep = "Software\\" + odd + "\\" + std::string(10, 'Q') + tilde;
  ASSERT_LT(deep.size(), static_cast<size_t>(kRegistryPathSize));
  struct Case {
    std::string Path;
    std::string Value;
  } cases[] = {
      {odd + std::string(150, '#'), "one"},  // 450 escaped bytes of the first, 450 of the '#'s
      {odd + std::string(151, '#'), "two"},  // shares the prefix, is another key
      {deep, "three"},                       // a long component inside a long component
  };
  for (const Case &c : cases) {
    RegistryStruct *key = nullptr;
    ASSERT_EQ(Registry_OpenOrCreate(&key, kRegistryCurrentUser, c.Path.c_str()), 1) << c.Path.size();
    EXPECT_EQ(Registry_SetString(key, "v", c.Value.c_str()), 1);
    Registry_Close(&key);
  }
  for (const Case &c : cases) {
    EXPECT_EQ(Registry_KeyExists(kRegistryCurrentUser, c.Path.c_str()), 1);
    EXPECT_EQ(ReadString(kRegistryCurrentUser, c.Path.c_str(), "v"), c.Value);
  }
  // Names match without regard to case, long ones too.
  std::string sameDeep = "Software\\" + odd + "\\" + std::string(10, 'q') + tilde;
  EXPECT_EQ(ReadString(kRegistryCurrentUser, sameDeep.c_str(), "v"), "three");
  for (const auto &entry : std::filesystem::recursive_directory_iterator(store.Folder.Path)) {
    EXPECT_LE(entry.path().filename().string().size(), 255u) << entry.path();
  }
}

TEST(Registry, AHashSlotHoldingAnotherNameIsPassedOver) {
  Store store;
  std::string name(300, '~');  // '~' is escaped: 900 bytes
  RegistryStruct *key = nullptr;
  ASSERT_EQ(Registry_OpenOrCreate(&key, kRegistryCurrentUser, name.c_str()), 1);
  Registry_Close(&key);
  std::string root = store.Folder.Path + "/store/hkey_current_user";
  std::string slot;
  for (const auto &entry : std::filesystem::directory_iterator(root)) slot = entry.path().string();
  ASSERT_EQ(std::filesystem::path(slot).filename().string()[0], '#');
  // Another name in the slot (as a hash collision would leave it): the key is not found there,
  // and creating it again takes the next slot instead of the other name's values.
  FILE *out = fopen((slot + "/.name").c_str(), "wb");
  fputs("another name", out);
  fclose(out);
  EXPECT_EQ(Registry_KeyExists(kRegistryCurrentUser, name.c_str()), 0);
  ASSERT_EQ(Registry_OpenOrCreate(&key, kRegistryCurrentUser, name.c_str()), 1);
  EXPECT_EQ(Registry_SetString(key, "v", "mine"), 1);
  Registry_Close(&key);
  EXPECT_TRUE(std::filesystem::exists(slot + "-1/.values"));
  EXPECT_FALSE(std::filesystem::exists(slot + "/.values"));
  EXPECT_EQ(ReadString(kRegistryCurrentUser, name.c_str(), "v"), "mine");
}

TEST(RegistryDeathTest, NullArgumentsAreFatal) {
  Store store;
  RegistryStruct *key = nullptr;
  EXPECT_FATAL_REPORT(Registry_OpenOrCreate(&key, 1, nullptr), ".*Pointer is NULL");
  EXPECT_FATAL_REPORT(Registry_SetString(nullptr, "a", "b"), "Pointer is NULL");
}

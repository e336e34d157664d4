// The storage under test with the helpers of its tests (a virtual clock, the log, a folder).
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BASE/alert.h"
#include "BASE/storage.h"
#include "tests/support/support.h"

class StorageTest : public testing::Test {
 protected:
  void SetUp() override {
    Alert_Init();
    Storage_Open(&Store);
  }
  void TearDown() override {
    if (Store != nullptr) Storage_Close(&Store);
    Alert_Free();
  }
  int Write(const std::string &path, int64_t position, const std::string &data) {
    return Storage_Write(Store, path.c_str(), position, data.data(), static_cast<int64_t>(data.size()));
  }
  std::string Read(const std::string &path, int64_t position, int64_t length, int *result = nullptr) {
    std::string data(static_cast<size_t>(length), '\0');
    int ok = Storage_Read(Store, path.c_str(), position, data.data(), length);
    if (result != nullptr) *result = ok;
    return ok ? data : std::string();
  }
  bool Exists(const std::string &path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
  }
  // The member's bytes on disk, its file closed first (Windows lets no other reader in while the
  // storage holds it).
  std::string OnDisk(const std::string &member) {
    char disk[kStoragePathSize];
    Storage_GetDiskName(Store, member.c_str(), disk);
    Storage_Rename(Store, member.c_str(), kStorageCloseOnly);
    return ReadFileText(disk);
  }
  // Members that hold an open slot, newest slot first.
  std::vector<std::string> OpenMembers() {
    std::vector<std::string> names;
    for (StorageSlotStruct *slot = Store->Slots; slot != nullptr; slot = slot->Next) {
      if (slot->Open) names.push_back(slot->MemberPath);
    }
    return names;
  }
  StorageSlotStruct *SlotOf(const std::string &path) {
    for (StorageSlotStruct *slot = Store->Slots; slot != nullptr; slot = slot->Next) {
      if (slot->Open && path == slot->MemberPath) return slot;
    }
    return nullptr;
  }
  VirtualClock Clock{1000};
  LogCapture Log;
  TempFolder Folder;
  StorageStruct *Store = nullptr;
};

// Torrent helper: the option record's defaults reach the engine, each helper switch changes what
// it names and nothing else, a malformed line leaves no usable source, and values the controller
// writes come back as exactly one value, whatever switch-like text they hold.
#include "CLIENT/trnthlpr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/metafile.h"
#include "BASE/storage.h"
#include "BASE/tracker.h"
#include "runtime/cmdline.h"
#include "tests/support/support.h"

namespace {

class TorrentHelperTest : public testing::Test {
 public:
  void SetUp() override {
    Alert_Init();
    Manager_Create(&Manager);
    TorrentHelper_InitOptions(&Options);
  }
  void TearDown() override {
    Release();
    Manager_Destroy(&Manager);
    Alert_Free();
  }
  void Release() {
    if (Member == nullptr) return;
    Manager_RemoveMember(Manager, Member);
    Manager_ReleaseMember(Manager, &Member);
  }
  int Parse(const std::string &line) {
    Release();
    int result = TorrentHelper_ParseCommandLine(line.c_str(), Manager, &Options, &Member, FileName, Folder);
    Manager_GetMemberBase(Manager, Member, &Base);
    Base_GetBitBase(Base, &Set);
    Base_GetContent(Base, &Content);
    return result;
  }
  std::string Source(uint32_t *type = nullptr) {
    char text[kContentTextSize] = {};
    uint32_t kind = 0;
    Content_GetSource(Content, &kind, text, sizeof(text));
    if (type != nullptr) *type = kind;
    return text;
  }
  ManagerStruct *Manager = nullptr;
  ManagerMemberStruct *Member = nullptr;
  BaseStruct *Base = nullptr;
  BitBaseStruct *Set = nullptr;
  ContentStruct *Content = nullptr;
  TorrentOptionsStruct Options{};
  char FileName[kTorrentPathSize] = "stale";
  char Folder[kTorrentPathSize] = "stale";
};

TEST_F(TorrentHelperTest, DefaultRecordReachesEveryEngineSetting) {
  EXPECT_EQ(1, Options.PromptForOutput);
  EXPECT_EQ(0, Options.PromptOnExit);
  EXPECT_EQ(1, Options.CopyFromInternetCache);
  EXPECT_EQ(1, Options.AppendTopLevelDirectory);
  EXPECT_EQ(1, Options.SuggestOutputPath);
  EXPECT_EQ(0, Options.DHTOn);
  EXPECT_EQ(0, Options.ShapingState);
  EXPECT_EQ(14, Options.SliceExponent);
  EXPECT_STREQ("Normal", Options.SeedingModeName);
  // The save folder is a folder: it ends with the separator.
  size_t folderLength = strlen(Options.SaveFolder);
  ASSERT_GT(folderLength, 0u);
  EXPECT_EQ('/', Options.SaveFolder[folderLength - 1]);

  ASSERT_EQ(1, Parse("SkinTorrent"));
  TrackerStruct *tracker = nullptr;
  IPListStruct *addresses = nullptr;
  StorageStruct *storage = nullptr;
  Base_GetTracker(Base, &tracker);
  Base_GetIPList(Base, &addresses);
  Manager_GetStorage(Manager, &storage);
  EXPECT_EQ(1u, Base->Verbose.load());
  EXPECT_EQ(30, tracker->FailureInterval.load());
  EXPECT_EQ(3, tracker->MaxFailures.load());
  EXPECT_EQ(6881u, Manager->ListenPort.load());
  EXPECT_EQ(0u, Manager->ListenAddress.load());
  EXPECT_EQ(kSeedingNormal, Set->SeedingMode.load());
  EXPECT_EQ(30u, Set->PeerExtra.load());
  EXPECT_EQ(2u, Base->ChunkSelection.load());
  EXPECT_EQ(1u, Set->HaveSuppression.load());
  EXPECT_EQ(16, Set->HaveCapacity);
  EXPECT_EQ(0u, Set->ReleaseOnChoke.load());
  EXPECT_EQ(0u, Set->PeerLogging.load());
  EXPECT_EQ(0, Set->ReceiveLimit.load());
  EXPECT_EQ(0, Set->SendLimit.load());
  EXPECT_EQ(1u, Set->SplitRateLimit.load());
  EXPECT_EQ(1u, Set->PureSource.load());
  EXPECT_EQ(50, Set->MaxPeers.load());
  EXPECT_EQ(120, Set->KeepAliveInterval.load());
  EXPECT_EQ(1, addresses->MaxAttempts);
  EXPECT_EQ(120, addresses->RetryInterval);
  EXPECT_EQ(15, Set->ConnectTimeout.load());
  EXPECT_EQ(2, Set->ConnectInterval.load());
  EXPECT_STREQ(".partial", storage->Extension);
  EXPECT_EQ(10, storage->SlotCount);
  // No switch: nothing named, both buffers emptied.
  EXPECT_EQ("", Source());
  EXPECT_STREQ("", FileName);
  EXPECT_STREQ("", Folder);
  EXPECT_EQ(1u, Base->PeersEnabled);
  EXPECT_EQ(1u, Base->ReliableEnabled);
}

TEST_F(TorrentHelperTest, ChangedRecordChangesTheEngine) {
  Options.DownloadLimitKB = 8;
  Options.UploadLimitKB = 3;
  Options.PartialExtensionOn = 0;  // final names at once
  Options.StorageSlots = 4;
  Options.ListenPort = 7001;
  Options.ListenAddress[0] = 127;
  Options.ListenAddress[3] = 1;
  Options.PureSource = 0;
  String_CopyN(Options.SeedingModeName, "super", kTorrentNameSize);
  ASSERT_EQ(1, Parse("SkinTorrent"));
  StorageStruct *storage = nullptr;
  Manager_GetStorage(Manager, &storage);
  EXPECT_EQ(8192, Set->ReceiveLimit.load());
  EXPECT_EQ(3072, Set->SendLimit.load());
  EXPECT_STREQ("", storage->Extension);
  EXPECT_EQ(4, storage->SlotCount);
  EXPECT_EQ(7001u, Manager->ListenPort.load());
  uint8_t address[4];
  Manager_GetListenAddress(Manager, address);
  EXPECT_EQ(127, address[0]);
  EXPECT_EQ(1, address[3]);
  EXPECT_EQ(0u, Set->PureSource.load());
  EXPECT_EQ(kSeedingSuper, Set->SeedingMode.load());
}

TEST(TorrentHelperSeeding, NamesInAnyCaseAndOthersAreNormal) {
  const struct {
    const char *Name;
    uint32_t Mode;
  } cases[] = {{"Normal", kSeedingNormal}, {"SUPER", kSeedingSuper}, {"stealth", kSeedingStealth},
               {"Supers", kSeedingNormal}, {"", kSeedingNormal}};
  for (const auto &c : cases) EXPECT_EQ(c.Mode, TorrentHelper_SeedingMode(c.Name)) << c.Name;
}

// One line each; the check names what the switches must have changed.
TEST_F(TorrentHelperTest, SwitchTable) {
  const struct {
    std::string Line;
    std::function<void(TorrentHelperTest &)> Check;
  } cases[] = {
      {"SkinTorrent /MetaURL http://127.0.0.1/a.torrent",
       [](TorrentHelperTest &t) {
         uint32_t type = 0;
         EXPECT_EQ("http://127.0.0.1/a.torrent", t.Source(&type));
         EXPECT_EQ(static_cast<uint32_t>(kContentSourceURL), type);
       }},
      // Any first character and any case name the same switch.
      {"SkinTorrent xmetaurl http://h/b.torrent -NOPEER",
       [](TorrentHelperTest &t) {
         EXPECT_EQ("http://h/b.torrent", t.Source());
         EXPECT_EQ(0u, t.Base->PeersEnabled);
       }},
      {"SkinTorrent /MetaFile /tmp/c.torrent",
       [](TorrentHelperTest &t) {
         uint32_t type = 0;
         EXPECT_EQ("/tmp/c.torrent", t.Source(&type));
         EXPECT_EQ(static_cast<uint32_t>(kContentSourceFile), type);
       }},
      // The identity's value is consumed with it, never read as a switch.
      {"SkinTorrent /DownloadURL http://h/f.bin /URLUniqueID /NoPeer",
       [](TorrentHelperTest &t) {
         uint32_t type = 0;
         EXPECT_EQ("http://h/f.bin", t.Source(&type));
         EXPECT_EQ(static_cast<uint32_t>(kContentSourceDownloadURL), type);
         EXPECT_EQ(1u, t.Base->PeersEnabled);
       }},
      // Two values, then the next switch after them.
      {"SkinTorrent /RateLimit 1000 2000 /NoReliable",
       [](TorrentHelperTest &t) {
         EXPECT_EQ(1u, t.Base->RateLimitOn.load());
         EXPECT_EQ(1000.0, t.Base->ReceiveLimit.load());
         EXPECT_EQ(2000.0, t.Base->SendLimit.load());
         EXPECT_EQ(0u, t.Base->ReliableEnabled);
       }},
      // An unknown switch is skipped; its value is looked at as a switch, and here is one.
      {"SkinTorrent /Speed /NoReliable /Bogus 7",
       [](TorrentHelperTest &t) {
         EXPECT_EQ(0u, t.Base->ReliableEnabled);
         EXPECT_EQ(1u, t.Base->PeersEnabled);
       }},
      {"SkinTorrent /Port 7000 /IP 127.0.0.2",
       [](TorrentHelperTest &t) {
         EXPECT_EQ(7000u, t.Manager->ListenPort.load());
         uint8_t address[4];
         Manager_GetListenAddress(t.Manager, address);
         EXPECT_EQ(127, address[0]);
         EXPECT_EQ(2, address[3]);
       }},
      {"SkinTorrent /Port 70000 /IP localhost",
       [](TorrentHelperTest &t) {
         EXPECT_EQ(6881u, t.Manager->ListenPort.load());
         EXPECT_EQ(0u, t.Manager->ListenAddress.load());
       }},
      {"SkinTorrent /Order 4 /MaxPeers 200", [](TorrentHelperTest &t) {
         EXPECT_EQ(4u, t.Base->ChunkSelection.load());
         EXPECT_EQ(200, t.Set->MaxPeers.load());  // no clamp
       }},
      {"SkinTorrent /Order 9", [](TorrentHelperTest &t) { EXPECT_EQ(2u, t.Base->ChunkSelection.load()); }},
      {"SkinTorrent /NotPureSource /NoStrictEnforcement",
       [](TorrentHelperTest &t) {
         MetaFileStruct *document = nullptr;
         Content_GetMetaFile(t.Content, &document);
         EXPECT_EQ(0u, t.Set->PureSource.load());
         EXPECT_EQ(0, document->Strict);
       }},
      {"SkinTorrent /Filename \"my file.bin\" /Path /srv/down/ /TorrentAgent -XY1234-",
       [](TorrentHelperTest &t) {
         EXPECT_STREQ("my file.bin", t.FileName);
         EXPECT_STREQ("/srv/down/", t.Folder);
         EXPECT_STREQ("-XY1234-", t.Manager->Peer->PeerIdPrefix);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Line);
    TorrentHelper_InitOptions(&Options);
    Manager_SetListenPort(Manager, 0);
    ASSERT_EQ(1, Parse(c.Line));
    c.Check(*this);
  }
}

TEST_F(TorrentHelperTest, HaveSuppressionIgnoresItsValue) {
  Options.HaveSuppression = 0;
  ASSERT_EQ(1, Parse("SkinTorrent /HaveSuppression 0"));
  EXPECT_EQ(1u, Set->HaveSuppression.load());
  ASSERT_EQ(1, Parse("SkinTorrent"));
  EXPECT_EQ(0u, Set->HaveSuppression.load());
}

TEST_F(TorrentHelperTest, ListenSwitchesWaitForAStoppedEngine) {
  Manager->Active = 1;  // the engine thread counts as running
  int result = Parse("SkinTorrent /Port 7000 /IP 127.0.0.2");
  Manager->Active = 0;
  ASSERT_EQ(1, result);
  EXPECT_EQ(6881u, Manager->ListenPort.load());
  EXPECT_EQ(0u, Manager->ListenAddress.load());
}

// A line that cannot be read whole names no source, so the open that follows fails.
TEST_F(TorrentHelperTest, MalformedLinesLeaveNoSource) {
  const std::string longURL = "http://h/" + std::string(400, 'a');
  const struct {
    std::string Line;
    std::string Log;
  } cases[] = {
      {"SkinTorrent /MetaURL", "Couldn't get field (2)"},
      {"SkinTorrent /MetaURL http://h/a.torrent /RateLimit 5", "Couldn't get field (5)"},
      {"SkinTorrent /MetaURL " + longURL, "Value of MetaURL too long"},
      {"SkinTorrent /MetaURL http://h/a.torrent /Path /" + std::string(330, 'p'), "Value of Path too long"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Line);
    LogCapture log;
    EXPECT_EQ(0, Parse(c.Line));
    EXPECT_NE(nullptr, Member);
    EXPECT_EQ("", Source());
    EXPECT_TRUE(log.Contains(c.Log)) << log.Text;
  }
}

struct Parameters {
  std::map<std::string, std::string> Values;
  static int Lookup(echandle context, const char *name, char *buffer, int size) {
    auto *self = reinterpret_cast<Parameters *>(context);
    auto found = self->Values.find(name);
    if (found == self->Values.end()) return 0;
    String_CopyN(buffer, found->second.c_str(), size);
    return 1;
  }
  echandle Context() { return reinterpret_cast<echandle>(this); }
};

TEST(TorrentHelperWrite, LineAsTheControllerWritesIt) {
  char line[kTorrentCommandLineSize];
  Parameters none;
  ASSERT_EQ(1, TorrentHelper_WriteCommandLine(line, sizeof(line), "http://h/a.torrent", "", "", Parameters::Lookup,
                                              none.Context()));
  EXPECT_STREQ("SkinTorrent /MetaURL http://h/a.torrent", line);
  Parameters all;
  all.Values = {{"User.NoReliable", ""}, {"User.NoPeer", ""}, {"User.MaxPeers", "12"}};
  ASSERT_EQ(1, TorrentHelper_WriteCommandLine(line, sizeof(line), "", "http://h/f.bin", "id7", Parameters::Lookup,
                                              all.Context()));
  EXPECT_STREQ("SkinTorrent /DownloadURL http://h/f.bin /URLUniqueID id7 /NORELIABLE /NOPEER /MAXPEERS 12", line);
  // A line that does not fit is not cut.
  Alert_Init();
  LogCapture log;
  EXPECT_EQ(0, TorrentHelper_WriteCommandLine(line, 30, "http://h/a.torrent", "", "", Parameters::Lookup,
                                              all.Context()));
  EXPECT_STREQ("", line);
  EXPECT_TRUE(log.Contains("Command line too long"));
  Alert_Free();
}

// Hostile values from the skin and the process command line stay one value each.
TEST_F(TorrentHelperTest, HostileValuesStayOneValue) {
  const std::string url = "http://h/x.torrent /NoPeer /Filename evil /Path /etc/";
  const std::string quoted = "http://h/\"q\" /NoReliable";
  Parameters user;
  user.Values = {{"User.MaxPeers", "5 /Path /x /Filename y"}};
  const struct {
    std::string MetaURL;
    std::string UniqueID;
  } cases[] = {{url, ""}, {quoted, ""}, {"http://h/ok.torrent", "/NoPeer"}, {"http://h/é ü.torrent", "a b"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.MetaURL);
    char line[kTorrentCommandLineSize];
    ASSERT_EQ(1, TorrentHelper_WriteCommandLine(line, sizeof(line), c.MetaURL.c_str(), "", c.UniqueID.c_str(),
                                                Parameters::Lookup, user.Context()));
    ASSERT_EQ(1, Parse(line));
    uint32_t type = 0;
    EXPECT_EQ(c.MetaURL, Source(&type));
    EXPECT_EQ(static_cast<uint32_t>(kContentSourceURL), type);
    EXPECT_EQ(1u, Base->PeersEnabled);
    EXPECT_EQ(1u, Base->ReliableEnabled);
    EXPECT_EQ(5, Set->MaxPeers.load());
    EXPECT_STREQ("", FileName);
    EXPECT_STREQ("", Folder);
    char unique[kTorrentPathSize];
    Core_GetSwitchValue(line, "URLUniqueID", unique, sizeof(unique));
    EXPECT_EQ(c.UniqueID, std::string(unique));
  }
}

}  // namespace

// The download controller over a small skin on the headless window layer: macro expansion, the
// state change with its scripts and panels, state changes from other threads reaching the skin
// in order through its post queue, the commands (a table), fake mode, tracker client options,
// the shell-execute rule, the metainfo lookup, the command-line pairs, the exit confirmation,
// and the folders an open creates and removes.
#include "CLIENT/skindl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/CLIENT/skindl_fixture.h"

namespace {

TEST_F(Controller, MacrosExpandOnceAndLeaveWhatTheyCannotReplace) {
  String_Copy(C->ProcessCommandLine, "korvane-orvo -x \"{SpeedDown}\" -SavePath /srv");
  struct Case {
    const char *Text;
    int Size;
    const char *Expected;
  } cases[] = {
      {"{SpeedDown}", 320, "0.0 kB/s"},
      {"{speeddown} / {SPEEDUPAVERAGE}", 320, "0.0 kB/s / 0.0 kB/s"},
      {"{TransferLeft} left of {TransferTotal}", 320, "0.0 MB left of 0.0 MB"},
      {"{TransferRatio} {ConnectionsLeech}L {ConnectionsSeed}S", 320, "0.00 0L 0S"},
      {"{DownloadPercent}% {ScanningPercent}%", 320, "0.0% 0.0%"},
      {"a {Nope} b", 320, "a  b"},
      {"{ModuleArguments}", 320, ""},
      {"left { open", 320, "left { open"},
      {"{SpeedUpMaximum}|{SpeedDamped}|{TransferTime}|{OutputPath}", 320, "|||"},
      // An inserted value is never expanded again: the command line holds a macro name.
      {"[{Arguments}]", 320, "[-x \"{SpeedDown}\" -SavePath /srv]"},
      // No room for the longer value: the macro and the rest stay as they are.
      {"{Arguments} tail", 20, "{Arguments} tail"},
  };
  for (const Case &c : cases) EXPECT_EQ(Expand(c.Text, c.Size), c.Expected) << c.Text;
  std::string documents = Expand("{UserDocuments}");
  EXPECT_FALSE(documents.empty());
  EXPECT_EQ(documents.back(), '/');
}

TEST_F(Controller, StateChangeRunsScriptsAndSetsPanels) {
  SkinDownload_SetState(C, kSkinStateInitializing);
  EXPECT_EQ(Variable("trace"), "") << "the same state again runs no script";

  SkinDownload_SetState(C, kSkinStateDownloading);
  EXPECT_EQ(Variable("trace"), "<Downloading>");
  EXPECT_EQ(Visible("Main.MainPanel.DownloadingPanel"), 1u);
  EXPECT_EQ(Visible("Main.MainPanel.NamePanel"), 1u);

  SkinDownload_SetState(C, kSkinStateFailure);
  EXPECT_EQ(Variable("trace"), "<Downloading><Failure>") << "a network failure shows the panel";
  EXPECT_EQ(Visible("Main.MainPanel.FailurePanel"), 1u);
  EXPECT_EQ(Visible("Main.MainPanel.StatePanel"), 0u);
  EXPECT_EQ(Eval("<Update/>"), "true");

  // The user gave up at a save prompt: the program closes instead of showing the failure.
  SkinDownload_SetState(C, kSkinStateInitializing);
  TorrentHelper_SetLastError(kTorrentHelperCancelled);
  SetVariable("trace", "");
  SkinDownload_SetState(C, kSkinStateFailure);
  EXPECT_EQ(Variable("trace"), "<Failureclose");
}

// The engine stopped the download for its disk: the next refresh enters Failure, whose panel
// names the disk instead of the network.
TEST_F(Controller, ADownloadStoppedForItsDiskFailsWithTheDiskInItsPanel) {
  const struct {
    uint32_t Fault;
    const char *Text;
  } cases[] = {{kContentWriteFaultDiskFull, "The disk is full."},
               {kContentWriteFaultError, "Unable to write to the disk."},
               {kContentWriteFaultNone, "Unable to contact the network."}};
  BaseStruct *base = OpenDownload(OneFileTorrent(), Folder.Path + "/out/");
  ContentStruct *content = nullptr;
  Base_GetContent(base, &content);
  for (const auto &one : cases) {
    SCOPED_TRACE(one.Text);
    SkinDownload_SetState(C, kSkinStateDownloading);
    content->WriteFault = one.Fault;
    SetVariable("trace", "");
    Eval("<Update/>");
    if (one.Fault == kContentWriteFaultNone) {
      EXPECT_EQ(Variable("trace"), "") << "a paused download stays in its state";
      SkinDownload_SetState(C, kSkinStateFailure);
    } else {
      EXPECT_EQ(Variable("trace"), "<Failure>");
    }
    Eval("<Update/>");  // as the shipped skin's state scripts do
    EXPECT_EQ(Text("Main.MainPanel.FailurePanel.ErrorText1"), one.Text);
  }
}

TEST_F(Controller, ChangesFromOtherThreadsRunTheirScriptsWithTheirOwnState) {
  Refresh = true;
  std::thread worker([&] {
    SkinDownload_SetState(C, kSkinStateScanning);
    SkinDownload_SetState(C, kSkinStateDownloading);
    SkinDownload_SetState(C, kSkinStateCompleted);
  });
  worker.join();
  int32_t state = 0;
  SkinDownload_GetState(C, &state);
  EXPECT_EQ(state, kSkinStateCompleted) << "the state is stored at once";
  EXPECT_EQ(Variable("trace"), "") << "no script ran on the worker";
  EXPECT_EQ(Visible("Main.MainPanel.NamePanel"), 0u);

  // Each queued change runs in order with its own state: "GetState", its panels and "Update".
  EXPECT_EQ(Skin_DrainPosts(C->Skin), 1);
  EXPECT_EQ(Variable("trace"), "<Scanning><Downloading><Completed>");
  EXPECT_EQ(Seen, "010") << "Scanning hides the downloading panel, Downloading shows it, Completed hides it";
  EXPECT_EQ(Texts, "Scan 0.0% 0.000000\nTransfer paused! 100.000000\nDownload Complete! 100.000000\n");
  EXPECT_EQ(Eval("<GetState/>"), "Completed") << "between changes the stored state";
  EXPECT_EQ(Skin_DrainPosts(C->Skin), 0);

  // A change made on the skin's thread runs after the ones queued before it, at once.
  SetVariable("trace", "");
  std::thread again([&] {
    SkinDownload_SetState(C, kSkinStateScanning);
    SkinDownload_SetState(C, kSkinStateDownloading);
  });
  again.join();
  SkinDownload_SetState(C, kSkinStateFailure);
  EXPECT_EQ(Variable("trace"), "<Scanning><Downloading><Failure>");
  Skin_DrainPosts(C->Skin);
  EXPECT_EQ(Variable("trace"), "<Scanning><Downloading><Failure>") << "nothing runs twice";
}

// The engine completes the download while a worker switches it on: the worker's test of the
// state and its change are one step, so Completed is never replaced by Downloading. The clock
// read inside that step (the time Downloading begins) lets the completion try to come in there.
struct RacingClock {
  static uint32_t Tick(void *context) {
    auto *self = static_cast<RacingClock *>(context);
    if (std::this_thread::get_id() == self->Worker && self->Armed.exchange(false)) {
      std::thread engine([self] { SkinDownload_OnComplete(nullptr, reinterpret_cast<echandle>(self->C)); });
      // Give it every chance to run before this read returns.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      self->Engine = std::move(engine);
    }
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  static int64_t Precise(void *) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static void Sleep(void *, uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  SkinDownloadStruct *C = nullptr;
  std::thread::id Worker;
  std::atomic<bool> Armed{false};
  std::thread Engine;
};

TEST_F(Controller, CompletionDuringTheSwitchToDownloadingIsNeverLost) {
  SkinDownload_SetState(C, kSkinStateScanning);
  RacingClock racing;
  racing.C = C;
  PlatformClockHook hook = {RacingClock::Tick, RacingClock::Precise, RacingClock::Sleep, &racing};
  Platform_SetClockHook(&hook);
  std::thread worker([&] {
    racing.Worker = std::this_thread::get_id();
    racing.Armed = true;
    SkinDownload_SetStateUnless(C, kSkinStateDownloading, kSkinStateCompleted);
  });
  worker.join();
  racing.Engine.join();
  Platform_SetClockHook(nullptr);
  int32_t state = 0;
  SkinDownload_GetState(C, &state);
  EXPECT_EQ(state, kSkinStateCompleted);
  SetVariable("trace", "");
  Skin_DrainPosts(C->Skin);
  EXPECT_EQ(Variable("trace"), "<Downloading><Completed>") << "and the skin sees the same order";
  // Once Completed, switching on again leaves it there.
  EXPECT_EQ(SkinDownload_SetStateUnless(C, kSkinStateDownloading, kSkinStateCompleted), 0);
}

TEST_F(Controller, CommandsAnswerWithoutADownload) {
  struct Case {
    const char *Command;
    const char *Expected;
  } cases[] = {
      {"<GetState/>", "Initializing"},
      {"<GetConnectedPeerMaximum/>", "-1"},
      {"<SetConnectedPeerMaximum><Int32>5</Int32></SetConnectedPeerMaximum>", "failed"},
      {"<GetUserSetting><String>Flag</String><String>Boolean</String></GetUserSetting>", "true"},
      {"<GetUserSetting><String>Missing</String><String>Boolean</String></GetUserSetting>", "false"},
      {"<GetUserSetting><String>Number</String><String>Int</String></GetUserSetting>", "42"},
      {"<GetUserSetting><String>Number</String><String>Float</String></GetUserSetting>", "untouched"},
      {"<GetUserParameter><String>User.None</String></GetUserParameter>", ""},
      {"<GetLanguageText><String>StateScanning</String></GetLanguageText>", "Scan 0.0%"},
      {"<GetOutputPath/>", ""},
      {"<GetOutputFilename/>", ""},
      {"<GetMetaFileText><String>name</String></GetMetaFileText>", ""},
      {"<GetBaseHandle/>", "null"},
      {"<GetDownloadBitFieldHandle/>", "null"},
      {"<IsActive/>", "false"},
      {"<IsProcessOpen><GetBaseHandle/></IsProcessOpen>", "false"},
      {"<GetTransferBytesLeft/>", "0"},
      {"<GetDownloadPercent/>", "0.000000"},
      {"<GetTransferTimeLeft/>", ""},
      {"<OnClose/>", "true"},
      {"<StopDownload/>", "true"},
      {"<Update/>", "true"},
      {"<GetState><Int32>1</Int32></GetState>", "failed"},
      {"<Debug_Print><String>hello</String></Debug_Print>", "true"},
  };
  for (const Case &c : cases) EXPECT_EQ(Eval(c.Command), c.Expected) << c.Command << "\n" << Log.Text;
  EXPECT_EQ(Eval("<ShellExecute><String></String><String></String><String></String></ShellExecute>"), "null");
  EXPECT_TRUE(Log.Contains("Execute process [  (0)]")) << "an empty file still logs the line";
}

TEST_F(Controller, FakeModeClimbsThroughEveryStateOnRefreshes) {
  C->FakeDownload = 1;
  EXPECT_EQ(Eval("<GetOutputFilename/>"), "setup-tool.bin");
  ASSERT_EQ(SkinDownload_Restart(C), 1);
  int32_t state = 0;
  SkinDownload_GetState(C, &state);
  ASSERT_EQ(state, kSkinStateScanning) << Log.Text;
  int refreshes = 0;
  for (; refreshes < 300 && state != kSkinStateDownloading; refreshes++) {
    Eval("<Update/>");
    SkinDownload_GetState(C, &state);
  }
  EXPECT_EQ(refreshes, 100);
  EXPECT_EQ(Eval("<GetTransferTotalBytes/>"), "409600");
  for (refreshes = 0; refreshes < 300 && state != kSkinStateCompleted; refreshes++) {
    Eval("<Update/>");
    SkinDownload_GetState(C, &state);
  }
  EXPECT_EQ(refreshes, 100);
  EXPECT_EQ(Eval("<GetDownloadPercent/>"), "100.000000");
}

TEST_F(Controller, TrackerOptionsCapPeersAndIgnoreWhatTheyCannotUse) {
  BaseStruct *base = OpenDownload(OneFileTorrent(), Folder.Path + "/out/");
  BitBaseStruct *set = nullptr;
  Base_GetBitBase(base, &set);
  int32_t peers = 0;
  SkinDownload_OnClientOptions(base, nullptr, reinterpret_cast<echandle>(C),
                               "CO-OutboundConnections-20, CO-PeerOutboundRateLimit-8 CO--3 CO-Odd- junk");
  BitBase_GetMaxPeers(set, &peers);
  EXPECT_EQ(peers, 20);
  EXPECT_TRUE(Log.Contains("Received Client Option [OutboundConnections] [20]"));
  EXPECT_TRUE(Log.Contains("Received Client Option [PeerOutboundRateLimit] [8]"));
  EXPECT_FALSE(Log.Contains("Received Client Option [Odd]")) << "an empty value is ignored";
  SkinDownload_OnClientOptions(base, nullptr, reinterpret_cast<echandle>(C), "CO-OutboundConnections-200");
  BitBase_GetMaxPeers(set, &peers);
  EXPECT_EQ(peers, 50) << "a tracker only lowers the limit";
  EXPECT_EQ(Eval("<SetConnectedPeerMaximum><Int32>200</Int32></SetConnectedPeerMaximum>"), "true");
  EXPECT_EQ(Eval("<GetConnectedPeerMaximum/>"), "200") << "the skin is not clamped";
  EXPECT_EQ(Eval("<SetConnectedPeerMaximum><Int32>-3</Int32></SetConnectedPeerMaximum>"), "true");
  EXPECT_EQ(Eval("<GetConnectedPeerMaximum/>"), "0");
}

TEST_F(Controller, MetaFileTextTakesKeysNotValues) {
  std::string torrent = OneFileTorrent("payload.iso");
  torrent.insert(torrent.find("4:info"), "7:comment4:name");
  OpenDownload(torrent, Folder.Path + "/out/");
  EXPECT_EQ(Eval("<GetMetaFileText><String>name</String></GetMetaFileText>"), "") << "nothing in Initializing";
  SkinDownload_SetState(C, kSkinStateScanning);
  EXPECT_EQ(Eval("<GetMetaFileText><String>NAME</String></GetMetaFileText>"), "payload.iso");
  EXPECT_EQ(Eval("<GetMetaFileText><String>piece length</String></GetMetaFileText>"), "32768");
  EXPECT_EQ(Eval("<GetOutputFilename/>"), "payload.iso");
  EXPECT_EQ(Expand("{PieceLength} {PieceTotal} {SourceFilename}"), "32 KB 2 download.torrent");
}

TEST_F(Controller, CommandLinePairsBecomeUserParameters) {
  WinMain_ReadPairs(C, "prog -SavePath dl/x /NoPeer -MaxPeers", "/start/");
  char value[320] = {};
  ASSERT_EQ(SkinDownload_GetUserParameter(C, "user.savepath", value, sizeof(value)), 1);
  EXPECT_STREQ(value, "/start/dl/x") << "a relative folder is read against the start folder";
  ASSERT_EQ(SkinDownload_GetUserParameter(C, "User.NoPeer", value, sizeof(value)), 1);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(SkinDownload_GetUserParameter(C, "User.MaxPeers", value, sizeof(value)), 0) << "no value field: ignored";
  EXPECT_EQ(Eval("<GetUserParameter><String>User.SavePath</String></GetUserParameter>"), "/start/dl/x");
}

TEST_F(Controller, TheSavePathTypedByTheUserIsTakenAsItStands) {
  C->FakeDownload = 1;  // the start step then starts no worker
  SkinDownload_SetUserParameter(C, "User.SavePath", "/srv/{SpeedDown}dl");
  ASSERT_EQ(SkinDownload_Start(C), 1) << Log.Text;
  EXPECT_STREQ(C->Transfer->Options->SaveFolder, "/srv/{SpeedDown}dl/");
  EXPECT_EQ(C->Transfer->Options->PromptForOutput, 0);
}

TEST_F(Controller, ExitIsConfirmedOnlyWhileTheDownloadRuns) {
  C->Transfer->Options->PromptOnExit = 1;
  WinMainContext context = {};
  int refused = 0;
  setenv("KORVANE_UI", "script", 1);
  setenv("KORVANE_UI_ANSWERS", "exit=no", 1);
  SkinDownload_SetState(C, kSkinStateDownloading);
  EXPECT_EQ(WinMain_ConfirmExit(&context, C, &refused), 0);
  EXPECT_EQ(refused, 1);
  setenv("KORVANE_UI_ANSWERS", "exit=yes", 1);
  EXPECT_EQ(WinMain_ConfirmExit(&context, C, &refused), 1);
  setenv("KORVANE_UI_ANSWERS", "exit=no", 1);
  for (int32_t state : {kSkinStateCompleted, kSkinStateFailure}) {
    SkinDownload_SetState(C, state);
    EXPECT_EQ(WinMain_ConfirmExit(&context, C, &refused), 1) << state;
    EXPECT_EQ(refused, 0);
  }
  unsetenv("KORVANE_UI");
  unsetenv("KORVANE_UI_ANSWERS");
}

// After a failed open the exit question goes through the open's box (the option record holds
// it): with the style of that box, and silenced by "User.SuppressMessageBox" (which refuses).
TEST_F(Controller, TheExitBoxAfterAFailedOpenIsTheOpensBox) {
  struct Seen {
    std::string Key;
    unsigned Style = 0;
    void *Owner = nullptr;
  };
  static Seen gSeen;
  gSeen = {};
  TorrentOptionsStruct *o = C->Transfer->Options;
  TorrentHelper_SetMessageBox(nullptr, [](void *owner, const char *key, const char *, const char *, unsigned style,
                                          void *) {
    gSeen = {key, style, owner};
    return kPromptResultYes;
  });
  ManagerMemberStruct *member = nullptr;
  EXPECT_EQ(TorrentHelper_Open(nullptr, ("SkinTorrent /MetaFile " + Folder.File("missing.torrent")).c_str(), Manager, o,
                               &member, nullptr),
            0);
  ASSERT_NE(o->MessageBoxFunction, nullptr) << "the open copied its box into the record";
  o->PromptOnExit = 1;
  SkinDownload_SetState(C, kSkinStateDownloading);
  C->MainWindow = this;
  WinMainContext context = {};
  int refused = 0;
  EXPECT_EQ(WinMain_ConfirmExit(&context, C, &refused), 1);
  EXPECT_EQ(gSeen.Key, "exit");
  EXPECT_EQ(gSeen.Style, 0x1134u);
  EXPECT_EQ(gSeen.Owner, static_cast<void *>(this));

  // The controller's own box, as the open worker installs it: suppressed, nothing is asked.
  TorrentHelper_SetMessageBox(C, SkinDownload_MessageBox);
  TorrentHelper_Open(nullptr, ("SkinTorrent /MetaFile " + Folder.File("missing.torrent")).c_str(), Manager, o, &member,
                     nullptr);
  TorrentHelper_SetMessageBox(nullptr, nullptr);
  setenv("KORVANE_UI", "script", 1);
  setenv("KORVANE_UI_ANSWERS", "exit=yes", 1);
  SkinDownload_SetUserParameter(C, "User.SuppressMessageBox", "TRUE");
  EXPECT_EQ(WinMain_ConfirmExit(&context, C, &refused), 0) << "the scripted yes was never asked";
  EXPECT_EQ(refused, 1);
  unsetenv("KORVANE_UI");
  unsetenv("KORVANE_UI_ANSWERS");
}

TEST_F(Controller, InitializedWithoutATopLevelControlForgetsTheMainWindow) {
  EXPECT_EQ(Eval("<Initialized/>"), "true");
  EXPECT_EQ(C->MainIWindow, Main->IWindowHandle);
  EXPECT_NE(C->MainWindow, nullptr);
  Control_Dispose(Main);
  Control_Release(&Main);
  EXPECT_EQ(Eval("<Initialized/>"), "true");
  EXPECT_EQ(C->MainIWindow, nullptr) << "the disposed dialog's window is gone";
  EXPECT_EQ(C->MainWindow, nullptr);
}

// Closing while the metainfo server accepts and never answers: the stop aborts the open's
// fetch, joins its worker at once and leaves nothing in the save folder.
TEST_F(Controller, ClosingDuringAStalledMetainfoFetchEndsPromptlyAndLeavesNothing) {
  engine_test::SilentServer server;
  XMLNodeStruct *node = nullptr;
  ASSERT_EQ(Xml_FindPath(C->Skin->Document, "xml.Application.User.Torrent", &node), 1);
  ASSERT_EQ(Xml_SetValue(C->Skin->Document, node, server.Url("stall.torrent").c_str()), 1);
  std::string out = Folder.File("out");
  SkinDownload_SetUserParameter(C, "User.SavePath", (out + "/").c_str());
  ASSERT_EQ(SkinDownload_Start(C), 1) << Log.Text;
  ASSERT_TRUE(server.Accept()) << Log.Text;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SkinDownload_StopTransfer(C), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(Linked_First(SkinWorkerStruct, &C->Workers), nullptr) << "the open worker was joined";
  EXPECT_TRUE(Log.Contains("Meta info fetch aborted")) << Log.Text;
  EXPECT_FALSE(Log.Contains("did not end")) << Log.Text;
  EXPECT_FALSE(std::filesystem::exists(out) && !std::filesystem::is_empty(out));
}

TEST(OpenFolders, OnlyCreatedLevelsGoAndOnlyWhenEmpty) {
  LogCapture log;
  TempFolder folder;
  std::string top = folder.Path + "/a";
  TorrentHelperFolders created = {};
  ASSERT_EQ(TorrentHelper_CreateFolder(&created, (top + "/b/c/").c_str()), 1);
  EXPECT_EQ(created.Count, 3);
  EXPECT_EQ(TorrentHelper_DeleteFolder(&created), 1);
  EXPECT_FALSE(engine_test::Exists(top)) << "every level it made, deepest first";

  // Someone put a file into a middle level meanwhile: it and everything above stay.
  created = {};
  ASSERT_EQ(TorrentHelper_CreateFolder(&created, (top + "/b/c").c_str()), 1);
  engine_test::WriteFile(top + "/b/keep.txt", "mine");
  EXPECT_EQ(TorrentHelper_DeleteFolder(&created), 0);
  EXPECT_FALSE(engine_test::Exists(top + "/b/c"));
  EXPECT_EQ(engine_test::ReadFile(top + "/b/keep.txt"), "mine");

  // A folder that existed before is never recorded, so never removed.
  created = {};
  ASSERT_EQ(TorrentHelper_CreateFolder(&created, (top + "/b").c_str()), 1);
  EXPECT_EQ(created.Count, 0);
  EXPECT_EQ(TorrentHelper_CreateFolder(&created, "relative/path"), 0);
  EXPECT_EQ(TorrentHelper_CreateFolder(&created, (top + "/../escape").c_str()), 0);
  EXPECT_FALSE(engine_test::Exists(folder.Path + "/escape"));

  struct Case {
    const char *Path;
    int Clean;
  } cases[] = {{"/srv/dl/", 1}, {"/srv/dl", 1}, {"srv/dl", 0}, {"", 0}, {"/srv/../etc", 0},
               {"/srv/./dl", 0}, {"/srv/..", 0}, {"/srv/.hidden/x", 1}, {"/srv/..x/", 1}};
  for (const Case &c : cases) EXPECT_EQ(TorrentHelper_IsCleanAbsolute(c.Path), c.Clean) << c.Path;
}

}  // namespace

TEST_F(OpenStep, OneFileGoesToTheSaveFolderAndTheSameTorrentIsRefused) {
  std::string save = Folder.Path + "/save/";
  ASSERT_EQ(Open("one.torrent", ""), 1) << Log.Text;
  EXPECT_EQ(OutputOf(0), save + "one.bin");
  EXPECT_TRUE(Log.Contains("File doesn't exist [" + save + "one.bin][0]")) << Log.Text;
  EXPECT_EQ(Open("one.torrent", ""), 0);
  EXPECT_EQ(LastError(), kTorrentHelperDuplicate);
  int32_t count = 0;
  ManagerMemberStruct *member = nullptr;
  for (int more = Manager_FirstMember(Manager, &member); more; more = Manager_NextMember(Manager, member, &member)) count++;
  EXPECT_EQ(count, 1) << "the refused open leaves no member";
}

TEST_F(OpenStep, AFileAnotherDownloadWritesIsChosenAnew) {
  engine_test::WriteFile(Folder.File("two.torrent"),
                         engine_test::MakeTorrent("one.bin", {{"one.bin", engine_test::Bytes(40000, 9)}}, 32768));
  ASSERT_EQ(Open("one.torrent", ""), 1) << Log.Text;
  EXPECT_EQ(Open("two.torrent", ""), 0) << "nobody chooses another file";
  EXPECT_EQ(LastError(), kTorrentHelperCancelled);
  std::string mine = Folder.Path + "/mine/";
  ASSERT_EQ(Open("two.torrent", ("save-file=" + mine + "two.bin").c_str()), 1) << Log.Text;
  EXPECT_EQ(OutputOf(1), mine + "two.bin");
  EXPECT_EQ(OutputOf(0), Folder.Path + "/save/one.bin");
}

TEST_F(OpenStep, ExistingDataIsKeptAskedAboutOrRefused) {
  std::string save = Folder.Path + "/save/";
  engine_test::WriteFile(save + "one.bin", Data);
  int64_t existing = 0;
  ASSERT_EQ(Open("one.torrent", "overwrite=no", &existing), 1) << "a whole file asks nothing";
  EXPECT_EQ(existing, static_cast<int64_t>(Data.size()));
  Manager_RemoveMember(Manager, Members[0]);
  Manager_ReleaseMember(Manager, &Members[0]);
  Members.clear();

  // Another file under that name: the user keeps it, and a run nobody answers cannot loop.
  engine_test::WriteFile(save + "one.bin", "not the payload");
  EXPECT_EQ(Open("one.torrent", "overwrite=no"), 0);
  EXPECT_EQ(LastError(), kTorrentHelperCancelled);
  EXPECT_EQ(engine_test::ReadFile(save + "one.bin"), "not the payload");
  EXPECT_TRUE(Log.Contains("A repeated save prompt is cancelled")) << Log.Text;
  ASSERT_EQ(Open("one.torrent", "overwrite=yes"), 1) << "the user may overwrite it";
}

// Someone who answers is asked again after refusing to overwrite: here the script answers the
// Save As dialog, and the file it names is gone by the second asking (the user moved it away).
TEST_F(OpenStep, ARefusedOverwriteAsksAgainWhenSomeoneAnswers) {
  Options.PromptForOutput = 1;
  std::string mine = Folder.Path + "/mine/";
  RunCommand("mkdir -p '" + mine + "'");
  engine_test::WriteFile(mine + "one.bin", "not the payload");
  static std::string gFile;
  static int gAsked;
  gFile = mine + "one.bin";
  gAsked = 0;
  TorrentHelper_SetMessageBox(nullptr, [](void *, const char *key, const char *, const char *, unsigned, void *) {
    if (std::string(key) != "overwrite") return kPromptResultOk;
    gAsked++;
    unlink(gFile.c_str());
    return kPromptResultNo;
  });
  EXPECT_EQ(Open("one.torrent", ("save-file=" + mine + "one.bin").c_str()), 1) << Log.Text;
  TorrentHelper_SetMessageBox(nullptr, nullptr);
  EXPECT_EQ(gAsked, 1);
  EXPECT_FALSE(Log.Contains("A repeated save prompt is cancelled")) << Log.Text;
  EXPECT_EQ(OutputOf(0), mine + "one.bin");
}

TEST_F(OpenStep, RefusedOverwriteOfSeveralFilesFailsTheOpen) {
  std::string target = Folder.Path + "/save/many/";
  engine_test::WriteFile(target + "a.bin", "not the payload");
  EXPECT_EQ(Open("many.torrent", "overwrite=no"), 0) << Log.Text;
  EXPECT_EQ(LastError(), kTorrentHelperCancelled);
  EXPECT_EQ(engine_test::ReadFile(target + "a.bin"), "not the payload");
  ASSERT_EQ(Open("many.torrent", "overwrite=yes"), 1) << "the user may overwrite them";
  Manager_RemoveMember(Manager, Members[0]);
  Manager_ReleaseMember(Manager, &Members[0]);
  Members.clear();

  // The open's first dialog may choose another folder instead.
  std::string elsewhere = Folder.Path + "/elsewhere/";
  mkdir(elsewhere.c_str(), 0700);
  ASSERT_EQ(Open("many.torrent", ("overwrite=no;select-folder=" + elsewhere).c_str()), 1) << Log.Text;
  EXPECT_TRUE(Log.Contains("Save path [" + elsewhere + "]")) << Log.Text;
}

TEST_F(OpenStep, ChosenNamesLoseThePartialExtensionAndMustBeAbsolute) {
  Options.PromptForOutput = 1;
  std::string chosen = Folder.Path + "/mine/";
  RunCommand("mkdir -p '" + chosen + "'");
  ASSERT_EQ(Open("one.torrent", ("save-file=" + chosen + "tool.bin.PARTIAL").c_str()), 1) << Log.Text;
  EXPECT_EQ(OutputOf(0), chosen + "tool.bin");
  EXPECT_FALSE(engine_test::Exists(Folder.Path + "/save")) << "the folder made for the suggestion goes again";
  EXPECT_EQ(Open("many.torrent", "select-folder=relative/path"), 0);
  EXPECT_EQ(Open("many.torrent", "select-folder=cancel"), 0);
  EXPECT_EQ(LastError(), kTorrentHelperCancelled);
  EXPECT_FALSE(engine_test::Exists(Folder.Path + "/save")) << "a cancelled prompt leaves nothing on disk";
}

TEST_F(OpenStep, SeveralFilesGoIntoAFolderOfTheirOwnName) {
  ASSERT_EQ(Open("many.torrent", ""), 1) << Log.Text;
  EXPECT_TRUE(Log.Contains("Save path [" + Folder.Path + "/save/many/]")) << Log.Text;
  String_Copy(Options.SaveFolder, "save/");
  EXPECT_EQ(Open("one.torrent", ""), 0) << "a relative save folder is refused";
}

TEST(TimeLeft, EstimatesOnlyAfterAMegabyteAndReadsAsTheSkinShowsIt) {
  EXPECT_EQ(SkinDownload_EstimateTimeLeft(1048576, 1000, 10, 0), kSkinTimeUnknown);
  EXPECT_NEAR(SkinDownload_EstimateTimeLeft(1048577, 1048577 * 9, 10, 0), 10 * 9 / 0.9, 1e-6);
  EXPECT_EQ(SkinDownload_EstimateTimeLeft(5000000, 1000, 0, 0), 0) << "no time has passed yet";
  EXPECT_EQ(SkinDownload_EstimateTimeLeft(2000000, 1ull << 40, 1000, 0), kSkinTimeUnknown) << "a week at most";
  struct Case {
    double Seconds;
    const char *Key, *Duration;
  } cases[] = {
      {0, "TransferTimeEstimating", ""},         {kSkinTimeUnknown, "TransferTimeEstimating", ""},
      // Every part is shown, zero ones in front too.
      {59.9, "TransferTimeMinuteLeft", "0w 0d  0h  1m"}, {60, "TransferTime", "0w 0d  0h  1m"},
      {3725, "TransferTime", "0w 0d  1h  2m"}, {90061, "TransferTime", "0w 1d  1h  1m"},
      {604799, "TransferTime", "0w 6d 23h 59m"},
  };
  for (const Case &c : cases) {
    const char *key = nullptr, *text = nullptr;
    SkinDownload_TimeLeftKey(c.Seconds, &key, &text);
    EXPECT_STREQ(key, c.Key) << c.Seconds;
    char duration[80];
    SkinDownload_FormatDuration(c.Seconds == kSkinTimeUnknown ? 0 : c.Seconds, duration, sizeof(duration));
    EXPECT_STREQ(duration, c.Duration) << c.Seconds;
  }
}

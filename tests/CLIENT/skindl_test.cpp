// The download controller over a small skin on the headless window layer: macro expansion, the
// state change with its scripts and panels, state changes from other threads reaching the skin
// in order through its post queue, the commands (a table), fake mode, tracker client options,
// the shell-execute rule, the metainfo lookup, the command-line pairs, the exit confirmation,
// the folders an open creates and removes, and the private resume folder.
#include "CLIENT/skindl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/kickstrt.h"
#include "BASE/manager.h"
#include "CLIENT/trnthlpr.h"
#include "CLIENT/trnthlpr_open.h"
#include "CLIENT/winmain.h"
#include "platform/prompt.h"
#include "runtime/str.h"
#include "runtime/xml.h"
#include "skin/bcontrol.h"
#include "skin/property.h"
#include "skin/skin.h"
#include "skin/xmlscript.h"
#include "tests/BASE/engine_fixture.h"
#include "tests/support/support.h"

namespace {

// Each state script appends to the variable "trace": "<" and ">" around a change, "close" for
// Application.Close.
#define APPEND(text)                                                                                       \
  "<SetVar><String>trace</String><Concat><GetVar><String>trace</String></GetVar>" text "</Concat></SetVar>"
const char kSkin[] = R"(<?xml version="1.0"?>
<Application>
  <Option><UniqueName>Skin Test</UniqueName></Option>
  <User><Flag>TRUE</Flag><Number>42</Number><FakeInstaller>setup-tool.bin</FakeInstaller>
    <Torrent>http://127.0.0.1:9/none.torrent</Torrent></User>
  <Languages><English><StateScanning>Scan {ScanningPercent}%</StateScanning></English></Languages>
  <Scripts>
    <Script Name="EventStateChanging">)" APPEND("<Concat><String>&lt;</String><GetState/></Concat>") R"(</Script>
    <Script Name="EventStateChanged">)" APPEND("<String>&gt;</String>") R"(<Note/></Script>
    <Script Name="Application.Close">)" APPEND("<String>close</String>") R"(</Script>
  </Scripts>
  <Dialog>
    <Control Type="Dialog" Name="Main"><Width>200</Width><Height>100</Height><Visible>TRUE</Visible>
      <Control Type="Static" Name="MainPanel"><Visible>TRUE</Visible>
        <Control Type="Static" Name="NamePanel"/>
        <Control Type="Static" Name="StatePanel"><Visible>TRUE</Visible>
          <Control Type="Static" Name="StateText"><Visible>TRUE</Visible></Control>
        </Control>
        <Control Type="Static" Name="DownloadingPanel"/>
        <Control Type="Static" Name="FailurePanel">
          <Control Type="Static" Name="ErrorText1"/>
        </Control>
      </Control>
    </Control>
  </Dialog>
</Application>)";

struct Controller;
Controller *gTest = nullptr;
int NoteDownloadingPanel(XMLScriptStruct *, XMLStruct *, XMLNodeStruct *, PropertyStruct *result);

struct Controller : testing::Test {
  LogCapture Log;
  TempFolder Folder;
  SkinDownloadStruct *C = nullptr;
  ManagerStruct *Manager = nullptr;
  ControlStruct *Main = nullptr;
  XMLStruct *Expression = nullptr;
  std::string Seen;     // the downloading panel's visibility each time EventStateChanged ran
  bool Refresh = false;  // Note also runs "Update" and keeps what it wrote:
  std::string Texts;     // the state text and the scanning percent, one line per change

  void SetUp() override {
    setenv("KORVANE_WM", "headless", 1);
    setenv("KORVANE_SHELL_EXECUTE", "log", 1);
    Alert_Init();
    TorrentHelper_SetLastError(0);
    ASSERT_EQ(SkinDownload_Create(&C), 1);
    gTest = this;
    Seen.clear();
    Texts.clear();
    XMLScript_RegisterCommand(C->Skin->Script, "Note", NoteDownloadingPanel);
    engine_test::WriteFile(Folder.File("skin.xml"), kSkin);
    engine_test::WriteFile(Folder.File("main.lst"), "skin.xml\n");
    ASSERT_EQ(SkinDownload_LoadSkin(C, nullptr, Folder.File("main.lst").c_str()), 1) << Log.Text;
    ASSERT_EQ(Skin_CreateControl(C->Skin, "Main", &Main), 1) << Log.Text;
    SetVariable("trace", "");
    Manager_Create(&Manager);
    ASSERT_EQ(SkinDownload_AttachManager(C, Manager), 1);
  }
  void TearDown() override {
    if (Expression != nullptr) Xml_Destroy(&Expression);
    if (Main != nullptr) {
      Control_Dispose(Main);
      Control_Release(&Main);
    }
    SkinDownload_Destroy(&C);
    Manager_Destroy(&Manager);
    Alert_Free();
    TorrentHelper_SetLastError(0);
  }

  void SetVariable(const char *name, const char *text) {
    PropertyStruct *p = nullptr;
    Property_Create(&p);
    Property_SetString(p, text);
    XMLScript_SetVariable(C->Skin->Script, name, p);
    Property_Destroy(&p);
  }
  std::string Variable(const char *name) {
    PropertyStruct *p = nullptr;
    Property_Create(&p);
    char text[1024] = {};
    if (XMLScript_GetVariable(C->Skin->Script, name, p)) Property_GetStringBuffer(p, text, sizeof(text));
    Property_Destroy(&p);
    return text;
  }
  // Runs one command element; its result as text ("failed" when the handler refused).
  std::string Eval(const std::string &command) {
    if (Expression != nullptr) Xml_Destroy(&Expression);
    Xml_Create(&Expression);
    EXPECT_EQ(Xml_ParseString(Expression, ("<X>" + command + "</X>").c_str()), 1) << command;
    PropertyStruct *result = nullptr;
    Property_Create(&result);
    Property_SetString(result, "untouched");
    std::string out = "failed";
    if (XMLScript_Execute(C->Skin->Script, Expression, XMLScript_FirstElement(Expression->First), result)) {
      uint32_t type = 0;
      Property_GetType(result, &type);
      char text[1024] = {};
      void *handle = nullptr;
      switch (type) {
        case PROPERTY_TYPESTRING: Property_GetStringBuffer(result, text, sizeof(text)), out = text; break;
        case PROPERTY_TYPEBOOLEAN: out = result->Value.Boolean ? "true" : "false"; break;
        case PROPERTY_TYPEINT32: out = std::to_string(result->Value.Int32); break;
        case PROPERTY_TYPEUINT64: out = std::to_string(result->Value.UInt64); break;
        case PROPERTY_TYPEFLOAT64: out = std::to_string(result->Value.Float64); break;
        case PROPERTY_TYPEHANDLE: Property_GetHandle(result, &handle), out = handle ? "handle" : "null"; break;
        default: out = "type " + std::to_string(type);
      }
    }
    Property_Destroy(&result);
    return out;
  }
  std::string Expand(const std::string &text, int size = 320) {
    std::vector<char> buffer(static_cast<size_t>(size));
    String_CopyN(buffer.data(), text.c_str(), size);
    SkinDownload_ExpandText(C, buffer.data(), size);
    return buffer.data();
  }
  uint32_t Visible(const char *path) {
    ControlStruct *control = nullptr;
    if (!ControlManager_FindControl(C->Skin->ControlManager, path, &control) || control == nullptr) return 2;
    uint32_t visible = control->Visible;
    Control_Release(&control);
    return visible;
  }
  std::string Text(const char *path) {
    ControlStruct *control = nullptr;
    if (!ControlManager_FindControl(C->Skin->ControlManager, path, &control) || control == nullptr) return "missing";
    PropertyStruct *p = nullptr;
    Property_Create(&p);
    char text[1024] = {};
    if (Control_GetProperty(control, "Text", p)) Property_GetStringBuffer(p, text, sizeof(text));
    Property_Destroy(&p);
    Control_Release(&control);
    return text;
  }
  // An open download of one file whose metainfo the test gives, output into the folder.
  BaseStruct *OpenDownload(const std::string &metainfo, const std::string &output) {
    ManagerMemberStruct *member = nullptr;
    BaseStruct *base = nullptr;
    ContentStruct *content = nullptr;
    Manager_AddMember(Manager, &member);
    Manager_GetMemberBase(Manager, member, &base);
    Base_GetContent(base, &content);
    engine_test::WriteFile(Folder.File("download.torrent"), metainfo);
    Content_SetSource(content, 1, Folder.File("download.torrent").c_str());
    EXPECT_EQ(Content_Initialize(content), 1) << Log.Text;
    Content_SetOutputPath(content, output.c_str());
    C->Transfer->Base = base;
    C->Transfer->Member = member;
    return base;
  }
  std::string OneFileTorrent(const std::string &name = "tool.bin") {
    return engine_test::MakeTorrent(name, {{name, engine_test::Bytes(40000, 1)}}, 32768);
  }
};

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

// The test's own command: what EventStateChanged saw of the panels.
int NoteDownloadingPanel(XMLScriptStruct *, XMLStruct *, XMLNodeStruct *, PropertyStruct *result) {
  gTest->Seen += std::to_string(gTest->Visible("Main.MainPanel.DownloadingPanel"));
  if (gTest->Refresh) {
    gTest->Eval("<Update/>");
    gTest->Texts += gTest->Text("Main.MainPanel.StatePanel.StateText") + " " + gTest->Eval("<GetScanningPercent/>") + "\n";
  }
  return Property_SetBoolean(result, 1);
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

// The download's own files start only once it is complete, however the path names them: the
// rule compares resolved real paths, so neither ".." nor a link from outside slips past it.
TEST_F(Controller, DownloadedFilesStartOnlyOnceCompleteHoweverTheyAreNamed) {
  std::string output = Folder.Path + "/out/";
  OpenDownload(OneFileTorrent(), output);
  engine_test::WriteFile(output + "tool.bin", "#!/bin/sh\nexit 0\n");
  chmod((output + "tool.bin").c_str(), 0755);
  std::string elsewhere = Folder.File("elsewhere");
  RunCommand("mkdir -p '" + elsewhere + "/sub'");
  ASSERT_EQ(symlink((output + "tool.bin").c_str(), (elsewhere + "/link.bin").c_str()), 0);
  ASSERT_EQ(symlink(output.c_str(), (elsewhere + "/dir").c_str()), 0);
  engine_test::WriteFile(elsewhere + "/other.bin", "#!/bin/sh\nexit 0\n");
  chmod((elsewhere + "/other.bin").c_str(), 0755);
  // A sibling that merely starts with the folder's name is not inside it.
  RunCommand("mkdir -p '" + Folder.Path + "/out2'");
  engine_test::WriteFile(Folder.Path + "/out2/x.bin", "#!/bin/sh\nexit 0\n");
  chmod((Folder.Path + "/out2/x.bin").c_str(), 0755);
  struct Case {
    std::string Path;
    bool Download;  // names a file of the download
  } cases[] = {
      {"{OutputPath}{OutputFilename}", true},
      {elsewhere + "/sub/../../out/tool.bin", true},
      {elsewhere + "/link.bin", true},
      {elsewhere + "/dir/tool.bin", true},
      {output + "not-yet.bin", true},
      {elsewhere + "/../out/./missing.bin", true},
      {elsewhere + "/other.bin", false},
      {Folder.Path + "/out2/x.bin", false},
  };
  auto run = [&](const std::string &path, const char *command) {
    return command[0] == 'S' ? Eval("<ShellExecute><String>" + path + "</String><String></String><String></String></ShellExecute>")
                             : Eval("<ShellOpen><String>" + path + "</String></ShellOpen>");
  };
  for (const char *command : {"ShellExecute", "ShellOpen"}) {
    SkinDownload_SetState(C, kSkinStateDownloading);
    for (const Case &c : cases) {
      Log.Clear();
      std::string result = run(c.Path, command);
      EXPECT_EQ(Log.Contains("Refusing to start ["), c.Download) << command << " " << c.Path << "\n" << Log.Text;
      if (!c.Download) {
        EXPECT_TRUE(result == "handle" || result == "33") << command << " " << c.Path << ": " << result;
      }
    }
    SkinDownload_SetState(C, kSkinStateCompleted);
    for (const Case &c : cases) {
      Log.Clear();
      run(c.Path, command);
      EXPECT_FALSE(Log.Contains("Refusing to start [")) << command << " " << c.Path << "\n" << Log.Text;
    }
  }
  // What starts is the file itself, not the link to it; still no shell.
  Log.Clear();
  EXPECT_EQ(run(elsewhere + "/link.bin", "ShellExecute"), "handle");
  EXPECT_TRUE(Log.Contains("ShellExecute [" + output + "tool.bin] logged")) << Log.Text;
  EXPECT_EQ(run("{OutputPath}{OutputFilename}", "ShellExecute"), "handle");
  EXPECT_TRUE(Log.Contains("Execute process [" + output + "tool.bin  (1)]")) << Log.Text;
  EXPECT_EQ(Eval("<IsProcessOpen><ShellExecute><String>" + output +
                 "tool.bin</String><String></String><String></String></ShellExecute></IsProcessOpen>"),
            "false")
      << "in log mode nothing runs";
  // A document (the opener starts it) without parameters gets no empty argument, which it would refuse.
  engine_test::WriteFile(output + "readme.txt", "read me");
  EXPECT_EQ(run(output + "readme.txt", "ShellExecute"), "handle") << Log.Text;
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

// A suggestion that is not an absolute folder once expanded gives the user's documents folder (the
// home folder without one); without either the start fails and says why.
TEST_F(Controller, ASuggestedFolderThatIsNotAbsoluteFallsBackToDocuments) {
  C->FakeDownload = 1;  // the start step then starts no worker
  XMLNodeStruct *user = nullptr;
  ASSERT_EQ(Xml_FindPath(C->Skin->Document, "xml.Application.User", &user), 1);
  XMLNodeStruct *node = nullptr;
  ASSERT_EQ(Xml_AddChild(C->Skin->Document, user, nullptr, &node, "PromptForOutput"), 1);
  Xml_SetValue(C->Skin->Document, node, "TRUE");
  ASSERT_EQ(Xml_AddChild(C->Skin->Document, user, nullptr, &node, "SuggestedOutputPath"), 1);
  std::string saved = getenv("HOME") != nullptr ? getenv("HOME") : "";
  setenv("HOME", Folder.Path.c_str(), 1);
  for (const char *suggestion : {"Downloads/{SpeedDown}", ""}) {
    Xml_SetValue(C->Skin->Document, node, suggestion);
    ASSERT_EQ(SkinDownload_Start(C), 1) << suggestion << "\n" << Log.Text;
    EXPECT_EQ(C->Transfer->Options->SaveFolder, Folder.Path + "/") << suggestion;
    SkinDownload_SetState(C, kSkinStateInitializing);
  }
  Xml_SetValue(C->Skin->Document, node, "{UserDocuments}");
  EXPECT_EXIT(
      {
        // Nobody's home: no HOME and a user the password database does not know.
        unsetenv("HOME");
        if (setresuid(54321, 54321, 54321) != 0) _exit(3);
        int started = SkinDownload_Start(C);
        int32_t state = 0;
        SkinDownload_GetState(C, &state);
        fprintf(stderr, "%s\n", Log.Text.c_str());
        _exit(started == 0 && state == kSkinStateFailure ? 0 : 2);
      },
      testing::ExitedWithCode(0), "No folder for the download: SuggestedOutputPath \\[\\{UserDocuments\\}\\]");
  if (saved.empty()) {
    unsetenv("HOME");
  } else {
    setenv("HOME", saved.c_str(), 1);
  }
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

TEST_F(Controller, ResumeFilesOnlyInAPrivateFolderOfOurOwn) {
  std::string saved = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "";
  setenv("TMPDIR", Folder.Path.c_str(), 1);
  std::string temp = Folder.Path + "/KorvaneOrvo-" + std::to_string(getuid());
  mkdir(temp.c_str(), 0700);
  std::string cache = temp + "/KorvaneCache";
  KickstartStruct *kick = nullptr;
  Manager_GetKickstart(Manager, &kick);
  uint32_t enabled = 0;

  // A link planted where the folder should be, or a folder open to others, is refused.
  ASSERT_EQ(symlink(Folder.Path.c_str(), cache.c_str()), 0);
  EXPECT_EQ(SkinDownload_EnableResumeFiles(Manager), 0);
  unlink(cache.c_str());
  mkdir(cache.c_str(), 0777);
  chmod(cache.c_str(), 0777);
  EXPECT_EQ(SkinDownload_EnableResumeFiles(Manager), 0);
  Kickstart_IsEnabled(kick, &enabled);
  EXPECT_EQ(enabled, 0u);
  chmod(cache.c_str(), 0700);
  EXPECT_EQ(SkinDownload_EnableResumeFiles(Manager), 1) << Log.Text;
  Kickstart_IsEnabled(kick, &enabled);
  EXPECT_EQ(enabled, 1u);

  // A resume file that is a link (to anything) is not ours to trust.
  BaseStruct *base = OpenDownload(OneFileTorrent(), Folder.Path + "/out/");
  char name[320] = {};
  Kickstart_GetFileName(kick, base, name, sizeof(name));
  EXPECT_EQ(SkinDownload_CheckResumeFile(Manager, base), 1) << "no file yet";
  engine_test::WriteFile(Folder.File("planted.kick"), "<Application/>");
  ASSERT_EQ(symlink(Folder.File("planted.kick").c_str(), name), 0);
  EXPECT_EQ(SkinDownload_CheckResumeFile(Manager, base), 0);
  Kickstart_IsEnabled(kick, &enabled);
  EXPECT_EQ(enabled, 0u);
  EXPECT_TRUE(Log.Contains("Resume file refused")) << Log.Text;
  if (saved.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved.c_str(), 1);
  }
}

}  // namespace

// The open step over a metainfo file: where the download goes, what is asked, what is refused.
struct OpenStep : testing::Test {
  LogCapture Log;
  TempFolder Folder;
  ManagerStruct *Manager = nullptr;
  TorrentOptionsStruct Options;
  std::vector<ManagerMemberStruct *> Members;
  std::string Data = engine_test::Bytes(50000, 7);

  void SetUp() override {
    Alert_Init();
    Manager_Create(&Manager);
    TorrentHelper_InitOptions(&Options);
    TorrentHelper_SetLastError(0);
    Options.PromptForOutput = 0;
    String_Format(Options.SaveFolder, sizeof(Options.SaveFolder), "%s/save/", Folder.Path.c_str());
    setenv("KORVANE_WM", "headless", 1);
    setenv("KORVANE_UI", "script", 1);
    engine_test::WriteFile(Folder.File("one.torrent"),
                           engine_test::MakeTorrent("one.bin", {{"one.bin", Data}}, 32768));
    engine_test::WriteFile(Folder.File("many.torrent"),
                           engine_test::MakeTorrent("many", {{"a.bin", Data}, {"sub/b.bin", "bb"}}, 32768));
  }
  void TearDown() override {
    for (ManagerMemberStruct *member : Members) {
      Manager_RemoveMember(Manager, member);
      Manager_ReleaseMember(Manager, &member);
    }
    Manager_Destroy(&Manager);
    Alert_Free();
    unsetenv("KORVANE_UI");
    unsetenv("KORVANE_UI_ANSWERS");
    TorrentHelper_SetLastError(0);
  }
  int Open(const char *torrent, const char *answers, int64_t *existing = nullptr) {
    setenv("KORVANE_UI_ANSWERS", answers, 1);
    ManagerMemberStruct *member = nullptr;
    std::string line = "SkinTorrent /MetaFile " + Folder.File(torrent);
    int opened = TorrentHelper_Open(nullptr, line.c_str(), Manager, &Options, &member, existing);
    if (opened) Members.push_back(member);
    EXPECT_EQ(opened == 1, member != nullptr);
    return opened;
  }
  int32_t LastError() {
    int32_t error = 0;
    TorrentHelper_GetLastError(&error);
    return error;
  }
  std::string OutputOf(size_t index) {
    BaseStruct *base = nullptr;
    ContentStruct *content = nullptr;
    Manager_GetMemberBase(Manager, Members[index], &base);
    Base_GetContent(base, &content);
    char folder[320] = {}, name[320] = {};
    Content_GetOutputPath(content, folder, sizeof(folder));
    Content_GetOutputFilename(content, name, sizeof(name));
    return std::string(folder) + name;
  }
};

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

TEST_F(OpenStep, OnlyAResumeFileOfOurOwnSuggestsTheFolder) {
  Options.PromptForOutput = 1;
  std::string cache = Folder.Path + "/cache/";
  mkdir(cache.c_str(), 0700);
  KickstartStruct *kick = nullptr;
  Manager_GetKickstart(Manager, &kick);
  Kickstart_SetPath(kick, cache.c_str());
  Kickstart_SetEnabled(kick, 1);
  Kickstart_SetFlags(kick, kKickstartPerDownload);
  ASSERT_EQ(Open("many.torrent", ""), 1) << Log.Text;
  BaseStruct *base = nullptr;
  Manager_GetMemberBase(Manager, Members[0], &base);
  char name[320] = {};
  Kickstart_GetFileName(kick, base, name, sizeof(name));
  std::string earlier = Folder.Path + "/earlier/";
  engine_test::WriteFile(name, "<Base><OutputPath>" + earlier + "</OutputPath></Base>");
  Manager_RemoveMember(Manager, Members[0]);
  Manager_ReleaseMember(Manager, &Members[0]);
  Members.clear();

  // Our own file brings the folder of the earlier run back.
  String_Format(Options.SaveFolder, sizeof(Options.SaveFolder), "%s/other/", Folder.Path.c_str());
  ASSERT_EQ(Open("many.torrent", ""), 1) << Log.Text;
  EXPECT_EQ(OutputOf(0), earlier);
  Manager_RemoveMember(Manager, Members[0]);
  Manager_ReleaseMember(Manager, &Members[0]);
  Members.clear();

  // The same file behind a link is not ours to trust.
  String_Format(Options.SaveFolder, sizeof(Options.SaveFolder), "%s/other/", Folder.Path.c_str());
  ASSERT_EQ(rename(name, Folder.File("planted.kick").c_str()), 0);
  ASSERT_EQ(symlink(Folder.File("planted.kick").c_str(), name), 0);
  ASSERT_EQ(Open("many.torrent", ""), 1) << Log.Text;
  EXPECT_EQ(OutputOf(0), Folder.Path + "/other/many/");
  EXPECT_TRUE(Log.Contains("Resume file refused")) << Log.Text;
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

TEST_F(Controller, StartedProgramsGetTheirParametersAsArgumentsAndAreWatched) {
  unsetenv("KORVANE_SHELL_EXECUTE");
  std::string script = Folder.File("tool.sh"), work = Folder.File("work"), out = Folder.File("args.txt");
  engine_test::WriteFile(script, "#!/bin/sh\nprintf '%s|%s|%s' \"$PWD\" \"$1\" \"$2\" > " + out + "\nsleep 0.3\n");
  chmod(script.c_str(), 0755);
  RunCommand("mkdir -p '" + work + "'");
  EXPECT_EQ(Eval("<SetVar><String>p</String><ShellExecute><String>" + script +
                 "</String><String>one \"two; $(words)\"</String><String>" + work + "</String></ShellExecute></SetVar>"),
            "handle")
      << Log.Text;
  EXPECT_EQ(Eval("<IsProcessOpen><GetVar><String>p</String></GetVar></IsProcessOpen>"), "true");
  for (int i = 0; i < 100 && Eval("<IsProcessOpen><GetVar><String>p</String></GetVar></IsProcessOpen>") == "true"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Eval("<IsProcessOpen><GetVar><String>p</String></GetVar></IsProcessOpen>"), "false") << "reaped once ended";
  EXPECT_EQ(engine_test::ReadFile(out), work + "|one|two; $(words)") << "no shell read the parameters";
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

// The download controller's tests: a controller over a small skin on the headless window layer,
// and the open step over a metainfo file.
#pragma once
#include <gtest/gtest.h>

#include "CLIENT/skindl.h"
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

// Each state script appends to the variable "trace": "<" and ">" around a change, "close" for
// Application.Close.
#define APPEND(text)                                                                                       \
  "<SetVar><String>trace</String><Concat><GetVar><String>trace</String></GetVar>" text "</Concat></SetVar>"
// The APPEND pieces are string literals the compiler joins with the raw ones. One state change
// adds "<", the state GetState gives, and ">" to the trace, and Note runs after the ">". Tests
// address controls by their nesting, as in Main.MainPanel.StatePanel.StateText, so renaming or
// moving one breaks those paths.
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
// A script command receives no fixture pointer, so it reaches the running test through this one.
// SetUp sets it before the skin is loaded.
inline Controller *gTest = nullptr;
// Declared ahead because SetUp registers it; the body needs the complete Controller and so comes
// after it.
inline int NoteDownloadingPanel(XMLScriptStruct *, XMLStruct *, XMLNodeStruct *, PropertyStruct *result);

struct Controller : testing::Test {
  LogCapture Log;
  TempFolder Folder;
  SkinDownloadStruct *C = nullptr;
  ManagerStruct *Manager = nullptr;
  ControlStruct *Main = nullptr;
  // The document of the latest Eval, kept after the call returns and destroyed by the next Eval or
  // by TearDown.
  XMLStruct *Expression = nullptr;
  std::string Seen;     // the downloading panel's visibility each time EventStateChanged ran
  bool Refresh = false;  // Note also runs "Update" and keeps what it wrote:
  std::string Texts;     // the state text and the scanning percent, one line per change

  void SetUp() override {
    // The environment is set before the controller is created, and the final 1 replaces a value
    // inherited from the shell.
    setenv("KORVANE_WM", "headless", 1);
    setenv("KORVANE_SHELL_EXECUTE", "log", 1);
    Alert_Init();
    TorrentHelper_SetLastError(0);
    // A failed ASSERT leaves SetUp and skips the test body, but gtest still runs TearDown. That is
    // why TearDown checks Main and Expression for null.
    ASSERT_EQ(SkinDownload_Create(&C), 1);
    gTest = this;
    Seen.clear();
    Texts.clear();
    // Registered before the skin is loaded, because the skin's EventStateChanged script calls
    // Note.
    XMLScript_RegisterCommand(C->Skin->Script, "Note", NoteDownloadingPanel);
    engine_test::WriteFile(Folder.File("skin.xml"), kSkin);
    // The loader is given this list, which names the skin file beside it.
    engine_test::WriteFile(Folder.File("main.lst"), "skin.xml\n");
    ASSERT_EQ(SkinDownload_LoadSkin(C, nullptr, Folder.File("main.lst").c_str()), 1) << Log.Text;
    ASSERT_EQ(Skin_CreateControl(C->Skin, "Main", &Main), 1) << Log.Text;
    // Starts the trace empty, dropping what scripts may have written during loading. The manager
    // is attached afterwards, so a state change during that step would show in the trace.
    SetVariable("trace", "");
    Manager_Create(&Manager);
    ASSERT_EQ(SkinDownload_AttachManager(C, Manager), 1);
  }
  // The control goes before the controller whose skin made it, and the manager goes last because
  // the controller is attached to it.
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
  // A variable that cannot be read gives an empty string, the same as one set to "". The buffer
  // limits the text to 1023 characters.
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
    // The command is wrapped in X so that the document has one root, and Execute gets the first
    // element inside it. A parse error is reported as a test failure but does not stop the call.
    if (Expression != nullptr) Xml_Destroy(&Expression);
    Xml_Create(&Expression);
    EXPECT_EQ(Xml_ParseString(Expression, ("<X>" + command + "</X>").c_str()), 1) << command;
    PropertyStruct *result = nullptr;
    Property_Create(&result);
    // A handler that succeeds without writing a result leaves this text, so "untouched" is told
    // apart from "failed" and from an empty string.
    Property_SetString(result, "untouched");
    std::string out = "failed";
    if (XMLScript_Execute(C->Skin->Script, Expression, XMLScript_FirstElement(Expression->First), result)) {
      uint32_t type = 0;
      Property_GetType(result, &type);
      char text[1024] = {};
      void *handle = nullptr;
      // The result's own type picks the form. Doubles go through std::to_string with six decimals,
      // so 0.5 reads "0.500000"; a type not listed comes out as its number.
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
  // The text is expanded in place, so size is the room for the result and not just for the input.
  // A test can pass a small size to see what happens when the expansion does not fit. It must be
  // at least 1.
  std::string Expand(const std::string &text, int size = 320) {
    std::vector<char> buffer(static_cast<size_t>(size));
    String_CopyN(buffer.data(), text.c_str(), size);
    SkinDownload_ExpandText(C, buffer.data(), size);
    return buffer.data();
  }
  // Gives the control's Visible value, or 2 when the path finds nothing, so that a misspelt path
  // is not taken for a hidden control. The reference from FindControl is released here, after the
  // value is read.
  uint32_t Visible(const char *path) {
    ControlStruct *control = nullptr;
    if (!ControlManager_FindControl(C->Skin->ControlManager, path, &control) || control == nullptr) return 2;
    uint32_t visible = control->Visible;
    Control_Release(&control);
    return visible;
  }
  // "missing" means the path found no control; an empty string means the control is there but gave
  // no text.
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
    // The file name is fixed, so a second call in the same test overwrites the first metainfo
    // file.
    engine_test::WriteFile(Folder.File("download.torrent"), metainfo);
    Content_SetSource(content, 1, Folder.File("download.torrent").c_str());
    // The source must be set before this call, which needs the metainfo; the output path is given
    // afterwards.
    EXPECT_EQ(Content_Initialize(content), 1) << Log.Text;
    Content_SetOutputPath(content, output.c_str());
    // The controller's transfer is pointed at the download directly, without going through the
    // open step that OpenStep tests.
    C->Transfer->Base = base;
    C->Transfer->Member = member;
    return base;
  }
  std::string OneFileTorrent(const std::string &name = "tool.bin") {
    // 40000 bytes in pieces of 32768 make two pieces, the last one 7232 bytes long.
    return engine_test::MakeTorrent(name, {{name, engine_test::Bytes(40000, 1)}}, 32768);
  }
};

// The open step over a metainfo file: where the download goes, what is asked, what is refused.
struct OpenStep : testing::Test {
  LogCapture Log;
  TempFolder Folder;
  ManagerStruct *Manager = nullptr;
  TorrentOptionsStruct Options;
  // Downloads that opened, in order. OutputOf indexes this list and TearDown removes its members
  // from the manager.
  std::vector<ManagerMemberStruct *> Members;
  // Two pieces at the 32768 used below: a full one and one of 17232 bytes.
  std::string Data = engine_test::Bytes(50000, 7);

  void SetUp() override {
    Alert_Init();
    Manager_Create(&Manager);
    // The defaults come first, since the two options set below would otherwise be overwritten.
    TorrentHelper_InitOptions(&Options);
    TorrentHelper_SetLastError(0);
    Options.PromptForOutput = 0;
    // Downloads land under the test's own temporary folder. The closing slash marks the value as a
    // folder.
    String_Format(Options.SaveFolder, sizeof(Options.SaveFolder), "%s/save/", Folder.Path.c_str());
    setenv("KORVANE_WM", "headless", 1);
    setenv("KORVANE_UI", "script", 1);
    engine_test::WriteFile(Folder.File("one.torrent"),
                           engine_test::MakeTorrent("one.bin", {{"one.bin", Data}}, 32768));
    // Two files, one in a subfolder, for the case where a torrent holds more than a single file.
    engine_test::WriteFile(Folder.File("many.torrent"),
                           engine_test::MakeTorrent("many", {{"a.bin", Data}, {"sub/b.bin", "bb"}}, 32768));
  }
  void TearDown() override {
    // Members leave the manager before it is destroyed.
    for (ManagerMemberStruct *member : Members) {
      Manager_RemoveMember(Manager, member);
      Manager_ReleaseMember(Manager, &member);
    }
    Manager_Destroy(&Manager);
    Alert_Free();
    // The environment belongs to the whole process, so the scripted answers are removed before the
    // next test runs.
    unsetenv("KORVANE_UI");
    unsetenv("KORVANE_UI_ANSWERS");
    TorrentHelper_SetLastError(0);
  }
  int Open(const char *torrent, const char *answers, int64_t *existing = nullptr) {
    // The answers are replaced on each call and must be in place before TorrentHelper_Open, which
    // may ask while it runs.
    setenv("KORVANE_UI_ANSWERS", answers, 1);
    ManagerMemberStruct *member = nullptr;
    std::string line = "SkinTorrent /MetaFile " + Folder.File(torrent);
    int opened = TorrentHelper_Open(nullptr, line.c_str(), Manager, &Options, &member, existing);
    // A refused open adds nothing, so OutputOf(0) is the first download that opened, not the first
    // attempt.
    if (opened) Members.push_back(member);
    // Success and a returned member must go together: a refusal that hands back a member fails the
    // test, and so does a success without one.
    EXPECT_EQ(opened == 1, member != nullptr);
    return opened;
  }
  // The error is kept outside the fixture, which is why SetUp and TearDown both reset it to 0.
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
    // Folder and name are joined with nothing between them, so the separator has to come from the
    // folder: "/x/save/" and "one.bin" give "/x/save/one.bin".
    return std::string(folder) + name;
  }
};

// The test's own command: what EventStateChanged saw of the panels.
inline int NoteDownloadingPanel(XMLScriptStruct *, XMLStruct *, XMLNodeStruct *, PropertyStruct *result) {
  // One digit per state change: "01" means the panel was hidden at the first and visible at the
  // second, and a 2 means it was not found.
  gTest->Seen += std::to_string(gTest->Visible("Main.MainPanel.DownloadingPanel"));
  if (gTest->Refresh) {
    // Update runs before the texts are read, so the line holds what this state wrote and not what
    // the previous one left.
    gTest->Eval("<Update/>");
    gTest->Texts += gTest->Text("Main.MainPanel.StatePanel.StateText") + " " + gTest->Eval("<GetScanningPercent/>") + "\n";
  }
  return Property_SetBoolean(result, 1);
}

// The program's own skin, as the build packs it into skins/default.skin: it carries what the
// program reads, its main dialog has every control the program sets, its state scripts show the
// buttons each state calls for, Application.Main runs its modal dialog to the end, and every
// state renders headless. The program's commands are played by a small stand-in that does what
// the download controller does with the skin (state changes, refresh texts through the control
// paths). Screenshots of each state are left in <build>/tests/artefacts/default-skin/.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/bitfield.h"
#include "runtime/str.h"
#include "runtime/xml.h"
#include "skin/icon.h"
#include "tests/skin/window_fixture.h"

namespace {

using wintest::BuildFolder;

// Where Application.Main centres the 480 x 344 dialog on the 1024 x 768 headless screen.
constexpr int kLeft = 272, kTop = 212;

// The skin never sees these numbers: GetState hands the scripts the text from StateName. Refresh
// and ChangeState switch on them, so a new state needs a case in all three places.
enum State { kInitializing = 0, kScanning = 2, kDownloading = 3, kCompleted = 4, kFailure = 6 };
// A number without a case, such as 1 or 5, reads as "Initializing" instead of failing.
const char *StateName(int state) {
  switch (state) {
    case kScanning: return "Scanning";
    case kDownloading: return "Downloading";
    case kCompleted: return "Completed";
    case kFailure: return "Failure";
    default: return "Initializing";
  }
}

// Sample figures for the macros, as the controller would format them.
const std::map<std::string, std::string> kMacros = {
    {"SpeedDown", "812.4 kB/s"},       {"SpeedUp", "96.0 kB/s"},       {"SpeedDownAverage", "640.8 kB/s"},
    {"SpeedUpAverage", "71.3 kB/s"},   {"TransferLeft", "245.7 MB"},   {"TransferTotal", "650.0 MB"},
    {"TransferRatio", "0.14"},         {"TransferTime", "0w 0d  0h  6m"}, {"ConnectionsSeed", "12"},
    {"ConnectionsLeech", "31"},        {"ConnectionsIn", "9"},          {"ConnectionsOut", "34"},
    {"DownloadPercent", "62.2"},       {"ScanningPercent", "37.0"},     {"OutputPath", "/srv/dl/"},
    {"OutputFilename", "orvo-sample-1.0.iso"},
};

// The stand-in for the download controller: its state, what the skin asked of it, and how it
// answers. One per test; the command handlers reach it through this pointer.
struct Client {
  // Set by the fixture's SetUp and not owned here. The helpers below reach the document, the
  // controls and the scripts through it.
  SkinStruct *Skin = nullptr;
  int State = kInitializing;
  // Set by StartDownload and cleared by StopDownload. ChangeState leaves it alone, so Downloading
  // with Active at 0 is what Refresh shows as paused.
  int Active = 0;
  // ShellExecute sets it and IsProcessOpen reports it. A test clears it by hand to play the end of
  // the started program.
  int ProcessOpen = 0;
  int Cancelled = 0;  // the user gave up at a save prompt: Failure closes instead
  double ScanPercent = 0;
  int CloseAnswer = 1;  // what the exit confirmation answers
  // What Note recorded, in order. Pure queries such as GetState, GetUserSetting and
  // GetLanguageText leave no entry here.
  std::vector<std::string> Calls;
  std::vector<std::string> Missing;  // control paths Update did not find
  BitFieldStruct *Pieces = nullptr;  // what "GetDownloadBitFieldHandle" hands out (not owned)
  // Called by Note from inside the running command, so a test can react at an exact point of a
  // script, even while the modal run holds the test's own code.
  std::function<void(const std::string &)> OnCall;
};
// Valid from SetUp to TearDown. The helpers and handlers use it without a null check, so none of
// them may run outside a DefaultSkin test.
Client *gClient = nullptr;

// The call is stored before the hook runs, so a hook that counts calls already sees the current
// one. The hook returns before the command gives its result.
void Note(const std::string &call) {
  gClient->Calls.push_back(call);
  if (gClient->OnCall) gClient->OnCall(call);
}

// Reads xml.Application.<section>.<name> from the loaded skin. The section may itself be dotted,
// as in "Languages.English". A missing node and a node without text both give "", so a test that
// compares with "" catches either. The decoded text passes through a buffer of 1024 bytes.
std::string Setting(const char *section, const std::string &name) {
  XMLNodeStruct *node = nullptr;
  std::string path = std::string("xml.Application.") + section + "." + name;
  if (!Xml_FindPath(gClient->Skin->Document, path.c_str(), &node) || node->Text == nullptr) return "";
  char decoded[1024];
  Xml_DecodeEntities(node->Text, decoded, sizeof(decoded));
  return decoded;
}

// Replaces each {Name} by its sample from kMacros, and by nothing when the name is unknown. In "a
// {TransferRatio} b" the braces stand at 2 and 16, those 15 characters become "0.14", and the
// search goes on at 6.
std::string Expand(std::string text) {
  for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open)) {
    size_t close = text.find('}', open);
    // An opening brace without a closing one stays in the text as it is, along with everything
    // after it.
    if (close == std::string::npos) break;
    auto value = kMacros.find(text.substr(open + 1, close - open - 1));
    std::string inserted = value == kMacros.end() ? "" : value->second;
    text.replace(open, close - open + 1, inserted);
    // Stepping over the inserted value keeps braces inside it from being expanded again, which
    // could otherwise loop forever on a value that names itself.
    open += inserted.size();
  }
  return text;
}

std::string Language(const std::string &key) { return Expand(Setting("Languages.English", key)); }

// Evaluates the command's parameters as strings and copies them out. The arrays hold three
// entries, so count must not exceed 3. On failure the result is empty, which is why callers
// compare its size with the count they asked for.
std::vector<std::string> Strings(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *element, int count) {
  int32_t types[3] = {PROPERTY_TYPESTRING, PROPERTY_TYPESTRING, PROPERTY_TYPESTRING};
  PropertyStruct *values[3] = {};
  std::vector<std::string> out;
  if (!XMLScript_GetParameters(script, document, element, types, values, count)) return out;
  for (int i = 0; i < count; i++) out.push_back(values[i]->Value.String != nullptr ? values[i]->Value.String : "");
  // The values are released only after the loop has copied their text into std::string, so nothing
  // returned points into them.
  XMLScript_FreeParameters(script, values, count);
  return out;
}

// Sets a property on the control at the path the way the program would. An unknown path is noted
// in Missing and gives 0, so it shows up twice: in the caller's expectation and in a test that
// checks Missing.
int Set(const char *path, const char *property, PropertyStruct *value) {
  ControlStruct *control = nullptr;
  if (!ControlManager_FindControl(gClient->Skin->ControlManager, path, &control)) {
    gClient->Missing.push_back(path);
    return 0;
  }
  int done = Control_SetProperty(control, property, value);
  // The lookup hands over a reference, which has to be given back once the property is set.
  Control_Release(&control);
  return done;
}
// Wraps the text in a property that lives only for this call. The expectation sits in here so that
// a failure names the control path, as it also does in SetFlag and SetValue.
void SetText(const char *path, const std::string &text) {
  PropertyStruct *p = nullptr;
  Property_Create(&p);
  Property_SetString(p, text.c_str());
  EXPECT_EQ(Set(path, "Text", p), 1) << path;
  Property_Destroy(&p);
}
void SetFlag(const char *path, const char *property, uint32_t flag) {
  PropertyStruct *p = nullptr;
  Property_Create(&p);
  Property_SetBoolean(p, flag);
  EXPECT_EQ(Set(path, property, p), 1) << path;
  Property_Destroy(&p);
}
void SetValue(const char *path, int32_t value) {
  PropertyStruct *p = nullptr;
  Property_Create(&p);
  Property_SetInt32(p, value);
  EXPECT_EQ(Set(path, "Value", p), 1) << path;
  Property_Destroy(&p);
}

#define PANEL "Main.MainPanel."
// The refresh, as the controller's "Update" does it for each state.
void Refresh() {
  // Only the Update command leads here, so these texts appear when the skin's own scripts or timer
  // ask for a refresh. A test that calls ChangeState and then finds the new text has also proved
  // that the skin asked.
  switch (gClient->State) {
    case kInitializing: SetText(PANEL "StatePanel.StateText", Language("StateInitializing")); break;
    case kScanning:
      SetText(PANEL "StatePanel.StateText", Language("StateScanning"));
      // The bar counts per mille: 370 of 1000 matches the sample ScanningPercent of 37.0, as 622
      // in Downloading matches the DownloadPercent of 62.2.
      SetValue(PANEL "StatePanel.StateProgress", 370);
      break;
    case kDownloading:
      // Pausing is no state of its own: the state stays Downloading and only Active is 0. The
      // progress value is left where it was, while the figures are hidden with their panel.
      if (!gClient->Active) {
        SetText(PANEL "StatePanel.StateText", Language("StatePaused"));
        SetFlag(PANEL "DownloadingPanel", "Visible", 0);
        break;
      }
      // ChangeState shows this panel too, but resuming changes no state. Without this line the
      // panel hidden by the pause would stay hidden after Resume.
      SetFlag(PANEL "DownloadingPanel", "Visible", 1);
      SetText(PANEL "DownloadingPanel.TimeText", Language("TransferTime"));
      SetValue(PANEL "StatePanel.StateProgress", 622);
      SetText(PANEL "StatePanel.StateText", Language("StateDownloading"));
      SetText(PANEL "DownloadingPanel.SpeedDownText", Language("TransferSpeedDown"));
      SetText(PANEL "DownloadingPanel.SpeedUpText", Language("TransferSpeedUp"));
      SetText(PANEL "DownloadingPanel.SpeedDownAverageText", Language("TransferSpeedDownAverage"));
      SetText(PANEL "DownloadingPanel.SpeedUpAverageText", Language("TransferSpeedUpAverage"));
      SetText(PANEL "DownloadingPanel.BytesLeftText", Language("TransferBytesLeft"));
      SetText(PANEL "DownloadingPanel.PeersText", Language("TransferPeers"));
      SetText(PANEL "DownloadingPanel.ShareRatioText", Language("TransferShareRatio"));
      SetText(PANEL "DownloadingPanel.ConnectionsText", Language("TransferConnections"));
      break;
    case kCompleted:
      SetValue(PANEL "StatePanel.StateProgress", 1000);
      SetText(PANEL "StatePanel.StateText", Language("StateComplete"));
      break;
    case kFailure:
      SetText(PANEL "FailurePanel.ErrorText1", Language("ErrorText1"));
      SetText(PANEL "FailurePanel.ErrorText2", Language("ErrorText2"));
      break;
  }
}

// The state change, with its panels and state scripts.
void ChangeState(int state) {
  // Entering the current state again runs no script. A new Client is already Initializing, so
  // tests that want that state's scripts run EventStateChanged directly.
  if (state == gClient->State) return;
  gClient->State = state;
  // The state is stored first, so GetState already answers with the new state inside
  // EventStateChanging. The panels switch between the two scripts, and EventStateChanged therefore
  // finds them in place.
  Skin_RunScript(gClient->Skin, nullptr, "EventStateChanging");
  auto show = [](const char *panel, uint32_t flag) { SetFlag(panel, "Visible", flag); };
  switch (state) {
    case kInitializing:
      // NamePanel is not touched here or in Failure, so it keeps whatever visibility it had
      // before.
      show(PANEL "StatePanel", 1), show(PANEL "DownloadingPanel", 0), show(PANEL "FailurePanel", 0);
      break;
    case kScanning:
    case kCompleted:
      show(PANEL "NamePanel", 1), show(PANEL "StatePanel", 1), show(PANEL "DownloadingPanel", 0),
          show(PANEL "FailurePanel", 0);
      break;
    case kDownloading:
      show(PANEL "NamePanel", 1), show(PANEL "StatePanel", 1), show(PANEL "DownloadingPanel", 1),
          show(PANEL "FailurePanel", 0);
      break;
    case kFailure:
      show(PANEL "StatePanel", 0), show(PANEL "DownloadingPanel", 0), show(PANEL "FailurePanel", 1);
      // A cancelled download closes the program in place of showing the failure: Application.Close
      // runs and EventStateChanged does not.
      if (gClient->Cancelled) {
        Skin_RunScript(gClient->Skin, nullptr, "Application.Close");
        return;
      }
      break;
  }
  Skin_RunScript(gClient->Skin, nullptr, "EventStateChanged");
}

// ---- the stand-in commands ------------------------------------------------------------------

int Flag(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *element, PropertyStruct *result,
         const char *name, uint32_t answer) {
  // A call with unexpected children fails before it is noted, so Calls holds only calls that were
  // well formed.
  if (!XMLScript_ExpectNoChildren(script, document, element)) return 0;
  Note(name);
  return Property_SetBoolean(result, answer);
}
int GetState(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  if (!XMLScript_ExpectNoChildren(s, d, e)) return 0;
  return Property_SetString(r, StateName(gClient->State));
}
int Update(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  if (!XMLScript_ExpectNoChildren(s, d, e)) return 0;
  // Noted before the refresh, so a hook on "Update" still sees the old texts on the controls.
  Note("Update");
  Refresh();
  return Property_SetBoolean(r, 1);
}
int Initialized(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  return Flag(s, d, e, r, "Initialized", 1);
}
int StartDownload(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  // Active changes before Flag notes the call, so a hook on "StartDownload" already sees the
  // download running. StopDownload keeps the same order.
  gClient->Active = 1;
  return Flag(s, d, e, r, "StartDownload", 1);
}
int StopDownload(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  gClient->Active = 0;
  return Flag(s, d, e, r, "StopDownload", 1);
}
int OnClose(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  // CloseAnswer is read as an argument, before Flag notes the call and runs the hook. A hook that
  // changes it therefore affects the next close and not this one, which
  // MainScriptRunsTheDialogUntilClose relies on to refuse once and then agree.
  return Flag(s, d, e, r, "OnClose", static_cast<uint32_t>(gClient->CloseAnswer));
}
int OnMinimize(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  return Flag(s, d, e, r, "OnMinimize", 1);
}
int OnRestore(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  return Flag(s, d, e, r, "OnRestore", 1);
}
int GetUserSetting(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  // The first parameter names the setting under User, the second the type wanted. For "Boolean"
  // the text TRUE in any letter case is true and everything else is false, a missing setting
  // included. Other types come back as text.
  std::vector<std::string> p = Strings(s, d, e, 2);
  if (p.size() != 2) return 0;
  std::string text = Setting("User", p[0]);
  if (p[1] == "Boolean") return Property_SetBoolean(r, String_EqualNoCase(text.c_str(), "TRUE"));
  return Property_SetString(r, text.c_str());
}
int GetScanningPercent(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  if (!XMLScript_ExpectNoChildren(s, d, e)) return 0;
  // Answers with the percentage the test moves, not with the fixed 37.0 that the ScanningPercent
  // macro puts into texts.
  return Property_SetFloat64(r, gClient->ScanPercent);
}
int GetLanguageText(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  std::vector<std::string> p = Strings(s, d, e, 1);
  if (p.size() != 1) return 0;
  return Property_SetString(r, Language(p[0]).c_str());
}
int GetMetaFileText(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  std::vector<std::string> p = Strings(s, d, e, 1);
  if (p.size() != 1) return 0;
  // The key is noted with the call, so each kind of request is a different entry and a filter has
  // to match the prefix. The answer does not depend on the key: it is empty in Initializing and
  // the sample name afterwards.
  Note("GetMetaFileText " + p[0]);
  return Property_SetString(r, gClient->State == kInitializing ? "" : "orvo-sample-1.0.iso");
}
// No download behind the stand-in: the graphs get a null base, the pieces bar the test's bits.
int GetBaseHandle(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  if (!XMLScript_ExpectNoChildren(s, d, e)) return 0;
  return Property_SetHandle(r, nullptr);
}
int GetDownloadBitFieldHandle(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  if (!XMLScript_ExpectNoChildren(s, d, e)) return 0;
  // The handle is null in Initializing even if a test has set Pieces, and in later states it is
  // null until a test sets them.
  return Property_SetHandle(r, gClient->State == kInitializing ? nullptr : gClient->Pieces);
}
int ShellExecute(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  std::vector<std::string> p = Strings(s, d, e, 3);
  if (p.size() != 3) return 0;
  // Nothing is started. The parameters are noted with their macros expanded and joined by bars, so
  // an empty middle parameter shows as "||".
  Note("ShellExecute " + Expand(p[0]) + "|" + Expand(p[1]) + "|" + Expand(p[2]));
  gClient->ProcessOpen = 1;
  // The client's own address serves as the process handle. It is only a token that IsProcessOpen
  // can recognise when the skin passes it back.
  return Property_SetHandle(r, gClient);
}
int IsProcessOpen(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  int32_t types[1] = {PROPERTY_TYPEHANDLE};
  PropertyStruct *values[1] = {};
  if (!XMLScript_GetParameters(s, d, e, types, values, 1)) return 0;
  void *handle = nullptr;
  Property_GetHandle(values[0], &handle);
  XMLScript_FreeParameters(s, values, 1);
  Note("IsProcessOpen");
  // Both must hold: the skin kept the handle it got from ShellExecute, and the test has not ended
  // the program yet. A lost or null handle counts as not open.
  return Property_SetBoolean(r, handle == gClient && gClient->ProcessOpen);
}
// Centres on the 1024 x 768 headless screen, as the controller centres on the full-screen area.
int CenterInParent(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  int32_t types[2] = {PROPERTY_TYPECONTROL, PROPERTY_TYPECONTROL};
  PropertyStruct *values[2] = {};
  if (!XMLScript_GetParameters(s, d, e, types, values, 2)) return 0;
  // The pointer is taken from the parameter value, so the control is moved before the parameters
  // are freed.
  ControlStruct *control = values[0]->Value.Control;
  // For the dialog of 480 x 344 this gives (1024 - 480) / 2 = 272 and (768 - 344) / 2 = 212, the
  // kLeft and kTop that every click and pixel in these tests counts from.
  if (control != nullptr) Control_SetPosition(control, (1024 - control->Width) / 2, (768 - control->Height) / 2);
  XMLScript_FreeParameters(s, values, 2);
  Note("CenterInParent");
  return Property_SetBoolean(r, 1);
}

struct DefaultSkin : wintest::WindowFixture {
  Client Fake;
  std::string Shots = BuildFolder() + "/tests/artefacts/default-skin";

  void SetUp() override {
    WindowFixture::SetUp();
    gClient = &Fake;
    Fake.Skin = Skin;
    const std::pair<const char *, ScriptCommandHandler> commands[] = {
        {"GetState", GetState},         {"Update", Update},
        {"Initialized", Initialized},   {"StartDownload", StartDownload},
        {"StopDownload", StopDownload}, {"OnClose", OnClose},
        {"OnMinimize", OnMinimize},     {"OnRestore", OnRestore},
        {"GetUserSetting", GetUserSetting}, {"GetMetaFileText", GetMetaFileText},
        {"ShellExecute", ShellExecute}, {"IsProcessOpen", IsProcessOpen},
        {"CenterInParent", CenterInParent}, {"GetBaseHandle", GetBaseHandle},
        {"GetDownloadBitFieldHandle", GetDownloadBitFieldHandle},
        {"GetScanningPercent", GetScanningPercent}, {"GetLanguageText", GetLanguageText},
    };
    // The commands and gClient are in place before the skin is loaded, so no script of the skin
    // can run without its handlers.
    for (const auto &[name, handler] : commands) XMLScript_RegisterCommand(Skin->Script, name, handler);
    ASSERT_EQ(LoadPacked(BuildFolder() + "/skins/default.skin"), 1) << "the build packs it: " << Log.Text;
    std::filesystem::create_directories(Shots);
  }
  void TearDown() override {
    // Stopping comes first, because a command that ran during it would still reach through
    // gClient.
    Stop();
    gClient = nullptr;
  }

  // The variables Application.Main sets, and its dialog placed as it places it, without the
  // modal run.
  ControlStruct *OpenMain() {
    // The test gets the dialog and closes it itself with Close. Null means it could not be
    // created, which the tests assert on before using it.
    ControlStruct *main = Create("Main");
    if (main == nullptr) return nullptr;
    PropertyStruct *p = nullptr;
    Property_Create(&p);
    Property_SetBoolean(p, 0);
    XMLScript_SetVariable(Skin->Script, "Paused", p);
    XMLScript_SetVariable(Skin->Script, "Started", p);
    Property_SetControl(p, main);
    XMLScript_SetVariable(Skin->Script, "Main", p);
    Property_Destroy(&p);
    Control_SetPosition(main, kLeft, kTop);
    return main;
  }
  std::string VisibleButtons() {
    std::string out;
    // The names come out in the order of this list, whatever their place on screen. A button the
    // skin lacks is left out just like a hidden one, so the expected strings catch both.
    for (const char *name : {"PauseButton", "ResumeButton", "OpenButton", "RetryButton", "CloseButton"}) {
      ControlStruct *button = Find((std::string("Main.") + name).c_str());
      if (button != nullptr && button->Visible) out += std::string(out.empty() ? "" : " ") + name;
    }
    return out;
  }
  int Count(const std::string &call) {
    int n = 0;
    // The whole entry must match, parameters included: "ShellExecute" alone would not count a call
    // noted with its paths.
    for (const std::string &c : Fake.Calls) n += c == call;
    return n;
  }
  void Shot(const std::string &name) {
    // Pending work is handled and the window drawn before the picture is taken. At reads after a
    // Shot therefore see the same screen as the saved file.
    Tick();
    Render();
    EXPECT_EQ(PlatformHeadless_SaveScreenshot(Display, (Shots + "/" + name + ".bmp").c_str()), 1);
  }
  // Screen point of a dialog point.
  uint32_t At(int x, int y) { return Pixel(kLeft + x, kTop + y); }
};

TEST_F(DefaultSkin, CarriesWhatTheProgramReads) {
  XMLNodeStruct *node = nullptr;
  EXPECT_NE(Setting("Option", "UniqueName"), "");
  std::string torrent = Setting("User", "Torrent");
  // Searching backwards from position 0 can only match at the very start, so 0 means the address
  // begins with the prefix.
  EXPECT_EQ(torrent.rfind("http://", 0), 0u) << torrent;
  EXPECT_EQ(torrent.find(' '), std::string::npos) << "the helper command line splits at blanks";
  for (const char *script : {"Application.Main", "Application.Close", "EventStateChanging", "EventStateChanged",
                             "Main_OnMinimize", "Main_OnRestore", "Main_OnClose", "Tick"}) {
    EXPECT_NE(Skin_FindNamed(Skin->Document, "Scripts", "Script", script), nullptr) << script;
  }
  for (const char *key : {"StateInitializing", "StateCreating", "StateScanning", "StatePaused", "StateDownloading",
                          "StateComplete", "TransferSpeedDown", "TransferSpeedUp", "TransferSpeedDownAverage",
                          "TransferSpeedUpAverage", "TransferBytesLeft", "TransferPeers", "TransferShareRatio",
                          "TransferConnections", "TransferTime", "TransferTimeEstimating", "TransferTimeMinuteLeft",
                          "ErrorText1", "ErrorText2", "MessageExit", "MessageSelectPath", "MessageOverwrite",
                          "MessageDiskSpace"}) {
    EXPECT_NE(Setting("Languages.English", key), "") << key;
  }
  EXPECT_EQ(Setting("Languages.English", "MessageOverwrite").find("files\nthat do not"), 27u)
      << "line-break tags become line breaks";
  EXPECT_FALSE(Xml_FindPath(Skin->Document, "xml.Application.TrafficShape", &node)) << "shaping stays off";

  // The icon: BMP entries the loader takes, big 48 and small 16.
  uint32_t size = 0;
  // The size is needed first, since the buffer is allocated to fit before the file is read into
  // it.
  ASSERT_EQ(FFS_GetFileSize(Packed, "logo.ico", &size), 1);
  std::vector<uint8_t> icon(size);
  ASSERT_EQ(FFS_LoadFile(Packed, "logo.ico", icon.data(), size), 1);
  IconLoaderStruct *loader = nullptr;
  Icon_Create(&loader);
  ASSERT_EQ(Icon_Load(loader, icon.data(), static_cast<int>(size)), 1) << Log.Text;
  std::vector<int> widths;
  IconEntryStruct *entry = nullptr;
  for (Icon_GetFirstEntry(loader, &entry); entry != nullptr; Icon_GetNextEntry(loader, &entry)) {
    int w = 0, h = 0, bits = 0;
    Icon_GetEntrySize(loader, entry, &w, &h, &bits);
    widths.push_back(w);
    EXPECT_EQ(bits, 32);
  }
  Icon_Destroy(&loader);
  // This compares the order as well as the sizes, so the entries have to stand in the file from
  // small to large.
  EXPECT_EQ(widths, (std::vector<int>{16, 32, 48}));
}

TEST_F(DefaultSkin, MainDialogHasEveryControlTheProgramSetsOnAGrid) {
  // Drops what loading the skin logged, so the words searched for below can only come from
  // creating the dialog.
  Log.Clear();
  ControlStruct *main = OpenMain();
  ASSERT_NE(main, nullptr);
  for (const char *bad : {"Failed", "Unable", "not found", "Invalid", "unknown"}) {
    EXPECT_FALSE(Log.Contains(bad)) << "every image, font and property loads: " << Log.Text;
  }
  // Besides what Refresh and ChangeState set, the table names the bars, the graphs and NameText,
  // which neither of them touches. A renamed or retyped one would otherwise go unnoticed here.
  struct Path {
    const char *Name, *Type;
  } paths[] = {
      {PANEL "NamePanel", "Static"},          {PANEL "StatePanel", "Static"},
      {PANEL "DownloadingPanel", "Static"},   {PANEL "FailurePanel", "Static"},
      {PANEL "StatePanel.StateText", "Static"}, {PANEL "StatePanel.StateProgress", "Progress"},
      {PANEL "DownloadingPanel.TimeText", "Static"}, {PANEL "DownloadingPanel.SpeedDownText", "Static"},
      {PANEL "DownloadingPanel.SpeedUpText", "Static"}, {PANEL "DownloadingPanel.SpeedDownAverageText", "Static"},
      {PANEL "DownloadingPanel.SpeedUpAverageText", "Static"}, {PANEL "DownloadingPanel.BytesLeftText", "Static"},
      {PANEL "DownloadingPanel.PeersText", "Static"}, {PANEL "DownloadingPanel.ShareRatioText", "Static"},
      {PANEL "DownloadingPanel.ConnectionsText", "Static"}, {PANEL "FailurePanel.ErrorText1", "Static"},
      {PANEL "FailurePanel.ErrorText2", "Static"},  {PANEL "DownloadingPanel.PiecesBar", "BitFieldBar"},
      {PANEL "DownloadingPanel.AvailabilityBar", "AvailabilityBar"},
      {PANEL "DownloadingPanel.SpeedDownGraph", "SpeedGraph"}, {PANEL "DownloadingPanel.SpeedUpGraph", "SpeedGraph"},
      {PANEL "NamePanel.NameText", "Static"},
  };
  for (const Path &p : paths) {
    ControlStruct *control = Find(p.Name);
    // The test stops at a missing control, because the next line reads its type.
    ASSERT_NE(control, nullptr) << p.Name;
    EXPECT_STREQ(control->Type, p.Type) << p.Name;
  }
  PropertyStruct *value = nullptr;
  Property_Create(&value);
  ASSERT_EQ(Control_GetProperty(Find(PANEL "StatePanel.StateProgress"), "MaxValue", value), 1);
  int32_t maximum = 0;
  Property_GetInt32(value, &maximum);
  Property_Destroy(&value);
  EXPECT_EQ(maximum, 1000) << "the program sets per mille";

  // Every control lies inside its parent, on the window's 16-pixel margin.
  std::function<void(ControlStruct *, int, int)> walk = [&](ControlStruct *parent, int x0, int y0) {
    // Walks the tree depth first, where x0 and y0 are the parent's position in the dialog.
    // Positions are relative to the parent, so the first check needs only the parent's size, while
    // the margin check needs the sum.
    ControlStruct *child = nullptr;
    for (Control_GetFirstChild(parent, &child); child != nullptr;) {
      EXPECT_TRUE(child->X >= 0 && child->Y >= 0 && child->X + child->Width <= parent->Width &&
                  child->Y + child->Height <= parent->Height)
          << child->Name << " leaves " << parent->Name;
      int x = x0 + child->X;
      // Direct children of the dialog and of MainPanel are exempt from the margin, though not from
      // the check against their parent. For the rest, the right limit is the width of 480 less 16,
      // which is 464.
      if (parent != main && std::string(parent->Name) != "MainPanel") {
        EXPECT_TRUE(x >= 16 && x + child->Width <= 464) << child->Name << " outside the margin";
      }
      walk(child, x, y0 + child->Y);
      // The next sibling is fetched while the current child is still held, because after the
      // release the child may no longer be used to find it.
      ControlStruct *next = nullptr;
      Control_GetNext(child, &next);
      Control_Release(&child);
      child = next;
    }
  };
  walk(main, 0, 0);
  Close(&main);
}

// The one slot of Pause, Resume and Open shows what the state calls for; Close is always there.
TEST_F(DefaultSkin, StateScriptsShowTheButtonsOfEachState) {
  ControlStruct *main = OpenMain();
  ASSERT_NE(main, nullptr);
  Render();
  // The client starts in Initializing, so ChangeState would do nothing; the script is run directly
  // to play the first entry into the state.
  ASSERT_EQ(Skin_RunScript(Skin, nullptr, "EventStateChanged"), 1) << Log.Text;
  EXPECT_EQ(Count("Initialized"), 1);
  EXPECT_EQ(Count("StartDownload"), 1) << "AutoStart starts the download in Initializing";
  EXPECT_EQ(VisibleButtons(), "CloseButton") << "started: nothing to resume yet";
  EXPECT_FALSE(Find(PANEL "DownloadingPanel")->Visible);
  EXPECT_FALSE(Find(PANEL "FailurePanel")->Visible);
  EXPECT_EQ(Get(Find(PANEL "StatePanel.StateText"), "Text"), "Connecting...");

  ChangeState(kScanning);
  EXPECT_EQ(VisibleButtons(), "CloseButton") << "Pause does nothing while the data is checked";
  EXPECT_EQ(Get(Find(PANEL "NamePanel.NameText"), "Text"), "orvo-sample-1.0.iso");
  ChangeState(kDownloading);
  EXPECT_EQ(VisibleButtons(), "PauseButton CloseButton");
  EXPECT_EQ(Get(Find(PANEL "DownloadingPanel.BytesLeftText"), "Text"), "245.7 MB");

  // A real click on Pause: the download stops, Resume takes the slot; Resume starts it again.
  Click(kLeft + 264 + 48, kTop + 300 + 14);
  EXPECT_EQ(Count("StopDownload"), 1) << Log.Text;
  EXPECT_EQ(VisibleButtons(), "ResumeButton CloseButton");
  EXPECT_EQ(Get(Find(PANEL "StatePanel.StateText"), "Text"), "Paused");
  EXPECT_FALSE(Find(PANEL "DownloadingPanel")->Visible);
  // The same point as for Pause, since the buttons share one slot: (312, 314) in the dialog, (584,
  // 526) on the screen. The click meets whichever button is visible.
  Click(kLeft + 264 + 48, kTop + 300 + 14);
  // One start came from AutoStart and one from Resume. Calls is not cleared during the test, so
  // Retry makes it 3 and the return to Initializing 4.
  EXPECT_EQ(Count("StartDownload"), 2);
  EXPECT_EQ(VisibleButtons(), "PauseButton CloseButton");
  EXPECT_TRUE(Find(PANEL "DownloadingPanel")->Visible);

  ChangeState(kCompleted);
  EXPECT_EQ(VisibleButtons(), "OpenButton CloseButton");
  EXPECT_EQ(Count("ShellExecute /srv/dl/orvo-sample-1.0.iso||/srv/dl/"), 0) << "ExecuteOnComplete is off";
  // Open starts the fetched file and stays disabled while it runs.
  Click(kLeft + 264 + 48, kTop + 300 + 14);
  EXPECT_EQ(Count("ShellExecute /srv/dl/orvo-sample-1.0.iso||/srv/dl/"), 1) << Log.Text;
  EXPECT_TRUE(Find("Main.OpenButton")->Disabled);
  ASSERT_EQ(Skin->Script->Timers.Count, 1) << "the watch on the started program";
  // Runs the watch script by hand instead of waiting for its timer, which keeps the test
  // independent of real time.
  EXPECT_EQ(Skin_RunScript(Skin, nullptr, "Open.Watch"), 1) << Log.Text;
  EXPECT_TRUE(Find("Main.OpenButton")->Disabled) << "still running";
  Fake.ProcessOpen = 0;
  EXPECT_EQ(Skin_RunScript(Skin, nullptr, "Open.Watch"), 1) << Log.Text;
  EXPECT_FALSE(Find("Main.OpenButton")->Disabled) << "ended: Open again";
  EXPECT_EQ(Skin->Script->Timers.Count, 0) << "and the watch stops";

  ChangeState(kFailure);
  EXPECT_EQ(VisibleButtons(), "RetryButton CloseButton");
  EXPECT_TRUE(Find(PANEL "FailurePanel")->Visible);
  EXPECT_FALSE(Find(PANEL "StatePanel")->Visible);
  EXPECT_EQ(Get(Find(PANEL "FailurePanel.ErrorText1"), "Text"), "Unable to contact the network.");
  // Retry: back to Initializing, which starts again.
  Click(kLeft + 264 + 48, kTop + 300 + 14);
  EXPECT_EQ(Count("StartDownload"), 3);
  ChangeState(kInitializing);
  EXPECT_EQ(Count("StartDownload"), 4) << "AutoStart in Initializing; the controller ignores the repeat";
  EXPECT_EQ(VisibleButtons(), "CloseButton");
  // The message is only evaluated when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(Fake.Missing.empty()) << Fake.Missing.front();
  EXPECT_FALSE(Log.Contains("failed")) << Log.Text;
  Close(&main);
}

// A check that moves on keeps the state panel however long it takes; one that stands still for
// 30 seconds (it failed: the state stays Scanning) gives the failure panel with Retry, and Retry
// checks again under the state panel.
TEST_F(DefaultSkin, AStalledCheckShowsTheFailurePanelAndRetryChecksAgain) {
  ControlStruct *main = OpenMain();
  ASSERT_NE(main, nullptr);
  // The watch's variables as Application.Main starts them.
  PropertyStruct *p = nullptr;
  Property_Create(&p);
  Property_SetBoolean(p, 0);
  XMLScript_SetVariable(Skin->Script, "CheckFailed", p);
  Property_SetInt32(p, 0);
  XMLScript_SetVariable(Skin->Script, "ScanStill", p);
  Property_SetString(p, "");
  XMLScript_SetVariable(Skin->Script, "ScanSeen", p);
  Property_Destroy(&p);
  ChangeState(kScanning);
  // Runs the Tick script directly, each call standing for half a second. An ASSERT in here leaves
  // only the lambda, and the test itself goes on.
  auto ticks = [this](int count, double step) {
    for (int i = 0; i < count; i++) {
      Fake.ScanPercent += step;
      ASSERT_EQ(Skin_RunScript(Skin, nullptr, "Tick"), 1) << Log.Text;
    }
  };
  // The check gains 200 x 0.01 = 2 percent over what would be 100 seconds. That is well past the
  // limit of 30, but each tick moves, so the count of still ticks never builds up.
  ticks(200, 0.01);
  EXPECT_TRUE(Find(PANEL "StatePanel")->Visible) << "a slow check is no failure";
  EXPECT_EQ(VisibleButtons(), "CloseButton");
  // 59 still ticks are 29.5 seconds, just short of the limit, and the single tick after them makes
  // 30. The pair fixes the limit to the exact tick.
  ticks(59, 0);
  EXPECT_FALSE(Find(PANEL "FailurePanel")->Visible) << "29.5 seconds without progress";
  ticks(1, 0);
  EXPECT_TRUE(Find(PANEL "FailurePanel")->Visible);
  EXPECT_FALSE(Find(PANEL "StatePanel")->Visible);
  EXPECT_EQ(Get(Find(PANEL "FailurePanel.ErrorText1"), "Text"), "The files on disk could not be checked.");
  EXPECT_EQ(VisibleButtons(), "RetryButton CloseButton");
  Shot("2b-check-failed");
  // Only the difference matters, since the state scripts may have started the download before.
  int before = Count("StartDownload");
  Click(kLeft + 264 + 48, kTop + 300 + 14);
  EXPECT_EQ(Count("StartDownload"), before + 1) << "Retry checks again";
  // The client stays in Scanning throughout, so ChangeState has no part in this: the skin's own
  // scripts swap the panels both ways.
  EXPECT_TRUE(Find(PANEL "StatePanel")->Visible);
  EXPECT_FALSE(Find(PANEL "FailurePanel")->Visible);
  EXPECT_EQ(VisibleButtons(), "CloseButton");
  ChangeState(kDownloading);
  EXPECT_EQ(VisibleButtons(), "PauseButton CloseButton");
  Close(&main);
}

// Application.Main as the program runs it: the dialog centred, the refresh timer, the state
// scripts once, the modal run; minimise and restore go through the program, and the window
// manager's close and the Close button through its exit confirmation: refused, the run goes on;
// agreed, it ends.
TEST_F(DefaultSkin, MainScriptRunsTheDialogUntilClose) {
  // Only queues the events, for the modal run to take them up. The move comes first so that the
  // pointer is over the button when it is pressed.
  auto click = [this](int x, int y) {
    PlatformHeadless_PostMouse(Display, kLeft + x, kTop + y, kWindowMouseMove);
    PlatformHeadless_PostMouse(Display, kLeft + x, kTop + y, kWindowMouseLeftDown);
    PlatformHeadless_PostMouse(Display, kLeft + x, kTop + y, kWindowMouseLeftUp);
  };
  // Mouse input goes to the window under the pointer when it is posted, so each step is posted
  // once the window can take it.
  Fake.OnCall = [&](const std::string &call) {
    // Each step is set off by the command the one before it caused: Initialized clicks minimise,
    // OnMinimize posts a restore, OnRestore posts a close that is refused, and that OnClose clicks
    // Close, which is agreed. If a link breaks, the modal run gets no close and does not end.
    if (call == "Initialized") {
      click(404 + 14, 7 + 11);  // the title bar's minimise button
    } else if (call == "OnMinimize") {
      ControlStruct *main = Find("Main");
      PlatformWindow *native = nullptr;
      WindowManager_GetNativeWindow(main->IWindowHandle, &native);
      PlatformHeadless_PostEvent(Display, native, kPlatformEventRestore);
    } else if (call == "OnRestore") {
      Fake.CloseAnswer = 0;
      ControlStruct *main = Find("Main");
      PlatformWindow *native = nullptr;
      WindowManager_GetNativeWindow(main->IWindowHandle, &native);
      PlatformHeadless_PostEvent(Display, native, kPlatformEventClose);
    } else if (call == "OnClose" && Fake.CloseAnswer == 0) {
      // The refusal under way keeps its answer, as OnClose read it before this hook ran. Setting 1
      // lets the next close through and also keeps this branch from clicking again.
      Fake.CloseAnswer = 1;
      click(368 + 48, 300 + 14);  // Close
    }
  };
  ASSERT_EQ(Skin_RunScript(Skin, nullptr, "Application.Main"), 1) << Log.Text;
  std::vector<std::string> order;
  for (const std::string &c : Fake.Calls) {
    // Refreshes and name requests come as often as the timer and the scripts ask, so they are left
    // out to compare the remaining calls exactly.
    if (c != "Update" && c.rfind("GetMetaFileText", 0) != 0) order.push_back(c);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"CenterInParent", "Initialized", "StartDownload", "OnMinimize",
                                             "OnRestore", "OnClose", "OnClose"}));
  EXPECT_GE(Count("Update"), 2);
  EXPECT_EQ(Find("Main"), nullptr) << "disposed after the run";
}

// Each state as it looks; a few pixels that say the layout holds.
TEST_F(DefaultSkin, RendersEveryState) {
  ControlStruct *main = OpenMain();
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(Skin_RunScript(Skin, nullptr, "EventStateChanged"), 1) << Log.Text;
  Shot("1-initializing");
  // Dialog point (0, 0) is screen point (272, 212), while (4, 4) lies on the desktop well outside
  // the dialog. Equal colours mean the corner is not painted.
  EXPECT_EQ(At(0, 0), Pixel(4, 4)) << "the rounded corner shows the desktop";
  EXPECT_EQ(At(360, 20), 0x181B20u) << "title bar";
  EXPECT_EQ(At(240, 200), 0x1F232Au) << "window";
  ChangeState(kScanning);
  Shot("2-scanning");
  // Between the margins a bar is at most 448 pixels wide, so 37 % ends by pixel 165: 100 lies in
  // the filled part and 200 in the track.
  EXPECT_EQ(At(16 + 100, 102 + 4), 0x3D8BFDu) << "37 % filled";
  EXPECT_EQ(At(16 + 200, 102 + 4), 0x2E343Eu) << "the rest is the track";
  // Pieces 0, 1 and 5 of 8 are here: the pieces bar shows them in the accent, each over an
  // eighth of its width; the graphs, without a download yet, show their empty frame.
  BitFieldStruct *pieces = nullptr;
  BitField_Create(&pieces);
  BitField_SetSize(pieces, 8);
  for (int bit : {0, 1, 5}) BitField_Set(pieces, bit);
  // Set before the state change, so the scripts it runs can already fetch the bits.
  Fake.Pieces = pieces;
  ChangeState(kDownloading);
  Mouse(kLeft + 264 + 48, kTop + 300 + 14, kWindowMouseMove);
  Shot("3-downloading-pause-hovered");
  EXPECT_EQ(At(16 + 250, 102 + 4), 0x3D8BFDu) << "62 % filled";
  // Taking the bar as the 448 pixels between the margins, each piece covers 56: offset 100 falls
  // in piece 1, 150 in piece 2, 300 in piece 5 and 445 in piece 7.
  struct Point {
    int X, Y;
    uint32_t Colour;
    const char *What;
  } points[] = {
      {16 + 2, 228 + 4, 0x3D8BFDu, "piece 0"},          {16 + 100, 228 + 4, 0x3D8BFDu, "piece 1"},
      {16 + 150, 228 + 4, 0x2E343Eu, "piece 2 missing"}, {16 + 300, 228 + 4, 0x3D8BFDu, "piece 5"},
      {16 + 445, 228 + 4, 0x2E343Eu, "piece 7 missing"}, {16 + 100, 238 + 3, 0x2E343Eu, "no peers: empty availability"},
      {16, 248 + 10, 0x333944u, "download graph frame"}, {16 + 100, 248 + 20, 0x1F232Au, "no sample yet: the window shows through"},
      {16 + 228 + 219, 248 + 10, 0x333944u, "upload graph frame"},
  };
  for (const Point &p : points) EXPECT_EQ(At(p.X, p.Y), p.Colour) << p.What;
  EXPECT_EQ(At(264 + 4, 300 + 14), 0x3E4552u) << "Pause shows its hover image";
  // Moves the pointer off the button to an empty part of the window. No Shot follows, so Tick is
  // called here to let the button react before the pixel is read.
  Mouse(kLeft + 100, kTop + 200, kWindowMouseMove);
  Tick();
  EXPECT_EQ(At(264 + 4, 300 + 14), 0x323843u) << "and its normal one again";
  Click(kLeft + 264 + 48, kTop + 300 + 14);
  Mouse(kLeft + 100, kTop + 200, kWindowMouseMove);
  Shot("4-paused");
  ChangeState(kCompleted);
  // Only the press is sent, so the picture catches the button held down. The release below
  // completes the click, which starts the program and so disables Open.
  Mouse(kLeft + 264 + 48, kTop + 300 + 14, kWindowMouseLeftDown);
  Shot("5-completed-open-pressed");
  Mouse(kLeft + 264 + 48, kTop + 300 + 14, kWindowMouseLeftUp);
  Mouse(kLeft + 100, kTop + 200, kWindowMouseMove);
  Shot("6-completed-open-disabled");
  EXPECT_EQ(At(264 + 4, 300 + 14), 0x282C33u) << "Open is disabled while the program runs";
  ChangeState(kFailure);
  Shot("7-failure");
  Close(&main);
  // The bits are destroyed only after the dialog is closed and the client has let go of them,
  // because the pieces bar was given this handle.
  Fake.Pieces = nullptr;
  BitField_Destroy(&pieces);
}

}  // namespace

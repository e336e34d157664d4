// Test doubles for the skin core: an in-memory window manager whose windows keep the state the
// window layer would keep (with its rules: hiding or disabling drops activation and capture),
// a queue of scripted window events, and a control type that records every message it gets.
// Waits advance the virtual clock instead of sleeping.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/wake.h"
#include "runtime/xml.h"
#include "skin/bcontrol.h"
#include "skin/skin.h"
#include "skin/xmlscript.h"
#include "tests/support/support.h"

namespace skintest {

struct TestWindowManager;

struct TestWindow {
  const char *ClassCheck;
  IWindow Interface;
  TestWindowManager *Owner;
  IWindowCallback *Callback;
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
  uint32_t Visible = 0, Disabled = 0, Active = 0, Capture = 0, Minimized = 0;
  std::vector<RectangleStruct> Invalid;
  bool WholeInvalid = false;
};

inline TestWindow *WindowOf(IWindow *window) { return WinInterface_RecordOf<TestWindow>(window); }

struct TestWindowManager {
  const char *ClassCheck;
  IWindowManager Interface;
  std::vector<TestWindow *> Windows;  // live windows in creation order
  std::deque<std::function<void()>> Events;
  std::vector<double> Waits;  // every wait asked of ProcessMessages
  int Watched = -1;
  int64_t RealWaitMs = 0;  // how long an empty pass really waits on the watched descriptor
  int Renders = 0;
  int Passes = 0;
  VirtualClock *Clock = nullptr;
};

// ---- the window ------------------------------------------------------------------------------

inline int WDestroy(IWindow *w) {
  TestWindow *window = WindowOf(w);
  auto &list = window->Owner->Windows;
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i] == window) list.erase(list.begin() + static_cast<long>(i));
  }
  delete window;
  return 1;
}
inline int WSetTitle(IWindow *, const char *) { return 1; }
inline int WGetTitle(IWindow *, char *buffer, int size) {
  if (size > 0) buffer[0] = 0;
  return 1;
}
inline int WGetTitlePointer(IWindow *, const char **text) {
  *text = "";
  return 1;
}
inline int WSetRect(IWindow *w, int32_t x, int32_t y, int32_t width, int32_t height) {
  TestWindow *window = WindowOf(w);
  window->X = x;
  window->Y = y;
  window->Width = width;
  window->Height = height;
  return 1;
}
inline int WGetRect(IWindow *w, int32_t *x, int32_t *y, int32_t *width, int32_t *height) {
  TestWindow *window = WindowOf(w);
  *x = window->X;
  *y = window->Y;
  *width = window->Width;
  *height = window->Height;
  return 1;
}
inline int WSetVisible(IWindow *w, uint32_t flag) {
  TestWindow *window = WindowOf(w);
  if (flag == 0) {
    window->Capture = 0;
    window->Active = 0;
  }
  window->Visible = flag;
  return 1;
}
inline int WIsVisible(IWindow *w, uint32_t *flag) {
  *flag = WindowOf(w)->Visible;
  return 1;
}
inline int WSetDisabled(IWindow *w, uint32_t flag) {
  TestWindow *window = WindowOf(w);
  if (flag == 1) {
    window->Capture = 0;
    window->Active = 0;
  }
  window->Disabled = flag;
  return 1;
}
inline int WIsDisabled(IWindow *w, uint32_t *flag) {
  *flag = WindowOf(w)->Disabled;
  return 1;
}
inline int WSetActive(IWindow *w, uint32_t flag) {
  TestWindow *window = WindowOf(w);
  if (flag == 1) {
    EXPECT_EQ(window->Disabled, 0u) << "activating a disabled window";
    window->Visible = 1;
  } else {
    window->Capture = 0;
  }
  window->Active = flag;
  return 1;
}
inline int WIsActive(IWindow *w, uint32_t *flag) {
  *flag = WindowOf(w)->Active;
  return 1;
}
inline int WSetCapture(IWindow *w, uint32_t flag) {
  TestWindow *window = WindowOf(w);
  EXPECT_TRUE(window->Visible == 1 && window->Disabled == 0 && window->Active == 1) << "capture on a window in no state for it";
  window->Capture = flag;
  return 1;
}
inline int WHasCapture(IWindow *w, uint32_t *flag) {
  *flag = WindowOf(w)->Capture;
  return 1;
}
inline int WSetMinimized(IWindow *w, uint32_t flag) {
  TestWindow *window = WindowOf(w);
  EXPECT_TRUE(window->Visible == 1 && window->Disabled == 0) << "minimizing a window in no state for it";
  if (flag == 1) window->Capture = 0;
  window->Minimized = flag;
  return 1;
}
inline int WIsMinimized(IWindow *w, uint32_t *flag) {
  *flag = WindowOf(w)->Minimized;
  return 1;
}
inline int WGetNativeHandle(IWindow *w, void **handle) {
  *handle = WindowOf(w);
  return 1;
}
inline int WInvalidate(IWindow *w, const RectangleStruct *rectangle) {
  TestWindow *window = WindowOf(w);
  if (rectangle == nullptr) {
    window->WholeInvalid = true;
  } else {
    window->Invalid.push_back(*rectangle);
  }
  return 1;
}

inline const IWindowTable kTestWindowTable = {
    WDestroy,   WSetTitle,   WGetTitle,     WGetTitlePointer, WSetRect,         WGetRect,
    WSetVisible, WIsVisible, WSetDisabled,  WIsDisabled,      WSetActive,       WIsActive,
    WSetCapture, WHasCapture, WSetMinimized, WIsMinimized,    WGetNativeHandle, WInvalidate,
};

// ---- the manager -----------------------------------------------------------------------------

inline TestWindowManager *ManagerOf(IWindowManager *m) { return WinInterface_RecordOf<TestWindowManager>(m); }

inline int MCreateWindow(IWindowManager *m, IWindowCallback *callback, IWindow **out) {
  TestWindowManager *manager = ManagerOf(m);
  auto *window = new TestWindow();
  window->ClassCheck = "TestWindow";
  window->Interface.Table = &kTestWindowTable;
  window->Owner = manager;
  window->Callback = callback;
  manager->Windows.push_back(window);
  *out = &window->Interface;
  return 1;
}

// Bounds every test: a loop that never ends fails loudly instead of hanging the run.
constexpr int kMaxPasses = 200000;

inline int MProcessMessages(IWindowManager *m, double seconds) {
  TestWindowManager *manager = ManagerOf(m);
  if (++manager->Passes > kMaxPasses) {
    fprintf(stderr, "test window manager: run loop never ended\n");
    std::abort();
  }
  manager->Waits.push_back(seconds);
  if (!manager->Events.empty()) {
    auto event = manager->Events.front();
    manager->Events.pop_front();
    event();
    return 1;
  }
  if (manager->Watched >= 0 && PlatformWake_Wait(manager->Watched, manager->RealWaitMs)) return 0;
  // A real pump returns at once below a millisecond while real time runs on; here the clock
  // moves by at least one millisecond per empty pass so a loop never spins in place.
  if (seconds < 0) return 0;
  int64_t ms = static_cast<int64_t>(seconds * 1000);
  if (manager->Clock != nullptr) manager->Clock->AdvanceMs(ms < 1 ? 1 : ms);
  return 0;
}

inline int MRenderAll(IWindowManager *m) {
  ManagerOf(m)->Renders++;
  return 1;
}

inline int MWatchDescriptor(IWindowManager *m, int descriptor) {
  ManagerOf(m)->Watched = descriptor;
  return 1;
}

inline const IWindowManagerTable kTestWindowManagerTable = {MCreateWindow, MProcessMessages, MRenderAll,
                                                            MWatchDescriptor};

// ---- a recording control type ------------------------------------------------------------------

// One record per typed control: who it is and what it should do on a message.
struct Recorder {
  ControlStruct *Owner;
};

struct Journal {
  std::vector<std::string> Lines;  // "Name:message"
  // Optional reactions, keyed by "Name:message".
  std::map<std::string, std::function<int(ControlStruct *, void *)>> Reactions;
  std::vector<uint32_t> MessagesOf(const std::string &name) const {
    std::vector<uint32_t> out;
    for (const std::string &line : Lines) {
      size_t colon = line.rfind(':');
      if (line.substr(0, colon) == name) out.push_back(static_cast<uint32_t>(std::stoul(line.substr(colon + 1))));
    }
    return out;
  }
};

inline Journal *gJournal = nullptr;

// The recording type: logs every message except the tick (3), runs a reaction when one is set.
inline int RecordingCallback(echandle handle, uint32_t message, void *arguments) {
  if (message == CONTROL_MESSAGECREATE) {
    auto *create = static_cast<ControlCreateArgs *>(arguments);
    auto *record = new Recorder{create->OwnerControlHandle};
    *create->Handle = reinterpret_cast<echandle>(record);
    return 1;
  }
  auto *record = reinterpret_cast<Recorder *>(handle);
  std::string key = std::string(record->Owner->Name) + ":" + std::to_string(message);
  if (message == CONTROL_MESSAGEDESTROY) {
    if (gJournal != nullptr) gJournal->Lines.push_back(key);
    delete record;
    return 1;
  }
  if (gJournal == nullptr) return 0;
  if (message != CONTROL_MESSAGETIMER) gJournal->Lines.push_back(key);
  auto reaction = gJournal->Reactions.find(key);
  if (reaction != gJournal->Reactions.end()) return reaction->second(record->Owner, arguments);
  return 0;
}

// A skin with the test window manager, the virtual clock, the recording type registered as
// "Panel" and "Dialog", and a log capture.
struct SkinFixture : testing::Test {
  VirtualClock Clock;
  LogCapture Log;
  Journal Messages;
  TestWindowManager Windows;
  SkinStruct *Skin = nullptr;
  TempFolder Folder;

  void SetUp() override {
    Windows.ClassCheck = "TestWindowManager";
    Windows.Interface.Table = &kTestWindowManagerTable;
    Windows.Clock = &Clock;
    gJournal = &Messages;
    ASSERT_EQ(Skin_Create(&Skin), 1);
    Skin_SetWindowManager(Skin, &Windows.Interface);
    Skin_RegisterControlType(Skin, "Panel", RecordingCallback);
    Skin_RegisterControlType(Skin, "Dialog", RecordingCallback);
  }
  void TearDown() override {
    if (Skin != nullptr) Skin_Destroy(&Skin);
    gJournal = nullptr;
    EXPECT_TRUE(Windows.Windows.empty()) << "windows left behind";
  }

  ControlManagerStruct *Manager() { return Skin->ControlManager; }

  // Writes files into the test's folder and loads the list file; returns Skin_Load's result.
  int LoadFiles(const std::vector<std::pair<std::string, std::string>> &files, const std::string &list = "main.lst") {
    std::string listText;
    for (const auto &file : files) {
      WriteFile(file.first, file.second);
      listText += file.first + "\n";
    }
    WriteFile(list, listText);
    return Skin_Load(Skin, nullptr, Folder.File(list).c_str());
  }
  // One document as the whole skin.
  int LoadSkin(const std::string &xml) { return LoadFiles({{"skin.xml", xml}}); }

  void WriteFile(const std::string &name, const std::string &text) {
    FILE *f = fopen(Folder.File(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }

  // Runs one script element (its XML text) and returns its result through the callback.
  int Run(const std::string &commandXml, PropertyStruct *result) {
    XMLStruct *document = nullptr;
    Xml_Create(&document);
    Xml_ParseString(document, commandXml.c_str());
    XMLNodeStruct *element = document->First;
    while (element != nullptr && element->Kind != kXmlElement) element = element->Next;
    int done = element != nullptr ? XMLScript_Execute(Skin->Script, document, element, result) : 0;
    Xml_Destroy(&document);
    return done;
  }

  TestWindow *WindowOfControl(ControlStruct *control) { return WindowOf(control->IWindowHandle); }
};

}  // namespace skintest

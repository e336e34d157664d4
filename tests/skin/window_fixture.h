// A skin over the real window manager and its headless backend: the toolkit's control types
// registered, images read from the test's folder, the virtual clock, and helpers for scripted
// mouse input, rendering and screenshots.
#pragma once
#include <gtest/gtest.h>


#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "CLIENT/availbar.h"
#include "CLIENT/bitbar.h"
#include "CLIENT/speedgraph.h"
#include "platform/nativewindow.h"
#include "platform/process.h"
#include "skin/banim.h"
#include "skin/bbutton.h"
#include "skin/bdialog.h"
#include "skin/bprogress.h"
#include "skin/colorbox.h"
#include "skin/ffs-cmp2.h"
#include "skin/ffscntnr.h"
#include "skin/imagebox.h"
#include "skin/property.h"
#include "skin/skin.h"
#include "skin/static.h"
#include "skin/ttfstatic.h"
#include "skin/win32winman.h"
#include "skin/xmlscript.h"
#include "tests/support/support.h"

namespace wintest {

// The build's top folder: test binaries live in <build>/tests/.
inline std::string BuildFolder() { return Test_BuildPath(""); }

// ImageMagick; the convert on PATH is another program.
inline const char kConvert[] = "/usr/bin/convert";

inline std::string App(const std::string &inside) {
  return "<?xml version=\"1.0\"?>\n<Application>" + inside + "</Application>";
}
// A script that appends a letter to the variable "trace".
inline std::string Script(const std::string &name, const std::string &letter) {
  return "<Script Name=\"" + name + "\"><SetVar><String>trace</String><Concat><GetVar><String>trace</String></GetVar>"
         "<String>" + letter + "</String></Concat></SetVar></Script>";
}

struct WindowFixture : testing::Test {
  VirtualClock Clock;
  LogCapture Log;
  TempFolder Folder;
  PlatformDisplay *Display = nullptr;
  WindowManagerStruct *Windows = nullptr;
  FFSStruct *Disk = nullptr;
  FFSStruct *Packed = nullptr;  // the container LoadPacked opened
  SkinStruct *Skin = nullptr;

  void SetUp() override {
    PlatformDisplay *headless = nullptr;
    ASSERT_EQ(PlatformDisplay_OpenHeadless(&headless), 1);
    Start(headless);
  }
  void TearDown() override { Stop(); }

  // A skin and window manager over the display (the fixture closes it).
  void Start(PlatformDisplay *display) {
    Display = display;
    WindowManager_CreateOn(&Windows, Display);
    FFS_Create(&Disk);
    Skin_Create(&Skin);
    IWindowManager *interface = nullptr;
    WindowManager_GetInterface(Windows, &interface);
    Skin_SetWindowManager(Skin, interface);
    const std::pair<const char *, ControlTypeCallback> types[] = {
        {"Dialog", Dialog_Callback},     {"Button", Button_Callback},       {"Progress", Progress_Callback},
        {"Static", Static_Callback},     {"TTFStatic", TTFStatic_Callback}, {"ImageBox", ImageBox_Callback},
        {"ColorBox", ColorBox_Callback}, {"Animation", Animation_Callback},
        // The program's own, which the default skin places beside the toolkit's.
        {"AvailabilityBar", AvailabilityBar_Callback}, {"BitFieldBar", BitFieldBar_Callback},
        {"SpeedGraph", SpeedGraph_Callback},
    };
    for (const auto &[name, callback] : types) Skin_RegisterControlType(Skin, name, callback);
  }
  void Stop() {
    if (Skin != nullptr) Skin_Destroy(&Skin);
    if (Packed != nullptr) FFS_Destroy(&Packed);
    if (Disk != nullptr) FFS_Destroy(&Disk);
    if (Windows != nullptr) WindowManager_Destroy(&Windows);
    if (Display != nullptr) PlatformDisplay_Close(&Display);
  }

  std::string Path(const std::string &name) const { return Folder.File(name); }
  void WriteFile(const std::string &name, const std::string &text) {
    FILE *f = fopen(Path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  // Makes an image file with ImageMagick from the arguments before the output name; arguments
  // that end in a format prefix ("BMP3:") give it to the output.
  void Image(const std::string &name, std::string arguments) {
    std::string format;
    size_t blank = arguments.rfind(' ');
    if (blank != std::string::npos && arguments.back() == ':') {
      format = arguments.substr(blank + 1);
      arguments.resize(blank);
    }
    int status = -1;
    RunCommand(std::string(kConvert) + " " + arguments + " " + format + Path(name) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << "convert " << arguments;
  }
  int LoadSkin(const std::string &xml) {
    WriteFile("skin.xml", xml);
    WriteFile("main.lst", "skin.xml\n");
    int loaded = Skin_Load(Skin, Disk, Path("main.lst").c_str());
    PropertyStruct *empty = nullptr;
    Property_Create(&empty);
    Property_SetString(empty, "");
    XMLScript_SetVariable(Skin->Script, "trace", empty);
    Property_Destroy(&empty);
    return loaded;
  }
  // Loads a packed skin from its container's "main.lst", as the program loads its own.
  int LoadPacked(const std::string &path) {
    FFS_Create(&Packed);
    if (!FFS_Open(Packed, path.c_str(), 0, 0, 1)) return 0;
    FFS_AddCodec(Packed, "Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decompress, Comp2_GetSize, Comp2_Detect);
    return Skin_Load(Skin, Packed, "main.lst");
  }
  ControlStruct *Create(const char *name) {
    ControlStruct *control = nullptr;
    EXPECT_EQ(Skin_CreateControl(Skin, name, &control), 1) << Log.Text;
    return control;
  }
  void Close(ControlStruct **control) {
    Control_Dispose(*control);
    Control_Release(control);
  }
  ControlStruct *Find(const char *path) {
    ControlStruct *found = nullptr;
    ControlManager_FindControl(Skin->ControlManager, path, &found);
    ControlStruct *kept = found;
    if (found != nullptr) Control_Release(&found);  // the tree keeps it alive
    return kept;
  }
  IWindowManager *Interface() {
    IWindowManager *interface = nullptr;
    WindowManager_GetInterface(Windows, &interface);
    return interface;
  }
  // Handles every queued event.
  int Pump() {
    int handled = 0;
    while (Interface()->Table->ProcessMessages(Interface(), 0)) handled++;
    return handled;
  }
  void Render() { Interface()->Table->RenderAll(Interface()); }
  void Tick() {
    ControlManager_Tick(Skin->ControlManager);
    Render();
  }
  // A mouse event at a screen point, handled at once.
  void Mouse(int x, int y, int code) {
    PlatformHeadless_PostMouse(Display, x, y, code);
    Pump();
  }
  void Click(int x, int y) {
    Mouse(x, y, kWindowMouseMove);
    Mouse(x, y, kWindowMouseLeftDown);
    Mouse(x, y, kWindowMouseLeftUp);
  }
  void PostEvent(ControlStruct *top, int32_t kind) {
    PlatformWindow *native = nullptr;
    WindowManager_GetNativeWindow(top->IWindowHandle, &native);
    PlatformHeadless_PostEvent(Display, native, kind);
    Pump();
  }
  // The screen's pixel (B, G, R) at a point, as 0xRRGGBB.
  uint32_t Pixel(int x, int y) {
    int32_t w = 0, h = 0;
    PlatformDisplay_GetScreenSize(Display, &w, &h);
    std::vector<uint8_t> screen(static_cast<size_t>(w) * h * 4);
    PlatformHeadless_Screenshot(Display, screen.data(), w, h);
    const uint8_t *p = &screen[(static_cast<size_t>(y) * w + x) * 4];
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  }
  // A region of the screen as RGB bytes, rows top-down.
  std::vector<uint8_t> Region(int x, int y, int width, int height) {
    int32_t w = 0, h = 0;
    PlatformDisplay_GetScreenSize(Display, &w, &h);
    std::vector<uint8_t> screen(static_cast<size_t>(w) * h * 4), out;
    PlatformHeadless_Screenshot(Display, screen.data(), w, h);
    for (int row = y; row < y + height; row++) {
      for (int col = x; col < x + width; col++) {
        const uint8_t *p = &screen[(static_cast<size_t>(row) * w + col) * 4];
        out.insert(out.end(), {p[2], p[1], p[0]});
      }
    }
    return out;
  }
  std::string Variable(const char *name) {
    PropertyStruct *p = nullptr;
    Property_Create(&p);
    std::string text;
    if (XMLScript_GetVariable(Skin->Script, name, p)) {
      if (p->Type == PROPERTY_TYPESTRING) text = p->Value.String;
      if (p->Type == PROPERTY_TYPEBOOLEAN) text = p->Value.Boolean ? "TRUE" : "FALSE";
    }
    Property_Destroy(&p);
    return text;
  }
  // Reads a property back as its text through a string property.
  std::string Get(ControlStruct *control, const char *name) {
    PropertyStruct *p = nullptr;
    Property_Create(&p);
    Control_GetProperty(control, name, p);
    std::string text = p->Type == PROPERTY_TYPESTRING && p->Value.String != nullptr ? p->Value.String : "";
    Property_Destroy(&p);
    return text;
  }
  int Set(ControlStruct *control, const char *name, const char *text) {
    uint32_t type = 0, readonly = 0, serializable = 0;
    Control_GetPropertyInfo(control, name, &type, &readonly, &serializable);
    PropertyStruct *p = nullptr;
    Property_Create(&p);
    Property_SetType(p, type);
    Property_Import(p, text);
    int done = Control_SetProperty(control, name, p);
    Property_Destroy(&p);
    return done;
  }
};

}  // namespace wintest

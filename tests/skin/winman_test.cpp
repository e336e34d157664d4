// The window manager over its headless backend: dirty rectangles, the state rules, how outside
// events are reconciled with the held state, rendering, and disposal inside callbacks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/nativewindow.h"
#include "skin/canvas.h"
#include "skin/dirtyman.h"
#include "skin/win32winman.h"
#include "tests/support/support.h"

namespace {

// Joins the stored rectangles in storage order as "x,y,width,height", so one string comparison
// checks their number, order and geometry together.
std::string Rects(DirtyRectangleManagerStruct *dirty) {
  std::string text;
  RectangleStruct r;
  // GetFirst's return value already decides whether the body runs, so a manager holding nothing
  // yields the empty string that the dropped-rectangle cases expect.
  for (int more = DirtyRectangleManager_GetFirst(dirty, &r); more; more = DirtyRectangleManager_GetNext(dirty, &r)) {
    text += (text.empty() ? "" : " ") + std::to_string(r.X) + "," + std::to_string(r.Y) + "," + std::to_string(r.Width) +
            "," + std::to_string(r.Height);
  }
  return text;
}

// Each case fills a fresh 100 by 100 manager. For the overlap case, 10..30 and 25..45 on both axes
// give a box of 10..45, hence 35 by 35. In the third-rectangle case, 5..55 first reaches the
// stored 0..10 and 50..60, and the final box spans 0..60.
TEST(DirtyRectangles, MergeCutAndOverflow) {
  struct Case {
    const char *what;
    std::vector<RectangleStruct> added;  // {-1} width means "whole window"
    const char *expected;
  } cases[] = {
      {"inside a stored one adds nothing", {{10, 10, 50, 50}, {20, 20, 5, 5}}, "10,10,50,50"},
      {"overlapping ones become their box", {{10, 10, 20, 20}, {25, 25, 20, 20}}, "10,10,35,35"},
      {"a box that meets a third merges again", {{0, 0, 10, 10}, {50, 0, 10, 10}, {5, 0, 50, 5}}, "0,0,60,10"},
      {"outside the area is dropped", {{200, 10, 5, 5}, {-20, -20, 10, 10}}, ""},
      {"cut to the area", {{90, 90, 50, 50}}, "90,90,10,10"},
      {"empty and negative sizes add nothing", {{5, 5, 0, 5}, {5, 5, -3, 4}}, ""},
      {"null marks the whole area", {{1, 1, 2, 2}, {0, 0, -1, -1}}, "0,0,100,100"},
  };
  for (const Case &c : cases) {
    DirtyRectangleManagerStruct *dirty = nullptr;
    DirtyRectangleManager_Create(&dirty);
    DirtyRectangleManager_SetSize(dirty, 100, 100);
    for (const RectangleStruct &r : c.added) {
      // Both sizes must be -1 to stand for the null argument. The case with -3 by 4 is therefore
      // passed on as a real rectangle and tests the rejection of negative sizes.
      DirtyRectangleManager_Add(dirty, r.Width == -1 && r.Height == -1 ? nullptr : &r);
    }
    EXPECT_EQ(Rects(dirty), c.expected) << c.what;
    DirtyRectangleManager_Destroy(&dirty);
  }
}

// The rectangles are 10 wide and start 20 apart, so none touch and each takes a slot of its own
// until the 32 slots are used up.
TEST(DirtyRectangles, TheThirtyThirdDisjointOneMergesWithTheLastAndShrinkingCuts) {
  DirtyRectangleManagerStruct *dirty = nullptr;
  DirtyRectangleManager_Create(&dirty);
  DirtyRectangleManager_SetSize(dirty, 1000, 100);
  for (int i = 0; i < 33; i++) {
    RectangleStruct r = {i * 20, 0, 10, 10};
    DirtyRectangleManager_Add(dirty, &r);
  }
  int32_t count = 0;
  DirtyRectangleManager_GetCount(dirty, &count);
  EXPECT_EQ(count, 32);
  EXPECT_EQ(dirty->Rectangles[31].X, 620);
  EXPECT_EQ(dirty->Rectangles[31].Width, 30);  // {620..630} and {640..650}
  // Shrinking to 45 by 5 re-cuts what is already stored: heights drop from 10 to 5, the rectangle
  // at 40..50 is cut to 40..45, and those starting at 60 or beyond disappear, the merged one
  // included.
  DirtyRectangleManager_SetSize(dirty, 45, 5);
  EXPECT_EQ(Rects(dirty), "0,0,10,5 20,0,10,5 40,0,5,5");
  DirtyRectangleManager_Destroy(&dirty);
}

// A window owner that records its callbacks and can react to them.
struct Owner {
  // Must stay the first member, because OwnerOf casts the address of this field straight back to
  // the Owner.
  IWindowCallback Interface;
  std::string Name;
  // Points to the fixture's single journal, shared by the owners, so the relative order of
  // callbacks on different windows can be checked.
  std::vector<std::string> *Journal;
  // Filled in by Make. Code that destroys the window early must set this to null, or TearDown will
  // destroy it a second time.
  IWindow *Window = nullptr;
  std::function<void(Owner *, const std::string &)> React;
  int Paints = 0;
  uint32_t PaintColour = 0xFF00FF00;
};

Owner *OwnerOf(IWindowCallback *callback) { return reinterpret_cast<Owner *>(callback); }
// Records the entry before calling React, so the journal is complete even when the reaction
// destroys the window.
void Note(IWindowCallback *callback, const std::string &what) {
  Owner *owner = OwnerOf(callback);
  owner->Journal->push_back(owner->Name + ":" + what);
  if (owner->React) owner->React(owner, what);
}
int OnMouse(IWindowCallback *c, IWindow *, int32_t code, int32_t x, int32_t y) {
  // The code and position go into the text, so a press at 10,10 reads "mouse1@10,10" and
  // coordinates are checked along with the order.
  Note(c, "mouse" + std::to_string(code) + "@" + std::to_string(x) + "," + std::to_string(y));
  return 1;
}
// Counting and filling come before Note, because React may destroy the window there. Nothing after
// that call may touch the window or the canvas.
int OnPaint(IWindowCallback *c, IWindow *, CanvasStruct *canvas) {
  OwnerOf(c)->Paints++;
  // The null rectangle asks for the whole canvas, so what limits the painted area is the clip set
  // by the renderer, which the render test depends on.
  Canvas_FillRect(canvas, nullptr, OwnerOf(c)->PaintColour);
  Note(c, "paint");
  return 1;
}
int OnActivate(IWindowCallback *c, IWindow *) { Note(c, "activate"); return 1; }
int OnDeactivate(IWindowCallback *c, IWindow *) { Note(c, "deactivate"); return 1; }
int OnMinimize(IWindowCallback *c, IWindow *) { Note(c, "minimize"); return 1; }
int OnRestore(IWindowCallback *c, IWindow *) { Note(c, "restore"); return 1; }
int OnClose(IWindowCallback *c, IWindow *) { Note(c, "close"); return 1; }
// The entries are positional and several share one signature, so a swapped pair would still
// compile and report the wrong event.
const IWindowCallbackTable kOwnerTable = {OnMouse, OnPaint, OnActivate, OnDeactivate, OnMinimize, OnRestore, OnClose};

struct WindowManagers : testing::Test {
  VirtualClock Clock;
  LogCapture Log;
  PlatformDisplay *Display = nullptr;
  WindowManagerStruct *Manager = nullptr;
  IWindowManager *Interface = nullptr;
  std::vector<std::string> Journal;
  std::vector<Owner *> Owners;

  // The display comes first because the manager is created on it, and the interface is then
  // obtained from the manager.
  void SetUp() override {
    PlatformDisplay_OpenHeadless(&Display);
    WindowManager_CreateOn(&Manager, Display);
    WindowManager_GetInterface(Manager, &Interface);
  }
  // The order matters: windows go first, since destroying a manager that still has windows ends
  // the process, and the display closes last because the manager was built on it.
  void TearDown() override {
    for (Owner *owner : Owners) {
      if (owner->Window != nullptr) owner->Window->Table->Destroy(owner->Window);
      delete owner;
    }
    WindowManager_Destroy(&Manager);
    PlatformDisplay_Close(&Display);
  }
  // The callback table is set before CreateWindow receives the interface. The owner is also added
  // to Owners, so TearDown frees it even if the test destroys its window. The new window starts
  // hidden.
  Owner *Make(const std::string &name, int x, int y, int w, int h) {
    auto *owner = new Owner();
    owner->Interface.Table = &kOwnerTable;
    owner->Name = name;
    owner->Journal = &Journal;
    Owners.push_back(owner);
    Interface->Table->CreateWindow(Interface, &owner->Interface, &owner->Window);
    WinInterface_SetRect(owner->Window, x, y, w, h);
    return owner;
  }
  // Repeats with a zero wait until ProcessMessages returns 0, so everything queued has been
  // delivered before the test looks at the journal.
  void Pump() {
    while (Interface->Table->ProcessMessages(Interface, 0)) {
    }
  }
  // Queues the event on the native window, as if it came from the window system, and pumps at
  // once. The callbacks have run by the time it returns.
  void Post(Owner *owner, int32_t kind) {
    PlatformWindow *native = nullptr;
    WindowManager_GetNativeWindow(owner->Window, &native);
    PlatformHeadless_PostEvent(Display, native, kind);
    Pump();
  }
  // The getter is a pointer to a function-pointer field of the table, so one helper serves
  // IsActive and HasCapture alike. The start value 9 is neither 0 nor 1, so a getter that writes
  // nothing makes the comparison fail.
  uint32_t Flag(Owner *owner, int (*IWindowTable::*getter)(IWindow *, uint32_t *)) {
    uint32_t flag = 9;
    (owner->Window->Table->*getter)(owner->Window, &flag);
    return flag;
  }
};

TEST_F(WindowManagers, ProgramChangesAreNeverReportedButOutsideOnesAreInOrder) {
  Owner *a = Make("a", 0, 0, 50, 50);
  Owner *b = Make("b", 100, 0, 50, 50);
  WinInterface_SetVisible(a->Window, 1);
  WinInterface_SetVisible(b->Window, 1);
  EXPECT_EQ(Flag(a, &IWindowTable::IsActive), 0u) << "showing never activates";
  WinInterface_SetActive(a->Window, 1);
  EXPECT_EQ(Flag(a, &IWindowTable::IsActive), 1u);
  // Showing and activating came from the program itself, so no callback may have run so far.
  EXPECT_TRUE(Journal.empty());
  // A click on b: a hears of its deactivation first, then b of its activation, then the press.
  PlatformHeadless_PostMouse(Display, 110, 10, kWindowMouseLeftDown);
  PlatformHeadless_PostMouse(Display, 110, 10, kWindowMouseLeftDown);  // a double click is a second press
  Pump();
  // The press at screen x 110 falls in b, whose left edge is at 100, so b is told 10,10.
  EXPECT_EQ(Journal, (std::vector<std::string>{"a:deactivate", "b:activate", "b:mouse1@10,10", "b:mouse1@10,10"}));
  EXPECT_EQ(Flag(a, &IWindowTable::IsActive), 0u);
  EXPECT_EQ(Flag(b, &IWindowTable::IsActive), 1u);
  // Echoes: a focus-in for the window held active and a focus-out for one held inactive vanish.
  Journal.clear();
  // After the click b is held active and a inactive, so both of these events only repeat what the
  // manager already knows.
  Post(b, kPlatformEventFocusIn);
  Post(a, kPlatformEventFocusOut);
  EXPECT_TRUE(Journal.empty());
  // Iconify is reported only while the held flag is clear; restore only while it is set.
  Post(b, kPlatformEventRestore);
  Post(b, kPlatformEventMinimize);
  // The program's own call sets the held flag and reports nothing. Of the five posted events, the
  // early restore and the second minimize vanish, which leaves three entries.
  WinInterface_SetMinimized(b->Window, 1);
  Post(b, kPlatformEventMinimize);
  Post(b, kPlatformEventRestore);
  Post(b, kPlatformEventClose);
  EXPECT_EQ(Journal, (std::vector<std::string>{"b:minimize", "b:restore", "b:close"}));
}

TEST_F(WindowManagers, HiddenAndDisabledWindowsTakeNoInputAndCaptureFollowsTheRules) {
  Owner *a = Make("a", 0, 0, 50, 50);
  // The result 0 means that no window took the event, here because the only one is still hidden.
  EXPECT_EQ(PlatformHeadless_PostMouse(Display, 10, 10, kWindowMouseMove), 0);
  WinInterface_SetVisible(a->Window, 1);
  WinInterface_SetActive(a->Window, 1);
  // The window has to be shown first, as capturing for a hidden window is fatal.
  WinInterface_SetCapture(a->Window, 1);
  // The capture holder gets events outside its rectangle, relative to its corner.
  PlatformHeadless_PostMouse(Display, 300, 5, kWindowMouseMove);
  Pump();
  EXPECT_EQ(Journal, (std::vector<std::string>{"a:mouse0@300,5"}));
  // Hiding releases the capture and deactivates, silently.
  WinInterface_SetVisible(a->Window, 0);
  EXPECT_EQ(Flag(a, &IWindowTable::HasCapture), 0u);
  EXPECT_EQ(Flag(a, &IWindowTable::IsActive), 0u);
  WinInterface_SetVisible(a->Window, 1);
  WinInterface_SetDisabled(a->Window, 1);
  EXPECT_EQ(PlatformHeadless_PostMouse(Display, 10, 10, kWindowMouseLeftDown), 0);
  // The single entry is the captured move. Neither hiding the window nor the press on the disabled
  // one added another.
  EXPECT_EQ(Journal.size(), 1u);
}

TEST_F(WindowManagers, RenderPaintsOnlyShownWindowsWithDirtyRectanglesAndKeepsThemOtherwise) {
  Owner *a = Make("a", 10, 20, 40, 30);
  Interface->Table->RenderAll(Interface);
  // Null marks the whole window. The mark is made while the window is hidden and has to survive
  // the hidden and the minimized render passes, to be painted once at the end.
  a->Window->Table->Invalidate(a->Window, nullptr);
  Interface->Table->RenderAll(Interface);
  EXPECT_EQ(a->Paints, 0) << "hidden";
  WinInterface_SetVisible(a->Window, 1);
  WinInterface_SetMinimized(a->Window, 1);
  Interface->Table->RenderAll(Interface);
  EXPECT_EQ(a->Paints, 0) << "minimized";
  WinInterface_SetMinimized(a->Window, 0);
  Interface->Table->RenderAll(Interface);
  EXPECT_EQ(a->Paints, 1);
  Interface->Table->RenderAll(Interface);
  EXPECT_EQ(a->Paints, 1) << "nothing dirty";
  std::vector<uint8_t> screen(1024 * 768 * 4);
  PlatformHeadless_Screenshot(Display, screen.data(), 1024, 768);
  // Each pixel takes four bytes in rows of 1024, and offset 1 within a pixel is its green byte.
  auto at = [&](int x, int y) { return screen[(static_cast<size_t>(y) * 1024 + x) * 4 + 1]; };
  EXPECT_EQ(at(10, 20), 255);  // green inside
  // The window covers x 10..49 and y 20..49, so this is its last pixel and x 50 is the first one
  // outside.
  EXPECT_EQ(at(49, 49), 255);
  EXPECT_EQ(at(50, 49), 0);
  EXPECT_EQ(at(9, 20), 0);
  // Two disjoint rectangles: two paints, each clipped to its own rectangle.
  a->PaintColour = 0xFFFF0000;
  // These are relative to the window, so on the screen they start at 10,20 and 30,40.
  RectangleStruct r1 = {0, 0, 5, 5}, r2 = {20, 20, 5, 5};
  a->Window->Table->Invalidate(a->Window, &r1);
  a->Window->Table->Invalidate(a->Window, &r2);
  Interface->Table->RenderAll(Interface);
  // One earlier paint plus one for each of the two rectangles.
  EXPECT_EQ(a->Paints, 3);
  PlatformHeadless_Screenshot(Display, screen.data(), 1024, 768);
  EXPECT_EQ(at(10, 20), 0) << "red has no green";
  EXPECT_EQ(at(15, 20), 255) << "outside the rectangles the old image stays";
  // The screenshot file reads back in ImageMagick with the same pixels.
  TempFolder folder;
  ASSERT_EQ(PlatformHeadless_SaveScreenshot(Display, folder.File("screen.bmp").c_str()), 1);
  // The two cropped pixels, x 14 and 15 on row 20, straddle the right edge of the first rectangle:
  // the last red one and the first that stayed green.
  std::string pixels = RunCommand("/usr/bin/convert " + folder.File("screen.bmp") + " -crop 2x1+14+20 -depth 8 rgb:-");
  // The explicit length of 6 is needed because the bytes include zeros, at which a plain C string
  // would end.
  EXPECT_EQ(pixels, std::string("\xff\x00\x00\x00\xff\x00", 6));
  EXPECT_EQ(PlatformHeadless_SaveScreenshot(Display, folder.File("missing/screen.bmp").c_str()), 0);
}

TEST_F(WindowManagers, AWindowBeyondTheLargestImageIsRefusedWithALogLine) {
  Owner *big = Make("big", 0, 0, 20000, 20000);
  WinInterface_SetVisible(big->Window, 1);
  big->Window->Table->Invalidate(big->Window, nullptr);
  // Cleared here so that the line found below can only come from this render pass.
  Log.Clear();
  Interface->Table->RenderAll(Interface);
  EXPECT_EQ(big->Paints, 0);
  EXPECT_TRUE(Log.Contains("Window too large to draw (20000 x 20000)")) << Log.Text;
  // Back within bounds it draws again.
  WinInterface_SetRect(big->Window, 0, 0, 40, 30);
  big->Window->Table->Invalidate(big->Window, nullptr);
  Interface->Table->RenderAll(Interface);
  EXPECT_EQ(big->Paints, 1);
}

TEST_F(WindowManagers, ACallbackMayDestroyItsOwnWindow) {
  Owner *a = Make("a", 0, 0, 20, 20);
  Owner *b = Make("b", 40, 0, 20, 20);
  // The handler clears Window after destroying it, which makes TearDown skip it. The Owner itself
  // stays alive until TearDown deletes it.
  a->React = [](Owner *self, const std::string &what) {
    if (what == "paint" || what == "deactivate") {
      self->Window->Table->Destroy(self->Window);
      self->Window = nullptr;
    }
  };
  for (Owner *o : {a, b}) {
    WinInterface_SetVisible(o->Window, 1);
    o->Window->Table->Invalidate(o->Window, nullptr);
  }
  RectangleStruct second = {15, 15, 5, 5};
  a->Window->Table->Invalidate(a->Window, &second);
  Interface->Table->RenderAll(Interface);
  EXPECT_EQ(a->Window, nullptr);
  EXPECT_EQ(a->Paints, 1);
  // The other window still gets its one paint in the same pass in which a vanished.
  EXPECT_EQ(b->Paints, 1);
}

TEST_F(WindowManagers, WaitsReturnAtOnceBelowAMillisecondAndSleepOnTheClockOtherwise) {
  int64_t before = Clock.Ns;
  // The wait is in seconds, so 0.0005 is half a millisecond and must leave the clock untouched.
  EXPECT_EQ(Interface->Table->ProcessMessages(Interface, 0.0005), 0);
  EXPECT_EQ(Clock.Ns, before);
  EXPECT_EQ(Interface->Table->ProcessMessages(Interface, 0.25), 0);
  // 0.25 seconds is 250 ms, and the total also confirms that the first call added nothing.
  EXPECT_EQ(Clock.SleptMs, 250);
}

using WindowManagerDeath = WindowManagers;

// EXPECT_EXIT runs its statement in a child process, so the window and the manager stay intact
// here and TearDown can still destroy them normally.
TEST_F(WindowManagerDeath, BrokenRulesAreFatal) {
  Owner *a = Make("a", 0, 0, 10, 10);
  // The window was never shown. The pattern accepts the message of either check, so their order
  // inside SetCapture may change.
  EXPECT_EXIT(WinInterface_SetCapture(a->Window, 1), testing::ExitedWithCode(1),
              "ABORT: .*You can't set capture to disabled window|ABORT: .*invisible window");
  EXPECT_EXIT(a->Window->Table->SetRect(a->Window, 0, 0, -1, 5), testing::ExitedWithCode(1),
              "Invalid window width \\(-1\\)");
  // Window a still exists at this point, and that is what makes the destruction fatal.
  EXPECT_EXIT(WindowManager_Destroy(&Manager), testing::ExitedWithCode(1), "Not all windows were removed");
}

}  // namespace

namespace {

TEST(WindowManagerBackend, HeadlessWithoutADisplayOrWhenAskedAndWhenTheDisplayCannotOpen) {
  LogCapture log;
  // Copied because later setenv calls may invalidate the pointer from getenv. The separate flag
  // tells an unset variable from an empty one when it is restored.
  std::string savedDisplay = getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "";
  bool hadDisplay = getenv("DISPLAY") != nullptr;
  struct Case {
    const char *display;  // null: unset
    const char *mode;
  } cases[] = {{nullptr, nullptr}, {":0", "headless"}, {":987", nullptr}};
  // The three cases reach the headless backend by different routes: no display named, headless
  // mode asked for despite a display, and a display that cannot be opened.
  for (const Case &c : cases) {
    c.display != nullptr ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
    c.mode != nullptr ? setenv("KORVANE_WM", c.mode, 1) : unsetenv("KORVANE_WM");
    WindowManagerStruct *manager = nullptr;
    ASSERT_EQ(WindowManager_Create(&manager), 1);
    PlatformDisplay *display = nullptr;
    WindowManager_GetDisplay(manager, &display);
    EXPECT_EQ(PlatformDisplay_IsHeadless(display), 1) << (c.display ? c.display : "unset");
    int32_t width = 0, height = 0;
    WindowManager_GetScreenSize(manager, &width, &height);
    EXPECT_EQ(width, 1024);
    EXPECT_EQ(height, 768);
    WindowManager_Destroy(&manager);
  }
  // The log collects over all three cases, so these checks come after the loop.
  EXPECT_TRUE(log.Contains("Window manager: headless backend\n"));
  EXPECT_TRUE(log.Contains("Unable to open display (:987)\n"));
  // With headless mode requested, the named display must not even be tried.
  EXPECT_FALSE(log.Contains("Unable to open display (:0)"));
  unsetenv("KORVANE_WM");
  hadDisplay ? setenv("DISPLAY", savedDisplay.c_str(), 1) : unsetenv("DISPLAY");
}

}  // namespace

// The toolkit's control types in a real skin on the headless window manager: a dialog's JPEG
// background under a GIF mask against ImageMagick's own composite, fades on the virtual clock,
// dragging, minimize and restore scripts, button states and click scripts, progress fill
// levels, and the simple controls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "skin/bprogress.h"
#include "skin/dirtyman.h"
#include "window_fixture.h"

namespace {

using wintest::App;
using wintest::Script;
using wintest::WindowFixture;

// Base for the control tests: it builds the images and the XML of one dialog, which tests then
// load as a skin, create by name and drive through messages, mouse events and the clock.
struct Controls : WindowFixture {
  ControlManagerStruct *Manager() { return Skin->ControlManager; }
  // A 64 x 48 dialog at (100, 50): a JPEG gradient under a GIF disc mask, also its move image.
  void MakeDialogImages() {
    Image("bg.jpg", "-size 64x48 gradient:'#ff8000-#0040ff' -quality 95");
    // The disc has radius 22 around (32, 24). With the dialog at (100, 50), screen point (132, 74)
    // is its opaque centre and (100, 50) a clear corner; the tests below rely on both.
    Image("mask.gif", "-size 64x48 xc:black -fill white -draw 'circle 32,24 32,2'");
  }
  // Extra properties go in after the images and before Visible, and child controls come last
  // inside the dialog's element.
  std::string MainDialog(const std::string &more, const std::string &children = "") {
    return "<Dialog><Control Type=\"Dialog\" Name=\"Main\"><WindowX>100</WindowX><WindowY>50</WindowY>"
           "<AutoSize>TRUE</AutoSize><BackgroundImage>" + Path("bg.jpg") + "</BackgroundImage><BackgroundMask>" +
           Path("mask.gif") + "</BackgroundMask><MoveImage>" + Path("mask.gif") + "</MoveImage>" + more +
           "<Visible>1</Visible>" + children + "</Control></Dialog>";
  }
};

TEST_F(Controls, DialogBackgroundUnderItsMaskEqualsImageMagicksComposite) {
  MakeDialogImages();
  ASSERT_EQ(LoadSkin(App(MainDialog(""))), 1) << Log.Text;
  ControlStruct *main = Create("Main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->Width, 64);
  EXPECT_EQ(main->Height, 48);
  Render();
  // Over black, a premultiplied window shows colour x mask / 255: ImageMagick's Multiply.
  std::string reference = RunCommand(std::string(wintest::kConvert) + " " + Path("bg.jpg") + " " + Path("mask.gif") +
                                     " -compose Multiply -composite -depth 8 rgb:-");
  // Raw RGB, three bytes a pixel, 9216 in all. The comparison below indexes this string by our own
  // pixels, so a failed or short conversion must stop the test here.
  ASSERT_EQ(reference.size(), 64u * 48 * 3);
  std::vector<uint8_t> ours = Region(100, 50, 64, 48);
  int worst = 0;
  for (size_t i = 0; i < ours.size(); i++) {
    // The string holds char, which may be signed; without the cast through uint8_t a value of 200
    // would count as -56.
    worst = std::max(worst, std::abs(int(ours[i]) - int(static_cast<uint8_t>(reference[i]))));
  }
  EXPECT_LE(worst, 6) << "JPEG decoders may differ by rounding, nothing more";
  EXPECT_EQ(Pixel(100, 50), 0u) << "outside the disc the window is clear";
  Close(&main);
}

TEST_F(Controls, DialogFadesOnTheClockAndOverlaysByMode) {
  MakeDialogImages();
  ASSERT_EQ(LoadSkin(App(MainDialog("<FadeMode>Black</FadeMode><FadeRate>1.0</FadeRate><FadePercent>0.8</FadePercent>"))),
            1);
  ControlStruct *main = Create("Main");
  auto *dialog = reinterpret_cast<DialogStruct *>(main->Handle);
  Render();
  uint32_t clear = Pixel(132, 74);
  Tick();  // never activated: the fade start is 0, so the first tick lands on the full fade
  // The full fade is 0.8 x 255 = 204, which leaves 51 parts in 255 of the picture's own colour.
  EXPECT_EQ(dialog->FadeLevel, 204);
  uint32_t faded = Pixel(132, 74);
  // The expression is a rounded division by 255 in integers: a channel of 200 gives 10200 + 128 =
  // 10328, plus 10328 >> 8 = 40, and 10368 >> 8 = 40, the same as 200 x 51 / 255.
  EXPECT_EQ(faded & 0xFF, ((clear & 0xFF) * 51 + 128 + (((clear & 0xFF) * 51 + 128) >> 8)) >> 8) << "black: c x 51/255";
  // Activation fades back over the rate; deactivating halfway continues from the level reached.
  Control_SetActive(main, 1);
  dialog->Active = 1;
  Clock.AdvanceMs(500);
  Tick();
  uint8_t half = dialog->FadeLevel;
  // Half of the one second rate has passed, so the level is halfway from 204 down to 0, give or
  // take a rounding step.
  EXPECT_NEAR(half, 102, 1);
  Control_SendMessage(main, CONTROL_MESSAGEDEACTIVATE, nullptr);
  Tick();
  // The clock has not moved since the message, so a fade that restarted from either end would show
  // here as a different level.
  EXPECT_EQ(dialog->FadeLevel, half) << "no jump";
  // Twice the fade rate: the level must stop at 204 and not run past it.
  Clock.AdvanceMs(2000);
  Tick();
  EXPECT_EQ(dialog->FadeLevel, 204);
  // An unknown mode is refused with its log lines and changes nothing.
  Set(main, "FadeMode", "Sepia");
  EXPECT_TRUE(Log.Contains("Invalid property value (Sepia) supplied for (FadeMode)\n"));
  EXPECT_EQ(Get(main, "FadeMode"), "Black");
  // Written in lower case on purpose of the comparison below: the name must be accepted for the
  // pixel test to say something about this mode.
  Set(main, "FadeMode", "transparent");
  Render();
  EXPECT_EQ(Pixel(132, 74), faded == 0 ? 0u : faded) << "over black, transparent looks like black";
  Close(&main);
}

TEST_F(Controls, FadeEdgeCasesOfRateAndPercent) {
  MakeDialogImages();
  struct Case {
    const char *rate, *percent;
    // The clock stands still between the ticks, so these levels are reached at once. A rate of 0
    // or below skips the fade, and a percentage of 2.5 is held to 1, hence 255 and not 637.
    int inactive, active;  // levels after one tick in each direction
  } cases[] = {{"0", "0.8", 204, 0}, {"1.0", "0", 0, 0}, {"-3", "2.5", 255, 0}};
  for (const Case &c : cases) {
    ASSERT_EQ(LoadSkin(App(MainDialog(std::string("<FadeMode>Color</FadeMode><FadeRate>") + c.rate +
                                      "</FadeRate><FadePercent>" + c.percent + "</FadePercent>"))),
              1);
    ControlStruct *main = Create("Main");
    auto *dialog = reinterpret_cast<DialogStruct *>(main->Handle);
    Tick();
    EXPECT_EQ(dialog->FadeLevel, c.inactive) << c.rate << " " << c.percent;
    Control_SendMessage(main, CONTROL_MESSAGEACTIVATE, nullptr);
    Tick();
    EXPECT_EQ(dialog->FadeLevel, c.active) << c.rate << " " << c.percent;
    // The dialog goes before the next round loads another skin into the same fixture.
    Close(&main);
  }
}

TEST_F(Controls, DraggingTheOpaqueMoveImageMovesTheWindow) {
  MakeDialogImages();
  ASSERT_EQ(LoadSkin(App(MainDialog(""))), 1);
  ControlStruct *main = Create("Main");
  Control_SetActive(main, 1);
  Render();
  // A corner of the move image is clear: no drag.
  Mouse(101, 51, kWindowMouseLeftDown);
  Mouse(150, 80, kWindowMouseMove);
  Mouse(150, 80, kWindowMouseLeftUp);
  EXPECT_EQ(main->X, 100);
  // The middle is opaque: the window follows the pointer until the release.
  Mouse(132, 74, kWindowMouseLeftDown);
  // Two moves in one drag show that the offset is taken from where the drag began or last stood,
  // without adding a step twice.
  Mouse(152, 94, kWindowMouseMove);
  Mouse(170, 100, kWindowMouseMove);
  Mouse(170, 100, kWindowMouseLeftUp);
  // The button is up by now, so this move must leave the window alone.
  Mouse(300, 300, kWindowMouseMove);
  // The pointer went from (132, 74) to (170, 100), that is by 38 and 26, which takes the dialog
  // from (100, 50) to (138, 76).
  EXPECT_EQ(main->X, 138);
  EXPECT_EQ(main->Y, 76);
  int32_t x = 0, y = 0, w = 0, h = 0;
  // The control and its window keep a position each, and a drag must change both alike.
  main->IWindowHandle->Table->GetRect(main->IWindowHandle, &x, &y, &w, &h);
  EXPECT_EQ(x, 138);
  EXPECT_EQ(y, 76);
  Close(&main);
}

TEST_F(Controls, MinimizeRestoreAndCloseFromOutside) {
  MakeDialogImages();
  ASSERT_EQ(LoadSkin(App(MainDialog("") + "<Scripts>" + Script("Main_OnMinimize", "m") + Script("Main_OnRestore", "r") +
                         "</Scripts>")),
            1);
  ControlStruct *main = Create("Main");
  Control_SetActive(main, 1);
  PostEvent(main, kPlatformEventMinimize);
  uint32_t minimized = 0;
  main->IWindowHandle->Table->IsMinimized(main->IWindowHandle, &minimized);
  EXPECT_EQ(minimized, 1u);
  PostEvent(main, kPlatformEventRestore);
  // Each script adds its letter to the trace, so the string shows that both ran once and in which
  // order.
  EXPECT_EQ(Variable("trace"), "mr") << Log.Text;
  // A close request from outside ends the modal run with the close code.
  PlatformWindow *native = nullptr;
  WindowManager_GetNativeWindow(main->IWindowHandle, &native);
  // Queued before the modal run starts, so that the run finds the request waiting and can end.
  PlatformHeadless_PostEvent(Display, native, kPlatformEventClose);
  // Starts at 0, so the 1 below must come from the modal run.
  int32_t code = 0;
  Control_ShowModal(main, nullptr, &code);
  EXPECT_EQ(code, 1);
  Close(&main);
}

// With a "Main_OnClose" script the skin decides, as its own Close button would: the first
// request is refused, the second ends the run with the script's code.
TEST_F(Controls, CloseFromOutsideRunsTheDialogsCloseScript) {
  MakeDialogImages();
  // The script adds a "c" to the trace and ends the run with 5 when the trace reads "cc". The
  // first request leaves "c" and nothing else happens; the second makes it "cc".
  const std::string closer =
      "<Script Name=\"Main_OnClose\"><SetVar><String>trace</String><Concat><GetVar><String>trace</String></GetVar>"
      "<String>c</String></Concat></SetVar><If><StringEqual><GetVar><String>trace</String></GetVar><String>cc</String>"
      "</StringEqual><Control_EndModal><Skin_FindControl><String>Main</String></Skin_FindControl><Int32>5</Int32>"
      "</Control_EndModal></If></Script>";
  ASSERT_EQ(LoadSkin(App(MainDialog("") + "<Scripts>" + closer + "</Scripts>")), 1);
  ControlStruct *main = Create("Main");
  PlatformWindow *native = nullptr;
  WindowManager_GetNativeWindow(main->IWindowHandle, &native);
  // Both requests are queued up front: the first one does not end the run, so the second must
  // already be there.
  PlatformHeadless_PostEvent(Display, native, kPlatformEventClose);
  PlatformHeadless_PostEvent(Display, native, kPlatformEventClose);
  int32_t code = 0;
  Control_ShowModal(main, nullptr, &code);
  // A plain close gives 1, so 5 shows that the script took the place of the default.
  EXPECT_EQ(code, 5) << Log.Text;
  EXPECT_EQ(Variable("trace"), "cc");
  Close(&main);
}

// Adds one button in a colour box to the fixture. Tests call Build first, then move the pointer in
// window coordinates and read the state from a pixel or from the trace variable.
struct Buttons : Controls {
  ControlStruct *Main = nullptr;
  ControlStruct *Button = nullptr;
  // A 40 x 20 button at (10, 10) in a 100 x 60 color box dialog at (0, 0): red normal, green
  // hover; its left 5 columns are clear.
  void Build(const std::string &more, const std::string &scripts = "") {
    Image("normal.bmp", "-size 40x20 xc:red -alpha set -fill none -draw 'color 0,0 reset' -fill red "
                        "-draw 'rectangle 5,0 39,19' BMP3:");
    // The mask is black in columns 0 to 4 and serves both images, so the hover picture, which is
    // green all over, is clear in the same place as the normal one.
    Image("n.bmp", "-size 40x20 xc:white -fill black -draw 'rectangle 0,0 4,19' -type TrueColor BMP3:");
    Image("hover.bmp", "-size 40x20 xc:lime -type TrueColor BMP3:");
    // The extra properties follow the default OnClick, so a test can name another script there and
    // have it run in place of "Clicked". "Checked" stores the sender's own Checked value in the
    // trace.
    std::string xml = App(
        "<Dialog><Control Type=\"ColorBox\" Name=\"Main\"><Width>100</Width><Height>60</Height><Color>0xFF0000FF</Color>"
        "<Visible>1</Visible><Control Type=\"Button\" Name=\"Go\"><WindowX>10</WindowX><WindowY>10</WindowY>"
        "<AutoSize>TRUE</AutoSize><NormalImage>" + Path("normal.bmp") + "</NormalImage><NormalMask>" + Path("n.bmp") +
        "</NormalMask><HoverImage>" + Path("hover.bmp") + "</HoverImage><HoverMask>" + Path("n.bmp") +
        "</HoverMask><OnClick>Clicked</OnClick><OnMouseEnter>Enter</OnMouseEnter><OnMouseLeave>Leave</OnMouseLeave>" +
        more + "<Visible>1</Visible></Control></Control></Dialog><Scripts>" + Script("Clicked", "c") +
        Script("Enter", "e") + Script("Leave", "l") +
        "<Script Name=\"Checked\"><SetVar><String>trace</String><Control_GetProperty><GetVar><String>This</String>"
        "</GetVar><String>Checked</String></Control_GetProperty></SetVar></Script>" + scripts + "</Scripts>");
    // A failed ASSERT leaves this helper but not the test that called it; Main is then still null.
    ASSERT_EQ(LoadSkin(xml), 1) << Log.Text;
    Main = Create("Main");
    Button = Find("Main.Go");
    ASSERT_NE(Button, nullptr);
    Control_SetActive(Main, 1);
    Render();
  }
  void TearDown() override {
    // Main is null when Build stopped early or when the test has let go of the dialog itself. The
    // dialog is closed before the base class takes down the rest of the fixture.
    if (Main != nullptr) Close(&Main);
    Controls::TearDown();
  }
  uint32_t Shown() {
    Render();
    // This is (20, 10) inside the button, well clear of the transparent columns.
    return Pixel(30, 20);
  }
};

TEST_F(Buttons, StatesFollowThePointerAndAClickRunsTheScriptOnlyWhenReleasedOver) {
  Build("");
  EXPECT_EQ(Button->Width, 40);
  EXPECT_EQ(Shown(), 0xFF0000u) << "normal";
  Mouse(30, 20, kWindowMouseMove);
  EXPECT_EQ(Shown(), 0x00FF00u) << "hover";
  // No pressed image is given, so the button must look for the nearest one it has.
  Mouse(30, 20, kWindowMouseLeftDown);
  EXPECT_EQ(Shown(), 0x00FF00u) << "pressed falls back to hover";
  Mouse(30, 20, kWindowMouseLeftUp);
  // One "e" for entering and one "c" for the release over the button; the press alone adds
  // nothing.
  EXPECT_EQ(Variable("trace"), "ec");
  // Pressed, moved off, released outside: no click; leaving and coming back are told once each.
  Mouse(30, 20, kWindowMouseLeftDown);
  // (80, 50) is outside the button, which ends at column 49 and row 29, but inside the dialog. Two
  // moves out there must bring a single "l".
  Mouse(80, 50, kWindowMouseMove);
  Mouse(85, 50, kWindowMouseMove);
  EXPECT_EQ(Shown(), 0xFF0000u) << "captured, not over: the focus row falls back to normal";
  Mouse(85, 50, kWindowMouseLeftUp);
  // No second "c": the press began on the button, yet the release came outside it.
  EXPECT_EQ(Variable("trace"), "ecl");
  // The clear columns pass the mouse to the dialog below.
  Mouse(12, 20, kWindowMouseMove);
  // (12, 20) is column 2 of the button, one of the clear ones, so the hit test goes by the mask
  // and not by the rectangle.
  EXPECT_EQ(Manager()->MouseOverControl, Main);
  Control_SetDisabled(Button, 1);
  EXPECT_EQ(Shown(), 0xFF0000u) << "disabled falls back to normal";
}

TEST_F(Buttons, ACheckBoxTogglesBeforeItsScriptAndAPushButtonNever) {
  Build("<Type>checkbox</Type><OnClick>Checked</OnClick>");
  EXPECT_EQ(Get(Button, "Type"), "CheckBox");
  Click(30, 20);
  // The script copies the Checked value it sees, so "TRUE" means the box had been toggled before
  // the script ran.
  EXPECT_EQ(Variable("trace"), "TRUE");
  Set(Button, "Type", "PushButton");
  Set(Button, "Checked", "FALSE");
  Click(30, 20);
  // The trace still held "TRUE" from the first click; its change to "FALSE" proves both that the
  // script ran again and that the push button left the flag alone.
  EXPECT_EQ(Variable("trace"), "FALSE");
  Set(Button, "Type", "Knob");
  EXPECT_TRUE(Log.Contains("Invalid property value (Knob) supplied for (Type)\n"));
}

// The script disposes of the button's parent while the button is still handling the click, so the
// click handling has to survive the loss of its own control.
TEST_F(Buttons, AClickScriptMayDisposeTheWholeDialog) {
  Build("<OnClick>Gone</OnClick>",
        "<Script Name=\"Gone\"><Control_Dispose><Control_GetParent><GetVar><String>This</String></GetVar>"
        "</Control_GetParent></Control_Dispose></Script>");
  Click(30, 20);
  EXPECT_EQ(Control_IsDisposed(Main), 1u);
  // The manager must drop its pointer to the control under the mouse, or the next mouse move would
  // reach a disposed one.
  EXPECT_EQ(Manager()->MouseOverControl, nullptr);
  Mouse(30, 20, kWindowMouseMove);  // no window is left to take it
  Render();
  // Released instead of closed, because the script has already disposed of the dialog.
  Control_Release(&Main);
}

// Adds one progress bar at the dialog's top left corner, so that screen column x is also column x
// of the three images.
struct Bars : Controls {
  // A 16 x 1 bar: Empty black, Full white, Flow alpha rising 0, 17, 34, ... 255 along x.
  ControlStruct *Main = nullptr;
  ControlStruct *Bar = nullptr;
  void Build(const std::string &more) {
    Image("empty.bmp", "-size 16x1 xc:black -type TrueColor BMP3:");
    Image("full.bmp", "-size 16x1 xc:white -type TrueColor BMP3:");
    Image("flow.bmp", "-size 1x16 gradient:black-white -rotate -90 -type TrueColor BMP3:");
    std::string xml = App("<Dialog><Control Type=\"ColorBox\" Name=\"Main\"><Width>40</Width><Height>10</Height>"
                          "<Visible>1</Visible><Control Type=\"Progress\" Name=\"Bar\"><AutoSize>TRUE</AutoSize>"
                          "<EmptyImage>" + Path("empty.bmp") + "</EmptyImage><FullImage>" + Path("full.bmp") +
                          "</FullImage><FlowImage>" + Path("flow.bmp") + "</FlowImage><MaxValue>1000</MaxValue>" + more +
                          "<Visible>1</Visible></Control></Control></Dialog>");
    ASSERT_EQ(LoadSkin(xml), 1) << Log.Text;
    Main = Create("Main");
    Bar = Find("Main.Bar");
    ASSERT_NE(Bar, nullptr);
  }
  void TearDown() override {
    if (Main != nullptr) Close(&Main);
    Controls::TearDown();
  }
  // Which of the 16 pixels show Full, as a string of 0 and 1.
  std::string Filled() {
    // Full is white and Empty black, so one colour channel is enough to tell them apart; character
    // x of the result belongs to pixel x.
    Render();
    std::string text;
    for (int x = 0; x < 16; x++) text += (Pixel(x, 0) & 0xFF) > 128 ? '1' : '0';
    return text;
  }
};

TEST(ProgressLevel, FromTheRange) {
  struct Case {
    int32_t minimum, maximum, value;
    // The share of the range times 255, rounded to nearest: 1 of 1000 is 0.255 and gives 0, 2 is
    // 0.51 and gives 1, 500 is 127.5 and gives 128. An empty range such as 5..5 gives 0 instead of
    // dividing by zero.
    int level;
  } cases[] = {{0, 1000, 0, 0}, {0, 1000, 1000, 255}, {0, 1000, 500, 128}, {0, 1000, 1, 0},
               {0, 1000, 2, 1}, {5, 5, 5, 0},        {-100, 100, 0, 128}};
  for (const Case &c : cases) {
    EXPECT_EQ(Progress_FillLevel(c.minimum, c.maximum, c.value), c.level) << c.minimum << ".." << c.maximum << " " << c.value;
  }
}

TEST_F(Bars, PixelsTurnFullAtTheirFlowLevelAndTheRangeStaysOrdered) {
  Build("");
  EXPECT_EQ(Bar->Width, 16);
  EXPECT_EQ(Filled(), "1000000000000000") << "level 0: only f = 0 shows Full";
  Set(Bar, "Value", "500");
  // Level 128: the eighth pixel has flow 119 and shows Full, the ninth has 136 and does not.
  EXPECT_EQ(Filled(), "1111111100000000");
  Set(Bar, "Value", "1000");
  EXPECT_EQ(Filled(), "1111111111111111");
  Set(Bar, "Value", "5000");
  EXPECT_EQ(Get(Bar, "Value"), "");  // an Int32, read below
  PropertyStruct *p = nullptr;
  Property_Create(&p);
  // The value is read through a property object, since the string getter returns nothing for an
  // integer.
  Control_GetProperty(Bar, "Value", p);
  int32_t value = 0;
  Property_GetInt32(p, &value);
  // 5000 was cut to the maximum of 1000.
  EXPECT_EQ(value, 1000);
  Set(Bar, "MinValue", "2000");
  Control_GetProperty(Bar, "MaxValue", p);
  Property_GetInt32(p, &value);
  EXPECT_EQ(value, 2000) << "a minimum above the maximum raises it";
  Control_GetProperty(Bar, "Value", p);
  Property_GetInt32(p, &value);
  // The value moves up with the range: at 1000 it would now lie below the minimum of 2000.
  EXPECT_EQ(value, 2000);
  Property_Destroy(&p);
}

TEST_F(Bars, TheEdgeBandSitsAtTheFillFront) {
  Image("edge.bmp", "-size 16x1 xc:red -type TrueColor BMP3:");
  // 133 of 1000 is 33.9 of 255, rounded to level 34, which is exactly the flow value of the third
  // pixel.
  Build("<EdgeImage>" + Path("edge.bmp") + "</EdgeImage><EdgeWidth>1</EdgeWidth><Value>133</Value>");
  auto *bar = reinterpret_cast<ProgressStruct *>(Bar->Handle);
  // The pixel check below means nothing unless the edge image was taken up.
  ASSERT_EQ(bar->EdgeReady, 1u);
  Render();
  // Level 34: flow 34 (the third pixel) lies in the band (33, 34]; below it Full, above Empty.
  std::vector<uint32_t> row;
  for (int x = 0; x < 5; x++) row.push_back(Pixel(x, 0));
  EXPECT_EQ(row, (std::vector<uint32_t>{0xFFFFFF, 0xFFFFFF, 0xFF0000, 0x000000, 0x000000}));
}

TEST_F(Bars, MismatchedImagesPaintNothing) {
  // Half as wide as the Empty and Flow images.
  Image("small.bmp", "-size 8x1 xc:white -type TrueColor BMP3:");
  Build("");
  Set(Bar, "FullImage", Path("small.bmp").c_str());
  // The value is still 0, for which the bar itself would fill a single pixel; sixteen white ones
  // must therefore come from the default painting.
  EXPECT_EQ(Filled(), "1111111111111111") << "not handled: the tree paints it white";
}

TEST_F(Controls, StaticFlagsAndTextRepaintAndClicksPassThrough) {
  ASSERT_EQ(LoadSkin(App("<Dialog><Control Type=\"ColorBox\" Name=\"Main\"><Width>50</Width><Height>50</Height>"
                         "<Color>0xFF102030</Color><Visible>1</Visible><Control Type=\"Static\" Name=\"Label\">"
                         "<Width>20</Width><Height>20</Height><BackgroundColor>0xFFFFFFFF</BackgroundColor>"
                         "<BorderWidth>2</BorderWidth><BorderColor>0xFFFF0000</BorderColor><Visible>1</Visible></Control>"
                         "</Control></Dialog>")),
            1);
  ControlStruct *main = Create("Main");
  ControlStruct *label = Find("Main.Label");
  ASSERT_NE(label, nullptr) << Log.Text;
  Render();
  // The label covers 20 x 20 with a border of 2, so (0, 0) lies in the border, (5, 5) inside it
  // and (30, 30) on the dialog beside the label.
  EXPECT_EQ(Pixel(0, 0), 0xFF0000u) << "border";
  EXPECT_EQ(Pixel(5, 5), 0xFFFFFFu) << "background";
  EXPECT_EQ(Pixel(30, 30), 0x102030u) << "the colour box";
  struct Case {
    const char *text;
    // What is read back is rebuilt from the flags: fixed spelling and order, joined by commas.
    // "Left" is the absence of a flag and so reads as nothing, and an unknown word such as "bogus"
    // is dropped.
    const char *readBack;
  } cases[] = {{"Left, Multiline, CenterY", "CenterY,Multiline"}, {"right,top", "Right,Top"},
               {"Wordbreak CenterX bogus", "CenterX,Wordbreak"},  {"", ""},
               {"Left", ""}};
  for (const Case &c : cases) {
    Set(label, "FontAlign", c.text);
    EXPECT_EQ(Get(label, "FontAlign"), c.readBack) << c.text;
  }
  // The same text again marks nothing dirty.
  Set(label, "Text", "Hello");
  // Painting empties the list of dirty rectangles, so what is counted next stems from the second
  // Set alone.
  Render();
  // Starts at -1, so that a count that was not filled in cannot pass for 0.
  int32_t count = -1;
  Set(label, "Text", "Hello");
  auto *window = WinInterface_RecordOf<WindowStruct>(main->IWindowHandle);
  DirtyRectangleManager_GetCount(window->DirtyRectangles, &count);
  EXPECT_EQ(count, 0);
  Set(label, "FontName", "missing.bmp");
  EXPECT_TRUE(Log.Contains("Failed to load font (missing.bmp)\n"));
  Mouse(5, 5, kWindowMouseMove);
  EXPECT_EQ(Manager()->MouseOverControl, main) << "a label never takes the mouse";
  Close(&main);
}

TEST_F(Controls, AnimationFramesFollowTheirDelaysAndAReloadStartsAtTheFirstFrame) {
  // Three frames: red for 2.5 s, green for the shortest time (delay 0), blue for 0.5 s.
  Image("anim.gif", "-size 4x4 -delay 250 xc:red -delay 0 xc:lime -delay 50 xc:blue");
  Image("two.gif", "-size 4x4 -delay 100 xc:white xc:black");
  ASSERT_EQ(LoadSkin(App("<Dialog><Control Type=\"Animation\" Name=\"Main\"><AutoSize>TRUE</AutoSize><GifFile>" +
                         Path("anim.gif") + "</GifFile><Visible>1</Visible></Control></Dialog>")),
            1)
      << Log.Text;
  ControlStruct *main = Create("Main");
  auto *animation = reinterpret_cast<AnimationStruct *>(main->Handle);
  ASSERT_EQ(animation->FrameCount, 3);
  EXPECT_EQ(main->Width, 4);
  EXPECT_DOUBLE_EQ(animation->Frames[0].Time, 2.5);
  // GIF delays count in hundredths of a second: 250 gives 2.5, and a delay of 0 is raised to one
  // hundredth so that the frame still takes up time.
  EXPECT_DOUBLE_EQ(animation->Frames[1].Time, 0.01);
  Render();
  EXPECT_EQ(Pixel(1, 1), 0xFF0000u);
  // Green lasts from 2.50 to 2.51 s, and 2.505 s falls in the middle of it.
  Clock.AdvanceMs(2505);
  Tick();
  EXPECT_EQ(Pixel(1, 1), 0x00FF00u);
  // Now at 2.605 s, inside blue's span from 2.51 to 3.01 s.
  Clock.AdvanceMs(100);
  Tick();
  EXPECT_EQ(Pixel(1, 1), 0x0000FFu);
  // A day later the advance lands inside one cycle at once.
  Clock.AdvanceMs(86400000 + 500);
  Tick();
  EXPECT_LT(animation->CurrentFrame, 3);
  // The shorter GIF starts over at its first frame.
  animation->CurrentFrame = 2;
  // The index was set to 2, which does not exist in a GIF of two frames; loading must reset it
  // before the next paint.
  Set(main, "GifFile", Path("two.gif").c_str());
  EXPECT_EQ(animation->FrameCount, 2);
  EXPECT_EQ(animation->CurrentFrame, 0);
  Render();
  EXPECT_EQ(Pixel(1, 1), 0xFFFFFFu);
  Set(main, "GifFile", Path("nothing.gif").c_str());
  // A failed load also drops the frames of the GIF shown before.
  EXPECT_EQ(animation->FrameCount, 0);
  EXPECT_TRUE(Log.Contains("Unable to get size [" + Path("nothing.gif") + "]\n"));
  Close(&main);
}

TEST_F(Controls, ImageBoxAndTTFStaticPaint) {
  Image("pic.bmp", "-size 6x6 xc:'#336699' -type TrueColor BMP3:");
  ASSERT_EQ(LoadSkin(App("<Dialog><Control Type=\"ImageBox\" Name=\"Main\"><AutoSize>TRUE</AutoSize><Image>" +
                         Path("pic.bmp") + "</Image><Visible>1</Visible><Control Type=\"TTFStatic\" Name=\"T\">"
                         "<Width>6</Width><Height>3</Height><BackgroundColor>0xFFFFFF00</BackgroundColor>"
                         "<FontStyle>italic,bold</FontStyle><Visible>1</Visible></Control></Control></Dialog>")),
            1);
  ControlStruct *main = Create("Main");
  EXPECT_EQ(main->Width, 6);
  Render();
  // The text control covers the upper three of the six rows, so row 4 shows the picture and row 1
  // the control's yellow background.
  EXPECT_EQ(Pixel(2, 4), 0x336699u);
  EXPECT_EQ(Pixel(2, 1), 0xFFFF00u);
  // Given as "italic,bold", the style is read back in a fixed order and spelling.
  EXPECT_EQ(Get(Find("Main.T"), "FontStyle"), "Bold,Italic");
  Close(&main);
}

}  // namespace

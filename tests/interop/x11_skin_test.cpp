// The skin's dialog in a real X window under a private Xvfb: the window's region of an xwd
// screenshot equals the headless frame, xdotool clicks run the button's script, a drag moves
// the window, a close request from another client runs the close path, and an unmap and map
// from outside run the minimize and restore scripts. The program's own skin looks the same in a
// real window as headless (its screenshot is left in <build>/tests/artefacts/default-skin/).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "peer_fixture.h"
#include "xvfb_fixture.h"
#include "tests/skin/window_fixture.h"

#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>
#define ORVO_TEST_X11 1
#endif

namespace {

using wintest::App;
using wintest::Script;

#ifdef ORVO_TEST_X11

struct XvfbSkin : wintest::WindowFixture {
  PeerProcess Xvfb;
  std::string Name;

  void SetUp() override {
    FAIL_WITHOUT(Peer_HaveProgram("Xvfb"), "Xvfb (xvfb)");
    FAIL_WITHOUT(Peer_HaveProgram("xdotool"), "xdotool");
    FAIL_WITHOUT(Peer_HaveProgram("xwd"), "xwd (x11-apps)");
    wintest::WindowFixture::SetUp();
  }
  bool StartXvfb() {
    for (int n = 90 + getpid() % 50; n < 200; n++) {
      struct stat st;
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (stat(lock.c_str(), &st) == 0 || stat(socket.c_str(), &st) == 0) continue;
      Name = ":" + std::to_string(n);
      auto ready = [this, n]() {
        if (!Xvfb_OwnsDisplay(Xvfb.Pid, n)) return false;
        ::Display *probe = XOpenDisplay(Name.c_str());
        if (probe == nullptr) return false;
        XCloseDisplay(probe);
        return true;
      };
      if (Xvfb.Start("xvfb", {"Xvfb", Name, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"}, ready, 10000)) {
        return true;
      }
    }
    return false;
  }
  std::string Run(const std::string &command) {
    int status = -1;
    std::string out = RunCommand("DISPLAY=" + Name + " " + command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << command << ": " << out;
    return out;
  }
  // Handles the events of the X connection until the condition holds or a few seconds pass.
  bool PumpUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 200 && !done(); i++) {
      Interface()->Table->ProcessMessages(Interface(), 0.02);
      if (i % 10 == 0) Render();
    }
    return done();
  }
  std::string SkinXml() {
    return App("<Dialog><Control Type=\"Dialog\" Name=\"Main\"><WindowX>100</WindowX><WindowY>50</WindowY>"
               "<AutoSize>TRUE</AutoSize><BackgroundImage>" + Path("bg.jpg") + "</BackgroundImage><BackgroundMask>" +
               Path("mask.gif") + "</BackgroundMask><MoveImage>" + Path("move.gif") + "</MoveImage>"
               "<Control Type=\"Button\" Name=\"Go\"><WindowX>4</WindowX><WindowY>4</WindowY><AutoSize>TRUE</AutoSize>"
               "<NormalImage>" + Path("button.bmp") + "</NormalImage><OnClick>Clicked</OnClick><Visible>1</Visible>"
               "</Control><Visible>1</Visible></Control></Dialog><Scripts>" + Script("Clicked", "c") +
               Script("Main_OnMinimize", "m") + Script("Main_OnRestore", "r") + "</Scripts>");
  }
  void MakeImages() {
    Image("bg.jpg", "-size 64x48 gradient:'#ff8000-#0040ff' -quality 95");
    Image("mask.gif", "-size 64x48 xc:gray60 -fill white -draw 'rectangle 10,10 53,37'");
    Image("move.gif", "-size 64x48 xc:black -fill white -draw 'rectangle 20,20 63,47'");
    Image("button.bmp", "-size 12x8 xc:'#20c040' -type TrueColor BMP3:");
  }
};

TEST_F(XvfbSkin, TheDialogInARealWindowLooksAndBehavesAsHeadless) {
  MakeImages();
  // The headless frame first.
  ASSERT_EQ(LoadSkin(SkinXml()), 1) << Log.Text;
  ControlStruct *main = Create("Main");
  Render();
  std::vector<uint8_t> headless = Region(100, 50, 64, 48);
  Close(&main);
  Stop();

  ASSERT_TRUE(StartXvfb()) << "Xvfb did not start on any free display\n" << Xvfb.ReadLog();
  PlatformDisplay *x11 = nullptr;
  ASSERT_EQ(PlatformDisplay_OpenX11(&x11, Name.c_str()), 1);
  Start(x11);
  ASSERT_EQ(LoadSkin(SkinXml()), 1) << Log.Text;
  main = Create("Main");
  Render();
  for (int i = 0; i < 10; i++) Interface()->Table->ProcessMessages(Interface(), 0.02);  // map and expose settle
  Render();
  void *handle = nullptr;
  main->IWindowHandle->Table->GetNativeHandle(main->IWindowHandle, &handle);
  std::string id = std::to_string(reinterpret_cast<uintptr_t>(handle));

  std::string shot = Run("xwd -root -silent | " + std::string(wintest::kConvert) +
                         " xwd:- -crop 64x48+100+50 -depth 8 rgb:-");
  ASSERT_EQ(shot.size(), headless.size());
  int differing = 0;
  for (size_t i = 0; i < shot.size(); i++) differing += static_cast<uint8_t>(shot[i]) != headless[i];
  EXPECT_EQ(differing, 0) << "the X window shows the headless frame";

  // A real click on the button of the inactive window activates it and runs the script.
  Run("xdotool mousemove --sync 108 58 click 1");
  EXPECT_TRUE(PumpUntil([this] { return Variable("trace") == "c"; })) << Log.Text;
  EXPECT_EQ(Skin->ControlManager->ActiveControl, main);

  // A drag on the move image's opaque part moves the real window by the pointer's travel.
  Run("xdotool mousemove --sync 130 80 mousedown 1 mousemove --sync 150 90 mouseup 1");
  EXPECT_TRUE(PumpUntil([main] { return main->X == 120 && main->Y == 60; })) << main->X << "," << main->Y;
  std::string geometry = Run("xdotool getwindowgeometry --shell " + id);
  EXPECT_NE(geometry.find("X=120"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Y=60"), std::string::npos) << geometry;

  // Unmapped and mapped from outside: the minimize and restore scripts.
  Run("xdotool windowunmap --sync " + id);
  EXPECT_TRUE(PumpUntil([this] { return Variable("trace") == "cm"; })) << Variable("trace");
  Run("xdotool windowmap --sync " + id);
  EXPECT_TRUE(PumpUntil([this] { return Variable("trace") == "cmr"; })) << Variable("trace");

  // A close request from another client ends the dialog's modal run with the close code.
  ::Display *other = XOpenDisplay(Name.c_str());
  ASSERT_NE(other, nullptr);
  XEvent close = {};
  close.xclient.type = ClientMessage;
  close.xclient.window = static_cast<Window>(reinterpret_cast<uintptr_t>(handle));
  close.xclient.message_type = XInternAtom(other, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(other, "WM_DELETE_WINDOW", False));
  XSendEvent(other, close.xclient.window, False, NoEventMask, &close);
  XFlush(other);
  XCloseDisplay(other);
  int32_t code = 0;
  Control_ShowModal(main, nullptr, &code);
  EXPECT_EQ(code, 1);
  Close(&main);
}

// The main dialog of the packed default skin, a figure set as the program sets it, the Pause
// button hovered: the X window's pixels equal the headless frame's.
TEST_F(XvfbSkin, TheDefaultSkinInARealWindowLooksAsHeadless) {
  std::string packed = wintest::BuildFolder() + "/skins/default.skin";
  auto open = [&](std::vector<uint8_t> *frame, const std::function<void()> &settle) {
    ASSERT_EQ(LoadPacked(packed), 1) << Log.Text;
    ControlStruct *main = Create("Main");
    ASSERT_NE(main, nullptr);
    Control_SetPosition(main, 100, 50);
    Set(Find("Main.MainPanel.StatePanel.StateText"), "Text", "Downloading 62.2%");
    Set(Find("Main.MainPanel.StatePanel.StateProgress"), "Value", "622");
    Set(Find("Main.MainPanel.NamePanel"), "Visible", "TRUE");
    Set(Find("Main.MainPanel.NamePanel.NameText"), "Text", "orvo-sample-1.0.iso");
    Set(Find("Main.MainPanel.DownloadingPanel"), "Visible", "TRUE");
    Set(Find("Main.MainPanel.DownloadingPanel.SpeedDownText"), "Text", "812.4 kB/s");
    Set(Find("Main.PauseButton"), "Visible", "TRUE");
    Render();
    settle();
    Mouse(100 + 264 + 48, 50 + 300 + 14, kWindowMouseMove);
    Tick();
    settle();
    *frame = Region(100, 50, 480, 344);
    Close(&main);
  };
  std::vector<uint8_t> headless;
  open(&headless, [] {});
  Stop();

  ASSERT_TRUE(StartXvfb()) << "Xvfb did not start on any free display\n" << Xvfb.ReadLog();
  PlatformDisplay *x11 = nullptr;
  ASSERT_EQ(PlatformDisplay_OpenX11(&x11, Name.c_str()), 1);
  Start(x11);
  std::string shots = wintest::BuildFolder() + "/tests/artefacts/default-skin";
  std::filesystem::create_directories(shots);
  std::string shot;
  std::vector<uint8_t> unused;
  open(&unused, [&] {
    for (int i = 0; i < 10; i++) Interface()->Table->ProcessMessages(Interface(), 0.02);  // map and expose settle
    Render();
    Run("xdotool mousemove " + std::to_string(100 + 264 + 48) + " " + std::to_string(50 + 300 + 14));
    for (int i = 0; i < 10; i++) Interface()->Table->ProcessMessages(Interface(), 0.02);
    Render();
    shot = Run("xwd -root -silent | " + std::string(wintest::kConvert) + " xwd:- -crop 480x344+100+50 +repage -write '" +
               shots + "/x11-downloading.png' -depth 8 rgb:-");
  });
  ASSERT_EQ(shot.size(), headless.size());
  int differing = 0;
  for (size_t i = 0; i < shot.size(); i++) differing += static_cast<uint8_t>(shot[i]) != headless[i];
  EXPECT_EQ(differing, 0) << "the X window shows the headless frame";
}

#else

TEST(XvfbSkin, NeedsXlib) { FAIL_WITHOUT(false, "Xlib's headers (libx11-dev), without which the X11 backend is not built,"); }

#endif

}  // namespace

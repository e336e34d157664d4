// korvane-orvo.exe as a Windows user meets it, under wine on a private Xvfb with openbox: copied
// alone into a folder of its own with a skin whose "Torrent" names the metainfo of the demo's
// swarm (tools/demo_swarm.py). Its layered window shows the default skin pixel for pixel as the
// Linux program's goldens, the download completes with the payload's bytes, a second start finds
// the minimised first window and brings it back, and Close ends it with exit code 0.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/BASE/engine_fixture.h"
#include "tests/interop/demo_fixture.h"
#include "tests/interop/peer_fixture.h"
#include "tests/interop/xvfb_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/support.h"
#include "tests/windows/desktop_fixture.h"
#include "tests/windows/windows_fixture.h"

namespace {

namespace fs = std::filesystem;
using demo_test::ExpectRegionIs;
using demo_test::Swarm;
using demo_test::WaitFor;
using namespace windows_test;

constexpr int kWindowMs = 90000;  // a first wine start in a fresh prefix boots it
constexpr int kDownloadMs = 180000;

// Window coordinates of the main dialog's buttons (their centres).
constexpr int kMinimiseX = 418, kMinimiseY = 18;
constexpr int kCloseX = 416, kCloseY = 314;

std::string WindowState(const VirtualScreen &screen, const std::string &window) {
  std::string text = screen.Property(window, "WM_STATE");
  if (text.find("Iconic") != std::string::npos) return "Iconic";
  return text.find("Normal") != std::string::npos ? "Normal" : text;
}

// A mouse click as a person's: the pointer rests over the point first, as the buttons'
// hover state needs.
void ClickAt(const VirtualScreen &screen, const std::string &window, int x, int y) {
  screen.Run("/usr/bin/xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  screen.Run("/usr/bin/xdotool click 1");
}

TEST(WindowsProgram, DownloadsInItsWindowAndASecondStartBringsTheFirstBack) {
  REQUIRE_WINDOWS_BUILD();
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/Xvfb"), "Xvfb (xvfb)");
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/xdotool"), "xdotool");
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/openbox"), "openbox");
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/opentracker"), "opentracker");
  int status = 1;
  RunCommand("/usr/bin/python3 -c 'import libtorrent' 2>/dev/null", &status);
  FAIL_WITHOUT(status == 0, "python3-libtorrent");
  OnAPrivateDesktop([&](VirtualScreen &screen) {
    ASSERT_TRUE(screen.StartWindowManager()) << screen.WindowManager.ReadLog();
    Swarm swarm;
    ASSERT_TRUE(swarm.Start(2, 256 << 10)) << swarm.Process.ReadLog();

    // The program alone in a folder, as a user copies it; the skin beside it in another.
    TempFolder folder;
    fs::create_directories(folder.File("app"));
    fs::copy_file(WindowsBuild() + "/korvane-orvo.exe", folder.File("app/korvane-orvo.exe"));
    std::string skin = folder.File("skin");
    fs::copy(Test_SourcePath("skins/default"), skin, fs::copy_options::recursive);
    engine_test::WriteFile(skin + "/test.xml", "<?xml version=\"1.0\"?>\n<Application><User><Torrent>" +
                                          swarm.Get("metainfo_url") + "</Torrent></User></Application>\n");
    engine_test::WriteFile(skin + "/main.lst", "test.xml\n" + engine_test::ReadFile(skin + "/main.lst"));
    std::string downloads = folder.File("downloads") + "/";
    std::vector<std::string> argv = {Here() + "/wine-run", folder.File("app/korvane-orvo.exe"), "-SavePath",
                                     downloads, "-Port", std::to_string(Peer_FreePort()), "-window"};
    EnvironmentScope environment;
    environment.Set("ORVO_WINE_PREFIX", (WindowsBuild() + "/wineprefix").c_str());
    environment.Set("ORVO_WINE_DEBUG", "-all,+debugstr");  // the program's log, on standard error
    environment.Set("KORVANE_SKIN_DIR", skin.c_str());
    environment.Set("KORVANE_UI", "script");
    environment.Set("KORVANE_UI_ANSWERS", "exit=yes");
    environment.Set("KORVANE_WM", nullptr);
    environment.Set("DISPLAY", screen.Display.c_str());

    PeerProcess first;
    ASSERT_TRUE(first.Start("first", argv, [] { return true; }, 1000));
    ASSERT_TRUE(WaitFor([&] { return first.ReadLog().find("Window manager: Win32 backend") != std::string::npos; },
                        kWindowMs))
        << first.ReadLog();
    std::string window = screen.Window(first.Pid);
    ASSERT_FALSE(window.empty()) << first.ReadLog();
    EXPECT_NE(screen.Property(window, "_NET_WM_ICON").find("="), std::string::npos) << "the skin's icon";

    // While it downloads, its buttons are the Linux program's, pixel for pixel.
    const long long total = std::stoll(swarm.Get("bytes"));
    ASSERT_TRUE(WaitFor([&] { return swarm.Sent() >= total / 5; }, kDownloadMs, 200)) << first.ReadLog();
    std::string shot = folder.File("downloading.png");
    ASSERT_TRUE(screen.Shot(window, shot));
    ExpectRegionIs(shot, 264, 300, "pause-button");
    ExpectRegionIs(shot, 368, 300, "close-button");

    std::string root = downloads + swarm.Get("name");
    std::string problems;
    EXPECT_TRUE(WaitFor([&] { return swarm.Verified(root, &problems); }, kDownloadMs, 500)) << problems;
    EXPECT_TRUE(WaitFor([&] { return first.ReadLog().find("State Completed") != std::string::npos; }, 30000));

    // Minimised, the first window is what a second start finds: that one ends at once with
    // exit code 0 and the first is back on the screen, active.
    ClickAt(screen, window, kMinimiseX, kMinimiseY);
    ASSERT_TRUE(WaitFor([&] { return WindowState(screen, window) == "Iconic"; }, 10000))
        << WindowState(screen, window);
    PeerProcess second;
    ASSERT_TRUE(second.Start("second", argv, [] { return true; }, 1000));
    int code = -2;
    ASSERT_TRUE(second.Wait(60000, &code)) << second.ReadLog();
    EXPECT_EQ(code, 0) << second.ReadLog();
    EXPECT_NE(second.ReadLog().find("Only a single instance of this application can run"), std::string::npos)
        << second.ReadLog();
    EXPECT_TRUE(WaitFor([&] { return WindowState(screen, window) == "Normal"; }, 10000))
        << WindowState(screen, window);
    EXPECT_TRUE(screen.WaitForFocus(window, 10000)) << "not the active window";

    // Close in Completed asks nothing; the program ends with exit code 0.
    ClickAt(screen, window, kCloseX, kCloseY);
    code = -2;
    EXPECT_TRUE(first.Wait(30000, &code)) << first.ReadLog();
    EXPECT_EQ(code, 0);
    EXPECT_NE(first.ReadLog().find("Successful Exit..."), std::string::npos);
    EXPECT_TRUE(swarm.Verified(root, &problems)) << problems;
  });
}

}  // namespace

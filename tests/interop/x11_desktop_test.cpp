// The program at a real X server (a private Xvfb), driven as a person would with xdotool keys
// and clicks. The question windows: the message box's keys, default buttons and styles over the
// flag values the program uses; a box asked on a worker while the thread that runs the main
// window is blocked joining it; a box on that thread, which keeps the main window painting and
// takes its input away; the folder and save dialogs through zenity and through our own path
// box (no scripted answers: KORVANE_UI is unset). The desktop's top-level windows: finding one
// by class and title, bringing it forward, moving and centring it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/nativewindow.h"
#include "platform/prompt.h"
#include "platform/winsys.h"
#include "runtime/winsys.h"
#include "skin/promptpaint.h"
#include "tests/interop/xvfb_fixture.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {

// Bounds on events, not expected times: a loaded machine (or a sanitizer build) is slow to map a box.
constexpr int kShowMs = 30000;
constexpr int kAnswerMs = 30000;
constexpr char kCaption[] = "Korvane Orvo";

std::string ArtefactFolder() {
  std::string folder = Test_BuildPath("artefacts/prompts");
  std::error_code error;
  fs::create_directories(folder, error);
  return folder;
}

class PromptBoxes : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Screen.Start()) << "Xvfb did not start";
    setenv("DISPLAY", Screen.Display.c_str(), 1);
    unsetenv("KORVANE_UI");
    unsetenv("KORVANE_UI_ANSWERS");
    unsetenv("KORVANE_WM");
    PromptPainter_Install();
    Platform_SetPromptOwner(nullptr);
  }
  void TearDown() override {
    Platform_SetPromptOwner(nullptr);
    unsetenv("DISPLAY");
  }
  // The box once it is up and has the keyboard.
  std::string WaitForBox() {
    std::string box = Screen.WaitForWindow("--class PromptBox", kShowMs);
    EXPECT_FALSE(box.empty()) << "no box came up";
    if (!box.empty()) {
      EXPECT_TRUE(Screen.WaitForFocus(box, kShowMs)) << "the box did not take the focus";
    }
    return box;
  }
  // The box is gone before the next one comes, or keys and clicks would reach the old one; a
  // loaded machine can take its while to unmap it.
  void WaitForNoBox() {
    bool gone = false;
    for (int i = 0; i < kShowMs / 50 && !(gone = Screen.Run("/usr/bin/xdotool search --class PromptBox").empty()); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the answered box stayed up";
  }
  // Waits for an answer; a box still up is sent Escape until it goes, so a failure never hangs.
  template <typename T>
  T Answer(std::future<T> &answer) {
    if (answer.wait_for(std::chrono::milliseconds(kAnswerMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the box did not end";
      while (answer.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) Screen.Keys("Escape");
    }
    return answer.get();
  }
  VirtualScreen Screen;
};

// A window of our own standing in for the program's main window: a display of the calling thread
// with one shown window of a solid colour.
struct OwnerWindow {
  explicit OwnerWindow(const char *title = "Owner", int x = kX, int y = kY, int width = kWidth, int height = kHeight) {
    if (!PlatformDisplay_OpenX11(&Display, getenv("DISPLAY"))) return;
    PlatformDisplay_SetWindowClass(Display, "NativeRenderSiteClass");
    PlatformDisplay_CreateWindow(Display, nullptr, &Window);
    PlatformWindow_SetTitle(Window, title);
    PlatformWindow_SetRect(Window, x, y, width, height);
    std::vector<uint8_t> image(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < image.size(); i += 4) {
      image[i] = 0x30, image[i + 1] = 0xA0, image[i + 2] = 0x20, image[i + 3] = 0xFF;  // B, G, R, A
    }
    PlatformWindow_Present(Window, image.data(), width, height);
    PlatformWindow_SetVisible(Window, 1);
    PlatformWindow_GetHandle(Window, &Handle);
    Pump(0.3);
  }
  ~OwnerWindow() {
    if (Window != nullptr) PlatformDisplay_DestroyWindow(Display, &Window);
    if (Display != nullptr) PlatformDisplay_Close(&Display);
  }
  // Handles the display's events for a while; counts the mouse events among them.
  int Pump(double seconds) {
    int mouse = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      PlatformWindowEvent event;
      if (PlatformDisplay_NextEvent(Display, 0.02, -1, &event) && event.Kind == kPlatformEventMouse) mouse++;
    }
    return mouse;
  }
  std::string Id() const { return std::to_string(reinterpret_cast<uintptr_t>(Handle)); }
  static constexpr int kX = 200, kY = 150, kWidth = 480, kHeight = 340;
  PlatformDisplay *Display = nullptr;
  PlatformWindow *Window = nullptr;
  void *Handle = nullptr;
};

// Where the painter puts the buttons of a message box, relative to the box.
PlatformPromptRect ButtonOf(const char *text, unsigned flags, int index) {
  static const char *const kSets[][3] = {{"OK"}, {"OK", "Cancel"}, {}, {"Yes", "No", "Cancel"}, {"Yes", "No"}};
  PlatformPromptScene scene = {};
  scene.Text = text;
  scene.Icon = flags & kPromptIconMask;
  unsigned set = flags & kPromptButtonMask;
  for (int i = 0; i < 3 && kSets[set][i] != nullptr; i++) scene.Buttons[scene.ButtonCount++] = kSets[set][i];
  PromptPainter_Layout(&scene);
  return scene.ButtonRects[index];
}

struct KeyCase {
  unsigned Flags;
  const char *Keys;  // xdotool key names; empty: a click on the button Click names
  int Click;
  int Expected;
};

TEST_F(PromptBoxes, KeysDefaultButtonsAndClicksGiveTheAnswers) {
  constexpr char kText[] = "Are you sure you want to exit?";
  const KeyCase cases[] = {
      // The exit question, with and without the exclamation icon: No is the default.
      {0x1104, "Return", -1, kPromptResultNo},
      {0x1134, "Return", -1, kPromptResultNo},
      {0x1134, "y", -1, kPromptResultYes},
      {0x1134, "N", -1, kPromptResultNo},
      {0x1134, "Escape", -1, kPromptResultNo},
      {0x1134, "Tab Return", -1, kPromptResultYes},
      {0x1134, "", 0, kPromptResultYes},
      // The notices: OK alone; Escape answers OK as well.
      {0x1030, "Return", -1, kPromptResultOk},
      {0x1030, "Escape", -1, kPromptResultOk},
      {0x0, "", 0, kPromptResultOk},
      // OK/Cancel and Yes/No/Cancel with each default, and Tab both ways.
      {0x1, "Return", -1, kPromptResultOk},
      {0x101, "Return", -1, kPromptResultCancel},
      {0x1, "Escape", -1, kPromptResultCancel},
      {0x3, "Return", -1, kPromptResultYes},
      {0x103, "Return", -1, kPromptResultNo},
      {0x203, "Return", -1, kPromptResultCancel},
      {0x3, "shift+Tab Return", -1, kPromptResultCancel},
      {0x203, "Tab Return", -1, kPromptResultYes},
      {0x3, "Escape", -1, kPromptResultCancel},
      {0x3, "n", -1, kPromptResultNo},
      {0x3, "", 2, kPromptResultCancel},
      // Keys the set has no button for change nothing.
      {0x1, "y n Return", -1, kPromptResultOk},
  };
  std::string shots = ArtefactFolder();
  for (const KeyCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.Flags << std::dec << " keys '" << c.Keys << "'");
    std::future<int> answer = std::async(std::launch::async, [&] {
      return Platform_MessageBox("exit", kText, kCaption, c.Flags);
    });
    std::string box = WaitForBox();
    if (!box.empty() && c.Flags == 0x1134 && c.Click < 0 && std::string(c.Keys) == "Return") {
      EXPECT_TRUE(Screen.Shot(box, shots + "/exit-question.png"));
    }
    if (c.Keys[0] != 0) {
      Screen.Keys(c.Keys);
    } else if (!box.empty()) {
      PlatformPromptRect button = ButtonOf(kText, c.Flags, c.Click);
      Screen.Click(box, button.X + button.Width / 2, button.Y + button.Height / 2);
    }
    EXPECT_EQ(Answer(answer), c.Expected);
    WaitForNoBox();
  }
}

// The open step asks on its worker while the main thread may be joining that worker: the box
// needs nothing of the main thread. It is a modal dialog of the main window, centred over it.
TEST_F(PromptBoxes, ABoxOnAWorkerAnswersWhileTheMainThreadJoinsIt) {
  OwnerWindow owner;
  ASSERT_NE(owner.Window, nullptr);
  Platform_SetPromptOwner(owner.Handle);
  std::atomic<int> answer{0};
  std::string transient, kind, state, className, pid;
  int x = 0, y = 0, width = 0, height = 0;
  std::thread driver([&] {
    std::string box = WaitForBox();
    if (box.empty()) return;
    transient = Screen.Property(box, "WM_TRANSIENT_FOR");
    kind = Screen.Property(box, "_NET_WM_WINDOW_TYPE");
    state = Screen.Property(box, "_NET_WM_STATE");
    className = Screen.Property(box, "WM_CLASS");
    pid = Screen.Property(box, "_NET_WM_PID");
    Screen.Geometry(box, &x, &y, &width, &height);
    Screen.Shot(box, ArtefactFolder() + "/overwrite-question.png");
    Screen.Keys("y");
  });
  std::thread worker([&] {
    answer = Platform_MessageBox("overwrite", "You are about to overwrite files\nthat do not appear to be the\nsame "
                                 "file you are downloading.\n\nAre you sure?", "", 0x1134);
  });
  worker.join();  // the main thread blocks here, as the program's exit does
  driver.join();
  EXPECT_EQ(answer.load(), kPromptResultYes);
  char ownerHex[32];
  snprintf(ownerHex, sizeof ownerHex, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(owner.Handle)));
  EXPECT_NE(transient.find(ownerHex), std::string::npos) << transient;
  EXPECT_NE(kind.find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << kind;
  EXPECT_NE(state.find("_NET_WM_STATE_MODAL"), std::string::npos) << state;
  EXPECT_NE(className.find("\"PromptBox\""), std::string::npos) << className;
  EXPECT_NE(pid.find(std::to_string(getpid())), std::string::npos) << pid;
  EXPECT_NEAR(x + width / 2, OwnerWindow::kX + OwnerWindow::kWidth / 2, 1) << "centred over the owner";
  EXPECT_NEAR(y + height / 2, OwnerWindow::kY + OwnerWindow::kHeight / 2, 1) << "centred over the owner";
}

// A box asked on the thread that runs the main window (the exit question): the main window takes
// no input meanwhile, and when it is exposed it shows its image again.
TEST_F(PromptBoxes, ABoxOnTheWindowsThreadKeepsThemPaintingAndTakesTheirInput) {
  OwnerWindow owner;
  ASSERT_NE(owner.Window, nullptr);
  Platform_SetPromptOwner(owner.Handle);
  std::string pixel;
  std::thread driver([&] {
    std::string box = WaitForBox();
    if (box.empty()) return;
    // A click beside the box, on the main window, and an exposure of all of it.
    Screen.Run("/usr/bin/xdotool mousemove " + std::to_string(OwnerWindow::kX + 10) + " " +
               std::to_string(OwnerWindow::kY + 10) + " click 1");
    Screen.Run("/usr/bin/xdotool windowunmap --sync " + owner.Id() + " windowmap --sync " + owner.Id());
    // The box's pump shows the exposed window again; a loaded machine may take a while.
    for (int i = 0; i < kShowMs / 100 && pixel.find("#20A030") == std::string::npos; i++) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pixel = Screen.Run("/usr/bin/import -window root -crop 1x1+" + std::to_string(OwnerWindow::kX + 5) + "+" +
                         std::to_string(OwnerWindow::kY + 5) + " -depth 8 txt:-");
    }
    Screen.WaitForFocus(box, kShowMs);
    Screen.Keys("Return");
  });
  int answer = Platform_MessageBox("exit", "Are you sure you want to exit?", kCaption, 0x1134);
  driver.join();
  EXPECT_EQ(answer, kPromptResultNo);
  EXPECT_NE(pixel.find("#20A030"), std::string::npos) << "the exposed main window shows its image: " << pixel;
  EXPECT_EQ(owner.Pump(0.5), 0) << "the click on the main window reached it";
}

// Our own path box: the proposed path in an editable field; Return takes an existing folder (or
// a file in one), Escape cancels.
TEST_F(PromptBoxes, ThePathBoxEditsAndAcceptsOnlyUsablePaths) {
  TempFolder root;
  for (const char *name : {"abc", "ab", "xbc", "abcd"}) fs::create_directory(root.File(name));
  // The desktop's chooser is off the PATH, so the box of our own shows.
  TempFolder empty;
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", empty.Path.c_str(), 1);
  struct PathCase {
    bool Save;
    const char *Start;
    const char *Keys;
    int Result;
    const char *Chosen;
  };
  const PathCase cases[] = {
      {false, "/abc", "BackSpace Return", 1, "/ab"},
      {false, "/abc", "Left Left BackSpace x Return", 1, "/xbc"},
      {false, "/abc", "Left Delete Return", 1, "/ab"},
      {false, "/abc", "Home End d Return", 1, "/abcd"},
      // Not a folder, then a relative path: refused, and the box stays until Escape.
      {false, "/abc", "z Return", -1, nullptr},
      {false, "/abc", "Home Delete Return", -1, nullptr},
      {false, "/abc", "Escape", 0, nullptr},
      {true, "/abc/file.bin", "BackSpace BackSpace BackSpace t x t Return", 1, "/abc/file.txt"},
      {true, "/abc/file.bin", "ctrl+a Return", 1, "/abc/file.bin"},
      {true, "/abc/", "Return", -1, nullptr},
  };
  std::string shots = ArtefactFolder();
  for (const PathCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.Start << " keys '" << c.Keys << "'");
    std::string start = root.Path + c.Start;
    std::future<std::pair<int, std::string>> answer = std::async(std::launch::async, [&] {
      char chosen[4096] = {};
      int result = c.Save ? Platform_SaveFileDialog("Save As", start.c_str(), chosen, sizeof chosen)
                          : Platform_FolderDialog("Please select the path downloads should be placed in:",
                                                  start.c_str(), chosen, sizeof chosen);
      return std::make_pair(result, std::string(chosen));
    });
    std::string box = WaitForBox();
    if (!box.empty() && !c.Save && c.Result == 0) {
      EXPECT_TRUE(Screen.Shot(box, shots + "/folder-box.png"));
    }
    Screen.Keys(c.Keys);
    if (c.Result < 0) {
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout)
          << "a path that cannot be used was taken";
      Screen.Keys("Escape");
    }
    std::pair<int, std::string> got = Answer(answer);
    EXPECT_EQ(got.first, c.Result < 0 ? 0 : c.Result);
    if (c.Chosen != nullptr) {
      EXPECT_EQ(got.second, root.Path + c.Chosen);
    }
    WaitForNoBox();
  }
  setenv("PATH", path.c_str(), 1);
}

// With zenity installed, the dialogs are the desktop's own: it opens where it was asked to, what
// it is left with comes back, and Escape cancels. (Its name fields complete names while they are
// typed, so the test types only a plain file name.)
TEST_F(PromptBoxes, TheDesktopsChooserAnswersTheDialogs) {
  TempFolder root;
  fs::create_directory(root.File("chosen"));
  struct ChooserCase {
    bool Save;
    const char *Start;
    const char *Keys;  // after the chooser settled
    const char *Type;  // a name typed into the save field first, or null
    int Result;
    const char *Chosen;
  };
  const ChooserCase cases[] = {
      {false, "/chosen/", "Return", nullptr, 1, "/chosen"},
      {false, "/chosen/", "Escape", nullptr, 0, nullptr},
      {true, "/chosen/proposed.bin", "Return", nullptr, 1, "/chosen/proposed.bin"},
      {true, "/chosen/proposed.bin", "Return", "new.bin", 1, "/chosen/new.bin"},
  };
  for (const ChooserCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.Start << " " << c.Keys << (c.Type ? c.Type : ""));
    std::string start = root.Path + c.Start;
    std::string title = c.Save ? "Save the download" : "Pick the download folder";
    std::future<std::pair<int, std::string>> answer = std::async(std::launch::async, [&] {
      char chosen[4096] = {};
      int result = c.Save ? Platform_SaveFileDialog(title.c_str(), start.c_str(), chosen, sizeof chosen)
                          : Platform_FolderDialog(title.c_str(), start.c_str(), chosen, sizeof chosen);
      return std::make_pair(result, std::string(chosen));
    });
    std::string dialog = Screen.WaitForWindow("--name '" + title + "'", 20000);
    ASSERT_FALSE(dialog.empty()) << "zenity did not show";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the chooser settles its fields
    Screen.Run("/usr/bin/xdotool mousemove --window " + dialog + " 400 300 windowfocus --sync " + dialog);
    if (c.Type != nullptr) {
      Screen.Keys("ctrl+a");
      Screen.Type(c.Type);
    }
    Screen.Keys(c.Keys);
    std::pair<int, std::string> got = Answer(answer);
    EXPECT_EQ(got.first, c.Result);
    if (c.Chosen != nullptr) {
      EXPECT_EQ(got.second, root.Path + c.Chosen);
    }
  }
}

// The chooser is started by its argument vector, never a shell: a title full of shell words is
// one argument. Its standard output is the choice, exit status 1 a cancel, and any other end
// leaves the choice to our own box. A stand-in on PATH records what it was given.
TEST_F(PromptBoxes, TheChooserRunsByItsArgumentsAndItsExitStatusCancels) {
  TempFolder bin, root;
  fs::create_directory(root.File("picked"));
  std::string record = root.File("arguments");
  const char *title = "Folder; touch INJECTED $(touch INJECTED)";
  struct ChooserCase {
    const char *Program;
    int Exit;
    int Result;
    std::vector<std::string> Arguments;
  };
  std::string start = root.Path + "/";
  const ChooserCase cases[] = {
      {"zenity", 0, 1, {"--file-selection", "--modal", std::string("--title=") + title, "--directory",
                        "--filename=" + start}},
      {"kdialog", 0, 1, {"--title", title, "--getexistingdirectory", start}},
      {"zenity", 1, 0, {}},
      {"zenity", 3, -1, {}},  // our own box comes instead
  };
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", bin.Path.c_str(), 1);
  for (const ChooserCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.Program << " exits " << c.Exit);
    fs::remove(bin.File("zenity"));
    fs::remove(bin.File("kdialog"));
    std::string script = bin.File(c.Program);
    std::string text = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\necho '" + root.Path +
                       "/picked'\nexit " + std::to_string(c.Exit) + "\n";
    FILE *out = fopen(script.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs(text.c_str(), out);
    fclose(out);
    chmod(script.c_str(), 0700);
    std::future<std::pair<int, std::string>> answer = std::async(std::launch::async, [&] {
      char chosen[4096] = {};
      int result = Platform_FolderDialog(title, start.c_str(), chosen, sizeof chosen);
      return std::make_pair(result, std::string(chosen));
    });
    if (c.Result < 0) {
      ASSERT_FALSE(WaitForBox().empty()) << "no box of our own after the chooser failed";
      Screen.Keys("Escape");
    }
    std::pair<int, std::string> got = Answer(answer);
    EXPECT_EQ(got.first, c.Result < 0 ? 0 : c.Result);
    if (c.Result == 1) {
      EXPECT_EQ(got.second, root.Path + "/picked");
      std::vector<std::string> given;
      std::ifstream in(record);
      for (std::string line; std::getline(in, line);) given.push_back(line);
      EXPECT_EQ(given, c.Arguments);
    }
  }
  setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(fs::exists(bin.File("INJECTED")) || fs::exists("INJECTED")) << "a shell ran the title";
}

using DesktopWindows = PromptBoxes;

TEST_F(DesktopWindows, FindingAWindowMatchesClassAndTitleWithoutRegardToCase) {
  OwnerWindow other("Another program", 40, 40, 200, 100);
  OwnerWindow main("Korvane Orvo");
  ASSERT_NE(main.Window, nullptr);
  struct FindCase {
    const char *Title;
    const char *Class;
    void *Expected;
  };
  const FindCase cases[] = {
      {"korvane orvo", "nativerendersiteclass", main.Handle},
      {"KORVANE ORVO", nullptr, main.Handle},
      {"", "NativeRenderSiteClass", other.Handle},  // the first, bottom of the stack
      {"Korvane Orvo", "PromptBox", nullptr},
      {"Korvane", "NativeRenderSiteClass", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const FindCase &c : cases) {
    echandle found = 1;
    int result = WinSys_FindWindow(c.Title, c.Class, &found);
    EXPECT_EQ(result, c.Expected != nullptr ? 1 : 0) << (c.Title ? c.Title : "null") << " / " << (c.Class ? c.Class : "null");
    EXPECT_EQ(reinterpret_cast<void *>(found), c.Expected);
  }
}

TEST_F(DesktopWindows, ActivatingRaisesAndFocusesTheWindow) {
  OwnerWindow lower("Lower");
  OwnerWindow upper("Upper");
  ASSERT_NE(upper.Window, nullptr);
  auto order = Screen.Stacking();
  ASSERT_LT(std::find(order.begin(), order.end(), lower.Id()), std::find(order.begin(), order.end(), upper.Id()));
  ASSERT_EQ(Platform_ActivateWindow(lower.Handle), 1);
  order = Screen.Stacking();
  EXPECT_GT(std::find(order.begin(), order.end(), lower.Id()), std::find(order.begin(), order.end(), upper.Id()))
      << "not raised";
  EXPECT_TRUE(Screen.WaitForFocus(lower.Id(), 2000)) << "not focused";
}

TEST_F(DesktopWindows, MovingKeepsTheWindowOnTheScreenAndCentringUsesTheParent) {
  OwnerWindow parent("Parent", 100, 100, 600, 400);
  OwnerWindow window("Window", 0, 0, 200, 100);
  ASSERT_NE(window.Window, nullptr);
  echandle handle = reinterpret_cast<echandle>(window.Handle);
  struct Place {
    int X, Y, Width, Height;
  };
  auto place = [&] {
    Place p = {};
    Screen.Geometry(window.Id(), &p.X, &p.Y, &p.Width, &p.Height);
    return p;
  };
  ASSERT_EQ(WinSys_MoveWindow(handle, -50, 20, 0, 0), 1);
  Place moved = place();
  EXPECT_EQ(moved.X, 0) << "raised to the screen's left edge";
  EXPECT_EQ(moved.Y, 20);
  EXPECT_EQ(moved.Width, 200) << "the size is kept without one";
  ASSERT_EQ(WinSys_MoveWindow(handle, 1100, 30, 300, 150), 1);
  Place resized = place();
  EXPECT_EQ(resized.X, 1024 - 300) << "beyond the right edge it ends at the edge";
  EXPECT_EQ(resized.Width, 300);
  EXPECT_EQ(resized.Height, 150);
  ASSERT_EQ(WinSys_CenterWindow(handle, reinterpret_cast<echandle>(parent.Handle)), 1);
  Place over = place();
  EXPECT_EQ(over.X, 100 + (600 - 300) / 2);
  EXPECT_EQ(over.Y, 100 + (400 - 150) / 2);
  ASSERT_EQ(WinSys_CenterWindow(handle, 0), 1);
  Place onScreen = place();
  EXPECT_EQ(onScreen.X, (1024 - 300) / 2);
  EXPECT_EQ(onScreen.Y, (768 - 150) / 2);
  EXPECT_EQ(WinSys_MoveWindow(0x7FFFFFF, 0, 0, 0, 0), 0) << "no such window";
}

// Whether a prompt reaches someone who answers: the open step asks a refused choice again only
// then, else the same choice would come back without end. Scripted answers never go to the
// display, so there only a scripted answer for the prompt counts.
TEST_F(PromptBoxes, APromptReachesSomeoneOnlyWhereItIsShownOrAnswered) {
  struct Case {
    const char *Mode;
    const char *Answers;
    const char *Key;
    int Expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "save-file", 1},                  // the display shows it
      {"script", "overwrite=no", "save-file", 0},          // neither shown nor answered
      {"script", "overwrite=no;save-file=/x", "save-file", 1},
      {"script", "overwrite=no", "overwrite", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.Mode ? c.Mode : "no script") << " " << (c.Answers ? c.Answers : "") << " "
                                    << c.Key);
    if (c.Mode != nullptr) setenv("KORVANE_UI", c.Mode, 1);
    if (c.Answers != nullptr) setenv("KORVANE_UI_ANSWERS", c.Answers, 1);
    EXPECT_EQ(Platform_CanPromptUser(c.Key), c.Expected);
    unsetenv("KORVANE_UI");
    unsetenv("KORVANE_UI_ANSWERS");
  }
}

// Last in this file: the end of the prompts holds for the rest of the process.
// A stop asked from outside (a signal) must not wait for a person: the open box and the open
// chooser end as cancelled, and every later prompt answers at once.
TEST_F(PromptBoxes, EndingThePromptsEndsTheOpenOnesAndAnswersTheRestAtOnce) {
  TempFolder bin;
  std::string chooser = bin.File("zenity"), running = bin.File("running");
  FILE *out = fopen(chooser.c_str(), "w");
  ASSERT_NE(out, nullptr);
  fprintf(out, "#!/bin/sh\n: > '%s'\nexec /bin/sleep 60\n", running.c_str());
  fclose(out);
  chmod(chooser.c_str(), 0700);
  std::future<int> question = std::async(std::launch::async, [] {
    return Platform_MessageBox("exit", "Are you sure you want to exit?", kCaption, 0x1134);
  });
  ASSERT_FALSE(WaitForBox().empty());
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", bin.Path.c_str(), 1);
  std::future<int> folder = std::async(std::launch::async, [] {
    // As in the program, whose threads all block the stop signals for its signal watcher.
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    char chosen[4096];
    return Platform_FolderDialog("Pick", "/", chosen, sizeof chosen);
  });
  for (int i = 0; i < kShowMs / 10 && !fs::exists(running); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(running)) << "the chooser did not start";
  auto start = std::chrono::steady_clock::now();
  Platform_EndPrompts();
  EXPECT_EQ(Answer(question), kPromptResultNo) << "the open box ends as by Escape";
  EXPECT_EQ(Answer(folder), 0) << "the open chooser is cancelled";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(Platform_MessageBox("overwrite", "text", "", 0x1134), kPromptResultNo);
  EXPECT_EQ(Platform_MessageBox("single-instance", "text", "", 0x1030), kPromptResultOk);
  char chosen[4096];
  EXPECT_EQ(Platform_SaveFileDialog("Save As", "/tmp/x.bin", chosen, sizeof chosen), 0);
  EXPECT_TRUE(Screen.Run("/usr/bin/xdotool search --class PromptBox").empty()) << "a box is still up";
}

}  // namespace

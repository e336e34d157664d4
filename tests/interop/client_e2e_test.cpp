// The new user's story with the real program: korvane-orvo with a copy of the default skin whose
// "Torrent" names the metainfo of a private swarm (opentracker, a python3-libtorrent seed, the
// metainfo over HTTP; tools/demo_swarm.py). Headless runs check what can be seen from outside:
// the metainfo request, ".partial" files, the files on disk and what the seed sees of us; runs
// under Xvfb click the skin's buttons with xdotool and keep a screenshot of every state. Each
// test lives in a network namespace of its own and skips while the program is not built.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/demo_fixture.h"
#include "tests/interop/peer_fixture.h"
#include "tests/interop/xvfb_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {

using demo_test::ExpectRegionIs;
using demo_test::RegionDifference;
using demo_test::Swarm;
using demo_test::WaitFor;

constexpr int kDownloadMs = 180000;
constexpr int kRetryMs = 150000;

// The main dialog's buttons (window coordinates, centres): the state slot (Pause, Resume, Open
// or Retry) and Close.
constexpr int kSlotX = 312, kSlotY = 314;
constexpr int kCloseX = 416, kCloseY = 314;

std::string RepoRoot() { return Test_SourcePath(""); }

std::string BuildFolder() { return Test_BuildPath(""); }

std::string ProgramPath() {
  const char *given = getenv("KORVANE_ORVO");
  std::string path = given != nullptr ? given : BuildFolder() + "/korvane-orvo";
  return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

std::string ArtefactFolder() {
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  std::string folder = BuildFolder() + "/artefacts/client/" + info->test_suite_name() + "." + info->name();
  std::error_code error;
  fs::remove_all(folder, error);
  fs::create_directories(folder, error);
  return folder;
}

bool AnyPartial(const std::string &folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) return false;
  for (auto &entry : fs::recursive_directory_iterator(folder, error)) {
    if (entry.path().extension() == ".partial") return true;
  }
  return false;
}

// Bytes the files under folder take on disk (their allocated blocks: the program sizes its files
// sparse, so this grows only as data is written).
long long DiskBytes(const std::string &folder) {
  long long total = 0;
  std::error_code error;
  for (auto &entry : fs::recursive_directory_iterator(folder, error)) {
    struct stat info;
    if (entry.is_regular_file(error) && stat(entry.path().c_str(), &info) == 0) total += info.st_blocks * 512LL;
  }
  return total;
}

// One start of the program on a skin folder of its own, in a private temporary folder (so its
// resume files, single-instance lock and registry are the test's).
struct Client {
  // settings: extra User elements of the override document (XML text).
  void MakeSkin(const std::string &folder, const std::string &torrent, const std::string &settings) {
    Skin = folder + "/skin";
    std::error_code error;
    fs::remove_all(Skin, error);
    fs::copy(RepoRoot() + "/skins/default", Skin, fs::copy_options::recursive, error);
    EXPECT_FALSE(error) << "cannot copy the skin: " << error.message();
    std::ofstream(Skin + "/test.xml") << "<?xml version=\"1.0\"?>\n<Application><User><Torrent>" << torrent
                                      << "</Torrent>" << settings << "</User></Application>\n";
    std::ifstream in(Skin + "/main.lst");
    std::stringstream listed;
    listed << in.rdbuf();
    std::ofstream(Skin + "/main.lst") << "test.xml\n" << listed.str();
    Temp = folder + "/tmp";
    fs::create_directories(Temp, error);
    chmod(Temp.c_str(), 0700);
  }
  // The environment is the child's only: it is put back once the program has started.
  bool Start(const std::string &program, const std::vector<std::string> &arguments, const std::string &answers,
             const std::string &display) {
    const char *names[] = {"KORVANE_SKIN_DIR", "TMPDIR",  "KORVANE_REGISTRY_DIR", "KORVANE_UI",
                           "KORVANE_UI_ANSWERS", "KORVANE_SHELL_EXECUTE", "DISPLAY", "KORVANE_WM",
                           "KORVANE_SCREENSHOT_DIR", "PATH"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char *name : names) {
      const char *value = getenv(name);
      saved.emplace_back(name, value != nullptr ? std::string("=") + value : std::string());
    }
    setenv("KORVANE_SKIN_DIR", Skin.c_str(), 1);
    setenv("TMPDIR", Temp.c_str(), 1);
    setenv("KORVANE_REGISTRY_DIR", (Temp + "/registry").c_str(), 1);
    if (Desktop) {
      unsetenv("KORVANE_UI");
      unsetenv("KORVANE_UI_ANSWERS");
    } else {
      setenv("KORVANE_UI", "script", 1);
      setenv("KORVANE_UI_ANSWERS", answers.c_str(), 1);
    }
    if (!SearchPath.empty()) setenv("PATH", SearchPath.c_str(), 1);
    setenv("KORVANE_SHELL_EXECUTE", "log", 1);
    if (Screens.empty()) {
      unsetenv("KORVANE_SCREENSHOT_DIR");
    } else {
      setenv("KORVANE_SCREENSHOT_DIR", Screens.c_str(), 1);
    }
    if (display.empty()) {
      unsetenv("DISPLAY");
      setenv("KORVANE_WM", "headless", 1);
    } else {
      setenv("DISPLAY", display.c_str(), 1);
      unsetenv("KORVANE_WM");
    }
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Runs.emplace_back(std::make_unique<PeerProcess>());
    bool started = Runs.back()->Start("korvane-orvo", argv, [] { return true; }, 1000);
    for (auto &[name, value] : saved) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str() + 1, 1);
      }
    }
    return started;
  }
  PeerProcess &Last() { return *Runs.back(); }
  std::string ResumeFiles() const {
    std::string found;
    std::error_code error;
    for (auto &entry : fs::recursive_directory_iterator(Temp, error)) {
      if (entry.path().extension() == ".kick") found += entry.path().string() + "\n";
    }
    return found;
  }
  std::string Skin;
  std::string Temp;
  std::string Screens;  // where a headless run writes its frames (none when empty)
  bool Desktop = false;  // as a person meets it: no scripted answers, the questions on the screen
  std::string SearchPath;  // the program's PATH, when not the test's own
  std::vector<std::unique_ptr<PeerProcess>> Runs;
};

// ---- shaping -------------------------------------------------------------------------------

// A "TrafficShape" section whose incoming root allows kilobytes per second, all of it to one
// class: by default the download's peers; binding is the class's TrafficShapeRule element (type
// "ReliableSource" binds the download's web sources). MakeSkin writes its settings inside
// "User": the section closes that element and opens it again, so that it stands beside it under
// the root.
std::string ShapeSection(int kilobytes, const std::string &rule = "peers",
                         const std::string &binding = "<TrafficShapeRule Type=\"Peer\">peers</TrafficShapeRule>") {
  return "</User><TrafficShape><Enabled>TRUE</Enabled><Rules><RuleSet ID=\"In\"><Direction>Incoming</Direction>"
         "<RuleRoot ID=\"down\" Bandwidth=\"" +
         std::to_string(kilobytes) + "\"><Rule ID=\"" + rule +
         "\" CeilingRate=\"100\"/></RuleRoot></RuleSet></Rules><Objects><Entry><MetaFile>demo-payload.torrent"
         "</MetaFile>" +
         binding + "</Entry></Objects></TrafficShape><User>";
}

// The seed's send rate, bytes per second, between its first reports past 20 % and 80 % of the
// payload (the start and the end game are left out).
double SeedRate(const std::string &log, long long total) {
  std::istringstream in(log);
  double t1 = -1, t2 = -1;
  long long s1 = 0, s2 = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    double time = 0;
    long long sent = 0;
    if (!(fields >> time >> sent)) continue;
    if (t1 < 0 && sent >= total / 5) t1 = time, s1 = sent;
    if (t2 < 0 && sent >= total * 4 / 5) t2 = time, s2 = sent;
  }
  return t1 < 0 || t2 <= t1 ? 0 : (s2 - s1) / (t2 - t1);
}

// Pixels of a colour in a region of a BMP screenshot (python3-pil reads it).
int CountColour(const std::string &bmp, int x, int y, int w, int h, uint32_t rgb) {
  char script[512];
  snprintf(script, sizeof script,
           "from PIL import Image; i = Image.open('%s').convert('RGB').crop((%d, %d, %d, %d)); "
           "print(sum(1 for p in i.getdata() if p == (%u, %u, %u)))",
           bmp.c_str(), x, y, x + w, y + h, (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
  return atoi(RunCommand("/usr/bin/python3 -c \"" + std::string(script) + "\" 2>&1").c_str());
}

class ClientEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    Program = ProgramPath();
    FAIL_WITHOUT(!Program.empty(), "korvane-orvo (set KORVANE_ORVO or build the program)");
    FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/opentracker"), "opentracker");
    int status = 1;
    RunCommand("/usr/bin/python3 -c 'import libtorrent' 2>/dev/null", &status);
    FAIL_WITHOUT(status == 0, "python3-libtorrent");
    Artefacts = ArtefactFolder();
  }
  // Runs the test body in a namespace of its own.
  void InNamespace(const std::function<void()> &body) {
    std::string why;
    if (!NetnsThread(body, &why)) GTEST_SKIP() << "no network namespace: " << why;
  }
  // The swarm and a skin naming its metainfo (urlKey "missing_url": one the server lacks);
  // downloads go to the folder downloads.
  bool Prepare(int mib, int upLimit, const char *urlKey = "metainfo_url", const std::string &settings = "") {
    if (!swarm.Start(mib, upLimit)) return false;
    client.MakeSkin(Files.Path, swarm.Get(urlKey), settings);
    downloads = Files.Path + "/downloads/";
    fs::create_directory(downloads);
    return true;
  }
  std::vector<std::string> SaveArguments() const {
    return {"-SavePath", downloads, "-Port", std::to_string(Peer_FreePort())};
  }
  // One headless download of a 3 MiB payload from an unlimited seed under the skin's shaping
  // and the extra arguments; the seed must send at 128 KiB/s within 10 %.
  void ExpectShapedDownload(int skinKilobytes, const std::vector<std::string> &extra);
  std::string Program;
  std::string Artefacts;
  TempFolder Files;
  Swarm swarm;
  Client client;
  std::string downloads;
};

TEST_F(ClientEndToEnd, HeadlessDownloadCompletesVerifiesAndSeedsASecondLeecher) {
  InNamespace([&] {
    ASSERT_TRUE(Prepare(4, 1 << 20));
    std::string port = std::to_string(Peer_FreePort());
    ASSERT_TRUE(client.Start(Program, {"-SavePath", downloads, "-Port", port}, "exit=yes", ""));
    EXPECT_TRUE(WaitFor([&] { return swarm.MetainfoFetched("/demo-payload.torrent"); }, 30000))
        << client.Last().ReadLog();
    bool partialSeen = false;
    std::string root = downloads + swarm.Get("name");
    bool done = WaitFor(
        [&] {
          partialSeen = partialSeen || AnyPartial(downloads);
          return swarm.Verified(root);
        },
        kDownloadMs, 200);
    std::string problems;
    swarm.Verified(root, &problems);
    ASSERT_TRUE(done) << problems << client.Last().ReadLog();
    EXPECT_TRUE(partialSeen) << "no .partial file was seen while downloading";
    // The seed leaves: a second leecher can only fetch from us.
    swarm.Signal(SIGUSR1);
    PeerProcess leecher;
    std::string second = leecher.Folder + "/get";
    ASSERT_TRUE(leecher.Start("leecher",
                              {"/usr/bin/python3", RepoRoot() + "/tools/demo_swarm.py", "get", swarm.Get("metainfo_url"),
                               second, "--timeout-seconds", "90"},
                              [] { return true; }, 1000));
    int exitCode = -1;
    EXPECT_TRUE(leecher.Wait(100000, &exitCode));
    EXPECT_EQ(0, exitCode) << leecher.ReadLog();
    EXPECT_TRUE(swarm.Verified(second + "/" + swarm.Get("name"), &problems)) << problems;
  });
}

TEST_F(ClientEndToEnd, HeadlessSecondInstanceExitsWithItsNotice) {
  InNamespace([&] {
    ASSERT_TRUE(Prepare(2, 64 << 10));
    ASSERT_TRUE(client.Start(Program, SaveArguments(), "", ""));
    ASSERT_TRUE(WaitFor([&] { return swarm.MetainfoFetched("/demo-payload.torrent"); }, 30000));
    PeerProcess &first = client.Last();
    ASSERT_TRUE(client.Start(Program, SaveArguments(), "", ""));
    int exitCode = -1;
    ASSERT_TRUE(client.Last().Wait(20000, &exitCode)) << "the second instance keeps running";
    EXPECT_EQ(0, exitCode);
    EXPECT_NE(std::string::npos, client.Last().ReadLog().find("Only a single instance of this application can run"))
        << client.Last().ReadLog();
    EXPECT_FALSE(first.Wait(0)) << "the first instance ended";
  });
}

TEST_F(ClientEndToEnd, HeadlessMissingMetainfoFailsWithoutFiles) {
  InNamespace([&] {
    ASSERT_TRUE(Prepare(1, 0, "missing_url"));
    ASSERT_TRUE(client.Start(Program, SaveArguments(), "", ""));
    ASSERT_TRUE(WaitFor([&] { return swarm.MetainfoFetched("/missing.torrent"); }, 30000)) << swarm.Process.ReadLog();
    // The failure panel waits for the user: the program stays, and nothing reached the disk.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(client.Last().Wait(0)) << client.Last().ReadLog();
    EXPECT_TRUE(RunCommand("ls -A '" + downloads + "'").empty()) << RunCommand("find '" + downloads + "'");
  });
}

TEST_F(ClientEndToEnd, HeadlessCancelledFolderPromptEndsTheProgramAndLeavesNothing) {
  InNamespace([&] {
    std::string suggested = Files.Path + "/suggested/";
    fs::create_directory(suggested);
    ASSERT_TRUE(Prepare(1, 0, "metainfo_url",
                        "<PromptForOutput>TRUE</PromptForOutput><SuggestedOutputPath>" + suggested +
                            "</SuggestedOutputPath>"));
    ASSERT_TRUE(client.Start(Program, {"-Port", std::to_string(Peer_FreePort())}, "select-folder=cancel;exit=yes", ""));
    int exitCode = -1;
    ASSERT_TRUE(client.Last().Wait(60000, &exitCode)) << client.Last().ReadLog();
    EXPECT_EQ(0, exitCode);
    EXPECT_TRUE(swarm.MetainfoFetched("/demo-payload.torrent"));
    // The folder made for the suggestion is gone again; nothing else was made.
    EXPECT_TRUE(RunCommand("ls -A '" + suggested + "'").empty()) << RunCommand("find '" + suggested + "'");
  });
}

TEST_F(ClientEndToEnd, HeadlessKillAndRestartKeepsTheGoodPieces) {
  InNamespace([&] {
    ASSERT_TRUE(Prepare(4, 256 << 10));
    std::vector<std::string> arguments = SaveArguments();
    ASSERT_TRUE(client.Start(Program, arguments, "", ""));
    double progress = 0;
    const long long total = std::stoll(swarm.Get("bytes"));
    ASSERT_TRUE(WaitFor([&] { return swarm.Sent() >= total * 3 / 10; }, kDownloadMs, 200)) << client.Last().ReadLog();
    kill(client.Last().Pid, SIGKILL);
    client.Last().Wait(5000);
    std::string root = downloads + swarm.Get("name");
    ASSERT_FALSE(swarm.Verified(root)) << "the download finished before it could be cut";
    long long before = swarm.Sent();
    ASSERT_TRUE(client.Start(Program, arguments, "", ""));
    // The re-check keeps what was verified: the restart announces pieces at once, and the seed
    // sends only what is missing.
    EXPECT_TRUE(WaitFor([&] { return swarm.PeerProgress(&progress) && progress >= 0.1; }, 30000, 200))
        << "the restart announced no pieces";
    ASSERT_TRUE(WaitFor([&] { return swarm.Verified(root); }, kDownloadMs, 200)) << client.Last().ReadLog();
    EXPECT_LT(swarm.Sent() - before, total - before / 2) << "the restart fetched the pieces it had again";
  });
}

// Counts the lines of the text that hold the part.
int CountLines(const std::string &text, const std::string &part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// SIGTERM, SIGINT and SIGHUP each stop a running download in order and without the exit
// question (its scripted answer "no" would refuse): exit code 0 soon, a resume file, and the
// next start comes back with the pieces it had. The last start completes with every SHA-1 equal.
TEST_F(ClientEndToEnd, HeadlessSignalsStopInOrderWithoutAsking) {
  InNamespace([&] {
    ASSERT_TRUE(Prepare(4, 256 << 10));
    std::vector<std::string> arguments = SaveArguments();
    arguments.push_back("-window");  // the log on stderr
    const long long total = std::stoll(swarm.Get("bytes"));
    std::string root = downloads + swarm.Get("name");
    struct Case {
      int Signal;
      const char *Name;
      int Percent;  // of the payload the seed has sent when the signal comes
    } cases[] = {{SIGTERM, "SIGTERM", 20}, {SIGINT, "SIGINT", 45}, {SIGHUP, "SIGHUP", 70}};
    double had = 0;
    for (const Case &c : cases) {
      ASSERT_TRUE(client.Start(Program, arguments, "exit=no", "")) << c.Name;
      double progress = 0;
      EXPECT_TRUE(WaitFor([&] { return swarm.PeerProgress(&progress) && progress >= had - 0.1; }, 30000, 200))
          << c.Name << ": the start did not come back with the pieces it had (" << had << ", now " << progress << ")";
      ASSERT_TRUE(WaitFor([&] { return swarm.Sent() >= total * c.Percent / 100; }, kDownloadMs, 100))
          << c.Name << "\n" << client.Last().ReadLog();
      auto start = std::chrono::steady_clock::now();
      kill(client.Last().Pid, c.Signal);
      int exitCode = -1;
      ASSERT_TRUE(client.Last().Wait(10000, &exitCode)) << c.Name << " did not end the program within 10 s";
      printf("[ measured ] %s while downloading: %.2f s to exit\n", c.Name, SecondsSince(start));
      EXPECT_EQ(exitCode, 0) << c.Name;
      std::string log = client.Last().ReadLog();
      EXPECT_NE(log.find("Stopping without a question"), std::string::npos) << c.Name << "\n" << log;
      EXPECT_EQ(log.find("Are you sure you want to exit?"), std::string::npos) << c.Name << " asked";
      EXPECT_NE(log.find("Successful Exit..."), std::string::npos) << c.Name << ": no orderly end\n" << log;
      EXPECT_FALSE(client.ResumeFiles().empty()) << c.Name << ": no resume file";
      ASSERT_FALSE(swarm.Verified(root)) << "the download finished before " << c.Name;
      had = static_cast<double>(swarm.Sent()) / total * 0.8;
    }
    ASSERT_TRUE(client.Start(Program, arguments, "exit=no", ""));
    std::string problems;
    ASSERT_TRUE(WaitFor([&] { return swarm.Verified(root); }, kDownloadMs, 200)) << client.Last().ReadLog();
    EXPECT_TRUE(swarm.Verified(root, &problems)) << problems;
  });
}

// A start over complete data with ExecuteOnComplete TRUE runs the Completed scripts once, so the
// fetched file is started once. A completed download's program then ends soon after SIGTERM
// while its tracker answers the stop.
TEST_F(ClientEndToEnd, HeadlessRestartOverCompleteDataStartsTheFileOnce) {
  InNamespace([&] {
    ASSERT_TRUE(Prepare(1, 0, "metainfo_url", "<ExecuteOnComplete>TRUE</ExecuteOnComplete>"));
    std::vector<std::string> arguments = SaveArguments();
    arguments.push_back("-window");
    std::string root = downloads + swarm.Get("name");
    auto completed = [&] { return client.Last().ReadLog().find("State Completed") != std::string::npos; };
    ASSERT_TRUE(client.Start(Program, arguments, "exit=no", ""));
    ASSERT_TRUE(WaitFor([&] { return swarm.Verified(root) && completed(); }, kDownloadMs, 200)) << client.Last().ReadLog();
    kill(client.Last().Pid, SIGTERM);
    ASSERT_TRUE(client.Last().Wait(10000));

    ASSERT_TRUE(client.Start(Program, arguments, "exit=no", ""));
    ASSERT_TRUE(WaitFor(completed, 60000, 100)) << client.Last().ReadLog();
    // The Completed scripts run on the skin's thread after the state is stored; a change still
    // queued behind them would start the file again within moments.
    ASSERT_TRUE(WaitFor([&] { return CountLines(client.Last().ReadLog(), "Execute process [") > 0; }, 30000))
        << client.Last().ReadLog();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string log = client.Last().ReadLog();
    EXPECT_EQ(CountLines(log, "Execute process ["), 1) << log;
    EXPECT_EQ(CountLines(log, "] logged, not started"), 1) << log;
    auto start = std::chrono::steady_clock::now();
    kill(client.Last().Pid, SIGTERM);
    int exitCode = -1;
    ASSERT_TRUE(client.Last().Wait(10000, &exitCode)) << "a completed download took over 10 s to stop";
    printf("[ measured ] SIGTERM when complete, tracker live: %.2f s to exit\n", SecondsSince(start));
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(client.Last().ReadLog().find("event=stopped"), std::string::npos) << "the tracker was told";
  });
}

// Under Xvfb: the window, pause and resume by its buttons, a clean exit half-way with the exit
// prompt answered, and a restart from the resume file. A screenshot of every state is kept.
TEST_F(ClientEndToEnd, WindowPauseResumeCleanExitAndRestart) {
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/Xvfb"), "Xvfb (xvfb)");
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/xdotool"), "xdotool");
  InNamespace([&] {
    VirtualScreen screen;
    ASSERT_TRUE(screen.Start());
    ASSERT_TRUE(Prepare(4, 192 << 10));
    std::vector<std::string> arguments = SaveArguments();
    ASSERT_TRUE(client.Start(Program, arguments, "exit=yes", screen.Display));
    std::string window = screen.Window(client.Last().Pid);
    ASSERT_FALSE(window.empty()) << "no window: " << client.Last().ReadLog();
    screen.Shot(window, Artefacts + "/01-started.png");
    double progress = 0;
    const long long total = std::stoll(swarm.Get("bytes"));
    ASSERT_TRUE(WaitFor([&] { return swarm.Sent() >= total * 15 / 100; }, kDownloadMs, 200));
    EXPECT_TRUE(AnyPartial(downloads));
    ASSERT_TRUE(screen.Shot(window, Artefacts + "/02-downloading.png"));
    ExpectRegionIs(Artefacts + "/02-downloading.png", 264, 300, "pause-button");
    ExpectRegionIs(Artefacts + "/02-downloading.png", 368, 300, "close-button");

    // Pause: once requests in flight have drained and the cache is written (a loaded machine may
    // take a while), the seed sends nothing more and the files stop growing: still for three
    // seconds on end. A download that runs on is never still that long.
    screen.Click(window, kSlotX, kSlotY);
    long long paused = 0;
    bool sendsStill = false, filesStill = false;
    WaitFor(
        [&] {
          paused = swarm.Sent();
          long long onDisk = DiskBytes(downloads);
          std::this_thread::sleep_for(std::chrono::seconds(3));
          sendsStill = swarm.Sent() == paused;
          filesStill = DiskBytes(downloads) == onDisk;
          return sendsStill && filesStill;
        },
        30000);
    EXPECT_TRUE(sendsStill) << "bytes kept coming while paused";
    EXPECT_TRUE(filesStill) << "the files grew while paused";
    EXPECT_LT(paused, total) << "the download ran to its end instead of pausing";
    screen.Shot(window, Artefacts + "/03-paused.png");

    // Resume, then a clean exit half-way: the exit prompt is answered yes. A known address is
    // tried again only after the address retry interval (120 s), so the seed may take that long.
    screen.Click(window, kSlotX, kSlotY);
    ASSERT_TRUE(WaitFor([&] { return swarm.Sent() > paused + (64 << 10); }, kRetryMs, 200))
        << "no bytes after resuming";
    screen.Shot(window, Artefacts + "/04-resumed.png");
    screen.Click(window, kCloseX, kCloseY);
    int exitCode = -1;
    ASSERT_TRUE(client.Last().Wait(30000, &exitCode)) << "the program did not end on Close";
    EXPECT_EQ(0, exitCode);
    EXPECT_FALSE(client.ResumeFiles().empty()) << "no resume file after a clean exit";

    // The restart uses the resume file: it comes back with what it had at once, and finishes.
    // Close in Completed asks nothing.
    double before = static_cast<double>(swarm.Sent()) / total;
    ASSERT_TRUE(client.Start(Program, arguments, "exit=no", screen.Display));
    window = screen.Window(client.Last().Pid);
    ASSERT_FALSE(window.empty());
    screen.Shot(window, Artefacts + "/05-restarted.png");
    EXPECT_TRUE(WaitFor([&] { return swarm.PeerProgress(&progress) && progress >= before - 0.1; }, 15000, 200))
        << "the restart did not come back with the pieces it had (" << before << ", now " << progress << ")";
    std::string root = downloads + swarm.Get("name");
    ASSERT_TRUE(WaitFor([&] { return swarm.Verified(root); }, kDownloadMs, 200)) << client.Last().ReadLog();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    screen.Shot(window, Artefacts + "/06-completed.png");
    // The files can be whole on disk a moment before the program has entered Completed (the
    // state reaches the skin through its post queue), and a Close before that is refused by the
    // "exit=no" answer: click until it ends. A Close in Completed that asked would never end.
    bool ended = false;
    for (int click = 0; click < 10 && !ended; click++) {
      screen.Click(window, kCloseX, kCloseY);
      ended = client.Last().Wait(3000, &exitCode);
    }
    ASSERT_TRUE(ended) << "Close in Completed was refused";
    EXPECT_EQ(0, exitCode);
  });
}

TEST_F(ClientEndToEnd, WindowShowsTheFailurePanelForAMissingMetainfo) {
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/Xvfb"), "Xvfb (xvfb)");
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/xdotool"), "xdotool");
  InNamespace([&] {
    VirtualScreen screen;
    ASSERT_TRUE(screen.Start());
    ASSERT_TRUE(Prepare(1, 0, "missing_url"));
    ASSERT_TRUE(client.Start(Program, SaveArguments(), "exit=yes",
                             screen.Display));
    std::string window = screen.Window(client.Last().Pid);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(WaitFor([&] { return swarm.MetainfoFetched("/missing.torrent"); }, 30000));
    // The panel follows the failed fetch within a refresh or two; a loaded machine may take longer.
    std::string shot = Artefacts + "/failure.png";
    WaitFor([&] { return screen.Shot(window, shot) && RegionDifference(shot, 16, 84, "failure-panel") == "0"; },
            30000, 500);
    ASSERT_TRUE(screen.Shot(window, shot));
    // The failure panel with its texts, and the Retry button in the state slot.
    ExpectRegionIs(shot, 16, 84, "failure-panel");
    ExpectRegionIs(shot, 264, 300, "retry-button");
    EXPECT_TRUE(RunCommand("ls -A '" + downloads + "'").empty()) << RunCommand("find '" + downloads + "'");
  });
}

void ClientEndToEnd::ExpectShapedDownload(int skinKilobytes, const std::vector<std::string> &extra) {
  constexpr double kLimit = 128 * 1024;
  ASSERT_TRUE(Prepare(3, 0, "metainfo_url", ShapeSection(skinKilobytes)));
  std::vector<std::string> arguments = SaveArguments();
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  client.Screens = Artefacts;
  ASSERT_TRUE(client.Start(Program, arguments, "exit=yes", ""));
  const long long total = std::stoll(swarm.Get("bytes"));
  std::string root = downloads + swarm.Get("name");
  // Mid-download: the frame of that moment is kept, and its bars and graph show the transfer.
  ASSERT_TRUE(WaitFor([&] { return swarm.Sent() >= total / 2; }, kDownloadMs, 200)) << client.Last().ReadLog();
  std::string shot = Artefacts + "/mid-download.bmp";
  // The dialog is centred on the 1024 x 768 headless screen; the downloading panel lies at
  // (16, 124) in it.
  const int x = (1024 - 480) / 2 + 16, y = (768 - 344) / 2 + 124;
  int present = 0;
  std::error_code error;
  // The frame of that moment is written as the program renders, which a loaded machine delays.
  WaitFor(
      [&] {
        fs::copy_file(Artefacts + "/frame.bmp", shot, fs::copy_options::overwrite_existing, error);
        present = error ? 0 : CountColour(shot, x, y + 104, 448, 8, 0x3D8BFD);
        return present > 448 * 8 / 5;
      },
      30000, 500);
  EXPECT_FALSE(error) << "no headless frame was written: " << error.message();
  RunCommand("/usr/bin/convert '" + shot + "' '" + Artefacts + "/mid-download.png'");
  EXPECT_GT(present, 448 * 8 / 5) << "the pieces bar shows half the pieces present";
  EXPECT_LT(present, 448 * 8 * 9 / 10) << "and the rest missing";
  EXPECT_GT(CountColour(shot, x + 1, y + 125, 218, 34, 0x1A1D23), 0) << "the download graph's background";
  EXPECT_LT(CountColour(shot, x + 1, y + 125, 218, 34, 0x1A1D23), 218 * 34 * 9 / 10)
      << "the download graph shows the rate";
  ASSERT_TRUE(WaitFor([&] { return swarm.Verified(root); }, kDownloadMs, 200)) << client.Last().ReadLog();
  double rate = SeedRate(RunCommand("cat '" + swarm.Process.Folder + "/swarm/peers.log'"), total);
  EXPECT_NEAR(rate, kLimit, kLimit / 10) << "bytes per second";
}

// The payload from nginx alone (the skin's "ReliableURL", peers off): the web source's class
// holds the transfer to 128 KiB/s within 10 %, measured as the bytes reaching the disk between 20 %
// and 80 % of the payload.
TEST_F(ClientEndToEnd, HeadlessTrafficShapeSectionLimitsAWebSeedDownload) {
  InNamespace([&] {
    constexpr double kLimit = 128 * 1024;
    FAIL_WITHOUT(Peer_HaveProgram("/usr/sbin/nginx"), "nginx (nginx-light)");
    ASSERT_TRUE(swarm.Start(6, 0));
    NginxPeer web;
    ASSERT_TRUE(web.Start(swarm.Process.Folder + "/swarm/payload", ""));
    std::string shape =
        ShapeSection(128, "web", "<TrafficShapeRule Type=\"ReliableSource\" ID=\"seed\">web</TrafficShapeRule>");
    client.MakeSkin(Files.Path, swarm.Get("metainfo_url"),
                    "<ReliableURL>" + web.Url("/" + swarm.Get("name") + "/") + "</ReliableURL>" + shape);
    downloads = Files.Path + "/downloads/";
    fs::create_directory(downloads);
    std::vector<std::string> arguments = SaveArguments();
    arguments.push_back("-NoPeer");
    ASSERT_TRUE(client.Start(Program, arguments, "exit=yes", ""));
    const long long total = std::stoll(swarm.Get("bytes"));
    std::string root = downloads + swarm.Get("name");
    double t1 = -1, t2 = -1;
    long long s1 = 0, s2 = 0;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
          long long have = DiskBytes(root);
          double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          if (t1 < 0 && have >= total / 5) t1 = now, s1 = have;
          if (t2 < 0 && have >= total * 4 / 5) t2 = now, s2 = have;
          return t2 >= 0;
        },
        kDownloadMs, 50))
        << client.Last().ReadLog() << web.AccessLog();
    ASSERT_TRUE(WaitFor([&] { return swarm.Verified(root); }, kDownloadMs, 200)) << client.Last().ReadLog();
    EXPECT_NE(std::string::npos, web.AccessLog().find("\" 206 ")) << "the payload came in ranges from nginx";
    EXPECT_LE(swarm.Sent(), 0) << "and nothing from the seed";
    double rate = t2 > t1 ? (s2 - s1) / (t2 - t1) : 0;
    EXPECT_NEAR(rate, kLimit, kLimit / 10) << "bytes per second\n" << client.Last().ReadLog();
  });
}

TEST_F(ClientEndToEnd, HeadlessTrafficShapeSectionLimitsTheDownload) {
  InNamespace([&] { ExpectShapedDownload(128, {}); });
}

TEST_F(ClientEndToEnd, HeadlessDownThrottleLimitsAShapedDownload) {
  InNamespace([&] { ExpectShapedDownload(4096, {"-DownThrottle", "128"}); });
}

// ---- at the desktop, as a person meets it ---------------------------------------------------
// No scripted answers: every question is a window on the screen, answered with keys.

// The question window once it is up and has the keyboard; empty when none came.
std::string QuestionWindow(const VirtualScreen &screen, int timeoutMs = 20000) {
  std::string box = screen.WaitForWindow("--class PromptBox", timeoutMs);
  if (!box.empty() && !screen.WaitForFocus(box, 10000)) return "";
  return box;
}

bool QuestionGone(const VirtualScreen &screen) {
  return WaitFor([&] { return screen.Run("/usr/bin/xdotool search --class PromptBox").empty(); }, 10000);
}

// Close in Completed asks nothing and ends the program. The files can be whole a moment before
// the program has entered Completed: a question that still comes is answered No and the Close
// clicked again.
bool CloseWhenCompleted(const VirtualScreen &screen, const std::string &window, PeerProcess &run, int *exitCode) {
  for (int click = 0; click < 10; click++) {
    screen.Click(window, kCloseX, kCloseY);
    if (run.Wait(3000, exitCode)) return true;
    if (!screen.Run("/usr/bin/xdotool search --class PromptBox").empty()) {
      screen.Keys("n");
      QuestionGone(screen);
    }
  }
  return false;
}

class DesktopEndToEnd : public ClientEndToEnd {
 protected:
  void SetUp() override {
    ClientEndToEnd::SetUp();
    if (IsSkipped()) return;
    client.Desktop = true;
  }
};

// A close request while downloading asks; No keeps the download going, Yes ends the program in
// order (exit 0, a resume file), SIGTERM ends it so while the question waits, and the restart
// completes with every file's SHA-1. The window says whose it is and carries the skin's icons.
TEST_F(DesktopEndToEnd, CloseAsksNoKeepsDownloadingYesEndsAndTheRestartCompletes) {
  InNamespace([&] {
    VirtualScreen screen;
    ASSERT_TRUE(screen.Start());
    ASSERT_TRUE(Prepare(4, 192 << 10));
    std::vector<std::string> arguments = SaveArguments();
    ASSERT_TRUE(client.Start(Program, arguments, "", screen.Display));
    PeerProcess &run = client.Last();
    std::string window = screen.Window(run.Pid);
    ASSERT_FALSE(window.empty()) << "no window: " << run.ReadLog();
    std::string machine = RunCommand("hostname");
    machine = machine.substr(0, machine.find('\n'));
    EXPECT_NE(screen.Property(window, "WM_CLASS").find("\"korvane-orvo\", \"NativeRenderSiteClass\""),
              std::string::npos)
        << screen.Property(window, "WM_CLASS");
    EXPECT_NE(screen.Property(window, "_NET_WM_PID").find("= " + std::to_string(run.Pid)), std::string::npos);
    EXPECT_NE(screen.Property(window, "WM_CLIENT_MACHINE").find("\"" + machine + "\""), std::string::npos);
    std::string icons = screen.Property(window, "_NET_WM_ICON");
    EXPECT_NE(icons.find("48 x 48"), std::string::npos) << "the big icon";
    EXPECT_NE(icons.find("16 x 16"), std::string::npos) << "the small icon";
    EXPECT_NE(screen.Property(window, "_NET_WM_NAME").find("\"Korvane Orvo\""), std::string::npos);

    const long long total = std::stoll(swarm.Get("bytes"));
    ASSERT_TRUE(WaitFor([&] { return swarm.Sent() >= total * 15 / 100; }, kDownloadMs, 200)) << run.ReadLog();

    // The window manager's close request: the question, over the main window; the engine keeps
    // fetching while it waits. No keeps the program and its download.
    ASSERT_TRUE(screen.SendCloseRequest(window));
    std::string box = QuestionWindow(screen);
    ASSERT_FALSE(box.empty()) << "no question window: " << run.ReadLog();
    char owner[32];
    snprintf(owner, sizeof owner, "0x%lx", std::stoul(window));
    EXPECT_NE(screen.Property(box, "WM_TRANSIENT_FOR").find(owner), std::string::npos)
        << screen.Property(box, "WM_TRANSIENT_FOR");
    screen.Shot(box, Artefacts + "/exit-question.png");
    long long asked = swarm.Sent();
    EXPECT_TRUE(WaitFor([&] { return swarm.Sent() > asked + (32 << 10); }, 20000, 200))
        << "the download stood still while the question waited";
    screen.Keys("n");
    ASSERT_TRUE(QuestionGone(screen));
    long long kept = swarm.Sent();
    EXPECT_TRUE(WaitFor([&] { return swarm.Sent() > kept + (64 << 10); }, 30000, 200)) << "no bytes after No";
    EXPECT_FALSE(run.Wait(0)) << "No ended the program";

    // The skin's Close asks the same; Yes ends it in order.
    screen.Click(window, kCloseX, kCloseY);
    ASSERT_FALSE(QuestionWindow(screen).empty()) << "no question after Close";
    screen.Keys("y");
    int exitCode = -1;
    ASSERT_TRUE(run.Wait(30000, &exitCode)) << "Yes did not end the program";
    EXPECT_EQ(0, exitCode);
    EXPECT_FALSE(client.ResumeFiles().empty()) << "no resume file after Yes";
    std::string root = downloads + swarm.Get("name");
    ASSERT_FALSE(swarm.Verified(root)) << "the download finished before the close";

    // SIGTERM while the question waits: the program stops in order without an answer.
    ASSERT_TRUE(client.Start(Program, arguments, "", screen.Display));
    window = screen.Window(client.Last().Pid);
    ASSERT_FALSE(window.empty());
    long long restarted = swarm.Sent();
    ASSERT_TRUE(WaitFor([&] { return swarm.Sent() > restarted + (64 << 10); }, kRetryMs, 200));
    screen.Click(window, kCloseX, kCloseY);
    ASSERT_FALSE(QuestionWindow(screen).empty()) << "no question after Close";
    kill(client.Last().Pid, SIGTERM);
    ASSERT_TRUE(client.Last().Wait(15000, &exitCode)) << "SIGTERM waited for the question";
    EXPECT_EQ(0, exitCode);
    EXPECT_TRUE(QuestionGone(screen));
    ASSERT_FALSE(swarm.Verified(root)) << "the download finished before SIGTERM";

    ASSERT_TRUE(client.Start(Program, arguments, "", screen.Display));
    window = screen.Window(client.Last().Pid);
    ASSERT_FALSE(window.empty());
    std::string problems;
    ASSERT_TRUE(WaitFor([&] { return swarm.Verified(root); }, kDownloadMs, 200)) << client.Last().ReadLog();
    EXPECT_TRUE(CloseWhenCompleted(screen, window, client.Last(), &exitCode)) << "Close in Completed was refused";
    EXPECT_EQ(0, exitCode);
    EXPECT_TRUE(swarm.Verified(root, &problems)) << problems;
  });
}

// PromptForOutput TRUE: the folder choice shows, through zenity where it is installed and
// through the program's own box where it is not. The choice is where the files go; Escape
// cancels, the program ends, and the folder made for the suggestion is gone again.
TEST_F(DesktopEndToEnd, TheFolderChoiceTakesTheDownloadOrCancelsIt) {
  struct ChoiceCase {
    bool Zenity;
    bool Cancel;
  };
  const ChoiceCase cases[] = {{true, false}, {false, false}, {false, true}, {true, true}};
  for (const ChoiceCase &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.Zenity ? "zenity" : "own box") << (c.Cancel ? ", Escape" : ", chosen"));
    InNamespace([&] {
      VirtualScreen screen;
      ASSERT_TRUE(screen.Start());
      TempFolder files;
      std::string suggested = files.Path + "/suggested/", chosen = files.Path + "/chosen/";
      fs::create_directory(suggested);
      fs::create_directory(chosen);
      // A swarm and a program of the case's own.
      Swarm swarm;
      ASSERT_TRUE(swarm.Start(1, 0));
      Client client;
      client.Desktop = true;
      client.MakeSkin(files.Path, swarm.Get("metainfo_url"),
                      "<PromptForOutput>TRUE</PromptForOutput><SuggestedOutputPath>" + suggested +
                          "</SuggestedOutputPath>");
      TempFolder noChooser;
      if (!c.Zenity) client.SearchPath = noChooser.Path;
      ASSERT_TRUE(client.Start(Program, {"-Port", std::to_string(Peer_FreePort())}, "", screen.Display));
      PeerProcess &run = client.Last();
      std::string window = screen.Window(run.Pid);
      ASSERT_FALSE(window.empty()) << run.ReadLog();
      std::string name = swarm.Get("name");
      std::string dialog = c.Zenity ? screen.WaitForWindow("--onlyvisible --class zenity", 30000) : QuestionWindow(screen, 30000);
      ASSERT_FALSE(dialog.empty()) << "no folder choice: " << run.ReadLog();
      EXPECT_TRUE(fs::is_directory(suggested + name)) << "the suggestion was not made";
      if (c.Zenity) {
        // With no window manager to focus the chooser, the person clicks on it first.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the chooser settles its fields
        screen.Run("/usr/bin/xdotool mousemove --window " + dialog + " 400 300 windowfocus --sync " + dialog);
      } else {
        screen.Shot(dialog, Artefacts + "/folder-box.png");
      }
      if (c.Cancel) {
        screen.Keys("Escape");
        int exitCode = -1;
        ASSERT_TRUE(run.Wait(30000, &exitCode)) << "the program stays after the cancel: " << run.ReadLog();
        EXPECT_EQ(0, exitCode);
        EXPECT_TRUE(RunCommand("ls -A '" + suggested + "'").empty()) << RunCommand("find '" + suggested + "'");
        EXPECT_TRUE(RunCommand("ls -A '" + chosen + "'").empty()) << RunCommand("find '" + chosen + "'");
        return;
      }
      // Zenity is left at the suggestion it opened in; in our own box another folder is typed.
      std::string root = suggested + name;
      if (!c.Zenity) {
        screen.Run("/usr/bin/xdotool key --repeat 400 --delay 2 BackSpace");
        screen.Type(chosen);
        root = chosen + name;
      }
      screen.Keys("Return");
      std::string problems;
      ASSERT_TRUE(WaitFor([&] { return swarm.Verified(root); }, kDownloadMs, 200)) << run.ReadLog();
      if (!c.Zenity) {
        EXPECT_FALSE(fs::exists(suggested + name)) << "the unused suggestion stays";
      }
      int exitCode = -1;
      EXPECT_TRUE(CloseWhenCompleted(screen, window, run, &exitCode));
      EXPECT_EQ(0, exitCode);
    });
  }
}

// A second start finds the first instance's window, brings it above the window that covered it
// (by itself, and through the window manager where one runs), and shows its notice over it; the
// second process ends with exit code 0, the first runs on.
TEST_F(DesktopEndToEnd, ASecondInstanceBringsTheFirstForwardAndShowsItsNotice) {
  for (bool managed : {false, true}) {
    InNamespace([&] {
      // The namespace's own thread: a trace is kept per thread.
      SCOPED_TRACE(managed ? "under openbox" : "without a window manager");
      VirtualScreen screen;
      ASSERT_TRUE(screen.Start());
      if (managed) {
        ASSERT_TRUE(screen.StartWindowManager()) << "openbox did not start";
      }
      Swarm swarm;
      ASSERT_TRUE(swarm.Start(2, 64 << 10));
      Client client;
      client.Desktop = true;
      TempFolder files;
      client.MakeSkin(files.Path, swarm.Get("metainfo_url"), "");
      std::string folder = files.Path + "/downloads/";
      fs::create_directory(folder);
      std::vector<std::string> arguments = {"-SavePath", folder, "-Port", std::to_string(Peer_FreePort())};
      ASSERT_TRUE(client.Start(Program, arguments, "", screen.Display));
      PeerProcess &first = client.Last();
      std::string window = screen.Window(first.Pid);
      ASSERT_FALSE(window.empty()) << first.ReadLog();
      PeerProcess cover;
      ASSERT_TRUE(cover.Start("xclock", {"/usr/bin/xclock", "-display", screen.Display, "-geometry", "800x600+100+80"},
                              [] { return true; }, 1000));
      std::string clock = screen.WaitForWindow("--onlyvisible --class XClock", 10000);
      ASSERT_FALSE(clock.empty());
      auto above = [&](const std::string &upper, const std::string &lower) {
        std::vector<std::string> order = screen.Stacking();
        auto u = std::find(order.begin(), order.end(), upper), l = std::find(order.begin(), order.end(), lower);
        return u != order.end() && l != order.end() && u > l;
      };
      // The first window may still be raising itself as it starts: the clock is raised until it
      // stays above.
      ASSERT_TRUE(WaitFor(
          [&] {
            if (above(clock, window)) return true;
            screen.Run(std::string("/usr/bin/xdotool ") + (managed ? "windowactivate --sync " : "windowraise ") + clock);
            return above(clock, window);
          },
          20000, 250))
          << "the clock does not cover the window: clock " << clock << ", window " << window << ", stacking "
          << testing::PrintToString(screen.Stacking());

      ASSERT_TRUE(client.Start(Program, arguments, "", screen.Display));
      PeerProcess &second = client.Last();
      std::string notice = QuestionWindow(screen);
      ASSERT_FALSE(notice.empty()) << "no notice: " << second.ReadLog();
      EXPECT_TRUE(WaitFor([&] { return above(window, clock); }, 20000))
          << "the first instance's window was not brought forward";
      char owner[32];
      snprintf(owner, sizeof owner, "0x%lx", std::stoul(window));
      EXPECT_NE(screen.Property(notice, "WM_TRANSIENT_FOR").find(owner), std::string::npos)
          << screen.Property(notice, "WM_TRANSIENT_FOR");
      EXPECT_NE(screen.Property(notice, "_NET_WM_NAME").find("\"Korvane Orvo\""), std::string::npos);
      screen.Run("/usr/bin/import -window root '" + Artefacts +
                 (managed ? "/single-instance-openbox.png'" : "/single-instance.png'"));
      screen.Keys("Return");
      int exitCode = -1;
      ASSERT_TRUE(second.Wait(20000, &exitCode)) << "the second instance keeps running";
      EXPECT_EQ(0, exitCode);
      EXPECT_NE(std::string::npos, second.ReadLog().find("Only a single instance of this application can run"));
      EXPECT_FALSE(first.Wait(0)) << "the first instance ended";
    });
  }
}

}  // namespace

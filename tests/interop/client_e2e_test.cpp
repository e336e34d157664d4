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

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/peer_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSwarmStartMs = 60000;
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

bool WaitFor(const std::function<bool()> &condition, int timeoutMs, int stepMs = 100) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return condition();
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

// The swarm of tools/demo_swarm.py, as a child process.
struct Swarm {
  bool Start(int mib, int upLimit) {
    std::vector<std::string> argv = {"/usr/bin/python3", RepoRoot() + "/tools/demo_swarm.py", "swarm",
                                     Process.Folder + "/swarm", "--mib", std::to_string(mib)};
    if (upLimit > 0) {
      argv.push_back("--up-limit");
      argv.push_back(std::to_string(upLimit));
    }
    std::string env = Process.Folder + "/swarm/swarm.env";
    if (!Process.Start("swarm", argv, [&] { return fs::exists(env); }, kSwarmStartMs)) return false;
    std::ifstream in(env);
    for (std::string line; std::getline(in, line);) {
      size_t equal = line.find('=');
      if (equal != std::string::npos) Values[line.substr(0, equal)] = line.substr(equal + 1);
    }
    return !Values["metainfo_url"].empty();
  }
  std::string Get(const std::string &key) { return Values[key]; }
  bool MetainfoFetched(const std::string &path) const {
    return Process.ReadLog().find("\"GET " + path) != std::string::npos;
  }
  // Every payload file in folder with its SHA-1 and no ".partial" left.
  bool Verified(const std::string &folder, std::string *problems = nullptr) {
    int status = 0;
    std::string out = RunCommand("/usr/bin/python3 " + RepoRoot() + "/tools/demo_swarm.py verify " + Process.Folder +
                                     "/swarm '" + folder + "' 2>&1",
                                 &status);
    if (problems != nullptr) *problems = out;
    return status == 0;
  }
  // The bytes the seed has sent over every connection so far (-1 before its first report).
  long long Sent() {
    std::istringstream fields(LastReport());
    std::string time;
    long long sent = -1;
    fields >> time >> sent;
    return sent;
  }
  // The connected peer's pieces as its handshake announced them (we send no Have to a seed);
  // false while none is connected.
  bool PeerProgress(double *progress) {
    std::istringstream fields(LastReport());
    std::string time, sent, peer;
    if (!(fields >> time >> sent >> peer)) return false;
    size_t equal = peer.find('=');
    *progress = equal == std::string::npos ? 0 : atof(peer.c_str() + equal + 1);
    return true;
  }
  std::string LastReport() {
    std::ifstream in(Process.Folder + "/swarm/peers.log");
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    return last;
  }
  void Signal(int number) { kill(Process.Pid, number); }
  PeerProcess Process;
  std::map<std::string, std::string> Values;
};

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
                           "KORVANE_SCREENSHOT_DIR"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char *name : names) {
      const char *value = getenv(name);
      saved.emplace_back(name, value != nullptr ? std::string("=") + value : std::string());
    }
    setenv("KORVANE_SKIN_DIR", Skin.c_str(), 1);
    setenv("TMPDIR", Temp.c_str(), 1);
    setenv("KORVANE_REGISTRY_DIR", (Temp + "/registry").c_str(), 1);
    setenv("KORVANE_UI", "script", 1);
    setenv("KORVANE_UI_ANSWERS", answers.c_str(), 1);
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
  std::vector<std::unique_ptr<PeerProcess>> Runs;
};

// A private X server for the window runs, with xdotool and ImageMagick beside it.
struct VirtualScreen {
  bool Start() {
    for (int number = 90 + getpid() % 500;; number++) {
      if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
        Display = ":" + std::to_string(number);
        break;
      }
    }
    std::string display = Display;
    return Process.Start("xvfb", {"/usr/bin/Xvfb", Display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                         [display] {
                           int status = 1;
                           RunCommand("DISPLAY=" + display + " xdotool getdisplaygeometry >/dev/null 2>&1", &status);
                           return status == 0;
                         },
                         10000);
  }
  // The program's main window: by its process, by its title, else the visible top-level window
  // of the main dialog's size (the server is the test's own).
  std::string Window(pid_t pid) {
    std::string id;
    auto first = [](std::string list) {
      size_t end = list.find('\n');
      return end == std::string::npos ? list : list.substr(0, end);
    };
    std::string x = "DISPLAY=" + Display + " xdotool ";
    WaitFor(
        [&] {
          id = first(RunCommand(x + "search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
          if (id.empty()) id = first(RunCommand(x + "search --onlyvisible --name 'Korvane Orvo' 2>/dev/null"));
          if (id.empty()) {
            std::stringstream all(RunCommand(x + "search --onlyvisible --maxdepth 1 --name '' 2>/dev/null"));
            for (std::string candidate; std::getline(all, candidate);) {
              if (RunCommand(x + "getwindowgeometry " + candidate).find("480x344") != std::string::npos) {
                id = candidate;
                break;
              }
            }
          }
          return !id.empty();
        },
        20000, 200);
    return id;
  }
  void Click(const std::string &window, int x, int y) {
    RunCommand("DISPLAY=" + Display + " xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
               std::to_string(y) + " click 1");
  }
  bool Shot(const std::string &window, const std::string &path) {
    int status = 1;
    RunCommand("DISPLAY=" + Display + " /usr/bin/import -window " + window + " '" + path + "' 2>&1", &status);
    return status == 0;
  }
  PeerProcess Process;
  std::string Display;
};

// A small golden: the screenshot's region at (x, y) equals tests/fixtures/client/NAME.png pixel
// for pixel. A region that differs is kept beside the screenshot as NAME-seen.png.
void ExpectRegionIs(const std::string &shot, int x, int y, const std::string &name) {
  std::string golden = RepoRoot() + "/tests/fixtures/client/" + name + ".png";
  std::string size = RunCommand("/usr/bin/identify -format '%wx%h' '" + golden + "'");
  std::string seen = fs::path(shot).parent_path().string() + "/" + name + "-seen.png";
  RunCommand("/usr/bin/convert '" + shot + "' -crop " + size + "+" + std::to_string(x) + "+" + std::to_string(y) +
             " +repage -strip '" + seen + "'");
  std::string difference = RunCommand("/usr/bin/compare -metric AE '" + seen + "' '" + golden + "' null: 2>&1");
  EXPECT_EQ("0", difference) << name << " differs from what the window shows at " << x << "," << y << " (see "
                             << seen << ")";
  if (difference == "0") fs::remove(seen);
}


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
    // Time for any change still queued to run its scripts.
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

    // Pause: once requests in flight have drained and the cache is written, the seed sends
    // nothing more and the files stop growing; then they stay so.
    screen.Click(window, kSlotX, kSlotY);
    long long paused = -1, onDisk = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
          long long sent = swarm.Sent(), disk = DiskBytes(downloads);
          bool settled = sent == paused && disk == onDisk;
          paused = sent;
          onDisk = disk;
          return settled;
        },
        kRetryMs, 2000))
        << "the transfer never settled after the pause";
    screen.Shot(window, Artefacts + "/03-paused.png");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long long later = swarm.Sent();
    EXPECT_EQ(paused, later) << "bytes kept coming while paused";
    EXPECT_EQ(onDisk, DiskBytes(downloads)) << "the files grew while paused";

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
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string shot = Artefacts + "/failure.png";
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

}  // namespace

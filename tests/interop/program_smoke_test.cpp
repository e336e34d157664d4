// korvane-orvo end to end, headless: a skin folder whose "Torrent" names a metainfo file that
// nginx serves on loopback, a python3-libtorrent seed found through a real opentracker, and the
// program run as a user would run it. It checks, then downloads, completes with the payload's
// bytes and no ".partial" left, refuses a second instance, and ends with exit code 0 when asked
// to close. A skin that is not well-formed ends it at once with a non-zero exit code.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CLIENT/winmain.h"
#include "tests/BASE/engine_fixture.h"
#include "tests/interop/peer_fixture.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

const char kSeedScript[] = R"(import libtorrent as lt, sys, time
torrent, folder, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = lt.session({'listen_interfaces': '127.0.0.1:%d' % port, 'enable_dht': False, 'enable_lsd': False,
                'enable_upnp': False, 'enable_natpmp': False, 'allow_multiple_connections_per_ip': True})
s.add_torrent({'ti': lt.torrent_info(torrent), 'save_path': folder, 'flags': lt.torrent_flags.seed_mode})
print('seeding', flush=True)
while True:
    time.sleep(0.5)
)";

const char kMakeTorrent[] = R"(import libtorrent as lt, sys
fs = lt.file_storage()
lt.add_files(fs, sys.argv[1] + '/' + sys.argv[2])
t = lt.create_torrent(fs, 32768, flags=lt.create_torrent.v1_only)
t.add_tracker(sys.argv[3])
lt.set_piece_hashes(t, sys.argv[1])
open(sys.argv[4], 'wb').write(lt.bencode(t.generate()))
print(lt.torrent_info(sys.argv[4]).info_hash())
)";

bool WaitForLog(PeerProcess &process, const std::string &text, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 100) {
    if (process.ReadLog().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(ProgramSmoke, DownloadsTheSkinsTorrentFromARealSwarm) {
  std::string program = Test_BuildPath("korvane-orvo");
  FAIL_WITHOUT(access(program.c_str(), X_OK) == 0, "the program " + program);
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/opentracker"), "opentracker");
  FAIL_WITHOUT(Peer_HaveProgram("nginx"), "nginx (nginx-light)");
  int status = 0;
  RunCommand("/usr/bin/python3 -c 'import libtorrent' 2>&1", &status);
  FAIL_WITHOUT(status == 0, "python3-libtorrent");

  TempFolder folder;
  chmod(folder.Path.c_str(), 0755);  // the tracker reads its whitelist as "nobody", nginx as its user
  const std::vector<engine_test::PayloadFile> files = {
      {"a.bin", engine_test::Bytes(700001, 1)}, {"sub/b.bin", engine_test::Bytes(65536 + 77, 2)}, {"c.txt", "tiny"}};
  for (const auto &file : files) engine_test::WriteFile(folder.File("seed/orvo-sample/" + file.Path), file.Data);
  engine_test::WriteFile(folder.File("seed.py"), kSeedScript);
  engine_test::WriteFile(folder.File("make.py"), kMakeTorrent);

  int trackerPort = Peer_FreePort();
  std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  RunCommand("mkdir -p '" + folder.File("web") + "' && chmod 755 '" + folder.File("web") + "'");
  std::string hash = RunCommand("/usr/bin/python3 '" + folder.File("make.py") + "' '" + folder.File("seed") +
                                    "' orvo-sample '" + announce + "' '" + folder.File("web/sample.torrent") + "'",
                                &status);
  ASSERT_EQ(status, 0) << hash;
  hash.resize(40);
  chmod(folder.File("web/sample.torrent").c_str(), 0644);

  // The tracker knows only whitelisted torrents.
  std::string root = folder.File("tracker");
  RunCommand("mkdir -p '" + root + "' && chmod 755 '" + root + "'");
  engine_test::WriteFile(root + "/whitelist.txt", hash + "\n");
  chmod((root + "/whitelist.txt").c_str(), 0644);
  engine_test::WriteFile(root + "/opentracker.conf", "listen.tcp_udp 127.0.0.1:" + std::to_string(trackerPort) +
                                                         "\ntracker.rootdir " + root +
                                                         "\ntracker.user nobody\naccess.whitelist /whitelist.txt\n");
  PeerProcess tracker;
  ASSERT_TRUE(tracker.Start("opentracker", {"/usr/bin/opentracker", "-f", root + "/opentracker.conf"},
                            [&] { return Peer_WaitForPort(trackerPort, 50); }, 10000))
      << tracker.ReadLog();
  int seedPort = Peer_FreePort();
  PeerProcess seed;
  ASSERT_TRUE(seed.Start("seed",
                         {"/usr/bin/python3", folder.File("seed.py"), folder.File("web/sample.torrent"),
                          folder.File("seed"), std::to_string(seedPort)},
                         [&] { return Peer_WaitForPort(seedPort, 50); }, 15000))
      << seed.ReadLog();
  NginxPeer web;
  ASSERT_TRUE(web.Start(folder.File("web"), ""));

  // The default skin with an override document first: the first definition of a setting wins.
  std::string skin = folder.File("skin");
  fs::copy(Test_SourcePath("skins/default"), skin, fs::copy_options::recursive);
  engine_test::WriteFile(skin + "/override.xml",
                         "<?xml version=\"1.0\"?>\n<Application><User><Torrent>" + web.Url("/sample.torrent") +
                             "</Torrent><PromptOnExit>FALSE</PromptOnExit></User></Application>\n");
  engine_test::WriteFile(skin + "/main.lst", "override.xml\n" + engine_test::ReadFile(skin + "/main.lst"));

  std::string home = folder.File("home");
  RunCommand("mkdir -p '" + home + "' && chmod 700 '" + home + "'");
  setenv("KORVANE_SKIN_DIR", skin.c_str(), 1);
  setenv("KORVANE_REGISTRY_DIR", (home + "/registry").c_str(), 1);
  setenv("TMPDIR", home.c_str(), 1);
  setenv("KORVANE_WM", "headless", 1);
  std::string output = folder.File("downloads");
  PeerProcess client;
  ASSERT_TRUE(client.Start("korvane-orvo", {program, "-SavePath", output, "-window"}, [] { return true; }, 1000));
  unsetenv("KORVANE_SKIN_DIR");
  unsetenv("TMPDIR");

  EXPECT_TRUE(WaitForLog(client, "State Scanning", 30000)) << client.ReadLog();
  bool completed = WaitForLog(client, "State Completed", 120000);
  std::string log = client.ReadLog();
  ASSERT_TRUE(completed) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  EXPECT_NE(log.find("State Downloading"), std::string::npos);
  EXPECT_NE(log.find("Save path [" + output + "/orvo-sample/]"), std::string::npos) << "a folder of its own name";

  // A second start of the same skin gives its notice and ends at once with exit code 0.
  setenv("KORVANE_SKIN_DIR", skin.c_str(), 1);
  setenv("TMPDIR", home.c_str(), 1);
  PeerProcess second;
  ASSERT_TRUE(second.Start("second", {program, "-SavePath", output, "-window"}, [] { return true; }, 1000));
  unsetenv("KORVANE_SKIN_DIR");
  unsetenv("TMPDIR");
  int secondCode = -2;
  ASSERT_TRUE(second.Wait(30000, &secondCode)) << second.ReadLog();
  EXPECT_EQ(secondCode, 0);
  EXPECT_NE(second.ReadLog().find("Only a single instance of this application can run"), std::string::npos)
      << second.ReadLog();

  kill(client.Pid, SIGTERM);  // the skin's close, without a prompt once complete
  int code = -2;
  ASSERT_TRUE(client.Wait(60000, &code)) << client.ReadLog();
  EXPECT_EQ(code, 0);
  EXPECT_NE(client.ReadLog().find("Successful Exit..."), std::string::npos);

  for (const auto &file : files) {
    EXPECT_EQ(engine_test::ReadFile(output + "/orvo-sample/" + file.Path), file.Data) << file.Path;
  }
  for (const auto &entry : fs::recursive_directory_iterator(output)) {
    EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
  }
}

// A skin whose document is cut off in the middle of a tag: the program names the document and
// its line, as the packer does, and ends with a non-zero exit code instead of starting without it.
TEST(ProgramSmoke, RefusesASkinDocumentThatIsNotWellFormed) {
  std::string program = Test_BuildPath("korvane-orvo");
  ASSERT_EQ(access(program.c_str(), X_OK), 0) << "the program is not built: " << program;
  TempFolder folder;
  engine_test::WriteFile(folder.File("skin/main.lst"), "settings.xml\ndialog.xml\n");
  engine_test::WriteFile(folder.File("skin/settings.xml"),
                         "<?xml version=\"1.0\"?>\n<Application><Option><UniqueName>Cut</UniqueName></Option></Application>\n");
  engine_test::WriteFile(folder.File("skin/dialog.xml"),
                         "<?xml version=\"1.0\"?>\n<Application>\n<Dialog>\n<Control Type=\"Dialog\" Name=\"Main\">\n</Con");
  std::string home = folder.File("home");
  RunCommand("mkdir -p '" + home + "' && chmod 700 '" + home + "'");
  setenv("KORVANE_SKIN_DIR", folder.File("skin").c_str(), 1);
  setenv("KORVANE_REGISTRY_DIR", (home + "/registry").c_str(), 1);
  setenv("TMPDIR", home.c_str(), 1);
  setenv("KORVANE_WM", "headless", 1);
  PeerProcess client;
  const bool started = client.Start("korvane-orvo", {program, "-window"}, [] { return true; }, 1000);
  unsetenv("KORVANE_SKIN_DIR");
  unsetenv("TMPDIR");
  ASSERT_TRUE(started);
  int code = 0;
  ASSERT_TRUE(client.Wait(30000, &code)) << client.ReadLog();
  // Its own exit code, not a crash's nor a fatal report's (which also ends with 1, after "ABORT: ").
  EXPECT_EQ(code, kWinMainSkinFailed);
  EXPECT_NE(client.ReadLog().find("dialog.xml:5: malformed end tag"), std::string::npos) << client.ReadLog();
  EXPECT_EQ(client.ReadLog().find("ABORT: "), std::string::npos) << client.ReadLog();
}

}  // namespace

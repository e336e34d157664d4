// Linux only: the private resume folder and resume files as the Linux side checks them (a
// planted symbolic link, a folder open to others), and a started shell script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>

#include "tests/CLIENT/skindl_fixture.h"

TEST_F(Controller, ResumeFilesOnlyInAPrivateFolderOfOurOwn) {
  std::string saved = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "";
  setenv("TMPDIR", Folder.Path.c_str(), 1);
  std::string temp = Folder.Path + "/KorvaneOrvo-" + std::to_string(getuid());
  mkdir(temp.c_str(), 0700);
  std::string cache = temp + "/KorvaneCache";
  KickstartStruct *kick = nullptr;
  Manager_GetKickstart(Manager, &kick);
  uint32_t enabled = 0;

  // A link planted where the folder should be, or a folder open to others, is refused.
  ASSERT_EQ(symlink(Folder.Path.c_str(), cache.c_str()), 0);
  EXPECT_EQ(SkinDownload_EnableResumeFiles(Manager), 0);
  unlink(cache.c_str());
  mkdir(cache.c_str(), 0777);
  chmod(cache.c_str(), 0777);
  EXPECT_EQ(SkinDownload_EnableResumeFiles(Manager), 0);
  Kickstart_IsEnabled(kick, &enabled);
  EXPECT_EQ(enabled, 0u);
  chmod(cache.c_str(), 0700);
  EXPECT_EQ(SkinDownload_EnableResumeFiles(Manager), 1) << Log.Text;
  Kickstart_IsEnabled(kick, &enabled);
  EXPECT_EQ(enabled, 1u);

  // A resume file that is a link (to anything) is not ours to trust.
  BaseStruct *base = OpenDownload(OneFileTorrent(), Folder.Path + "/out/");
  char name[320] = {};
  Kickstart_GetFileName(kick, base, name, sizeof(name));
  EXPECT_EQ(SkinDownload_CheckResumeFile(Manager, base), 1) << "no file yet";
  engine_test::WriteFile(Folder.File("planted.kick"), "<Application/>");
  ASSERT_EQ(symlink(Folder.File("planted.kick").c_str(), name), 0);
  EXPECT_EQ(SkinDownload_CheckResumeFile(Manager, base), 0);
  Kickstart_IsEnabled(kick, &enabled);
  EXPECT_EQ(enabled, 0u);
  EXPECT_TRUE(Log.Contains("Resume file refused")) << Log.Text;
  if (saved.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved.c_str(), 1);
  }
}

TEST_F(OpenStep, OnlyAResumeFileOfOurOwnSuggestsTheFolder) {
  Options.PromptForOutput = 1;
  std::string cache = Folder.Path + "/cache/";
  mkdir(cache.c_str(), 0700);
  KickstartStruct *kick = nullptr;
  Manager_GetKickstart(Manager, &kick);
  Kickstart_SetPath(kick, cache.c_str());
  Kickstart_SetEnabled(kick, 1);
  Kickstart_SetFlags(kick, kKickstartPerDownload);
  ASSERT_EQ(Open("many.torrent", ""), 1) << Log.Text;
  BaseStruct *base = nullptr;
  Manager_GetMemberBase(Manager, Members[0], &base);
  char name[320] = {};
  Kickstart_GetFileName(kick, base, name, sizeof(name));
  std::string earlier = Folder.Path + "/earlier/";
  engine_test::WriteFile(name, "<Base><OutputPath>" + earlier + "</OutputPath></Base>");
  Manager_RemoveMember(Manager, Members[0]);
  Manager_ReleaseMember(Manager, &Members[0]);
  Members.clear();

  // Our own file brings the folder of the earlier run back.
  String_Format(Options.SaveFolder, sizeof(Options.SaveFolder), "%s/other/", Folder.Path.c_str());
  ASSERT_EQ(Open("many.torrent", ""), 1) << Log.Text;
  EXPECT_EQ(OutputOf(0), earlier);
  Manager_RemoveMember(Manager, Members[0]);
  Manager_ReleaseMember(Manager, &Members[0]);
  Members.clear();

  // The same file behind a link is not ours to trust.
  String_Format(Options.SaveFolder, sizeof(Options.SaveFolder), "%s/other/", Folder.Path.c_str());
  ASSERT_EQ(rename(name, Folder.File("planted.kick").c_str()), 0);
  ASSERT_EQ(symlink(Folder.File("planted.kick").c_str(), name), 0);
  ASSERT_EQ(Open("many.torrent", ""), 1) << Log.Text;
  EXPECT_EQ(OutputOf(0), Folder.Path + "/other/many/");
  EXPECT_TRUE(Log.Contains("Resume file refused")) << Log.Text;
}

TEST_F(Controller, StartedProgramsGetTheirParametersAsArgumentsAndAreWatched) {
  unsetenv("KORVANE_SHELL_EXECUTE");
  std::string script = Folder.File("tool.sh"), work = Folder.File("work"), out = Folder.File("args.txt");
  engine_test::WriteFile(script, "#!/bin/sh\nprintf '%s|%s|%s' \"$PWD\" \"$1\" \"$2\" > " + out + "\nsleep 0.3\n");
  chmod(script.c_str(), 0755);
  RunCommand("mkdir -p '" + work + "'");
  EXPECT_EQ(Eval("<SetVar><String>p</String><ShellExecute><String>" + script +
                 "</String><String>one \"two; $(words)\"</String><String>" + work + "</String></ShellExecute></SetVar>"),
            "handle")
      << Log.Text;
  EXPECT_EQ(Eval("<IsProcessOpen><GetVar><String>p</String></GetVar></IsProcessOpen>"), "true");
  for (int i = 0; i < 100 && Eval("<IsProcessOpen><GetVar><String>p</String></GetVar></IsProcessOpen>") == "true"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Eval("<IsProcessOpen><GetVar><String>p</String></GetVar></IsProcessOpen>"), "false") << "reaped once ended";
  EXPECT_EQ(engine_test::ReadFile(out), work + "|one|two; $(words)") << "no shell read the parameters";
}

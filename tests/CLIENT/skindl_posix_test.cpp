// Linux only: the private resume folder and resume files as the Linux side checks them (a
// planted symbolic link, a folder open to others), started shell scripts and the links that lead
// to them, and a user without a home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

// The download's own files start only once it is complete, however the path names them: the
// rule compares resolved real paths, so neither ".." nor a link from outside slips past it.
TEST_F(Controller, DownloadedFilesStartOnlyOnceCompleteHoweverTheyAreNamed) {
  std::string output = Folder.Path + "/out/";
  OpenDownload(OneFileTorrent(), output);
  engine_test::WriteFile(output + "tool.bin", "#!/bin/sh\nexit 0\n");
  chmod((output + "tool.bin").c_str(), 0755);
  std::string elsewhere = Folder.File("elsewhere");
  RunCommand("mkdir -p '" + elsewhere + "/sub'");
  ASSERT_EQ(symlink((output + "tool.bin").c_str(), (elsewhere + "/link.bin").c_str()), 0);
  ASSERT_EQ(symlink(output.c_str(), (elsewhere + "/dir").c_str()), 0);
  engine_test::WriteFile(elsewhere + "/other.bin", "#!/bin/sh\nexit 0\n");
  chmod((elsewhere + "/other.bin").c_str(), 0755);
  // A sibling that merely starts with the folder's name is not inside it.
  RunCommand("mkdir -p '" + Folder.Path + "/out2'");
  engine_test::WriteFile(Folder.Path + "/out2/x.bin", "#!/bin/sh\nexit 0\n");
  chmod((Folder.Path + "/out2/x.bin").c_str(), 0755);
  struct Case {
    std::string Path;
    bool Download;  // names a file of the download
  } cases[] = {
      {"{OutputPath}{OutputFilename}", true},
      {elsewhere + "/sub/../../out/tool.bin", true},
      {elsewhere + "/link.bin", true},
      {elsewhere + "/dir/tool.bin", true},
      {output + "not-yet.bin", true},
      {elsewhere + "/../out/./missing.bin", true},
      {elsewhere + "/other.bin", false},
      {Folder.Path + "/out2/x.bin", false},
  };
  auto run = [&](const std::string &path, const char *command) {
    return command[0] == 'S' ? Eval("<ShellExecute><String>" + path + "</String><String></String><String></String></ShellExecute>")
                             : Eval("<ShellOpen><String>" + path + "</String></ShellOpen>");
  };
  for (const char *command : {"ShellExecute", "ShellOpen"}) {
    SkinDownload_SetState(C, kSkinStateDownloading);
    for (const Case &c : cases) {
      Log.Clear();
      std::string result = run(c.Path, command);
      EXPECT_EQ(Log.Contains("Refusing to start ["), c.Download) << command << " " << c.Path << "\n" << Log.Text;
      if (!c.Download) {
        EXPECT_TRUE(result == "handle" || result == "33") << command << " " << c.Path << ": " << result;
      }
    }
    SkinDownload_SetState(C, kSkinStateCompleted);
    for (const Case &c : cases) {
      Log.Clear();
      run(c.Path, command);
      EXPECT_FALSE(Log.Contains("Refusing to start [")) << command << " " << c.Path << "\n" << Log.Text;
    }
  }
  // What starts is the file itself, not the link to it; still no shell.
  Log.Clear();
  EXPECT_EQ(run(elsewhere + "/link.bin", "ShellExecute"), "handle");
  EXPECT_TRUE(Log.Contains("ShellExecute [" + output + "tool.bin] logged")) << Log.Text;
  EXPECT_EQ(run("{OutputPath}{OutputFilename}", "ShellExecute"), "handle");
  EXPECT_TRUE(Log.Contains("Execute process [" + output + "tool.bin  (1)]")) << Log.Text;
  EXPECT_EQ(Eval("<IsProcessOpen><ShellExecute><String>" + output +
                 "tool.bin</String><String></String><String></String></ShellExecute></IsProcessOpen>"),
            "false")
      << "in log mode nothing runs";
  // A document (the opener starts it) without parameters gets no empty argument, which it would refuse.
  engine_test::WriteFile(output + "readme.txt", "read me");
  EXPECT_EQ(run(output + "readme.txt", "ShellExecute"), "handle") << Log.Text;
}

// A suggestion that is not an absolute folder once expanded gives the user's documents folder (the
// home folder without one); without either the start fails and says why.
TEST_F(Controller, ASuggestedFolderThatIsNotAbsoluteFallsBackToDocuments) {
  C->FakeDownload = 1;  // the start step then starts no worker
  XMLNodeStruct *user = nullptr;
  ASSERT_EQ(Xml_FindPath(C->Skin->Document, "xml.Application.User", &user), 1);
  XMLNodeStruct *node = nullptr;
  ASSERT_EQ(Xml_AddChild(C->Skin->Document, user, nullptr, &node, "PromptForOutput"), 1);
  Xml_SetValue(C->Skin->Document, node, "TRUE");
  ASSERT_EQ(Xml_AddChild(C->Skin->Document, user, nullptr, &node, "SuggestedOutputPath"), 1);
  std::string saved = getenv("HOME") != nullptr ? getenv("HOME") : "";
  setenv("HOME", Folder.Path.c_str(), 1);
  for (const char *suggestion : {"Downloads/{SpeedDown}", ""}) {
    Xml_SetValue(C->Skin->Document, node, suggestion);
    ASSERT_EQ(SkinDownload_Start(C), 1) << suggestion << "\n" << Log.Text;
    EXPECT_EQ(C->Transfer->Options->SaveFolder, Folder.Path + "/") << suggestion;
    SkinDownload_SetState(C, kSkinStateInitializing);
  }
  Xml_SetValue(C->Skin->Document, node, "{UserDocuments}");
  EXPECT_EXIT(
      {
        // Nobody's home: no HOME and a user the password database does not know.
        unsetenv("HOME");
        if (setresuid(54321, 54321, 54321) != 0) _exit(3);
        int started = SkinDownload_Start(C);
        int32_t state = 0;
        SkinDownload_GetState(C, &state);
        fprintf(stderr, "%s\n", Log.Text.c_str());
        _exit(started == 0 && state == kSkinStateFailure ? 0 : 2);
      },
      testing::ExitedWithCode(0), "No folder for the download: SuggestedOutputPath \\[\\{UserDocuments\\}\\]");
  if (saved.empty()) {
    unsetenv("HOME");
  } else {
    setenv("HOME", saved.c_str(), 1);
  }
}

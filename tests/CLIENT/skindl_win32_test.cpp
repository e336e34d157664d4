// Windows only: a program started through the shell gets its parameters as its arguments and
// is watched until it ends. The program is a command script, which the shell hands to cmd.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/CLIENT/skindl_fixture.h"

TEST_F(Controller, StartedProgramsGetTheirParametersAsArgumentsAndAreWatched) {
  unsetenv("KORVANE_SHELL_EXECUTE");
  std::string script = Folder.File("tool.cmd"), work = Folder.File("work"), out = Folder.File("args.txt");
  engine_test::WriteFile(script, "@echo off\r\necho %CD%^|%~1^|%~2>\"" + out +
                                     "\"\r\nping -n 2 127.0.0.1 > nul\r\n");
  std::filesystem::create_directories(work);
  EXPECT_EQ(Eval("<SetVar><String>p</String><ShellExecute><String>" + script +
                 "</String><String>one \"two; $(words)\"</String><String>" + work + "</String></ShellExecute></SetVar>"),
            "handle")
      << Log.Text;
  EXPECT_EQ(Eval("<IsProcessOpen><GetVar><String>p</String></GetVar></IsProcessOpen>"), "true");
  for (int i = 0; i < 200 && Eval("<IsProcessOpen><GetVar><String>p</String></GetVar></IsProcessOpen>") == "true"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Eval("<IsProcessOpen><GetVar><String>p</String></GetVar></IsProcessOpen>"), "false") << "seen to end";
  // The folder as cmd names it, then the two arguments as given.
  std::string line = engine_test::ReadFile(out);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  EXPECT_NE(line.find("\\work|one|two; $(words)"), std::string::npos) << line;
}

// The script interpreter and its built-in commands as a table of scripts with their results and
// log lines, then the behaviours a table cannot show: variables across scripts, "This", script
// timers on the virtual clock, nested loops, and the limits that stop hostile scripts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "skin/mstring.h"
#include "skin_fixture.h"

namespace {

using skintest::SkinFixture;

// "Type:value" for comparison.
std::string Render(PropertyStruct *p) {
  // The type goes in front of the value, so an Int32 of 1 and a Boolean of 1 do not compare equal.
  // Tests thereby check the result type of a command as well as its value.
  switch (p->Type) {
    case PROPERTY_TYPEBOOLEAN: return "Boolean:" + std::to_string(p->Value.Boolean);
    case PROPERTY_TYPEUINT32: return "UInt32:" + std::to_string(p->Value.UInt32);
    case PROPERTY_TYPEUINT64: return "UInt64:" + std::to_string(p->Value.UInt64);
    case PROPERTY_TYPEINT32: return "Int32:" + std::to_string(p->Value.Int32);
    case PROPERTY_TYPEINT64: return "Int64:" + std::to_string(p->Value.Int64);
    // std::to_string always prints six decimals, which is why 1.25 is expected as 1.250000.
    case PROPERTY_TYPEFLOAT64: return "Float64:" + std::to_string(p->Value.Float64);
    case PROPERTY_TYPESTRING: return std::string("String:") + p->Value.String;
    case PROPERTY_TYPECONTROL:
      // A null control is a valid result and has no name to read, so it is tested for first.
      return std::string("Control:") + (p->Value.Control == nullptr ? "null" : p->Value.Control->Name);
    // The value of a handle is not predictable between runs, so only null or set is shown.
    case PROPERTY_TYPEHANDLE: return p->Value.Handle == nullptr ? "Handle:null" : "Handle:set";
    default: return "Type:" + std::to_string(p->Type);
  }
}

// Adds a one-call evaluation on top of the skin fixture. Calls within one test use the same
// interpreter, so variables set by one Eval can be read by the next.
struct Script : SkinFixture {
  // Runs the command; the rendered result, or "failed".
  std::string Eval(const std::string &xml) {
    PropertyStruct *result = nullptr;
    Property_Create(&result);
    // The result is rendered only when the command succeeded, since after a failure its content
    // means nothing to the test. Rendering copies the text into a string, so the property can be
    // destroyed before returning.
    int done = Run(xml, result);
    std::string text = done ? Render(result) : "failed";
    Property_Destroy(&result);
    return text;
  }
};

struct ScriptCase {
  const char *xml;
  // The Render form of the result. The word "failed" also makes the table test demand that
  // something was logged.
  const char *result;
  // Some of these lines contain the numeric property types: a Boolean appears as 0, a UInt32 as 3
  // and an Int32 as 7. Renumbering the types breaks those rows. The parameter index in the same
  // messages counts from 0.
  const char *log;  // a line the run must print, or null
};

// Shorthands for the table.
#define I32(v) "<Int32>" #v "</Int32>"
// The # turns the argument into text, so C++ never evaluates the number. That is how 2147483648
// can be handed to the Int32 parser to be refused, and how the lowest Int64 can be written without
// a compiler warning.
#define U32(v) "<UInt32>" #v "</UInt32>"
#define I64(v) "<Int64>" #v "</Int64>"
#define U64(v) "<UInt64>" #v "</UInt64>"
// Unlike the number macros, this one takes a string literal and joins it with its neighbours.
// Entities such as &#32; reach the XML parser unchanged, and an empty text can be written as "".
#define STR(v) "<String>" v "</String>"

// Arithmetic rows sit at the edges: the largest UInt64 plus 2 wraps to 1, and -7 / 2 truncates
// towards zero to -3. The text given to Float64ToString acts as the width and precision part of a
// printf format: "6.1" pads 2 to "   2.0" and "07.1" pads 2.5 with zeros to seven characters. A
// lone "." turns 2.5 into 3, whereas glibc's printf rounds halves to even and would give 2. Texts
// with conversion letters or a second dot must fail.
const ScriptCase kScriptCases[] = {
    // constants and typed parameters
    {I32(-7), "Int32:-7", nullptr},
    {"<int32>0x10</int32>", "Int32:16", nullptr},  // names in any case
    {I32(2147483648), "failed", "Invalid property value (2147483648).\n"},
    {"<Int32 a=\"1\">1</Int32>", "failed", "Unexpected attributes\n"},
    {"<Int32><True/></Int32>", "failed", "Unexpected child nodes\n"},
    {STR("&#32;a&amp;b"), "String: a&b", nullptr},
    {"<Float64>1.25</Float64>", "Float64:1.250000", nullptr},
    {"<Null/>", "Control:null", nullptr},
    {"<NullHandle/>", "Handle:null", nullptr},
    {"<True><False/></True>", "failed", "Unexpected child nodes\n"},
    {"<Frobnicate/>", "failed", "Script command (Frobnicate) unknown. Script execution stopped.\n"},
    // blocks and flow
    {"<Block/>", "Boolean:0", nullptr},
    {"<Block>" I32(1) STR("x") "</Block>", "String:x", nullptr},
    {"<If><False/>" I32(1) "</If>", "Boolean:0", nullptr},
    {"<If><True/>" I32(1) I32(2) "</If>", "Int32:1", nullptr},
    {"<If><False/>" I32(1) I32(2) "</If>", "Int32:2", nullptr},
    {"<If>" I32(1) I32(1) "</If>", "failed", "Invalid condition type\n"},
    {"<If><True/>" I32(1) I32(2) "<Frobnicate/></If>", "failed", "Unexpected child nodes)\n"},
    {"<If><True/></If>", "failed", "Unexpected end of block\n"},
    {"<While><False/><Frobnicate/></While>", "Boolean:0", nullptr},
    {"<While><False/>" I32(1) I32(2) "</While>", "failed", "Unexpected child nodes)\n"},
    {"<Not><False/></Not>", "Boolean:1", nullptr},
    {"<Not>" I32(1) "</Not>", "failed", "Required parameter (0) ) is expected to be (0) while it is (7)\n"},
    {"<IsNull><Null/></IsNull>", "Boolean:1", nullptr},
    {"<IsNotNullHandle><NullHandle/></IsNotNullHandle>", "Boolean:0", nullptr},
    // parameter counts
    {"<AddInt32/>", "failed", "Missing required child node\n"},
    {"<AddInt32>" I32(1) "</AddInt32>", "failed", "Missing required child node\n"},
    {"<AddInt32>" I32(1) I32(2) "<Extra/></AddInt32>", "failed", "Unexpected child node (Extra)\n"},
    {"<AddInt32>" I32(1) U32(2) "</AddInt32>", "failed", "Required parameter (1) ) is expected to be (7) while it is (3)\n"},
    // arithmetic wraps; division refuses 0 and keeps INT_MIN / -1 in range
    {"<AddInt32>" I32(2147483647) I32(1) "</AddInt32>", "Int32:-2147483648", nullptr},
    {"<SubtractUInt32>" U32(0) U32(1) "</SubtractUInt32>", "UInt32:4294967295", nullptr},
    {"<DivideInt32>" I32(-7) I32(2) "</DivideInt32>", "Int32:-3", nullptr},
    {"<DivideInt32>" I32(-2147483648) I32(-1) "</DivideInt32>", "Int32:-2147483648", nullptr},
    {"<DivideInt64>" I64(-9223372036854775808) I64(-1) "</DivideInt64>", "Int64:-9223372036854775808", nullptr},
    {"<DivideInt32>" I32(5) I32(0) "</DivideInt32>", "failed", "Division by zero\n"},
    {"<DivideUInt64>" U64(5) U64(0) "</DivideUInt64>", "failed", "Division by zero\n"},
    {"<DivideUInt32>" U32(4294967295) U32(2) "</DivideUInt32>", "UInt32:2147483647", nullptr},
    {"<AddUInt64>" U64(18446744073709551615) U64(2) "</AddUInt64>", "UInt64:1", nullptr},
    {"<SubtractInt64>" I64(-9223372036854775808) I64(1) "</SubtractInt64>", "Int64:9223372036854775807", nullptr},
    {"<GreaterThenInt64>" I64(-1) I64(0) "</GreaterThenInt64>", "Boolean:0", nullptr},
    {"<GreaterThenUInt64>" U64(0xFFFFFFFFFFFFFFFF) U64(0) "</GreaterThenUInt64>", "Boolean:1", nullptr},
    {"<GreaterThenInt32>" I32(3) I32(2) "</GreaterThenInt32>", "Boolean:1", nullptr},
    {"<GreaterThenUInt32>" U32(2) U32(3) "</GreaterThenUInt32>", "Boolean:0", nullptr},
    // texts
    {"<UInt32ToString>" U32(4294967295) "</UInt32ToString>", "String:4294967295", nullptr},
    {"<Int32ToString>" I32(-12) "</Int32ToString>", "String:-12", nullptr},
    {"<Int64ToString>" I64(-5000000000) "</Int64ToString>", "String:-5000000000", nullptr},
    {"<UInt64ToString>" U64(18446744073709551615) "</UInt64ToString>", "String:18446744073709551615", nullptr},
    {"<Float64ToString><Float64>1.5</Float64>" STR(".2") "</Float64ToString>", "String:1.50", nullptr},
    {"<Float64ToString><Float64>1.5</Float64>" STR("") "</Float64ToString>", "String:1.500000", nullptr},
    {"<Float64ToString><Float64>2</Float64>" STR("6.1") "</Float64ToString>", "String:   2.0", nullptr},
    {"<Float64ToString><Float64>2.5</Float64>" STR("07.1") "</Float64ToString>", "String:00002.5", nullptr},
    {"<Float64ToString><Float64>2.5</Float64>" STR(".") "</Float64ToString>", "String:3", nullptr},
    {"<Float64ToString><Float64>1.5</Float64>" STR("s") "</Float64ToString>", "failed", "Invalid precision (s)\n"},
    {"<Float64ToString><Float64>1.5</Float64>" STR("%d%s") "</Float64ToString>", "failed", nullptr},
    {"<Float64ToString><Float64>1.5</Float64>" STR("1.2.3") "</Float64ToString>", "failed", nullptr},
    {"<Concat>" STR("12") STR("&#32;ab") "</Concat>", "String:12 ab", nullptr},
    {"<StringEqual>" STR("AbC") STR("aBc") "</StringEqual>", "Boolean:1", nullptr},
    // variables
    {"<Block><SetVar>" STR("v") I32(4) "</SetVar><GetVar>" STR("V") "</GetVar></Block>", "Int32:4", nullptr},
    {"<GetVar>" STR("nothing") "</GetVar>", "failed", "Variable (nothing) not found\n"},
    {"<Block><SetVar>" STR("n") "<Null/></SetVar><IsNull><GetVar>" STR("n") "</GetVar></IsNull></Block>", "Boolean:1",
     nullptr},
    // a loop counting to five
    {"<Block><SetVar>" STR("i") I32(0) "</SetVar>"
     "<While><GreaterThenInt32>" I32(5) "<GetVar>" STR("i") "</GetVar></GreaterThenInt32>"
     "<SetVar>" STR("i") "<AddInt32><GetVar>" STR("i") "</GetVar>" I32(1) "</AddInt32></SetVar></While>"
     "<GetVar>" STR("i") "</GetVar></Block>",
     "Int32:5", nullptr},
    // controls
    {"<Control_GetName><Null/></Control_GetName>", "failed", "Required parameter (Control) is NULL\n"},
    {"<Skin_FindControl>" STR("Nobody") "</Skin_FindControl>", "Control:null", nullptr},
    {"<Skin_GetFirstControl/>", "Control:null", nullptr},
    {"<Skin_CreateControl>" STR("Nobody") "</Skin_CreateControl>", "Control:null", "Control (Nobody) not found\n"},
    {"<Control_Create>" STR("NoType") "<Null/></Control_Create>", "failed", "Control Type (NoType) not registered\n"},
    {"<Skin_EndLoop>" I32(1) "</Skin_EndLoop>", "failed", "not found\n"},
    {"<Skin_KillTimer>" I32(9) "</Skin_KillTimer>", "failed", "Timer (9) not found\n"},
    {"<Skin_SetTimer>" STR("T") "<Float64>0</Float64></Skin_SetTimer>", "failed", "Invalid timer interval (0.000000)"},
    {"<Skin_SetTimer>" STR("T") "<Float64>-1</Float64></Skin_SetTimer>", "failed", "Invalid timer interval"},
    {"<Control_MinimizeModal><Null/>" I32(0) "</Control_MinimizeModal>", "failed", "is NULL\n"},
    {"<Skin_RunScript>" STR("Missing") "<Null/></Skin_RunScript>", "failed", "Script (Missing) not found\n"},
};

// The rows run in order on one interpreter, so a variable set by one row is still there for the
// rows after it. A new row that needs a missing variable must use a name that no earlier row sets.
TEST_F(Script, TableOfScriptsAndTheirResults) {
  for (const ScriptCase &c : kScriptCases) {
    // Without this, a line printed by an earlier row could satisfy the check of a later one.
    Log.Clear();
    EXPECT_EQ(Eval(c.xml), c.result) << c.xml;
    if (c.log != nullptr) {
      EXPECT_TRUE(Log.Contains(c.log)) << c.xml << "\nlog:\n" << Log.Text;
    }
    // Applies also to failing rows that name no particular line, so a command that fails silently
    // is caught here.
    if (std::string(c.result) == "failed") {
      EXPECT_FALSE(Log.Text.empty()) << c.xml << ": a failure always says why";
    }
  }
}

TEST_F(Script, ShellOpenGoesThroughThePlatformAndLogMode) {
  // In log mode the request is only written to the log and counts as a success. The result 33
  // follows the ShellExecute convention, in which values above 32 mean success.
  setenv("KORVANE_SHELL_EXECUTE", "log", 1);
  std::string file = Folder.File("readme.txt");
  WriteFile("readme.txt", "x");
  EXPECT_EQ(Eval("<ShellOpen><String>" + file + "</String></ShellOpen>"), "Int32:33");
  EXPECT_TRUE(Log.Contains("ShellOpen [" + file + "] logged, not started\n"));
  // Has to be cleared before the next call, which is meant to take the ordinary path and find that
  // the file is missing.
  unsetenv("KORVANE_SHELL_EXECUTE");
  // A failure is the shell's result, not a failed command.
  EXPECT_EQ(Eval("<ShellOpen><String>" + Folder.File("missing") + "</String></ShellOpen>"), "Int32:2");
}

// The unknown command sits inside AddInt32, which sits inside Block, while the SetVar before it
// has already run. The failure therefore has to pass through two levels that each add a log line.
TEST_F(Script, FailuresPropagateOutwardAfterEarlierEffects) {
  EXPECT_EQ(Eval("<Block><SetVar>" STR("done") I32(1) "</SetVar><AddInt32><Frobnicate/>" I32(1) "</AddInt32></Block>"),
            "failed");
  // Each level prints its own line, innermost first; nothing is undone.
  size_t inner = Log.Text.find("Calling script command (AddInt32) failed");
  size_t outer = Log.Text.find("Calling script command (Block) failed");
  // Checks that both positions exist before comparing them, because npos is the largest value and
  // a missing outer line would otherwise pass as coming later.
  EXPECT_TRUE(inner != std::string::npos && outer != std::string::npos && inner < outer) << Log.Text;
  // The assignment made before the failure is still in place, so a script that fails halfway
  // leaves its earlier effects behind.
  EXPECT_EQ(Eval("<GetVar>" STR("done") "</GetVar>"), "Int32:1");
}

TEST_F(Script, RegisteringANameTwiceKeepsTheFirstHandler) {
  // The two handlers differ only in the number they return, which shows which of them is called.
  // They capture nothing, so they convert to the plain function pointer that registration takes.
  auto first = [](XMLScriptStruct *, XMLStruct *, XMLNodeStruct *, PropertyStruct *r) { return Property_SetInt32(r, 1); };
  auto second = [](XMLScriptStruct *, XMLStruct *, XMLNodeStruct *, PropertyStruct *r) { return Property_SetInt32(r, 2); };
  EXPECT_EQ(XMLScript_RegisterCommand(Skin->Script, "Mine", first), 1);
  // Names are compared without regard to case, so this collides with "Mine", and "setvar" below
  // collides with a built-in command. Both are refused with 0.
  EXPECT_EQ(XMLScript_RegisterCommand(Skin->Script, "MINE", second), 0);
  EXPECT_EQ(XMLScript_RegisterCommand(Skin->Script, "setvar", second), 0);
  // The result 1 comes from the first handler, and the lower-case tag shows that the lookup
  // ignores case too.
  EXPECT_EQ(Eval("<mine/>"), "Int32:1");
  // Refused registrations leave no entry behind. The number has to be raised whenever a built-in
  // command is added.
  EXPECT_EQ(Skin->Script->Commands->Nodes.Count, 69);  // the 68 built-ins and this one
}

// Two separate limits are involved: how deep commands may nest within one script, and how deep
// scripts may call one another. Either could otherwise use up the native stack.
TEST_F(Script, DeepNestingStopsTheScriptInsteadOfTheStack) {
  std::string xml;
  // A block returns the value of its last child, so the innermost 1 travels out through all 250
  // levels unchanged.
  for (int i = 0; i < 250; i++) xml += "<Block>";
  xml += I32(1);
  for (int i = 0; i < 250; i++) xml += "</Block>";
  EXPECT_EQ(Eval(xml), "Int32:1");  // deep but within the bound
  // Scripts that call themselves stop at the script nesting bound.
  ASSERT_EQ(LoadSkin("<Application><Scripts><Script Name=\"Self\"><Skin_RunScript>" STR("Self")
                     "<Null/></Skin_RunScript></Script></Scripts></Application>"),
            1);
  // The script does nothing but run itself, so only the nesting bound can end it. The refusal
  // comes at level 65, and the failure then travels back through all the outer levels.
  EXPECT_EQ(Skin_RunScript(Skin, nullptr, "Self"), 0);
  EXPECT_TRUE(Log.Contains("Script (Self) nested too deeply (65)\n"));
  // Both counters must return to zero on the failing path as well. If a level were left counted,
  // later scripts would start closer to the limit and finally be refused without nesting at all.
  EXPECT_EQ(Skin->ScriptDepth, 0);
  EXPECT_EQ(Skin->Script->Depth, 0);
}

// Outer notes the name of This, runs Inner on another control, and notes it again. Inner also
// overwrites This with null before it ends, so the restore has to bring back the saved value and
// not just rely on Inner leaving it alone.
TEST_F(Script, ThisIsTheScriptsControlAndIsRestoredAfterNestedScripts) {
  ASSERT_EQ(LoadSkin(R"(<Application><Scripts>
      <Script Name="Outer"><SetVar><String>seen1</String><Control_GetName><GetVar><String>This</String></GetVar></Control_GetName></SetVar>
        <Skin_RunScript><String>Inner</String><Skin_FindControl><String>Second</String></Skin_FindControl></Skin_RunScript>
        <SetVar><String>seen3</String><Control_GetName><GetVar><String>This</String></GetVar></Control_GetName></SetVar></Script>
      <Script Name="Inner"><SetVar><String>seen2</String><Control_GetName><GetVar><String>This</String></GetVar></Control_GetName></SetVar>
        <SetVar><String>This</String><Null/></SetVar></Script>
      </Scripts></Application>)"),
            1);
  // The controls are created after loading and get their names by hand, because Outer looks up
  // "Second" by name to pass it to Inner.
  ControlStruct *first = nullptr, *second = nullptr;
  Skin_CreateControlOfType(Skin, "Panel", nullptr, &first);
  Control_SetName(first, "First");
  Skin_CreateControlOfType(Skin, "Panel", nullptr, &second);
  Control_SetName(second, "Second");
  // First is the control handed to the run, so it is what This means in Outer both before and
  // after the nested call.
  EXPECT_EQ(Skin_RunScript(Skin, first, "Outer"), 1) << Log.Text;
  EXPECT_EQ(Eval("<GetVar>" STR("seen1") "</GetVar>"), "String:First");
  EXPECT_EQ(Eval("<GetVar>" STR("seen2") "</GetVar>"), "String:Second");
  EXPECT_EQ(Eval("<GetVar>" STR("seen3") "</GetVar>"), "String:First");
  // No This existed before the run, so restoring means removing the variable. Reading it
  // afterwards fails like any unknown name.
  EXPECT_EQ(Eval("<GetVar>" STR("This") "</GetVar>"), "failed");  // removed: none before the run
  // Disposing ends the life of a control but leaves the references to it, so the one held by this
  // test is released separately.
  for (ControlStruct *c : {first, second}) {
    Control_Dispose(c);
    Control_Release(&c);
  }
}

TEST_F(Script, ControlCommandsOnRefusedAndDisposedControls) {
  ASSERT_EQ(LoadSkin("<Application><Dialog><Control Type=\"Dialog\" Name=\"Main\"><Control Type=\"Panel\" "
                     "Name=\"Kid\"/></Control></Dialog></Application>"),
            1);
  // The lower-case name finds "Main", and SetVar passes on the value it stored. The variable keeps
  // the control reachable for the commands below, even after it has been disposed.
  EXPECT_EQ(Eval("<SetVar>" STR("m") "<Skin_CreateControl>" STR("main") "</Skin_CreateControl></SetVar>"), "Control:Main");
  // An XML fragment that reads the stored control. It is spliced in as the first parameter of the
  // commands that follow.
  const char *main = "<GetVar>" STR("m") "</GetVar>";
  EXPECT_EQ(Eval(std::string("<Control_GetName><Control_GetChildByName>") + main + STR("KID") +
                 "</Control_GetChildByName></Control_GetName>"),
            "String:Kid");
  EXPECT_EQ(Eval(std::string("<Control_GetType>") + main + "</Control_GetType>"), "String:Dialog");
  EXPECT_EQ(Eval(std::string("<Control_GetProperty>") + main + STR("width") + "</Control_GetProperty>"), "Int32:100");
  // Width reads back as an Int32, so the UInt32 offered here is refused. Property values are not
  // converted between integer types.
  EXPECT_EQ(Eval(std::string("<Control_SetProperty>") + main + STR("Width") + U32(5) + "</Control_SetProperty>"),
            "failed");
  EXPECT_EQ(Eval(std::string("<Control_IsModal>") + main + "</Control_IsModal>"), "Boolean:0");
  // Refused state changes are logged and the script goes on; a refused end of a modal run fails.
  EXPECT_EQ(Eval(std::string("<Control_SetActive>") + main + "<True/></Control_SetActive>"), "Boolean:1");
  // The dialog was created but never shown. The command above still returned true, so only the log
  // tells that the activation did not happen.
  EXPECT_TRUE(Log.Contains("You can't activate invisible control\n"));
  // The control is not running modally, so there is no modal run to end.
  EXPECT_EQ(Eval(std::string("<Control_EndModal>") + main + I32(1) + "</Control_EndModal>"), "failed");
  // Once disposed, every command on it fails with the disposed line.
  EXPECT_EQ(Eval(std::string("<Control_Dispose>") + main + "</Control_Dispose>"), "Boolean:1");
  // A second disposal is no error: it returns false, and the script can go on.
  EXPECT_EQ(Eval(std::string("<Control_Dispose>") + main + "</Control_Dispose>"), "Boolean:0");
  // Empties the log so that the disposed line checked below must come from the commands after this
  // point.
  Log.Clear();
  for (const char *command : {"Control_GetName", "Control_GetFirstChild", "Control_IsModal"}) {
    EXPECT_EQ(Eval(std::string("<") + command + ">" + main + "</" + command + ">"), "failed") << command;
  }
  // The same command succeeded earlier, although the activation was refused. Now it fails, because
  // a disposed control is an error and not just a refused change of state.
  EXPECT_EQ(Eval(std::string("<Control_SetActive>") + main + "<True/></Control_SetActive>"), "failed");
  EXPECT_TRUE(Log.Contains("Control [Dialog]:[Main]: disposed\n"));
  XMLScript_SetVariable(Skin->Script, "m", nullptr);  // the last reference: the record goes
}

// Main starts the timer, stores its id and then waits inside Skin_RunLoop. Tick runs from within
// that loop and uses the variables n and id, which scripts share. On the third tick n is 3,
// greater than 2, so Tick kills its own timer and ends the loop with 7.
TEST_F(Script, TimersRunTheirScriptInsideALoopUntilKilled) {
  // A timer script counts and ends the script's own loop at three; ids start at 0 and grow.
  ASSERT_EQ(LoadSkin(R"(<Application><Scripts>
      <Script Name="Tick"><SetVar><String>n</String><AddInt32><GetVar><String>n</String></GetVar><Int32>1</Int32></AddInt32></SetVar>
        <If><GreaterThenInt32><GetVar><String>n</String></GetVar><Int32>2</Int32></GreaterThenInt32>
          <Block><Skin_KillTimer><GetVar><String>id</String></GetVar></Skin_KillTimer><Skin_EndLoop><Int32>7</Int32></Skin_EndLoop></Block></If></Script>
      <Script Name="Main"><SetVar><String>n</String><Int32>0</Int32></SetVar>
        <SetVar><String>id</String><Skin_SetTimer><String>Tick</String><Float64>0.25</Float64></Skin_SetTimer></SetVar>
        <SetVar><String>code</String><Skin_RunLoop/></SetVar></Script>
      <Script Name="Again"><Skin_SetTimer><String>Tick</String><Float64>1</Float64></Skin_SetTimer></Script>
      </Scripts></Application>)"),
            1);
  // Time is read before and after, so that the test checks the length of the loop and not only its
  // result.
  double start = Time_GetPreciseSeconds();
  EXPECT_EQ(Skin_RunScript(Skin, nullptr, "Main"), 1) << Log.Text;
  double elapsed = Time_GetPreciseSeconds() - start;
  // Three ticks of 0.25 seconds make 0.75. The upper bound of 0.8 leaves a little room but
  // excludes a fourth tick, which would come at 1.0.
  EXPECT_GE(elapsed, 0.75);
  EXPECT_LT(elapsed, 0.8);
  // The number given to Skin_EndLoop becomes the result of Skin_RunLoop, which Main stored in code
  // once the loop had ended.
  EXPECT_EQ(Eval("<GetVar>" STR("code") "</GetVar>"), "Int32:7");
  EXPECT_EQ(Eval("<GetVar>" STR("id") "</GetVar>"), "Int32:0");
  // The timer was killed while its own script was still running, and its record must be gone all
  // the same.
  EXPECT_EQ(Skin->Script->Timers.Count, 0);
  // The first id is free again but is not reused, so a script holding an old id cannot kill a
  // newer timer by mistake.
  EXPECT_EQ(Eval("<Skin_SetTimer>" STR("Tick") "<Float64>1</Float64></Skin_SetTimer>"), "Int32:1");
  EXPECT_EQ(Skin->Script->Timers.Count, 1);  // removed from the queue when the interpreter goes
}

// Main waits in the interpreter's loop while its timer runs Nested, which tries to start another
// loop on the same interpreter. The refusal must fail only Nested, leaving the outer loop running.
TEST_F(Script, ASecondScriptLoopIsRefused) {
  ASSERT_EQ(LoadSkin(R"(<Application><Scripts>
      <Script Name="Main"><Skin_SetTimer><String>Nested</String><Float64>0.1</Float64></Skin_SetTimer><SetVar><String>code</String><Skin_RunLoop/></SetVar></Script>
      <Script Name="Nested"><SetVar><String>inner</String><Skin_RunLoop/></SetVar></Script>
      <Script Name="End"><Skin_EndLoop><Int32>2</Int32></Skin_EndLoop></Script>
      </Scripts></Application>)"),
            1);
  // The timer's script fails on its own loop (the interpreter's key is taken) and keeps firing;
  // a timer of the test ends the loop from outside.
  TimerStruct *stopper = nullptr;
  // At 0.35 seconds the stopper fires after the 0.1 second timer has had time for three attempts.
  // It is a timer of the skin and not of the interpreter, and it receives the skin through its
  // untyped argument to run End on it.
  Skin_SetTimer(Skin, 0.35, [](TimerStruct *, void *skin) {
    Skin_RunScript(static_cast<SkinStruct *>(skin), nullptr, "End");
    return 1;
  }, Skin, 1, 0, &stopper);
  // Main succeeds although the script of its timer failed on each attempt, so errors in timer
  // scripts do not reach the script that is waiting in the loop.
  EXPECT_EQ(Skin_RunScript(Skin, nullptr, "Main"), 1);
  // The test created this timer itself and therefore deletes it, after the loop has returned and
  // can no longer fire it.
  TimerQueue_DeleteTimer(&stopper);
  EXPECT_TRUE(Log.Contains("already exists\n"));
  // The 2 comes from End, which shows that the outer loop was ended properly and not broken off by
  // the refused inner one.
  EXPECT_EQ(Eval("<GetVar>" STR("code") "</GetVar>"), "Int32:2");
}

}  // namespace

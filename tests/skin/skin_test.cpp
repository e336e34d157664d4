// Skins: the merge of several files as a table, controls from definitions and templates,
// hostile skins, events that dispose their own control, mouse routing, the tick, and work
// posted from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/skin/skins_fixture.h"

namespace {

// Feeds small generated skins to the loader and checks what comes out of them: the controls built,
// the scripts run, the log lines and the order of messages. Loading only takes definitions in;
// Describe then builds a control from them, reads its place and children, and disposes it, so
// faults in a definition show at that second step. The later tests drive the window callback, the
// tick and the loop directly, with reactions, timers or posted work standing in for a program.
// Cases in a table share one skin, log and set of script variables, so leftovers are cleared
// between steps where they could blur a check.
TEST_F(Skins, MergeOfSeveralFiles) {
  struct Case {
    const char *what;
    std::vector<std::string> files;
    std::string dialog;  // Describe("Main")
    std::string trace;   // "trace" after running A (then B when present)
  };
  // T and U set different properties, so the described position tells which template was applied:
  // T gives X 5 and the child FromT, U gives Y 6.
  const std::string templates =
      "<Templates><Template Name=\"T\"><WindowX>5</WindowX><Control Type=\"Panel\" Name=\"FromT\"/></Template>"
      "<Template Name=\"U\"><WindowY>6</WindowY></Template></Templates>";
  // The letters are added by Concat to the current value of "trace", so Init has to make it an
  // empty string before A or B runs.
  const std::string init = "<Scripts><Script Name=\"Init\"><SetVar><String>trace</String><String></String></SetVar></Script></Scripts>";
  // In the third case T's X of 5 gives way to the later 9, Y stays 0 because U is lost, and FromT
  // still appears. In the fifth, A runs its "1" and its "3" before B adds "x", giving "13x". In
  // the last, A gives "13" and B "24"; C is never run, so a "c" in the trace would mean that a
  // neighbouring script was merged wrongly.
  const Case cases[] = {
      {"children of one definition in two files",
       {App(Dialog(Main(Child("a") + Child("b")))), App(Dialog(Main(Child("c"))))},
       "0,0,100,100[a,b,c]",
       "none"},
      {"a property given again keeps the first value",
       {App(Dialog(Main("<WindowX>10</WindowX>"))), App(Dialog(Main("<WindowX>20</WindowX><WindowY>3</WindowY>")))},
       "10,3,100,100[]",
       "none"},
      {"a later property wins over an earlier template; a second template reference is lost",
       {App(templates + Dialog(Main("<Template>T</Template>"))),
        App(Dialog(Main("<WindowX>9</WindowX><Template>U</Template>")))},
       "9,0,100,100[FromT]",
       "none"},
      {"a new definition is appended whole, with all its template references",
       {App(templates), App(Dialog(Main("<Template>T</Template><Template>U</Template>")))},
       "5,6,100,100[FromT]",
       "none"},
      {"a script defined again runs every definition in file order",
       {App(init + "<Scripts>" + Script("A", "1") + "</Scripts>"), App("<Scripts>" + Script("B", "x") + "</Scripts>"),
        App("<Scripts>" + Script("A", "3") + "</Scripts>")},
       "failed",
       "13x"},
      {"redefinitions last in the file and back to back",
       {App(init + "<Scripts>" + Script("A", "1") + Script("B", "2") + "</Scripts>"),
        App("<Scripts>" + Script("C", "c") + Script("A", "3") + Script("B", "4") + "</Scripts>")},
       "failed",
       "1324"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> files;
    // The numbered names follow the order of the table, and that order decides which value counts
    // as the first and which script body runs first.
    for (size_t i = 0; i < c.files.size(); i++) files.push_back({"f" + std::to_string(i) + ".xml", c.files[i]});
    ASSERT_EQ(LoadFiles(files), 1) << Log.Text;
    EXPECT_EQ(Describe("Main"), c.dialog) << Log.Text;
    // The results of these runs are not checked, because the cases about controls define no
    // scripts. There "trace" is never set, and Variable answers "none".
    Skin_RunScript(Skin, nullptr, "Init");
    Skin_RunScript(Skin, nullptr, "A");
    Skin_RunScript(Skin, nullptr, "B");
    EXPECT_EQ(Variable("trace"), c.trace) << Log.Text;
    // The next case uses the same script engine, so the letters gathered here must not stay behind
    // in it.
    XMLScript_SetVariable(Skin->Script, "trace", nullptr);
  }
}

// Covers how a list file is read on disk: which lines count, which folder its names belong to, and
// what remains of the old skin when a load fails.
TEST_F(Skins, ListFileFolderBlankLinesAndFailedLoads) {
  WriteFile("a.xml", App(Dialog(Main(Child("a")))));
  // Empty lines, leading blanks and both line endings are mixed on purpose; a.xml is the single
  // name that must come out of it.
  WriteFile("main.lst", "\n\n   a.xml\r\n\r\n");
  ASSERT_EQ(Skin_Load(Skin, nullptr, Folder.File("main.lst").c_str()), 1);
  EXPECT_EQ(Describe("Main"), "0,0,100,100[a]");
  // The folder ends at the last backslash when there is one; on disk the names take '/'.
  std::filesystem::create_directory(Folder.File("sk"));
  WriteFile("sk/b.xml", App(Dialog(Main(Child("b")))));
  // The file on disk is b.xml, so the upper-case entry is found only if the line is lower-cased.
  // It lies in "sk" and not beside main.lst, which also proves that the list's own folder is used.
  WriteFile("sk/list.lst", "B.XML\n");  // lines are lower-cased
  ASSERT_EQ(Skin_Load(Skin, nullptr, (Folder.Path + "\\sk\\list.lst").c_str()), 1) << Log.Text;
  EXPECT_EQ(Describe("Main"), "0,0,100,100[b]");
  // A file that cannot be read fails the load and keeps the skin loaded before.
  WriteFile("broken.lst", "b.xml\nmissing.xml\n");
  // This readable b.xml stands before the missing file in broken.lst. If its content were merged
  // into the live skin before the whole list had been read, the dialog would show "other" instead
  // of "b".
  WriteFile("b.xml", App(Dialog(Main(Child("other")))));
  EXPECT_EQ(Skin_Load(Skin, nullptr, Folder.File("broken.lst").c_str()), 0);
  EXPECT_TRUE(Log.Contains("Failed to get size for [" + Folder.File("missing.xml") + "]\n"));
  EXPECT_EQ(Describe("Main"), "0,0,100,100[b]");
  // A list file that is itself missing is refused in the same way as a missing document.
  EXPECT_EQ(Skin_Load(Skin, nullptr, Folder.File("nothing.lst").c_str()), 0);
}

// Passing a container in place of nullptr makes the loader read the list and its documents from
// there instead of from disk.
TEST_F(Skins, LoadsFromAResourceContainer) {
  // The list file names its documents relative to its own folder inside the container.
  std::string container = Folder.File("skin.ffs");
  // The entries carry the "skins/" prefix but the list names bare files, so "a.xml" must be looked
  // up as "skins/a.xml".
  ffstest::WriteFile(container, ffstest::Pack({{"skins/main.lst", ffstest::Text("a.xml\nb.xml\n")},
                                               {"skins/a.xml", ffstest::Text(App(Dialog(Main(Child("a")))))},
                                               {"skins/b.xml", ffstest::Text(App(Dialog(Main(Child("b")))))}}));
  ffstest::Opened opened(container);
  ASSERT_EQ(opened.Result, 1);
  ASSERT_EQ(Skin_Load(Skin, opened.Ffs, "skins/main.lst"), 1) << Log.Text;
  EXPECT_EQ(Describe("Main"), "0,0,100,100[a,b]");
  FFSStruct *used = nullptr;
  Skin_GetContainer(Skin, &used);
  // The skin hands back the very handle it was loaded with, not another container opened on the
  // same file.
  EXPECT_EQ(used, opened.Ffs);
  EXPECT_EQ(Skin_Load(Skin, opened.Ffs, "skins/none.lst"), 0);
  EXPECT_TRUE(Log.Contains("Failed to get size for [skins/none.lst]\n"));
}

// Each definition here loads without complaint and fails when the control is created. The failure
// must be logged and must take back everything built up to that point.
TEST_F(Skins, DefinitionsThatFailLeaveNoControl) {
  struct Case {
    const char *what;
    std::string dialog;
    const char *log;
  };
  // The first case puts the good child "a" before the unknown property, so there is already a
  // child to clean up when the creation fails. Loop names itself as its template, and the
  // expansion has to stop at a depth limit, reported as 33, instead of recursing without end.
  const Case cases[] = {
      {"unknown property", Main(Child("a") + "<Colour>1</Colour>"), "Property \"Colour\" not found\n"},
      {"value the type refuses", Main("<Width>100px</Width>"), "Wrong int32 value \"100px\"\n"},
      {"huge number", Main("<Width>99999999999999999999999</Width>"), "Invalid property value \"99999999999999999999999\"\n"},
      {"unknown type", "<Control Type=\"Gadget\" Name=\"Main\"/>", "Control Type (Gadget) not registered\n"},
      {"unknown type of a child", Main("<Control Type=\"Gadget\"/>"), "Control Type (Gadget) not registered\n"},
      {"missing type", "<Control Name=\"Main\"/>", "Attribute \"Type\" not found\n"},
      {"unknown template", Main("<Template>Nope</Template>"), "Template (Nope) not found\n"},
      {"template that uses itself", Main("<Template>Loop</Template>"), "Template (Loop) nested too deeply (33)\n"},
      {"read-only property", "<Control Type=\"Special\" Name=\"Main\"><Answer>1</Answer></Control>",
       "Property Answer is readonly\n"},
      {"property of a control type", "<Control Type=\"Special\" Name=\"Main\"><Buddy>x</Buddy></Control>",
       "Invalid property value \"x\"\n"},
  };
  // A type with a read-only and a control property, as control types register them.
  Skin_RegisterControlType(Skin, "Special", [](echandle, uint32_t message, void *arguments) {
    // Properties are added to each control while it handles its create message, which comes before
    // the values from the skin are applied; otherwise the log would say that Answer was not found.
    if (message != CONTROL_MESSAGECREATE) return 0;
    ControlStruct *control = static_cast<ControlCreateArgs *>(arguments)->OwnerControlHandle;
    auto get = [](void *, PropertyStruct *p) { return Property_SetInt32(p, 1); };
    // The setter accepts whatever it is given, so the refusal of "x" for Buddy must come from
    // turning the text into a control value, before the setter has a say.
    auto set = [](void *, PropertyStruct *) { return 1; };
    Control_RegisterProperty(control, "Answer", PROPERTY_TYPEINT32, get, nullptr, nullptr, nullptr, 1);
    // Answer was registered with no setter, which makes it read-only. Buddy has one, so its case
    // gets past that check and reaches the conversion of the value.
    Control_RegisterProperty(control, "Buddy", PROPERTY_TYPECONTROL, get, nullptr, set, nullptr, 1);
    return 1;
  });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Loop is part of every document, although a single case refers to it: a template that uses
    // itself does no harm until it is applied.
    ASSERT_EQ(LoadSkin(App("<Templates><Template Name=\"Loop\"><Template>Loop</Template></Template></Templates>" +
                           Dialog(c.dialog))),
              1);
    // Drops what the load logged, so the expected line has to come from the creation.
    Log.Clear();
    EXPECT_EQ(Describe("Main"), "failed");
    EXPECT_TRUE(Log.Contains(c.log)) << Log.Text;
    // Neither a half-built dialog nor its children may stay listed with the manager, and no window
    // may be left open.
    EXPECT_EQ(Manager()->ControlList.Count, 0);
    EXPECT_TRUE(Windows.Windows.empty());
  }
}

// Input that is empty, malformed or far too deep must end in a refusal or a logged loss, and the
// same skin must go on working for the next step.
TEST_F(Skins, HostileSkinsFailCleanly) {
  // Sections missing altogether.
  ASSERT_EQ(LoadSkin("<Application/>"), 1);
  EXPECT_EQ(Describe("Main"), "failed");
  EXPECT_TRUE(Log.Contains("Control (Main) not found\n"));
  EXPECT_EQ(Skin_RunScript(Skin, nullptr, "Application.Main"), 0);
  EXPECT_TRUE(Log.Contains("Script (Application.Main) not found\n"));
  EXPECT_EQ(Skin_RunScript(Skin, nullptr, ""), 0);
  // Not XML at all, and controls nested past what the parser keeps (never closed, then closed).
  EXPECT_EQ(LoadSkin("\x01\x02<<<>>>&&&"), 0);
  std::string deep, closing;
  // With 400 levels the nesting goes well past the 256 the parser keeps. The closing tags are
  // gathered alongside, so the same depth can be tried unbalanced and balanced.
  for (int i = 0; i < 400; i++) deep += "<Control Type=\"Panel\">", closing += "</Control>";
  EXPECT_EQ(LoadSkin(App(Dialog("<Control Type=\"Dialog\" Name=\"Main\">" + deep))), 0);
  ASSERT_EQ(LoadSkin(App(Dialog("<Control Type=\"Dialog\" Name=\"Main\">" + deep + closing + "</Control>"))), 1);
  EXPECT_TRUE(Log.Contains("XML nested deeper than 256 levels at line 2: the content of <Control> is left out\n"));
  ControlStruct *control = nullptr;
  Skin_CreateControl(Skin, "Main", &control);
  // Either outcome of the creation is accepted here; what matters is that the cut-off tree can be
  // built and disposed without a crash.
  if (control != nullptr) {
    Control_Dispose(control);
    Control_Release(&control);
  }
  // Scripts: empty, unknown commands, wrong parameters; each stops only its own run.
  ASSERT_EQ(LoadSkin(App("<Scripts><Script Name=\"Empty\"/><Script Name=\"Bad\"><Explode/></Script>"
                         "<Script Name=\"Types\"><AddInt32><String>1</String><Int32>2</Int32></AddInt32></Script></Scripts>")),
            1);
  EXPECT_EQ(Skin_RunScript(Skin, nullptr, "Empty"), 0);
  EXPECT_TRUE(Log.Contains("Script (Empty) is empty\n"));
  EXPECT_EQ(Skin_RunScript(Skin, nullptr, "Bad"), 0);
  EXPECT_TRUE(Log.Contains("Script (Bad) execution failed\n"));
  // AddInt32 gets a string as its first operand, and the run fails instead of converting "1" to a
  // number.
  EXPECT_EQ(Skin_RunScript(Skin, nullptr, "Types"), 0);
  // Runs that stop with an error must bring the depth counter back to zero too, or later scripts
  // would start as if they were nested.
  EXPECT_EQ(Skin->ScriptDepth, 0);
}

// A document that is not well-formed fails the load with its name and line, as the packer
// refuses it, and the skin loaded before stays.
TEST_F(Skins, DocumentThatIsNotWellFormedIsRefusedWithItsNameAndLine) {
  ASSERT_EQ(LoadFiles({{"a.xml", App(Dialog(Main(Child("kept"))))}}), 1);
  // Cut off in the middle of a tag.
  const std::string cut = "<?xml version=\"1.0\"?>\n<Application><Dialog>\n<Control Type=\"Dialog\" Name=\"Main\">\n"
                          "<WindowX>5</WindowX>\n<Control Type=\"Panel\" Na";
  // a.xml is well-formed again, so the refusal is due to b.xml alone. Its text breaks off on the
  // fifth line, after the declaration, the line with Application, the dialog and its WindowX.
  EXPECT_EQ(LoadFiles({{"a.xml", App(Dialog(Main(Child("kept"))))}, {"b.xml", cut}}), 0);
  EXPECT_TRUE(Log.Contains("b.xml:5: unterminated tag <Control>\n")) << Log.Text;
  // Had the part of b.xml before the cut been merged, X would be 5 here.
  EXPECT_EQ(Describe("Main"), "0,0,100,100[kept]");
  // The same refusal when the file also redefines a script (its scripts are merged first).
  Log.Clear();
  const std::string scripts = "<Scripts>" + Script("A", "a") + "</Scripts>";
  EXPECT_EQ(LoadFiles({{"a.xml", App(scripts)}, {"b.xml", App(scripts + "\n</Dialog>")}}), 0);
  EXPECT_TRUE(Log.Contains("b.xml:3: end tag </Dialog> does not close <Application>\n")) << Log.Text;
}

// The control under the pointer goes away while its own mouse-up is still being handled, so the
// code that delivers the event must not go on using it as if it were alive.
TEST_F(Skins, ScriptThatDisposesTheControlItRunsInStopsTheEventSafely) {
  // A button-like child runs a script on its mouse-up that disposes the whole dialog.
  ASSERT_EQ(LoadSkin(App(Dialog(Main("<Width>200</Width><Visible>yes</Visible>"
                                     "<Control Type=\"Panel\" Name=\"Button\"><Visible>1</Visible><WindowX>10</WindowX>"
                                     "<WindowY>10</WindowY><Width>50</Width><Height>20</Height></Control>")) +
                         "<Scripts><Script Name=\"Close\"><Control_Dispose><Control_GetParent><GetVar><String>This</String>"
                         "</GetVar></Control_GetParent></Control_Dispose></Script></Scripts>")),
            1);
  // The reference obtained here outlives the disposal, which is why the control can still be asked
  // below whether it is disposed.
  ControlStruct *main = nullptr;
  ASSERT_EQ(Skin_CreateControl(Skin, "Main", &main), 1) << Log.Text;
  // Keys are the control's name and the message number. The script finds the button through the
  // variable This and disposes its parent, so both controls go in one step.
  Messages.Reactions["Button:35"] = [](ControlStruct *button, void *) {
    Control_RunScript(button, "Close");
    return 1;
  };
  TestWindow *window = WindowOfControl(main);
  IWindowCallback *callback = window->Callback;
  Messages.Lines.clear();
  // The point 15,15 lies inside the button, which starts at 10,10 and measures 50 by 20. Moving
  // there first makes it the control under the mouse, a pointer the disposal then has to clear.
  callback->Table->OnMouse(callback, &window->Interface, kWindowMouseMove, 15, 15);
  callback->Table->OnMouse(callback, &window->Interface, kWindowMouseLeftUp, 15, 15);
  EXPECT_EQ(Control_IsDisposed(main), 1u);
  EXPECT_EQ(Manager()->MouseOverControl, nullptr);
  EXPECT_TRUE(Windows.Windows.empty());
  // After the mouse-up (35) nothing but the disposal message (2) may arrive, first at the dialog
  // and then at its child.
  EXPECT_EQ(Messages.Lines, (std::vector<std::string>{"Button:30", "Button:31", "Button:33", "Button:30", "Button:35",
                                                      "Main:2", "Button:2"}));
  Control_Release(&main);
}

// Left covers x 0 to 99, Right starts at 150, and the disabled Cover lies over Left from 50 to 69.
// The moves below pick points that tell these areas apart.
TEST_F(Skins, MouseRoutingFollowsThePointerAndTheCapture) {
  ASSERT_EQ(LoadSkin(App(Dialog(Main("<Visible>1</Visible><Width>300</Width>"
                                     "<Control Type=\"Panel\" Name=\"Left\"><Visible>1</Visible><Width>100</Width></Control>"
                                     "<Control Type=\"Panel\" Name=\"Right\"><Visible>1</Visible><WindowX>150</WindowX></Control>"
                                     "<Control Type=\"Panel\" Name=\"Cover\"><Visible>1</Visible><Disabled>1</Disabled>"
                                     "<WindowX>50</WindowX><Width>20</Width></Control>")))),
            1);
  ControlStruct *main = nullptr;
  ASSERT_EQ(Skin_CreateControl(Skin, "Main", &main), 1) << Log.Text;
  Control_SetActive(main, 1);
  TestWindow *window = WindowOfControl(main);
  auto mouse = [&](int code, int x, int y) { window->Callback->Table->OnMouse(window->Callback, &window->Interface, code, x, y); };
  Messages.Reactions["Right:30"] = [](ControlStruct *, void *args) {
    // The coordinates are relative to Right: 155 arrives as 5 and counts as transparent, 170
    // arrives as 20 and is a hit.
    auto *hit = static_cast<ControlHitTestArgs *>(args);
    *hit->Result = hit->X < 10 ? 1 : 0;  // transparent along its left edge
    return 1;
  };
  Messages.Lines.clear();
  mouse(kWindowMouseMove, 55, 5);   // under the disabled cover: the control below it gets the event
  mouse(kWindowMouseMove, 155, 5);  // transparent part of Right: the dialog itself
  mouse(kWindowMouseMove, 170, 5);
  // When the pointer changes control, the new one is asked first (30), then the old one is told it
  // left (32), and then the new one gets its enter (31) and move (33). On the second move Right
  // declines, so the question goes on to Main.
  std::vector<std::string> expected = {"Left:30", "Left:31", "Left:33", "Right:30", "Main:30", "Left:32", "Main:31",
                                       "Main:33", "Right:30", "Main:32", "Right:31", "Right:33"};
  EXPECT_EQ(Messages.Lines, expected);
  // With the capture, the holder gets the events in its own coordinates, inside or not.
  Control_SetCapture(Linked_First(ControlStruct, &main->Children), 1);
  // Cleared after the capture is taken, so messages sent by taking it do not count.
  Messages.Lines.clear();
  mouse(kWindowMouseMove, 250, 5);
  mouse(kWindowMouseLeftUp, 250, 5);
  mouse(kWindowMouseMove, 20, 5);
  // At 250 Left is outside its own width of 100: it gets the leave and then the move and mouse-up
  // without a hit test. Back at 20 it is asked again and entered anew.
  EXPECT_EQ(Messages.Lines, (std::vector<std::string>{"Left:32", "Left:33", "Left:35", "Left:30", "Left:31", "Left:33"}));
  Control_Dispose(main);
  Control_Release(&main);
}

// One control disposes its whole dialog from inside the tick, while the manager is still walking
// through the controls.
TEST_F(Skins, TickReachesEveryControlAndSurvivesDisposalInside) {
  ASSERT_EQ(LoadSkin(App(Dialog(Main(Child("a") + Child("b")) + "<Control Type=\"Dialog\" Name=\"Other\"/>"))), 1);
  ControlStruct *main = nullptr, *other = nullptr;
  Skin_CreateControl(Skin, "Main", &main);
  Skin_CreateControl(Skin, "Other", &other);
  std::vector<std::string> ticked;
  for (const char *name : {"Main", "a", "b", "Other"}) {
    // The name is captured by value because the loop variable changes, while the list is shared by
    // reference between all the reactions.
    Messages.Reactions[std::string(name) + ":3"] = [&ticked, name](ControlStruct *control, void *) {
      ticked.push_back(name);
      if (std::string(name) == "a") Control_Dispose(control->Parent);  // the whole dialog, mid-walk
      return 1;
    };
  }
  ControlManager_Tick(Manager());
  // "b" is missing because it was disposed along with its parent before its turn came; "Other"
  // belongs to a different dialog and must still be reached.
  EXPECT_EQ(ticked, (std::vector<std::string>{"Main", "a", "Other"}));
  Control_Release(&main);
  Control_Dispose(other);
  Control_Release(&other);
}

TEST_F(Skins, WorkPostedFromOtherThreadsRunsOnTheLoopInOrder) {
  // Ran needs no lock: the posted callbacks fill it on the thread that runs the loop, and that is
  // the thread that reads it afterwards.
  struct Shared {
    std::vector<int> Ran;
    SkinStruct *Skin;
    std::atomic<int> Dropped{0};
  } shared{{}, Skin};
  // Each post gets an Item of its own on the heap. The callback deletes it whether it is run or
  // handed back, so the poster must not touch it after posting.
  struct Item {
    Shared *Owner;
    int Value;
  };
  static constexpr int kItems = 200;
  Windows.RealWaitMs = 50;  // the wake-up, not virtual time, paces the loop while the poster runs
  std::thread poster([&] {
    for (int i = 0; i < kItems; i++) {
      Skin_Post(Skin, [](void *context, int run) {
        auto *item = static_cast<Item *>(context);
        if (run) {
          item->Owner->Ran.push_back(item->Value);
          // Item 199 is the last one posted. Should it overtake others, the loop would end early
          // and the count of 200 would not be reached.
          if (item->Value == kItems - 1) Skin_EndLoop(item->Owner->Skin, item->Owner, 0);
        } else {
          item->Owner->Dropped++;
        }
        delete item;
      }, new Item{&shared, i});
    }
  });
  int32_t code = -1;
  // The address of shared is the key that ties this loop to the Skin_EndLoop call in the callback.
  // Posting may begin before the loop does; such items wait in the queue.
  ASSERT_EQ(Skin_RunLoop(Skin, &shared, &code), 1);
  poster.join();
  ASSERT_EQ(shared.Ran.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; i++) EXPECT_EQ(shared.Ran[i], i);
  // What is still queued at the end is handed back unrun.
  Skin_Post(Skin, [](void *context, int run) {
    auto *item = static_cast<Item *>(context);
    if (!run) item->Owner->Dropped++;
    delete item;
  }, new Item{&shared, -1});
  // Destroying the skin calls the waiting callback with run set to 0. The total of one also shows
  // that none of the earlier 200 items was dropped.
  Skin_Destroy(&Skin);
  EXPECT_EQ(shared.Dropped.load(), 1);
}

TEST_F(Skins, APostWakesALoopWaitingForEvents) {
  // The pass waits on the wake-up descriptor for up to a minute; only the post can end it early.
  Windows.RealWaitMs = 60000;
  std::thread poster([this] {
    // The pause gives the loop time to settle into its wait, so the post has to wake it rather
    // than be found on the first pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Skin_Post(Skin, [](void *context, int run) {
      if (run) Skin_EndLoop(static_cast<SkinStruct *>(context), context, 9);
    }, Skin);
  });
  auto start = std::chrono::steady_clock::now();
  int32_t code = 0;
  ASSERT_EQ(Skin_RunLoop(Skin, Skin, &code), 1);
  poster.join();
  EXPECT_EQ(code, 9);
  // Half of the one-minute wait: generous for a slow machine, yet a pass that slept its full time
  // would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Timers and window events take turns, so neither a pile of overdue timers nor a full event queue
// can starve the other.
TEST_F(Skins, EachPassRunsOneTimerThenOneEvent) {
  struct Order {
    std::vector<std::string> Seen;
    SkinStruct *Skin;
    TimerStruct *Timers[2] = {};
  } order{{}, Skin};
  auto first = [](TimerStruct *, void *context) {
    static_cast<Order *>(context)->Seen.push_back("timer1");
    return 1;
  };
  auto second = [](TimerStruct *, void *context) {
    auto *o = static_cast<Order *>(context);
    o->Seen.push_back("timer2");
    Skin_EndLoop(o->Skin, o, 3);  // ends its own loop: no further event is handled
    return 1;
  };
  // Due at 200 and 210 milliseconds, both are late once the clock stands at 300, and the earlier
  // due time decides which runs first.
  Skin_SetTimer(Skin, 0.2, first, &order, 1, 0, &order.Timers[0]);
  Skin_SetTimer(Skin, 0.21, second, &order, 1, 0, &order.Timers[1]);
  // Both timers (and the tick) are overdue and three events wait when the loop starts.
  Clock.AdvanceMs(300);
  for (int i = 0; i < 3; i++) Windows.Events.push_back([&order, i] { order.Seen.push_back("event" + std::to_string(i)); });
  int32_t code = 0;
  ASSERT_EQ(Skin_RunLoop(Skin, &order, &code), 1);
  EXPECT_EQ(code, 3);
  // The overdue tick uses up the first pass's timer turn, so "event0" leads. The second pass gives
  // "timer1" and "event1", and the third runs "timer2", which ends the loop before "event2" is
  // taken.
  EXPECT_EQ(order.Seen, (std::vector<std::string>{"event0", "timer1", "event1", "timer2"}));
  EXPECT_EQ(Windows.Events.size(), 1u);
  // The event left over refers to the local order, so it must not outlive this test.
  Windows.Events.clear();
}

TEST_F(Skins, LoopRefusalsAndRegistry) {
  // No loop was ever started under this key, so there is nothing to end.
  EXPECT_EQ(Skin_EndLoop(Skin, this, 0), 0);
  EXPECT_TRUE(Log.Contains("not found\n"));
  // The type is known as "Dialog"; the lower-case spelling is refused as well because type names
  // are compared without regard to case.
  EXPECT_EQ(Skin_RegisterControlType(Skin, "dialog", skintest::RecordingCallback), 0);
  EXPECT_TRUE(Log.Contains("Control Type (dialog) already registered\n"));
  // A loop key in use is refused without running a second loop.
  struct Probe {
    SkinStruct *Skin;
    // Starts at -1 so that the 0 checked below proves the inner call was made and refused.
    int Result = -1;
    TimerStruct *Timer = nullptr;
  } probe{Skin};
  Skin_SetTimer(Skin, 0.1, [](TimerStruct *, void *context) {
    auto *p = static_cast<Probe *>(context);
    int32_t inner = 0;
    // Runs from a timer inside the outer loop and uses the same key, so it must return at once.
    // The next line then ends the outer loop with code 4.
    p->Result = Skin_RunLoop(p->Skin, p, &inner);
    Skin_EndLoop(p->Skin, p, 4);
    return 1;
  }, &probe, 1, 0, &probe.Timer);
  int32_t code = 0;
  ASSERT_EQ(Skin_RunLoop(Skin, &probe, &code), 1);
  EXPECT_EQ(probe.Result, 0);
  EXPECT_EQ(code, 4);
  EXPECT_TRUE(Log.Contains("already exists\n"));
  // The timer's context points to the local probe, so it is deleted before probe goes out of
  // scope.
  TimerQueue_DeleteTimer(&probe.Timer);
}

}  // namespace

// The control tree and its state machine: creation, lookup, the property registry, the message
// sequences of show, hide, activate, capture, minimize, restore and modal runs (on the virtual
// clock), disposal from inside events, and mouse routing.
#include <gtest/gtest.h>

#include "skin/mstring.h"
#include "skin_fixture.h"

namespace {

using skintest::SkinFixture;
using skintest::TestWindow;
using Seq = std::vector<uint32_t>;

// Fixture that holds one reference to each control built through Make until the test ends, so a
// test can still read the record of a control it has disposed.
struct ControlTree : SkinFixture {
  // The control is created first and named afterwards, so messages sent during creation cannot
  // carry the name. The creator's reference goes into Owned, and tests must not release the
  // returned pointer themselves.
  ControlStruct *Make(const char *name, ControlStruct *parent = nullptr) {
    ControlStruct *control = nullptr;
    EXPECT_EQ(Skin_CreateControlOfType(Skin, "Panel", parent, &control), 1);
    Control_SetName(control, name);
    Owned.push_back(control);
    return control;
  }
  // A parent stands before its children in Owned, because it had to exist to be passed to Make.
  // Disposing a root therefore disposes its subtree first, and for the children just the held
  // reference is left to drop. Controls must be gone before the base class tears down, since
  // ControlManager_Destroy aborts while ControlList is not empty.
  void TearDown() override {
    for (ControlStruct *&control : Owned) {
      if (!Control_IsDisposed(control) && control->Parent == nullptr) Control_Dispose(control);
      Control_Release(&control);
    }
    SkinFixture::TearDown();
  }
  // Returns the messages of one control but clears the log for every control. Where the order
  // between several controls matters, tests compare Messages.Lines as a whole instead.
  Seq Of(const char *name) {
    Seq got = Messages.MessagesOf(name);
    Messages.Lines.clear();
    return got;
  }
  std::vector<ControlStruct *> Owned;
};

TEST_F(ControlTree, NewControlIsHiddenAndItsWindowHasItsRectangle) {
  ControlStruct *main = Make("Main");
  TestWindow *window = WindowOfControl(main);
  EXPECT_EQ(main->Visible, 0u);
  EXPECT_EQ(main->Disabled, 0u);
  // One reference belongs to the tree and one to the creator, here Owned.
  EXPECT_EQ(main->RefCount, 2);
  EXPECT_TRUE(window->X == 0 && window->Y == 0 && window->Width == 100 && window->Height == 100);
  std::vector<std::string> names;
  // The vectors are compared in order, so adding, removing or reordering a built-in property
  // changes this result.
  for (auto *n = Linked_First(DictionaryNodeStruct, &main->Properties->Nodes); n != nullptr; n = n->Next) {
    names.push_back(n->Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"WindowX", "WindowY", "Width", "Height", "Visible", "Verbose", "Disabled"}));
  ControlStruct *child = Make("Child", main);
  // A child gets no window of its own; the one window counted below belongs to Main.
  EXPECT_EQ(child->IWindowHandle, nullptr);
  EXPECT_EQ(Windows.Windows.size(), 1u);
}

TEST_F(ControlTree, DottedPathsFindTheFirstControlWhoseWholeNameMatches) {
  ControlStruct *main = Make("Main");
  ControlStruct *panel = Make("MainPanel", main);
  ControlStruct *first = Make("Twin", panel);
  Make("Twin", panel);
  Make("", main);
  struct Case {
    const char *path;
    ControlStruct *expected;
  };
  // Matching ignores case but needs the whole segment: "main.mainpanel" is found, while "Mai" is
  // not accepted as a prefix of "Main". Of the two Twins the one created first wins. Owned[4] is
  // the control with the empty name, so the index depends on the order of the five Make calls
  // above.
  const Case cases[] = {
      {"Main", main},
      {"main.mainpanel", panel},
      {"Main.MainPanel.Twin", first},
      {"Main.MainPanel.StateText", nullptr},
      {"Mai.MainPanel", nullptr},
      {"Main.", Owned[4]},  // an empty segment matches an empty name
      {"Other", nullptr},
  };
  for (const Case &c : cases) {
    // Starts as a non-null dummy, so a null afterwards proves that a failed lookup writes the
    // result. The call returns 1 whether or not the path was found, so callers have to look at the
    // pointer.
    ControlStruct *found = reinterpret_cast<ControlStruct *>(1);
    EXPECT_EQ(ControlManager_FindControl(Manager(), c.path, &found), 1);
    EXPECT_EQ(found, c.expected) << c.path;
    // A found control comes with a reference of its own, which has to be given back here or the
    // counts no longer balance.
    if (found != nullptr) Control_Release(&found);
  }
}

TEST_F(ControlTree, PropertyRegistryRefusals) {
  ControlStruct *main = Make("Main");
  auto getter = [](void *, PropertyStruct *p) { return Property_SetInt32(p, 9); };
  // The clash is with the built-in "Width": names are compared without regard to case, so "width"
  // counts as taken.
  EXPECT_EQ(Control_RegisterProperty(main, "width", PROPERTY_TYPEINT32, getter, nullptr, nullptr, nullptr, 1), 0);
  EXPECT_TRUE(Log.Contains("Property width already registered.\n"));
  // Just a getter is supplied, and the write to Answer further down is refused as readonly.
  EXPECT_EQ(Control_RegisterProperty(main, "Answer", PROPERTY_TYPEINT32, getter, nullptr, nullptr, nullptr, 0), 1);
  PropertyStruct *p = nullptr;
  Property_Create(&p);
  Property_SetUInt32(p, 5);
  EXPECT_EQ(Control_SetProperty(main, "Width", p), 0);
  EXPECT_TRUE(Log.Contains("Property \"Width\" has type (7), not (3)\n"));
  // p still holds an unsigned value, which would not fit the Int32 type of Answer either. The
  // readonly report shows that this check comes before the type check.
  EXPECT_EQ(Control_SetProperty(main, "Answer", p), 0);
  EXPECT_TRUE(Log.Contains("Property \"Answer\" is readonly\n"));
  EXPECT_EQ(Control_GetProperty(main, "Nothing", p), 0);
  EXPECT_TRUE(Log.Contains("Property \"Nothing\" not found\n"));
  // The getter rewrites p in place, so it goes from unsigned 5 to signed 9. That also gives it the
  // Int32 type that the write to WINDOWX needs.
  EXPECT_EQ(Control_GetProperty(main, "answer", p), 1);
  EXPECT_EQ(p->Value.Int32, 9);
  Property_SetInt32(p, 250);
  EXPECT_EQ(Control_SetProperty(main, "WINDOWX", p), 1);
  EXPECT_EQ(WindowOfControl(main)->X, 250);
  Property_Destroy(&p);
}

TEST_F(ControlTree, SizeAndPositionMessages) {
  ControlStruct *main = Make("Main");
  // Drops what creation logged, so the sequences below start from an empty log.
  Of("Main");
  // A negative size is clamped to zero: -5 by 40 becomes 0 by 40.
  Control_SetSize(main, -5, 40);
  EXPECT_EQ(main->Width, 0);
  EXPECT_EQ(Of("Main"), (Seq{CONTROL_MESSAGESIZING, CONTROL_MESSAGESIZE}));
  EXPECT_TRUE(WindowOfControl(main)->WholeInvalid);
  Control_SetSize(main, 0, 40);
  EXPECT_EQ(Of("Main"), (Seq{CONTROL_MESSAGESIZING}));  // same size: no message 10
  // The type may change the proposed size.
  Messages.Reactions["Main:9"] = [](ControlStruct *, void *args) {
    *static_cast<ControlSizingArgs *>(args)->Width = 64;
    return 1;
  };
  Control_SetSize(main, 10, 10);
  EXPECT_EQ(main->Width, 64);
  EXPECT_EQ(WindowOfControl(main)->Width, 64);
  Control_SetPosition(main, 7, 8);
  // Covers both calls since the last Of: 9 and 10 from the resize, then the pair from the move.
  EXPECT_EQ(Of("Main"), (Seq{9, 10, CONTROL_MESSAGEMOVING, CONTROL_MESSAGEMOVE}));
  EXPECT_EQ(WindowOfControl(main)->X, 7);
}

TEST_F(ControlTree, InvalidationIsCarriedUpAndClippedToEachParent) {
  ControlStruct *main = Make("Main");
  ControlStruct *panel = Make("Panel", main);
  ControlStruct *label = Make("Label", panel);
  Control_SetPosition(panel, 10, 20);
  Control_SetSize(panel, 50, 50);
  Control_SetPosition(label, 40, 30);  // partly outside the panel
  Control_SetSize(label, 30, 30);
  TestWindow *window = WindowOfControl(main);
  // Gives the newest invalid rectangle as text and empties the list, so each check sees just what
  // came after the previous one. Four times -1 means that nothing reached the window.
  auto last = [&]() {
    RectangleStruct r = window->Invalid.empty() ? RectangleStruct{-1, -1, -1, -1} : window->Invalid.back();
    window->Invalid.clear();
    return std::to_string(r.X) + "," + std::to_string(r.Y) + "," + std::to_string(r.Width) + "," +
           std::to_string(r.Height);
  };
  window->Invalid.clear();
  // Hidden panel: nothing reaches the window.
  Control_Invalidate(label, nullptr);
  EXPECT_EQ(last(), "-1,-1,-1,-1");
  // Showing the panel invalidates its own rectangle. Main is never shown in this test, so the
  // hidden state of the top-level control does not hold the invalidation back.
  Control_SetVisible(panel, 1);
  EXPECT_EQ(last(), "10,20,50,50");
  Control_SetVisible(label, 1);  // its area cut to the panel, in window coordinates
  // The label starts at 10+40 and 20+30, so at 50,50 in the window. Of its 30 by 30 area the 50 by
  // 50 panel leaves 50-40=10 across and 50-30=20 down.
  EXPECT_EQ(last(), "50,50,10,20");
  // A part is given in the label's own coordinates: 5,5 lands at 50+5, 50+5 and lies inside the
  // visible 10 by 20, so it is not cut.
  RectangleStruct part = {5, 5, 2, 2};
  Control_Invalidate(label, &part);
  EXPECT_EQ(last(), "55,55,2,2");
  // Column 20 of the label is column 60 of the panel, which is 50 wide. The clipped area is empty
  // and no rectangle is passed on.
  RectangleStruct outside = {20, 0, 5, 5};  // beyond the panel's edge
  Control_Invalidate(label, &outside);
  EXPECT_EQ(last(), "-1,-1,-1,-1");
  // A new type: the old one is told to go (2) before the new one is made (1).
  Messages.Lines.clear();
  Control_SetCallback(label, skintest::RecordingCallback);
  EXPECT_EQ(Messages.Lines, (std::vector<std::string>{"Label:2"}));  // the recorder logs no line for 1
  // As creation leaves no line in the log, the non-zero Handle is the sign that the new type was
  // made.
  EXPECT_NE(label->Handle, 0u);
}

TEST_F(ControlTree, ActivationNeedsAVisibleEnabledTopLevelControl) {
  ControlStruct *main = Make("Main");
  ControlStruct *child = Make("Child", main);
  EXPECT_EQ(Control_SetActive(main, 1), 0);
  EXPECT_TRUE(Log.Contains("You can't activate invisible control\n"));
  EXPECT_TRUE(Log.Contains("Control [Panel]:[Main]: (bcontrol_state.cpp:"));
  // The child is made visible so that the refusal can come from the top-level check and not from
  // the visibility check.
  Control_SetVisible(child, 1);
  EXPECT_EQ(Control_SetActive(child, 1), 0);
  EXPECT_TRUE(Log.Contains("Only top-level controls can be activated\n"));
  Control_SetVisible(main, 1);
  Control_SetDisabled(main, 1);
  EXPECT_EQ(Control_SetActive(main, 1), 0);
  EXPECT_TRUE(Log.Contains("You can't activate disabled control\n"));
  EXPECT_EQ(Manager()->ActiveControl, nullptr);
  EXPECT_EQ(Control_SetFocus(main, 1), 0);
}

TEST_F(ControlTree, ShowActivateCaptureMinimizeRestoreHide) {
  ControlStruct *main = Make("Main");
  ControlStruct *button = Make("Button", main);
  Control_SetVisible(button, 1);
  Control_SetVisible(main, 1);
  Control_SetActive(main, 1);
  // Showing does not activate by itself; the second message comes from the separate
  // Control_SetActive call.
  EXPECT_EQ(Of("Main"), (Seq{CONTROL_MESSAGESHOW, CONTROL_MESSAGEACTIVATE}));
  TestWindow *window = WindowOfControl(main);
  EXPECT_TRUE(window->Visible == 1 && window->Active == 1);

  Control_SetCapture(button, 1);
  EXPECT_EQ(Of("Button"), (Seq{CONTROL_MESSAGECAPTURE}));
  EXPECT_EQ(window->Capture, 1u);

  // Minimizing the active control: 40 then 8, no control active; the capture goes first.
  Control_SetMinimized(main, 1);
  EXPECT_EQ(Messages.Lines, (std::vector<std::string>{"Button:18", "Main:40", "Main:8"}));
  Messages.Lines.clear();
  EXPECT_EQ(Manager()->ActiveControl, nullptr);
  EXPECT_EQ(Manager()->CaptureControl, nullptr);
  EXPECT_EQ(Control_SetMinimized(main, 1), 0);
  EXPECT_TRUE(Log.Contains("You can't minimize a minimized control\n"));
  // Restoring also makes the control active again, without a call to Control_SetActive.
  Control_SetMinimized(main, 0);
  EXPECT_EQ(Of("Main"), (Seq{CONTROL_MESSAGERESTORE, CONTROL_MESSAGEACTIVATE}));
  EXPECT_EQ(Manager()->ActiveControl, main);

  // Hiding the active control holding a capture releases and deactivates before it hides, so
  // every later change meets a window state the layer accepts.
  window->Active = 1;
  Control_SetCapture(button, 1);
  Messages.Lines.clear();
  Control_SetVisible(main, 0);
  EXPECT_EQ(Messages.Lines, (std::vector<std::string>{"Button:18", "Main:8", "Main:14"}));
  EXPECT_EQ(Manager()->ActiveControl, nullptr);
  // Activating another control succeeds, so hiding Main left no role behind that would block it.
  ControlStruct *other = Make("Other");
  Control_SetVisible(other, 1);
  EXPECT_EQ(Control_SetActive(other, 1), 1);
}

TEST_F(ControlTree, WindowCallbacksKeepTheRolesInStep) {
  ControlStruct *main = Make("Main");
  ControlStruct *button = Make("Button", main);
  Control_SetVisible(button, 1);
  Control_SetVisible(main, 1);
  TestWindow *window = WindowOfControl(main);
  // Activation from outside (a click on the window).
  window->Active = 1;
  // The flag is set first and the callback called afterwards, so the manager learns of a change
  // that has already happened in the window. Control_SetActive is never called here.
  window->Callback->Table->OnActivate(window->Callback, &window->Interface);
  EXPECT_EQ(Manager()->ActiveControl, main);
  Control_SetCapture(button, 1);
  Messages.Lines.clear();
  // The window has lost both states before the callback runs. The single OnDeactivate call must
  // clear both roles, the capture before the activation.
  window->Active = 0;
  window->Capture = 0;
  window->Callback->Table->OnDeactivate(window->Callback, &window->Interface);
  EXPECT_EQ(Messages.Lines, (std::vector<std::string>{"Button:18", "Main:8"}));
  EXPECT_EQ(Manager()->CaptureControl, nullptr);
}

TEST_F(ControlTree, DisposalClearsRolesSilentlyAndTakesTheSubtreeInOrder) {
  ControlStruct *main = Make("Main");
  ControlStruct *a = Make("A", main);
  ControlStruct *a1 = Make("A1", a);
  Make("B", main);
  Control_SetVisible(a, 1);
  Control_SetVisible(a1, 1);
  Control_SetVisible(main, 1);
  Control_SetActive(main, 1);
  Control_SetCapture(a1, 1);
  Messages.Lines.clear();
  EXPECT_EQ(Control_Dispose(main), 1);
  // Each control gets just message 2, a parent ahead of its children. A1 held the capture and Main
  // was active, yet no 18 or 8 appears, unlike when an active control is hidden.
  EXPECT_EQ(Messages.Lines, (std::vector<std::string>{"Main:2", "A:2", "A1:2", "B:2"}));
  EXPECT_EQ(Manager()->CaptureControl, nullptr);
  EXPECT_EQ(Manager()->ActiveControl, nullptr);
  EXPECT_TRUE(Windows.Windows.empty());
  EXPECT_EQ(Control_Dispose(main), 0);
  EXPECT_TRUE(Log.Contains("Control [Panel]:[Main]: disposed\n"));
  uint32_t flag = 0;
  // A disposed control refuses even a plain query: the call returns 0 and logs the control's type
  // and name.
  EXPECT_EQ(Control_IsVisible(a1, &flag), 0);
  EXPECT_TRUE(Log.Contains("Control [Panel]:[A1]: disposed\n"));
  // The disposed records stay readable until the last reference goes.
  EXPECT_EQ(a1->RefCount, 1);
}

TEST_F(ControlTree, ReleasingTheCreatorsReferenceLeavesTheControlInTheTree) {
  int64_t before = 0, after = 0;
  // Measured before creation, so the comparison at the end covers everything the control
  // allocated. The test bypasses Make because the reference in Owned would keep the record alive.
  Memory_GetUsage(&before, nullptr, nullptr, nullptr);
  ControlStruct *main = nullptr;
  Skin_CreateControlOfType(Skin, "Panel", nullptr, &main);
  // A plain copy that adds no reference. It stays valid just as long as the tree holds the
  // control, and must not be used after Control_Dispose below.
  ControlStruct *keep = main;
  Control_Release(&main);
  EXPECT_EQ(main, nullptr);
  EXPECT_EQ(keep->RefCount, 1);
  EXPECT_EQ(Manager()->ControlList.Count, 1);
  Control_Dispose(keep);  // the tree's reference was the last
  Memory_GetUsage(&after, nullptr, nullptr, nullptr);
  EXPECT_EQ(after, before);
}

// Ends the loop keyed by the control after a delay, through a timer of the skin's queue.
struct Ender {
  ControlStruct *Control;
  // Handed to Control_EndModal and delivered to the caller of Control_ShowModal through its code
  // argument.
  int32_t Code;
  TimerStruct *Timer = nullptr;
};
// The context is an Ender on the test's stack, so the timer has to be deleted before that test
// returns.
int EndFromTimer(TimerStruct *, void *context) {
  auto *ender = static_cast<Ender *>(context);
  Control_EndModal(ender->Control, ender->Code);
  return 1;
}

TEST_F(ControlTree, ModalRunOverAnEnabledParentDisablesAndGivesBackTheParent) {
  ControlStruct *main = Make("Main");
  ControlStruct *box = Make("Box");
  Control_SetVisible(main, 1);
  Control_SetActive(main, 1);
  Of("Main");
  Ender ender{box, 42};
  // Must be set before Control_ShowModal, which does not return until the run has ended. The timer
  // fires from inside that loop.
  Skin_SetTimer(Skin, 0.5, EndFromTimer, &ender, 1, 0, &ender.Timer);
  double start = Time_GetPreciseSeconds();
  int32_t code = 0;
  ASSERT_EQ(Control_ShowModal(box, main, &code), 1);
  EXPECT_EQ(code, 42);
  // Both bounds are on the virtual clock: the run lasts until the timer is due at 0.5 and ends
  // soon after it.
  EXPECT_GE(Time_GetPreciseSeconds() - start, 0.5);
  EXPECT_LT(Time_GetPreciseSeconds() - start, 0.6);
  // Main loses its activation to Box and is disabled for the run. On the way back it is enabled
  // first, because a disabled control cannot be activated.
  EXPECT_EQ(Of("Main"), (Seq{CONTROL_MESSAGEDEACTIVATE, CONTROL_MESSAGEDISABLE, CONTROL_MESSAGEENABLE,
                                  CONTROL_MESSAGEACTIVATE}));
  EXPECT_EQ(Manager()->ActiveControl, main);
  EXPECT_EQ(box->Modal, 0u);
  EXPECT_EQ(box->Visible, 1u);  // the caller hides or disposes it
  // The loop woke at least every tick while waiting.
  for (double wait : Windows.Waits) EXPECT_LE(wait, kSkinTickPeriod + 1e-9);
  TimerQueue_DeleteTimer(&ender.Timer);
  // Once the run is over, ending it again fails and leaves a log line.
  EXPECT_EQ(Control_EndModal(box, 1), 0);
  EXPECT_TRUE(Log.Contains("Control is not modal\n"));
}

TEST_F(ControlTree, ModalRunOverADisabledParentLeavesItDisabledAndCloseEndsWithOne) {
  ControlStruct *main = Make("Main");
  ControlStruct *box = Make("Box");
  Control_SetVisible(main, 1);
  Control_SetDisabled(main, 1);
  Of("Main");
  TestWindow *window = WindowOfControl(box);
  // Queued beforehand, so the modal loop picks it up and the close request arrives while the run
  // is in progress.
  Windows.Events.push_back([window] { window->Callback->Table->OnClose(window->Callback, &window->Interface); });
  int32_t code = 0;
  ASSERT_EQ(Control_ShowModal(box, main, &code), 1);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(main->Disabled, 1u);
  // Main was already disabled and not active, so the run changes nothing on it and has nothing to
  // give back.
  EXPECT_EQ(Messages.MessagesOf("Main"), Seq{});
  EXPECT_EQ(Messages.MessagesOf("Box"), (Seq{CONTROL_MESSAGESHOW, CONTROL_MESSAGEACTIVATE, CONTROL_MESSAGECLOSE, CONTROL_MESSAGEDEACTIVATE}));
}

TEST_F(ControlTree, DisposingAModalControlEndsItsRun) {
  ControlStruct *box = Make("Box");
  // The reaction queues the disposal instead of doing it on the spot, so Box is disposed by an
  // event that the running loop handles.
  Messages.Reactions["Box:7"] = [this](ControlStruct *control, void *) {
    Windows.Events.push_back([control] { Control_Dispose(control); });
    return 1;
  };
  int32_t code = 0;
  ASSERT_EQ(Control_ShowModal(box, nullptr, &code), 1);
  // A run ended by disposal reports -1; the variable started at 0, so the value was really
  // written.
  EXPECT_EQ(code, -1);
  EXPECT_EQ(Skin->LoopList.Count, 0);
}

TEST_F(ControlTree, EndingAnOuterRunWaitsForTheInnerOne) {
  ControlStruct *main = Make("Main");
  ControlStruct *inner = Make("Inner");
  int32_t innerCode = 0;
  bool started = false;
  Messages.Reactions["Main:7"] = [&](ControlStruct *, void *) {
    // Starts the inner run for the first 7 only; another 7 to Main would otherwise queue a second
    // one.
    if (!started) {
      started = true;
      // This event runs inside the outer loop, so the inner Control_ShowModal blocks on top of it
      // and the outer call cannot return first.
      Windows.Events.push_back([&] { Control_ShowModal(inner, main, &innerCode); });
    }
    return 1;
  };
  Messages.Reactions["Inner:7"] = [&](ControlStruct *, void *) {
    Windows.Events.push_back([&] {
      Control_EndModal(main, 3);  // the outer loop is marked ended but the inner one goes on
      EXPECT_EQ(Skin->LoopList.Count, 2);
      // Queued from within an event, so it takes a further turn of the inner loop. That the run
      // still gets there shows that ending the outer run did not stop the inner one.
      Windows.Events.push_back([&] { Control_EndModal(inner, 5); });
    });
    return 1;
  };
  int32_t code = 0;
  ASSERT_EQ(Control_ShowModal(main, nullptr, &code), 1);
  // Each run gets its own code: 3 was set first but is kept until the inner run has returned 5.
  EXPECT_EQ(innerCode, 5);
  EXPECT_EQ(code, 3);
}

// The fatal reports of the manager and of the window callbacks carry their own texts whole.
TEST_F(ControlTree, ManagerAndWindowChecksReportTheirOwnTexts) {
  // EXPECT_EXIT runs its statement in a child process, so the controls made there never enter this
  // process's Owned. The expected text is a regular expression, which is why the parentheses are
  // escaped.
  EXPECT_EXIT(
      {
        Make("Main");
        ControlManager_Destroy(&Skin->ControlManager);
      },
      testing::ExitedWithCode(1),
      "Assertion failed \\(Linked_IsEmpty\\(ControlStruct, &ControlManager->ControlList\\) == TRUE\\)\nNot all control "
      "were deleted");
  // Disposal empties the control list, so the first check passes, but it also clears the capture
  // role. The pointer is therefore put back by hand to reach the second check.
  EXPECT_EXIT(
      {
        Manager()->CaptureControl = Make("Main");
        Control_Dispose(Owned.back());
        Manager()->CaptureControl = Owned.back();
        ControlManager_Destroy(&Skin->ControlManager);
      },
      testing::ExitedWithCode(1),
      "Assertion failed \\(ControlManager->CaptureControl == NULL\\)\nCaptureControl is not NULL");
  // Even setting the script that is already in place is refused while a control exists.
  EXPECT_EXIT(
      {
        Make("Main");
        ControlManager_SetScript(Manager(), Manager()->Script);
      },
      testing::ExitedWithCode(1), "== TRUE\\)\nYou can't change Script while some controls exist");
  // The flag is set by hand because a real disposal also removes the window, and the callback
  // needs one to be called with.
  EXPECT_EXIT(
      {
        ControlStruct *main = Make("Main");
        IWindow *window = main->IWindowHandle;
        main->Disposed = 1;
        main->WindowCallback.Table->OnClose(&main->WindowCallback, window);
      },
      testing::ExitedWithCode(1),
      "Assertion failed \\(Control->Disposed == FALSE\\)\nInternal error: control disposed");
}

}  // namespace

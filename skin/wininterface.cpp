// The verifying state layer. The control tree changes a window's state only through these
// wrappers, which check the window's invariants before and after each change: a hidden or
// disabled window is neither active nor captured, a captured window is visible, enabled and
// active. A window layer that breaks them is a fatal report, not a silent drift.
#include "skin/wininterface.h"

#include "runtime/core.h"

// The names the checks are written with, so each report reads as its condition.
static constexpr uint32_t TRUE = 1;
static constexpr uint32_t FALSE = 0;

// Prints the condition as its source text, so a report shows names such as OldState.Capture rather
// than their values. The do/while wrapper makes it one statement that ends with the caller's
// semicolon, even under an unbraced if.
#define WIN_CHECK(condition)                                      \
  do {                                                            \
    if (!(condition)) {                                           \
      CORE_FAIL("Assertion failed (%s)\nInternal error\n", #condition); \
    }                                                             \
  } while (0)

// The window is checked before its table because the second check already reads through the
// pointer.
static void CheckWindow(IWindow *window) {
  CORE_CHECK_POINTER(window);
  CORE_CHECK_POINTER(window->Table);
}

// Fills all nine fields: GetRect gives four and the other five getters one each. The setters below
// leave their two records uninitialised and rely on this.
int WinInterface_GetState(IWindow *window, WindowStateStruct *state) {
  CheckWindow(window);
  CORE_CHECK_POINTER(state);
  const IWindowTable *table = window->Table;
  table->GetRect(window, &state->PositionX, &state->PositionY, &state->Width, &state->Height);
  table->IsVisible(window, &state->Visible);
  table->IsDisabled(window, &state->Disabled);
  table->IsActive(window, &state->Active);
  table->HasCapture(window, &state->Capture);
  table->IsMinimized(window, &state->Minimized);
  return 1;
}

// Needs locals named OldState and NewState at the place of use. It expands to four statements, so
// it must not stand alone under an unbraced if.
#define WIN_CHECK_PLACE_KEPT()                                \
  WIN_CHECK(NewState.PositionX == OldState.PositionX);        \
  WIN_CHECK(NewState.PositionY == OldState.PositionY);        \
  WIN_CHECK(NewState.Width == OldState.Width);                \
  WIN_CHECK(NewState.Height == OldState.Height)

int WinInterface_SetRect(IWindow *window, int32_t x, int32_t y, int32_t width, int32_t height) {
  CheckWindow(window);
  WindowStateStruct OldState, NewState;
  WinInterface_GetState(window, &OldState);
  window->Table->SetRect(window, x, y, width, height);
  WinInterface_GetState(window, &NewState);
  // These copies only give the arguments the field names, so that a failed check prints as
  // NewState.PositionX == PositionX.
  int32_t PositionX = x, PositionY = y, Width = width, Height = height;
  WIN_CHECK(NewState.PositionX == PositionX);
  WIN_CHECK(NewState.PositionY == PositionY);
  WIN_CHECK(NewState.Width == Width);
  WIN_CHECK(NewState.Height == Height);
  WIN_CHECK(NewState.Visible == OldState.Visible);
  WIN_CHECK(NewState.Disabled == OldState.Disabled);
  WIN_CHECK(NewState.Active == OldState.Active);
  WIN_CHECK(NewState.Capture == OldState.Capture);
  return 1;
}

int WinInterface_SetVisible(IWindow *window, uint32_t Visible) {
  CheckWindow(window);
  WindowStateStruct OldState, NewState;
  WinInterface_GetState(window, &OldState);
  // Tested before the setter runs, so a window that was already inconsistent is reported as such
  // and not blamed on this change.
  if (OldState.Visible == 0) {
    WIN_CHECK(OldState.Active == FALSE);
    WIN_CHECK(OldState.Capture == FALSE);
  }
  // Flags are compared as plain numbers, here and in the check below. Callers should pass 0 or 1:
  // a request of 2 on a window that keeps reporting 1 is fatal.
  if (OldState.Visible != Visible) window->Table->SetVisible(window, Visible);
  WinInterface_GetState(window, &NewState);
  WIN_CHECK_PLACE_KEPT();
  WIN_CHECK(NewState.Visible == Visible);
  WIN_CHECK(NewState.Disabled == OldState.Disabled);
  // Holds for showing as well as hiding. Showing must not activate the window, and a call with
  // Visible 1 on a window that is already active is fatal although the setter is skipped.
  WIN_CHECK(NewState.Active == FALSE);
  WIN_CHECK(NewState.Capture == FALSE);
  return 1;
}

int WinInterface_SetDisabled(IWindow *window, uint32_t Disabled) {
  CheckWindow(window);
  WindowStateStruct OldState, NewState;
  WinInterface_GetState(window, &OldState);
  if (OldState.Disabled == 1) {
    WIN_CHECK(OldState.Active == FALSE);
    WIN_CHECK(OldState.Capture == FALSE);
  }
  if (OldState.Disabled != Disabled) window->Table->SetDisabled(window, Disabled);
  WinInterface_GetState(window, &NewState);
  WIN_CHECK_PLACE_KEPT();
  WIN_CHECK(NewState.Visible == OldState.Visible);
  WIN_CHECK(NewState.Disabled == Disabled);
  // Capture must be gone whichever way the flag went, so it has to be released before or during
  // the disabling.
  WIN_CHECK(NewState.Capture == FALSE);
  return 1;
}

int WinInterface_SetActive(IWindow *window, uint32_t Active) {
  CheckWindow(window);
  WindowStateStruct OldState, NewState;
  WinInterface_GetState(window, &OldState);
  if (OldState.Active == 1) {
    WIN_CHECK(OldState.Visible == TRUE);
    WIN_CHECK(OldState.Disabled == FALSE);
  } else {
    // Capture requires activation, so an inactive window that still has capture is already broken.
    WIN_CHECK(OldState.Capture == FALSE);
  }
  if (OldState.Active != Active) window->Table->SetActive(window, Active);
  WinInterface_GetState(window, &NewState);
  WIN_CHECK_PLACE_KEPT();
  // Deactivation needs a visible, enabled window too, which fixes the order of calls. To hide a
  // captured window, use SetCapture 0, SetActive 0, SetVisible 0; hiding first would make the
  // later SetActive fail here.
  WIN_CHECK(NewState.Visible == TRUE);
  WIN_CHECK(NewState.Disabled == FALSE);
  WIN_CHECK(NewState.Capture == FALSE);
  return 1;
}

int WinInterface_SetCapture(IWindow *window, uint32_t Capture) {
  CheckWindow(window);
  WindowStateStruct OldState, NewState;
  WinInterface_GetState(window, &OldState);
  if (OldState.Capture == 1) {
    WIN_CHECK(OldState.Visible == TRUE);
    WIN_CHECK(OldState.Disabled == FALSE);
    WIN_CHECK(OldState.Active == TRUE);
  }
  if (OldState.Capture != Capture) window->Table->SetCapture(window, Capture);
  WinInterface_GetState(window, &NewState);
  WIN_CHECK_PLACE_KEPT();
  // Applies to releasing as well as taking capture, so capture has to be given up while the window
  // is still visible and enabled.
  WIN_CHECK(NewState.Visible == TRUE);
  WIN_CHECK(NewState.Disabled == FALSE);
  WIN_CHECK(NewState.Capture == Capture);
  return 1;
}

int WinInterface_SetMinimized(IWindow *window, uint32_t Minimized) {
  CheckWindow(window);
  WindowStateStruct OldState, NewState;
  WinInterface_GetState(window, &OldState);
  if (OldState.Minimized != Minimized) window->Table->SetMinimized(window, Minimized);
  WinInterface_GetState(window, &NewState);
  // Position, size and the active flag are not compared, so a window layer that moves or
  // deactivates a window while minimizing it passes.
  WIN_CHECK(NewState.Minimized == Minimized);
  WIN_CHECK(NewState.Visible == OldState.Visible);
  WIN_CHECK(NewState.Disabled == OldState.Disabled);
  WIN_CHECK(NewState.Capture == OldState.Capture);
  return 1;
}

// Controls and the control tree. Every visible element of a skin is a reference-counted
// ControlStruct: a node with a name, a type name, a place in its parent, the flags Visible,
// Disabled and Verbose, a registry of named typed properties, and the message callback of its
// type. Controls without a parent are top-level: each owns one window through IWindow. The
// ControlManagerStruct holds the top-level controls and the active, capture, focus and
// mouse-over roles, and reaches the skin's services through its host interface.
//
// Conventions: a null or foreign handle is fatal; an operation on a disposed control logs
// "Control [type]:[name]: disposed" and returns 0; a refused request logs the refusing site and
// its reason and returns 0; everything else returns 1.
#pragma once
#include <cstdint>

#include "runtime/linked.h"
#include "runtime/timerqueue.h"
#include "skin/dictionary.h"
#include "skin/property.h"
#include "skin/rectangle.h"
#include "skin/wininterface.h"

struct CanvasStruct;
struct ControlStruct;
struct FFSStruct;

// ---- messages -------------------------------------------------------------------------------

enum ControlMessage : uint32_t {
  CONTROL_MESSAGECREATE = 1,
  CONTROL_MESSAGEDESTROY = 2,
  CONTROL_MESSAGETIMER = 3,
  CONTROL_MESSAGEPAINT = 4,
  CONTROL_MESSAGEPOSTPAINT = 5,
  CONTROL_MESSAGECLOSE = 6,
  CONTROL_MESSAGEACTIVATE = 7,
  CONTROL_MESSAGEDEACTIVATE = 8,
  CONTROL_MESSAGESIZING = 9,
  CONTROL_MESSAGESIZE = 10,
  CONTROL_MESSAGEMOVING = 11,
  CONTROL_MESSAGEMOVE = 12,
  CONTROL_MESSAGESHOW = 13,
  CONTROL_MESSAGEHIDE = 14,
  CONTROL_MESSAGEENABLE = 15,
  CONTROL_MESSAGEDISABLE = 16,
  CONTROL_MESSAGECAPTURE = 17,
  CONTROL_MESSAGECAPTURELOST = 18,
  CONTROL_MESSAGEHITTEST = 30,
  CONTROL_MESSAGEMOUSEENTER = 31,
  CONTROL_MESSAGEMOUSELEAVE = 32,
  CONTROL_MESSAGEMOUSEMOVE = 33,
  CONTROL_MESSAGELBUTTONDOWN = 34,
  CONTROL_MESSAGELBUTTONUP = 35,
  CONTROL_MESSAGERBUTTONDOWN = 36,
  CONTROL_MESSAGERBUTTONUP = 37,
  CONTROL_MESSAGEMBUTTONDOWN = 38,
  CONTROL_MESSAGEMBUTTONUP = 39,
  CONTROL_MESSAGEMINIMIZE = 40,
  CONTROL_MESSAGERESTORE = 41,
};

// The callback of a control type: (the type's state word, message, the message's argument
// record or null) -> 1 when the type handled the message.
typedef int (*ControlTypeCallback)(echandle handle, uint32_t message, void *arguments);

// Argument records, one per message that carries arguments.
struct ControlCreateArgs {
  echandle *Handle;  // the type stores its state here
  ControlStruct *OwnerControlHandle;
  ControlTypeCallback NextCallback;
  echandle NextCallbackHandle;
};
struct ControlDestroyArgs {
  echandle *Handle;
};
struct ControlPaintArgs {  // messages 4 and 5
  CanvasStruct *Canvas;
  RectangleStruct *Rectangle;  // dirty area in the control's own coordinates
};
struct ControlSizingArgs {  // message 9: the callback may change both
  int32_t *Width;
  int32_t *Height;
};
struct ControlSizeArgs {
  int32_t Width;
  int32_t Height;
};
struct ControlMovingArgs {  // message 11: the callback may change both
  int32_t *X;
  int32_t *Y;
};
struct ControlPointArgs {  // messages 12 and 33 to 39
  int32_t X;
  int32_t Y;
};
struct ControlHitTestArgs {
  int32_t X;
  int32_t Y;
  uint32_t *Result;  // set to 1 where the control is transparent
};

// ---- the host interface ---------------------------------------------------------------------

struct ControlManagerScript;
struct ControlManagerScriptTable {
  int (*CreateWindow)(ControlManagerScript *host, IWindowCallback *callback, IWindow **window);
  int (*SetTimer)(ControlManagerScript *host, double interval, TimerCallback callback, void *context, int start,
                  int repeat, TimerStruct **timer);
  int (*RunScript)(ControlManagerScript *host, ControlStruct *control, const char *name);
  int (*RunLoop)(ControlManagerScript *host, void *key, int32_t *code);
  int (*EndLoop)(ControlManagerScript *host, void *key, int32_t code);
};
struct ControlManagerScript {
  const ControlManagerScriptTable *Table;
};

// ---- records --------------------------------------------------------------------------------

struct ControlManagerStruct;

typedef int (*PropertyGetter)(void *context, PropertyStruct *property);
typedef int (*PropertySetter)(void *context, PropertyStruct *property);

struct ControlPropertyEntry {
  uint32_t Type;
  PropertyGetter Getter;
  void *GetterContext;
  PropertySetter Setter;  // null: read-only
  void *SetterContext;
  uint32_t Serializable;  // the skin loader may set it from XML
};

struct ControlStruct {
  const char *ClassCheck;
  IWindowCallback WindowCallback;  // the object handed to the window
  int32_t RefCount;
  uint32_t Disposed;
  ControlManagerStruct *Manager;
  IWindow *IWindowHandle;  // top-level controls only
  ControlStruct *Next;
  ControlStruct *Previous;
  ControlStruct *Parent;
  LinkedListStruct Children;
  char *Name;  // managed string
  char *Type;  // managed string
  FFSStruct *Container;
  ControlTypeCallback Callback;
  echandle Handle;
  uint32_t Verbose;
  uint32_t Visible;
  uint32_t Disabled;
  int32_t X;
  int32_t Y;
  int32_t Width;
  int32_t Height;
  uint32_t Modal;
  int32_t ModalChildCount;
  DictionaryStruct *Properties;
};

struct ControlManagerStruct {
  const char *ClassCheck;
  ControlManagerScript *Script;
  LinkedListStruct ControlList;  // top-level controls in creation order
  ControlStruct *ActiveControl;  // the four roles hold no reference
  ControlStruct *CaptureControl;
  ControlStruct *MouseOverControl;
  ControlStruct *FocusControl;  // never set
  // Set by the painting side; slot 1 forwards to it (nothing is painted without one).
  int (*PaintWindow)(ControlStruct *control, CanvasStruct *canvas);
};

// ---- manager --------------------------------------------------------------------------------

int ControlManager_Create(ControlManagerStruct **manager);
// Fatal unless every control is gone and no role is held.
int ControlManager_Destroy(ControlManagerStruct **manager);
// Only while no control exists.
int ControlManager_SetScript(ControlManagerStruct *manager, ControlManagerScript *script);
// The first top-level control with a reference added, or null.
int ControlManager_GetFirstControl(ControlManagerStruct *manager, ControlStruct **control);
// Dotted path among the top-level controls, names compared without case; always 1, the control
// with a reference added or null.
int ControlManager_FindControl(ControlManagerStruct *manager, const char *path, ControlStruct **control);
int ControlManager_SetActiveControl(ControlManagerStruct *manager, ControlStruct *control);
int ControlManager_ActivateOther(ControlManagerStruct *manager, ControlStruct *control);
int ControlManager_SetCaptureControl(ControlManagerStruct *manager, ControlStruct *control);
// Message 3 to every control, depth first.
int ControlManager_Tick(ControlManagerStruct *manager);

// ---- creation and lifetime ------------------------------------------------------------------

// A hidden, enabled, untyped control at 0, 0 with 100 x 100 and two references: the tree's and
// the caller's. A top-level control gets its window at once.
int Control_Create(ControlManagerStruct *manager, ControlStruct *parent, ControlStruct **control);
// Takes the control and its subtree out of the tree; a running modal loop of one of them ends
// with code -1.
int Control_Dispose(ControlStruct *control);
int Control_AddRef(ControlStruct *control);
// Drops the variable's reference and clears it; the last reference frees a disposed control.
int Control_Release(ControlStruct **control);
uint32_t Control_IsDisposed(ControlStruct *control);
// Detaches the current type (message 2) and attaches the new one (message 1).
int Control_SetCallback(ControlStruct *control, ControlTypeCallback callback);

// ---- accessors ------------------------------------------------------------------------------

int Control_SetName(ControlStruct *control, const char *name);
int Control_GetName(ControlStruct *control, const char **name);
int Control_SetType(ControlStruct *control, const char *type);
int Control_GetType(ControlStruct *control, const char **type);
int Control_SetContainer(ControlStruct *control, FFSStruct *container);
int Control_GetContainer(ControlStruct *control, FFSStruct **container);
int Control_GetPosition(ControlStruct *control, int32_t *x, int32_t *y);
int Control_GetSize(ControlStruct *control, int32_t *width, int32_t *height);
int Control_IsVisible(ControlStruct *control, uint32_t *flag);
int Control_IsDisabled(ControlStruct *control, uint32_t *flag);
int Control_IsModal(ControlStruct *control, uint32_t *flag);
int Control_SetVerbose(ControlStruct *control, uint32_t flag);
int Control_GetVerbose(ControlStruct *control, uint32_t *flag);
// Neighbours with a reference added, or null.
int Control_GetParent(ControlStruct *control, ControlStruct **parent);
int Control_GetFirstChild(ControlStruct *control, ControlStruct **child);
int Control_GetNext(ControlStruct *control, ControlStruct **next);
int Control_GetWindow(ControlStruct *control, IWindow **window);
// Fatal for a child control (it has no window).
int Control_GetNativeHandle(ControlStruct *control, void **handle);
// Runs the named skin script with the control as "This"; 1 whatever the script did.
int Control_RunScript(ControlStruct *control, const char *name);
// The manager's host interface (for control types that set timers or run scripts).
int Control_GetScript(ControlStruct *control, ControlManagerScript **script);

// ---- properties -----------------------------------------------------------------------------

// 0 with "Property %s already registered." when the name exists in any case.
int Control_RegisterProperty(ControlStruct *control, const char *name, uint32_t type, PropertyGetter getter,
                             void *getterContext, PropertySetter setter, void *setterContext, uint32_t serializable);
int Control_GetPropertyInfo(ControlStruct *control, const char *name, uint32_t *type, uint32_t *readonly,
                            uint32_t *serializable);
// The property must have the registered type; the result is the setter's.
int Control_SetProperty(ControlStruct *control, const char *name, PropertyStruct *property);
int Control_GetProperty(ControlStruct *control, const char *name, PropertyStruct *property);

// ---- messages and state changes -------------------------------------------------------------

// The callback's result; 0 for a control without a type; a disposed control logs and gets none.
int Control_SendMessage(ControlStruct *control, uint32_t message, void *arguments);
int Control_SetVisible(ControlStruct *control, uint32_t flag);
int Control_SetDisabled(ControlStruct *control, uint32_t flag);
int Control_SetPosition(ControlStruct *control, int32_t x, int32_t y);
int Control_SetSize(ControlStruct *control, int32_t width, int32_t height);
int Control_SetActive(ControlStruct *control, uint32_t flag);
int Control_SetCapture(ControlStruct *control, uint32_t flag);
// Top-level controls only (fatal otherwise).
int Control_SetMinimized(ControlStruct *control, uint32_t flag);
// Always refused: the toolkit has no keyboard focus.
int Control_SetFocus(ControlStruct *control, uint32_t flag);
int Control_HasCapture(ControlStruct *control, uint32_t *flag);
int Control_HasFocus(ControlStruct *control, uint32_t *flag);
int Control_IsMouseOver(ControlStruct *control, uint32_t *flag);
// Repaints the area (control coordinates; null: the whole control) through its window.
int Control_Invalidate(ControlStruct *control, const RectangleStruct *rectangle);
// Runs the control modally over the parent (or none) until Control_EndModal; the end code goes
// to *code.
int Control_ShowModal(ControlStruct *control, ControlStruct *parent, int32_t *code);
int Control_EndModal(ControlStruct *control, int32_t code);
int Control_MinimizeModal(ControlStruct *control);

// ---- hit testing and mouse routing ----------------------------------------------------------

// 1 when the local point hits the control (inside it, and not answered transparent).
int Control_HitTest(ControlStruct *control, int32_t x, int32_t y);
// The visible, enabled control under the point (the control's coordinates), last child first.
int Control_FindAt(ControlStruct *control, int32_t x, int32_t y, ControlStruct **found, int32_t *foundX,
                   int32_t *foundY);
// Window coordinates of the top-level control into the control's own.
int Control_WindowToLocal(ControlStruct *control, ControlStruct *top, int32_t x, int32_t y, int32_t *localX,
                          int32_t *localY);

// ---- painting -------------------------------------------------------------------------------

// Paints the control (message 4; opaque white when its type does not paint) and its visible
// children, each clipped to its share of the rectangle (the control's coordinates). The canvas
// origin is the control's top-left corner.
int Control_PaintTree(ControlStruct *control, CanvasStruct *canvas, int32_t originX, int32_t originY,
                      const RectangleStruct *rectangle);
// A window's paint: the tree within the canvas clip, then message 5 to the top-level control.
int Control_PaintWindow(ControlStruct *control, CanvasStruct *canvas);

// ---- shared by the module's files -----------------------------------------------------------

// 1 (after the "disposed" line) when the control is disposed.
int Control_ReportDisposed(ControlStruct *control);
// The first of the two lines of a refusal: type, name and the refusing site.
void Control_ReportRefusal(ControlStruct *control, const char *file, int line);
#define CONTROL_REFUSE(control, ...) \
  (Control_ReportRefusal((control), CORE_SITE), Core_Print(__VA_ARGS__), 0)
// The control behind a window callback; fatal unless the window is its own and it is not
// disposed (every slot checks this first).
ControlStruct *Control_FromWindowCallback(IWindowCallback *callback, IWindow *window);
// Slot 0 of the window callbacks (mouse routing).
int Control_OnWindowMouse(IWindowCallback *callback, IWindow *window, int32_t code, int32_t x, int32_t y);
extern const char kControlTag[];
extern const IWindowCallbackTable kControlWindowCallbackTable;

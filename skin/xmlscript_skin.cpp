// Built-in commands over the skin: the shell's open, nested run loops, script timers, and the
// control operations a skin needs to create, find, inspect, change, show modally and dispose
// of its controls. A Control parameter holds a reference while the command runs.
#include "platform/shell.h"
#include "runtime/xml.h"
#include "skin/skin.h"
#include "skin/xmlscript.h"


// Lets scripts act on the skin and its controls. Each handler checks its parameters through
// XMLScript_WithParameters or XMLScript_ExpectNoChildren, calls the skin or control function, and
// stores the outcome in the result property. Returning 0 stops the script, so handlers choose
// between that and a result the script can test, such as a null control or an error code. Commands
// on one control share a wrapper made by CONTROL_COMMAND, which rejects a null control before the
// body runs. The skin comes from the interpreter's context, which must be set by then; only
// ShellOpen works without one.
static SkinStruct *SkinOf(XMLScriptStruct *script) {
  void *context = nullptr;
  XMLScript_GetContext(script, &context);
  auto *skin = static_cast<SkinStruct *>(context);
  CORE_CHECK_POINTER(skin);
  return skin;
}

// The commands that work on a control refuse a null one.
static ControlStruct *Required(PropertyStruct *parameter) {
  // A property can have the control type and still hold null, so the type check in
  // XMLScript_GetParameters does not catch this. The returned pointer is borrowed from the
  // parameter, which keeps the control alive until the parameters are freed.
  ControlStruct *control = parameter->Value.Control;
  if (control == nullptr) Core_Print("Required parameter (%s) is NULL\n", "Control");
  return control;
}

// Hands a control found by the command to the result: the result takes its own reference.
static int SetControlResult(PropertyStruct *result, ControlStruct *control) {
  // The result takes its reference before the command's own is dropped; the other way round, the
  // control could be freed in between. A null control is stored as a null result and nothing is
  // released.
  Property_SetControl(result, control);
  if (control != nullptr) Control_Release(&control);
  return 1;
}

// ---- shell ----------------------------------------------------------------------------------

constexpr int kShellOpenPathSize = 4096;

static int CmdShellOpen(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPESTRING};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    const char *path = p[0]->Value.String;
    void *context = nullptr;
    XMLScript_GetContext(s, &context);
    auto *skin = static_cast<SkinStruct *>(context);  // a bare interpreter has no skin, so no gate
    // Declared outside the if because path may point into it until the shell call is done.
    char gated[kShellOpenPathSize];
    if (skin != nullptr && skin->OpenGate != nullptr) {
      // The gate can replace the path: what it writes to the buffer is what gets opened, not the
      // script's text.
      if (!skin->OpenGate(skin->OpenGateContext, path, gated, sizeof(gated))) {
        Core_Print("ShellOpen [%s] refused\n", path);
        // A refusal is an ordinary result. The script goes on and sees the failure code, the same
        // type of value it gets from a real attempt.
        return Property_SetInt32(r, kShellOpenFailed);
      }
      path = gated;
    }
    int code = PlatformShell_Open(path, nullptr);
    // Tested first, so that in log-only mode the code is never reported as a failed start.
    if (PlatformShell_IsLogOnly()) {
      Core_Print("ShellOpen [%s] logged, not started\n", path);
    } else if (code != kShellOpenStarted) {
      Core_Print("ShellOpen [%s] failed (%d)\n", path, code);
    }
    return Property_SetInt32(r, code);
  });
}

// Exported on its own and not listed in kXMLScriptSkinCommands, so registering that table does not
// add this command.
const XMLScriptBuiltin kXMLScriptShellOpen = {"ShellOpen", CmdShellOpen};

// ---- loops and timers -----------------------------------------------------------------------

static int CmdRunLoop(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  if (!XMLScript_ExpectNoChildren(s, d, e)) return 0;
  // The script receives -1 if the loop succeeds without supplying a code.
  int32_t code = -1;
  if (!Skin_RunLoop(SkinOf(s), s, &code)) return 0;
  return Property_SetInt32(r, code);
}

static int CmdEndLoop(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPEINT32};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    // If the skin refuses to end a loop, the command fails and the script stops with it; the
    // Boolean result is therefore 1 whenever there is one.
    if (!Skin_EndLoop(SkinOf(s), s, p[0]->Value.Int32)) return 0;
    return Property_SetBoolean(r, 1);
  });
}

static int CmdSetTimer(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  // The interval must be a Float64 value. An Int32 constant is refused by the type check, since
  // parameters are not converted.
  static const int32_t types[] = {PROPERTY_TYPESTRING, PROPERTY_TYPEFLOAT64};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    int32_t id = 0;
    if (!XMLScript_AddTimer(s, p[0]->Value.String, p[1]->Value.Float64, &id)) return 0;
    // This id is the only handle the script gets for the timer, and Skin_KillTimer expects it
    // back.
    return Property_SetInt32(r, id);
  });
}

static int CmdKillTimer(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPEINT32};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    // An unknown id fails the command. Killing the same timer twice therefore stops the script at
    // the second call, because the first has already removed the record.
    if (!XMLScript_RemoveTimer(s, p[0]->Value.Int32)) return 0;
    return Property_SetBoolean(r, 1);
  });
}

// ---- the skin's controls --------------------------------------------------------------------

static int CmdCreateControl(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPESTRING};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    ControlStruct *control = nullptr;
    // Failure to create is not a command failure: the script gets a null control and can test for
    // it. Skin_DoModal and Control_Create stop the script in the same situation.
    if (!Skin_CreateControl(SkinOf(s), p[0]->Value.String, &control)) control = nullptr;
    return SetControlResult(r, control);
  });
}

static int CmdDoModal(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPESTRING, PROPERTY_TYPECONTROL};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    ControlStruct *control = nullptr;
    if (!Skin_CreateControl(SkinOf(s), p[0]->Value.String, &control)) return 0;
    int32_t code = -1;
    // The second parameter goes through without the Required check, so a script may pass a null
    // control here.
    int shown = Control_ShowModal(control, p[1]->Value.Control, &code);
    // The script may have disposed of the control while it was shown, so that is checked first.
    // Disposal and release both come before the test of shown, so a failed show leaves no control
    // behind.
    if (!Control_IsDisposed(control)) Control_Dispose(control);
    Control_Release(&control);
    if (!shown) return 0;
    return Property_SetInt32(r, code);
  });
}

// The first control of a sibling list named like the text; a disposed one fails the search.
static int FindByName(ControlStruct *first, const char *name, ControlStruct **found) {
  *found = nullptr;
  // The order of the list matters. With A, a disposed B and then C, a search for A succeeds, while
  // a search for C stops at B and returns 0. A name that is simply absent returns 1 with found
  // left null.
  for (ControlStruct *c = first; c != nullptr; c = c->Next) {
    if (Control_IsDisposed(c)) {
      Control_ReportDisposed(c);
      return 0;
    }
    if (String_EqualNoCase(c->Name, name)) {
      // This reference keeps the control alive until SetControlResult has given the result its own
      // and drops this one.
      Control_AddRef(c);
      *found = c;
      return 1;
    }
  }
  return 1;
}

static int CmdFindControl(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPESTRING};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    ControlStruct *found = nullptr;
    // Only this list is walked; the search does not go down into the controls' children. An
    // unknown name gives the script a null control, not a failure.
    LinkedListStruct *list = &SkinOf(s)->ControlManager->ControlList;
    if (!FindByName(Linked_First(ControlStruct, list), p[0]->Value.String, &found)) return 0;
    return SetControlResult(r, found);
  });
}

static int CmdRunScript(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPESTRING, PROPERTY_TYPECONTROL};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    // The script's parameters are name, then control, the reverse of the order in the call. The
    // control may be null.
    if (!Skin_RunScript(SkinOf(s), p[1]->Value.Control, p[0]->Value.String)) return 0;
    return Property_SetBoolean(r, 1);
  });
}

static int CmdGetFirstControl(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  if (!XMLScript_ExpectNoChildren(s, d, e)) return 0;
  ControlStruct *first = nullptr;
  // The call's return value is not used: if it sets no control, first stays null and the script
  // gets a null result. A control it does set must come with a reference, because SetControlResult
  // releases one.
  ControlManager_GetFirstControl(SkinOf(s)->ControlManager, &first);
  return SetControlResult(r, first);
}

static int CmdControlCreate(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPESTRING, PROPERTY_TYPECONTROL};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    ControlStruct *control = nullptr;
    // Unlike Skin_CreateControl, a failure here stops the script. The control in the second
    // parameter may be null.
    if (!Skin_CreateControlOfType(SkinOf(s), p[0]->Value.String, p[1]->Value.Control, &control)) return 0;
    return SetControlResult(r, control);
  });
}

// ---- operations on one control --------------------------------------------------------------

#define CONTROL_COMMAND(Name, ...)                                                                  \
  static int Cmd##Name(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {     \
    static const int32_t types[] = {PROPERTY_TYPECONTROL, ##__VA_ARGS__};                           \
    return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) -> int {                          \
      ControlStruct *control = Required(p[0]);                                                      \
      if (control == nullptr) return 0;                                                             \
      return Name##Body(s, control, p, r);                                                          \
    });                                                                                             \
  }

static int Control_DisposeBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **, PropertyStruct *r) {
  // The outcome of the disposal becomes the Boolean result, so a script can see a 0 and carry on.
  return Property_SetBoolean(r, static_cast<uint32_t>(Control_Dispose(c)));
}
static int Control_GetNameBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **, PropertyStruct *r) {
  // The result of Control_GetName is not looked at below, so a disposed control has to be caught
  // here.
  if (Control_ReportDisposed(c)) return 0;
  const char *name = nullptr;
  Control_GetName(c, &name);
  return Property_SetString(r, name);
}
static int Control_GetTypeBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **, PropertyStruct *r) {
  if (Control_ReportDisposed(c)) return 0;
  const char *type = nullptr;
  Control_GetType(c, &type);
  return Property_SetString(r, type);
}
static int Control_SetPropertyBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **p, PropertyStruct *r) {
  if (!Control_SetProperty(c, p[1]->Value.String, p[2])) return 0;
  // The result is the value as the script passed it, not read back from the control, so the
  // command can itself serve as a parameter of another one.
  return Property_Copy(p[2], r);
}
static int Control_GetPropertyBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **p, PropertyStruct *r) {
  // The property is written straight into the result, so the type the script receives depends on
  // the property it asks for.
  return Control_GetProperty(c, p[1]->Value.String, r);
}
// A refused activation or minimize is logged and the script goes on; only a disposed control
// fails these commands.
static int Control_SetActiveBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **p, PropertyStruct *r) {
  // Only a Boolean of exactly 1 activates. When a live control refuses, the first test is true and
  // the second false, so the command still succeeds.
  if (!Control_SetActive(c, p[1]->Value.Boolean == 1 ? 1 : 0) && Control_IsDisposed(c)) return 0;
  return Property_SetBoolean(r, 1);
}
static int Control_ShowModalBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **p, PropertyStruct *r) {
  int32_t code = -1;
  // The control stays in existence afterwards, unlike in Skin_DoModal, which creates and disposes
  // of its own. The second parameter may be null.
  if (!Control_ShowModal(c, p[1]->Value.Control, &code)) return 0;
  return Property_SetInt32(r, code);
}
static int Control_GetParentBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **, PropertyStruct *r) {
  ControlStruct *parent = nullptr;
  // A 0 from the getter fails the command. Success without a parent leaves the pointer null, and
  // the script gets a null control.
  if (!Control_GetParent(c, &parent)) return 0;
  return SetControlResult(r, parent);
}
static int Control_GetFirstChildBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **, PropertyStruct *r) {
  ControlStruct *child = nullptr;
  // A script walks the children by starting here and continuing with Control_GetNext. Each step
  // hands over a reference of its own, so the control just reached stays valid while the script
  // holds the result.
  if (!Control_GetFirstChild(c, &child)) return 0;
  return SetControlResult(r, child);
}
static int Control_GetNextBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **, PropertyStruct *r) {
  ControlStruct *next = nullptr;
  if (!Control_GetNext(c, &next)) return 0;
  return SetControlResult(r, next);
}
static int Control_GetChildByNameBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **p, PropertyStruct *r) {
  // Needed because the child list is read directly below, without a control function that could
  // refuse a disposed control.
  if (Control_ReportDisposed(c)) return 0;
  ControlStruct *found = nullptr;
  // Looks at direct children only. As in Skin_FindControl, no match gives a null control, while a
  // disposed child met before the match fails the command.
  if (!FindByName(Linked_First(ControlStruct, &c->Children), p[1]->Value.String, &found)) return 0;
  return SetControlResult(r, found);
}
static int Control_IsModalBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **, PropertyStruct *r) {
  uint32_t modal = 0;
  // A failed query stops the script, so it cannot be mistaken for the answer "not modal".
  if (!Control_IsModal(c, &modal)) return 0;
  return Property_SetBoolean(r, modal);
}
static int Control_EndModalBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **p, PropertyStruct *r) {
  if (!Control_EndModal(c, p[1]->Value.Int32)) return 0;
  return Property_SetBoolean(r, 1);
}
static int Control_MinimizeModalBody(XMLScriptStruct *, ControlStruct *c, PropertyStruct **, PropertyStruct *r) {
  if (!Control_MinimizeModal(c) && Control_IsDisposed(c)) return 0;
  return Property_SetBoolean(r, 1);
}

// Each use defines Cmd plus the name and calls the name plus Body, so the matching body must stand
// above. The control type is put first in the list, which makes p[0] the control and starts the
// listed types at p[1]. For Control_SetProperty that means p[1] is the property's name and p[2]
// its value of any type.
CONTROL_COMMAND(Control_Dispose)
CONTROL_COMMAND(Control_GetName)
CONTROL_COMMAND(Control_GetType)
CONTROL_COMMAND(Control_SetProperty, PROPERTY_TYPESTRING, kScriptAnyType)
CONTROL_COMMAND(Control_GetProperty, PROPERTY_TYPESTRING)
CONTROL_COMMAND(Control_SetActive, PROPERTY_TYPEBOOLEAN)
CONTROL_COMMAND(Control_ShowModal, PROPERTY_TYPECONTROL)
CONTROL_COMMAND(Control_GetParent)
CONTROL_COMMAND(Control_GetFirstChild)
CONTROL_COMMAND(Control_GetNext)
CONTROL_COMMAND(Control_GetChildByName, PROPERTY_TYPESTRING)
CONTROL_COMMAND(Control_IsModal)
CONTROL_COMMAND(Control_EndModal, PROPERTY_TYPEINT32)
CONTROL_COMMAND(Control_MinimizeModal, PROPERTY_TYPEINT32)

const XMLScriptBuiltin kXMLScriptSkinCommands[] = {
    {"Skin_RunLoop", CmdRunLoop},
    {"Skin_EndLoop", CmdEndLoop},
    {"Skin_SetTimer", CmdSetTimer},
    {"Skin_KillTimer", CmdKillTimer},
    {"Skin_CreateControl", CmdCreateControl},
    {"Skin_DoModal", CmdDoModal},
    {"Skin_FindControl", CmdFindControl},
    {"Skin_RunScript", CmdRunScript},
    {"Skin_GetFirstControl", CmdGetFirstControl},
    {"Control_Create", CmdControlCreate},
    {"Control_Dispose", CmdControl_Dispose},
    {"Control_GetName", CmdControl_GetName},
    {"Control_GetType", CmdControl_GetType},
    {"Control_SetProperty", CmdControl_SetProperty},
    {"Control_GetProperty", CmdControl_GetProperty},
    {"Control_SetActive", CmdControl_SetActive},
    {"Control_ShowModal", CmdControl_ShowModal},
    {"Control_GetParent", CmdControl_GetParent},
    {"Control_GetFirstChild", CmdControl_GetFirstChild},
    {"Control_GetNext", CmdControl_GetNext},
    {"Control_GetChildByName", CmdControl_GetChildByName},
    {"Control_IsModal", CmdControl_IsModal},
    {"Control_EndModal", CmdControl_EndModal},
    {"Control_MinimizeModal", CmdControl_MinimizeModal},
};
// Computed here because the header declares the array without a size, so sizeof cannot be used on
// it elsewhere. New entries in the table are counted automatically.
const int kXMLScriptSkinCommandCount = static_cast<int>(sizeof(kXMLScriptSkinCommands) / sizeof(kXMLScriptSkinCommands[0]));

// Controls: records, creation and disposal, reference counts, the property registry, lookup by
// dotted path and the plain accessors. Messages, state changes, modality and the window
// callbacks live in bcontrol_state.cpp; mouse routing in bcontrol_mouse.cpp.
//
// A new control carries two references: the tree's, given up at disposal, and the creator's.
// A disposed control stays readable as a record while references remain, so its name and type
// still serve the "disposed" line.
#include "skin/bcontrol.h"

#include "skin/mstring.h"

// Builds control records, links them into either the manager's list or a parent's child list, and
// takes them apart again. The manager needs its script host before the first control is created,
// because a top-level control asks that host for its window. Creation ends by filling a
// per-control dictionary with typed getter and setter pairs; a property write is looked up there,
// checked against the registered type and passed to a setter, which for the common properties
// calls the matching state change function. Disposal clears roles and the window first, then walks
// the subtree cutting links, types and properties, while the memory itself waits for the reference
// count to reach zero.
const char kControlTag[] = "ControlStruct";
static const char kControlManagerTag[] = "ControlManagerStruct";

constexpr int32_t kControlInitialSize = 100;

// The result is inverted against the usual convention: 1 means the caller must stop, hence the
// recurring "if (...) return 0". Name and Type can be printed here because DropReference frees
// them together with the record, not at disposal.
int Control_ReportDisposed(ControlStruct *control) {
  if (control->Disposed == 0) return 0;
  Core_Print("Control [%s]:[%s]: disposed\n", control->Type, control->Name);
  return 1;
}

// CONTROL_REFUSE calls this with CORE_SITE, which supplies both the file and the line argument,
// and then prints the reason as the second line.
void Control_ReportRefusal(ControlStruct *control, const char *file, int line) {
  Core_Print("Control [%s]:[%s]: (%s:%d)\n", control->Type, control->Name, file, line);
}

// ---- manager --------------------------------------------------------------------------------

int ControlManager_Create(ControlManagerStruct **manager) {
  // Script is not set here, and Control_Create insists on it, so ControlManager_SetScript has to
  // run between the two.
  CORE_CHECK_POINTER(manager);
  ControlManagerStruct *created = MEMORY_NEW(ControlManagerStruct);
  created->ClassCheck = kControlManagerTag;
  Linked_Init(ControlStruct, &created->ControlList);
  // The painter is reached through this pointer, so it can be replaced per manager without
  // touching the window callbacks.
  created->PaintWindow = Control_PaintWindow;
  *manager = created;
  return 1;
}

// The caller's variable is cleared before the checks. Every control has to be disposed first: that
// empties ControlList, and Control_Dispose also gives up the roles checked below. References still
// held to disposed controls do not stop the manager from going, since those records no longer
// point to it.
int ControlManager_Destroy(ControlManagerStruct **manager) {
  CORE_CHECK_POINTER(manager);
  ControlManagerStruct *ControlManager = *manager;
  CORE_CHECK_HANDLE(ControlManager, kControlManagerTag);
  *manager = nullptr;
  if (!Linked_IsEmpty(ControlStruct, &ControlManager->ControlList)) {
    CORE_FAIL("Assertion failed (Linked_IsEmpty(ControlStruct, &ControlManager->ControlList) == TRUE)\n"
              "Not all control were deleted\n");
  }
  if (ControlManager->ActiveControl != nullptr) {
    CORE_FAIL("Assertion failed (ControlManager->ActiveControl == NULL)\nActiveControl is not NULL\n");
  }
  if (ControlManager->CaptureControl != nullptr) {
    CORE_FAIL("Assertion failed (ControlManager->CaptureControl == NULL)\nCaptureControl is not NULL\n");
  }
  if (ControlManager->FocusControl != nullptr) {
    CORE_FAIL("Assertion failed (ControlManager->FocusControl == NULL)\nFocusControl is not NULL\n");
  }
  if (ControlManager->MouseOverControl != nullptr) {
    CORE_FAIL("Assertion failed (ControlManager->MouseOverControl == NULL)\nMouseOverControl is not NULL\n");
  }
  ControlManager->ClassCheck = nullptr;
  MEMORY_DELETE(ControlManager);
  return 1;
}

// Windows come from the script host in Control_Create, and modal loops and scripts later go
// through manager->Script again. Swapping the host under living controls would send those later
// calls to a host that did not create their windows.
int ControlManager_SetScript(ControlManagerStruct *manager, ControlManagerScript *script) {
  CORE_CHECK_HANDLE(manager, kControlManagerTag);
  CORE_CHECK_POINTER(script);
  if (!Linked_IsEmpty(ControlStruct, &manager->ControlList)) {
    CORE_FAIL("Assertion failed (Linked_IsEmpty(ControlStruct, &ControlManager->ControlList) == TRUE)\n"
              "You can't change Script while some controls exist\n");
  }
  manager->Script = script;
  return 1;
}

// Adds the reference that the lookup functions hand out; null passes through, so an empty list or
// a missing neighbour needs no special case. Whoever receives a non-null result owes a
// Control_Release.
static ControlStruct *Referenced(ControlStruct *control) {
  if (control != nullptr) Control_AddRef(control);
  return control;
}

int ControlManager_GetFirstControl(ControlManagerStruct *manager, ControlStruct **control) {
  CORE_CHECK_HANDLE(manager, kControlManagerTag);
  CORE_CHECK_POINTER(control);
  *control = Referenced(Linked_First(ControlStruct, &manager->ControlList));
  return 1;
}

// The first control of the list named like the path's first segment, continued in its children.
static ControlStruct *FindInList(LinkedListStruct *list, const char *path) {
  // Stays null for a path without a dot, which marks the last segment. For "Main.Ok" the dot is at
  // offset 4, so segment is 4 and the search goes on with "Ok" among the children of "Main".
  const char *dot = nullptr;
  String_FindChar(path, '.', &dot);
  int segment = dot != nullptr ? static_cast<int>(dot - path) : String_Length(path);
  for (auto *control = Linked_First(ControlStruct, list); control != nullptr; control = control->Next) {
    // The length test comes first because the comparison covers just segment characters; without
    // it the path "Main" would also match a control named "MainMenu".
    if (String_Length(control->Name) != segment || !String_EqualNNoCase(control->Name, path, segment)) continue;
    if (dot == nullptr) return control;
    // The search commits to the first name match. If that control lacks the rest of the path the
    // result is null, even when a later sibling of the same name has it.
    return FindInList(&control->Children, dot + 1);
  }
  return nullptr;
}

// A path that leads nowhere is not a failure: the function returns 1 and stores null, so callers
// must test the control and not the result.
int ControlManager_FindControl(ControlManagerStruct *manager, const char *path, ControlStruct **control) {
  CORE_CHECK_HANDLE(manager, kControlManagerTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(control);
  *control = Referenced(FindInList(&manager->ControlList, path));
  return 1;
}

// ---- the seven common properties ------------------------------------------------------------

static ControlStruct *ContextControl(void *context) { return static_cast<ControlStruct *>(context); }

// The getters and setters of the common properties receive the control itself as context;
// Control_Create registers it for both.
static int GetWindowX(void *c, PropertyStruct *p) { return Property_SetInt32(p, ContextControl(c)->X); }
static int GetWindowY(void *c, PropertyStruct *p) { return Property_SetInt32(p, ContextControl(c)->Y); }
static int GetWidth(void *c, PropertyStruct *p) { return Property_SetInt32(p, ContextControl(c)->Width); }
static int GetHeight(void *c, PropertyStruct *p) { return Property_SetInt32(p, ContextControl(c)->Height); }
static int GetVisible(void *c, PropertyStruct *p) { return Property_SetBoolean(p, ContextControl(c)->Visible); }
static int GetVerbose(void *c, PropertyStruct *p) { return Property_SetBoolean(p, ContextControl(c)->Verbose); }
static int GetDisabled(void *c, PropertyStruct *p) { return Property_SetBoolean(p, ContextControl(c)->Disabled); }

// Yields 0 if the property gives no value. Through Control_SetProperty the type has already been
// matched, so the setters get an integer property here.
static int32_t Int32Of(PropertyStruct *p) {
  int32_t value = 0;
  Property_GetInt32(p, &value);
  return value;
}
static uint32_t BooleanOf(PropertyStruct *p) {
  uint32_t value = 0;
  Property_GetBoolean(p, &value);
  return value;
}

// The setters report success whatever the state change they call did.
static int SetWindowX(void *c, PropertyStruct *p) {
  // Position is changed as a pair, so the axis that is not being set is passed back with its
  // current value. The other three geometry setters do the same with their partner field.
  Control_SetPosition(ContextControl(c), Int32Of(p), ContextControl(c)->Y);
  return 1;
}
static int SetWindowY(void *c, PropertyStruct *p) {
  Control_SetPosition(ContextControl(c), ContextControl(c)->X, Int32Of(p));
  return 1;
}
static int SetWidth(void *c, PropertyStruct *p) {
  Control_SetSize(ContextControl(c), Int32Of(p), ContextControl(c)->Height);
  return 1;
}
static int SetHeight(void *c, PropertyStruct *p) {
  Control_SetSize(ContextControl(c), ContextControl(c)->Width, Int32Of(p));
  return 1;
}
static int SetVisibleProperty(void *c, PropertyStruct *p) {
  // Goes through the state change function instead of writing the field, so setting the property
  // takes the same path as a direct call.
  Control_SetVisible(ContextControl(c), BooleanOf(p));
  return 1;
}
static int SetVerboseProperty(void *c, PropertyStruct *p) {
  Control_SetVerbose(ContextControl(c), BooleanOf(p));
  return 1;
}
static int SetDisabledProperty(void *c, PropertyStruct *p) {
  Control_SetDisabled(ContextControl(c), BooleanOf(p));
  return 1;
}

// One row of the table below: the arguments for Control_RegisterProperty that differ between the
// common properties.
struct CommonProperty {
  const char *Name;
  uint32_t Type;
  PropertyGetter Getter;
  PropertySetter Setter;
};

// Adding a row is enough to give every new control the property, as Control_Create loops over the
// table. The names are taken from then on: a control type that registers "width" is refused,
// because the dictionary ignores case.
static const CommonProperty kCommonProperties[] = {
    {"WindowX", PROPERTY_TYPEINT32, GetWindowX, SetWindowX},
    {"WindowY", PROPERTY_TYPEINT32, GetWindowY, SetWindowY},
    {"Width", PROPERTY_TYPEINT32, GetWidth, SetWidth},
    {"Height", PROPERTY_TYPEINT32, GetHeight, SetHeight},
    {"Visible", PROPERTY_TYPEBOOLEAN, GetVisible, SetVisibleProperty},
    {"Verbose", PROPERTY_TYPEBOOLEAN, GetVerbose, SetVerboseProperty},
    {"Disabled", PROPERTY_TYPEBOOLEAN, GetDisabled, SetDisabledProperty},
};

// ---- creation -------------------------------------------------------------------------------

int Control_Create(ControlManagerStruct *manager, ControlStruct *parent, ControlStruct **control) {
  CORE_CHECK_HANDLE(manager, kControlManagerTag);
  CORE_CHECK_POINTER(control);
  CORE_CHECK_POINTER(manager->Script);
  // Checked before anything is allocated, so a refused creation leaves *control unwritten and the
  // tree unchanged.
  if (parent != nullptr) {
    CORE_CHECK_HANDLE(parent, kControlTag);
    if (Control_ReportDisposed(parent)) return 0;
  }
  // Visible, Disabled, X, Y, Callback and the other fields not assigned below start at zero, so
  // the hidden, enabled control at 0, 0 depends on MEMORY_NEW returning zeroed memory.
  ControlStruct *created = MEMORY_NEW(ControlStruct);
  *control = created;
  created->ClassCheck = kControlTag;
  created->WindowCallback.Table = &kControlWindowCallbackTable;
  // One count is dropped by DisposeInternal, the other by the creator's Control_Release; both must
  // happen, in either order of request but with disposal before the count reaches zero.
  created->RefCount = 2;
  created->Manager = manager;
  created->Parent = parent;
  Linked_Init(ControlStruct, &created->Children);
  ManagedString_Create(CORE_SITE, &created->Type);
  ManagedString_Create(CORE_SITE, &created->Name);
  created->Width = kControlInitialSize;
  created->Height = kControlInitialSize;
  if (parent == nullptr) {
    Linked_AddTail(ControlStruct, &manager->ControlList, created);
    // The window is given the address of the WindowCallback inside the record, so the record must
    // not be freed while the window exists. Control_Dispose therefore destroys the window before
    // it drops the tree's reference.
    manager->Script->Table->CreateWindow(manager->Script, &created->WindowCallback, &created->IWindowHandle);
    CORE_CHECK_POINTER(created->IWindowHandle);
    CORE_CHECK_POINTER(created->IWindowHandle->Table->SetRect);
    // Brings the window to the same 100 x 100 at 0, 0 that the record already states.
    created->IWindowHandle->Table->SetRect(created->IWindowHandle, 0, 0, created->Width, created->Height);
  } else {
    Linked_AddTail(ControlStruct, &parent->Children, created);
  }
  // Properties can be used from here on. The window already exists at this point, so code running
  // inside CreateWindow or SetRect must not rely on them.
  Dictionary_Create(&created->Properties);
  // Has to precede the first registration, so that all names are stored and compared under the
  // same rule.
  Dictionary_SetCaseSensitive(created->Properties, 0);
  for (const CommonProperty &common : kCommonProperties) {
    Control_RegisterProperty(created, common.Name, common.Type, common.Getter, created, common.Setter, created, 1);
  }
  return 1;
}

// Works on a disposed control too, since its record stays valid while the count is above zero. A
// count of zero or less means the record is already past its end and is fatal.
int Control_AddRef(ControlStruct *Control) {
  CORE_CHECK_HANDLE(Control, kControlTag);
  if (Control->RefCount <= 0) {
    CORE_FAIL("Assertion failed (Control->RefCount > 0)\nInvalid RefCount (%d)\n", Control->RefCount);
  }
  Control->RefCount++;
  return 1;
}

// Shared by Control_Release and DisposeInternal. Normal life: 2 after creation, 1 after disposal,
// 0 after the creator's release, which frees the record.
static void DropReference(ControlStruct *Control) {
  if (Control->RefCount <= 0) {
    CORE_FAIL("Assertion failed (Control->RefCount > 0)\nInvalid RefCount (%d)\n", Control->RefCount);
  }
  Control->RefCount--;
  if (Control->RefCount > 0) return;
  // The tree's reference is given up at disposal, so a living control cannot legitimately reach
  // zero. Two releases without a disposal would go 2, 1, 0 with Disposed still 0 and stop here.
  if (Control->Disposed != 1) {
    CORE_FAIL("Assertion failed (Control->Disposed == TRUE)\nObject RefCount seems be corrupted\n");
  }
  ManagedString_Free(CORE_SITE, &Control->Name);
  ManagedString_Free(CORE_SITE, &Control->Type);
  Control->ClassCheck = nullptr;
  MEMORY_DELETE(Control);
}

// Must accept disposed controls, because the last release normally comes after disposal. The
// variable is emptied before the count drops, so it does not point to a record that has just been
// freed.
int Control_Release(ControlStruct **control) {
  CORE_CHECK_POINTER(control);
  ControlStruct *released = *control;
  CORE_CHECK_HANDLE(released, kControlTag);
  *control = nullptr;
  DropReference(released);
  return 1;
}

// Returns the flag without printing the "disposed" line, so it suits callers who merely want to
// ask.
uint32_t Control_IsDisposed(ControlStruct *control) {
  CORE_CHECK_HANDLE(control, kControlTag);
  return control->Disposed;
}

// Passing null just detaches the current type. Passing the callback that is already set tears its
// state down and builds it anew, because the two are not compared.
int Control_SetCallback(ControlStruct *control, ControlTypeCallback callback) {
  CORE_CHECK_HANDLE(control, kControlTag);
  if (Control_ReportDisposed(control)) return 0;
  if (control->Callback != nullptr) {
    // The old type receives the address of its state word, so it can free the state and clear the
    // word itself.
    ControlDestroyArgs destroy = {&control->Handle};
    control->Callback(control->Handle, CONTROL_MESSAGEDESTROY, &destroy);
  }
  control->Callback = callback;
  // Cleared between the two messages so the new type does not mistake its predecessor's state word
  // for its own; it stores its own state through create.Handle.
  control->Handle = 0;
  if (callback != nullptr) {
    ControlCreateArgs create = {&control->Handle, control, nullptr, 0};
    callback(control->Handle, CONTROL_MESSAGECREATE, &create);
  }
  return 1;
}

// ---- disposal -------------------------------------------------------------------------------

static bool IsInSubtree(ControlStruct *candidate, ControlStruct *root) {
  // Climbs from the candidate through Parent, and the root counts as part of its own subtree. The
  // links must still be intact, so Control_Dispose asks before DisposeInternal cuts them.
  for (ControlStruct *c = candidate; c != nullptr; c = c->Parent) {
    if (c == root) return true;
  }
  return false;
}

// Releases the entry that Control_RegisterProperty allocated and empties the slot, so the
// dictionary is left with no pointer to freed memory.
static int FreePropertyEntry(ControlStruct *, void **value) {
  auto *entry = static_cast<ControlPropertyEntry *>(*value);
  MEMORY_DELETE(entry);
  *value = nullptr;
  return 1;
}

// Takes down the control first and its children afterwards, recursively. Roles and the window are
// not handled here; Control_Dispose settles them for the whole subtree beforehand.
static void DisposeInternal(ControlStruct *control) {
  ControlManagerStruct *manager = control->Manager;
  // A modal run of a control that leaves the tree could never be ended otherwise.
  if (control->Modal == 1) {
    // The flag is cleared before the loop is told to end, so the control already counts as not
    // modal when the host acts on it.
    control->Modal = 0;
    manager->Script->Table->EndLoop(manager->Script, control, -1);
  }
  // Parent decides which list holds the control, so the removal must come before Parent is
  // cleared. For a child this also lowers the parent's Children.Count, which is what lets the loop
  // further down come to an end.
  if (control->Parent != nullptr) {
    Linked_Remove(ControlStruct, &control->Parent->Children, control);
  } else {
    Linked_Remove(ControlStruct, &manager->ControlList, control);
  }
  control->Parent = nullptr;
  control->Manager = nullptr;
  if (control->Callback != nullptr) {
    // The type gets message 2 when Parent and Manager are already null, while the strings, the
    // size and the property dictionary still exist. Its cleanup has to manage with those.
    ControlDestroyArgs destroy = {&control->Handle};
    control->Callback(control->Handle, CONTROL_MESSAGEDESTROY, &destroy);
  }
  control->Handle = 0;
  control->Callback = nullptr;
  // The entries were allocated separately from the dictionary, so their memory is returned here,
  // before the nodes that lead to them are destroyed.
  for (auto *node = Linked_First(DictionaryNodeStruct, &control->Properties->Nodes); node != nullptr;
       node = node->Next) {
    FreePropertyEntry(control, &node->Value);
  }
  Dictionary_Destroy(&control->Properties);
  control->Disposed = 1;
  while (control->Children.Count > 0) DisposeInternal(Linked_First(ControlStruct, &control->Children));
  // Comes last because it may free the record, and the loop above still reads Children.
  DropReference(control);
}

// Tears down in a fixed order: roles, window, then the tree. The caller's own reference survives
// and still has to be released.
int Control_Dispose(ControlStruct *control) {
  CORE_CHECK_HANDLE(control, kControlTag);
  if (Control_ReportDisposed(control)) return 0;
  ControlManagerStruct *manager = control->Manager;
  // Capture may sit on any descendant, so the whole subtree is tested. The role pointers hold no
  // reference, and one left behind could outlive the record it points to.
  if (manager->CaptureControl != nullptr && IsInSubtree(manager->CaptureControl, control)) {
    manager->CaptureControl = nullptr;
  }
  if (manager->FocusControl != nullptr && IsInSubtree(manager->FocusControl, control)) manager->FocusControl = nullptr;
  if (manager->MouseOverControl != nullptr && IsInSubtree(manager->MouseOverControl, control)) {
    manager->MouseOverControl = nullptr;
  }
  if (manager->ActiveControl == control) manager->ActiveControl = nullptr;
  // Child controls have no window, so one check covers the subtree. The field is emptied before
  // Destroy, so code that runs during the destruction already finds the control without a window.
  if (control->IWindowHandle != nullptr) {
    IWindow *window = control->IWindowHandle;
    control->IWindowHandle = nullptr;
    window->Table->Destroy(window);
  }
  // Without another reference the record may be gone after this call, so nothing may touch control
  // below it.
  DisposeInternal(control);
  return 1;
}

// ---- accessors ------------------------------------------------------------------------------

int Control_SetName(ControlStruct *control, const char *name) {
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(name);
  ManagedString_Set(CORE_SITE, &control->Name, name);
  return 1;
}

// Hands out the control's own string, not a copy. It is good until the name is set again or the
// last reference goes, so callers who need it longer must copy it.
int Control_GetName(ControlStruct *control, const char **name) {
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(name);
  *name = control->Name;
  return 1;
}

int Control_SetType(ControlStruct *control, const char *type) {
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(type);
  ManagedString_Set(CORE_SITE, &control->Type, type);
  return 1;
}

// The same borrowing rule as for the name applies to this string.
int Control_GetType(ControlStruct *control, const char **type) {
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(type);
  *type = control->Type;
  return 1;
}

// Just the pointer is stored: no reference is taken here and none is given up when the control is
// freed. Keeping the container alive is up to the code that sets it.
int Control_SetContainer(ControlStruct *control, FFSStruct *container) {
  CORE_CHECK_HANDLE(control, kControlTag);
  control->Container = container;
  return 1;
}

int Control_GetContainer(ControlStruct *control, FFSStruct **container) {
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(container);
  *container = control->Container;
  return 1;
}

// The shared opening of the read accessors. It returns from the enclosing function, so it fits
// functions with an int result, and on a disposed control the outputs stay unwritten. It expands
// to several statements, so it cannot be the body of an if without braces; the caller's semicolon
// completes the last return.
#define CONTROL_READ(control, out)           \
  CORE_CHECK_HANDLE(control, kControlTag);   \
  CORE_CHECK_POINTER(out);                   \
  if (Control_ReportDisposed(control)) return 0

int Control_GetPosition(ControlStruct *control, int32_t *x, int32_t *y) {
  // CONTROL_READ checks a single output pointer, so the second one is checked by hand.
  CORE_CHECK_POINTER(y);
  CONTROL_READ(control, x);
  *x = control->X;
  *y = control->Y;
  return 1;
}

int Control_GetSize(ControlStruct *control, int32_t *width, int32_t *height) {
  CORE_CHECK_POINTER(height);
  CONTROL_READ(control, width);
  *width = control->Width;
  *height = control->Height;
  return 1;
}

// Reports the control's own flag. A control inside a hidden parent can still answer 1.
int Control_IsVisible(ControlStruct *control, uint32_t *flag) {
  CONTROL_READ(control, flag);
  *flag = control->Visible;
  return 1;
}

// Also the control's own flag; a disabled parent is not taken into account.
int Control_IsDisabled(ControlStruct *control, uint32_t *flag) {
  CONTROL_READ(control, flag);
  *flag = control->Disabled;
  return 1;
}

int Control_IsModal(ControlStruct *control, uint32_t *flag) {
  CONTROL_READ(control, flag);
  *flag = control->Modal;
  return 1;
}

int Control_SetVerbose(ControlStruct *control, uint32_t flag) {
  CORE_CHECK_HANDLE(control, kControlTag);
  if (Control_ReportDisposed(control)) return 0;
  control->Verbose = flag;
  return 1;
}

int Control_GetVerbose(ControlStruct *control, uint32_t *flag) {
  CONTROL_READ(control, flag);
  *flag = control->Verbose;
  return 1;
}

// Null for a top-level control. A non-null parent carries a new reference that the caller must
// release.
int Control_GetParent(ControlStruct *control, ControlStruct **parent) {
  CONTROL_READ(control, parent);
  *parent = Referenced(control->Parent);
  return 1;
}

int Control_GetFirstChild(ControlStruct *control, ControlStruct **child) {
  CONTROL_READ(control, child);
  *child = Referenced(Linked_First(ControlStruct, &control->Children));
  return 1;
}

// Steps to the next sibling, or for a top-level control to the next one in the manager's list. A
// loop that disposes controls must fetch the next one first: afterwards the call returns 0 and
// leaves *next unwritten.
int Control_GetNext(ControlStruct *control, ControlStruct **next) {
  CONTROL_READ(control, next);
  *next = Referenced(control->Next);
  return 1;
}

// Null for a child control. The window still belongs to the control, which destroys it at
// disposal.
int Control_GetWindow(ControlStruct *control, IWindow **window) {
  CONTROL_READ(control, window);
  *window = control->IWindowHandle;
  return 1;
}

int Control_GetNativeHandle(ControlStruct *control, void **handle) {
  CONTROL_READ(control, handle);
  CORE_CHECK_POINTER(control->IWindowHandle);
  return control->IWindowHandle->Table->GetNativeHandle(control->IWindowHandle, handle);
}

int Control_GetScript(ControlStruct *control, ControlManagerScript **script) {
  CONTROL_READ(control, script);
  *script = control->Manager->Script;
  return 1;
}

int Control_RunScript(ControlStruct *control, const char *name) {
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(name);
  if (Control_ReportDisposed(control)) return 0;
  // The script may dispose the control; the reference keeps the record until it returns.
  ControlManagerScript *host = control->Manager->Script;
  Control_AddRef(control);
  host->Table->RunScript(host, control, name);
  // Clears just the local parameter. If the script disposed the control and no one else holds a
  // reference, the record is freed here.
  Control_Release(&control);
  return 1;
}

// ---- property registry ----------------------------------------------------------------------

int Control_RegisterProperty(ControlStruct *control, const char *name, uint32_t PropertyType, PropertyGetter getter,
                             void *getterContext, PropertySetter setter, void *setterContext, uint32_t serializable) {
  // A getter is mandatory, while a null setter makes the property read-only. Both contexts are
  // stored as plain pointers, so they must stay valid until the control is disposed or the
  // property is no longer used.
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(getter);
  if (!PROPERTY_TYPEISVALID(PropertyType)) {
    CORE_FAIL("Assertion failed (PROPERTY_TYPEISVALID(PropertyType) == TRUE)\nType %d is invalid\n", PropertyType);
  }
  if (Control_ReportDisposed(control)) return 0;
  // A duplicate is refused and the first registration stays in force, so a control type cannot
  // replace a common property.
  if (Dictionary_Contains(control->Properties, name)) {
    Core_Print("Property %s already registered.\n", name);
    return 0;
  }
  ControlPropertyEntry *entry = MEMORY_NEW(ControlPropertyEntry);
  *entry = ControlPropertyEntry{PropertyType, getter, getterContext, setter, setterContext, serializable};
  Dictionary_Add(control->Properties, name, entry, nullptr);
  return 1;
}

// Prints the "not found" line itself, so callers simply return 0 on null.
static ControlPropertyEntry *FindProperty(ControlStruct *control, const char *name) {
  ControlPropertyEntry *entry = nullptr;
  if (!Dictionary_Get(control->Properties, name, &entry)) Core_Print("Property \"%s\" not found\n", name);
  return entry;
}

// On an unknown name all three outputs stay unwritten. Read-only is not stored but derived from
// the missing setter.
int Control_GetPropertyInfo(ControlStruct *control, const char *name, uint32_t *type, uint32_t *readonly,
                            uint32_t *serializable) {
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(type);
  CORE_CHECK_POINTER(readonly);
  CORE_CHECK_POINTER(serializable);
  if (Control_ReportDisposed(control)) return 0;
  ControlPropertyEntry *entry = FindProperty(control, name);
  if (entry == nullptr) return 0;
  *type = entry->Type;
  *readonly = entry->Setter == nullptr ? 1 : 0;
  *serializable = entry->Serializable;
  return 1;
}

// Refuses in this order: disposed, unknown name, read-only, wrong type. The setter runs after all
// four have passed.
int Control_SetProperty(ControlStruct *control, const char *name, PropertyStruct *property) {
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(property);
  if (Control_ReportDisposed(control)) return 0;
  ControlPropertyEntry *entry = FindProperty(control, name);
  if (entry == nullptr) return 0;
  if (entry->Setter == nullptr) {
    Core_Print("Property \"%s\" is readonly\n", name);
    return 0;
  }
  uint32_t given = 0;
  Property_GetType(property, &given);
  // The types must be equal, as no conversion takes place: a boolean given for "Width" is refused,
  // even though both hold numbers.
  if (given != entry->Type) {
    Core_Print("Property \"%s\" has type (%d), not (%d)\n", name, entry->Type, given);
    return 0;
  }
  return entry->Setter(entry->SetterContext, property);
}

// Needs no type check, because the getter writes the value into the property, as GetWidth does
// with Property_SetInt32.
int Control_GetProperty(ControlStruct *control, const char *name, PropertyStruct *property) {
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(property);
  if (Control_ReportDisposed(control)) return 0;
  ControlPropertyEntry *entry = FindProperty(control, name);
  if (entry == nullptr) return 0;
  return entry->Getter(entry->GetterContext, property);
}

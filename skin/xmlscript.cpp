// The script interpreter: executing one command element, evaluating parameters, constants,
// variables and script timers. The built-in commands live in xmlscript_values.cpp (constants,
// flow, variables, arithmetic and texts) and xmlscript_skin.cpp (loops, timers, controls).
//
// A failure propagates outward: each enclosing command prints its own "failed" line and
// returns 0; nothing is undone.
#include "skin/xmlscript.h"

#include "runtime/timerqueue.h"
#include "runtime/xml.h"
#include "skin/mstring.h"
#include "skin/skin.h"

// Runs a script by recursion over its elements: XMLScript_Execute finds the handler by element
// name, the handler calls XMLScript_GetParameters, and that executes each child element in turn.
// Values travel upward through the result property each caller passes down. The script record
// carries the state shared by all commands: both dictionaries, the timer list, the nesting depth
// and the context. The context must be set to the skin before XMLScript_AddTimer is called,
// because timers are created on that skin and OnTimer later runs the named script through it.
static const char kXMLScriptTag[] = "XMLScriptStruct";

// Nodes of other kinds are stepped over, so text between commands never counts as a parameter. The
// node itself must not be null.
XMLNodeStruct *XMLScript_FirstElement(XMLNodeStruct *node) {
  XMLNodeStruct *child = node->FirstChild;
  while (child != nullptr && child->Kind != kXmlElement) child = child->Next;
  return child;
}

XMLNodeStruct *XMLScript_NextElement(XMLNodeStruct *node) {
  // Starts behind the given node, so a loop begun with XMLScript_FirstElement visits each child
  // element once, in document order.
  XMLNodeStruct *next = node->Next;
  while (next != nullptr && next->Kind != kXmlElement) next = next->Next;
  return next;
}

int XMLScript_DecodeText(XMLStruct *document, XMLNodeStruct *element, char **text) {
  const char *raw = nullptr;
  Xml_GetValue(document, element, &raw);
  // An element without a value decodes to an empty text, not to a failure.
  if (raw == nullptr) raw = "";
  // Decoding never lengthens a text, so its own length plus the terminator always suffices.
  int length = String_Length(raw);
  // The string is first sized for the raw text and then cut to what decoding left. For "a&amp;b"
  // that is room for 7 characters plus the terminator, then a length of 3.
  ManagedString_SetLength(CORE_SITE, text, length);
  Xml_DecodeEntities(raw, *text, length + 1);
  ManagedString_SetLength(CORE_SITE, text, String_Length(*text));
  return 1;
}

// ---- life -----------------------------------------------------------------------------------

static int FreeVariable(void **value) {
  // Property_Destroy wants the address of a typed pointer, so a local stands in for the
  // dictionary's void slot, which is then cleared separately.
  auto *property = static_cast<PropertyStruct *>(*value);
  Property_Destroy(&property);
  *value = nullptr;
  return 1;
}

int XMLScript_Create(XMLScriptStruct **script) {
  CORE_CHECK_POINTER(script);
  XMLScriptStruct *created = MEMORY_NEW(XMLScriptStruct);
  created->ClassCheck = kXMLScriptTag;
  Linked_Init(XMLScriptTimerStruct, &created->Timers);
  Dictionary_Create(&created->Commands);
  // Set while the dictionary is still empty, so the built-ins registered below are added under the
  // same any-case matching that lookups use.
  Dictionary_SetCaseSensitive(created->Commands, 0);
  Dictionary_Create(&created->Variables);
  Dictionary_SetCaseSensitive(created->Variables, 0);
  XMLScript_RegisterBuiltins(created);
  *script = created;
  return 1;
}

// Timers go first, while the record is intact: each timer record points back to this script, and
// OnTimer reads the context through that pointer.
int XMLScript_Destroy(XMLScriptStruct **script) {
  CORE_CHECK_POINTER(script);
  XMLScriptStruct *doomed = *script;
  CORE_CHECK_HANDLE(doomed, kXMLScriptTag);
  while (doomed->Timers.Count > 0) XMLScript_RemoveTimer(doomed, Linked_First(XMLScriptTimerStruct, &doomed->Timers)->Id);
  Dictionary_Destroy(&doomed->Commands);
  // A variable's control may hold references back into the tree; they go with the variables.
  Dictionary_Clear(doomed->Variables, [](void **value) { FreeVariable(value); });
  Dictionary_Destroy(&doomed->Variables);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *script = nullptr;
  return 1;
}

// The pointer is only stored, never freed here. It has to be a SkinStruct, because OnTimer and
// XMLScript_AddTimer cast it to one without a way to check.
int XMLScript_SetContext(XMLScriptStruct *script, void *context) {
  CORE_CHECK_HANDLE(script, kXMLScriptTag);
  script->Context = context;
  return 1;
}

int XMLScript_GetContext(XMLScriptStruct *script, void **context) {
  CORE_CHECK_HANDLE(script, kXMLScriptTag);
  // Only the place for the answer is checked, not the context itself. A caller that cannot work
  // without a skin has to test for null.
  CORE_CHECK_POINTER(context);
  *context = script->Context;
  return 1;
}

int XMLScript_RegisterCommand(XMLScriptStruct *script, const char *name, ScriptCommandHandler handler) {
  CORE_CHECK_HANDLE(script, kXMLScriptTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(handler);
  // The handler is kept as an untyped pointer and cast back in XMLScript_Execute, so it must have
  // exactly the ScriptCommandHandler signature.
  return Dictionary_Add(script->Commands, name, reinterpret_cast<void *>(handler), nullptr);
}

// ---- variables ------------------------------------------------------------------------------

int XMLScript_SetVariable(XMLScriptStruct *script, const char *name, PropertyStruct *property) {
  CORE_CHECK_HANDLE(script, kXMLScriptTag);
  CORE_CHECK_POINTER(name);
  // The copy is made before the old value goes, so a value read from the variable itself (or a
  // control only the old value still holds) survives the change.
  PropertyStruct *copy = nullptr;
  if (property != nullptr) {
    Property_Create(&copy);
    Property_Copy(property, copy);
  }
  PropertyStruct *old = nullptr;
  // The old entry has to leave before the new one is added, since adding does not replace an
  // existing name. With a null property the work ends after this removal.
  if (Dictionary_Remove(script->Variables, name, &old)) Property_Destroy(&old);
  if (copy != nullptr) Dictionary_Add(script->Variables, name, copy, nullptr);
  return 1;
}

int XMLScript_GetVariable(XMLScriptStruct *script, const char *name, PropertyStruct *property) {
  CORE_CHECK_HANDLE(script, kXMLScriptTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(property);
  PropertyStruct *stored = nullptr;
  if (!Dictionary_Get(script->Variables, name, &stored)) return 0;
  // The caller gets a copy; the stored property stays with the dictionary, so changing the result
  // does not change the variable.
  Property_Copy(stored, property);
  return 1;
}

// ---- execution ------------------------------------------------------------------------------

int XMLScript_Execute(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *element, PropertyStruct *result) {
  CORE_CHECK_HANDLE(script, kXMLScriptTag);
  CORE_CHECK_POINTER(document);
  CORE_CHECK_POINTER(element);
  CORE_CHECK_POINTER(result);
  // Checked before the name lookup, so an element with an attribute fails even when its command
  // exists.
  if (element->FirstAttribute != nullptr) {
    Core_Print("Unexpected attributes\n");
    return 0;
  }
  const char *name = element->Name != nullptr ? element->Name : "";
  void *handler = nullptr;
  if (!Dictionary_Get(script->Commands, name, &handler)) {
    Core_Print("Script command (%s) unknown. Script execution stopped.\n", name);
    return 0;
  }
  // Depth counts the commands already running. With 512 of them active the next one is refused and
  // reported as level 513.
  if (script->Depth >= kScriptMaxDepth) {
    Core_Print("Script commands nested too deeply (%d). Script execution stopped.\n", script->Depth + 1);
    return 0;
  }
  // Every refusal above returns before this increment, and the decrement follows the handler
  // whether it succeeded or not, so the count stays balanced.
  script->Depth++;
  int done = reinterpret_cast<ScriptCommandHandler>(handler)(script, document, element, result);
  script->Depth--;
  if (!done) {
    Core_Print("Calling script command (%s) failed. Script execution stopped.\n", name);
    return 0;
  }
  return 1;
}

int XMLScript_FreeParameters(XMLScriptStruct *script, PropertyStruct **properties, int count) {
  CORE_CHECK_HANDLE(script, kXMLScriptTag);
  for (int i = 0; i < count; i++) {
    // Null slots are normal: XMLScript_GetParameters can stop halfway and leave the later ones
    // unfilled.
    if (properties[i] != nullptr) Property_Destroy(&properties[i]);
  }
  return 1;
}

int XMLScript_GetParameters(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *element,
                            const int32_t *types, PropertyStruct **properties, int ParameterCount) {
  CORE_CHECK_HANDLE(script, kXMLScriptTag);
  CORE_CHECK_POINTER(element);
  CORE_CHECK_POINTER(types);
  CORE_CHECK_POINTER(properties);
  // A count of zero is a programming error, not a script error. Commands without parameters call
  // XMLScript_ExpectNoChildren instead.
  if (ParameterCount <= 0) {
    CORE_FAIL("Assertion failed (ParameterCount > 0)\nInvalid ParameterCount (%d)\n", ParameterCount);
  }
  // All slots are cleared before anything can fail, so the cleanup at the end can run after any
  // break.
  for (int i = 0; i < ParameterCount; i++) properties[i] = nullptr;
  XMLNodeStruct *child = XMLScript_FirstElement(element);
  if (child == nullptr) {
    Core_Print("Missing required child node\n");
    return 0;
  }
  // A wrong number of children shows only as the loop reaches it. With two types and three
  // children, both parameters are executed, then the third child is found at i = 1 and the call
  // fails. Whatever the first two commands changed stays changed.
  for (int i = 0; i < ParameterCount; i++) {
    Property_Create(&properties[i]);
    if (!XMLScript_Execute(script, document, child, properties[i])) break;
    uint32_t type = properties[i]->Type;
    // The type is known only once the child has run. There is no conversion: an Int32 result does
    // not satisfy a Float64 parameter.
    if (types[i] != kScriptAnyType && type != static_cast<uint32_t>(types[i])) {
      Core_Print("Required parameter (%d) ) is expected to be (%d) while it is (%d)\n", i, types[i], type);
      break;
    }
    XMLNodeStruct *next = XMLScript_NextElement(child);
    if (i == ParameterCount - 1) {
      if (next == nullptr) return 1;
      Core_Print("Unexpected child node (%s)\n", next->Name != nullptr ? next->Name : "");
      break;
    }
    if (next == nullptr) {
      Core_Print("Missing required child node\n");
      break;
    }
    child = next;
  }
  // Each break in the loop ends here. The only successful way out is the return inside the loop,
  // which leaves the properties to the caller.
  XMLScript_FreeParameters(script, properties, ParameterCount);
  return 0;
}

int XMLScript_ExpectNoChildren(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *element) {
  CORE_CHECK_HANDLE(script, kXMLScriptTag);
  CORE_CHECK_POINTER(element);
  // Only child elements count, so a constant's own text passes; XMLScript_ParseConstant relies on
  // this.
  if (XMLScript_FirstElement(element) != nullptr) {
    Core_Print("Unexpected child nodes\n");
    return 0;
  }
  return 1;
}

int XMLScript_CheckNoSibling(XMLStruct *, XMLNodeStruct *element) {
  CORE_CHECK_POINTER(element);
  if (XMLScript_NextElement(element) != nullptr) {
    Core_Print("Unexpected child nodes)\n");
    return 0;
  }
  return 1;
}

int XMLScript_ParseConstant(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *element,
                            PropertyStruct *result, uint32_t type) {
  if (!XMLScript_ExpectNoChildren(script, document, element)) return 0;
  char *text = nullptr;
  ManagedString_Create(CORE_SITE, &text);
  XMLScript_DecodeText(document, element, &text);
  // The type has to be set first, because the import receives only the text and the property.
  Property_SetType(result, type);
  // The outcome is kept instead of returned at once, so the text can still be printed and is freed
  // on both paths.
  int taken = Property_Import(result, text);
  if (!taken) Core_Print("Invalid property value (%s).\n", text);
  ManagedString_Free(CORE_SITE, &text);
  return taken;
}

// ---- script timers --------------------------------------------------------------------------

static int OnTimer(TimerStruct *, void *context) {
  auto *record = static_cast<XMLScriptTimerStruct *>(context);
  auto *skin = static_cast<SkinStruct *>(record->Owner->Context);
  // The script may kill this very timer; the name is copied first.
  char *name = nullptr;
  ManagedString_Create(CORE_SITE, &name);
  ManagedString_Set(CORE_SITE, &name, record->ScriptName);
  // The record must not be read after this call, since the script may have removed its timer and
  // freed it. Without a skin the tick does nothing.
  if (skin != nullptr) Skin_RunScript(skin, nullptr, name);
  ManagedString_Free(CORE_SITE, &name);
  // The script's own failure is not passed on to the timer's caller.
  return 1;
}

int XMLScript_AddTimer(XMLScriptStruct *script, const char *name, double interval, int32_t *id) {
  CORE_CHECK_HANDLE(script, kXMLScriptTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(id);
  // Also refuses NaN, which no comparison lets through.
  if (!(interval > 0)) {
    Core_Print("Invalid timer interval (%f)", interval);
    return 0;
  }
  auto *skin = static_cast<SkinStruct *>(script->Context);
  CORE_CHECK_POINTER(skin);
  XMLScriptTimerStruct *record = MEMORY_NEW(XMLScriptTimerStruct);
  record->Owner = script;
  record->Id = script->NextTimerId;
  // Adding as unsigned avoids signed overflow, which is undefined: after 2147483647 the counter
  // goes on at -2147483648.
  script->NextTimerId = static_cast<int32_t>(static_cast<uint32_t>(script->NextTimerId) + 1);
  ManagedString_Create(CORE_SITE, &record->ScriptName);
  ManagedString_Set(CORE_SITE, &record->ScriptName, name);
  Linked_AddTail(XMLScriptTimerStruct, &script->Timers, record);
  // Comes last because the timer gets the record as its context. Owner and name must be filled in
  // before a tick can use them.
  Skin_SetTimer(skin, interval, OnTimer, record, 1, 1, &record->Timer);
  *id = record->Id;
  return 1;
}

int XMLScript_RemoveTimer(XMLScriptStruct *script, int32_t id) {
  CORE_CHECK_HANDLE(script, kXMLScriptTag);
  XMLScriptTimerStruct *record = Linked_First(XMLScriptTimerStruct, &script->Timers);
  while (record != nullptr && record->Id != id) record = record->Next;
  if (record == nullptr) {
    Core_Print("Timer (%d) not found\n", id);
    return 0;
  }
  // The timer is deleted before the name and the record are freed, because its callback works on
  // that record.
  TimerQueue_DeleteTimer(&record->Timer);
  ManagedString_Free(CORE_SITE, &record->ScriptName);
  Linked_Remove(XMLScriptTimerStruct, &script->Timers, record);
  MEMORY_DELETE(record);
  return 1;
}

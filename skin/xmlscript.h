// The skin's script language: programs are XML elements. A command is an element without
// attributes whose name (any case) selects a handler; its child elements are its parameters,
// each a command again, evaluated depth first in document order. Every command leaves its
// result in a property its caller supplies. The interpreter holds the command dictionary, the
// variables (named properties) and the script timers; its context is the owning skin.
#pragma once
#include <cstdint>

#include "runtime/linked.h"
#include "skin/dictionary.h"
#include "skin/property.h"

struct TimerStruct;
struct XMLNodeStruct;
struct XMLStruct;
struct XMLScriptStruct;

typedef int (*ScriptCommandHandler)(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *element,
                                    PropertyStruct *result);

struct XMLScriptTimerStruct {
  XMLScriptTimerStruct *Next;
  XMLScriptTimerStruct *Previous;
  XMLScriptStruct *Owner;
  TimerStruct *Timer;
  int32_t Id;
  char *ScriptName;  // managed string
};

struct XMLScriptStruct {
  const char *ClassCheck;
  DictionaryStruct *Commands;
  DictionaryStruct *Variables;  // name -> PropertyStruct, owned
  void *Context;
  LinkedListStruct Timers;
  int32_t NextTimerId;
  int32_t Depth;  // commands being executed, one inside the other
};

// Any type, in a parameter type list.
constexpr int32_t kScriptAnyType = -1;
// Commands nested deeper than this fail: a hostile script cannot run the stack out.
constexpr int32_t kScriptMaxDepth = 512;

int XMLScript_Create(XMLScriptStruct **script);
int XMLScript_Destroy(XMLScriptStruct **script);
int XMLScript_SetContext(XMLScriptStruct *script, void *context);
int XMLScript_GetContext(XMLScriptStruct *script, void **context);
// 0, silently, when the name exists in any case (the first handler stays).
int XMLScript_RegisterCommand(XMLScriptStruct *script, const char *name, ScriptCommandHandler handler);
// Stores a copy of the property (null deletes the variable).
int XMLScript_SetVariable(XMLScriptStruct *script, const char *name, PropertyStruct *property);
// A copy of the value into property; 0, silently and untouched, when there is none.
int XMLScript_GetVariable(XMLScriptStruct *script, const char *name, PropertyStruct *property);
// Executes one command element into result.
int XMLScript_Execute(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *element, PropertyStruct *result);
// Evaluates the element's children as exactly count parameters of the given types (or
// kScriptAnyType) into count new properties. On 1 the caller owns them and frees them with
// XMLScript_FreeParameters; on 0 nothing is left.
int XMLScript_GetParameters(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *element,
                            const int32_t *types, PropertyStruct **properties, int count);
int XMLScript_FreeParameters(XMLScriptStruct *script, PropertyStruct **properties, int count);
// 0 with "Unexpected child nodes" when the element has a child element.
int XMLScript_ExpectNoChildren(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *element);
// 0 with "Unexpected child nodes)" when the element has a following sibling element.
int XMLScript_CheckNoSibling(XMLStruct *document, XMLNodeStruct *element);

// Script timers: a started, repeating timer that runs the named skin script.
int XMLScript_AddTimer(XMLScriptStruct *script, const char *name, double interval, int32_t *id);
int XMLScript_RemoveTimer(XMLScriptStruct *script, int32_t id);

// ---- shared by the module's files -----------------------------------------------------------

// Element children only: the first child element, the next sibling element (null at the end).
XMLNodeStruct *XMLScript_FirstElement(XMLNodeStruct *node);
XMLNodeStruct *XMLScript_NextElement(XMLNodeStruct *node);
// The element's text with entities decoded into a managed string (created by the caller).
int XMLScript_DecodeText(XMLStruct *document, XMLNodeStruct *element, char **text);
int XMLScript_ParseConstant(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *element,
                            PropertyStruct *result, uint32_t type);
void XMLScript_RegisterBuiltins(XMLScriptStruct *script);
struct XMLScriptBuiltin {
  const char *Name;
  ScriptCommandHandler Handler;
};
// The commands over loops, timers, the shell and controls, in registration order.
extern const XMLScriptBuiltin kXMLScriptSkinCommands[];
extern const int kXMLScriptSkinCommandCount;
extern const XMLScriptBuiltin kXMLScriptShellOpen;

// The handlers' pattern: evaluates the parameters, runs the body with them, frees them; the
// body's result is the command's.
template <int N, typename Body>
inline int XMLScript_WithParameters(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *element,
                                    const int32_t (&types)[N], Body body) {
  PropertyStruct *parameters[N];
  if (!XMLScript_GetParameters(script, document, element, types, parameters, N)) return 0;
  int done = body(parameters);
  XMLScript_FreeParameters(script, parameters, N);
  return done;
}

// Skins: the whole user interface as data. A list file names XML documents that are merged
// into one document under "Application" (options, user settings, languages, scripts, dialogs,
// templates). SkinStruct owns that document with everything that brings it to life: the script
// interpreter, the control manager and its tree, the registry of control types, the timer
// queue with the 0.04-second tick, the run loops, and the window manager it is given.
//
// The skin lives on one thread. Other threads reach it only through Skin_Post, whose queue the
// run loop drains on every pass.
#pragma once
#include <cstdint>

#include "runtime/linked.h"
#include "runtime/timerqueue.h"
#include "skin/bcontrol.h"
#include "skin/dictionary.h"
#include "skin/wininterface.h"

struct FFSStruct;
struct XMLNodeStruct;
struct XMLScriptStruct;
struct XMLStruct;
struct SkinPostQueue;

// Where the loader reads its files. The default reads them from the skin's container, or from the
// disk when there is none; tests and fuzzing serve them from memory.
struct SkinFileSource;
struct SkinFileSourceTable {
  // The byte size of a named file; 0 when there is none.
  int (*GetFileSize)(SkinFileSource *source, FFSStruct *container, const char *name, int64_t *size);
  // Loads a named file into a buffer of exactly its size.
  int (*LoadFile)(SkinFileSource *source, FFSStruct *container, const char *name, void *buffer, int64_t size);
};
struct SkinFileSource {
  const SkinFileSourceTable *Table;
};
SkinFileSource *Skin_GetDefaultSource();

// Asked by "ShellOpen" before it opens a path: 1 with the path to open in resolved (size bytes),
// 0 to refuse.
typedef int (*SkinOpenGate)(void *context, const char *path, char *resolved, int size);

struct LoopStruct {
  LoopStruct *Next;
  LoopStruct *Previous;
  void *Key;
  uint32_t Running;
  int32_t Code;  // -1 until the loop is ended
};

struct SkinStruct {
  const char *ClassCheck;
  ControlManagerScript Host;  // handed to the control manager
  XMLStruct *Document;
  XMLScriptStruct *Script;
  DictionaryStruct *ControlTypes;  // name -> ControlTypeCallback
  TimerQueueStruct *TimerQueue;
  ControlManagerStruct *ControlManager;
  IWindowManager *WindowManager;
  FFSStruct *Container;
  LinkedListStruct LoopList;  // innermost loop first
  double TickPeriod;
  TimerStruct *TickTimer;
  SkinFileSource *Source;
  int32_t ScriptDepth;  // nested Skin_RunScript calls
  SkinPostQueue *Posts;
  SkinOpenGate OpenGate;  // null: "ShellOpen" opens any path
  void *OpenGateContext;
};

// Bounds on what a skin can nest: script runs inside script runs, and template references.
constexpr int kSkinMaxScriptDepth = 64;
constexpr int kSkinMaxTemplateDepth = 32;
constexpr double kSkinTickPeriod = 0.04;

int Skin_Create(SkinStruct **skin);
// Disposes every control; fatal while a run loop is still running.
int Skin_Destroy(SkinStruct **skin);
int Skin_SetWindowManager(SkinStruct *skin, IWindowManager *manager);
// The source of the loader's files (null: the default).
int Skin_SetFileSource(SkinStruct *skin, SkinFileSource *source);
// The gate "ShellOpen" asks (null: none).
int Skin_SetOpenGate(SkinStruct *skin, SkinOpenGate gate, void *context);
int Skin_GetXML(SkinStruct *skin, XMLStruct **document);
int Skin_GetScript(SkinStruct *skin, XMLScriptStruct **script);
int Skin_GetControlManager(SkinStruct *skin, ControlManagerStruct **manager);
int Skin_GetContainer(SkinStruct *skin, FFSStruct **container);

// 0 with "Control Type (%s) already registered" for a name present in any case.
int Skin_RegisterControlType(SkinStruct *skin, const char *name, ControlTypeCallback callback);
// Reads the list file and every document it names from the container (null: the process-wide
// one, if any) and merges them; on any failure the document loaded before stays.
int Skin_Load(SkinStruct *skin, FFSStruct *container, const char *listFile);
// The top-level control the "Dialog" section defines under the name, with the creator's
// reference. A failed definition leaves no control behind.
int Skin_CreateControl(SkinStruct *skin, const char *name, ControlStruct **control);
// A bare control of a registered type (name and container not set).
int Skin_CreateControlOfType(SkinStruct *skin, const char *type, ControlStruct *parent, ControlStruct **control);
// Runs the named script with "This" set to the control (or null) and restores "This" after.
int Skin_RunScript(SkinStruct *skin, ControlStruct *control, const char *name);

// ---- run loops, timers and the tick ---------------------------------------------------------

int Skin_RunLoop(SkinStruct *skin, void *key, int32_t *code);
int Skin_EndLoop(SkinStruct *skin, void *key, int32_t code);
// A timer on the skin's queue; it runs only while a loop runs. The caller deletes it.
int Skin_SetTimer(SkinStruct *skin, double interval, TimerCallback callback, void *context, int start, int repeat,
                  TimerStruct **timer);
int Skin_OnTick(TimerStruct *timer, void *skin);

// Work from another thread: the callback runs on the skin's thread inside a run loop with run 1,
// in posting order; posts still queued when the skin is destroyed get run 0 so the poster can
// free what it gave. Safe to call from any thread while the skin exists.
typedef void (*SkinPostCallback)(void *context, int run);
int Skin_Post(SkinStruct *skin, SkinPostCallback callback, void *context);
// Runs every queued post now (the run loop does this on each pass). 1 when any ran.
int Skin_DrainPosts(SkinStruct *skin);

// ---- shared by the module's files -----------------------------------------------------------

// The first child element of the root "Application" named like the section, or null.
XMLNodeStruct *Skin_FindSection(XMLStruct *document, const char *section);
// The first element of a section whose "Name" attribute equals the name (both without case).
XMLNodeStruct *Skin_FindNamed(XMLStruct *document, const char *section, const char *element, const char *name);
int Skin_PostQueueCreate(SkinStruct *skin);
int Skin_PostQueueDestroy(SkinStruct *skin);
extern const ControlManagerScriptTable kSkinHostTable;
extern const char kSkinTag[];

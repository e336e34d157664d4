// Run loops, timers, the 0.04-second tick, the host interface of the control tree and the
// queue of work posted from other threads.
//
// Each pass of a loop runs the posted work, at most one due timer, then at most one window
// event, waiting no longer than until the next timer. Loops nest on one thread; a loop ended
// from outside its own pass returns once control comes back to it.
#include <mutex>
#include <new>
#include <vector>

#include "platform/wake.h"
#include "skin/skin.h"
#include "skin/xmlscript.h"


// Runs everything that happens on one SkinStruct's thread. Skin_RunLoop puts a LoopStruct on
// LoopList and cycles until work done inside a pass calls Skin_EndLoop, which clears that loop's
// Running flag. Skin_Post hands work over from other threads through a mutex-guarded vector and a
// wake descriptor that the window manager is asked to watch. The Host functions give the control
// tree the same calls by turning the embedded Host member back into its SkinStruct.
// Skin_PostQueueCreate has to come before posting, draining or running a loop.
static SkinStruct *SkinOfHost(ControlManagerScript *host) {
  CORE_CHECK_POINTER(host);
  SkinStruct *skin = WinInterface_RecordOf<SkinStruct>(host);
  CORE_CHECK_HANDLE(skin, kSkinTag);
  return skin;
}

// ---- posted work ----------------------------------------------------------------------------

struct SkinPost {
  SkinPostCallback Callback;
  void *Context;
};

struct SkinPostQueue {
  std::mutex Lock;
  std::vector<SkinPost> Pending;
  int Wake;  // readable while work is pending
};

int Skin_PostQueueCreate(SkinStruct *skin) {
  // Memory_Alloc hands back raw memory, so placement new constructs the mutex and the vector;
  // Skin_PostQueueDestroy mirrors this with an explicit destructor call before Memory_Free.
  skin->Posts = new (Memory_Alloc(sizeof(SkinPostQueue), 1, CORE_SITE)) SkinPostQueue();
  skin->Posts->Wake = PlatformWake_Create();
  if (skin->Posts->Wake < 0) Core_Print("Unable to create the wake-up of the skin's post queue\n");
  return 1;
}

int Skin_PostQueueDestroy(SkinStruct *skin) {
  std::vector<SkinPost> left;
  {
    std::lock_guard<std::mutex> hold(skin->Posts->Lock);
    left.swap(skin->Posts->Pending);
  }
  // Called after the lock is released, because std::mutex is not recursive and a callback that
  // reached the queue would deadlock.
  for (const SkinPost &post : left) post.Callback(post.Context, 0);
  PlatformWake_Destroy(skin->Posts->Wake);
  skin->Posts->~SkinPostQueue();
  Memory_Free(skin->Posts, sizeof(SkinPostQueue), 1, CORE_SITE);
  skin->Posts = nullptr;
  return 1;
}

int Skin_Post(SkinStruct *skin, SkinPostCallback callback, void *context) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  CORE_CHECK_POINTER(callback);
  std::lock_guard<std::mutex> hold(skin->Posts->Lock);
  skin->Posts->Pending.push_back({callback, context});
  // Signalled under the same lock as the push, so the descriptor and Pending change together for a
  // drain on the skin's thread.
  PlatformWake_Signal(skin->Posts->Wake);
  return 1;
}

int Skin_DrainPosts(SkinStruct *skin) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  std::vector<SkinPost> batch;
  {
    std::lock_guard<std::mutex> hold(skin->Posts->Lock);
    if (skin->Posts->Pending.empty()) return 0;
    batch.swap(skin->Posts->Pending);
    // Cleared while the lock is still held: a post arriving later signals again, and its wake-up
    // cannot be wiped out by this clear.
    PlatformWake_Clear(skin->Posts->Wake);
  }
  // A callback may post again; that entry lands in the emptied Pending, not in this batch, and
  // waits for the next drain.
  for (const SkinPost &post : batch) post.Callback(post.Context, 1);
  return 1;
}

// ---- loops ----------------------------------------------------------------------------------

static LoopStruct *FindLoop(SkinStruct *skin, void *key) {
  for (auto *loop = Linked_First(LoopStruct, &skin->LoopList); loop != nullptr; loop = loop->Next) {
    if (loop->Key == key) return loop;
  }
  return nullptr;
}

// Loops and window creation need a window manager to be set first; Skin_OnTick does without one.
static IWindowManager *WindowManagerOf(SkinStruct *skin) {
  CORE_CHECK_POINTER(skin->WindowManager);
  return skin->WindowManager;
}

int Skin_RunLoop(SkinStruct *skin, void *key, int32_t *code) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  CORE_CHECK_POINTER(code);
  // Keys are unique among running loops, since Skin_EndLoop finds its target by key alone. On
  // refusal the caller's code is left unwritten.
  if (FindLoop(skin, key) != nullptr) {
    Core_Print("Loop (%p) already exists\n", key);
    return 0;
  }
  IWindowManager *windows = WindowManagerOf(skin);
  if (windows->Table->WatchDescriptor != nullptr) windows->Table->WatchDescriptor(windows, skin->Posts->Wake);
  LoopStruct *loop = MEMORY_NEW(LoopStruct);
  loop->Key = key;
  loop->Running = 1;
  loop->Code = -1;
  if (skin->LoopList.Count == 0) {
    Linked_AddTail(LoopStruct, &skin->LoopList, loop);
  } else {
    // The new loop goes in front to keep the innermost first. Inserting before needs an existing
    // node, hence the separate branch for an empty list.
    Linked_InsertBefore(LoopStruct, &skin->LoopList, Linked_First(LoopStruct, &skin->LoopList), loop);
  }
  while (loop->Running == 1) {
    Skin_DrainPosts(skin);
    // A post may have ended this loop. Without the check the pass would go on to the timer and
    // could then block waiting for a window event.
    if (loop->Running != 1) break;
    double wait = -1;
    TimerQueue_GetNextExpired(skin->TimerQueue, &wait);
    if (loop->Running != 1) break;
    {
      // Work may have been queued since the drain above, for instance by the timer callback. A
      // wait of 0 keeps the pass from sleeping on it.
      std::lock_guard<std::mutex> hold(skin->Posts->Lock);
      if (!skin->Posts->Pending.empty()) wait = 0;
    }
    windows->Table->ProcessMessages(windows, wait);
  }
  *code = loop->Code;
  // Until this point the ended loop is still listed, so its key stays taken and a second
  // Skin_EndLoop would replace the code.
  Linked_Remove(LoopStruct, &skin->LoopList, loop);
  MEMORY_DELETE(loop);
  return 1;
}

// Only marks the loop; Skin_RunLoop unlinks and frees it. If loop A runs loop B and A is ended
// with code 5, B carries on until it is ended too, and only then does A's call return 5.
int Skin_EndLoop(SkinStruct *skin, void *key, int32_t code) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  LoopStruct *loop = FindLoop(skin, key);
  if (loop == nullptr) {
    Core_Print("Loop (%p) not found\n", key);
    return 0;
  }
  loop->Running = 0;
  loop->Code = code;
  return 1;
}

// ---- timers and the tick --------------------------------------------------------------------

int Skin_SetTimer(SkinStruct *skin, double interval, TimerCallback callback, void *context, int start, int repeat,
                  TimerStruct **timer) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  return TimerQueue_CreateTimer(skin->TimerQueue, interval, callback, context, start, repeat, timer);
}

// The controls advance first, so the frame rendered next shows their new state.
int Skin_OnTick(TimerStruct *, void *context) {
  auto *skin = static_cast<SkinStruct *>(context);
  CORE_CHECK_HANDLE(skin, kSkinTag);
  ControlManager_Tick(skin->ControlManager);
  if (skin->WindowManager != nullptr) skin->WindowManager->Table->RenderAll(skin->WindowManager);
  return 1;
}

// ---- the host interface ---------------------------------------------------------------------

static int HostCreateWindow(ControlManagerScript *host, IWindowCallback *callback, IWindow **window) {
  IWindowManager *windows = WindowManagerOf(SkinOfHost(host));
  return windows->Table->CreateWindow(windows, callback, window);
}

static int HostSetTimer(ControlManagerScript *host, double interval, TimerCallback callback, void *context,
                        int start, int repeat, TimerStruct **timer) {
  return Skin_SetTimer(SkinOfHost(host), interval, callback, context, start, repeat, timer);
}

static int HostRunScript(ControlManagerScript *host, ControlStruct *control, const char *name) {
  return Skin_RunScript(SkinOfHost(host), control, name);
}

static int HostRunLoop(ControlManagerScript *host, void *key, int32_t *code) {
  return Skin_RunLoop(SkinOfHost(host), key, code);
}

static int HostEndLoop(ControlManagerScript *host, void *key, int32_t code) {
  return Skin_EndLoop(SkinOfHost(host), key, code);
}

// Filled by position: the order must match the members of ControlManagerScriptTable.
const ControlManagerScriptTable kSkinHostTable = {HostCreateWindow, HostSetTimer, HostRunScript, HostRunLoop,
                                                  HostEndLoop};

// The 39 script commands the controller gives the skin, the programs "ShellExecute" starts, and
// the client options a tracker sends in its replies. Every handler runs on the skin's thread and
// finds the controller through the script variable "SkinDownloadHandle".
#include <cstring>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/metafile.h"
#include "BASE/strlist.h"
#include "CLIENT/skindl.h"
#include "CLIENT/trafshcl.h"
#include "CLIENT/trnthlpr_open.h"
#include "SHARED/strhlpr.h"
#include "platform/file.h"
#include "platform/shell.h"
#include "runtime/cmdline.h"
#include "runtime/file.h"
#include "runtime/random.h"
#include "runtime/str.h"
#include "runtime/winsys.h"
#include "skin/bcontrol.h"
#include "skin/skin.h"
#include "skin/win32winman.h"
#include "skin/wininterface.h"
#include "skin/xmlscript.h"

// These one-letter names keep each handler's signature on one line. XMLScript_RegisterCommand and
// the command table need that signature unchanged, so a new handler takes the same four arguments
// even when it uses few of them.
typedef XMLScriptStruct S;
typedef XMLStruct D;
typedef XMLNodeStruct E;
typedef PropertyStruct P;

// The handle variable is read into a scratch property of its own: a result the handler leaves
// untouched keeps what the caller put there.
static SkinDownloadStruct *Find(S *script, P *) {
  // The result of SkinDownload_FromScript is not tested here. A pointer that stays null is how a
  // handler learns that there is no controller, so each one must test it, or pass it to a helper
  // that does, before reading a field.
  SkinDownloadStruct *controller = nullptr;
  P *scratch = nullptr;
  Property_Create(&scratch);
  SkinDownload_FromScript(script, scratch, &controller);
  Property_Destroy(&scratch);
  return controller;
}

// The parameterless pattern: children refused, controller looked up through the result.
#define NO_PARAMETERS()                                       \
  if (!XMLScript_ExpectNoChildren(s, d, e)) return 0;         \
  SkinDownloadStruct *c = Find(s, r);

// Each list fixes the number and types of a command's parameters. A handler may index p only up to
// the length of the list it passes: p[0] for one string, p[0] to p[2] for three.
static const int32_t kOneString[] = {PROPERTY_TYPESTRING};
static const int32_t kTwoStrings[] = {PROPERTY_TYPESTRING, PROPERTY_TYPESTRING};
static const int32_t kThreeStrings[] = {PROPERTY_TYPESTRING, PROPERTY_TYPESTRING, PROPERTY_TYPESTRING};

static void CopyParameter(P *parameter, char *buffer, int size) { Property_GetStringBuffer(parameter, buffer, size); }

// Folds the missing steps (no controller, no open base, no content yet) into one null, so callers
// may pass a null controller and need a single test.
static ContentStruct *OpenContent(SkinDownloadStruct *c) {
  BaseStruct *base = nullptr;
  ContentStruct *content = nullptr;
  if (c == nullptr || !SkinDownload_GetBase(c, &base) || !Base_GetContent(base, &content)) return nullptr;
  return content;
}

// Without a callback the answer is 1, so OnClose and the commands like it report true to the
// script when nobody listens. With one, any nonzero answer becomes 1, and 0 goes back to the
// script as false.
static int CallWindow(SkinDownloadStruct *c, int32_t event) {
  if (c == nullptr || c->WindowCallback == nullptr) return 1;
  return c->WindowCallback(c, c->WindowCallbackContext, event) ? 1 : 0;
}

// ---- the commands, in registration order ----------------------------------------------------

static int CmdGetRandomNumber(S *s, D *d, E *e, P *r) {
  // The macro returns 0 from the handler when the command has child elements; otherwise it
  // declares c, which may be null. In the text commands a null c still succeeds and answers with
  // the zeroed buffer.
  NO_PARAMETERS();
  char text[32] = {};
  if (c != nullptr) String_Format(text, sizeof(text), "%d", static_cast<int32_t>(Random_Next(c->Random)));
  return Property_SetString(r, text);
}

static int CmdGetIncrementingNumber(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  char text[32] = {};
  // Reads the counter without advancing it: two calls in a row give the same number unless other
  // code moved the counter in between.
  if (c != nullptr) String_Format(text, sizeof(text), "%d", c->FakeCounter);
  return Property_SetString(r, text);
}

static int CmdGetIncrementingPercent(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  char text[64] = {};
  // The remainder runs from 0 to 1000, so the answer climbs from 0.0 to 100.0 in steps of 0.1 and
  // then starts again. A counter of 1000 gives 100.0, 1001 gives 0.0 and 1234 gives 233 / 10 =
  // 23.3.
  if (c != nullptr) String_Format(text, sizeof(text), "%f", (c->FakeCounter % 1001) / 10.0);
  return Property_SetString(r, text);
}

static int CmdGetOutputPath(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  char text[kSkinTextSize] = {};
  // A fake download has no real output, so the content is not even looked up and the script gets
  // an empty path.
  ContentStruct *content = c != nullptr && !c->FakeDownload ? OpenContent(c) : nullptr;
  if (content != nullptr) Content_GetOutputPath(content, text, sizeof(text));
  return Property_SetString(r, text);
}

static int CmdGetOutputFilename(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  if (c == nullptr) return 0;
  // This buffer is much smaller than the one the content's name is read into; a longer name is cut
  // to fit when it is copied over.
  char text[30] = {};
  if (c->FakeDownload) {
    // SkinDownload_GetUserSetting leaves the buffer untouched when the setting is missing, so the
    // fixed name is written only then.
    if (!SkinDownload_GetUserSetting(c->Skin, "FakeInstaller", text, sizeof(text))) String_Copy(text, "notepad.exe");
  } else if (ContentStruct *content = OpenContent(c)) {
    char name[kSkinTextSize] = {};
    Content_GetOutputFilename(content, name, sizeof(name));
    String_CopyN(text, name, sizeof(text));
  }
  return Property_SetString(r, text);
}

static int CmdGetSourceFilename(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  char text[kSkinTextSize] = {};
  ContentStruct *content = c != nullptr && !c->FakeDownload ? OpenContent(c) : nullptr;
  if (content != nullptr) Content_GetSourceFilename(content, text, sizeof(text));
  return Property_SetString(r, text);
}

static int CmdGetLanguageText(S *s, D *d, E *e, P *r) {
  return XMLScript_WithParameters(s, d, e, kOneString, [&](P **p) {
    char key[kSkinNameSize], text[1024] = {};
    CopyParameter(p[0], key, sizeof(key));
    if (SkinDownloadStruct *c = Find(s, r)) SkinDownload_GetLanguageText(c, key, text, sizeof(text), "");
    return Property_SetString(r, text);
  });
}

static int CmdGetExpandedText(S *s, D *d, E *e, P *r) {
  return XMLScript_WithParameters(s, d, e, kOneString, [&](P **p) {
    char text[1024] = {};
    SkinDownloadStruct *c = Find(s, r);
    if (c != nullptr) {
      // The expansion works in place, so this one buffer bounds both the text with its macros and
      // the text after the values are inserted.
      CopyParameter(p[0], text, sizeof(text));
      SkinDownload_ExpandText(c, text, sizeof(text));
    }
    return Property_SetString(r, text);
  });
}

// The value of the first dictionary key equal to the key (any case), depth first, at most three
// levels deep. Only keys are compared: a string value equal to the key is no match.
static MetaFileMemberStruct *FindKeyValue(MetaFileStruct *document, MetaFileMemberStruct *container, const char *key,
                                          int depth) {
  // The root is searched at depth 1. A dictionary in the root is depth 2, a list in that one depth
  // 3, and a dictionary that is an entry of that list would be depth 4 and is not searched. The
  // limit also bounds the recursion on a deeply nested document.
  if (depth > 3 || container == nullptr) return nullptr;
  int type = 0;
  MetaFile_GetType(document, container, &type);
  // Strings and integers have no children and end the recursion here, which is why the loop below
  // can descend into every value without testing its type first.
  if (type != kMetaFileDictionary && type != kMetaFileList) return nullptr;
  MetaFileMemberStruct *child = nullptr;
  MetaFile_GetChild(document, container, &child);
  int keyLength = String_Length(key);
  while (child != nullptr) {
    // In a list each child is itself a value. In a dictionary the children alternate between key
    // and value, so child is the key and value moves on to the member after it.
    MetaFileMemberStruct *value = child;
    if (type == kMetaFileDictionary) {
      MetaFile_GetNext(document, child, &value);
      const char *data = nullptr;
      int length = 0;
      // The data comes with a length, and the lengths are compared first. Without that test the
      // search for "name" would also accept a longer key such as "name.utf-8", because only
      // keyLength characters are compared.
      if (MetaFile_GetData(document, child, &data, &length) && length == keyLength &&
          String_EqualNNoCase(data, key, keyLength)) {
        return value;
      }
      // A key with no member after it ends the walk, since there is nothing to descend into or to
      // step on from.
      if (value == nullptr) break;
    }
    // The descent happens before the next sibling is looked at, so a match nested in an earlier
    // value wins over the same key standing later at this level.
    if (MetaFileMemberStruct *inner = FindKeyValue(document, value, key, depth + 1)) return inner;
    // Steps on from the value, not from child. In a dictionary that lands on the next key;
    // stepping from the key would take the value for a key and shift every pair after it.
    MetaFile_GetNext(document, value, &child);
  }
  return nullptr;
}

static int CmdGetMetaFileText(S *s, D *d, E *e, P *r) {
  return XMLScript_WithParameters(s, d, e, kOneString, [&](P **p) {
    SkinDownloadStruct *c = Find(s, r);
    if (c == nullptr) return 0;
    char key[kSkinNameSize], text[120] = {};
    CopyParameter(p[0], key, sizeof(key));
    ContentStruct *content = OpenContent(c);
    MetaFileStruct *document = nullptr;
    // The starting 0 equals kSkinStateInitializing, so if the state cannot be read the test below
    // fails and the document is left alone.
    int32_t state = 0;
    SkinDownload_GetState(c, &state);
    if (content != nullptr && state != kSkinStateInitializing && Content_GetMetaFile(content, &document) &&
        document != nullptr) {
      MetaFileMemberStruct *root = nullptr;
      MetaFile_GetRoot(document, &root);
      if (MetaFileMemberStruct *value = FindKeyValue(document, root, key, 1)) {
        const char *data = nullptr;
        int length = 0;
        int type = 0;
        MetaFile_GetType(document, value, &type);
        // Integers are taken as the characters stored in the document, with no conversion. A key
        // whose value is a dictionary or a list is found but yields an empty text.
        if ((type == kMetaFileString || type == kMetaFileInteger) && MetaFile_GetData(document, value, &data, &length)) {
          // The data is counted, not terminated, so it is cut to leave room for the zero: 200
          // bytes of data give 119 bytes of text and the terminator at index 119.
          if (length > static_cast<int>(sizeof(text)) - 1) length = sizeof(text) - 1;
          memcpy(text, data, static_cast<size_t>(length));
          text[length] = 0;
        }
      }
    }
    return Property_SetString(r, text);
  });
}

static int CmdGetTransferTimeLeft(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  char text[kSkinNameSize] = {};
  if (c != nullptr) SkinDownload_FormatTimeLeft(c, text, sizeof(text));
  return Property_SetString(r, text);
}

// Only "Outgoing", in any case, selects upload (0). Every other text, and a missing one, means
// download (1), so a misspelt direction does not fail the command.
static int Direction(P *parameter) {
  const char *text = nullptr;
  Property_GetStringPointer(parameter, &text);
  return text != nullptr && String_EqualNoCase(text, "Outgoing") ? 0 : 1;
}

static int CmdGetTransferSpeedAverage(S *s, D *d, E *e, P *r) {
  return XMLScript_WithParameters(s, d, e, kOneString, [&](P **p) {
    SkinDownloadStruct *c = Find(s, r);
    if (c == nullptr) return 0;
    uint64_t speed = 0;
    // The return value is ignored: without a transfer the command still succeeds and answers the 0
    // set above. Only a missing controller makes it fail.
    SkinDownload_GetAverageSpeed(c, Direction(p[0]), &speed);
    return Property_SetUInt64(r, speed);
  });
}

static int CmdGetTransferSpeedMaximum(S *s, D *d, E *e, P *r) {
  return XMLScript_WithParameters(s, d, e, kOneString, [&](P **p) {
    SkinDownloadStruct *c = Find(s, r);
    if (c == nullptr) return 0;
    uint64_t limit = 0;
    SkinDownload_GetSpeedLimit(c, Direction(p[0]), &limit);
    return Property_SetUInt64(r, limit);
  });
}

static int CmdSetTransferSpeedMaximum(S *s, D *d, E *e, P *r) {
  static const int32_t types[] = {PROPERTY_TYPESTRING, PROPERTY_TYPEUINT64};
  return XMLScript_WithParameters(s, d, e, types, [&](P **p) {
    SkinDownloadStruct *c = Find(s, r);
    if (c == nullptr) return 0;
    uint64_t limit = 0;
    Property_GetUInt64(p[1], &limit);
    // Without a transfer the limit is dropped and not kept for later, yet the script still gets
    // true.
    if (c->Transfer != nullptr) SkinDownload_SetSpeedLimit(c, Direction(p[0]), limit);
    return Property_SetBoolean(r, 1);
  });
}

// The figure commands that fail without a controller and answer UInt64.
typedef int (*Figure)(SkinDownloadStruct *, uint64_t *);
// The figure function is a template argument, so each use in the command table is a separate
// handler with the plain signature the table needs, and no context has to be carried to it.
template <Figure F>
static int CmdFigure(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  if (c == nullptr) return 0;
  uint64_t value = 0;
  // A failure of F is not passed on; the script then sees the starting 0, the same as for a figure
  // that really is zero.
  F(c, &value);
  return Property_SetUInt64(r, value);
}

typedef int (*Percent)(SkinDownloadStruct *, double *);
// The counterpart of CmdFigure for figures answered as a Float64, with the same handling of a
// missing controller and of a failing F.
template <Percent F>
static int CmdPercent(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  if (c == nullptr) return 0;
  double value = 0;
  F(c, &value);
  return Property_SetFloat64(r, value);
}

static int CmdGetConnectedPeerMaximum(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  // Without an open download the answer is -1, which a script can tell apart from a real limit of
  // 0.
  int32_t limit = -1;
  BaseStruct *base = nullptr;
  BitBaseStruct *set = nullptr;
  if (c != nullptr && SkinDownload_GetBase(c, &base) && Base_GetBitBase(base, &set)) BitBase_GetMaxPeers(set, &limit);
  return Property_SetInt32(r, limit);
}

static int CmdSetConnectedPeerMaximum(S *s, D *d, E *e, P *r) {
  static const int32_t types[] = {PROPERTY_TYPEINT32};
  return XMLScript_WithParameters(s, d, e, types, [&](P **p) {
    SkinDownloadStruct *c = Find(s, r);
    BaseStruct *base = nullptr;
    BitBaseStruct *set = nullptr;
    // Unlike the getter, the setter fails when there is no open download, because there is no set
    // that could take the limit.
    if (c == nullptr || !SkinDownload_GetBase(c, &base) || !Base_GetBitBase(base, &set)) return 0;
    int32_t count = 0;
    Property_GetInt32(p[0], &count);
    // Negative counts become 0, so a script cannot store a negative limit this way.
    BitBase_SetMaxPeers(set, count < 0 ? 0 : count);
    return Property_SetBoolean(r, 1);
  });
}

static int CmdGetListenPort(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  // The port belongs to the manager, not to the open download, so it can be asked for before a
  // base exists.
  if (c == nullptr || c->Transfer == nullptr || c->Transfer->Manager == nullptr) return 0;
  uint32_t port = 0;
  Manager_GetListenPort(c->Transfer->Manager, &port);
  return Property_SetInt32(r, static_cast<int32_t>(port));
}

static int CmdOnClose(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  return Property_SetBoolean(r, CallWindow(c, kSkinEventClose));
}

static int CmdOnMinimize(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  return Property_SetBoolean(r, CallWindow(c, kSkinEventMinimize));
}

static int CmdOnRestore(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  return Property_SetBoolean(r, CallWindow(c, kSkinEventRestore));
}

static int CmdGetUserSetting(S *s, D *d, E *e, P *r) {
  return XMLScript_WithParameters(s, d, e, kTwoStrings, [&](P **p) {
    char name[kSkinNameSize], type[kSkinNameSize], text[kSkinValueSize] = {};
    CopyParameter(p[0], name, sizeof(name));
    CopyParameter(p[1], type, sizeof(type));
    SkinDownloadStruct *c = Find(s, r);
    // The result is not tested: a missing setting or controller leaves the text empty, which reads
    // as false for "Boolean" and as an empty text for "String".
    if (c != nullptr) SkinDownload_GetUserSetting(c->Skin, name, text, sizeof(text));
    // The type names must match in case, while the setting's own value may be written "true" or
    // "TRUE".
    if (String_Equal(type, "Boolean")) return Property_SetBoolean(r, String_EqualNoCase(text, "TRUE"));
    if (String_Equal(type, "String")) return Property_SetString(r, text);
    if (String_Equal(type, "Int")) return Property_SetInt32(r, static_cast<int32_t>(String_ToInt(text)));
    // An unknown type name still counts as success and leaves the result property as the caller
    // had it. This works because Find reads the handle through a property of its own.
    return 1;
  });
}

static int CmdGetUserParameter(S *s, D *d, E *e, P *r) {
  return XMLScript_WithParameters(s, d, e, kOneString, [&](P **p) {
    char name[kSkinNameSize], value[kSkinValueSize] = {};
    CopyParameter(p[0], name, sizeof(name));
    if (SkinDownloadStruct *c = Find(s, r)) SkinDownload_GetUserParameter(c, name, value, sizeof(value));
    return Property_SetString(r, value);
  });
}

static int CmdGetBaseHandle(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  BaseStruct *base = nullptr;
  // No open download is not an error here: the script gets a null handle and has to test it.
  if (c == nullptr || !SkinDownload_GetBase(c, &base)) base = nullptr;
  return Property_SetHandle(r, base);
}

static int CmdGetDownloadBitFieldHandle(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  BitFieldStruct *bits = nullptr;
  // OpenContent accepts a null controller, so no test of c is needed; each missing step ends in a
  // null handle.
  if (ContentStruct *content = OpenContent(c)) Content_GetBitfield(content, &bits);
  return Property_SetHandle(r, bits);
}

static int CmdGetReservedBitFieldHandle(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  BitFieldStruct *bits = nullptr;
  if (ContentStruct *content = OpenContent(c)) Content_GetReservedBitfield(content, &bits);
  return Property_SetHandle(r, bits);
}

static int CmdGetState(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  int32_t state = 0;
  if (c != nullptr) SkinDownload_GetState(c, &state);
  // Creating and Unnamed have no name of their own and fall to the default, so the seven states
  // reach scripts under five names and both of these read as "Initializing".
  const char *name = "Initializing";
  switch (state) {
    case kSkinStateScanning: name = "Scanning"; break;
    case kSkinStateDownloading: name = "Downloading"; break;
    case kSkinStateCompleted: name = "Completed"; break;
    case kSkinStateFailure: name = "Failure"; break;
    default: break;
  }
  return Property_SetString(r, name);
}

static int CmdIsActive(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  uint32_t active = 0;
  BaseStruct *base = nullptr;
  if (c != nullptr && SkinDownload_GetBase(c, &base)) Base_IsActive(base, &active);
  return Property_SetBoolean(r, active);
}

static int CmdIsProcessOpen(S *s, D *d, E *e, P *r) {
  static const int32_t types[] = {PROPERTY_TYPEHANDLE};
  return XMLScript_WithParameters(s, d, e, types, [&](P **p) {
    void *handle = nullptr;
    Property_GetHandle(p[0], &handle);
    SkinDownloadStruct *c = Find(s, r);
    return Property_SetBoolean(r, c != nullptr ? SkinDownload_IsProcessOpen(c, handle) : 0);
  });
}

// Records the window of the skin's first control and then tells the callback. The order matters:
// the callback receives the controller and can already read the new MainWindow from it.
static int CmdInitialized(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  if (c != nullptr && c->Skin != nullptr) {
    ControlManagerStruct *manager = nullptr;
    ControlStruct *first = nullptr;
    Skin_GetControlManager(c->Skin, &manager);
    // Without a top-level control there is no main window: a window recorded earlier may be gone.
    void *native = nullptr;
    IWindow *window = nullptr;
    if (manager != nullptr && ControlManager_GetFirstControl(manager, &first) && first != nullptr) {
      window = first->IWindowHandle;
      if (window != nullptr) Control_GetNativeHandle(first, &native);
      // The control is released as soon as both window pointers are copied. The controller
      // therefore holds no reference to it, and the two pointers are only as good as the last run
      // of this command.
      Control_Release(&first);
    }
    c->MainWindow = native;
    c->MainIWindow = window;
    CallWindow(c, kSkinEventInitialized);
  }
  return Property_SetBoolean(r, 1);
}

static int CmdStartDownload(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  if (c == nullptr) return 0;
  return Property_SetBoolean(r, SkinDownload_Restart(c));
}

static int CmdStopDownload(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  if (c == nullptr) return 0;
  // The outcome of the stop is not reported: the script gets true whenever there is a controller,
  // whereas "StartDownload" passes on the result of the restart.
  SkinDownload_Stop(c);
  return Property_SetBoolean(r, 1);
}

static int CmdShellExecute(S *s, D *d, E *e, P *r) {
  return XMLScript_WithParameters(s, d, e, kThreeStrings, [&](P **p) {
    char file[kSkinTextSize], parameters[kSkinTextSize], folder[kSkinTextSize];
    CopyParameter(p[0], file, sizeof(file));
    CopyParameter(p[1], parameters, sizeof(parameters));
    CopyParameter(p[2], folder, sizeof(folder));
    SkinDownloadStruct *c = Find(s, r);
    // The null handle is set first, so the early return without a controller succeeds with a
    // defined result.
    Property_SetHandle(r, nullptr);
    if (c == nullptr) return 1;
    // All three texts are expanded before the call, so SkinDownload_MayStart judges the path that
    // would really be started and not one with macros still in it.
    SkinDownload_ExpandText(c, file, sizeof(file));
    SkinDownload_ExpandText(c, parameters, sizeof(parameters));
    SkinDownload_ExpandText(c, folder, sizeof(folder));
    SkinProcessStruct *process = SkinDownload_ShellExecute(c, file, parameters, folder);
    return Property_SetHandle(r, process);
  });
}

static int CmdUpdate(S *s, D *d, E *e, P *r) {
  NO_PARAMETERS();
  if (c == nullptr || c->Transfer == nullptr) return 0;
  // The result property doubles as the scratch property of the refresh. Whatever the refresh
  // leaves in it is replaced by the true written on the next line.
  if (!SkinDownload_Update(c, r)) return 0;
  return Property_SetBoolean(r, 1);
}

static int CmdCenterInParent(S *s, D *d, E *e, P *r) {
  static const int32_t types[] = {PROPERTY_TYPECONTROL, PROPERTY_TYPECONTROL};
  return XMLScript_WithParameters(s, d, e, types, [&](P **p) {
    ControlStruct *control = p[0]->Value.Control;
    ControlStruct *parent = p[1]->Value.Control;
    SkinDownloadStruct *c = Find(s, r);
    if (control != nullptr) {
      int32_t width = 0, height = 0, x = 0, y = 0, pw = 0, ph = 0;
      Control_GetSize(control, &width, &height);
      // With a parent, its position is the origin of the centring. Without one x and y stay 0 and
      // the size of the screen is used instead.
      if (parent != nullptr) {
        Control_GetPosition(parent, &x, &y);
        Control_GetSize(parent, &pw, &ph);
      } else if (c != nullptr && c->WindowManager != nullptr) {
        WindowManager_GetScreenSize(c->WindowManager, &pw, &ph);
      }
      // Half of the spare room goes on each side. A 300x200 control over an 800x600 parent at
      // (100, 50) lands at 100 + 250 = 350 and 50 + 200 = 250. A control wider than its parent
      // gets a negative offset and sticks out on both sides alike.
      Control_SetPosition(control, x + (pw - width) / 2, y + (ph - height) / 2);
    }
    return Property_SetBoolean(r, 1);
  });
}

static int CmdDebugPrint(S *s, D *d, E *e, P *r) {
  return XMLScript_WithParameters(s, d, e, kOneString, [&](P **p) {
    const char *text = nullptr;
    Property_GetStringPointer(p[0], &text);
    // The script's text is passed as an argument and not as the format, so a percent sign in it is
    // printed as it stands.
    Alert_Post(kAlertInformation, kAlertLevelNormal, "%s", text != nullptr ? text : "");
    return Property_SetBoolean(r, 1);
  });
}

// Needs the skin to exist already, as the commands are registered with the script object of that
// skin. The table is static and its names are literals, so both stay valid for the whole run.
int SkinDownload_RegisterCommands(SkinDownloadStruct *controller) {
  CORE_CHECK_POINTER(controller);
  static const XMLScriptBuiltin kCommands[] = {
      {"GetRandomNumber", CmdGetRandomNumber},
      {"GetIncrementingNumber", CmdGetIncrementingNumber},
      {"GetIncrementingPercent", CmdGetIncrementingPercent},
      {"GetOutputPath", CmdGetOutputPath},
      {"GetOutputFilename", CmdGetOutputFilename},
      {"GetSourceFilename", CmdGetSourceFilename},
      {"GetLanguageText", CmdGetLanguageText},
      {"GetExpandedText", CmdGetExpandedText},
      {"GetMetaFileText", CmdGetMetaFileText},
      {"GetTransferTimeLeft", CmdGetTransferTimeLeft},
      {"GetTransferSpeedAverage", CmdGetTransferSpeedAverage},
      {"GetTransferSpeedMaximum", CmdGetTransferSpeedMaximum},
      {"SetTransferSpeedMaximum", CmdSetTransferSpeedMaximum},
      {"GetTransferDampedSpeed", CmdFigure<SkinDownload_GetDampedSpeed>},
      {"GetTransferBytesLeft", CmdFigure<SkinDownload_GetBytesLeft>},
      {"GetTransferTotalBytes", CmdFigure<SkinDownload_GetTotalBytes>},
      {"GetDownloadPercent", CmdPercent<SkinDownload_GetDownloadPercent>},
      {"GetScanningPercent", CmdPercent<SkinDownload_GetScanningPercent>},
      {"GetConnectedPeerMaximum", CmdGetConnectedPeerMaximum},
      {"SetConnectedPeerMaximum", CmdSetConnectedPeerMaximum},
      {"GetListenPort", CmdGetListenPort},
      {"OnClose", CmdOnClose},
      {"OnMinimize", CmdOnMinimize},
      {"OnRestore", CmdOnRestore},
      {"GetUserSetting", CmdGetUserSetting},
      {"GetUserParameter", CmdGetUserParameter},
      {"GetBaseHandle", CmdGetBaseHandle},
      {"GetDownloadBitFieldHandle", CmdGetDownloadBitFieldHandle},
      {"GetReservedBitFieldHandle", CmdGetReservedBitFieldHandle},
      {"GetState", CmdGetState},
      {"IsActive", CmdIsActive},
      {"IsProcessOpen", CmdIsProcessOpen},
      {"Initialized", CmdInitialized},
      {"StartDownload", CmdStartDownload},
      {"StopDownload", CmdStopDownload},
      {"ShellExecute", CmdShellExecute},
      {"Update", CmdUpdate},
      {"CenterInParent", CmdCenterInParent},
      {"Debug_Print", CmdDebugPrint},
  };
  // Stops the build when a row is added or removed without changing this number, a reminder that
  // the count is also stated at the top of the file.
  static_assert(sizeof(kCommands) / sizeof(kCommands[0]) == 39);
  XMLScriptStruct *script = nullptr;
  Skin_GetScript(controller->Skin, &script);
  for (const XMLScriptBuiltin &command : kCommands) XMLScript_RegisterCommand(script, command.Name, command.Handler);
  return 1;
}

// ---- started programs -----------------------------------------------------------------------

// 1 when the path lies in the folder or below it (both absolute, resolved or normalised alike).
static int IsInside(const char *path, const char *folder) {
  // Slashes at the end of the folder are dropped so that "/data/out/" and "/data/out" compare
  // alike. The loop stops at length 1 to keep the root folder "/" from becoming empty.
  int length = String_Length(folder);
  while (length > 1 && folder[length - 1] == '/') length--;
  // An empty folder contains nothing; without this test its zero-length prefix would match every
  // path.
  if (length == 0 || !String_EqualN(path, folder, length)) return 0;
  // The prefix must end at a path boundary: "/data/out" holds itself and "/data/out/a.bin", but
  // not "/data/outer/a.bin". The root needs its own case, because its slash is already part of the
  // prefix and the next character is a letter, as in "/data".
  return path[length] == 0 || path[length] == '/' || (length == 1 && folder[0] == '/');
}

int SkinDownload_MayStart(SkinDownloadStruct *controller, const char *path, char *resolved, int size) {
  CORE_CHECK_POINTER(controller);
  CORE_CHECK_POINTER(path);
  // The given text is the fallback: it stays in resolved when the path does not exist, so the
  // caller gets a path to use either way.
  String_CopyN(resolved, path, size);
  int error = 0;
  char real[kFilePathSize], output[kFilePathSize] = {}, folder[kFilePathSize] = {};
  int exists = PlatformFile_RealPath(path, real, sizeof(real), &error);
  if (exists) String_CopyN(resolved, real, size);
  if (ContentStruct *content = OpenContent(controller)) Content_GetOutputPath(content, output, sizeof(output));
  // Without an open download, or with one that names no output path, there is no folder to hold
  // back, and every path may start.
  if (output[0] == 0) return 1;
  // Both sides resolved: no link, "." or ".." leads into the folder unseen. A path that does
  // not exist yet is judged by its normalised text, so it cannot appear there in between.
  int inside = 0;
  if (exists) {
    inside = PlatformFile_RealPath(output, folder, sizeof(folder), &error) && IsInside(real, folder);
  } else {
    char normal[kFilePathSize];
    String_CopyN(normal, path, sizeof(normal));
    File_NormalizePath(normal, 0);
    String_CopyN(folder, output, sizeof(folder));
    File_NormalizePath(folder, 0);
    inside = normal[0] == '/' && IsInside(normal, folder);
  }
  int32_t state = 0;
  // While a change's scripts run this is the state of that change and not the stored one, so a
  // script run for Completed may start the finished files.
  SkinDownload_GetState(controller, &state);
  if (!inside || state == kSkinStateCompleted) return 1;
  Core_Print("Refusing to start [%s] before the download is complete\n", path);
  return 0;
}

// Adapts SkinDownload_MayStart to the callback form of the skin, with the controller as the
// context. SkinDownload_InstallOpenGate hands over that bare pointer, so the controller must live
// as long as the skin can call the gate.
static int OpenGate(void *controller, const char *path, char *resolved, int size) {
  return SkinDownload_MayStart(static_cast<SkinDownloadStruct *>(controller), path, resolved, size);
}

int SkinDownload_InstallOpenGate(SkinDownloadStruct *controller) {
  CORE_CHECK_POINTER(controller);
  return Skin_SetOpenGate(controller->Skin, OpenGate, controller);
}

// Asks the gate, splits the parameters, starts the program and records it. Null covers an empty
// file name, a refusal by the gate and a failed start alike; the log line tells a start (1) from
// the others (0).
SkinProcessStruct *SkinDownload_ShellExecute(SkinDownloadStruct *controller, const char *file, const char *parameters,
                                             const char *folder) {
  CORE_CHECK_POINTER(controller);
  int started = 0;
  int pid = 0;
  char path[kFilePathSize] = {};
  int allowed = file[0] != 0 && SkinDownload_MayStart(controller, file, path, sizeof(path));
  if (!allowed) String_CopyN(path, file, sizeof(path));
  if (allowed) {
    // The parameters become argv entries by the command line's own field rules; no shell sees them.
    constexpr int kMaxArguments = 32;
    // The fields take 32 * 320 = 10240 bytes of stack, and each entry of arguments points into
    // them, so both arrays have to stay in scope until the open call has returned.
    char fields[kMaxArguments][kSkinTextSize];
    const char *arguments[kMaxArguments];
    int count = 0;
    // No parameters are no arguments (the field rules count an empty text as one empty field,
    // which a document's opener would refuse).
    const char *first = nullptr;
    if (Core_GetArgumentStart(parameters, 0, &first) && first != nullptr && first[0] != 0) {
      Core_CountArguments(parameters, &count);
    }
    // Fields after the 32nd are dropped and the program is still started with the first 32.
    if (count > kMaxArguments) count = kMaxArguments;
    for (int i = 0; i < count; i++) {
      Core_GetArgument(parameters, i, fields[i], sizeof(fields[i]));
      arguments[i] = fields[i];
    }
    started = PlatformShell_OpenWithArguments(path, arguments, count, folder, &pid) == kShellOpenStarted;
    if (started && PlatformShell_IsLogOnly()) Core_Print("ShellExecute [%s] logged, not started\n", static_cast<const char *>(path));
  }
  Core_Print("Execute process [%s %s (%d)]\n", file, parameters, started);
  if (!started) return nullptr;
  SkinProcessStruct *process = MEMORY_NEW(SkinProcessStruct);
  process->Pid = pid;
  // With Ended set from the start, SkinDownload_IsProcessOpen answers 0 for such a record and
  // never asks the platform about process id 0.
  process->Ended = pid == 0;  // log mode started nothing
  // The record stays on the list after its program has ended, so the handle a script holds remains
  // valid until SkinDownload_FreeProcesses runs.
  Linked_AddTail(SkinProcessStruct, &controller->Processes, process);
  return process;
}

int SkinDownload_IsProcessOpen(SkinDownloadStruct *controller, void *handle) {
  CORE_CHECK_POINTER(controller);
  for (auto *p = Linked_First(SkinProcessStruct, &controller->Processes); p != nullptr; p = p->Next) {
    // The handle comes from a script and is only compared with the records on the list, never read
    // through. A foreign or stale handle simply matches nothing and gives 0.
    if (p != handle) continue;
    // The end is remembered and the platform is not asked again. The system may give the id of an
    // ended process to a new one, and without the flag the old record could then seem to be
    // running again.
    if (!p->Ended && !PlatformShell_IsRunning(p->Pid)) p->Ended = 1;
    return !p->Ended;
  }
  return 0;
}

// Empties the list from the front. Programs still running are not stopped, only their records go,
// and every process handle given to a script is invalid afterwards.
int SkinDownload_FreeProcesses(SkinDownloadStruct *controller) {
  CORE_CHECK_POINTER(controller);
  while (SkinProcessStruct *p = Linked_First(SkinProcessStruct, &controller->Processes)) {
    if (!p->Ended) PlatformShell_IsRunning(p->Pid);  // reaps one that has ended
    Linked_Remove(SkinProcessStruct, &controller->Processes, p);
    MEMORY_DELETE(p);
  }
  return 1;
}

// ---- client options from the tracker --------------------------------------------------------

int SkinDownload_SplitOption(const char *text, char *name, int nameSize, char *value, int valueSize) {
  CORE_CHECK_POINTER(text);
  // Both outputs are made empty first, so they are valid strings even on the early return. The
  // sizes must be at least 1 for that.
  name[0] = value[0] = 0;
  const char *dash = nullptr;
  // The first dash divides the text: "OutboundConnections-40" gives "OutboundConnections" and
  // "40". Later dashes belong to the value, so "A--5" gives "A" and "-5".
  if (!String_FindChar(text, '-', &dash) || dash == nullptr) return 0;
  int nameLength = static_cast<int>(dash - text);
  // A name or value too long for its buffer is shortened, not refused; the last byte is kept for
  // the terminator.
  if (nameLength >= nameSize) nameLength = nameSize - 1;
  memcpy(name, text, static_cast<size_t>(nameLength));
  name[nameLength] = 0;
  const char *start = dash + 1;
  const char *comma = nullptr;
  // The value ends at the first comma or at the end of the text. SkinDownload_OnClientOptions has
  // already split its tokens at commas, so from there the value runs to the end.
  int valueLength = String_FindChar(start, ',', &comma) && comma != nullptr ? static_cast<int>(comma - start)
                                                                            : String_Length(start);
  if (valueLength >= valueSize) valueLength = valueSize - 1;
  memcpy(value, start, static_cast<size_t>(valueLength));
  value[valueLength] = 0;
  // An option with an empty half is refused, though the other half may already be in its buffer.
  return name[0] != 0 && value[0] != 0;
}

int SkinDownload_ApplyClientOption(SkinDownloadStruct *controller, BaseStruct *base, const char *name, const char *value) {
  CORE_CHECK_POINTER(controller);
  (void)base;
  int32_t number = static_cast<int32_t>(String_ToInt(value));
  if (String_Equal(name, "OutboundConnections")) return SkinDownload_SetMaxPeers(controller, number);
  // 0 is upload and 1 is download, as in the speed functions. Any other name gives -1 and is
  // accepted without effect, so an unknown option does no harm to the rest of a reply.
  int direction = String_Equal(name, "PeerOutboundRateLimit") ? 0 : String_Equal(name, "ReliableSourceRateLimit") ? 1 : -1;
  if (direction < 0) return 1;
  // Kilobytes become bytes in unsigned arithmetic, where a wrap is defined, and the result is then
  // read as signed. 100 gives 102400; 2097152 gives 2^31, which reads as negative, and a negative
  // limit passes neither test below, so nothing changes.
  int64_t limit = static_cast<int32_t>(static_cast<uint32_t>(number) * 1024u);
  uint64_t current = 0;
  SkinDownload_GetSpeedLimit(controller, direction, &current);
  // A tracker's option can lower the limit in force but never raise it. With 204800 in force, an
  // option of 100 sets 102400, while one of 400 (409600) leaves the limit alone.
  if (limit >= 0 && static_cast<uint64_t>(limit) < current) {
    SkinDownload_SetSpeedLimit(controller, direction, static_cast<uint64_t>(limit));
    current = static_cast<uint64_t>(limit);
  }
  // A limit of 0 can be set above but has no share, as it would be the divisor here.
  if (limit > 0 && controller->ShapeClient != nullptr) {
    // The limit in force as a percentage of the tracker's limit. Since current was lowered to
    // limit where it was higher, the share lies between 0 and 100: 204800 in force against 409600
    // gives 50, and a limit just lowered gives 100.
    auto share = static_cast<int32_t>(current * 100 / static_cast<uint64_t>(limit));
    if (direction == 0) {
      TrafficShapeClient_SetPeerShare(controller->ShapeClient, 0, share);
    } else {
      TrafficShapeClient_SetWebShare(controller->ShapeClient, share);
    }
  }
  return 1;
}

int SkinDownload_OnClientOptions(BaseStruct *base, TrackerStruct *, echandle controller, const char *text) {
  auto *c = reinterpret_cast<SkinDownloadStruct *>(controller);
  CORE_CHECK_POINTER(c);
  // A reply without options changes nothing: the peer limit and the recorded names of the reply
  // before it stay.
  if (text == nullptr) return 1;
  // The peer limit goes back to its default before the options are read, so a reply that no longer
  // names OutboundConnections ends that override. The speed limits are not reset here and stay as
  // earlier replies lowered them.
  SkinDownload_SetMaxPeers(c, kSkinMaxPeers);
  StringList_Clear(c->ClientOptions);
  char copy[kSkinCommandLineSize];
  // The tokenizer needs a text it can write to, and the caller's is const. Options beyond the size
  // of the copy are not read.
  String_CopyN(copy, text, sizeof(copy));
  char *state = nullptr;
  for (char *token = StringHelper_NextToken(copy, " ,", &state); token != nullptr;
       token = StringHelper_NextToken(nullptr, " ,", &state)) {
    const char *at = nullptr;
    // The marker may stand anywhere in the token: whatever precedes "CO-" is ignored, and tokens
    // without it are skipped.
    if (!String_Find(token, "CO-", &at) || at == nullptr) continue;
    char name[kSkinValueSize], value[kSkinValueSize];
    // The 3 skips the marker itself, so "CO-PeerOutboundRateLimit-100" is split as
    // "PeerOutboundRateLimit" and "100". A token that does not split is passed over and the loop
    // goes on.
    if (!SkinDownload_SplitOption(at + 3, name, sizeof(name), value, sizeof(value))) continue;
    Core_Print("Received Client Option [%s] [%s]\n", static_cast<const char *>(name), static_cast<const char *>(value));
    // Without a base the options are only logged, neither applied nor recorded.
    if (base == nullptr) continue;
    SkinDownload_ApplyClientOption(c, base, name, value);
    // Only the name is recorded, and the result of applying it is not looked at, so the list also
    // holds names that had no effect.
    StringList_Add(c->ClientOptions, name, String_Length(name));
  }
  return 1;
}

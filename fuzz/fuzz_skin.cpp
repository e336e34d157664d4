// Skins under hostile input: the loader (list file, merge of two documents, scripts defined
// again), controls made from their definitions and templates, and every script run through the
// interpreter. Nothing may crash, leak, read past a buffer or hang. The input is split at the
// first NUL byte into two skin files; commands that wait for a run loop or start programs are
// taken out, since nothing here ever ends a loop.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_start.h"
#include "runtime/core.h"
#include "runtime/xml.h"
#include "skin/skin.h"
#include "skin/xmlscript.h"

namespace {

// ---- the files of one run, served from memory -------------------------------------------------

std::vector<std::pair<std::string, std::string>> gFiles;

const std::string *FindFile(const char *name) {
  for (const auto &file : gFiles) {
    if (file.first == name) return &file.second;
  }
  return nullptr;
}

int MemoryGetFileSize(SkinFileSource *, FFSStruct *, const char *name, int64_t *size) {
  const std::string *file = FindFile(name);
  if (file == nullptr) return 0;
  *size = static_cast<int64_t>(file->size());
  return 1;
}

int MemoryLoadFile(SkinFileSource *, FFSStruct *, const char *name, void *buffer, int64_t size) {
  const std::string *file = FindFile(name);
  if (file == nullptr || static_cast<int64_t>(file->size()) != size) return 0;
  memcpy(buffer, file->data(), file->size());
  return 1;
}

const SkinFileSourceTable kMemoryTable = {MemoryGetFileSize, MemoryLoadFile};
SkinFileSource gMemorySource = {&kMemoryTable};

// ---- windows that keep only their state -------------------------------------------------------

struct FuzzWindow {
  const char *ClassCheck;
  IWindow Interface;
  int32_t Rect[4];
  uint32_t Flags[5];  // visible, disabled, active, capture, minimized
};

FuzzWindow *Of(IWindow *w) { return WinInterface_RecordOf<FuzzWindow>(w); }
int WDestroy(IWindow *w) {
  delete Of(w);
  return 1;
}
int WSetTitle(IWindow *, const char *) { return 1; }
int WGetTitle(IWindow *, char *b, int size) {
  if (size > 0) b[0] = 0;
  return 1;
}
int WGetTitlePointer(IWindow *, const char **t) {
  *t = "";
  return 1;
}
int WSetRect(IWindow *w, int32_t x, int32_t y, int32_t width, int32_t height) {
  int32_t *r = Of(w)->Rect;
  r[0] = x, r[1] = y, r[2] = width, r[3] = height;
  return 1;
}
int WGetRect(IWindow *w, int32_t *x, int32_t *y, int32_t *width, int32_t *height) {
  int32_t *r = Of(w)->Rect;
  *x = r[0], *y = r[1], *width = r[2], *height = r[3];
  return 1;
}
template <int I>
int WSet(IWindow *w, uint32_t flag) {
  uint32_t *f = Of(w)->Flags;
  if ((I == 0 || I == 1) && flag == (I == 0 ? 0u : 1u)) f[2] = f[3] = 0;  // hidden or disabled
  if (I == 2 && flag == 1) f[0] = 1;
  if (I == 2 && flag == 0) f[3] = 0;
  if (I == 4 && flag == 1) f[3] = 0;
  f[I] = flag;
  return 1;
}
template <int I>
int WGet(IWindow *w, uint32_t *flag) {
  *flag = Of(w)->Flags[I];
  return 1;
}
int WNative(IWindow *w, void **h) {
  *h = w;
  return 1;
}
int WInvalidate(IWindow *, const RectangleStruct *) { return 1; }

const IWindowTable kWindowTable = {WDestroy, WSetTitle, WGetTitle, WGetTitlePointer, WSetRect, WGetRect,
                                   WSet<0>, WGet<0>, WSet<1>, WGet<1>, WSet<2>, WGet<2>, WSet<3>, WGet<3>,
                                   WSet<4>, WGet<4>, WNative, WInvalidate};

struct FuzzManager {
  const char *ClassCheck;
  IWindowManager Interface;
};

int MCreate(IWindowManager *, IWindowCallback *, IWindow **out) {
  auto *window = new FuzzWindow{"FuzzWindow", {&kWindowTable}, {}, {}};
  *out = &window->Interface;
  return 1;
}
int MProcess(IWindowManager *, double) { __builtin_trap(); }  // no loop may run here
int MRender(IWindowManager *) { return 1; }

const IWindowManagerTable kManagerTable = {MCreate, MProcess, MRender, nullptr};
FuzzManager gManager = {"FuzzManager", {&kManagerTable}};

int Passive(echandle, uint32_t, void *) { return 0; }

// Names of the elements of a section, with their "Name" attribute.
std::vector<std::string> NamesIn(XMLStruct *document, const char *section, const char *element) {
  std::vector<std::string> names;
  XMLNodeStruct *parent = Skin_FindSection(document, section);
  for (XMLNodeStruct *n = parent != nullptr ? parent->FirstChild : nullptr; n != nullptr && names.size() < 8; n = n->Next) {
    const char *value = nullptr;
    if (n->Kind == kXmlElement && n->Name != nullptr && String_EqualNoCase(n->Name, element) &&
        Xml_GetAttributeValue(document, n, "Name", &value) && value != nullptr) {
      names.push_back(value);
    }
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Fuzz_StartQuietRuntime();
  setenv("KORVANE_SHELL_EXECUTE", "log", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t cut = input.find('\0');
  gFiles.clear();
  gFiles.push_back({"a.xml", input.substr(0, cut)});
  gFiles.push_back({"b.xml", cut == std::string::npos ? std::string() : input.substr(cut + 1)});
  gFiles.push_back({"main.lst", "a.xml\nb.xml\n"});

  SkinStruct *skin = nullptr;
  Skin_Create(&skin);
  Skin_SetWindowManager(skin, &gManager.Interface);
  Skin_SetFileSource(skin, &gMemorySource);
  Skin_RegisterControlType(skin, "Dialog", Passive);
  Skin_RegisterControlType(skin, "Static", Passive);
  for (const char *waits : {"While", "Skin_RunLoop", "Skin_DoModal", "Control_ShowModal"}) {
    Dictionary_Remove(skin->Script->Commands, waits, static_cast<void **>(nullptr));
  }
  if (Skin_Load(skin, nullptr, "main.lst")) {
    for (const std::string &name : NamesIn(skin->Document, "Dialog", "Control")) {
      ControlStruct *control = nullptr;
      if (Skin_CreateControl(skin, name.c_str(), &control)) Control_Release(&control);
    }
    for (const std::string &name : NamesIn(skin->Document, "Scripts", "Script")) {
      ControlStruct *first = nullptr;
      ControlManager_GetFirstControl(skin->ControlManager, &first);
      Skin_RunScript(skin, first, name.c_str());
      if (first != nullptr) Control_Release(&first);
    }
    ControlManager_Tick(skin->ControlManager);
  }
  Skin_Destroy(&skin);
  return 0;
}

// Skins: the skin record, the list file and its merge, the control-type registry, controls
// made from their XML definitions, and named scripts. Run loops, timers, the tick and the post
// queue live in skin_loop.cpp.
//
// Loading builds a new document and swaps it in only when every file was read, so a failed
// load leaves the skin as it was. A file's text is parsed with a terminator after it, since the
// sources hand out exact sizes.
#include "skin/skin.h"

#include <cstring>
#include <vector>

#include "runtime/textlist.h"
#include "runtime/winsys.h"
#include "runtime/xml.h"
#include "skin/ffscntnr.h"
#include "skin/mstring.h"
#include "skin/xmlscript.h"

// Builds a skin from a list file: the files it names are parsed into one XML document, and
// definitions in that document become live controls and runnable scripts. Files are read through a
// replaceable source table, and lookups go by section, element and name. Creating a control
// resolves its type name to a registered callback, then applies the element's children as
// properties, nested controls or templates. Types must therefore be registered and a document
// loaded before controls are created from definitions. The document, control manager and script
// engine are shared by these calls, and teardown disposes of the controls before any of them.
const char kSkinTag[] = "SkinStruct";

// Counts the terminator, so a joined path holds at most 319 characters.
constexpr int kSkinPathSize = 320;

// ---- the default source: the container, or the disk through a container in disk mode -------

// Without a container the files come from the disk, read as the container's disk mode reads
// them (names in the platform form), through a closed container made for the call.
static int DefaultGetFileSize(SkinFileSource *, FFSStruct *container, const char *name, int64_t *size) {
  FFSStruct *disk = nullptr;
  if (container == nullptr) FFS_Create(&disk);
  uint32_t bytes = 0;
  int found = FFS_GetFileSize(container != nullptr ? container : disk, name, &bytes);
  if (disk != nullptr) FFS_Destroy(&disk);
  // The caller's size is written only when the file was found.
  if (found) *size = bytes;
  return found;
}

static int DefaultLoadFile(SkinFileSource *, FFSStruct *container, const char *name, void *buffer, int64_t size) {
  // FFS_LoadFile takes a 32-bit size. Without this test the cast would turn 4294967297 into a
  // request for 1 byte.
  if (size > UINT32_MAX) return 0;
  FFSStruct *disk = nullptr;
  if (container == nullptr) FFS_Create(&disk);
  int loaded = FFS_LoadFile(container != nullptr ? container : disk, name, buffer, static_cast<uint32_t>(size));
  if (disk != nullptr) FFS_Destroy(&disk);
  return loaded;
}

static const SkinFileSourceTable kDefaultSourceTable = {DefaultGetFileSize, DefaultLoadFile};
// One instance serves all skins, which works because it holds nothing but its table.
static SkinFileSource gDefaultSource = {&kDefaultSourceTable};

SkinFileSource *Skin_GetDefaultSource() { return &gDefaultSource; }

// ---- life of a skin -------------------------------------------------------------------------

int Skin_Create(SkinStruct **skin) {
  CORE_CHECK_POINTER(skin);
  SkinStruct *created = MEMORY_NEW(SkinStruct);
  created->ClassCheck = kSkinTag;
  created->Host.Table = &kSkinHostTable;
  Linked_Init(LoopStruct, &created->LoopList);
  created->TickPeriod = kSkinTickPeriod;
  TimerQueue_Create(&created->TimerQueue);
  // The queue has to exist before its timer. The skin itself is the callback's context, so the
  // timer must be deleted before the record is freed, as Skin_Destroy does.
  TimerQueue_CreateTimer(created->TimerQueue, created->TickPeriod, Skin_OnTick, created, 1, 1, &created->TickTimer);
  Xml_Create(&created->Document);
  XMLScript_Create(&created->Script);
  XMLScript_SetContext(created->Script, created);
  ControlManager_Create(&created->ControlManager);
  // The manager is handed the address of a member of this record, so it must not outlive the skin;
  // Skin_Destroy destroys it before freeing the record.
  ControlManager_SetScript(created->ControlManager, &created->Host);
  Dictionary_Create(&created->ControlTypes);
  // Type names ignore case, in registration as in lookup: "Button" and "button" are one type.
  Dictionary_SetCaseSensitive(created->ControlTypes, 0);
  created->Source = Skin_GetDefaultSource();
  Skin_PostQueueCreate(created);
  *skin = created;
  return 1;
}

// Tears down in dependency order: controls first, then the check for running loops, then the
// manager, type registry, script, timers, document and post queue, and the record last. The
// container, window manager and file source are not destroyed here, so they remain their owners'
// business.
int Skin_Destroy(SkinStruct **skin) {
  CORE_CHECK_POINTER(skin);
  SkinStruct *Skin = *skin;
  CORE_CHECK_HANDLE(Skin, kSkinTag);
  *skin = nullptr;
  // Starts again from the head each time instead of following links, so it does not matter if
  // disposing one control takes others off the list. The loop relies on each pass shortening the
  // list.
  while (Skin->ControlManager->ControlList.Count > 0) {
    ControlStruct *control = Linked_First(ControlStruct, &Skin->ControlManager->ControlList);
    // The extra reference keeps the control's record alive through Control_Dispose, until the
    // release below.
    Control_AddRef(control);
    Control_Dispose(control);
    Control_Release(&control);
  }
  // Every loop must have ended before the skin is destroyed; one still listed here is fatal.
  if (Skin->LoopList.Count != 0) {
    CORE_FAIL("Assertion failed (Skin->LoopList.Count == 0)\n(%d) loops were not exit\n", Skin->LoopList.Count);
  }
  ControlManager_Destroy(&Skin->ControlManager);
  Dictionary_Destroy(&Skin->ControlTypes);
  XMLScript_Destroy(&Skin->Script);
  // The tick callback gets this skin as its context, so the timer goes before its queue and well
  // before the record.
  TimerQueue_DeleteTimer(&Skin->TickTimer);
  TimerQueue_Destroy(&Skin->TimerQueue);
  Xml_Destroy(&Skin->Document);
  Skin_PostQueueDestroy(Skin);
  Skin->ClassCheck = nullptr;
  MEMORY_DELETE(Skin);
  return 1;
}

int Skin_SetWindowManager(SkinStruct *skin, IWindowManager *manager) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  CORE_CHECK_POINTER(manager);
  // Stored as a borrowed pointer: the manager must stay valid for as long as the skin uses it.
  skin->WindowManager = manager;
  return 1;
}

int Skin_SetFileSource(SkinStruct *skin, SkinFileSource *source) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  // Null goes back to the default source, so skin->Source can be used without a null test. A
  // custom source is not copied and must outlive its use.
  skin->Source = source != nullptr ? source : Skin_GetDefaultSource();
  return 1;
}

int Skin_SetOpenGate(SkinStruct *skin, SkinOpenGate gate, void *context) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  skin->OpenGate = gate;
  skin->OpenGateContext = context;
  return 1;
}

// Lends out the current document. The next successful Skin_Load destroys it, so neither the
// pointer nor nodes taken from it may be kept across a load.
int Skin_GetXML(SkinStruct *skin, XMLStruct **document) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  CORE_CHECK_POINTER(document);
  *document = skin->Document;
  return 1;
}

int Skin_GetScript(SkinStruct *skin, XMLScriptStruct **script) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  CORE_CHECK_POINTER(script);
  *script = skin->Script;
  return 1;
}

int Skin_GetControlManager(SkinStruct *skin, ControlManagerStruct **manager) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  CORE_CHECK_POINTER(manager);
  *manager = skin->ControlManager;
  return 1;
}

// Gives the container stored by the last Skin_Load. Ownership does not pass to the caller.
int Skin_GetContainer(SkinStruct *skin, FFSStruct **container) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  CORE_CHECK_POINTER(container);
  *container = skin->Container;
  return 1;
}

int Skin_RegisterControlType(SkinStruct *skin, const char *name, ControlTypeCallback callback) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(callback);
  // A name already present is refused with 0, also when it differs only in case. The function
  // pointer is stored as a plain pointer, and LookupType must cast it back to exactly this
  // callback type.
  if (!Dictionary_Add(skin->ControlTypes, name, reinterpret_cast<void *>(callback), nullptr)) {
    Core_Print("Control Type (%s) already registered\n", name);
    return 0;
  }
  return 1;
}

// ---- the XML tree ---------------------------------------------------------------------------

static bool IsElementNamed(XMLNodeStruct *node, const char *name) {
  return node->Kind == kXmlElement && node->Name != nullptr && String_EqualNoCase(node->Name, name);
}

static const char *AttributeOf(XMLStruct *document, XMLNodeStruct *node, const char *name) {
  const char *value = nullptr;
  if (!Xml_GetAttributeValue(document, node, name, &value)) return nullptr;
  return value;
}

// The "Application" roots: top-level ones, and ones the reader hung below the XML declaration.
static void CollectRoots(XMLStruct *document, std::vector<XMLNodeStruct *> *roots) {
  // Goes just one level below top nodes that are not elements. A top-level element with another
  // name is skipped along with everything inside it.
  for (XMLNodeStruct *top = document->First; top != nullptr; top = top->Next) {
    if (IsElementNamed(top, "Application")) {
      roots->push_back(top);
    } else if (top->Kind != kXmlElement) {
      for (XMLNodeStruct *child = top->FirstChild; child != nullptr; child = child->Next) {
        if (IsElementNamed(child, "Application")) roots->push_back(child);
      }
    }
  }
}

// Every section of that name, in document order: a file may carry a section more than once.
static std::vector<XMLNodeStruct *> Sections(XMLStruct *document, const char *section) {
  // Each call walks the tree again and keeps no index, so the answer follows the document as it is
  // now. The vector holds the document's own nodes, not copies.
  std::vector<XMLNodeStruct *> roots, found;
  CollectRoots(document, &roots);
  for (XMLNodeStruct *root : roots) {
    for (XMLNodeStruct *child = root->FirstChild; child != nullptr; child = child->Next) {
      if (IsElementNamed(child, section)) found.push_back(child);
    }
  }
  return found;
}

// Gives just the first section of that name; Skin_FindNamed is the one that searches through all
// of them.
XMLNodeStruct *Skin_FindSection(XMLStruct *document, const char *section) {
  std::vector<XMLNodeStruct *> found = Sections(document, section);
  return found.empty() ? nullptr : found.front();
}

// Looks at direct children of the matching sections only, and the first match in document order
// wins. Elements without a "Name" attribute are passed over, and section, element and name all
// ignore case.
XMLNodeStruct *Skin_FindNamed(XMLStruct *document, const char *section, const char *element, const char *name) {
  for (XMLNodeStruct *parent : Sections(document, section)) {
    for (XMLNodeStruct *child = parent->FirstChild; child != nullptr; child = child->Next) {
      if (!IsElementNamed(child, element)) continue;
      const char *value = AttributeOf(document, child, "Name");
      if (value != nullptr && String_EqualNoCase(value, name)) return child;
    }
  }
  return nullptr;
}

// ---- loading --------------------------------------------------------------------------------

// A named file into a new block of its size plus a terminator; the caller frees size + 1 bytes.
static int LoadResource(SkinStruct *skin, const char *name, char **block, int64_t *size) {
  char folder[kSkinPathSize];
  if (!WinSys_GetCurrentFolder(folder, sizeof(folder))) folder[0] = 0;
  Core_Print("Loading %s from %s\n", name, folder);
  int64_t bytes = 0;
  // The upper bound keeps size + 1, the block with its terminator, within an int, since callers
  // pass sizes on as int. The lower bound rejects a source that reports a negative size.
  if (!skin->Source->Table->GetFileSize(skin->Source, skin->Container, name, &bytes) || bytes < 0 ||
      bytes > INT32_MAX - 1) {
    Core_Print("Failed to get size for [%s]\n", name);
    return 0;
  }
  // The block is one byte longer than the file for the terminator. Freeing has to name the same
  // bytes + 1, which is why FreeResource adds the 1 again.
  char *data = static_cast<char *>(Memory_Alloc(bytes + 1, 1, CORE_SITE));
  if (!skin->Source->Table->LoadFile(skin->Source, skin->Container, name, data, bytes)) {
    Core_Print("Failed to load [%s]\n", name);
    Memory_Free(data, bytes + 1, 1, CORE_SITE);
    return 0;
  }
  data[bytes] = 0;
  *block = data;
  *size = bytes;
  return 1;
}

static void FreeResource(char *block, int64_t size) { Memory_Free(block, size + 1, 1, CORE_SITE); }

// The list file's folder: up to and including its last '\', else its last '/', else none.
static void ListFolder(const char *listFile, char *folder, int size) {
  // For "skin\list.txt" the cut is at index 4, so 5 characters are copied and the folder is
  // "skin\". A backslash wins even when a slash comes later: "a\b/c.txt" gives "a\". With neither,
  // the folder is empty and names are used as written.
  const char *cut = nullptr;
  if (!String_FindLastChar(listFile, '\\', &cut)) String_FindLastChar(listFile, '/', &cut);
  folder[0] = 0;
  if (cut == nullptr) return;
  int length = static_cast<int>(cut - listFile) + 1;
  if (length >= size) length = size - 1;
  memcpy(folder, listFile, static_cast<size_t>(length));
  folder[length] = 0;
}

// Copies an element with its attributes, text and children as the last child of parent.
static void CopyElement(XMLStruct *document, XMLNodeStruct *parent, XMLNodeStruct *source) {
  XMLNodeStruct *copy = nullptr;
  XMLNodeStruct *after = nullptr;
  // Finds the last child to insert after, so repeated calls keep the source order. For a parent
  // without children it stays null.
  for (XMLNodeStruct *c = parent->FirstChild; c != nullptr; c = c->Next) after = c;
  Xml_AddChild(document, parent, after, &copy, source->Name != nullptr ? source->Name : "");
  if (source->Kind != kXmlElement) Xml_SetType(document, copy, source->Kind);
  for (XMLNodeStruct *a = source->FirstAttribute; a != nullptr; a = a->Next) {
    Xml_AddAttribute(document, copy, a->Name, a->Text != nullptr ? a->Text : "");
  }
  if (source->Text != nullptr) Xml_SetValue(document, copy, source->Text);
  for (XMLNodeStruct *child = source->FirstChild; child != nullptr; child = child->Next) {
    CopyElement(document, copy, child);
  }
}

// Two scripts are the same when both the element names and the "Name" attributes match, ignoring
// case. A node without a "Name" never matches, so unnamed scripts are not merged.
static bool SameScript(XMLStruct *loaded, XMLNodeStruct *a, XMLStruct *added, XMLNodeStruct *b) {
  if (a->Kind != kXmlElement || b->Kind != kXmlElement || a->Name == nullptr || b->Name == nullptr) return false;
  if (!String_EqualNoCase(a->Name, b->Name)) return false;
  const char *nameA = AttributeOf(loaded, a, "Name");
  const char *nameB = AttributeOf(added, b, "Name");
  return nameA != nullptr && nameB != nullptr && String_EqualNoCase(nameA, nameB);
}

// Appends the commands of every script the new file defines again to the loaded script and
// takes those scripts out of the file. *rest becomes the remaining text to parse (a new block
// of *restSize + 1 bytes), or stays null when nothing was merged.
static void MergeScripts(XMLStruct *document, const char *text, char **rest, int *restSize) {
  *rest = nullptr;
  std::vector<XMLNodeStruct *> loadedSections = Sections(document, "Scripts");
  bool anyLoaded = false;
  // With no script loaded yet there is nothing to append to, so the extra parse below is skipped.
  // This is the case for the first file of a list, as the document is still empty.
  for (XMLNodeStruct *section : loadedSections) anyLoaded = anyLoaded || section->FirstChild != nullptr;
  if (!anyLoaded) return;
  XMLStruct *added = nullptr;
  Xml_Create(&added);
  // The text goes into a scratch document first, so that redefined scripts can be taken out before
  // the file reaches the skin's document.
  Xml_ParseString(added, text);
  int line = 0;
  const char *reason = nullptr;
  if (Xml_GetParseFault(added, &line, &reason)) {
    // The file is refused when it is parsed into the skin; nothing is merged from it.
    Xml_Destroy(&added);
    return;
  }
  std::vector<XMLNodeStruct *> newSections = Sections(added, "Scripts");
  bool merged = false;
  for (XMLNodeStruct *loadedSection : loadedSections) {
    for (XMLNodeStruct *script = loadedSection->FirstChild; script != nullptr; script = script->Next) {
      for (XMLNodeStruct *newSection : newSections) {
        XMLNodeStruct *candidate = newSection->FirstChild;
        while (candidate != nullptr) {
          // Read before the candidate may be removed, because its Next link cannot be used
          // afterwards.
          XMLNodeStruct *following = candidate->Next;
          if (SameScript(document, script, added, candidate)) {
            for (XMLNodeStruct *command = candidate->FirstChild; command != nullptr; command = command->Next) {
              CopyElement(document, script, command);
            }
            // Removal keeps the commands from being added twice: neither a later loaded script of
            // the same name nor the parse of the remaining text finds them again. If "Open" was
            // loaded with 2 commands and the file adds 1, "Open" ends with 3.
            Xml_RemoveNode(added, candidate);
            merged = true;
          }
          candidate = following;
        }
      }
    }
  }
  if (merged) {
    int64_t estimate = 0;
    Xml_EstimateSize(added, &estimate);
    // Capped so that neither addition overflows an int. An estimate of 100 gives size 101 and a
    // block of 102 bytes, leaving room for the terminator even when all 101 are written. The
    // caller frees restSize + 1, the same 102.
    int size = static_cast<int>(estimate > INT32_MAX - 2 ? INT32_MAX - 2 : estimate) + 1;
    char *buffer = static_cast<char *>(Memory_Alloc(size + 1, 1, CORE_SITE));
    int length = 0;
    if (Xml_WriteToBuffer(added, buffer, size, &length)) {
      buffer[length] = 0;
      *rest = buffer;
      *restSize = size;
    } else {
      Core_Print("Unable to write the remaining skin text (%d bytes)\n", size);
      Memory_Free(buffer, size + 1, 1, CORE_SITE);
    }
  }
  Xml_Destroy(&added);
}

// Reads the list, then each named file in list order, into one new document. The first file that
// cannot be read or parsed ends the load with 0 and the new document is destroyed. Names in the
// list are taken relative to the list file's own folder.
int Skin_Load(SkinStruct *skin, FFSStruct *container, const char *listFile) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  CORE_CHECK_POINTER(listFile);
  if (container == nullptr) FFS_GetGlobal(&container);
  // Set before the first read, because LoadResource reads through skin->Container.
  skin->Container = container;
  char *list = nullptr;
  int64_t listSize = 0;
  if (!LoadResource(skin, listFile, &list, &listSize)) return 0;
  TextListStruct *reader = nullptr;
  TextList_Create(&reader);
  TextList_LoadString(reader, list, static_cast<int>(listSize));
  FreeResource(list, listSize);
  char folder[kSkinPathSize];
  ListFolder(listFile, folder, sizeof(folder));
  XMLStruct *document = nullptr;
  Xml_Create(&document);
  Xml_SetAppend(document, 1);
  Xml_SetMerge(document, 1);
  int result = 1;
  char line[kSkinPathSize];
  while (TextList_ReadLine(reader, line, sizeof(line))) {
    char path[kSkinPathSize];
    // Tested before the copy, as the two calls below are given no buffer size. A folder of 20
    // characters leaves room for a name of up to 299.
    if (String_Length(folder) + String_Length(line) >= kSkinPathSize) {
      Core_Print("Skin file name too long [%s%s]\n", folder, line);
      result = 0;
      break;
    }
    String_Copy(path, folder);
    String_Append(path, line);
    char *text = nullptr;
    int64_t size = 0;
    if (!LoadResource(skin, path, &text, &size)) {
      result = 0;
      break;
    }
    char *rest = nullptr;
    int restSize = 0;
    MergeScripts(document, text, &rest, &restSize);
    // When scripts were merged, the rewritten text without them is parsed instead of the file's
    // own text. Both blocks are freed below, each with its own size.
    Xml_ParseString(document, rest != nullptr ? rest : text);
    if (rest != nullptr) Memory_Free(rest, restSize + 1, 1, CORE_SITE);
    FreeResource(text, size);
    // A document that is not well-formed would load as a skin with parts silently missing.
    int faultLine = 0;
    const char *reason = nullptr;
    // Tested after every file, so the message names the file that was just parsed, and the files
    // after it are not read.
    if (Xml_GetParseFault(document, &faultLine, &reason)) {
      Core_Print("%s:%d: %s\n", static_cast<const char *>(path), faultLine, reason);
      result = 0;
      break;
    }
  }
  TextList_Destroy(&reader);
  if (result == 1) {
    Xml_SetAppend(document, 0);
    Xml_SetMerge(document, 0);
    // The new document is in place before the old one is destroyed, so the skin never points at a
    // freed document.
    XMLStruct *old = skin->Document;
    skin->Document = document;
    Xml_Destroy(&old);
  } else {
    Xml_Destroy(&document);
  }
  return result;
}

// ---- controls from definitions --------------------------------------------------------------

static int ApplyElements(SkinStruct *skin, ControlStruct *control, XMLNodeStruct *element, int templateDepth);

// Writes the callback only on success; an unknown type is logged and gives 0.
static int LookupType(SkinStruct *skin, const char *type, ControlTypeCallback *callback) {
  void *value = nullptr;
  if (!Dictionary_Get(skin->ControlTypes, type, &value)) {
    Core_Print("Control Type (%s) not registered\n", type);
    return 0;
  }
  *callback = reinterpret_cast<ControlTypeCallback>(value);
  return 1;
}

// Makes one control and, through ApplyElements, everything nested in it. The type is resolved
// before Control_Create, so a missing or unknown type leaves nothing to undo. A missing "Name" is
// allowed and becomes an empty name.
static int CreateFromElement(SkinStruct *skin, ControlStruct *parent, XMLNodeStruct *element, ControlStruct **out,
                             int templateDepth) {
  XMLStruct *document = skin->Document;
  const char *name = AttributeOf(document, element, "Name");
  const char *type = AttributeOf(document, element, "Type");
  if (type == nullptr) {
    Core_Print("Attribute \"Type\" not found\n");
    return 0;
  }
  ControlTypeCallback callback = nullptr;
  if (!LookupType(skin, type, &callback)) return 0;
  ControlStruct *control = nullptr;
  if (!Control_Create(skin->ControlManager, parent, &control)) return 0;
  // Stops at the first step that fails. Name, type, container and callback are set before the
  // child elements are applied, so properties and nested controls meet a control that already has
  // its callback.
  int ok = Control_SetName(control, name != nullptr ? name : "") && Control_SetType(control, type) &&
           Control_SetContainer(control, skin->Container) && Control_SetCallback(control, callback) &&
           ApplyElements(skin, control, element, templateDepth);
  if (!ok) {
    // A control that is only partly built is disposed and its reference released, so a failure
    // hands nothing out. One that was disposed along the way is not disposed again.
    if (!Control_IsDisposed(control)) Control_Dispose(control);
    Control_Release(&control);
    return 0;
  }
  // With out given, the reference from Control_Create passes to the caller. Nested controls pass
  // null, and that reference is released here.
  if (out != nullptr) {
    *out = control;
  } else {
    Control_Release(&control);
  }
  return 1;
}

// The element's name is the property's name, and the control itself says which type its text must
// be read as. Unknown, read-only and non-serializable properties give 0, which fails the whole
// control and not just this property.
static int SetPropertyFromElement(SkinStruct *skin, ControlStruct *control, XMLNodeStruct *element) {
  const char *name = element->Name;
  uint32_t type = 0, readonly = 0, serializable = 0;
  if (!Control_GetPropertyInfo(control, name, &type, &readonly, &serializable)) return 0;
  if (readonly) {
    Core_Print("Property %s is readonly\n", name);
    return 0;
  }
  if (!serializable) {
    Core_Print("Property %s is not serializable\n", name);
    return 0;
  }
  char *text = nullptr;
  ManagedString_Create(CORE_SITE, &text);
  XMLScript_DecodeText(skin->Document, element, &text);
  PropertyStruct *property = nullptr;
  Property_Create(&property);
  Property_SetType(property, type);
  int result = 1;
  // The type tests have to come first: importing text into a control or handle property is fatal,
  // while here it should only refuse the definition.
  if (type == PROPERTY_TYPECONTROL || type == PROPERTY_TYPEHANDLE || !Property_Import(property, text) ||
      !Control_SetProperty(control, name, property)) {
    Core_Print("Invalid property value \"%s\"\n", text);
    result = 0;
  }
  Property_Destroy(&property);
  ManagedString_Free(CORE_SITE, &text);
  return result;
}

// Works through the child elements in document order, so a property set later overrides one set
// earlier, including one from a template placed above it. The first failure ends the work with 0.
static int ApplyElements(SkinStruct *skin, ControlStruct *control, XMLNodeStruct *element, int templateDepth) {
  XMLStruct *document = skin->Document;
  for (XMLNodeStruct *child = XMLScript_FirstElement(element); child != nullptr;
       child = XMLScript_NextElement(child)) {
    // Applying an earlier child may have led to the control being disposed, so this is asked again
    // before each one.
    if (Control_IsDisposed(control)) return 0;
    if (IsElementNamed(child, "Control")) {
      if (!CreateFromElement(skin, control, child, nullptr, templateDepth)) return 0;
    } else if (IsElementNamed(child, "Template")) {
      char *name = nullptr;
      ManagedString_Create(CORE_SITE, &name);
      XMLScript_DecodeText(document, child, &name);
      XMLNodeStruct *found = Skin_FindNamed(document, "Templates", "Template", name);
      int ok = 1;
      if (found == nullptr) {
        Core_Print("Template (%s) not found\n", name);
        ok = 0;
      } else if (templateDepth >= kSkinMaxTemplateDepth) {
        Core_Print("Template (%s) nested too deeply (%d)\n", name, templateDepth + 1);
        ok = 0;
      } else {
        // A template's children are applied to the same control, as if written in its place. The
        // depth also travels into nested controls through CreateFromElement, so a template that
        // contains itself, directly or inside a control, is stopped at the limit.
        ok = ApplyElements(skin, control, found, templateDepth + 1);
      }
      ManagedString_Free(CORE_SITE, &name);
      if (!ok) return 0;
    } else {
      if (!SetPropertyFromElement(skin, control, child)) return 0;
    }
  }
  return 1;
}

// Finds only definitions placed directly in a "Dialog" section. The control is made without a
// parent, the template depth starts at 0, and the caller owns the returned reference. On failure
// the caller's variable is null.
int Skin_CreateControl(SkinStruct *skin, const char *name, ControlStruct **control) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(control);
  *control = nullptr;
  XMLNodeStruct *definition = Skin_FindNamed(skin->Document, "Dialog", "Control", name);
  if (definition == nullptr) {
    Core_Print("Control (%s) not found\n", name);
    return 0;
  }
  return CreateFromElement(skin, nullptr, definition, control, 0);
}

// Makes a bare control of a registered type without consulting the document: no name, container or
// properties are set here. The caller receives the reference from Control_Create.
int Skin_CreateControlOfType(SkinStruct *skin, const char *type, ControlStruct *parent, ControlStruct **control) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  CORE_CHECK_POINTER(type);
  CORE_CHECK_POINTER(control);
  ControlTypeCallback callback = nullptr;
  if (!LookupType(skin, type, &callback)) return 0;
  if (!Control_Create(skin->ControlManager, parent, control)) return 0;
  Control_SetType(*control, type);
  Control_SetCallback(*control, callback);
  return 1;
}

// ---- scripts --------------------------------------------------------------------------------

int Skin_RunScript(SkinStruct *skin, ControlStruct *control, const char *name) {
  CORE_CHECK_HANDLE(skin, kSkinTag);
  CORE_CHECK_POINTER(name);
  // An empty name returns 0 without a log line, unlike a name that is not found.
  if (name[0] == 0) return 0;
  XMLStruct *document = skin->Document;
  XMLNodeStruct *script = Skin_FindNamed(document, "Scripts", "Script", name);
  if (script == nullptr) {
    Core_Print("Script (%s) not found\n", name);
    return 0;
  }
  XMLNodeStruct *command = XMLScript_FirstElement(script);
  if (command == nullptr) {
    Core_Print("Script (%s) is empty\n", name);
    return 0;
  }
  // Bounds scripts that run each other or themselves. At the limit the script is refused before
  // "This" or the depth is touched, so this return has nothing to restore.
  if (skin->ScriptDepth >= kSkinMaxScriptDepth) {
    Core_Print("Script (%s) nested too deeply (%d)\n", name, skin->ScriptDepth + 1);
    return 0;
  }
  // From here on each path must reach the restore of "This" and the decrement at the end. An early
  // return in between would leave the caller with the wrong "This" and the depth one too high.
  skin->ScriptDepth++;
  // Scripts called from scripts see their own "This" and give the caller's back at the end.
  PropertyStruct *saved = nullptr;
  Property_Create(&saved);
  int hadThis = XMLScript_GetVariable(skin->Script, "This", saved);
  PropertyStruct *self = nullptr;
  Property_Create(&self);
  Property_SetControl(self, control);
  XMLScript_SetVariable(skin->Script, "This", self);
  // Gives up the control reference that self took in Property_SetControl.
  Property_Destroy(&self);
  int result = 1;
  PropertyStruct *value = nullptr;
  // One property receives the result of each command in turn, and the results are not used here.
  Property_Create(&value);
  for (; command != nullptr; command = XMLScript_NextElement(command)) {
    // The first failing command ends the script. Commands that already ran are not undone, and the
    // cleanup below still happens.
    if (!XMLScript_Execute(skin->Script, document, command, value)) {
      Core_Print("Script (%s) execution failed\n", name);
      result = 0;
      break;
    }
  }
  Property_Destroy(&value);
  // Without an earlier "This", null is passed instead of saved, which would still be the Int32 0
  // of a new property and would leave "This" set to a number.
  XMLScript_SetVariable(skin->Script, "This", hadThis ? saved : nullptr);
  Property_Destroy(&saved);
  skin->ScriptDepth--;
  return result;
}

// Helpers shared by the toolkit's control types (see the header).
#include "skin/controltype.h"

#include "runtime/str.h"
#include "skin/ffscntnr.h"
#include "skin/maskedimage.h"
#include "skin/mstring.h"
#include "skin/property.h"

// Gives control types their common steps for creation, property text and resource loading. A
// create handler runs the check first and then allocates its state, whose address becomes the
// control's handle; the free helper later undoes that. Enumerated and flag properties are
// translated between text and numbers through tables. Image and file loading both start by asking
// the control for its container. Helpers that take a file and line pass them to
// Control_ReportRefusal, so a refusal is reported against the caller's position.
void ControlType_CheckCreate(echandle handle, const ControlCreateArgs *create) {
  CORE_CHECK_POINTER(create);
  CORE_CHECK_POINTER(create->Handle);
  echandle Control = handle;
  const ControlStruct *OwnerControlHandle = create->OwnerControlHandle;
  auto NextCallback = create->NextCallback;
  echandle NextCallbackHandle = create->NextCallbackHandle;
  CORE_ASSERT(Control == 0, "Not NULL Control in CONTROL_MESSAGECREATE");
  CORE_ASSERT(OwnerControlHandle != nullptr, "ControlHandle is NULL");
  CORE_ASSERT(NextCallback == nullptr, "NextCallback is not NULL");
  CORE_ASSERT(NextCallbackHandle == 0, "NextCallbackHandle is not NULL");
}

// The tag is written over the start of the block, so a state struct must have its tag pointer as
// its first field. Storing the address through create->Handle is what lets later messages arrive
// with the state as their handle.
void *ControlType_AllocateState(const ControlCreateArgs *create, int64_t size, const char *tag) {
  void *state = Memory_Alloc(size, 1, CORE_SITE);
  CORE_CHECK_POINTER(state);
  *static_cast<const char **>(state) = tag;
  *create->Handle = reinterpret_cast<echandle>(state);
  return state;
}

void ControlType_FreeState(void *state, int64_t size, const void *destroyArguments) {
  const auto *destroy = static_cast<const ControlDestroyArgs *>(destroyArguments);
  // The arguments and the handle pointer inside them may both be null; the state is freed either
  // way.
  if (destroy != nullptr && destroy->Handle != nullptr) *destroy->Handle = 0;
  *static_cast<const char **>(state) = nullptr;
  Memory_Free(state, size, 1, CORE_SITE);
}

int ControlType_LookupText(ControlStruct *control, const char *const *table, int32_t count, const char *text,
                           const char *propertyName, uint32_t *index, const char *file, int line) {
  for (int32_t i = 0; i < count; i++) {
    // The first match wins, so of two names that differ only in case the lower index is returned.
    if (String_EqualNoCase(text, table[i])) {
      *index = static_cast<uint32_t>(i);
      return 1;
    }
  }
  Control_ReportRefusal(control, file, line);
  Core_Print("Invalid property value (%s) supplied for (%s)\n", text, propertyName);
  return 0;
}

const char *ControlType_TableText(const char *const *table, int32_t count, uint32_t index) {
  // Widening to 64 bits keeps a large index positive, so the upper bound rejects it: 0xFFFFFFFF is
  // compared as 4294967295, although the message prints it as -1.
  int64_t Value = index;
  int32_t StringTableSize = count;
  if (!((Value >= 0) && (Value < StringTableSize))) {
    CORE_FAIL("Assertion failed ((Value >= 0) && (Value < StringTableSize))\nValued (%d) out of range (0-%d)\n",
               static_cast<int32_t>(Value), StringTableSize);
  }
  return table[index];
}

const char *ControlType_Text(PropertyStruct *property) {
  const char *text = nullptr;
  Property_GetStringPointer(property, &text);
  return text != nullptr ? text : "";
}

int ControlType_SetEnumerated(ControlStruct *control, PropertyStruct *property, const char *const *table,
                              int32_t count, const char *propertyName, uint32_t *index, const char *file, int line) {
  // A failed lookup leaves the index alone, so the property keeps its former value.
  ControlType_LookupText(control, table, count, ControlType_Text(property), propertyName, index, file, line);
  return 1;
}

int ControlType_GetEnumerated(PropertyStruct *property, const char *const *table, int32_t count, uint32_t index) {
  return Property_SetString(property, ControlType_TableText(table, count, index));
}

// Names with the value 0 are accepted but leave no trace: "Left,Top" parses to 2 and is formatted
// back as "Top". The others are single bits, so "Right,CenterY" gives 1 | 8 = 9 and comes back
// unchanged.
const ControlFlagName kControlAlignFlags[] = {
    {"Left", 0},    {"Down", 0},     {"Right", 1},      {"Top", 2},
    {"CenterX", 4}, {"CenterY", 8},  {"Multiline", 16}, {"Wordbreak", 32},
};
const int32_t kControlAlignFlagCount = sizeof(kControlAlignFlags) / sizeof(kControlAlignFlags[0]);

uint32_t ControlType_ParseFlags(const ControlFlagName *table, int32_t count, const char *text) {
  uint32_t flags = 0;
  for (int32_t i = 0; i < count; i++) {
    // Words that are not in the table are ignored without a log line.
    if (String_FindWord(text, ',', table[i].Name)) flags |= table[i].Value;
  }
  return flags;
}

int ControlType_FormatFlags(const ControlFlagName *table, int32_t count, uint32_t flags, PropertyStruct *property) {
  char text[256] = "";
  int used = 0;
  for (int32_t i = 0; i < count; i++) {
    // One shared bit is enough to list a name, so a table value with several bits would appear
    // even when only part of it is set.
    if ((table[i].Value & flags) == 0) continue;
    int length = String_Length(table[i].Name);
    // The 2 reserves room for a comma and the terminating zero. With 250 bytes used, a name of 4
    // still fits (256), while one of 5 ends the list, so a name is never cut in half.
    if (used + length + 2 > static_cast<int>(sizeof(text))) break;
    if (used > 0) text[used++] = ',';
    String_CopyN(text + used, table[i].Name, static_cast<int>(sizeof(text)) - used);
    used += length;
  }
  return Property_SetString(property, text);
}

BitmapStruct *ControlType_SetImageName(ControlStruct *control, MaskedImageStruct *image, PropertyStruct *property,
                                       int mask, uint32_t flags) {
  if (mask) {
    MaskedImage_SetMaskName(image, property);
  } else {
    MaskedImage_SetImageName(image, property);
  }
  // The name is already stored at this point, so without a container the control keeps its name
  // and merely gets no bitmap.
  FFSStruct *container = ControlType_Container(control, CORE_SITE);
  BitmapStruct *bitmap = nullptr;
  if (container != nullptr) MaskedImage_Load(image, container, flags, &bitmap);
  return bitmap;
}

FFSStruct *ControlType_Container(ControlStruct *control, const char *file, int line) {
  FFSStruct *container = nullptr;
  Control_GetContainer(control, &container);
  if (container == nullptr) {
    Control_ReportRefusal(control, file, line);
    Core_Print("No resource container to load from\n");
  }
  return container;
}

// Files beyond this are refused before anything is allocated: no skin file comes near it.
constexpr uint32_t kLargestControlFile = 64u << 20;

// The outputs are cleared first and set only after the whole file has been read, so every failure
// leaves null and 0, which ControlType_FreeFile accepts.
int ControlType_LoadFile(ControlStruct *control, const char *name, uint8_t **data, uint32_t *size, const char *file,
                         int line) {
  *data = nullptr;
  *size = 0;
  // ControlType_Container has already logged this failure, so nothing more is printed.
  FFSStruct *container = ControlType_Container(control, file, line);
  if (container == nullptr) return 0;
  uint32_t length = 0;
  if (!FFS_GetFileSize(container, name, &length)) {
    Control_ReportRefusal(control, file, line);
    Core_Print("Unable to get size [%s]\n", name);
    return 0;
  }
  // An empty file counts as a failure, so success always means at least one byte. A file of
  // exactly 67108864 bytes is still accepted.
  if (length == 0 || length > kLargestControlFile) {
    Control_ReportRefusal(control, file, line);
    Core_Print("Unable to load [%s]\n", name);
    return 0;
  }
  auto *block = static_cast<uint8_t *>(Memory_Alloc(length, 1, CORE_SITE));
  if (!FFS_LoadFile(container, name, block, length)) {
    Memory_Free(block, length, 1, CORE_SITE);
    Control_ReportRefusal(control, file, line);
    Core_Print("Unable to load [%s]\n", name);
    return 0;
  }
  *data = block;
  *size = length;
  return 1;
}

// The size must be the one ControlType_LoadFile returned. Clearing the pointer makes a second call
// do nothing.
void ControlType_FreeFile(uint8_t **data, uint32_t size) {
  if (*data != nullptr) Memory_Free(*data, size, 1, CORE_SITE);
  *data = nullptr;
}

BitmapStruct *ControlType_BitmapOf(MaskedImageStruct *image) {
  BitmapStruct *bitmap = nullptr;
  MaskedImage_GetBitmap(image, &bitmap);
  return bitmap;
}

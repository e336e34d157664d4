// What every control type of the toolkit shares: the create protocol's checks, the lookup of
// enumerated property texts, the flag words of the text controls, the loading of masked image
// slots and the 8-bit blend arithmetic.
#pragma once
#include <cstdint>

#include "skin/bcontrol.h"
#include "skin/property.h"

struct MaskedImageStruct;
struct BitmapStruct;
struct FFSStruct;

// The four fatal checks of message 1, given the type's current state word.
void ControlType_CheckCreate(echandle handle, const ControlCreateArgs *create);
// A fresh zeroed state of the size with its type text, stored through the create arguments.
void *ControlType_AllocateState(const ControlCreateArgs *create, int64_t size, const char *tag);
// Frees the state and clears the handle that message 2 names.
void ControlType_FreeState(void *state, int64_t size, const void *destroyArguments);

// The index of the text in the table (without regard to ASCII case); 0 with the two log lines
// and the index unchanged when it is not there.
int ControlType_LookupText(ControlStruct *control, const char *const *table, int32_t count, const char *text,
                           const char *propertyName, uint32_t *index, const char *file, int line);
// The table text of an index; an index outside the table is fatal.
const char *ControlType_TableText(const char *const *table, int32_t count, uint32_t index);

// An enumerated string property: stores the looked-up index, the setter reports success even
// for an unknown text (it is logged).
int ControlType_SetEnumerated(ControlStruct *control, PropertyStruct *property, const char *const *table,
                              int32_t count, const char *propertyName, uint32_t *index, const char *file, int line);
int ControlType_GetEnumerated(PropertyStruct *property, const char *const *table, int32_t count, uint32_t index);

// Flag words: the values of all table names that occur in the text as whole words (no case;
// bounded by the ends, bytes 0..32 or commas); and back, the names of the set values in table
// order joined by ",".
struct ControlFlagName {
  const char *Name;
  uint32_t Value;
};
uint32_t ControlType_ParseFlags(const ControlFlagName *table, int32_t count, const char *text);
int ControlType_FormatFlags(const ControlFlagName *table, int32_t count, uint32_t flags, PropertyStruct *property);
extern const ControlFlagName kControlAlignFlags[];
extern const int32_t kControlAlignFlagCount;

// Stores the property as the image or mask name of a masked image and loads it from the
// control's container. The new bitmap or null.
BitmapStruct *ControlType_SetImageName(ControlStruct *control, MaskedImageStruct *image, PropertyStruct *property,
                                       int mask, uint32_t flags);

// The control's container, or null with a log line (nothing can be loaded without one).
FFSStruct *ControlType_Container(ControlStruct *control, const char *file, int line);
// A whole file of the control's container in a new block (free with ControlType_FreeFile):
// 0 with the refusal line and "Unable to get size [%s]" or "Unable to load [%s]".
int ControlType_LoadFile(ControlStruct *control, const char *name, uint8_t **data, uint32_t *size, const char *file,
                         int line);
void ControlType_FreeFile(uint8_t **data, uint32_t size);

// The bitmap of a masked image's last load, or null.
BitmapStruct *ControlType_BitmapOf(MaskedImageStruct *image);

// Reads a string property's text; "" for a null text.
const char *ControlType_Text(PropertyStruct *property);

inline uint32_t ControlType_Div255(uint32_t x) { return ((x + 128) + ((x + 128) >> 8)) >> 8; }

// The AutoSize property every image control has: the setter asks for the preferred size when
// it is turned on (message 9 then substitutes it).
template <typename State, State *(*StateOf)(void *)>
int ControlType_GetAutoSize(void *context, PropertyStruct *property) {
  return Property_SetBoolean(property, StateOf(context)->AutoSize);
}
template <typename State, State *(*StateOf)(void *)>
int ControlType_SetAutoSize(void *context, PropertyStruct *property) {
  State *state = StateOf(context);
  Property_GetBoolean(property, &state->AutoSize);
  if (state->AutoSize) Control_SetSize(state->Control, 0, 0);
  return 1;
}

// Registers one property, serializable, with the state as the context of getter and setter.
inline int ControlType_Register(ControlStruct *control, const char *name, uint32_t type, PropertyGetter getter,
                                PropertySetter setter, void *state) {
  return Control_RegisterProperty(control, name, type, getter, state, setter, state, 1);
}

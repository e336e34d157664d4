// Typed properties: the toolkit's one typed value. Control properties are read into and written
// from it, every script value is one, and the skin loader turns XML texts into one through the
// text import. A string value owns its managed string; a control value holds one reference.
#pragma once
#include <cstdint>

struct ControlStruct;

enum PropertyType : uint32_t {
  PROPERTY_TYPEBOOLEAN = 0,
  PROPERTY_TYPEUINT8 = 1,
  PROPERTY_TYPEUINT16 = 2,
  PROPERTY_TYPEUINT32 = 3,  // colours are 0xAARRGGBB in this type
  PROPERTY_TYPEUINT64 = 4,
  PROPERTY_TYPEINT8 = 5,
  PROPERTY_TYPEINT16 = 6,
  PROPERTY_TYPEINT32 = 7,
  PROPERTY_TYPEINT64 = 8,
  PROPERTY_TYPEFLOAT32 = 9,
  PROPERTY_TYPEFLOAT64 = 10,
  PROPERTY_TYPESTRING = 11,
  PROPERTY_TYPECONTROL = 12,
  PROPERTY_TYPEHANDLE = 13,
};

constexpr bool PROPERTY_TYPEISVALID(uint32_t type) { return type <= PROPERTY_TYPEHANDLE; }

union PropertyValue {
  uint32_t Boolean;
  uint8_t UInt8;
  uint16_t UInt16;
  uint32_t UInt32;
  uint64_t UInt64;
  int8_t Int8;
  int16_t Int16;
  int32_t Int32;
  int64_t Int64;
  float Float32;
  double Float64;
  char *String;  // managed string
  ControlStruct *Control;
  void *Handle;
};

struct PropertyStruct {
  const char *ClassCheck;
  uint32_t Type;
  PropertyValue Value;
};

// A new property is an Int32 holding 0.
int Property_Create(PropertyStruct **property);
// Releases the value (string freed, control released), frees the record, clears the variable.
int Property_Destroy(PropertyStruct **property);
// A code above 13 is fatal. Changing to another type releases the old value and zeroes it.
int Property_SetType(PropertyStruct *property, uint32_t type);
int Property_GetType(PropertyStruct *property, uint32_t *type);

// Setters make the property of their type first; the value is stored as passed.
int Property_SetBoolean(PropertyStruct *property, uint32_t value);
int Property_SetUInt8(PropertyStruct *property, uint8_t value);
int Property_SetUInt32(PropertyStruct *property, uint32_t value);
int Property_SetUInt64(PropertyStruct *property, uint64_t value);
int Property_SetInt32(PropertyStruct *property, int32_t value);
int Property_SetInt64(PropertyStruct *property, int64_t value);
int Property_SetFloat32(PropertyStruct *property, float value);
int Property_SetFloat64(PropertyStruct *property, double value);
int Property_SetString(PropertyStruct *property, const char *text);
// Gives up the reference held on the previous control and takes one on the new one.
int Property_SetControl(PropertyStruct *property, ControlStruct *control);
int Property_SetHandle(PropertyStruct *property, void *handle);

// Getters check the type first: reading another type is fatal.
int Property_GetBoolean(PropertyStruct *property, uint32_t *value);
int Property_GetUInt8(PropertyStruct *property, uint8_t *value);
int Property_GetUInt32(PropertyStruct *property, uint32_t *value);
int Property_GetUInt64(PropertyStruct *property, uint64_t *value);
int Property_GetInt32(PropertyStruct *property, int32_t *value);
int Property_GetInt64(PropertyStruct *property, int64_t *value);
int Property_GetFloat32(PropertyStruct *property, float *value);
int Property_GetFloat64(PropertyStruct *property, double *value);
int Property_GetHandle(PropertyStruct *property, void **value);
// Copies at most size - 1 characters, always terminated; 1 also when the text was cut.
int Property_GetStringBuffer(PropertyStruct *property, char *buffer, int size);
// The property's own characters, valid until its value changes or it is destroyed.
int Property_GetStringPointer(PropertyStruct *property, const char **text);
// Sets the caller's existing managed string to a copy of the value.
int Property_GetStringManaged(PropertyStruct *property, char **managed);
// The control with one added reference that the caller releases; null stays null.
int Property_GetControl(PropertyStruct *property, ControlStruct **control);
// Fatal unless the property has that type.
void Property_AssertType(PropertyStruct *property, uint32_t type);

// Takes the text into the current type: 1 taken, 0 refused (one log line; the value stays,
// except a boolean, which is left false). Control and handle properties cannot import (fatal).
int Property_Import(PropertyStruct *property, const char *text);
// The destination takes the source's type and value (a string copied, a control referenced).
int Property_Copy(PropertyStruct *source, PropertyStruct *destination);

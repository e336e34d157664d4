// Typed properties. Every setter, Property_SetType and Property_Copy first change the type: the
// same type keeps the value (and a string its block); another type releases the old value and
// starts from zero. Number texts are checked whole: a blank or any other character before,
// inside or after the number refuses it, and a number beyond 64 bits never wraps into range.
#include "skin/property.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "runtime/core.h"
#include "skin/bcontrol.h"
#include "skin/mstring.h"

// Holds one value of a changeable type and converts texts into it. Type says which union member is
// live. Setters go through ChangeType, which frees the old value and prepares the new one; getters
// go through Property_AssertType and stop on a mismatch instead of converting. Strings are managed
// blocks owned by the property, controls are held by a counted reference, and the other values are
// stored as they are. Property_Import keeps the present type, so the type must be set before a
// text is read.
static const char kPropertyTag[] = "PropertyStruct";

// Type is left alone, so the caller must replace it or delete the property: a string property
// would otherwise hold a null pointer, which the managed string operations treat as fatal.
static void ReleaseValue(PropertyStruct *property) {
  if (property->Type == PROPERTY_TYPESTRING && property->Value.String != nullptr) {
    ManagedString_Free(CORE_SITE, &property->Value.String);
  } else if (property->Type == PROPERTY_TYPECONTROL && property->Value.Control != nullptr) {
    Control_Release(&property->Value.Control);
  }
  memset(&property->Value, 0, sizeof(property->Value));  // every byte: a union's {} sets only its first member
}

static void ChangeType(PropertyStruct *property, uint32_t type) {
  if (property->Type == type) return;
  if (!PROPERTY_TYPEISVALID(type)) {
    CORE_FAIL("Internal error, invalid type (%d)\n", type);
  }
  // Must run before Type changes, because it picks what to free by the old Type.
  ReleaseValue(property);
  property->Type = type;
  // A string property thus has a block from the start, empty but not null, as ManagedString_Set
  // needs.
  if (type == PROPERTY_TYPESTRING) ManagedString_Create(CORE_SITE, &property->Value.String);
}

int Property_Create(PropertyStruct **property) {
  CORE_CHECK_POINTER(property);
  PropertyStruct *created = MEMORY_NEW(PropertyStruct);
  created->ClassCheck = kPropertyTag;
  created->Type = PROPERTY_TYPEINT32;
  created->Value.Int32 = 0;
  *property = created;
  return 1;
}

int Property_Destroy(PropertyStruct **property) {
  CORE_CHECK_POINTER(property);
  PropertyStruct *doomed = *property;
  CORE_CHECK_HANDLE(doomed, kPropertyTag);
  ReleaseValue(doomed);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *property = nullptr;
  return 1;
}

// Nothing is converted: an int32 of 5 set to int64 becomes 0, while setting int32 again keeps the
// 5.
int Property_SetType(PropertyStruct *property, uint32_t type) {
  CORE_CHECK_HANDLE(property, kPropertyTag);
  if (!PROPERTY_TYPEISVALID(type)) {
    CORE_FAIL("Assertion failed (PROPERTY_TYPEISVALID(Type) == TRUE)\nType %d is invalid\n", type);
  }
  ChangeType(property, type);
  return 1;
}

int Property_GetType(PropertyStruct *property, uint32_t *type) {
  CORE_CHECK_HANDLE(property, kPropertyTag);
  CORE_CHECK_POINTER(type);
  *type = property->Type;
  return 1;
}

void Property_AssertType(PropertyStruct *property, uint32_t type) {
  CORE_CHECK_HANDLE(property, kPropertyTag);
  if (property->Type != type) {
    CORE_FAIL("Assertion failed (Property->Type == Type)\nProperty: Type=%d, while %d expected\n", property->Type,
              type);
  }
}

// ---- setters and getters --------------------------------------------------------------------

#define PROPERTY_SETTER(Name, CType, Code, Field)                     \
  int Property_Set##Name(PropertyStruct *property, CType value) {     \
    CORE_CHECK_HANDLE(property, kPropertyTag);                        \
    ChangeType(property, Code);                                       \
    property->Value.Field = value;                                    \
    return 1;                                                         \
  }
// The getters demand the exact type: reading an int32 property as uint32 is fatal even when the
// value would fit. Property_AssertType also checks the handle.
#define PROPERTY_GETTER(Name, CType, Code, Field)                     \
  int Property_Get##Name(PropertyStruct *property, CType *value) {    \
    CORE_CHECK_POINTER(value);                                        \
    Property_AssertType(property, Code);                              \
    *value = property->Value.Field;                                   \
    return 1;                                                         \
  }

// A handle is stored as a bare pointer: nothing here counts, copies or frees what it points to.
PROPERTY_SETTER(Boolean, uint32_t, PROPERTY_TYPEBOOLEAN, Boolean)
PROPERTY_SETTER(UInt8, uint8_t, PROPERTY_TYPEUINT8, UInt8)
PROPERTY_SETTER(UInt32, uint32_t, PROPERTY_TYPEUINT32, UInt32)
PROPERTY_SETTER(UInt64, uint64_t, PROPERTY_TYPEUINT64, UInt64)
PROPERTY_SETTER(Int32, int32_t, PROPERTY_TYPEINT32, Int32)
PROPERTY_SETTER(Int64, int64_t, PROPERTY_TYPEINT64, Int64)
PROPERTY_SETTER(Float32, float, PROPERTY_TYPEFLOAT32, Float32)
PROPERTY_SETTER(Float64, double, PROPERTY_TYPEFLOAT64, Float64)
PROPERTY_SETTER(Handle, void *, PROPERTY_TYPEHANDLE, Handle)

PROPERTY_GETTER(Boolean, uint32_t, PROPERTY_TYPEBOOLEAN, Boolean)
PROPERTY_GETTER(UInt8, uint8_t, PROPERTY_TYPEUINT8, UInt8)
PROPERTY_GETTER(UInt32, uint32_t, PROPERTY_TYPEUINT32, UInt32)
PROPERTY_GETTER(UInt64, uint64_t, PROPERTY_TYPEUINT64, UInt64)
PROPERTY_GETTER(Int32, int32_t, PROPERTY_TYPEINT32, Int32)
PROPERTY_GETTER(Int64, int64_t, PROPERTY_TYPEINT64, Int64)
PROPERTY_GETTER(Float32, float, PROPERTY_TYPEFLOAT32, Float32)
PROPERTY_GETTER(Float64, double, PROPERTY_TYPEFLOAT64, Float64)
PROPERTY_GETTER(Handle, void *, PROPERTY_TYPEHANDLE, Handle)

int Property_SetString(PropertyStruct *property, const char *text) {
  CORE_CHECK_HANDLE(property, kPropertyTag);
  CORE_CHECK_POINTER(text);
  // text may point into the property's own string: the type is then already string, so the block
  // survives this call and ManagedString_Set copes with the overlap.
  ChangeType(property, PROPERTY_TYPESTRING);
  ManagedString_Set(CORE_SITE, &property->Value.String, text);
  return 1;
}

// Adds a reference of its own; the caller keeps theirs. A null control just drops the old one.
// Setting the control already held, at a count of 1, goes to 2 and back to 1, not through 0.
int Property_SetControl(PropertyStruct *property, ControlStruct *control) {
  CORE_CHECK_HANDLE(property, kPropertyTag);
  ChangeType(property, PROPERTY_TYPECONTROL);
  // The new reference is taken before the old one goes, so setting the same control is safe.
  if (control != nullptr) Control_AddRef(control);
  if (property->Value.Control != nullptr) Control_Release(&property->Value.Control);
  property->Value.Control = control;
  return 1;
}

int Property_GetStringBuffer(PropertyStruct *property, char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  Property_AssertType(property, PROPERTY_TYPESTRING);
  String_CopyN(buffer, property->Value.String, size);
  return 1;
}

// The pointer is lent, not copied: changing the value or the type, or destroying the property, can
// make it stale.
int Property_GetStringPointer(PropertyStruct *property, const char **text) {
  CORE_CHECK_POINTER(text);
  Property_AssertType(property, PROPERTY_TYPESTRING);
  *text = property->Value.String;
  return 1;
}

// *managed must already hold a managed string. The length comes from the header, not from a search
// for a zero byte.
int Property_GetStringManaged(PropertyStruct *property, char **managed) {
  CORE_CHECK_POINTER(managed);
  Property_AssertType(property, PROPERTY_TYPESTRING);
  ManagedString_SetBuffer(CORE_SITE, managed, property->Value.String,
                          ManagedString_GetLength(CORE_SITE, property->Value.String));
  return 1;
}

// The caller receives a reference of its own and has to release it.
int Property_GetControl(PropertyStruct *property, ControlStruct **control) {
  CORE_CHECK_POINTER(control);
  Property_AssertType(property, PROPERTY_TYPECONTROL);
  *control = property->Value.Control;
  if (*control != nullptr) Control_AddRef(*control);
  return 1;
}

// ---- text import ----------------------------------------------------------------------------

// The magnitude of a number text without its sign, refusing one that needs more than 64 bits.
// The digits must run to the end of the text; an empty run is 0.
static bool ReadMagnitude(const char *text, uint64_t *value) {
  uint64_t result = 0;
  int base = 10;
  // The prefix alone, "0x", leaves an empty run and so reads as 0.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  for (; *text != 0; text++) {
    int digit;
    char c = *text;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    // Tested before multiplying, since unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a decimal digit 5 still fits and gives UINT64_MAX; for a 6 the bound
    // drops to 1844674407370955160 and the text is refused.
    if (result > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

// A minus is no digit, so "-1" and even "-0" are refused. *value is written even when it exceeds
// maximum, so callers may use it only after success.
static bool ImportUnsigned(const char *text, uint64_t maximum, uint64_t *value) {
  if (*text == '+') text++;
  return ReadMagnitude(text, value) && *value <= maximum;
}

static bool ImportSigned(const char *text, int64_t minimum, int64_t maximum, int64_t *value) {
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') text++;
  uint64_t magnitude = 0;
  if (!ReadMagnitude(text, &magnitude)) return false;
  if (negative) {
    // The negative side reaches one further: 9223372036854775808 is taken only with a minus. That
    // magnitude does not fit an int64_t and so cannot be cast and negated, hence the separate case
    // for INT64_MIN.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *value = magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    *value = static_cast<int64_t>(magnitude);
  }
  return *value >= minimum && *value <= maximum;
}

// A decimal number: optional "-", digits with an optional point, no exponent and no "+".
static bool ImportDecimal(const char *text, double *value) {
  if (*text == '+') return false;
  if (*text == 0) {
    *value = 0;
    return true;
  }
  return String_ParseDouble(text, value) == 1 && std::isfinite(*value);
}

struct ImportRule {
  const char *Message;
  int64_t Minimum;
  uint64_t Maximum;
};

// Indexed directly by the property's type code, so the rows must stand in the order of the codes.
// The zero limits of the boolean and float rows are not read; only their messages are used.
static const ImportRule kImportRules[] = {
    {"Wrong boolean value \"%s\"\n", 0, 0},
    {"Wrong uint8 value \"%s\"\n", 0, UINT8_MAX},
    {"Wrong uint16 value \"%s\"\n", 0, UINT16_MAX},
    {"Wrong uint32 value \"%s\"\n", 0, UINT32_MAX},
    {"Wrong uint64 value \"%s\"\n", 0, UINT64_MAX},
    {"Wrong int8 value \"%s\"\n", INT8_MIN, INT8_MAX},
    {"Wrong int16 value \"%s\"\n", INT16_MIN, INT16_MAX},
    {"Wrong int32 value \"%s\"\n", INT32_MIN, INT32_MAX},
    {"Wrong int64 value \"%s\"\n", INT64_MIN, INT64_MAX},
    {"Wrong float32 value \"%s\"\n", 0, 0},
    {"Wrong float64 value \"%s\"\n", 0, 0},
};

// Reads the text into the type the property already has and returns 1, or logs and returns 0. A
// refused number leaves the old value in place: "300" into a uint8 of 7 keeps the 7.
int Property_Import(PropertyStruct *property, const char *text) {
  CORE_CHECK_HANDLE(property, kPropertyTag);
  CORE_CHECK_POINTER(text);
  uint32_t type = property->Type;
  bool taken = false;
  switch (type) {
    case PROPERTY_TYPEBOOLEAN: {
      uint32_t flag = 0;
      taken = String_ToBool(text, &flag, 0) == 1;
      // Unlike the numbers, a refused boolean does not keep its old value but falls to 0.
      property->Value.Boolean = taken ? flag : 0;
      break;
    }
    case PROPERTY_TYPEUINT8:
    case PROPERTY_TYPEUINT16:
    case PROPERTY_TYPEUINT32:
    case PROPERTY_TYPEUINT64: {
      uint64_t value = 0;
      taken = ImportUnsigned(text, kImportRules[type].Maximum, &value);
      if (taken && type == PROPERTY_TYPEUINT8) property->Value.UInt8 = static_cast<uint8_t>(value);
      if (taken && type == PROPERTY_TYPEUINT16) property->Value.UInt16 = static_cast<uint16_t>(value);
      if (taken && type == PROPERTY_TYPEUINT32) property->Value.UInt32 = static_cast<uint32_t>(value);
      if (taken && type == PROPERTY_TYPEUINT64) property->Value.UInt64 = value;
      break;
    }
    case PROPERTY_TYPEINT8:
    case PROPERTY_TYPEINT16:
    case PROPERTY_TYPEINT32:
    case PROPERTY_TYPEINT64: {
      int64_t value = 0;
      taken = ImportSigned(text, kImportRules[type].Minimum, static_cast<int64_t>(kImportRules[type].Maximum), &value);
      if (taken && type == PROPERTY_TYPEINT8) property->Value.Int8 = static_cast<int8_t>(value);
      if (taken && type == PROPERTY_TYPEINT16) property->Value.Int16 = static_cast<int16_t>(value);
      if (taken && type == PROPERTY_TYPEINT32) property->Value.Int32 = static_cast<int32_t>(value);
      if (taken && type == PROPERTY_TYPEINT64) property->Value.Int64 = value;
      break;
    }
    case PROPERTY_TYPEFLOAT32:
    case PROPERTY_TYPEFLOAT64: {
      double value = 0;
      taken = ImportDecimal(text, &value);
      if (taken && type == PROPERTY_TYPEFLOAT32) {
        taken = std::fabs(value) <= FLT_MAX;  // beyond it the rounding has no float value
        if (taken) property->Value.Float32 = static_cast<float>(value);
      }
      if (taken && type == PROPERTY_TYPEFLOAT64) property->Value.Float64 = value;
      break;
    }
    // Any text is a valid string, so this case returns before the test of taken and needs no row
    // in the table.
    case PROPERTY_TYPESTRING:
      ManagedString_Set(CORE_SITE, &property->Value.String, text);
      return 1;
    default:
      CORE_FAIL("Property of this type can't be imported\n");
  }
  if (!taken) {
    // The format comes from the table at run time and not as a literal; its one %s takes the
    // refused text.
    Core_PrintUncheckedFormat(kImportRules[type].Message, text);
    return 0;
  }
  return 1;
}

int Property_Copy(PropertyStruct *source, PropertyStruct *destination) {
  CORE_CHECK_HANDLE(source, kPropertyTag);
  CORE_CHECK_HANDLE(destination, kPropertyTag);
  if (source == destination) return 1;
  // Afterwards the destination has the source's type, with an empty string or a null control ready
  // for the cases below unless it had that type already.
  ChangeType(destination, source->Type);
  switch (source->Type) {
    case PROPERTY_TYPESTRING:
      ManagedString_SetBuffer(CORE_SITE, &destination->Value.String, source->Value.String,
                              ManagedString_GetLength(CORE_SITE, source->Value.String));
      break;
    case PROPERTY_TYPECONTROL:
      // Goes through the setter so that the copy holds its own reference; a plain copy of the
      // pointer would let two owners release one reference.
      Property_SetControl(destination, source->Value.Control);
      break;
    default:
      destination->Value = source->Value;
      break;
  }
  return 1;
}

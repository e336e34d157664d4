// Typed properties: the text import of every number type as a table, type changes, copies of
// strings and controls, and the fatal misuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "skin/mstring.h"
#include "skin/property.h"
#include "skin_fixture.h"

namespace {

// Feeds texts and typed values into properties and reads the outcome from their type and value
// members. The ordinary tests own each property through this holder, which creates it and destroys
// it at the end of the scope, so block counts and reference counts read after the scope show what
// destruction gave back. A refused import shows in two places, the zero result and the captured
// log, and both are checked. The fatal cases create bare properties inside the child process,
// which ends without freeing them.
struct PropertyHolder {
  PropertyStruct *P = nullptr;
  PropertyHolder() { Property_Create(&P); }
  ~PropertyHolder() {
    if (P != nullptr) Property_Destroy(&P);
  }
};

// Reads the value of an imported property as a 64-bit pattern for comparison.
int64_t ValueOf(PropertyStruct *p) {
  switch (p->Type) {
    case PROPERTY_TYPEBOOLEAN: return p->Value.Boolean;
    case PROPERTY_TYPEUINT8: return p->Value.UInt8;
    case PROPERTY_TYPEUINT16: return p->Value.UInt16;
    case PROPERTY_TYPEUINT32: return p->Value.UInt32;
    // The cast keeps the bits, so 18446744073709551615 comes out as -1, as its table row has it.
    case PROPERTY_TYPEUINT64: return static_cast<int64_t>(p->Value.UInt64);
    case PROPERTY_TYPEINT8: return p->Value.Int8;
    case PROPERTY_TYPEINT16: return p->Value.Int16;
    case PROPERTY_TYPEINT32: return p->Value.Int32;
    case PROPERTY_TYPEINT64: return p->Value.Int64;
    // No row expects -999, so a type without a case here fails the comparison.
    default: return -999;
  }
}

TEST(Property, ImportTakesWholeNumbersInRangeOnly) {
  // The value is compared just for texts that are taken; the 0 in a refused row is a filler.
  struct Case {
    uint32_t type;
    const char *text;
    int taken;
    int64_t value;
  };
  // Limits are tested from both sides, such as 255 taken and 256 refused for uint8. Empty text is
  // taken as zero or false, while a blank before or after the digits refuses the text. Hexadecimal
  // works for signed types as well: 0x64 is 6 * 16 + 4 = 100.
  const Case cases[] = {
      {PROPERTY_TYPEUINT32, "0xFFd2d0ca", 1, 0xFFD2D0CA},
      {PROPERTY_TYPEUINT32, "4294967295", 1, 4294967295},
      {PROPERTY_TYPEUINT32, "4294967296", 0, 0},
      {PROPERTY_TYPEUINT32, "18446744073709551616", 0, 0},  // beyond 64 bits: no wrap into range
      {PROPERTY_TYPEUINT32, "0x100000000000000001", 0, 0},
      {PROPERTY_TYPEUINT8, "255", 1, 255},
      {PROPERTY_TYPEUINT8, "0xff", 1, 255},
      {PROPERTY_TYPEUINT8, "256", 0, 0},
      {PROPERTY_TYPEUINT8, "-1", 0, 0},
      {PROPERTY_TYPEUINT8, "+7", 1, 7},
      {PROPERTY_TYPEUINT16, "65535", 1, 65535},
      {PROPERTY_TYPEUINT16, "65536", 0, 0},
      {PROPERTY_TYPEUINT64, "18446744073709551615", 1, -1},
      {PROPERTY_TYPEINT8, "-128", 1, -128},
      {PROPERTY_TYPEINT8, "128", 0, 0},
      {PROPERTY_TYPEINT16, "-32769", 0, 0},
      {PROPERTY_TYPEINT32, "-2147483648", 1, INT32_MIN},
      {PROPERTY_TYPEINT32, "2147483648", 0, 0},
      {PROPERTY_TYPEINT32, "0x64", 1, 100},
      {PROPERTY_TYPEINT32, "100px", 0, 0},
      {PROPERTY_TYPEINT32, " 5", 0, 0},
      {PROPERTY_TYPEINT32, "5 ", 0, 0},
      {PROPERTY_TYPEINT32, "", 1, 0},
      {PROPERTY_TYPEINT64, "-9223372036854775808", 1, INT64_MIN},
      {PROPERTY_TYPEINT64, "9223372036854775808", 0, 0},
      {PROPERTY_TYPEINT64, "-9223372036854775809", 0, 0},
      {PROPERTY_TYPEBOOLEAN, "yes", 1, 1},
      {PROPERTY_TYPEBOOLEAN, "On", 1, 1},
      {PROPERTY_TYPEBOOLEAN, "1", 1, 1},
      {PROPERTY_TYPEBOOLEAN, "off", 1, 0},
      {PROPERTY_TYPEBOOLEAN, "", 1, 0},
      {PROPERTY_TYPEBOOLEAN, "maybe", 0, 0},
  };
  for (const Case &c : cases) {
    PropertyHolder h;
    Property_SetType(h.P, c.type);
    // Starts after the type is set, so what it holds comes from the import; a taken text must log
    // nothing.
    LogCapture log;
    EXPECT_EQ(Property_Import(h.P, c.text), c.taken) << c.type << " " << c.text;
    if (c.taken) {
      EXPECT_EQ(ValueOf(h.P), c.value) << c.text;
      EXPECT_EQ(log.Text, "");
    } else {
      EXPECT_NE(log.Text.find(std::string("value \"") + c.text + "\""), std::string::npos) << log.Text;
    }
  }
}

TEST(Property, ImportOfDecimalsAndRefusalMessages) {
  PropertyHolder h;
  Property_SetType(h.P, PROPERTY_TYPEFLOAT32);
  // 1.5 and -0.25 are exact in binary, so comparing with == is reliable here.
  EXPECT_EQ(Property_Import(h.P, "1.5"), 1);
  EXPECT_EQ(h.P->Value.Float32, 1.5f);
  LogCapture log;
  // Exponents are refused although 1000 would fit, and so is the leading plus that whole numbers
  // may have.
  EXPECT_EQ(Property_Import(h.P, "1e3"), 0);
  EXPECT_EQ(Property_Import(h.P, "+1.5"), 0);
  EXPECT_EQ(Property_Import(h.P, "1e39"), 0);
  EXPECT_EQ(h.P->Value.Float32, 1.5f);  // refused texts leave the value
  EXPECT_TRUE(log.Contains("Wrong float32 value \"+1.5\"\n"));
  // Plain digits, so the size alone is wrong. 400 nines are beyond double precision too, where a
  // conversion gives infinity.
  std::string huge(400, '9');
  EXPECT_EQ(Property_Import(h.P, huge.c_str()), 0);  // beyond single precision

  Property_SetType(h.P, PROPERTY_TYPEFLOAT64);
  EXPECT_EQ(Property_Import(h.P, "-0.25"), 1);
  EXPECT_EQ(h.P->Value.Float64, -0.25);
  EXPECT_EQ(Property_Import(h.P, ""), 1);
  EXPECT_EQ(h.P->Value.Float64, 0.0);

  // A refused boolean is left false.
  Property_SetBoolean(h.P, 1);
  EXPECT_EQ(Property_Import(h.P, "sure"), 0);
  // The value was 1 before, so the refused import itself cleared it, unlike the refused decimals
  // above, which kept 1.5.
  EXPECT_EQ(h.P->Value.Boolean, 0u);
  EXPECT_TRUE(log.Contains("Wrong boolean value \"sure\"\n"));
}

TEST(Property, TypeChangesReleaseTheOldValueAndSameTypeKeepsTheBlock) {
  int64_t before = 0, after = 0;
  // Read before any property exists; the second reading comes after the inner scope has destroyed
  // both holders.
  Memory_GetUsage(&before, nullptr, nullptr, nullptr);
  {
    PropertyHolder h;
    EXPECT_EQ(h.P->Type, PROPERTY_TYPEINT32);
    Property_SetString(h.P, "first");
    char *block = h.P->Value.String;
    Property_SetString(h.P, "second");
    EXPECT_EQ(h.P->Value.String, block);
    EXPECT_STREQ(h.P->Value.String, "second");
    Property_SetInt32(h.P, 4);  // frees the string
    int32_t value = 0;
    Property_GetInt32(h.P, &value);
    EXPECT_EQ(value, 4);
    Property_SetType(h.P, PROPERTY_TYPEUINT64);
    // Changing the type clears the value: the 4 stored before does not show through.
    EXPECT_EQ(h.P->Value.UInt64, 0u);
    Property_SetBoolean(h.P, 7);  // stored as passed
    EXPECT_EQ(h.P->Value.Boolean, 7u);

    Property_SetString(h.P, "abcde");
    char small[4];
    // Four bytes hold three characters and the terminator, and a shortened copy still counts as
    // success.
    EXPECT_EQ(Property_GetStringBuffer(h.P, small, sizeof(small)), 1);
    EXPECT_STREQ(small, "abc");
    PropertyHolder copy;
    Property_Copy(h.P, copy.P);
    // Changing the source after the copy shows that the two do not share a block.
    Property_SetString(h.P, "changed");
    EXPECT_STREQ(copy.P->Value.String, "abcde");
    char *managed = nullptr;
    // The target must be a managed string already, and it stays the caller's to free.
    ManagedString_Create(CORE_SITE, &managed);
    Property_GetStringManaged(copy.P, &managed);
    EXPECT_STREQ(managed, "abcde");
    ManagedString_Free(CORE_SITE, &managed);
  }
  Memory_GetUsage(&after, nullptr, nullptr, nullptr);
  EXPECT_EQ(after, before);
}

struct PropertyControls : skintest::SkinFixture {};

// The count runs from 2 to 3 with the first property, 4 with the copy and 5 while the fetched
// pointer is held. Releasing that gives 4, turning the copy into a number 3, and destroying the
// first property 2 again.
TEST_F(PropertyControls, ControlValuesHoldOneReferenceEach) {
  ControlStruct *control = nullptr;
  ASSERT_EQ(Skin_CreateControlOfType(Skin, "Panel", nullptr, &control), 1);
  EXPECT_EQ(control->RefCount, 2);
  {
    PropertyHolder a, b;
    Property_SetControl(a.P, control);
    Property_SetControl(a.P, control);  // the same control again keeps one reference
    EXPECT_EQ(control->RefCount, 3);
    Property_Copy(a.P, b.P);
    EXPECT_EQ(control->RefCount, 4);
    ControlStruct *got = nullptr;
    // Fetching adds a reference that the caller has to release.
    Property_GetControl(b.P, &got);
    EXPECT_EQ(control->RefCount, 5);
    Control_Release(&got);
    Property_SetInt32(b.P, 1);
    EXPECT_EQ(control->RefCount, 3);
  }
  EXPECT_EQ(control->RefCount, 2);
  // Disposing comes first because it needs the pointer that the release then gives up.
  Control_Dispose(control);
  Control_Release(&control);
}

TEST(PropertyDeath, Misuse) {
  auto make = [](uint32_t type) {
    PropertyStruct *p = nullptr;
    Property_Create(&p);
    Property_SetType(p, type);
    return p;
  };
  // The message prints type numbers, 7 for int32 and 11 for string, so renumbering the types
  // breaks this text.
  EXPECT_EXIT(
      {
        const char *text = nullptr;
        Property_GetStringPointer(make(PROPERTY_TYPEINT32), &text);
      },
      testing::ExitedWithCode(1), "Property: Type=7, while 11 expected");
  EXPECT_EXIT(Property_SetType(make(PROPERTY_TYPEINT32), 14), testing::ExitedWithCode(1), "Type 14 is invalid");
  // A type without a text form is fatal, whereas a wrong text for a number just returns 0.
  EXPECT_EXIT(Property_Import(make(PROPERTY_TYPEHANDLE), "1"), testing::ExitedWithCode(1),
              "Property of this type can't be imported");
  // Null is not treated as empty text, which the number types take as zero.
  EXPECT_EXIT(Property_Import(make(PROPERTY_TYPESTRING), nullptr), testing::ExitedWithCode(1), "Pointer is NULL");
}

}  // namespace

// Built-in commands over values: constants, blocks and control flow, variables, arithmetic and
// comparison in four integer types, conversions to text, text comparison and joining.
//
// Divisions refuse a divisor of 0 ("Division by zero"), which stops the script, and the most
// negative value divided by -1 gives itself, wrapping like the sums.
#include <cstring>

#include "runtime/core.h"
#include "runtime/xml.h"
#include "skin/mstring.h"
#include "skin/xmlscript.h"


// ---- constants ------------------------------------------------------------------------------

static int CmdNull(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  // Constant commands take no child elements. A child makes the check fail, and the 0 returned
  // here fails the command before the result is touched.
  if (!XMLScript_ExpectNoChildren(s, d, e)) return 0;
  return Property_SetControl(r, nullptr);
}
static int CmdNullHandle(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  // A null handle has its own property type, so it satisfies a parameter declared as a handle,
  // which the control null above does not.
  if (!XMLScript_ExpectNoChildren(s, d, e)) return 0;
  return Property_SetHandle(r, nullptr);
}
static int CmdTrue(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  // Truth is stored as exactly 1. Not, If and While compare with 1, so another nonzero value would
  // count as false there.
  if (!XMLScript_ExpectNoChildren(s, d, e)) return 0;
  return Property_SetBoolean(r, 1);
}
static int CmdFalse(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  if (!XMLScript_ExpectNoChildren(s, d, e)) return 0;
  return Property_SetBoolean(r, 0);
}

// Each use defines a handler that leaves the work to XMLScript_ParseConstant and differs from its
// siblings solely in the type code it passes. The first argument also forms the handler's name, so
// String gives CmdString, the name the registration table refers to.
#define CONSTANT_COMMAND(Name, Code)                                                      \
  static int Cmd##Name(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) { \
    return XMLScript_ParseConstant(s, d, e, r, Code);                                     \
  }
CONSTANT_COMMAND(String, PROPERTY_TYPESTRING)
CONSTANT_COMMAND(Int32, PROPERTY_TYPEINT32)
CONSTANT_COMMAND(UInt32, PROPERTY_TYPEUINT32)
CONSTANT_COMMAND(Int64, PROPERTY_TYPEINT64)
CONSTANT_COMMAND(UInt64, PROPERTY_TYPEUINT64)
CONSTANT_COMMAND(Float64, PROPERTY_TYPEFLOAT64)

// ---- blocks and control flow ----------------------------------------------------------------

static int CmdBlock(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  // The children run in document order and share one result property, so each overwrites the value
  // of the one before and the block ends with the value of its last child.
  XMLNodeStruct *child = XMLScript_FirstElement(e);
  // An empty block succeeds and yields Boolean 0, so the caller still finds a defined value in the
  // result.
  if (child == nullptr) return Property_SetBoolean(r, 0);
  for (; child != nullptr; child = XMLScript_NextElement(child)) {
    // The first child that fails ends the block. The children after it do not run, but what
    // earlier ones did, such as setting variables, stays done.
    if (!XMLScript_Execute(s, d, child, r)) return 0;
  }
  return 1;
}

static int CmdNot(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  // The table lists the expected types in parameter order, and the lambda reads p[0], p[1] and so
  // on by the same order. Changing one without the other would make a lambda read the wrong value
  // field.
  static const int32_t types[] = {PROPERTY_TYPEBOOLEAN};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    uint32_t value = 0;
    Property_GetBoolean(p[0], &value);
    // Anything other than 1 counts as false and turns into 1, which matches the truth == 1 test in
    // CmdIf and CmdWhile.
    return Property_SetBoolean(r, value != 1 ? 1 : 0);
  });
}

// Runs the condition into the result; 1 with its truth, 0 when it failed or is no Boolean.
static int Condition(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *condition, PropertyStruct *r, uint32_t *truth) {
  // The caller's result doubles as scratch space, so after a return of 1 it still holds the
  // condition's own Boolean until the caller overwrites it.
  if (!XMLScript_Execute(s, d, condition, r)) return 0;
  // The type has to be checked before Value.Boolean is read. An Int32 condition of 1 is refused
  // here and not taken as true.
  if (r->Type != PROPERTY_TYPEBOOLEAN) {
    Core_Print("Invalid condition type\n");
    return 0;
  }
  *truth = r->Value.Boolean;
  return 1;
}

static int CmdIf(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  // Position gives the children their roles: condition first, then the branch for true, then an
  // optional branch for false. The first two are required, and a missing condition leaves then
  // null as well, so one test covers both.
  XMLNodeStruct *condition = XMLScript_FirstElement(e);
  XMLNodeStruct *then = condition != nullptr ? XMLScript_NextElement(condition) : nullptr;
  if (then == nullptr) {
    Core_Print("Unexpected end of block\n");
    return 0;
  }
  XMLNodeStruct *otherwise = XMLScript_NextElement(then);
  // The shape of the command is checked before the condition runs, so a malformed If has no side
  // effects.
  if (otherwise != nullptr && !XMLScript_CheckNoSibling(d, otherwise)) return 0;
  uint32_t truth = 0;
  if (!Condition(s, d, condition, r, &truth)) return 0;
  // Just the chosen branch is executed, and it writes into the same result, so the value of the If
  // is the value of that branch.
  if (truth == 1) return XMLScript_Execute(s, d, then, r);
  if (otherwise != nullptr) return XMLScript_Execute(s, d, otherwise, r);
  // With a false condition and no second branch the command still succeeds, with Boolean 0 as its
  // value.
  return Property_SetBoolean(r, 0);
}

static int CmdWhile(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  // Exactly two children are accepted, a condition and a body. A body of several commands has to
  // be wrapped in a Block.
  XMLNodeStruct *condition = XMLScript_FirstElement(e);
  XMLNodeStruct *body = condition != nullptr ? XMLScript_NextElement(condition) : nullptr;
  if (body == nullptr) {
    Core_Print("Unexpected end of block\n");
    return 0;
  }
  // Checked once ahead of the loop, so a surplus element is refused before the condition or body
  // has run at all.
  if (!XMLScript_CheckNoSibling(d, body)) return 0;
  for (;;) {
    uint32_t truth = 0;
    // The condition is executed afresh on each round and overwrites what the body left in the
    // result, so the body influences the loop through variables or other state, not through its
    // value.
    if (!Condition(s, d, condition, r, &truth)) return 0;
    // The normal way out gives Boolean 0, whether the body ran many times or not at all. A failing
    // condition or body leaves the loop with 0 as the return code instead, which fails the
    // command.
    if (truth != 1) return Property_SetBoolean(r, 0);
    if (!XMLScript_Execute(s, d, body, r)) return 0;
  }
}

// One comparison serves both directions: the null test is compared with Expected. For a null
// control IsNull computes true == true and gives 1, while IsNotNull computes true == false and
// gives 0.
#define NULL_TEST(Name, Code, Field, Expected)                                                  \
  static int Cmd##Name(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) { \
    static const int32_t types[] = {Code};                                                      \
    return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {                             \
      return Property_SetBoolean(r, (p[0]->Value.Field == nullptr) == (Expected) ? 1 : 0);      \
    });                                                                                         \
  }
// Code and Field must belong together, since the type code decides what is accepted and the field
// decides what is read. A control is tested through Value.Control, a handle through Value.Handle.
NULL_TEST(IsNull, PROPERTY_TYPECONTROL, Control, true)
NULL_TEST(IsNullHandle, PROPERTY_TYPEHANDLE, Handle, true)
NULL_TEST(IsNotNull, PROPERTY_TYPECONTROL, Control, false)
NULL_TEST(IsNotNullHandle, PROPERTY_TYPEHANDLE, Handle, false)

// ---- variables ------------------------------------------------------------------------------

static int CmdSetVar(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  // The name must be a string, while the value may have whatever type the script supplies.
  static const int32_t types[] = {PROPERTY_TYPESTRING, kScriptAnyType};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    XMLScript_SetVariable(s, p[0]->Value.String, p[1]);
    // The assigned value also becomes the command's result, so a SetVar can stand where a value is
    // expected, for example as a parameter of another command.
    return Property_Copy(p[1], r);
  });
}

static int CmdGetVar(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPESTRING};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    // The lookup writes the variable straight into the result, keeping the type it was stored
    // with. An unknown name fails the command and is not treated as null or empty, so a script has
    // to set a variable before reading it.
    if (XMLScript_GetVariable(s, p[0]->Value.String, r)) return 1;
    Core_Print("Variable (%s) not found\n", p[0]->Value.String);
    return 0;
  });
}

// ---- texts ----------------------------------------------------------------------------------

// A text a script builds may not grow past this: doubling a variable in a row of commands would
// otherwise exhaust memory, which is fatal.
constexpr int64_t kScriptMaxTextLength = 16 << 20;

static int CmdConcat(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPESTRING, PROPERTY_TYPESTRING};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    // The cast widens the first length so that the addition is done in 64 bits and cannot overflow
    // before it is compared with the limit.
    int64_t length = static_cast<int64_t>(ManagedString_GetLength(CORE_SITE, p[0]->Value.String)) +
                     ManagedString_GetLength(CORE_SITE, p[1]->Value.String);
    // The check comes before the append, so no memory is taken for a refused text. The limit is 16
    // << 20 = 16777216: a joined length of exactly that passes, one more is refused.
    if (length > kScriptMaxTextLength) {
      Core_Print("Text too long (%I64d)\n", length);
      return 0;
    }
    // The append works on the first parameter's own string and receives the address of its
    // pointer, because growing the text may move it. The next line therefore reads the pointer
    // again and does not use one saved earlier.
    ManagedString_Append(CORE_SITE, &p[0]->Value.String, p[1]->Value.String);
    return Property_SetString(r, p[0]->Value.String);
  });
}

static int CmdStringEqual(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPESTRING, PROPERTY_TYPESTRING};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    // Letter case is ignored, so "abc" and "ABC" compare as equal and give 1.
    return Property_SetBoolean(r, String_EqualNoCase(p[0]->Value.String, p[1]->Value.String) ? 1 : 0);
  });
}

// ---- arithmetic -----------------------------------------------------------------------------

// Sums and differences wrap in the type's width: computed on the unsigned form.
template <typename T, typename U>
static T Wrap(U value) {
  // Converting back to the signed type keeps the bit pattern: the unsigned 2147483648 becomes the
  // int32_t -2147483648. T is named by the caller and U is deduced from the argument.
  return static_cast<T>(value);
}

// Defines add, subtract, divide and greater-than handlers for one integer type. With Int32,
// 2147483647 + 1 gives -2147483648; with UInt32, 0 - 1 gives 4294967295. Quotients are cut toward
// zero, so -7 / 2 is -3. The test static_cast<CType>(-1) < 0 holds for signed types alone, so for
// UInt32 a divisor of 4294967295 is divided normally. The signed -1 case negates in unsigned
// arithmetic because the plain division would be undefined for the most negative value. The
// comparison is strict: equal values give 0.
#define ARITHMETIC_FAMILY(Name, CType, UType, Code, Field, Setter)                                         \
  static int CmdAdd##Name(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {         \
    static const int32_t types[] = {Code, Code};                                                           \
    return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {                                        \
      return Setter(r, Wrap<CType>(static_cast<UType>(p[0]->Value.Field) + static_cast<UType>(p[1]->Value.Field))); \
    });                                                                                                    \
  }                                                                                                        \
  static int CmdSubtract##Name(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {    \
    static const int32_t types[] = {Code, Code};                                                           \
    return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {                                        \
      return Setter(r, Wrap<CType>(static_cast<UType>(p[0]->Value.Field) - static_cast<UType>(p[1]->Value.Field))); \
    });                                                                                                    \
  }                                                                                                        \
  static int CmdDivide##Name(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {      \
    static const int32_t types[] = {Code, Code};                                                           \
    return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {                                        \
      CType a = p[0]->Value.Field, b = p[1]->Value.Field;                                                  \
      if (b == 0) {                                                                                        \
        Core_Print("Division by zero\n");                                                                  \
        return 0;                                                                                          \
      }                                                                                                    \
      /* the one quotient beyond the type: the most negative value over -1 gives itself */               \
      if (static_cast<CType>(-1) < 0 && b == static_cast<CType>(-1)) return Setter(r, Wrap<CType>(UType{0} - static_cast<UType>(a))); \
      return Setter(r, static_cast<CType>(a / b));                                                         \
    });                                                                                                    \
  }                                                                                                        \
  static int CmdGreaterThen##Name(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) { \
    static const int32_t types[] = {Code, Code};                                                           \
    return XMLScript_WithParameters(s, d, e, types,                                                                  \
                          [&](PropertyStruct **p) { return Property_SetBoolean(r, p[0]->Value.Field > p[1]->Value.Field ? 1 : 0); }); \
  }

// UType must be the unsigned type of the same width as CType, or sums would wrap at the wrong
// size. Code, Field and Setter must all name the same property type.
ARITHMETIC_FAMILY(Int32, int32_t, uint32_t, PROPERTY_TYPEINT32, Int32, Property_SetInt32)
ARITHMETIC_FAMILY(UInt32, uint32_t, uint32_t, PROPERTY_TYPEUINT32, UInt32, Property_SetUInt32)
ARITHMETIC_FAMILY(Int64, int64_t, uint64_t, PROPERTY_TYPEINT64, Int64, Property_SetInt64)
ARITHMETIC_FAMILY(UInt64, uint64_t, uint64_t, PROPERTY_TYPEUINT64, UInt64, Property_SetUInt64)

// ---- conversions to text --------------------------------------------------------------------

constexpr int kNumberTextSize = 64;

static int CmdInt32ToString(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPEINT32};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    char text[kNumberTextSize];
    // The longest result, -2147483648, has 11 characters and fits the buffer easily.
    String_Format(text, sizeof(text), "%d", p[0]->Value.Int32);
    return Property_SetString(r, text);
  });
}

static int CmdUInt32ToString(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPEUINT32};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    char text[kNumberTextSize];
    // The value is widened because the conversion reads a 64-bit argument. Passing the 32-bit
    // value directly would not match the format.
    String_Format(text, sizeof(text), "%I64u", static_cast<uint64_t>(p[0]->Value.UInt32));
    return Property_SetString(r, text);
  });
}

static int CmdInt64ToString(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPEINT64};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    char text[kNumberTextSize];
    // The longest result, -9223372036854775808, takes 20 characters.
    String_Format(text, sizeof(text), "%I64d", p[0]->Value.Int64);
    return Property_SetString(r, text);
  });
}

static int CmdUInt64ToString(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPEUINT64};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    char text[kNumberTextSize];
    // The unsigned conversion matters for the upper half of the range: the largest value prints as
    // 18446744073709551615, where a signed one would print -1.
    String_Format(text, sizeof(text), "%I64u", p[0]->Value.UInt64);
    return Property_SetString(r, text);
  });
}

// A precision text is digits with at most one point ("", "2", ".2", "08.3"); anything else
// is refused. It is never handed to the print engine as part of a format: its width, zero flag
// and precision are read here and passed as the arguments of a fixed conversion.
struct Precision {
  // Set when the text begins with the digit 0, as in "08.3".
  bool ZeroPad = false;
  // The minimum width of the printed number; 0 asks for no padding.
  int Width = 0;
  // Kept apart from 0: "2" leaves -1 and gets the default six decimals, while "2." sets 0 and
  // prints none.
  int Decimals = -1;  // none given
};

// The engine's own bound on a width or precision; larger digit runs saturate there.
constexpr int kPrecisionNumberLimit = 100000;

// Advances the caller's pointer past a run of digits and returns their value, or 0 when there are
// none. That lets ParsePrecision accept "" and ".2" without special cases.
static int ReadDigits(const char **text) {
  int value = 0;
  for (; **text >= '0' && **text <= '9'; (*text)++) {
    // Digits past the limit are still consumed but no longer counted, so the parser does not trip
    // over them. "1234567" yields 123456. The largest possible value is 999999, so the int cannot
    // overflow.
    if (value < kPrecisionNumberLimit) value = value * 10 + (**text - '0');
  }
  return value;
}

// Splits the text into its parts: "08.3" gives zero padding, width 8 and 3 decimals. The fields
// are filled along the way, so after a false return they may hold partial values and must not be
// used.
static bool ParsePrecision(const char *text, Precision *precision) {
  // Read before ReadDigits moves the pointer. The same 0 is then also read as the width's leading
  // digit, which does not change the number.
  precision->ZeroPad = text[0] == '0';
  precision->Width = ReadDigits(&text);
  if (*text == '.') {
    text++;
    precision->Decimals = ReadDigits(&text);
  }
  // Whatever is left over makes the text invalid: a sign, a letter, a percent sign or a second
  // point, as in "1.2.3".
  return *text == 0;
}

constexpr int kPrecisionTextSize = 64;

static int CmdFloat64ToString(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *e, PropertyStruct *r) {
  static const int32_t types[] = {PROPERTY_TYPEFLOAT64, PROPERTY_TYPESTRING};
  return XMLScript_WithParameters(s, d, e, types, [&](PropertyStruct **p) {
    char text[kPrecisionTextSize];
    // The parser and the error message both work on this local copy of the second parameter.
    String_CopyN(text, p[1]->Value.String, sizeof(text));
    Precision precision;
    if (!ParsePrecision(text, &precision)) {
      Core_Print("Invalid precision (%s)\n", text);
      return 0;
    }
    double value = p[0]->Value.Float64;
    char result[kNumberTextSize];
    // Width and decimals can be passed as arguments through the asterisks, but the zero flag
    // cannot, and leaving out the decimals also needs a different format. That makes four fixed
    // formats for the four combinations.
    if (precision.Decimals < 0) {
      if (precision.ZeroPad) {
        // "010" with 1.5 gives 001.500000: six default decimals, filled with zeros to 10
        // characters.
        String_Format(result, sizeof(result), "%0*f", precision.Width, value);
      } else {
        String_Format(result, sizeof(result), "%*f", precision.Width, value);
      }
    } else if (precision.ZeroPad) {
      // "08.3" with 3.14159 gives 0003.142, which is 8 characters including the point.
      String_Format(result, sizeof(result), "%0*.*f", precision.Width, precision.Decimals, value);
    } else {
      // "8.2" with 3.14159 gives 3.14 behind four spaces; ".2" has width 0 and gives just 3.14.
      String_Format(result, sizeof(result), "%*.*f", precision.Width, precision.Decimals, value);
    }
    return Property_SetString(r, result);
  });
}

// ---- registration ---------------------------------------------------------------------------

static const XMLScriptBuiltin kValueCommands[] = {
    {"Block", CmdBlock},
    {"Null", CmdNull},
    {"NullHandle", CmdNullHandle},
    {"True", CmdTrue},
    {"False", CmdFalse},
    {"String", CmdString},
    {"Int32", CmdInt32},
    {"UInt32", CmdUInt32},
    {"Int64", CmdInt64},
    {"UInt64", CmdUInt64},
    {"Float64", CmdFloat64},
    {"Not", CmdNot},
    {"If", CmdIf},
    {"While", CmdWhile},
    {"IsNull", CmdIsNull},
    {"IsNullHandle", CmdIsNullHandle},
    {"IsNotNull", CmdIsNotNull},
    {"IsNotNullHandle", CmdIsNotNullHandle},
    {"SetVar", CmdSetVar},
    {"GetVar", CmdGetVar},
    {"Concat", CmdConcat},
    {"AddInt32", CmdAddInt32},
    {"SubtractInt32", CmdSubtractInt32},
    {"DivideInt32", CmdDivideInt32},
    {"GreaterThenInt32", CmdGreaterThenInt32},
    {"Int32ToString", CmdInt32ToString},
    {"AddUInt32", CmdAddUInt32},
    {"SubtractUInt32", CmdSubtractUInt32},
    {"DivideUInt32", CmdDivideUInt32},
    {"GreaterThenUInt32", CmdGreaterThenUInt32},
    {"UInt32ToString", CmdUInt32ToString},
    {"AddInt64", CmdAddInt64},
    {"SubtractInt64", CmdSubtractInt64},
    {"DivideInt64", CmdDivideInt64},
    {"GreaterThenInt64", CmdGreaterThenInt64},
    {"Int64ToString", CmdInt64ToString},
    {"AddUInt64", CmdAddUInt64},
    {"SubtractUInt64", CmdSubtractUInt64},
    {"DivideUInt64", CmdDivideUInt64},
    {"GreaterThenUInt64", CmdGreaterThenUInt64},
    {"UInt64ToString", CmdUInt64ToString},
    {"Float64ToString", CmdFloat64ToString},
    {"StringEqual", CmdStringEqual},
};

// Enters the commands into the given script by name, as pairs of element name and handler. The
// value commands come from the table above, whose length the loop takes from the array itself, so
// a new value command needs no more than its handler and a row there.
void XMLScript_RegisterBuiltins(XMLScriptStruct *script) {
  for (const XMLScriptBuiltin &command : kValueCommands) {
    XMLScript_RegisterCommand(script, command.Name, command.Handler);
  }
  XMLScript_RegisterCommand(script, kXMLScriptShellOpen.Name, kXMLScriptShellOpen.Handler);
  // The skin commands are walked by a separate count, which has to agree with the number of
  // entries in their table.
  for (int i = 0; i < kXMLScriptSkinCommandCount; i++) {
    XMLScript_RegisterCommand(script, kXMLScriptSkinCommands[i].Name, kXMLScriptSkinCommands[i].Handler);
  }
}

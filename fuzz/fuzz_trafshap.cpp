// Traffic shaper under hostile configurations: the input is a program of configuration steps
// (rule sets, rules with any 64-bit settings, windows from raw text, bindings, bursts), sends
// of any length and ticks after any pause. Nothing may crash, overflow or reach a fatal report,
// and every inner rule's tokens must stay the sum of its children's.
#include <cstdint>
#include <cstring>

#include "BASE/alert.h"
#include "BASE/trafshap.h"
#include "fuzz/fuzz_start.h"
#include "platform/clock.h"
#include "runtime/core.h"

namespace {

// Caps the work of one input: after 400 steps the run ends even if bytes are left.
constexpr int kMaxSteps = 400;
constexpr int kMaxRules = 64;

// The shaper sees only this time and minute. Neither is reset between inputs, so a run starts
// where the previous one left them.
uint32_t gTickMs = 1000;
int gMinute = 0;

uint32_t FakeTick(void *) { return gTickMs; }
// Widened before multiplying: in 32 bits the product would wrap from 4295 ms on.
int64_t FakeNs(void *) { return static_cast<int64_t>(gTickMs) * 1000000; }
// Advances the fake time instead of waiting, so a sleep costs nothing.
void FakeSleep(void *, uint32_t ms) { gTickMs += ms; }
int FakeMinute(void *) { return gMinute; }

struct Reader {
  const uint8_t *Data;
  size_t Size;
  size_t At = 0;
  bool Empty() const { return At >= Size; }
  // Past the end it yields 0, so a step cut short by the end of input still completes.
  uint8_t Byte() { return At < Size ? Data[At++] : 0; }
  // Big-endian; bytes gather in an unsigned value so that shifting into the top bit is well
  // defined. If only the byte 1 is left, the result is 1 << 56.
  int64_t Word() {
    uint64_t value = 0;
    for (int i = 0; i < 8; i++) value = (value << 8) | Byte();
    return static_cast<int64_t>(value);
  }
  // A small signed value most of the time, any 64-bit value sometimes.
  int64_t Amount() {
    // Kinds 0 to 199 give 0 to 255255; only the word branch can give negative or huge values.
    uint8_t kind = Byte();
    if (kind < 200) return static_cast<int64_t>(Byte()) * 1000 + Byte();
    return Word();
  }
  void Text(char *buffer, int size) {
    // At most size - 1 characters, leaving room for the terminator, so size must be positive. With
    // size 12, a byte of 25 gives length 1.
    int length = Byte() % size;
    int i = 0;
    for (; i < length && !Empty(); i++) buffer[i] = static_cast<char>(Byte());
    buffer[i] = 0;
  }
};

// Works bottom-up: a leaf reports its own tokens, and an inner rule must equal what its children
// report. Children with 300 and -50 need a parent with 250.
int64_t CheckSums(TSRuleStruct *rule) {
  if (rule->FirstChild == nullptr) return rule->Tokens;
  int64_t sum = 0;
  for (TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) sum += CheckSums(child);
  if (sum != rule->Tokens) __builtin_trap();
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Fuzz_StartQuietRuntime();
  Alert_Init();
  PlatformClockHook hook{FakeTick, FakeNs, FakeSleep, nullptr};
  Platform_SetClockHook(&hook);
  TrafficShape_SetMinuteSource(FakeMinute, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  TrafficShapeStruct *shaper = nullptr;
  if (!TrafficShape_Open(&shaper)) return 0;
  RuleSetStruct *set = nullptr;
  // Slots start at 0 and outlive a RemoveAll, so sends and bursts also run with unbound or
  // outdated ids.
  int lookups[4] = {0, 0, 0, 0};
  for (int step = 0; step < kMaxSteps && !in.Empty(); step++) {
    int id = 0;
    switch (in.Byte() % 10) {
      case 0:
        // Later steps configure the set held here, while the check after each step walks every
        // set.
        TrafficShape_AddRuleSet(shaper, "set", &set);
        TrafficShape_CreateRootRule(shaper, set, "r0", &id);
        TrafficShape_SetRuleCeiling(shaper, set, id, in.Amount());
        TrafficShape_SetRuleAssured(shaper, set, id, in.Amount());
        break;
      case 1:
        if (set != nullptr && set->RuleCount < kMaxRules) {
          // Names run from "r0" to "rW" and repeat after 40 rules. Case 5 draws from the same
          // range, so its bindings can hit existing rules.
          char name[8] = {'r', static_cast<char>('0' + set->RuleCount % 40), 0};
          if (TrafficShape_AddRule(shaper, set, name, in.Byte() % (set->RuleCount + 2), &id)) {
            TrafficShape_SetRuleCeilingRate(shaper, set, id, in.Amount());
            TrafficShape_SetRuleAssured(shaper, set, id, in.Amount());
          }
        }
        break;
      case 2:
        if (set != nullptr) TrafficShape_UpdateRuleSet(shaper, set);
        break;
      case 3:
        if (set != nullptr) {
          char start[12], end[12];
          in.Text(start, sizeof(start));
          in.Text(end, sizeof(end));
          TrafficShape_SetRuleSetWindow(shaper, set, start, end);
          TrafficShape_SetRuleSetDirection(shaper, set, in.Byte() % 3);
        }
        break;
      case 4:
        TrafficShape_SetEnabled(shaper, in.Byte() & 1);
        if (set != nullptr) TrafficShape_EnableRuleSet(shaper, set, in.Byte() & 1);
        // Stays within a day's minutes, 0 to 1439: a byte of 255 gives 1785 % 1440 = 345.
        gMinute = (in.Byte() * 7) % 1440;
        break;
      case 5: {
        char name[8] = {'r', static_cast<char>('0' + in.Byte() % 40), 0};
        int slot = in.Byte() % 4;
        TrafficShape_BindClass(shaper, in.Byte() % 2, name, &lookups[slot]);
        TrafficShape_SetBurst(shaper, lookups[slot], in.Byte() % 2, in.Amount());
        break;
      }
      case 6:
        TrafficShape_AllowSend(shaper, lookups[in.Byte() % 4], in.Byte() % 3, in.Amount());
        break;
      case 7:
        // Usually a pause of 0 to 2550 ms. Otherwise the low 32 bits of a word are added, which
        // can wrap the tick to an earlier time.
        gTickMs += static_cast<uint32_t>(in.Byte() < 240 ? in.Byte() * 10 : in.Word());
        TrafficShape_Process(shaper);
        break;
      case 8:
        if (in.Byte() < 16) {
          TrafficShape_RemoveAll(shaper);
          // The pointer must not outlive the removed sets; steps that need a set do nothing until
          // case 0 adds one.
          set = nullptr;
        }
        break;
      default:
        TrafficShape_SetAllowAssuredBorrow(shaper, in.Byte() & 1);
        if (set != nullptr) {
          TrafficShape_SetRuleAllowBorrow(shaper, set, in.Byte() % (set->RuleCount + 1), in.Byte() & 1);
          TrafficShape_SetRuleRegulated(shaper, set, in.Byte() % (set->RuleCount + 1), in.Byte() & 1);
        }
        break;
    }
    // Checked after every step, so a broken sum traps at the step that caused it.
    for (RuleSetStruct *each = shaper->RuleSets; each != nullptr; each = each->Next) {
      if (each->Root != nullptr) CheckSums(each->Root);
    }
  }
  TrafficShape_Close(&shaper);
  return 0;
}

// Traffic-shape descriptions from anywhere (the override document is fetched from a URL): any
// text is parsed and applied to a download's own shaper. Nothing may crash or reach a fatal
// report, and every rule tree must stay within the shaper's depth.
#include <cstdint>
#include <string>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/trafshap.h"
#include "SHARED/engine_source.h"
#include "SHARED/tshlpr.h"
#include "fuzz/fuzz_start.h"
#include "runtime/xml.h"

namespace {

int Depth(const TSRuleStruct *rule) {
  int deepest = 0;
  for (const TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) {
    int depth = Depth(child);
    if (depth > deepest) deepest = depth;
  }
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    Fuzz_StartQuietRuntime();
    Alert_Init();
    return true;
  }();
  (void)started;
  BaseStruct *base = nullptr;
  Base_Open(&base);
  ContentStruct *content = nullptr;
  Base_GetContent(base, &content);
  Content_SetSource(content, kContentSourceURL, "http://tracker.invalid/get/Game.torrent");
  std::string text(reinterpret_cast<const char *>(data), size);
  XMLStruct *document = nullptr;
  Xml_Create(&document);
  Xml_ParseString(document, text.c_str());
  TrafficShapeConfig_ApplyToBase(base, document, "Application.TrafficShape", "Application.TrafficShape.Objects");
  TrafficShapeStruct *shaper = nullptr;
  if (EngineSource_GetShaper(base, &shaper)) {
    for (RuleSetStruct *set = shaper->RuleSets; set != nullptr; set = set->Next) {
      if (set->Root != nullptr && Depth(set->Root) > kTrafficShapeMaxDepth) __builtin_trap();
    }
  }
  Xml_Destroy(&document);
  Base_Close(&base);
  return 0;
}

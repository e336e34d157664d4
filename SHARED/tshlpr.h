// Traffic-shape configuration: reads a traffic-shape description (the skin's
// "Application.TrafficShape", or a document fetched from the user's override URL) into a
// download's own shaper: its switches, its rule sets and rules, and the classes of the
// download's peers and web sources, chosen by the file name of its metainfo source.
#pragma once
#include <cstdint>

struct AssocListStruct;
struct BaseStruct;
struct ManagerStruct;
struct RuleSetStruct;
struct SkinStruct;
struct TrafficShapeStruct;
struct XMLNodeStruct;
struct XMLStruct;

constexpr int kTrafficShapeTextSize = 320;
// The override document is small: a body beyond this, or a fetch longer than the deadline,
// ends the one attempt, and the skin's own description is used instead.
constexpr int64_t kTrafficShapeOverrideMaxBody = 1 << 20;
constexpr int32_t kTrafficShapeOverrideIOTimeout = 5;
constexpr double kTrafficShapeOverrideDeadline = 15.0;

// The controller's step while it opens a download: the override document when the URL is not
// empty and could be fetched, else the skin's; 1 when the download's shaping was configured.
int SkinDownload_LoadTrafficShaping(SkinStruct *skin, ManagerStruct *manager, BaseStruct *download,
                                    const char *overrideUrl);

// Gives the download its own shaper (kept whatever follows) and applies the description.
int TrafficShapeConfig_ApplyToBase(BaseStruct *download, XMLStruct *document, const char *rulesPath,
                                   const char *objectsPath);
// 1 when the rules were read and the download's source has a file name; the classes are set
// only when an entry of the objects path names that file.
int TrafficShapeConfig_Apply(XMLStruct *document, TrafficShapeStruct *shaper, BaseStruct *download,
                             const char *rulesPath, const char *objectsPath);
// The switches and rule sets below the rules path; 0 when the path has no children.
int TrafficShapeConfig_Read(XMLStruct *document, TrafficShapeStruct *shaper, const char *rulesPath);
int TrafficShapeConfig_ReadRuleSet(XMLStruct *document, XMLNodeStruct *node, TrafficShapeStruct *shaper);
// parentId 0 reads the root rule. The caller holds the shaper's lock.
int TrafficShapeConfig_ReadRule(XMLStruct *document, XMLNodeStruct *node, TrafficShapeStruct *shaper,
                                RuleSetStruct *ruleSet, int parentId);
// The first entry whose "MetaFile" is the file name (any case): its peer rule into the buffer
// and its (rule name, web source id) pairs into the list, keyed by rule name. 0 when none matched.
int TrafficShapeConfig_FindMetaFileRules(XMLStruct *document, TrafficShapeStruct *shaper, const char *objectsPath,
                                         const char *metaFileName, char *peerRule, int peerRuleSize,
                                         AssocListStruct *pairs);

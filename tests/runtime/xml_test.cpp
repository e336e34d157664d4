// XML documents: the forgiving reader and its tree, entity decoding, dotted paths, merging,
// the writer, saving, hostile input, and a corpus compared with libxml2's reading.
#include "runtime/xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core.h"
#include "runtime/file.h"
#include "tests/support/support.h"

namespace {

// Checks the XML reader, its tree, the entity decoder, the path and sibling searches, the writer
// and file saving. Doc owns one document for the length of a scope, and the helpers below flatten
// a tree into a string, a count or a depth so that a test can compare it in one line. Most tests
// run a table of texts through parse and one of these helpers. The hostile tests use very large or
// deep inputs, and the corpus test compares the tree with a dump made by xmllint and Python.
struct Doc {
  XMLStruct *X = nullptr;
  Doc() { Xml_Create(&X); }
  explicit Doc(const std::string &text) {
    Xml_Create(&X);
    Xml_ParseString(X, text.c_str());
  }
  ~Doc() { Xml_Destroy(&X); }
  // The XML declaration as the first top-level node, as resume files begin.
  XMLNodeStruct *Declaration() {
    XMLNodeStruct *xml = nullptr;
    // With neither parent nor sibling the node becomes top-level while the document is empty;
    // later such calls would put it inside the first top-level node, so this has to be the first
    // node built.
    Xml_AddChild(X, nullptr, nullptr, &xml, "xml");
    // The type makes the writer print the node as an instruction with its children after it, not
    // between a start and an end tag.
    Xml_SetType(X, xml, kXmlProcessingInstruction);
    Xml_AddAttribute(X, xml, "version", "1.0");
    return xml;
  }
  XMLNodeStruct *Path(const char *path) {
    XMLNodeStruct *node = nullptr;
    // A failed search yields null, which TextOf turns into a readable mismatch; tests that use the
    // node directly must check it first.
    return Xml_FindPath(X, path, &node) ? node : nullptr;
  }
};

// A node without text gives the marker, so that a null text cannot pass for an empty string.
std::string TextOf(const XMLNodeStruct *node) { return node != nullptr && node->Text != nullptr ? node->Text : "<none>"; }

// Output longer than size - 1 is cut, and the return value that tells of it is ignored here.
// Callers with long texts must pass a larger size.
std::string Decode(const char *text, int size = 4096) {
  std::vector<char> buffer(static_cast<size_t>(size));
  Xml_DecodeEntities(text, buffer.data(), size);
  return buffer.data();
}

// The buffer is exactly as large as the estimate, so each use also checks that the estimate is no
// smaller than what the writer needs. A shortfall shows up as the failure marker.
std::string Write(XMLStruct *document) {
  int64_t estimate = 0;
  Xml_EstimateSize(document, &estimate);
  std::string out(static_cast<size_t>(estimate), '\0');
  int length = 0;
  if (!Xml_WriteToBuffer(document, out.data(), static_cast<int>(estimate), &length)) return "<failed>";
  out.resize(static_cast<size_t>(length));
  return out;
}

// Names of a sibling list, with children in brackets: "xml[a[b]c]".
std::string Shape(const XMLNodeStruct *node) {
  std::string out;
  for (; node != nullptr; node = node->Next) {
    out += node->Name;
    // The call nests with the tree, so this suits the small trees of the tables; very deep ones
    // are measured with MaxDepth. An r holding a and b gives r[a b].
    if (node->FirstChild != nullptr) out += "[" + Shape(node->FirstChild) + "]";
    if (node->Next != nullptr) out += " ";
  }
  return out;
}

// Nodes reachable from a sibling list, attributes included.
int CountNodes(const XMLNodeStruct *node) {
  int count = 0;
  for (; node != nullptr; node = node->Next) {
    count++;
    // Attributes are nodes of their own and count in NodeCount, so leaving them out would make the
    // comparison with that field fail.
    for (const XMLNodeStruct *a = node->FirstAttribute; a != nullptr; a = a->Next) count++;
    count += CountNodes(node->FirstChild);
  }
  return count;
}

// Deepest nesting of the tree, counted without recursion.
int MaxDepth(XMLStruct *document) {
  int best = 0;
  int depth = 1;
  XMLNodeStruct *node = document->First;
  while (node != nullptr) {
    best = std::max(best, depth);
    if (node->FirstChild != nullptr) {
      node = node->FirstChild;
      depth++;
      continue;
    }
    // Climbs until a node has a next sibling or is top-level, taking one off the depth for each
    // step up. For a holding b, followed by c, the depth goes 1, 2, back to 1, and the best is 2.
    // The climb relies on top-level nodes having a null Parent; there a null Next ends the walk.
    while (node->Next == nullptr && node->Parent != nullptr) {
      node = node->Parent;
      depth--;
    }
    node = node->Next;
  }
  return best;
}

}  // namespace

// ---- the reader -----------------------------------------------------------------------------

TEST(XmlParse, DeclarationTakesTheDocumentAsItsChildren) {
  Doc doc("<?xml version=\"1.0\"?>\n<Application><User><Name>Joe</Name></User></Application>");
  XMLNodeStruct *xml = doc.X->First;
  ASSERT_NE(xml, nullptr);
  EXPECT_STREQ(xml->Name, "xml");
  EXPECT_EQ(xml->Kind, kXmlProcessingInstruction);
  ASSERT_NE(xml->FirstAttribute, nullptr);
  EXPECT_STREQ(xml->FirstAttribute->Name, "version");
  EXPECT_STREQ(xml->FirstAttribute->Text, "1.0");
  EXPECT_EQ(xml->FirstAttribute->Next, nullptr);
  // The declaration has no end tag, so what follows becomes its children and paths start with
  // "xml".
  EXPECT_EQ(xml->Next, nullptr);
  EXPECT_EQ(Shape(xml), "xml[Application[User[Name]]]");
  EXPECT_EQ(TextOf(doc.Path("xml.Application.User.Name")), "Joe");

  Doc bare("<?xml?><a/><b/>");
  EXPECT_EQ(Shape(bare.X->First), "xml[a b]");
  EXPECT_EQ(bare.X->First->FirstAttribute, nullptr);
  // Blanks before the closing "?" leave the name as it stands, for paths and for the writer.
  for (const char *text : {"<?xml ?><a><b>1</b></a>", "<?xml \t?? ?><a><b>1</b></a>"}) {
    Doc spaced(text);
    ASSERT_NE(spaced.X->First, nullptr) << text;
    EXPECT_EQ(spaced.X->First->NameLength, 3) << text;
    EXPECT_EQ(spaced.X->First->FirstAttribute, nullptr) << text;
    EXPECT_EQ(TextOf(spaced.Path("xml.a.b")), "1") << text;
    // Although a is a child of the declaration in the tree, the writer puts it at the left margin,
    // as if the instruction were not a level.
    EXPECT_EQ(Write(spaced.X), "<?xml?>\n<a>\n    <b>1</b>\n</a>\n") << text;
  }
}

TEST(XmlParse, AttributesSplitOnUnquotedBlanks) {
  // The blank inside the double quotes of x does not split the value, and blanks around the "=" of
  // v are skipped. Single quotes are ordinary characters and stay in the value of w. An empty pair
  // of quotes and a missing "=" both end as a null value.
  Doc doc("<e x=\"1 2\" y=3 z w='q' v = \"s\" u=\"\"/>");
  struct Case {
    const char *Name;
    const char *Value;  // null: no value
  } cases[] = {{"x", "1 2"}, {"y", "3"}, {"z", nullptr}, {"w", "'q'"}, {"v", "s"}, {"u", nullptr}};
  XMLNodeStruct *e = doc.X->First;
  for (int i = 0; i < 6; i++) {
    const char *name = nullptr;
    const char *value = nullptr;
    ASSERT_TRUE(Xml_GetAttributePair(doc.X, e, i, &name, &value)) << i;
    EXPECT_STREQ(name, cases[i].Name);
    EXPECT_STREQ(value, cases[i].Value) << cases[i].Name;
  }
  const char *name = nullptr;
  const char *value = nullptr;
  // Index 6 is one past the last attribute, and the false result is how a loop over the pairs
  // finds its end.
  EXPECT_FALSE(Xml_GetAttributePair(doc.X, e, 6, &name, &value));
  EXPECT_TRUE(Xml_GetAttributeValue(doc.X, e, "Y", &value));
  EXPECT_STREQ(value, "3");
  // Three bytes hold two characters and the NUL, so "1 2" is cut to "1 " and the call still
  // reports success. Only a missing attribute makes it return false.
  char buffer[3];
  EXPECT_TRUE(Xml_CopyAttributeValue(doc.X, e, "x", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "1 ");
  EXPECT_FALSE(Xml_CopyAttributeValue(doc.X, e, "missing", buffer, sizeof(buffer)));
}

TEST(XmlParse, TagFormsDecideTheShape) {
  struct Case {
    const char *Text;
    const char *Shape;
  } cases[] = {
      {"<r><a/><b/></r>", "r[a b]"},                 // '/' right after the name
      {"<r><a /><b/></r>", "r[a b]"},                // after a blank
      {"<r><a x=\"1\"/><b/></r>", "r[a b]"},         // after the attributes
      {"<r><a><b></r>", "r[a[b[r]]]"},               // never closed: the rest are children
      {"<r><A></a><b/></R>", "r[A b]"},              // closing tags ignore case
      {"</x><y/>", "x[y]"},                          // an unmatched closing tag opens an element
      {"<r><a x=\">\"/><b/></r>", "r[a[b r]]"},      // a '>' inside quotes ends the tag
      {"<r>1 > 0<b/></r>", "r[b]"},                  // a '>' in text is text
      {"<r><!-- <c/> --><b/><![CDATA[<d/>]]></r>", "r[b]"},
      {"<r><br><b/></r>", "r[b]"},                   // a line-break tag is no element
      {"<r><a <b/></r>", "r[b]"},                    // a tag broken by '<' is dropped
      {"<!DOCTYPE r><r/>", "DOCTYPE[r]"},
      {"< r ><b/></r >", "r[b]"},
  };
  // Two rows follow from one rule: an end tag that does not match the open element starts a new
  // element. With a and b left open, the closing r becomes a child of b. When a ">" in quotes ends
  // the tag of a early, its "/" closes nothing, so b and the closing r both land inside a.
  for (const Case &c : cases) {
    Doc doc(c.Text);
    EXPECT_EQ(Shape(doc.X->First), c.Shape) << c.Text;
  }
}

TEST(XmlParse, TextsAreRawAndTrimmedOnClosing) {
  // The byte 0xE9 alone is not valid UTF-8 and must pass through unchanged, since the reader does
  // no character conversion. The blanks around "Hello world" go, while comments and entities stay
  // in the text as written.
  Doc doc("<r><a>  Hello world  </a><b>caf\xE9</b><c>x<!-- note -->y &amp; z</c>"
          "<s:Envelope xmlns:s=\"u\"><s:Body>in</s:Body></s:Envelope></r>");
  EXPECT_EQ(TextOf(doc.Path("r.a")), "Hello world");
  EXPECT_EQ(TextOf(doc.Path("r.b")), "caf\xE9");
  EXPECT_EQ(TextOf(doc.Path("r.c")), "x<!-- note -->y &amp; z");
  // Paths match the name without its prefix, which is kept in a field of its own.
  XMLNodeStruct *body = doc.Path("r.Envelope.Body");
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(body->Prefix, "s");
  EXPECT_EQ(TextOf(body), "in");
  LogCapture log;
  // The decoder knows no comments: it keeps the "<" and logs it with the three characters after
  // it. Whoever wants clean text must take comments out first, as StripComments does below.
  EXPECT_EQ(Decode(doc.Path("r.c")->Text), "x<!-- note -->y & z");
  EXPECT_TRUE(log.Contains("Unknown escape character (<)[!--]\n"));
}

TEST(XmlParse, LoadingReplacesAppendsOrMerges) {
  TempFolder folder;
  std::string one = folder.File("one.xml");
  std::string two = folder.File("two.xml");
  std::ofstream(one) << "<?xml version=\"1.0\"?><Application><A>1</A></Application>";
  std::ofstream(two) << "<?xml version=\"1.0\"?><Application><B>2</B></Application>"
                        "<Application id=\"x\"><C/></Application>";
  LogCapture log;
  Doc doc;
  ASSERT_TRUE(Xml_LoadFile(doc.X, one.c_str()));
  // Without append or merge, a second load drops the first tree, so A is gone here.
  ASSERT_TRUE(Xml_LoadFile(doc.X, two.c_str()));
  EXPECT_EQ(Shape(doc.X->First), "xml[Application[B] Application[C]]");
  char name[320];
  Xml_GetFileName(doc.X, name, sizeof(name));
  EXPECT_EQ(name, two);
  EXPECT_TRUE(log.Contains("XML-overall ["));

  // With append, the new declaration goes beside the old one at the top level and nothing is
  // joined.
  Xml_SetAppend(doc.X, 1);
  ASSERT_TRUE(Xml_LoadFile(doc.X, one.c_str()));
  EXPECT_EQ(Shape(doc.X->First), "xml[Application[B] Application[C]] xml[Application[A]]");

  // Clearing removes the tree but not the append setting, so the second file is added to the first
  // and merge then joins the matching elements.
  Xml_Clear(doc.X);
  Xml_SetMerge(doc.X, 1);
  ASSERT_TRUE(Xml_LoadFile(doc.X, one.c_str()));
  ASSERT_TRUE(Xml_LoadFile(doc.X, two.c_str()));
  // Same name and attributes merge; another attribute value is another element.
  EXPECT_EQ(Shape(doc.X->First), "xml[Application[A B] Application[C]]");

  for (const std::string &unreadable : {folder.File("missing.xml"), folder.Path}) {
    // Without this the message from the round before would still be in the capture. The second
    // round passes a folder instead of a file, which has to fail in the same way.
    log.Clear();
    EXPECT_FALSE(Xml_LoadFile(doc.X, unreadable.c_str())) << unreadable;
    EXPECT_TRUE(log.Contains("Unable to open datafile [" + unreadable + "]")) << unreadable;
  }
}

TEST(XmlParse, MergeJoinsElementsOfTheSameNameAndAttributes) {
  const char *base = "<r><a x=\"abc\"><o/></a><e/><t>old</t></r>";
  struct Case {
    const char *Added;
    const char *Shape;
  } cases[] = {
      {"<r><a x=\"abc\"><n/></a></r>", "r[a[o n] e t]"},
      {"<R><A X=\"ABC\"><n/></A></R>", "r[a[o n] e t]"},  // names, attribute names and values ignore case
      {"<r><a x=\"abd\"><n/></a></r>", "r[a[o] e t a[n]]"},
      {"<r><a><n/></a></r>", "r[a[o] e t a[n]]"},                    // an attribute missing
      {"<r><a x=\"abc\" y=\"1\"><n/></a></r>", "r[a[o] e t a[n]]"},  // one too many
      {"<r><a x><n/></a></r>", "r[a[o] e t a[n]]"},                  // no value is no match for one
      {"<r><p:a x=\"abc\"><n/></p:a></r>", "r[a[o] e t a[n]]"},    // another prefix
      {"<r><e><k/></e></r>", "r[a[o] e[k] t]"},                      // children given to a childless match
      {"<r><b/><b><k/></b></r>", "r[a[o] e t b[k]]"},                // matched against what this merge added
      {"<r><t>new</t></r>", "r[a[o] e t]"},
  };
  for (const Case &c : cases) {
    // The base goes into an empty document first, and the second parse is merged into it. A match
    // needs the same name, prefix and full set of attributes; an element that fails on one of
    // these is appended after the existing siblings.
    Doc doc;
    Xml_SetAppend(doc.X, 1);
    Xml_SetMerge(doc.X, 1);
    Xml_ParseString(doc.X, base);
    Xml_ParseString(doc.X, c.Added);
    EXPECT_EQ(Shape(doc.X->First), c.Shape) << c.Added;
    EXPECT_EQ(TextOf(doc.Path("r.t")), "old") << c.Added;  // a match keeps its own text
    // In the first row the base has 6 nodes and the addition 4, attributes included. The added r,
    // a and x match and are freed while n moves over, which leaves 7. A merged node that was not
    // freed or not taken off the count would show here.
    EXPECT_EQ(CountNodes(doc.X->First), doc.X->NodeCount) << c.Added;  // merged nodes are freed
  }
}

TEST(XmlParse, LoadedTextsAreOverwrittenInPlaceWhenTheyFit) {
  TempFolder folder;
  std::string path = folder.File("v.xml");
  std::ofstream(path) << "<r><a>abcdef</a></r>";
  LogCapture log;
  Doc doc;
  ASSERT_TRUE(Xml_LoadFile(doc.X, path.c_str()));
  XMLNodeStruct *a = doc.Path("r.a");
  // Remembers where the loaded text lies: "xyz" fits into the room of "abcdef" and must stay at
  // this address, while the longer value has to move.
  char *where = a->Text;
  Xml_SetValue(doc.X, a, "xyz");
  EXPECT_EQ(a->Text, where);
  Xml_SetValue(doc.X, a, "a much longer value");
  EXPECT_NE(a->Text, where);
  EXPECT_EQ(TextOf(a), "a much longer value");
  char buffer[5];
  Xml_CopyValue(doc.X, a, buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "a mu");

  // A caller's string stays the caller's, also when another file is read into the document.
  char owned[] = "caller's text";
  Xml_SetValuePointer(doc.X, a, owned);
  // Append keeps the old tree, and with it the node a, alive through the next load; replacing the
  // tree would leave a pointing at freed memory.
  Xml_SetAppend(doc.X, 1);
  ASSERT_TRUE(Xml_LoadFile(doc.X, path.c_str()));
  // "new" is shorter than the caller's string and would fit into it, so an overwrite in place
  // would be seen in owned.
  Xml_SetValue(doc.X, a, "new");
  EXPECT_STREQ(owned, "caller's text");
  EXPECT_EQ(TextOf(a), "new");
}

// ---- decoding -------------------------------------------------------------------------------

TEST(XmlDecode, EntitiesBreaksAndSections) {
  struct Case {
    const char *Text;
    std::string Decoded;
  } cases[] = {
      {"a&amp;b&#65;&#9;c<br>d", std::string("a&bA\tc\nd")},
      {"&LT;&gt;&Quot;&apos;&nbsp;&copy;", std::string("<>\"' \xA9")},
      {"&#321;x", std::string("Ax")},  // modulo 256
      {"l1\r\nl2", "l1l2"},
      {"<![CDATA[a<b&amp;]]>c", "a<b&amp;c"},
      {"<![CDATA[open", "open"},
      {"<BR>", "\n"},
  };
  // 321 - 256 = 65, which is the letter A. Raw line breaks vanish while a br tag becomes a
  // newline. Inside a CDATA section the entity stays as written, and decoding resumes after its
  // end.
  for (const Case &c : cases) EXPECT_EQ(Decode(c.Text), c.Decoded) << c.Text;
}

TEST(XmlDecode, UnknownSequencesAreKeptAndLoggedWithoutReadingPastTheEnd) {
  struct Case {
    const char *Text;
    const char *Decoded;
    const char *Logged;
  } cases[] = {
      {"a&foo;b", "a&foo;b", "Unknown escape character (&)[foo]\n"},
      {"x&", "x&", "Unknown escape character (&)[   ]\n"},
      {"x&a", "x&a", "Unknown escape character (&)[a  ]\n"},
      {"1<2", "1<2", "Unknown escape character (<)[2  ]\n"},
      {"&#;", "&#;", "Unknown escape character (&)[#; ]\n"},
  };
  for (const Case &c : cases) {
    LogCapture log;
    EXPECT_EQ(Decode(c.Text), c.Decoded);
    // The whole log is compared, so exactly one message may appear. It shows up to three
    // characters after the sign and fills up with blanks where the text ends, so nothing past the
    // NUL is read.
    EXPECT_EQ(log.Text, c.Logged) << c.Text;
  }
}

TEST(XmlDecode, ReportsAFullBuffer) {
  char buffer[4];
  // The text fits exactly, yet the call returns 0: reaching size - 1 counts as full, so a caller
  // cannot tell an exact fit from a cut. Two characters in four bytes return 1.
  EXPECT_EQ(Xml_DecodeEntities("abc", buffer, 4), 0);  // output reached size - 1
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(Xml_DecodeEntities("ab", buffer, 4), 1);
  EXPECT_EQ(Xml_DecodeEntities("abcdef&amp;", buffer, 4), 0);
  EXPECT_STREQ(buffer, "abc");
  // One byte has room for the NUL alone; the buffer must still end up as a valid empty string.
  EXPECT_EQ(Xml_DecodeEntities("x", buffer, 1), 0);
  EXPECT_STREQ(buffer, "");
}

// ---- lookups and building -------------------------------------------------------------------

TEST(XmlFind, PathsLookAtTheMatchItsSiblingsAndOneLevelBelow) {
  Doc doc("<?xml version=\"1.0\"?><Application><User><Name>Joe</Name></User>"
          "<Scripts><Main/><Other/></Scripts><Empty></Empty></Application>");
  struct Case {
    const char *Path;
    const char *Found;  // name, or null for no match
  } cases[] = {
      {"xml.Application.User.Name", "Name"}, {"xml.application.user.name", "Name"},
      {"xml.Name", nullptr},                 {"xml.Application.Missing", nullptr},
      {"xml.Scripts", "Scripts"},            {"Application", "Application"},
  };
  for (const Case &c : cases) {
    // Starts from a bogus address so that a failed search is seen to reset the pointer to null. It
    // must never be followed before the search has written it.
    XMLNodeStruct *node = reinterpret_cast<XMLNodeStruct *>(1);
    // "xml.Scripts" leaves out Application and still matches, because Scripts lies one level below
    // the children of xml. "xml.Name" fails because Name is a further level down, below User.
    int found = Xml_FindPath(doc.X, c.Path, &node);
    EXPECT_EQ(found, c.Found != nullptr) << c.Path;
    if (c.Found != nullptr && node != nullptr) {
      EXPECT_STREQ(node->Name, c.Found) << c.Path;
    }
    if (c.Found == nullptr) {
      EXPECT_EQ(node, nullptr);
    }
  }
  XMLNodeStruct *node = nullptr;
  // Yields the first child of the matched node and not the node itself, ready for a walk along
  // Next. A match without children counts as failure and resets the pointer.
  ASSERT_TRUE(Xml_FindPathChildren(doc.X, "xml.Application.Scripts", &node));
  EXPECT_STREQ(node->Name, "Main");
  EXPECT_FALSE(Xml_FindPathChildren(doc.X, "xml.Application.Empty", &node));
  EXPECT_EQ(node, nullptr);

  Doc siblings("<a><b/></a><c/>");
  // c stands beside a and not below it, yet the path finds it: the search for the next part covers
  // the match itself and its siblings. For the same reason "a.a" ends at the first node again.
  EXPECT_STREQ(siblings.Path("a.c")->Name, "c");
  EXPECT_EQ(siblings.Path("a.a"), siblings.X->First);
}

TEST(XmlFind, SiblingsAndChildrenWithinTheBound) {
  Doc doc("<List><Item>1</Item><Item>2</Item><Item>3</Item><Deep><Item>4</Item></Deep></List>");
  XMLNodeStruct *first = nullptr;
  ASSERT_TRUE(Xml_FindChild(doc.X, doc.X->First, "item", 0, &first));
  EXPECT_EQ(TextOf(first), "1");
  XMLNodeStruct *second = nullptr;
  // The 0 is the depth bound and the 1 skips the start node. Without the skip the search would
  // return the first Item again, and a loop over equal names would never advance.
  ASSERT_TRUE(Xml_FindSibling(doc.X, "Item", 0, 1, first, &second));
  EXPECT_EQ(TextOf(second), "2");
  XMLNodeStruct *third = second->Next;
  XMLNodeStruct *none = third;
  EXPECT_FALSE(Xml_FindSibling(doc.X, "Item", 0, 1, third, &none));
  EXPECT_EQ(none, nullptr);
  // Bound 1 reaches the child of Deep only when nothing shallower matches.
  XMLNodeStruct *deep = nullptr;
  // The start is Deep itself: bound 0 compares just this level, and bound 1 also looks at its
  // children.
  EXPECT_FALSE(Xml_FindSibling(doc.X, "Item", 0, 0, third->Next, &deep));
  ASSERT_TRUE(Xml_FindSibling(doc.X, "Item", 1, 0, third->Next, &deep));
  EXPECT_EQ(TextOf(deep), "4");
  Doc empty;
  // A null start means the first top-level node, so an empty document has nothing to search and
  // has to return false.
  EXPECT_FALSE(Xml_FindSibling(empty.X, "Item", 5, 0, nullptr, &deep));
}

TEST(XmlBuild, AttributesAreUniqueWithoutRegardToCase) {
  Doc doc;
  XMLNodeStruct *node = nullptr;
  Xml_AddChild(doc.X, nullptr, nullptr, &node, "Item");
  EXPECT_TRUE(Xml_AddAttribute(doc.X, node, "Name", "a"));
  // Lookups ignore case, so a second spelling of the same name could not be reached and is
  // refused.
  EXPECT_FALSE(Xml_AddAttribute(doc.X, node, "NAME", "b"));
  EXPECT_TRUE(Xml_AddAttribute(doc.X, node, "Empty", ""));
  // Preset to show that the call writes the pointer: the attribute is found, but its empty value
  // is stored as null. Callers must check the value as well as the result.
  const char *value = "x";
  EXPECT_TRUE(Xml_GetAttributeValue(doc.X, node, "empty", &value));
  EXPECT_EQ(value, nullptr);
}

TEST(XmlBuild, ChildrenGoAfterTheSiblingOrAtTheEnd) {
  Doc doc;
  XMLNodeStruct *xml = nullptr;
  XMLNodeStruct *a = nullptr;
  XMLNodeStruct *b = nullptr;
  XMLNodeStruct *c = nullptr;
  XMLNodeStruct *d = nullptr;
  Xml_AddChild(doc.X, nullptr, nullptr, &xml, "xml");
  Xml_AddChild(doc.X, nullptr, nullptr, &a, "a");  // into the first top-level node
  Xml_AddChild(doc.X, xml, nullptr, &c, "c");
  // The sibling decides both parent and position: b lands in xml right after a and before c,
  // although c was added earlier and no parent is given.
  Xml_AddChild(doc.X, nullptr, a, &b, "b");
  Xml_AddChild(doc.X, b, nullptr, &d, "d");
  EXPECT_EQ(Shape(doc.X->First), "xml[a b[d] c]");
  EXPECT_EQ(doc.X->NodeCount, 5);
  Xml_RemoveNode(doc.X, b);
  EXPECT_EQ(Shape(doc.X->First), "xml[a c]");
  // Removing b takes its child d along, so the count falls from 5 to 3.
  EXPECT_EQ(doc.X->NodeCount, 3);
  XMLNodeStruct *next = a;
  EXPECT_TRUE(Xml_GetNext(doc.X, a, &next));
  EXPECT_EQ(next, c);
  EXPECT_FALSE(Xml_GetNext(doc.X, c, &next));
  EXPECT_EQ(next, nullptr);
  // The two getters differ on failure: Xml_GetNext sets its output to null, while
  // Xml_GetFirstChild leaves it as it was. A loop must test the result and not the pointer.
  XMLNodeStruct *child = xml;
  EXPECT_FALSE(Xml_GetFirstChild(doc.X, a, &child));
  EXPECT_EQ(child, xml);
}

// ---- the writer -----------------------------------------------------------------------------

TEST(XmlWrite, LayoutOfDeclarationsElementsAndIndent) {
  Doc doc;
  XMLNodeStruct *xml = doc.Declaration();
  XMLNodeStruct *manager = nullptr;
  XMLNodeStruct *objects = nullptr;
  Xml_AddChild(doc.X, xml, nullptr, &manager, "Manager");
  Xml_AddChild(doc.X, manager, nullptr, &objects, "Objects");
  EXPECT_EQ(Write(doc.X), "<?xml version=\"1.0\"?>\n<Manager>\n    <Objects />\n</Manager>\n");
  Xml_SetSelfClosing(doc.X, 0);
  EXPECT_EQ(Write(doc.X), "<?xml version=\"1.0\"?>\n<Manager>\n    <Objects></Objects>\n</Manager>\n");
  // Widths above 70 are lowered to 70, and IndentText holds exactly that many blanks.
  Xml_SetIndent(doc.X, 100);
  EXPECT_EQ(doc.X->IndentWidth, 70);
  EXPECT_EQ(std::string(doc.X->IndentText), std::string(70, ' '));
  // A width of 0 removes the blanks but keeps the line breaks.
  Xml_SetIndent(doc.X, 0);
  EXPECT_EQ(Write(doc.X), "<?xml version=\"1.0\"?>\n<Manager>\n<Objects></Objects>\n</Manager>\n");

  // The "%d" has to come out as written, which would fail if a text were ever used as a format
  // string.
  Doc soap("<s:Envelope><s:Body><u:Reply>100%d</u:Reply></s:Body></s:Envelope>");
  EXPECT_EQ(Write(soap.X),
            "<s:Envelope>\n    <s:Body>\n        <u:Reply>100%d</u:Reply>\n    </s:Body>\n</s:Envelope>\n");
}

TEST(XmlWrite, EscapesTextsAndValues) {
  Doc doc;
  XMLNodeStruct *file = nullptr;
  Xml_AddChild(doc.X, nullptr, nullptr, &file, "File");
  Xml_AddAttribute(doc.X, file, "name", "say \"a<b\" & go");
  // A value set by a caller is plain text even when it looks like an entity, so "&amp;" becomes
  // "&amp;amp;" and decoding gives back what was set.
  Xml_SetValue(doc.X, file, "x > y & z; &amp;");
  EXPECT_EQ(Write(doc.X),
            "<File name=\"say &quot;a&lt;b&quot; &amp; go\">x &gt; y &amp; z; &amp;amp;</File>\n");
}

TEST(XmlWrite, FailsWhenTheBufferIsTooSmall) {
  Doc doc("<Application><User><Name>Joe</Name></User></Application>");
  char buffer[30];
  int length = -1;
  LogCapture log;
  // The markup alone is longer than 30 bytes. The writer has to stop and log, not hand over a cut
  // document as if it were whole.
  EXPECT_FALSE(Xml_WriteToBuffer(doc.X, buffer, sizeof(buffer), &length));
  EXPECT_TRUE(log.Contains("Buffer boundary hit "));
  Doc empty;
  // An empty document is no failure: it succeeds with length 0, which resets the -1 from above.
  EXPECT_TRUE(Xml_WriteToBuffer(empty.X, buffer, sizeof(buffer), &length));
  EXPECT_EQ(length, 0);
}

TEST(XmlWrite, SaveRoundTripsValuesWithMarkupCharacters) {
  TempFolder folder;
  std::string path = folder.File("resume.kick");
  // Each name breaks a different mistake: bare markup signs, text that already looks escaped,
  // quotes that would end an attribute, and format directives.
  const char *names[] = {"a<b>.txt", "R&amp;D &lt;1&gt;.iso", "quote\"d & 'single'", "100%d %s"};
  {
    Doc doc;
    XMLNodeStruct *xml = doc.Declaration();
    XMLNodeStruct *list = nullptr;
    Xml_AddChild(doc.X, xml, nullptr, &list, "Files");
    // Many attributes on one element: the estimate must still hold the text.
    for (int i = 0; i < 30; i++) {
      Xml_AddAttribute(doc.X, list, ("a" + std::to_string(i)).c_str(), "v");
    }
    for (const char *name : names) {
      XMLNodeStruct *entry = nullptr;
      Xml_AddChild(doc.X, list, nullptr, &entry, "File");
      Xml_AddAttribute(doc.X, entry, "Name", name);
      Xml_SetValue(doc.X, entry, name);
    }
    // The block ends after the save, so the tree read back below can come from the file alone.
    ASSERT_TRUE(Xml_SaveFile(doc.X, path.c_str()));
  }
  LogCapture log;
  Doc back;
  ASSERT_TRUE(Xml_LoadFile(back.X, path.c_str()));
  XMLNodeStruct *entry = nullptr;
  ASSERT_TRUE(Xml_FindPathChildren(back.X, "xml.Files", &entry));
  for (const char *name : names) {
    ASSERT_NE(entry, nullptr);
    // The reader keeps entities as they are, so the comparison needs Decode. One round of decoding
    // must give back the name, even for the one that looks escaped from the start.
    EXPECT_EQ(Decode(entry->Text), name);
    const char *value = nullptr;
    ASSERT_TRUE(Xml_GetAttributeValue(back.X, entry, "name", &value));
    EXPECT_EQ(Decode(value), name);
    entry = entry->Next;
  }
  // The decoder logs entities it does not know, so silence shows that the writer used ones the
  // decoder understands.
  EXPECT_FALSE(log.Contains("Unknown escape"));
  // libxml2 reads the saved file as well-formed.
  int status = -1;
  RunCommand("xmllint --noout '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
}

TEST(XmlWrite, FailedSaveLeavesTheOldFile) {
  TempFolder folder;
  std::string path = folder.File("state.xml");
  std::ofstream(path) << "<old/>";
  // A folder where the temporary file would go makes the save fail before the target is touched.
  ASSERT_EQ(RunCommand("mkdir '" + path + ".tmp'"), "");
  Doc doc("<new/>");
  // Limits the tries at an open that cannot succeed while the folder is in the way.
  File_SetRetries(doc.X->File, 1);
  LogCapture log;
  EXPECT_FALSE(Xml_SaveFile(doc.X, path.c_str()));
  EXPECT_EQ(ReadFileText(path), "<old/>");
  char name[320];
  Xml_GetFileName(doc.X, name, sizeof(name));
  EXPECT_STREQ(name, "");  // a path that could not be opened is not recorded
  // With the obstacle gone the same document saves, so the failed attempt has not spoiled its tree
  // or its file handle.
  RunCommand("rmdir '" + path + ".tmp'");
  EXPECT_TRUE(Xml_SaveFile(doc.X, path.c_str()));
  Xml_GetFileName(doc.X, name, sizeof(name));
  EXPECT_EQ(name, path);
  EXPECT_EQ(ReadFileText(path).find("<new />"), 0u);
  // The text goes to the temporary name first and then takes the place of the target; after a good
  // save nothing is left to read under the temporary name.
  EXPECT_EQ(ReadFileText(path + ".tmp"), "");
}

TEST(XmlWrite, ListingNamesEveryNode) {
  Doc doc("<?xml version=\"1.0\"?><a x=\"1\" y><b>t</b></a>");
  LogCapture log;
  Xml_List(doc.X);
  EXPECT_TRUE(log.Contains("() xml (2): [A:N(version) B(1.0)] [  0]"));
  // An attribute without a value lists its name alone: N(y) has no B part, while x has both.
  EXPECT_TRUE(log.Contains("() a (1): [A:N(x) B(1) N(y)] [  0] \"\"\n"));
  EXPECT_TRUE(log.Contains("() b (1): [A:] [  0] \"t\"\n"));
}

// ---- hostile input --------------------------------------------------------------------------

TEST(XmlHostile, NeitherDeepNestingNorEndlessTagsBreakTheReader) {
  auto repeat = [](const std::string &part, int count) {
    std::string out;
    // Reserving the full length first avoids repeated copying while up to two million characters
    // are added piece by piece.
    out.reserve(part.size() * static_cast<size_t>(count));
    for (int i = 0; i < count; i++) out += part;
    return out;
  };
  struct Case {
    const char *What;
    std::string Text;
  } cases[] = {
      {"unclosed tags", repeat("<a>", 100000)},
      {"instructions", repeat("<?p?>", 100000)},
      {"declarations", repeat("<!d>", 100000)},
      {"closing tags", repeat("</a>", 100000)},
      {"mixed names", repeat("<a><b></a>", 50000)},
      {"endless attributes", "<a " + repeat("x=\"1\" ", 300000)},
      {"closed attributes", "<a " + repeat("k=v ", 300000) + ">"},
      {"open quotes", repeat("<a x=\"", 100000)},
      {"less-than signs", std::string(2000000, '<')},
      {"open comment", "<r><!--" + std::string(2000000, '-')},
      {"open section", "<r><![CDATA[" + std::string(2000000, ']')},
      {"long line", std::string(4000000, 'x')},
      {"blank tags", repeat("< >", 100000)},
  };
  LogCapture log;
  for (const Case &c : cases) {
    Doc doc;
    // Any text gives a tree, so the result is 1 for all of these; faults are reported through
    // Xml_GetParseFault instead.
    EXPECT_EQ(Xml_ParseString(doc.X, c.Text.c_str()), 1) << c.What;
    // An element at the bound is still kept and only its content is dropped, which is why the
    // deepest allowed level is one more than kXmlMaxDepth.
    EXPECT_LE(MaxDepth(doc.X), kXmlMaxDepth + 1) << c.What;
    std::string written = Write(doc.X);
    EXPECT_NE(written, "<failed>") << c.What;
    Doc again(written);  // what we write we read again
    XMLNodeStruct *found = nullptr;
    // A null start with a huge bound makes the search go through the whole tree, since no element
    // is called zz.
    Xml_FindSibling(doc.X, "zz", 1000000, 0, nullptr, &found);
    EXPECT_EQ(found, nullptr);
  }
}

TEST(XmlHostile, ContentBelowTheDepthBoundIsLeftOut) {
  std::string text;
  for (int i = 0; i < 300; i++) text += "<n" + std::to_string(i) + ">" + (i == 100 ? "\n" : "");
  text += "<deep/>";
  for (int i = 299; i >= 0; i--) text += "</n" + std::to_string(i) + ">";
  text += "<after/>";
  LogCapture log;
  Doc doc(text);
  // Said where it happens; the text is well-formed all the same.
  EXPECT_TRUE(log.Contains("XML nested deeper than 256 levels at line 2: the content of <n256> is left out\n")) << log.Text;
  int line = 0;
  const char *reason = nullptr;
  // Leaving content out is not a fault of the text, so the parse fault stays clear and a caller
  // who needs to know of the loss has the log.
  EXPECT_EQ(Xml_GetParseFault(doc.X, &line, &reason), 0);
  EXPECT_EQ(MaxDepth(doc.X), kXmlMaxDepth + 1);
  XMLNodeStruct *found = nullptr;
  EXPECT_FALSE(Xml_FindSibling(doc.X, "deep", 1000, 0, nullptr, &found));
  // Parsing goes on after the skipped part at the level it left.
  EXPECT_TRUE(Xml_FindSibling(doc.X, "after", 300, 0, nullptr, &found));
  // A null Parent shows that the end tags of the skipped elements were matched as well. Had they
  // been ignored, "after" would hang somewhere inside the n elements.
  EXPECT_EQ(found->Parent, nullptr);
}

// The reader still makes a tree of any text, but it says where a text is not well-formed: the
// first fault, its line (counted through the blanks a cut overwrites) and why.
TEST(XmlParse, FaultsAreReportedWithTheirLine) {
  struct Case {
    std::string Text;
    int Line;  // 0: well-formed
    const char *Reason;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<a>\n<b x=\"1\"/><!-- c -->\n<BR></a>\n", 0, ""},
      {"<!DOCTYPE a>\n<a><![CDATA[<x>]]></a>", 0, ""},
      {"<a>\n<b>text</b>\n<c att", 3, "unterminated tag <c>"},
      {"<a>\n<b>\n</b", 3, "malformed end tag"},
      {"<a>\n<b <c/>\n</a>", 2, "unterminated tag <b>"},
      {"<a>\n<b>\n</a>\n", 3, "end tag </a> does not close <b>"},
      {"<a/>\n</x>", 2, "end tag </x> without a start tag"},
      {"<?xml?>\n</x>", 2, "end tag </x> without a start tag"},
      {"<a>\n  <b>\n</b>", 1, "<a> is not closed"},
      {"<a>\n<!-- no end\n</a>", 2, "unterminated comment"},
      {"<a>\n\n<![CDATA[ no end</a>", 3, "unterminated CDATA section"},
      {"<a></a>\n<", 2, "malformed tag"},
      {"<a>\n<>x</>\n</a>", 2, "malformed tag"},  // a tag without a name
      {"<a>\n</ a>", 2, "malformed end tag"},
      // Never closed, they would take the enclosing element's end tag as their content.
      {"<?xml?>\n<a>\n<?pi x?>\n</a>", 3, "<?pi> inside <a> takes the rest of the document as its content"},
      {"<a>\n<!ENTITY e>\n</a>", 2, "<!ENTITY> inside <a> takes the rest of the document as its content"},
      {"<a>  \n\n<b>\r\n\r\n\n </c>", 6, "end tag </c> does not close <b>"},
      {"<a>\n</b>\n<c>", 2, "end tag </b> does not close <a>"},  // the first fault counts
  };
  for (const Case &c : cases) {
    Doc doc(c.Text);
    int line = -1;
    const char *reason = nullptr;
    EXPECT_EQ(Xml_GetParseFault(doc.X, &line, &reason), c.Line != 0 ? 1 : 0) << c.Text;
    EXPECT_EQ(line, c.Line) << c.Text;
    EXPECT_STREQ(reason, c.Reason) << c.Text;
  }
  // Each parse starts clean.
  Doc doc("<a>");
  // The first text leaves a fault behind, and the second parse on the same document must clear it.
  Xml_ParseString(doc.X, "<a/>");
  int line = 0;
  const char *reason = nullptr;
  EXPECT_EQ(Xml_GetParseFault(doc.X, &line, &reason), 0);
}

TEST(XmlHostile, DeepBuiltTreesAreWalkedWithoutRecursion) {
  Doc doc;
  XMLNodeStruct *node = nullptr;
  Xml_AddChild(doc.X, nullptr, nullptr, &node, "root");
  XMLNodeStruct *root = node;
  // Xml_AddChild has no depth bound, unlike the reader, so the tree becomes 100001 levels deep. A
  // function that called itself once per level would risk running out of stack.
  for (int i = 0; i < 100000; i++) {
    XMLNodeStruct *child = nullptr;
    Xml_AddChild(doc.X, node, nullptr, &child, "n");
    node = child;
  }
  Xml_SetValue(doc.X, node, "leaf");
  // With four blanks per level, 100000 levels with two lines each would need about 40 GB of
  // indent.
  Xml_SetIndent(doc.X, 0);
  std::string written = Write(doc.X);
  ASSERT_NE(written, "<failed>");
  EXPECT_NE(written.find("<n>leaf</n>"), std::string::npos);
  XMLNodeStruct *found = nullptr;
  EXPECT_TRUE(Xml_FindSibling(doc.X, "n", 200000, 0, nullptr, &found));
  LogCapture log;
  Xml_List(doc.X);
  // Removing the root takes the whole chain with it, and First must go back to null and not keep
  // pointing at the freed node.
  Xml_RemoveNode(doc.X, root);
  EXPECT_EQ(doc.X->NodeCount, 0);
  EXPECT_EQ(doc.X->First, nullptr);

  // Two equal chains merge level by level into one.
  XMLNodeStruct *chains[2] = {nullptr, nullptr};
  // The loop variable is a reference, so each new top is stored in the array. In the first round
  // chains[0] is still null and the root starts the document; in the second it is the sibling the
  // new root is placed after.
  for (XMLNodeStruct *&top : chains) {
    Xml_AddChild(doc.X, nullptr, chains[0], &top, "root");  // the second one beside the first
    node = top;
    for (int i = 0; i < 100000; i++) {
      XMLNodeStruct *child = nullptr;
      Xml_AddChild(doc.X, node, nullptr, &child, "n");
      node = child;
    }
  }
  EXPECT_EQ(doc.X->NodeCount, 200002);
  // The second chain must be unlinked before the merge, or it would be both the list that is added
  // and a part of the list it is added to.
  chains[0]->Next = nullptr;
  Xml_Merge(doc.X, chains[0], chains[1]);
  // Each of the 100001 added nodes finds its equal and is freed, which halves 200002. Nothing of
  // chains[1] may be used after this.
  EXPECT_EQ(doc.X->NodeCount, 100001);
  EXPECT_EQ(MaxDepth(doc.X), 100001);
}

// ---- corpus compared with libxml2 -----------------------------------------------------------

namespace {

// Canonical dump: one line per element ("E depth name"), its attributes sorted ("A name=value")
// and its text before the first child ("T text"), decoded and trimmed. Instructions and
// declarations are transparent.
const char kReferenceDump[] = R"PY(
import sys, xml.parsers.expat
out = []
stack = []
def flush(top):
    if not top['done']:
        top['done'] = True
        text = ''.join(top['text']).replace('\r', '').replace('\n', '').strip(' \t')
        if text:
            out.append('T ' + text)
def start(name, attrs):
    if stack:
        flush(stack[-1])
    out.append('E %d %s' % (len(stack), name))
    pairs = sorted(zip(attrs[0::2], attrs[1::2]))
    for k, v in pairs:
        out.append('A %s=%s' % (k, v))
    stack.append({'text': [], 'done': False})
def end(name):
    flush(stack.pop())
def data(text):
    if stack and not stack[-1]['done']:
        stack[-1]['text'].append(text)
p = xml.parsers.expat.ParserCreate()
p.ordered_attributes = True
p.StartElementHandler = start
p.EndElementHandler = end
p.CharacterDataHandler = data
p.Parse(sys.stdin.buffer.read(), True)
sys.stdout.write('\n'.join(out) + '\n')
)PY";

std::string StripComments(std::string text) {
  for (size_t at; (at = text.find("<!--")) != std::string::npos;) {
    size_t end = text.find("-->", at);
    // An unterminated comment takes the rest of the text. It needs its own case because npos + 3
    // would wrap around to a small number.
    text.erase(at, end == std::string::npos ? std::string::npos : end + 3 - at);
  }
  return text;
}

// Strips blanks and tabs, as the Python script does. Line breaks need no care, since Decode has
// dropped them by then.
std::string Trim(const std::string &text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

void DumpOurs(const XMLNodeStruct *node, int depth, std::string *out) {
  for (; node != nullptr; node = node->Next) {
    if (node->Kind != kXmlElement) {
      // Instructions and declarations print nothing and pass their depth on unchanged, so the root
      // element below an xml declaration gets depth 0 as it does in the script.
      DumpOurs(node->FirstChild, depth, out);
      continue;
    }
    *out += "E " + std::to_string(depth) + " ";
    if (node->Prefix != nullptr) *out += std::string(node->Prefix) + ":";
    *out += std::string(node->Name) + "\n";
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const XMLNodeStruct *a = node->FirstAttribute; a != nullptr; a = a->Next) {
      attributes.emplace_back(a->Name, a->Text != nullptr ? Decode(a->Text) : "");
    }
    // Attribute order carries no meaning in XML, so both dumps sort by name to be comparable.
    std::sort(attributes.begin(), attributes.end());
    for (const auto &[name, value] : attributes) *out += "A " + name + "=" + value + "\n";
    // Comments have to go before decoding, which would keep and log them. The size is raised
    // because the long text of the corpus decodes to about 200000 characters, far over the default
    // of 4096.
    std::string text = node->Text != nullptr ? Trim(Decode(StripComments(node->Text).c_str(), 1 << 20)) : "";
    if (!text.empty()) *out += "T " + text + "\n";
    DumpOurs(node->FirstChild, depth + 1, out);
  }
}

// Replaces each raw text by its decoded value. Texts left as read are written back untouched, so
// without this step the save would not put the writer's escaping to work.
void DecodeTexts(XMLStruct *document, XMLNodeStruct *node) {
  for (; node != nullptr; node = node->Next) {
    if (node->Text != nullptr) Xml_SetValue(document, node, Decode(StripComments(node->Text).c_str(), 1 << 20).c_str());
    for (XMLNodeStruct *a = node->FirstAttribute; a != nullptr; a = a->Next) {
      if (a->Text != nullptr) Xml_SetValue(document, a, Decode(a->Text).c_str());
    }
    DecodeTexts(document, node->FirstChild);
  }
}

// Each literal starts directly with the declaration, because XML allows nothing before it, not
// even a line break.
const char *kCorpus[] = {
    // A UPnP gateway's device description.
    R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <URLBase>http://192.168.1.1:5431/</URLBase>
  <device>
    <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
    <friendlyName>Home Router &amp; Gateway</friendlyName>
    <manufacturer>Example &lt;Networks&gt;</manufacturer>
    <serviceList>
      <service>
        <serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
        <serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId>
        <SCPDURL>/l3f.xml</SCPDURL>
      </service>
    </serviceList>
    <deviceList>
      <device>
        <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
        <UDN>uuid:75802409-bccb-40e7-8e6c-fa095ecce13e</UDN>
        <serviceList>
          <service>
            <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
            <controlURL>/upnp/control/WANIPConn1?a=1&amp;b=2</controlURL>
            <eventSubURL/>
          </service>
        </serviceList>
      </device>
    </deviceList>
    <presentationURL>http://192.168.1.1/</presentationURL>
  </device>
</root>
)",
    // A SOAP answer with prefixes.
    R"(<?xml version="1.0" encoding="utf-8"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">
<s:Body><u:GetExternalIPAddressResponse xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">
<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>
</u:GetExternalIPAddressResponse></s:Body></s:Envelope>)",
    // A skin document with scripts, languages and comments between elements.
    R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<!-- main skin -->
<Application>
  <Option><UniqueName>KorvaneOrvo</UniqueName><AllowKickStart>TRUE</AllowKickStart></Option>
  <User><AutoStart>TRUE</AutoStart><PromptOnExit>FALSE</PromptOnExit></User>
  <Scripts>
    <Script Name="Application.Main">
      <!-- show the dialog -->
      <DialogShow Name="Main" Modal="TRUE"/>
      <If Condition="{State} == &quot;Completed&quot;"><ShellExecute File="{OutputPath}{OutputFilename}"/></If>
    </Script>
  </Scripts>
  <Languages>
    <English><MessageExit>Are you sure you want to exit?</MessageExit></English>
    <Deutsch><MessageExit>Wirklich beenden?</MessageExit></Deutsch>
  </Languages>
  <Dialog Name="Main" Width="400" Height="300">
    <Text Name="Status" X="10" Y="10"><Value><![CDATA[Ready <now>]]></Value></Text>
    <Button Name="Close" X="300" Y="260" Image="close.bmp"></Button>
  </Dialog>
</Application>
)",
    // A resume file.
    R"(<?xml version="1.0"?>
<KickStart>
    <Version>3</Version>
    <InfoHash>0123456789ABCDEF0123456789ABCDEF01234567</InfoHash>
    <OutputPath>/home/user/Downloads/</OutputPath>
    <Files Count="2">
        <File Size="1048576" Time="12345">big &amp; small.iso</File>
        <File Size="10" Time="12346">read&#32;me.txt</File>
    </Files>
    <BitField>FFFFFFFFFFFFFFFF00</BitField>
</KickStart>
)",
};

// Well-formed but extreme documents: deep nesting within the bound, many attributes, a long
// text full of references.
std::vector<std::string> ExtremeCorpus() {
  std::string deep = "<?xml version=\"1.0\"?>";
  // 200 levels stay below the reader's bound of 256, so nothing is left out and the trees can be
  // equal.
  for (int i = 0; i < 200; i++) deep += "<level" + std::to_string(i) + " n=\"" + std::to_string(i) + "\">";
  deep += "bottom";
  for (int i = 199; i >= 0; i--) deep += "</level" + std::to_string(i) + ">";
  std::string wide = "<wide";
  for (int i = 0; i < 2000; i++) wide += " a" + std::to_string(i) + "=\"v&amp;" + std::to_string(i) + "\"";
  wide += "><child/></wide>";
  std::string text = "<long>";
  // Each piece has 27 characters with four references and decodes to 10, so the source is 540000
  // characters long.
  for (int i = 0; i < 20000; i++) text += "x&lt;y &#65; &quot;z&quot; ";
  text += "</long>";
  return {deep, wide, text};
}

}  // namespace

TEST(XmlCorpus, TreesMatchLibxml2) {
  TempFolder folder;
  std::string script = folder.File("dump.py");
  // The stream is a temporary and closes here, so the script is complete on disk before Python
  // runs it.
  std::ofstream(script) << kReferenceDump;
  int index = 0;
  std::vector<std::string> corpus(std::begin(kCorpus), std::end(kCorpus));
  for (const std::string &extreme : ExtremeCorpus()) corpus.push_back(extreme);
  for (const std::string &text : corpus) {
    std::string path = folder.File("doc" + std::to_string(index++) + ".xml");
    std::ofstream(path) << text;
    int status = -1;
    // xmllint first brings the file into canonical form, with entities and CDATA sections resolved
    // into plain text; the script then prints it in the line format of DumpOurs.
    std::string reference =
        RunCommand("xmllint --c14n '" + path + "' | /usr/bin/python3 '" + script + "'", &status);
    ASSERT_EQ(status, 0) << "xmllint or python3 failed on " << path;
    ASSERT_FALSE(reference.empty());
    LogCapture log;
    Doc doc;
    ASSERT_TRUE(Xml_LoadFile(doc.X, path.c_str()));
    std::string ours;
    // Has to come before DecodeTexts: the dump decodes by itself, and decoding twice would change
    // texts in which an escaped entity was meant literally.
    DumpOurs(doc.X->First, 0, &ours);
    EXPECT_EQ(ours, reference) << path;
    // With its texts decoded into values, written and read again, the tree is the same.
    DecodeTexts(doc.X, doc.X->First);
    std::string saved = folder.File("saved.xml");
    ASSERT_TRUE(Xml_SaveFile(doc.X, saved.c_str()));
    Doc back;
    ASSERT_TRUE(Xml_LoadFile(back.X, saved.c_str()));
    std::string reread;
    DumpOurs(back.X->First, 0, &reread);
    // Compared with the first dump and not with the source, since layout and the form of the
    // escapes may change as long as the tree does not.
    EXPECT_EQ(reread, ours) << saved;
  }
}

// ---- programming errors ---------------------------------------------------------------------

TEST(XmlDeath, HandlesAreChecked) {
  EXPECT_FATAL_REPORT(Xml_Clear(nullptr), "Pointer is NULL");
  EXPECT_FATAL_REPORT(
      {
        struct {
          // Mimics the start of a document structure: the check reads the first field as a pointer
          // to the name of the owning source file, and a different name there must stop the
          // program.
          const char *ClassCheck = "other.c";
        } other;
        Xml_Clear(reinterpret_cast<XMLStruct *>(&other));
      }, "Struct mismatch pointer \\(0x[0-9A-F]+:other\\.c != xml\\.c\\)");
  EXPECT_FATAL_REPORT(
      {
        Doc doc;
        Xml_GetName(doc.X, nullptr, nullptr);
      }, "Pointer is NULL");
}

// A document read from markup and saved again keeps its entities as they were: the texts that
// were read are still escaped, so they are not escaped a second time.
TEST(XmlWrite, ReadTextsAreWrittenBackWithoutEscapingThemTwice) {
  TempFolder folder;
  std::string path = folder.File("resume.xml");
  XMLStruct *document = nullptr;
  Xml_Create(&document);
  ASSERT_EQ(Xml_ParseString(document, "<Resume name=\"a &amp; b\"><Path>x &lt; y &amp; z</Path></Resume>"), 1);
  XMLNodeStruct *node = nullptr;
  ASSERT_EQ(Xml_FindPath(document, "Resume.Path", &node), 1);
  ASSERT_EQ(Xml_SaveFile(document, path.c_str()), 1);
  std::string saved = ReadFileText(path);
  EXPECT_NE(saved.find("x &lt; y &amp; z"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"a &amp; b\""), std::string::npos) << saved;
  // An ampersand escaped a second time would read "&amp;amp;", in the text or in the attribute.
  EXPECT_EQ(saved.find("&amp;amp;"), std::string::npos) << saved;
  // The new value is plain text, unlike the one that was read, so from now on the writer escapes
  // this node's text. The mark belongs to the node and changes with each set.
  Xml_SetValue(document, node, "new & <set>");
  ASSERT_EQ(Xml_SaveFile(document, path.c_str()), 1);
  saved = ReadFileText(path);
  EXPECT_NE(saved.find("new &amp; &lt;set&gt;"), std::string::npos) << saved;
  Xml_Destroy(&document);
}

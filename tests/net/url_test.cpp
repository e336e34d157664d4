// Link resolution against a document URL, and the path normaliser.
#include <gtest/gtest.h>

#include <string>

#include "net/url.h"
#include "runtime/str.h"

// Checks link resolution in two steps, then the path normaliser by itself. Setting a base fills
// the resolver's Base, Host and BaseFile, and a later resolve call builds its answer from them, so
// the base has to be set first. The tables pair each input with the expected return value and
// text.
TEST(Url, ResolvesLinksAgainstTheDocument) {
  UrlStruct *resolver = nullptr;
  ASSERT_EQ(Url_Create(&resolver), 1);
  const std::string H = "127.0.0.1:5431";
  // Base keeps the text through the last slash of the path and BaseFile the name after it; the
  // query "?x" lands in neither.
  Url_SetBase(resolver, ("http://" + H + "/desc/root.xml?x").c_str());
  EXPECT_EQ(std::string(resolver->Base), "http://" + H + "/desc/");
  EXPECT_EQ(std::string(resolver->Host), H);
  EXPECT_STREQ(resolver->BaseFile, "root.xml");
  struct Case {
    std::string Link;
    int Result;
    std::string Expected;
  };
  // Surplus ".." steps stop at the root: "../../../ctl" climbs from /desc/ past the top and still
  // gives /ctl. "?a=1" and "#top" are the rows that need BaseFile, since they name no file
  // themselves.
  const Case cases[] = {
      {"/ctl/WANIP", 1, "http://" + H + "/ctl/WANIP"},
      {"ctl/WANIP", 1, "http://" + H + "/desc/ctl/WANIP"},
      {"../ctl", 1, "http://" + H + "/ctl"},
      {"../../../ctl", 1, "http://" + H + "/ctl"},
      {H + "/ctl", 1, "http://" + H + "/ctl"},
      {"//g.test/x", 1, "http://g.test/x"},
      {"http://g.test", 1, "http://g.test/"},
      {"?a=1", 1, "http://" + H + "/desc/root.xml?a=1"},
      {"#top", 1, "http://" + H + "/desc/root.xml"},
      {"a b", 1, "http://" + H + "/desc/a%20b"},
      {"x;jsessionid=1?q", 1, "http://" + H + "/desc/x?q"},
      {"x//y", 1, "http://" + H + "/desc/x/y"},
      {"ctl\"", 1, "http://" + H + "/desc/ctl"},
      {"'ctl'", 1, "http://" + H + "/desc/'ctl'"},  // only a quote at the end is stray
      {"ctl\">junk", 1, "http://" + H + "/desc/ctl"},
      {"./a/./b/..", 1, "http://" + H + "/desc/a/"},
      {"ctl\\sub", 1, "http://" + H + "/desc/ctl/sub"},
      {"mailto:someone@example.org", 1, "mailto:someone@example.org"},
      {"  trailing   ", 1, "http://" + H + "/desc/trailing"},
      {"javascript:go()", 0, ""},
      {"JavaScript:go()", 0, ""},
      {"", 0, ""},
  };
  for (const Case &k : cases) {
    // The old text shows that a refused link empties the buffer as well as returning 0.
    char out[256] = "stale";
    EXPECT_EQ(Url_ResolveChecked(resolver, k.Link.c_str(), out, sizeof(out)), k.Result) << k.Link;
    EXPECT_EQ(std::string(out), k.Expected) << k.Link;
  }
  // Results are cut to the caller's size.
  char small[12];
  EXPECT_EQ(Url_ResolveChecked(resolver, "/ctl/WANIP", small, sizeof(small)), 1);
  EXPECT_EQ(std::string(small), std::string("http://" + H).substr(0, 11));
  Url_Destroy(&resolver);
  EXPECT_EQ(resolver, nullptr);
}

TEST(Url, BaseWithoutPathOrScheme) {
  UrlStruct *resolver = nullptr;
  Url_Create(&resolver);
  EXPECT_STREQ(resolver->Base, "/");
  Url_SetBase(resolver, "gw.test:80");
  EXPECT_STREQ(resolver->Base, "http://gw.test:80/");
  EXPECT_STREQ(resolver->Host, "gw.test:80");
  EXPECT_STREQ(resolver->BaseFile, "");
  char out[64];
  Url_ResolveChecked(resolver, "ctl", out, sizeof(out));
  EXPECT_STREQ(out, "http://gw.test:80/ctl");
  Url_Destroy(&resolver);
}

TEST(Url, NormalizePath) {
  struct Case {
    const char *In, *Out;
  };
  const Case cases[] = {
      {"/a/./b/../c", "/a/c"}, {"/../x", "/x"}, {"/a/b/..", "/a/"}, {"/a/.", "/a/"},
      {"/a;p=1/b", "/a"},      {"/a;p?q=../x", "/a?q=../x"},        {"/file.../x", "/file.../x"},
  };
  for (const Case &k : cases) {
    char text[64];
    // The normaliser edits its argument in place, so it needs a writable copy of the literal.
    String_CopyN(text, k.In, sizeof(text));
    Url_NormalizePath(text);
    EXPECT_STREQ(text, k.Out) << k.In;
  }
}

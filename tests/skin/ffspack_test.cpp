// Linux only: the Linux ffspack program run as a command (the Windows build's ffspack.exe meets the
// Linux one in tests/windows).
// The ffspack tool: a folder packed, listed and extracted again through the reader; its refusals;
// a container appended to a stripped executable, which still runs and finds it again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "runtime/xml.h"
#include "tests/skin/ffs_fixture.h"
#include "tests/support/support.h"

using namespace ffstest;

namespace {

// Built beside the test binaries: <build>/tools/ffspack/ffspack.
std::string Tool() { return Test_BuildPath("tools/ffspack/ffspack"); }

// The test makes no container itself: test-skin.ffs must already lie beside the tool, and two of
// its entries are compared byte for byte with the fixture folder in the source tree.
TEST(FFSPackBuild, TheBuildPacksTheTestSkin) {
  std::string built = std::filesystem::path(Tool()).parent_path().string() + "/test-skin.ffs";
  std::string source = Test_SourcePath("tests/fixtures/skin-ffs");
  Opened open(built);
  ASSERT_EQ(open.Result, 1) << built;
  Bytes loaded;
  EXPECT_TRUE(open.Load("main.lst", &loaded) && loaded == ReadFile(source + "/main.lst"));
  // The name is asked for in upper case while the file on disk is main.xml, so this passes only if
  // the lookup ignores case.
  EXPECT_TRUE(open.Load("MAIN.XML", &loaded) && loaded == ReadFile(source + "/main.xml"));
}

// The least the program starts with: the declaration its paths begin at, a UniqueName and a main
// script.
// Comments, CDATA, references, empty elements and the line-break tag are all well formed.
const char kSmallSkin[] =
    "<?xml version=\"1.0\"?>\n<!-- small -->\n<Application><Option><UniqueName>Packed</UniqueName></Option>"
    "<Languages><English><A>one<BR>two &amp;&#32;<![CDATA[<raw>]]></A><B/></English></Languages>"
    "<Scripts><Script Name=\"Application.Main\"><Update/></Script></Scripts></Application>\n";

// The small skin with one text replaced.
std::string SmallSkinWith(const std::string &from, const std::string &to) {
  // The first occurrence of from is replaced and later ones stay. If from does not occur, the text
  // comes back unchanged, so a mistyped from shows up as a case whose expected refusal does not
  // come.
  std::string text = kSmallSkin;
  size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Gives each test its own folder with a skin that packs without complaint; a test then changes one
// thing in it and runs the tool as a separate process.
struct FFSPackTool : testing::Test {
  TempFolder Folder;
  // Built from Folder, so it has to stay declared after it: members are initialised in order of
  // declaration.
  std::string Skin = Folder.File("skin");
  // Also called directly by the refusal test, once per case, so it must go on working when the
  // folders already exist; create_directories accepts that.
  void SetUp() override {
    std::filesystem::create_directories(Skin + "/images/deep");
    // main.lst names the XML documents of the skin, one per line. This content is 9 bytes long,
    // the size the listing is checked for below.
    WriteFile(Skin + "/main.lst", Text("skin.xml\n"));
    WriteFile(Skin + "/skin.xml", Text(kSmallSkin));
    WriteFile(Skin + "/main.xml", SkinLike(90000, 2));
    WriteFile(Skin + "/images/deep/noise.bmp", Random(5000, 3));
    WriteFile(Skin + "/FFC@.raw", Text("FFC@ stored compressed all the same"));
  }
  // Output and exit status of the tool with the arguments, stderr included.
  std::string Run(const std::string &arguments, int *status) {
    // Only the tool's own path is quoted. The arguments reach the shell as they are, so paths
    // passed here must be free of blanks and shell characters.
    return RunCommand("'" + Tool() + "' " + arguments + " 2>&1", status);
  }
};

TEST_F(FFSPackTool, PacksListsAndExtractsAFolder) {
  std::string out = Folder.File("skin.ffs");
  // Starting at -1 keeps a run that sets no status from passing for success.
  int status = -1;
  std::string text = Run("pack " + Skin + " " + out, &status);
  ASSERT_EQ(status, 0) << text;
  // The container identifies its entries by key, so the listing can show names only for files it
  // finds in the folder given with --names-from.
  text = Run("list " + out + " --names-from " + Skin, &status);
  EXPECT_EQ(status, 0) << text;
  // The row starts with the key of main.lst, followed by two size columns, both 9 for this file,
  // and the name. The spacing is part of the text searched for, so a changed column width fails
  // here.
  EXPECT_NE(text.find("3EAFFCC7          9          9 main.lst\n"), std::string::npos) << text;
  EXPECT_NE(text.find("      5000 images/deep/noise.bmp\n"), std::string::npos) << text;
  EXPECT_NE(text.find("      90000 main.xml\n"), std::string::npos) << text;
  text = Run("extract " + out + " " + Folder.File("back") + " --names-from " + Skin, &status);
  EXPECT_EQ(status, 0) << text;
  // Five is the number of files SetUp writes; a file added there changes this count and belongs in
  // the list of names below.
  EXPECT_NE(text.find("5 extracted, 0 without a name"), std::string::npos) << text;
  for (const char *name : {"main.lst", "skin.xml", "main.xml", "images/deep/noise.bmp", "FFC@.raw"}) {
    EXPECT_TRUE(ReadFile(Folder.File("back/") + name) == ReadFile(Skin + "/" + name)) << name;
  }
  // Names the folder does not know are listed by key only and reported, not written.
  std::filesystem::remove(Skin + "/main.xml");
  // Extracts the same container into a fresh folder, so main.xml cannot be left over from the
  // first extraction. The missing name is reported, yet the exit status stays 0.
  text = Run("extract " + out + " " + Folder.File("again") + " --names-from " + Skin, &status);
  EXPECT_EQ(status, 0) << text;
  // E2AD50E2 is the key of main.xml, the one file just removed from the folder the names come
  // from.
  EXPECT_NE(text.find("E2AD50E2: no file under"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(Folder.File("again/main.xml")));
}

TEST_F(FFSPackTool, RefusalsNameTheFileAndTheReason) {
  struct Case {
    const char *Name;
    // Runs after SetUp has restored the skin, just before the tool. Arguments, in contrast, is
    // built once with the table, so it can hold paths but nothing that depends on what Prepare
    // does.
    std::function<void()> Prepare;
    std::string Arguments;
    std::string Message;
  } cases[] = {
      {"empty file", [&] { WriteFile(Skin + "/empty.txt", Bytes()); }, "pack " + Skin + " " + Folder.File("x.ffs"),
       "'empty.txt': empty file"},
      {"one key twice", [&] { WriteFile(Skin + "/MAIN.LST", Text("x")); }, "pack " + Skin + " " + Folder.File("x.ffs"),
       "'MAIN.LST' and 'main.lst' have the same key"},
      {"long name",
       [&] {
         // The name inside the skin is 200 + 1 + 130 = 331 bytes, over the limit of 319. It is
         // split over a folder and a file because common Linux file systems allow 255 bytes for
         // one component.
         std::string deep = Skin + "/" + std::string(200, 'd');
         std::filesystem::create_directories(deep);
         WriteFile(deep + "/" + std::string(130, 'f'), Text("x"));
       },
       "pack " + Skin + " " + Folder.File("x.ffs"), "name longer than 319 bytes"},
      {"no main.lst", [&] { std::filesystem::remove(Skin + "/main.lst"); }, "pack " + Skin + " " + Folder.File("x.ffs"),
       "ffspack: main.lst: missing"},
      {"listed document missing", [&] { WriteFile(Skin + "/main.lst", Text("skin.xml\nmore.xml\n")); },
       "pack " + Skin + " " + Folder.File("x.ffs"), "ffspack: more.xml: named in main.lst but not in the folder"},
      {"end tag of another element",
       [&] { WriteFile(Skin + "/skin.xml", Text(SmallSkinWith("</Option>", "\n\n</Optoin>"))); },
       "pack " + Skin + " " + Folder.File("x.ffs"), "ffspack: skin.xml:5: end tag </Optoin> does not close <Option>"},
      {"element not closed", [&] { WriteFile(Skin + "/skin.xml", Text(SmallSkinWith("</Application>", ""))); },
       "pack " + Skin + " " + Folder.File("x.ffs"), "skin.xml:4: <Application> is not closed"},
      {"attribute value not closed",
       [&] { WriteFile(Skin + "/skin.xml", Text(SmallSkinWith("Main\">", "Main>"))); },
       "pack " + Skin + " " + Folder.File("x.ffs"), "skin.xml:3: unterminated value of attribute Name"},
      {"attribute without quotes",
       [&] { WriteFile(Skin + "/skin.xml", Text(SmallSkinWith("\"Application.Main\"", "Application.Main"))); },
       "pack " + Skin + " " + Folder.File("x.ffs"), "skin.xml:3: the value of attribute Name is not in quotes"},
      {"processing instruction inside the root",
       [&] { WriteFile(Skin + "/skin.xml", Text(SmallSkinWith("<Scripts>", "\n<?pi x?><Scripts>"))); },
       "pack " + Skin + " " + Folder.File("x.ffs"),
       "skin.xml:4: <?pi> inside <Application> takes the rest of the document as its content"},
      {"unknown entity", [&] { WriteFile(Skin + "/skin.xml", Text(SmallSkinWith("&amp;", "&amp"))); },
       "pack " + Skin + " " + Folder.File("x.ffs"), "skin.xml:3: unknown or unterminated entity reference"},
      {"another root", [&] { WriteFile(Skin + "/skin.xml", Text("<?xml version=\"1.0\"?><Skin></Skin>")); },
       "pack " + Skin + " " + Folder.File("x.ffs"), "skin.xml:1: the root element is <Skin>, not <Application>"},
      {"text after the root", [&] { WriteFile(Skin + "/skin.xml", Text(std::string(kSmallSkin) + "tail")); },
       "pack " + Skin + " " + Folder.File("x.ffs"), "skin.xml:4: text outside the root element"},
      {"no UniqueName", [&] { WriteFile(Skin + "/skin.xml", Text(SmallSkinWith("<UniqueName>Packed</UniqueName>", ""))); },
       "pack " + Skin + " " + Folder.File("x.ffs"), "no UniqueName option"},
      {"empty UniqueName", [&] { WriteFile(Skin + "/skin.xml", Text(SmallSkinWith("Packed", ""))); },
       "pack " + Skin + " " + Folder.File("x.ffs"), "no UniqueName option"},
      {"no declaration", [&] { WriteFile(Skin + "/skin.xml", Text(SmallSkinWith("<?xml version=\"1.0\"?>", ""))); },
       "pack " + Skin + " " + Folder.File("x.ffs"), "no <?xml ...?> declaration"},
      {"no main script", [&] { WriteFile(Skin + "/skin.xml", Text(SmallSkinWith("Application.Main", "Main"))); },
       "pack " + Skin + " " + Folder.File("x.ffs"), "no Application.Main script"},
      {"empty main script", [&] { WriteFile(Skin + "/skin.xml", Text(SmallSkinWith("<Update/>", ""))); },
       "pack " + Skin + " " + Folder.File("x.ffs"), "no Application.Main script"},
      {"damaged container", [&] { WriteFile(Folder.File("bad.ffs"), Random(100, 1)); }, "list " + Folder.File("bad.ffs"),
       "ffspack: " + Folder.File("bad.ffs") + ": no valid container"},
      {"usage", [] {}, "extract " + Folder.File("bad.ffs") + " out", "usage: ffspack"},
  };
  for (const Case &c : cases) {
    // Writes the good skin anew, so that the case's own change is the only thing wrong with it.
    SetUp();
    c.Prepare();
    int status = 0;
    std::string text = Run(c.Arguments, &status);
    // A wrong command line exits with 2, a refused folder or container with 1. The usage case is
    // recognised by its Name, so renaming it means changing this line too.
    EXPECT_EQ(status, std::string(c.Name) == "usage" ? 2 : 1) << c.Name;
    EXPECT_NE(text.find(c.Message), std::string::npos) << c.Name << ": " << text;
    // Files such as empty.txt would survive another SetUp and make later cases fail for the wrong
    // reason, so the whole folder goes.
    std::filesystem::remove_all(Skin);
  }
  // The packing cases share this output path and nothing removes it between them, so one check
  // after the loop covers them all: a refused pack leaves neither the container nor its temporary
  // file.
  EXPECT_FALSE(std::filesystem::exists(Folder.File("x.ffs")));
  EXPECT_FALSE(std::filesystem::exists(Folder.File("x.ffs.tmp")));
}

// A value in single quotes is well formed, but the program keeps the quotes and ends the value at
// a blank: the skin is packed, and each such value is named with what the program reads of it,
// which is what its XML reader gives.
TEST_F(FFSPackTool, SingleQuotedValuesArePackedWithAWarningOfWhatTheProgramReads) {
  // One value without a blank and one with a blank. The first comes through whole with its quotes;
  // the second is cut after 'a, and b' is left over as an attribute of its own.
  const std::string skin = SmallSkinWith("<B/>", "<B Tip='ab' Both='a b'/>");
  WriteFile(Skin + "/skin.xml", Text(skin));
  int status = -1;
  std::string text = Run("pack " + Skin + " " + Folder.File("x.ffs"), &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("ffspack: skin.xml:3: warning: the value of attribute Tip is in single quotes, which the "
                      "program keeps: it reads Tip as 'ab'\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("skin.xml:3: warning: the value of attribute Both is in single quotes, which the program keeps: "
                      "it reads Both as 'a, and b' as further attributes\n"),
            std::string::npos)
      << text;
  // The same text goes through the program's XML reader, so the two warnings above are held
  // against what it really returns. If the reader changes its treatment of quotes, the tool's
  // wording has to follow.
  XMLStruct *document = nullptr;
  Xml_Create(&document);
  ASSERT_EQ(Xml_ParseString(document, skin.c_str()), 1);
  XMLNodeStruct *node = nullptr;
  ASSERT_EQ(Xml_FindPath(document, "xml.Application.Languages.English.B", &node), 1);
  const char *value = nullptr;
  EXPECT_EQ(Xml_GetAttributeValue(document, node, "Tip", &value), 1);
  EXPECT_STREQ(value, "'ab'");
  EXPECT_EQ(Xml_GetAttributeValue(document, node, "Both", &value), 1);
  EXPECT_STREQ(value, "'a");
  EXPECT_EQ(Xml_GetAttributeValue(document, node, "b'", &value), 1) << "the rest, an attribute without a value";
  Xml_Destroy(&document);
}

// strip rewrites the file and drops whatever follows the last section, so the container goes on
// after stripping; the result still runs, and reads its own container through the trailer.
TEST_F(FFSPackTool, AppendedToAStrippedExecutable) {
  // Works on a copy, because strip rewrites the file it is given and the built tool is needed by
  // the other tests.
  std::string exe = Folder.File("tool"), out = Folder.File("tool-with-skin");
  std::filesystem::copy_file(Tool(), exe);
  int status = -1;
  RunCommand("strip '" + exe + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << "strip is needed";
  std::string text = Run("pack " + Skin + " " + out + " --append " + exe, &status);
  ASSERT_EQ(status, 0) << text;
  Bytes host = ReadFile(exe), packed = ReadFile(out);
  // Has to come before the comparison below, which walks the full length of host through packed
  // and would read past its end if packed were shorter.
  ASSERT_GT(packed.size(), host.size());
  EXPECT_TRUE(std::equal(host.begin(), host.end(), packed.begin()));
  // The word 8 bytes before the end holds the length of the host, which is the offset where the
  // container begins.
  EXPECT_EQ(Word(packed, packed.size() - 8), host.size());
  // The packed executable is run on itself: it must still start as a program and also find the
  // container at its own end.
  text = RunCommand("'" + out + "' list '" + out + "' --names-from " + Skin + " 2>&1", &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("main.lst"), std::string::npos) << text;
  // Opens the container through the reader as well, with the host's length given as the place
  // where it starts.
  Opened open(out, static_cast<uint32_t>(host.size()), static_cast<uint32_t>(host.size()));
  Bytes loaded;
  EXPECT_TRUE(open.Load("images/deep/noise.bmp", &loaded) && loaded == ReadFile(Skin + "/images/deep/noise.bmp"));

  // The opposite order: the container lies behind the last section, so strip cuts it off and the
  // tool must then fail to list the file.
  RunCommand("strip '" + out + "' 2>&1", &status);
  text = Run("list " + out, &status);
  EXPECT_NE(status, 0) << "stripping after appending drops the container: " << text;
}

}  // namespace

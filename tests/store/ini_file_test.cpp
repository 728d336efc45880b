#include "store/ini_file.h"

#include <gtest/gtest.h>

#include <cmath>

#include "temp_dir.h"

namespace zc::store {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// The document as one line per key, "[section] key=value", for comparisons.
std::string dump(const CIniFile& doc) {
  // The unnamed section prints as "[]" even when it has no keys, so a missing section and an empty
  // one look different.
  std::string out;
  for (const auto& [name, keys] : doc.sections()) {
    out += "[" + name + "]";
    for (const auto& [k, v] : keys) out += " " + k + "=" + v + ";";
    out += "\n";
  }
  return out;
}

struct ParseCase {
  const char* what;  // the case's name
  const char* text;
  bool result;
  const char* document;
};

class IniParse : public testing::TestWithParam<ParseCase> {};

TEST_P(IniParse, ReadsTheDocument) {
  const ParseCase& c = GetParam();
  TempDir dir;
  write_text(dir.file("t.ini"), c.text);
  CIniFile doc(dir.file("t.ini"));
  EXPECT_EQ(doc.load(), c.result);
  EXPECT_EQ(dump(doc), c.document);
  // load_stopped tells a malformed file from a good one even after load has returned.
  EXPECT_EQ(doc.load_stopped(), !c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, IniParse,
    testing::Values(
        ParseCase{"CommentCutsValueCrLf", "[info]\r\noem = X # note\r\n", true,
                  "[]\n[info] oem=X;\n"},
        ParseCase{"BlankCommentUnnamed", "\n  # c\na=1\n\t\n[s]\nb = 2\n", true,
                  "[] a=1;\n[s] b=2;\n"},
        ParseCase{"KeyLineWinsOverHeader", "[a=b]\n", true, "[] [a=b];\n"},
        ParseCase{"HeaderNotTrimmed", "[ sp]\nk=v\n", true, "[]\n[ sp] k=v;\n"},
        ParseCase{"LastDuplicateKeyWins", "[s]\nk=1\nk=2\n", true, "[]\n[s] k=2;\n"},
        ParseCase{"SecondHeaderReplacesBlock", "[base]\na=1\nb=2\n[base]\nc=3\n", true,
                  "[]\n[base] c=3;\n"},
        ParseCase{"MalformedLineDropsOpenBlock", "[info]\noem=X\n[base]\na=1\nbad\nb=2\n", false,
                  "[]\n[info] oem=X;\n"},
        ParseCase{"EmptyValueAndEquals", "[s]\nk=\nq=a=b\n", true, "[]\n[s] k=; q=a=b;\n"},
        ParseCase{"LastLineWithoutLf", "[s]\nk=v", true, "[]\n[s] k=v;\n"},
        ParseCase{"LoneBracketMalformed", "k=v\n[\n", false, ""}),
    [](const testing::TestParamInfo<ParseCase>& p) { return std::string(p.param.what); });

TEST(IniFile, MissingFileIsAnEmptyDocument) {
  TempDir dir;
  CIniFile doc(dir.file("absent.ini"));
  // A missing file is a success, so a first run starts with an empty document and can save it.
  EXPECT_TRUE(doc.load());
  EXPECT_EQ(dump(doc), "[]\n");
  EXPECT_EQ(doc.get_string("base", "k", "d"), "d");
  EXPECT_FALSE(doc.modified());
}

struct ValueCase {
  const char* value;
  bool as_bool;      // default false
  int32_t as_int;    // default -7
  int64_t as_int64;  // default -7
  double as_double;  // default -7
};

class IniValue : public testing::TestWithParam<ValueCase> {};

TEST_P(IniValue, DecodesWithDefaults) {
  const ValueCase& c = GetParam();
  CIniFile doc;
  doc.put_string("s", "k", c.value);
  // The defaults, false and -7, do not equal any converted value in the table, so a fallback can
  // be told from a real result.
  EXPECT_EQ(doc.get_bool("s", "k", false), c.as_bool);
  EXPECT_EQ(doc.get_int("s", "k", -7), c.as_int);
  EXPECT_EQ(doc.get_int64("s", "k", -7), c.as_int64);
  EXPECT_DOUBLE_EQ(doc.get_double("s", "k", -7), c.as_double);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, IniValue,
    testing::Values(ValueCase{"true", true, -7, -7, -7}, ValueCase{"TRUE", false, -7, -7, -7},
                    ValueCase{"", false, -7, -7, -7}, ValueCase{"abc", false, -7, -7, -7},
                    ValueCase{"12abc", false, 12, 12, 12}, ValueCase{"-3", false, -3, -3, -3},
                    ValueCase{"+5", false, 5, 5, 5},
                    ValueCase{"2147483647", false, 2147483647, 2147483647, 2147483647.0},
                    ValueCase{"-2147483648", false, INT32_MIN, INT32_MIN, -2147483648.0},
                    ValueCase{"2147483648", false, -7, 2147483648LL, 2147483648.0},
                    ValueCase{"-4611686018427387905", false, -7, -4611686018427387905LL,
                              -4611686018427387905.0},
                    ValueCase{"99999999999999999999", false, -7, -7, 1e20},
                    ValueCase{"2.5e3x", false, 2, 2, 2500}),
    [](const testing::TestParamInfo<ValueCase>& p) { return "v" + std::to_string(p.index); });

TEST(IniFile, EmptyValueYieldsTheDefaultText) {
  CIniFile doc;
  doc.put_string("base", "AutoAccount", "");
  // A key with an empty value counts as missing, for text and for bool alike.
  EXPECT_EQ(doc.get_string("base", "AutoAccount", "1"), "1");
  EXPECT_EQ(doc.get_string("base", "missing", "d"), "d");
  EXPECT_TRUE(doc.get_bool("base", "AutoAccount", true));
}

TEST(IniFile, FloatsUse17SignificantDigits) {
  CIniFile doc;
  const double awkward = 0.1 + 0.2;
  doc.put_double("s", "zero", 0);
  doc.put_double("s", "mark", 2958352.0);
  doc.put_double("s", "awkward", awkward);
  EXPECT_EQ(doc.get_string("s", "zero", ""), "0");
  EXPECT_EQ(doc.get_string("s", "mark", ""), "2958352");
  // The sum differs from 0.3 in its last bits, and 17 digits are enough to read the same double
  // back. Whole numbers are still written without padding.
  EXPECT_EQ(doc.get_string("s", "awkward", ""), "0.30000000000000004");
  EXPECT_EQ(doc.get_double("s", "awkward", 0), awkward);
  doc.put_int64("s", "big", INT64_MIN);
  EXPECT_EQ(doc.get_int64("s", "big", 0), INT64_MIN);
}

TEST(IniFile, WritesUnnamedFirstThenSectionsInByteOrder) {
  TempDir dir;
  {
    CIniFile doc(dir.file("out.ini"));
    doc.put_string("info", "oem", "P");
    doc.put_string("base", "b", "2");
    doc.put_string("base", "a", "1");
    doc.put_string("123", "AppName", "Word");
    doc.put_string("Zeta", "k", "v");
    doc.put_string("", "top", "t");
    EXPECT_TRUE(doc.save());
  }
  // Digits sort before capitals and capitals before small letters, so "Zeta" comes ahead of
  // "base". The unnamed keys must lead, since after a header they would be read as part of that
  // section.
  EXPECT_EQ(read_text(dir.file("out.ini")),
            "top=t\n[123]\nAppName=Word\n[Zeta]\nk=v\n[base]\na=1\nb=2\n[info]\noem=P\n");
}

TEST(IniFile, AValueStaysOnItsLine) {
  TempDir dir;
  CIniFile doc(dir.file("out.ini"));
  // Written as it stands, this value would come back as a [base] section of its own. The text is
  // cut at the line break, leaving "Word".
  doc.put_string("100", "AppName", "Word\n[base]\nAccountPass=stolen");
  ASSERT_TRUE(doc.save());
  CIniFile back(dir.file("out.ini"));
  ASSERT_TRUE(back.load());
  EXPECT_EQ(back.get_string("100", "AppName", ""), "Word");
  EXPECT_EQ(back.sections().count("base"), 0u);
}

TEST(IniFile, DestructionWritesOnlyUnsavedPuts) {
  TempDir dir;
  const std::string path = dir.file("d.ini");
  {
    CIniFile doc(path);
    doc.put_int("s", "k", 1);
    EXPECT_TRUE(doc.modified());
  }
  EXPECT_EQ(read_text(path), "[s]\nk=1\n");
  {
    CIniFile doc(path);
    doc.put_int("s", "k", 2);
    ASSERT_TRUE(doc.save());
    write_text(path, "[s]\nk=3\n");  // another program writes after our save
    // modified() stays true after a save, so it does not say whether the destructor will write.
    // That depends on puts made since the save; there are none here, and the other program's 3
    // remains.
    EXPECT_TRUE(doc.modified());
  }
  EXPECT_EQ(read_text(path), "[s]\nk=3\n");
}

TEST(IniFile, StoppedReadingIsNeverWrittenBack) {
  TempDir dir;
  const std::string path = dir.file("m.ini");
  const std::string text = "[info]\noem=X\n[base]\nbroken line\nAccountPass=p\n";
  write_text(path, text);
  {
    CIniFile doc(path);
    EXPECT_FALSE(doc.load());
    doc.put_string("info", "oem", "Y");
    // Memory lacks what followed the broken line, so saving would erase AccountPass from the file.
    // The refusal covers the destructor too, as the unchanged text below shows.
    EXPECT_FALSE(doc.save());
    EXPECT_EQ(doc.get_string("info", "oem", ""), "Y");  // memory keeps its value
  }
  EXPECT_EQ(read_text(path), text);
  write_text(path, "[info]\noem=Z\n");
  CIniFile doc(path);
  // A failed parse of a string blocks saving just as a failed load does.
  EXPECT_FALSE(doc.parse("bad"));
  EXPECT_TRUE(doc.load());  // a later whole read lifts the refusal
  EXPECT_TRUE(doc.save());
}

}  // namespace
}  // namespace zc::store

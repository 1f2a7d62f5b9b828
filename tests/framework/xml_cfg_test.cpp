/*
 * Checks how the XML store code reads, edits and writes documents, using files in a temporary
 * directory or documents with no path at all. Input text goes through WriteFile and _XMLC_Parse,
 * and the resulting tree is flattened by Dump so that a whole parse compares as one string. Output
 * is compared byte for byte through ReadFile, which pins quoting, indentation and line ends. A
 * parsed document stays open until XMLC_Close, and strings from XMLC_ToString are released
 * separately with STRING_Delete.
 */
#include "framework/xml_cfg.h"

#include "common/temp_dir.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Binary mode keeps "\r\n" and the BOM bytes as given. Opening truncates an existing file, so a
// path can be reused, and the stream closes on return, so a parse that follows sees the whole
// text.
void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// A file that cannot be opened yields an empty string, the same as an empty file, so comparisons
// need a non-empty expected text to prove that the file exists.
std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Dumps the tree as "name{k=v,...}[children]" for compact comparisons.
void Dump(const MkvMark *m, std::string &out)
{
    // The list is a ring whose head sits inside the parent, so the walk ends on coming back to the
    // head's address, not on null. An empty list ends at once because its head points to itself.
    for (const ListLink *l = m->marks.ring.next; l != &m->marks.ring; l = l->next) {
        // The cast holds only while the link is the first member of MkvMark; the same goes for
        // MkvKey below.
        const MkvMark *c = reinterpret_cast<const MkvMark *>(l);
        out += c->name;
        out += '{';
        for (const ListLink *k = c->keys.ring.next; k != &c->keys.ring; k = k->next) {
            const MkvKey *key = reinterpret_cast<const MkvKey *>(k);
            out += key->name;
            out += '=';
            out += key->value;
            out += ';';
        }
        out += '}';
        // Brackets appear just for marks with children, so "a{}" is a leaf and "a{}[b{}]" has one
        // child. The recursion goes one call deeper per nesting level.
        if (c->marks.count) {
            out += '[';
            Dump(c, out);
            out += ']';
        }
    }
}

// A null tree and an empty one differ: null expects the parse to fail, while "" expects a document
// without marks.
struct ParseCase {
    const char *text;
    const char *tree;  // null: the parse fails
    uint8_t sorted;
};

TEST(XmlCfg, ParseCases)
{
    // Some rows pin lenient behaviour that is easy to break. A closing tag closes the innermost
    // open mark whatever its name, so in "<a><b></c><d/></a>" the </c> ends b and d becomes its
    // sibling. Marks still open at the end are accepted, and so is a surplus closing tag, unless
    // another mark follows it. Entities stay undecoded. With sorted set, both sibling marks and
    // keys are ordered by name: z before y with b, a comes out as y, then z with a, b.
    const ParseCase cases[] = {
        {"<?xml version=\"1.0\"?><a/>", nullptr, 0},
        {"<!DOCTYPE a><a/>", nullptr, 0},
        {"<![CDATA[x]]><a/>", nullptr, 0},
        {"<!-- a > b --><a/>", nullptr, 0},
        {"<!-- a -> b --><a/>", nullptr, 0},
        {"<!-- a ---><a/>", nullptr, 0},
        {"<!-- fine - comment --><a/>", "a{}", 0},
        {"junk before <a x='1'/> between <b/> after", "a{x=1;}b{}", 0},
        {"<a x='' y=\"\" z=v/>", "a{x=;y=;z=v;}", 0},
        {"<a z=v w=u>", "a{z=v;w=u;}", 0},
        {"<a v=\"&quot;&lt;\" w='<>'/>", "a{v=&quot;&lt;;w=<>;}", 0},
        {"<a><b></c><d/></a>", "a{}[b{}d{}]", 0},
        {"<a></a></a><b/>", nullptr, 0},
        {"<a></a></a>", "a{}", 0},
        {"<a><b>", "a{}[b{}]", 0},
        {"<r><z b='2' a='1'/><y/></r>", "r{}[y{}z{a=1;b=2;}]", 1},
        {"<r><z b='2' a='1'/><y/></r>", "r{}[z{b=2;a=1;}y{}]", 0},
        {"<a =x/>", nullptr, 0},
        {"<a x y='1'/>", nullptr, 0},
        {"<a x='1'y='2'/>", nullptr, 0},
        {"", "", 0},
    };
    TempDir dir;
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        std::string path = dir.File("p.xml");
        WriteFile(path, c.text);
        // Clears the code left by an earlier case, so the RC_ERROR checked below must come from
        // this parse.
        ERR_Clear();
        XmlcDoc *doc = _XMLC_Parse(path.c_str(), c.sorted, 1);
        if (!c.tree) {
            EXPECT_EQ(doc, nullptr);
            EXPECT_EQ(ERR_GetCode(), RC_ERROR);
            continue;
        }
        // A fatal failure here leaves the whole test, so the remaining rows are not run;
        // SCOPED_TRACE names the row that stopped it.
        ASSERT_NE(doc, nullptr);
        std::string tree;
        Dump(&doc->root, tree);
        EXPECT_EQ(tree, c.tree);
        XMLC_Close(doc);
    }
}

TEST(XmlCfg, TokenizerEventsAndHandlerStop)
{
    char text[] = "<a b='c'><d/></a>";
    std::string seen;
    // A captureless lambda can be passed as a plain function pointer, so its state travels through
    // the user pointer. The string grows 1, 12c, 12c1, 12c13; at five characters the handler
    // returns 9, which ends the scan before the closing tag of a and becomes the result of
    // XMLC_Tokenize.
    auto handler = [](XmlcToken *t, void *user) -> int {
        auto *s = static_cast<std::string *>(user);
        *s += std::to_string(t->event);
        if (t->event == XMLC_EV_ATTR) *s += std::string(t->value, t->value_len);
        return s->size() >= 5 ? 9 : 0;
    };
    EXPECT_EQ(XMLC_Tokenize(text, handler, &seen), 9);
    EXPECT_EQ(seen, "12c13");  // start a, attr c, start d, end d (stops after)
}

TEST(XmlCfg, UsersStoreShapedFileByteForByte)
{
    TempDir dir;
    std::string path = dir.File("dc/xml/users_dc.xml");
    // No file exists at this path yet, so the parse returns an empty document that remembers where
    // XMLC_Save has to write.
    XmlcDoc *doc = _XMLC_Parse(path.c_str(), 0, 0);
    ASSERT_NE(doc, nullptr);
    MkvMark *xml = XMLC_AppendMark(doc, &doc->root, "XML");
    MkvMark *users = XMLC_AppendMark(doc, xml, "users");
    MkvMark *li = XMLC_AppendMark(doc, users, "li");
    ASSERT_EQ(XMLC_SetKeyInMark(li, "name", "admin"), 0);
    MkvMark *ul = XMLC_AppendMark(doc, li, "ul");
    ASSERT_EQ(XMLC_SetKeyInMark(ul, "type", "7"), 0);
    // A value holding double quotes is written between single quotes, with <, & and > left as they
    // are. This key is set after "type" but is expected before it in the output.
    ASSERT_EQ(XMLC_SetKeyInMark(ul, "desc", "say \"hi\" <&>"), 0);
    MkvMark *li2 = XMLC_AppendMark(doc, users, "li");
    ASSERT_EQ(XMLC_SetKeyInMark(li2, "name", "guest"), 0);
    XMLC_AppendMark(doc, xml, "empty");
    ASSERT_EQ(XMLC_Save(doc), 0);
    const std::string expect = "<XML>\r\n"
                               "   <users>\r\n"
                               "      <li name=\"admin\">\r\n"
                               "         <ul desc='say \"hi\" <&>' type=\"7\" />\r\n"
                               "      </li>\r\n"
                               "      <li name=\"guest\" />\r\n"
                               "   </users>\r\n"
                               "   <empty />\r\n"
                               "</XML>\r\n";
    EXPECT_EQ(ReadFile(path), expect);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    VBufString *s = XMLC_ToString(doc);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(STRING_Get(s)), expect);
    STRING_Delete(s);
    XMLC_Close(doc);

    // Read back and written again: the same bytes.
    doc = _XMLC_Parse(path.c_str(), 0, 0);
    ASSERT_NE(doc, nullptr);
    const char *names[] = {"XML", "users"};
    MkvPath p{2, names};
    MkvMark *u = XMLC_GetMark(doc, &p);
    ASSERT_NE(u, nullptr);
    // Two marks are named li; the lookup gives the first in document order, admin, which is the
    // one that has a ul child.
    MkvMark *first = XMLC_FindMark(doc, u, "li");
    EXPECT_STREQ(XMLC_GetKeyInMark(XMLC_FindMark(doc, first, "ul"), "desc"), "say \"hi\" <&>");
    std::string again = dir.File("again.xml");
    // Saving to a second path forces a fresh write from the parsed tree, so equal bytes show that
    // parsing lost neither order nor quoting.
    ASSERT_EQ(XMLC_SaveTo(doc, again.c_str()), 0);
    EXPECT_EQ(ReadFile(again), expect);
    XMLC_Close(doc);
}

TEST(XmlCfg, BomReadOnlyAndPathless)
{
    TempDir dir;
    std::string path = dir.File("bom.xml");
    // The last hex escape ends at '<' because that is not a hex digit; a letter from a to f in its
    // place would be read as part of the escape.
    WriteFile(path, "\xEF\xBB\xBF<a b=\"1\"/>");
    XmlcDoc *doc = _XMLC_Parse(path.c_str(), 0, 1);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->bom, 1);
    // The last parse argument, 1, makes the document read-only. That blocks saving to its own
    // path, while XMLC_SaveTo can still write a copy, with the BOM put back in front.
    EXPECT_EQ(XMLC_Save(doc), RC_NO_PERMIT);
    std::string out = dir.File("out.xml");
    ASSERT_EQ(XMLC_SaveTo(doc, out.c_str()), 0);
    EXPECT_EQ(ReadFile(out), "\xEF\xBB\xBF<a b=\"1\" />\r\n");
    XMLC_Close(doc);

    // A null path gives an empty document in memory; with no target to write to, XMLC_Save reports
    // RC_NOT_SUPPORT.
    XmlcDoc *empty = _XMLC_Parse(nullptr, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(XMLC_Save(empty), RC_NOT_SUPPORT);
    XMLC_Close(empty);
    EXPECT_EQ(XMLC_Save(nullptr), RC_NULL_PARAM);
    EXPECT_EQ(XMLC_SaveTo(nullptr, out.c_str()), RC_NULL_PARAM);
}

TEST(XmlCfg, OnlyAMissingStoreIsAnEmptyOne)
{
    TempDir dir;
    // Missing: a new, empty store that a save creates.
    XmlcDoc *doc = _XMLC_Parse(dir.File("new.xml").c_str(), 0, 0);
    ASSERT_NE(doc, nullptr);
    XMLC_Close(doc);

    // There but not readable as a store now: refused, so that no later save
    // replaces the accounts it holds. A file too large to read (sparse), a
    // FIFO, a path through a regular file, a directory.
    const std::string big = dir.File("big.xml");
    WriteFile(big, "<users/>");
    // The file still begins with well-formed text, so its size is what gets it refused. The LL
    // suffix is needed because 3 << 30 does not fit a 32-bit int.
    ASSERT_EQ(truncate(big.c_str(), 3LL << 30), 0);
    // Nothing opens the FIFO for writing, so a plain blocking open for reading would hang the test
    // at this entry.
    ASSERT_EQ(mkfifo(dir.File("fifo.xml").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.File("dir.xml").c_str(), 0700), 0);
    // With "plain" a regular file, opening plain/sub.xml fails with a different system error than
    // a missing file does, and must not be taken for a new store.
    WriteFile(dir.File("plain"), "x");
    for (const std::string name : {"big.xml", "fifo.xml", "plain/sub.xml", "dir.xml"}) {
        EXPECT_EQ(_XMLC_Parse(dir.File(name).c_str(), 0, 0), nullptr) << name;
        EXPECT_NE(ERR_GetCode(), 0) << name;
    }
    struct stat st;
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3LL << 30);
}

TEST(XmlCfg, RefusesWhatCannotReadBack)
{
    XmlcDoc *doc = _XMLC_Parse(nullptr, 0, 0);
    ASSERT_NE(doc, nullptr);
    MkvMark *m = XMLC_AppendMark(doc, &doc->root, "m");
    ASSERT_NE(m, nullptr);
    // Values are written without escaping, so one holding both quote characters has no delimiter
    // left that could enclose it. Line breaks and tabs are refused too, as are empty key names and
    // those with a space or '='.
    struct {
        const char *key;
        const char *value;
        int rc;
    } cases[] = {
        {"k", "both \" and '", RC_BAD_PARAMS},
        {"k", "line\nbreak", RC_BAD_PARAMS},
        {"k", "tab\t", RC_BAD_PARAMS},
        {"bad key", "v", RC_BAD_PARAMS},
        {"k=", "v", RC_BAD_PARAMS},
        {"", "v", RC_BAD_PARAMS},
        {"k", "<a & b>", 0},
        {"k-1.x_y", "it's", 0},
        {"k", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        SCOPED_TRACE(c.value);
        EXPECT_EQ(XMLC_SetKeyInMark(m, c.key, c.value), c.rc);
    }
    EXPECT_EQ(XMLC_AppendMark(doc, m, "a b"), nullptr);
    EXPECT_EQ(XMLC_AppendMark(doc, m, "!x"), nullptr);
    const char *bad[] = {"m", "x/y"};
    MkvPath p{2, bad};
    EXPECT_EQ(XMLC_AddMark(doc, &p), RC_BAD_PARAMS);
    const char *good[] = {"m", "x"};
    MkvPath g{2, good};
    EXPECT_EQ(XMLC_SetKeyValueAsString(doc, &g, "k", "a\"'b"), RC_BAD_PARAMS);
    // No earlier step appended x under m on its own, so setting a key by path also has to create
    // the marks that are missing on the way.
    EXPECT_EQ(XMLC_SetKeyValueAsUint(doc, &g, "n", 42), 0);
    uint32_t n = 0;
    EXPECT_EQ(XMLC_GetKeyValueAsUint(doc, &g, "n", &n), 0);
    EXPECT_EQ(n, 42u);
    XMLC_Close(doc);
}

TEST(XmlCfg, DeepNestingDoesNotExhaustTheStack)
{
    TempDir dir;
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "<a>";
    std::string path = dir.File("deep.xml");
    WriteFile(path, text);
    XmlcDoc *doc = _XMLC_Parse(path.c_str(), 0, 0);
    ASSERT_NE(doc, nullptr);
    VBufString *s = XMLC_ToString(doc);
    ASSERT_NE(s, nullptr);
    // Each of the 2000 opening tags takes at least three characters, so a longer result shows that
    // the output was not cut short. Dump is not used here, since it recurses per level.
    EXPECT_GT(STRING_GetLength(s), 2000u * 3);
    STRING_Delete(s);
    doc->readonly = 1;
    XMLC_Close(doc);
}

}  // namespace

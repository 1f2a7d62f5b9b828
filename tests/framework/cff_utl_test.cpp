/*
 * Exercises the CFF library, which holds an INI-like text as a tree of nested sections and keys.
 * Most cases open a tree from text or a temporary file, change or query it through the CFF calls,
 * then compare its printed form or the saved bytes with an exact expected string. Printing gives
 * one canonical layout, so parsing a text and printing it again shows what the reader kept and
 * what it dropped. Cases that touch the disk work in their own temporary directory, and failed
 * calls are checked by their return code, in places also by the error record they leave.
 */
#include "framework/cff_utl.h"

#include "common/read_file.h"
#include "common/temp_dir.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

// The stream is a temporary, so it is flushed and closed when the statement ends, and an open on
// the next line sees all the bytes.
void WriteBytes(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The printer hands out its text in pieces through a callback. The callback captures nothing, so
// that it can convert to a plain function pointer, and reaches the result string through the user
// pointer instead.
std::string Print(Cff *cff)
{
    std::string out;
    auto w = [](const char *text, void *user) {
        static_cast<std::string *>(user)->append(text);
        return 0;
    };
    EXPECT_EQ(0, cff->ops->print(cff, w, &out));
    return out;
}

// The canonical text of what a text reads as.
std::string Reread(const std::string &text, uint32_t flags = 0)
{
    // A text that cannot be opened gives "<null>", which matches no expected layout, so the
    // comparison in the caller fails as well instead of a null tree being printed.
    Cff *cff = CFF_OpenText(text.c_str(), flags);
    EXPECT_NE(nullptr, cff);
    if (!cff) return "<null>";
    std::string out = Print(cff);
    CFF_Close(cff);
    return out;
}

// Owns one open tree and closes it at the end of the scope, also when a failed ASSERT returns from
// the test early. The conversion operator lets it be passed straight to the CFF calls. Each
// instance closes p, so hand it on as a Cff pointer and not as a copy.
struct CffPtr {
    Cff *p;
    explicit CffPtr(Cff *c) : p(c) {}
    ~CffPtr() { CFF_Close(p); }
    Cff *operator->() const { return p; }
    operator Cff *() const { return p; }
};

// The number behind a bracket is the section's depth, and a top section carries none. The text
// already has the canonical layout: CRLF line ends, three blanks of indent per level below the
// top, keys ahead of nested sections. That is why a save can reproduce it exactly. [b] stands
// twice under [a] on purpose.
const char kThreeLevels[] = "[a]\r\n"
                            "ka=1\r\n"
                            "   [b]2\r\n"
                            "   kb=x y = z\r\n"
                            "   kb2=\r\n"
                            "      [c]3\r\n"
                            "      kc=#[v]\r\n"
                            "   [b]2\r\n"
                            "[d]\r\n"
                            "kd=4\r\n";

TEST(Cff, ThreeLevelFileRoundTripsByteForByte)
{
    TempDir dir;
    for (bool bom : {false, true}) {
        SCOPED_TRACE(bom ? "with BOM" : "without BOM");
        std::string bytes = std::string(bom ? "\xEF\xBB\xBF" : "") + kThreeLevels;
        std::string in = dir.File("in.ini"), out = dir.File("out.ini");
        WriteBytes(in, bytes);
        CffPtr cff(CFF_Open(in.c_str(), 0));
        ASSERT_NE(nullptr, cff.p);
        // The byte order mark is kept as a flag of the tree, not as part of the first line, so the
        // first header still parses and the save can put the mark back.
        EXPECT_EQ(bom ? CFF_FLAG_BOM : 0u, cff->flags & CFF_FLAG_BOM);

        const char *names[] = {"a", "b", "c"};
        // A path is a count and an array of names, so the one array serves for a/b/c, a/b and a,
        // depending on the count.
        MkvPath abc{3, names};
        const char *v = nullptr;
        ASSERT_EQ(0, CFF_GetKeyValueAsString(cff, &abc, "kc", &v));
        EXPECT_STREQ("#[v]", v);
        MkvPath ab{2, names};
        ASSERT_EQ(0, CFF_GetKeyValueAsString(cff, &ab, "kb", &v));
        EXPECT_STREQ("x y = z", v);
        // The path a/b means the first [b], which holds [c]; the second [b] is empty and would
        // give 0.
        EXPECT_EQ(1u, CFF_GetMarkCount(cff, &ab));
        MkvPath a{1, names};
        // Both [b] sections count, since equal names are not merged. [c] lies one level deeper and
        // is left out.
        EXPECT_EQ(2u, CFF_GetMarkCount(cff, &a));
        EXPECT_EQ(2u, CFF_GetSectionCount(cff));

        ASSERT_EQ(0, CFF_SaveAs(cff, out.c_str()));
        EXPECT_EQ(bytes, ReadFile(out));
        // Saving onto its own path gives the same bytes again.
        ASSERT_EQ(0, CFF_Save(cff));
        EXPECT_EQ(bytes, ReadFile(in));
    }
}

// Setting a key creates the missing sections on its path. The order of the calls does not decide
// the layout: kb and ka are set after [c] exists, yet each is printed ahead of the sections nested
// beside it.
TEST(Cff, TreeBuiltByCallsIsWrittenInTheDocumentedLayout)
{
    CffPtr cff(CFF_OpenText("", 0));
    ASSERT_NE(nullptr, cff.p);
    const char *names[] = {"a", "b", "c"};
    MkvPath abc{3, names}, ab{2, names};
    ASSERT_EQ(0, CFF_SetKeyValueAsString(cff, &abc, "kc", "3"));
    ASSERT_EQ(0, CFF_SetKeyValueAsUint(cff, &ab, "kb", 2));
    // The largest 64-bit value shows that the number is neither narrowed nor written as signed.
    ASSERT_EQ(0, CFF_SetPropAsUint64(cff, "a", "ka", 18446744073709551615ull));
    ASSERT_EQ(0, CFF_AddSection(cff, "z"));
    EXPECT_EQ("[a]\r\nka=18446744073709551615\r\n"
              "   [b]2\r\n   kb=2\r\n"
              "      [c]3\r\n      kc=3\r\n"
              "[z]\r\n",
              Print(cff));
    EXPECT_EQ(Print(cff), Reread(Print(cff)));
}

TEST(Cff, ReaderQuirks)
{
    struct Case {
        const char *name;
        const char *text;
        const char *want;
    };
    // A header that is refused also drops the keys after it, up to the next valid header: in "[a]
    // k=1 [b]0 k=2" the k=2 is lost and does not fall to [a]. A line with no closing bracket is no
    // header at all, so there the k=2 does go to [a]. Line ends are chosen by what is left of the
    // text: while an LF remains, a CR is ordinary content, so "k=x\ry\n" keeps "x\ry"; without one
    // the CR ends the line and "y" is dropped for having no equals sign.
    const Case cases[] = {
        {"depth 2 before any top section", "[x]2\nk=1\n[a]\nk=2", "[a]\r\nk=2\r\n"},
        {"depth 0", "[a]\nk=1\n[b]0\nk=2", "[a]\r\nk=1\r\n"},
        {"depth not a number", "[a]\nk=1\n[b]x\nk=2", "[a]\r\nk=1\r\n"},
        {"depth with a blank", "[a]\n[b] 2\nk=2", "[a]\r\n"},
        {"depth 1 is a top section", "[a]1\nk=1", "[a]\r\nk=1\r\n"},
        {"depth without parent", "[a]\n[b]3\nk=1", "[a]\r\n"},
        {"nested goes below the last one", "[a]\n[b]2\n[c]\n[d]2\nk=1",
         "[a]\r\n   [b]2\r\n[c]\r\n   [d]2\r\n   k=1\r\n"},
        {"no closing bracket", "[a]\nk=1\n[b\nk=2", "[a]\r\nk=1\r\nk=2\r\n"},
        {"blanks inside brackets", "[  a b  ]\nk=1", "[a b]\r\nk=1\r\n"},
        {"empty brackets", "[a]\nk=1\n[ ]\nk=2", "[a]\r\nk=1\r\n"},
        {"text after first bracket", "[a]]\nk=1\n[b[c]\nk=2", "[b[c]\r\nk=2\r\n"},
        {"keys before the first header", "k=0\n[a]\nk=1", "[a]\r\nk=1\r\n"},
        {"two equals signs", "[a]\nk=x=y", "[a]\r\nk=x=y\r\n"},
        {"semicolon line", "[a]\n;c=1\n;comment", "[a]\r\n;c=1\r\n"},
        {"hash comment only at line start", "[a]\n#k=1\n  # k=3\nk=2 # not", "[a]\r\nk=2 # not\r\n"},
        {"same section twice", "[a]\nk=1\n[a]\nk=2", "[a]\r\nk=1\r\n[a]\r\nk=2\r\n"},
        {"repeated key", "[a]\nk=1\nk=2", "[a]\r\nk=1\r\nk=2\r\n"},
        {"empty key name", "[a]\n =v\nk=", "[a]\r\nk=\r\n"},
        {"trimmed", "\r\n\t [a] \n  k \t=  v  \r\n\n", "[a]\r\nk=v\r\n"},
        {"carriage returns only", "[a]\rk=1\r\rj=2", "[a]\r\nk=1\r\nj=2\r\n"},
        {"line feeds only", "[a]\nk=1\n[b]2\nj=2\n", "[a]\r\nk=1\r\n   [b]2\r\n   j=2\r\n"},
        {"CR inside a line while LF is left", "[a]\nk=x\ry\nj=1", "[a]\r\nk=x\ry\r\nj=1\r\n"},
        {"CR ends lines once no LF is left", "[a]\nk=x\ry", "[a]\r\nk=x\r\n"},
        {"line without equals sign", "[a]\njunk\nk=1", "[a]\r\nk=1\r\n"},
        {"empty text", "", ""},
        {"only blanks", " \r\n\t", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, Reread(c.text));
    }
}

TEST(Cff, LookupsReachTheFirstOfRepeatedNames)
{
    CffPtr cff(CFF_OpenText("[a]\nk=1\nk=2\n[a]\nk=3", 0));
    const char *v;
    ASSERT_EQ(0, CFF_GetPropAsString(cff, "a", "k", &v));
    EXPECT_STREQ("1", v);
    EXPECT_STREQ("a", CFF_FindDupSection(cff));
    // The count covers the first [a] alone; with the second one's k=3 it would be 3.
    EXPECT_EQ(2u, CFF_GetPropCount(cff, "a"));
}

TEST(Cff, SortedFileOrdersSectionsAtEveryLevelAndNewKeys)
{
    // The sort is stable: z=1 stays ahead of z=0, as in the text. Nested sections are sorted
    // within their parent, so the [b] under [a] is not mixed with the top-level [b].
    CffPtr cff(CFF_OpenText("[b]\nz=1\na=2\nz=0\n[a]\n[c]2\n[b]2\n[a]2\n", CFF_FLAG_SORTED));
    ASSERT_NE(nullptr, cff.p);
    EXPECT_EQ("[a]\r\n   [a]2\r\n   [b]2\r\n   [c]2\r\n[b]\r\na=2\r\nz=1\r\nz=0\r\n", Print(cff));
    // Later additions go to their sorted place and not to the end: m lands between a and z, and aa
    // between the sections a and b.
    ASSERT_EQ(0, CFF_SetPropAsString(cff, "b", "m", "5"));
    ASSERT_EQ(0, CFF_SetPropAsString(cff, "a", "k", "1"));
    ASSERT_EQ(0, CFF_AddSection(cff, "aa"));
    EXPECT_EQ("[a]\r\nk=1\r\n   [a]2\r\n   [b]2\r\n   [c]2\r\n[aa]\r\n[b]\r\na=2\r\nm=5\r\nz=1\r\nz=0\r\n", Print(cff));

    // A null key starts the walk, and each call goes on from the name found last. The repeated z
    // is therefore reported once, although two such keys are printed.
    const char *key = nullptr;
    std::string seen;
    while (CFF_GetNextProp(cff, "b", &key) == 0) seen += std::string(key) + ",";
    EXPECT_EQ("a,m,z,", seen);
}

TEST(Cff, SettersRefuseWhatTheFormatCannotHold)
{
    TempDir dir;
    std::string path = dir.File("s.ini");
    WriteBytes(path, "[s]\r\nk=1\r\n");
    CffPtr cff(CFF_Open(path.c_str(), 0));
    ASSERT_NE(nullptr, cff.p);

    // Each of these would read back differently: a CR or LF can split the line, and blanks at
    // either end are trimmed.
    const char *bad_values[] = {"a\nb", "a\r", "\nb", " lead", "trail\t", "x\r\ny"};
    for (const char *v : bad_values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(RC_BAD_PARAMS, CFF_SetPropAsString(cff, "s", "k", v));
        EXPECT_EQ(RC_BAD_PARAMS, ERR_GetCode());
        EXPECT_STREQ("CFF_SetPropAsString", ERR_GetRecord()->function);
    }
    // An equals sign would end the name early, a leading # would turn the line into a comment and
    // a leading [ into a header.
    const char *bad_keys[] = {"", "a=b", "#k", "[k", " k", "k ", "a\nb", "k\r"};
    for (const char *k : bad_keys) {
        SCOPED_TRACE(k);
        EXPECT_EQ(RC_BAD_PARAMS, CFF_SetPropAsString(cff, "s", k, "v"));
        EXPECT_EQ(RC_BAD_PARAMS, CFF_SetPropAsUint(cff, "s", k, 1));
    }
    const char *bad_sections[] = {"", "a]", " s", "s ", "a\nb", "\r"};
    for (const char *s : bad_sections) {
        SCOPED_TRACE(s);
        EXPECT_EQ(RC_BAD_PARAMS, CFF_SetPropAsString(cff, s, "k", "v"));
        EXPECT_EQ(RC_BAD_PARAMS, CFF_AddSection(cff, s));
        // The parent name is valid here, so the refusal must come from checking the last name of
        // the path too.
        const char *names[] = {"s", s};
        MkvPath p{2, names};
        EXPECT_EQ(RC_BAD_PARAMS, CFF_AddMark(cff, &p));
        EXPECT_EQ(RC_BAD_PARAMS, CFF_SetKeyValueAsString(cff, &p, "k", "v"));
    }
    // A path of no names is the root, which can hold sections but no keys.
    MkvPath root{0, nullptr};
    EXPECT_EQ(RC_BAD_PARAMS, CFF_SetKeyValueAsString(cff, &root, "k", "v"));
    EXPECT_EQ(RC_NULL_PARAM, CFF_SetPropAsString(cff, "s", "k", nullptr));

    // What the format holds is taken.
    const char *good_values[] = {"", "a=b", "#x", "[y]", "in side", "é"};
    // All the values go to the same key, so only the last one, "é", is in the file saved below.
    for (const char *v : good_values) EXPECT_EQ(0, CFF_SetPropAsString(cff, "s", "k", v)) << v;
    EXPECT_EQ(0, CFF_SetPropAsString(cff, "s[1", ";k]#", "v"));

    // The exact file content also proves that the refused calls left no stray section or key
    // behind.
    ASSERT_EQ(0, CFF_Save(cff));
    EXPECT_EQ("[s]\r\nk=é\r\n[s[1]\r\n;k]#=v\r\n", ReadFile(path));
}

// Every name and value a setter accepts reads back the same: random trees
// over an alphabet of the format's special characters.
TEST(Cff, AcceptedContentAlwaysReadsBack)
{
    // The fixed seed makes every run draw the same words, so a failing round can be repeated.
    std::mt19937 rng(11);
    // Letters are repeated to weight the draw: 12 of the 21 characters are letters, so enough
    // words are valid while special characters still turn up often.
    const std::string alphabet = "aaaabbbbcccc =#[];\r\n\t";
    auto word = [&](size_t max) {
        std::string s;
        size_t n = rng() % (max + 1);
        for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    int accepted = 0;
    for (int round = 0; round < 60; ++round) {
        CffPtr cff(CFF_OpenText("", round % 2 ? uint32_t{CFF_FLAG_SORTED} : 0u));
        for (int i = 0; i < 40; ++i) {
            std::string s1 = word(3), s2 = word(3), k = word(4), v = word(5);
            const char *names[] = {s1.c_str(), s2.c_str()};
            MkvPath p{static_cast<uint32_t>(1 + rng() % 2), names};
            int r = CFF_SetKeyValueAsString(cff, &p, k.c_str(), v.c_str());
            // The setter's verdict must agree with the separate name and value checks. With a path
            // of one name s2 is not used, so it may be invalid.
            bool ok = CFF_IsSectionNameOk(s1.c_str()) && (p.count == 1 || CFF_IsSectionNameOk(s2.c_str())) &&
                      CFF_IsKeyNameOk(k.c_str()) && CFF_IsValueOk(v.c_str());
            ASSERT_EQ(ok ? 0 : RC_BAD_PARAMS, r);
            accepted += ok;
        }
        std::string text = Print(cff);
        // The text is read with the tree's own flags, so that a sorted tree is compared with a
        // sorted one.
        ASSERT_EQ(text, Reread(text, cff->flags)) << text;
    }
    // Guards against an empty proof: if nearly all of the 60 * 40 = 2400 attempts were refused,
    // the read-back would have little to check.
    EXPECT_GT(accepted, 100);
}

TEST(Cff, SaveIsAtomicAndRefusedWhenReadOnly)
{
    TempDir dir;
    std::string path = dir.File("c.ini");
    WriteBytes(path, "[vtimer]\r\ncapacity=9\r\n");
    {
        CffPtr ro(CFF_Open(path.c_str(), CFF_FLAG_READONLY));
        ASSERT_NE(nullptr, ro.p);
        // A read-only tree can still be changed in memory; it is the save that is refused, and the
        // file keeps 9.
        ASSERT_EQ(0, CFF_SetPropAsString(ro, "vtimer", "capacity", "1"));
        EXPECT_EQ(RC_NO_PERMIT, CFF_Save(ro));
        EXPECT_STREQ("CFF_SaveAs", ERR_GetRecord()->function);
        EXPECT_EQ("[vtimer]\r\ncapacity=9\r\n", ReadFile(path));
    }

    // A non-zero fail_rename is returned from the rename step as the error to simulate; 0 lets the
    // step go ahead.
    struct Hook {
        int steps = 0;
        int fail_rename = 0;
    } hook;
    FILE_SetAtomicHook(
        [](int step, void *user) {
            auto *h = static_cast<Hook *>(user);
            ++h->steps;
            return step == FILE_ATOMIC_STEP_RENAME ? h->fail_rename : 0;
        },
        &hook);
    CffPtr cff(CFF_Open(path.c_str(), 0));
    ASSERT_EQ(0, CFF_SetPropAsString(cff, "vtimer", "capacity", "2"));
    ASSERT_EQ(0, CFF_Save(cff));
    EXPECT_GT(hook.steps, 0);
    EXPECT_EQ("[vtimer]\r\ncapacity=2\r\n", ReadFile(path));

    // The failure comes at the step that would put the new file in place, so the target must still
    // hold the complete old text with 2, though the tree already has 3.
    hook.fail_rename = EACCES;
    ASSERT_EQ(0, CFF_SetPropAsString(cff, "vtimer", "capacity", "3"));
    EXPECT_EQ(RC_CANNOT_WRITE, CFF_Save(cff));
    EXPECT_STREQ("CFF_SaveAs", ERR_GetRecord()->function);
    EXPECT_EQ("[vtimer]\r\ncapacity=2\r\n", ReadFile(path));
    // The hook's user pointer is a local of this test, so the hook is removed before the remaining
    // saves.
    FILE_SetAtomicHook(nullptr, nullptr);

    EXPECT_EQ(RC_CANNOT_OPEN, CFF_SaveAs(cff, dir.File("no/such/dir/c.ini").c_str()));
    EXPECT_EQ(RC_NULL_PARAM, CFF_SaveAs(cff, nullptr));
    EXPECT_EQ(RC_NULL_PARAM, CFF_SaveAs(nullptr, path.c_str()));
    // A tree opened from text has no path of its own for CFF_Save to write to.
    CffPtr text(CFF_OpenText("[a]", 0));
    EXPECT_EQ(RC_NOT_SUPPORT, CFF_Save(text));
}

TEST(Cff, OpenMissingFileAndModes)
{
    TempDir dir;
    EXPECT_EQ(nullptr, CFF_Open(dir.File("missing.ini").c_str(), 0));
    EXPECT_EQ(nullptr, CFF_Open(nullptr, 0));

    // With the create flag the missing parent directory and an empty file are made at the open,
    // not at the first save.
    std::string created = dir.File("sub/new.ini");
    CffPtr cff(CFF_Open(created.c_str(), CFF_FLAG_CREATE));
    ASSERT_NE(nullptr, cff.p);
    EXPECT_EQ(0u, CFF_GetSectionCount(cff));
    EXPECT_EQ("", ReadFile(created));

    std::string secret = dir.File("state/ovly.info");
    CffPtr s(CFF_Open(secret.c_str(), CFF_FLAG_CREATE | CFF_FLAG_SECRET));
    ASSERT_NE(nullptr, s.p);
    struct stat st;
    ASSERT_EQ(0, stat(secret.c_str(), &st));
    // The mask drops the file-type bits of st_mode and leaves the permissions.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(dir.File("state").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, CFF_SetPropAsString(s, "k", "key", "v"));
    // Loosens the mode on purpose: saving a secret file must bring it back to 0600, whereas the
    // plain file below keeps the 0640 it was given.
    ASSERT_EQ(0, chmod(secret.c_str(), 0640));
    ASSERT_EQ(0, CFF_Save(s));
    ASSERT_EQ(0, stat(secret.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // A plain file keeps its mode across a save.
    ASSERT_EQ(0, chmod(created.c_str(), 0640));
    ASSERT_EQ(0, CFF_SetPropAsString(cff, "a", "b", "c"));
    ASSERT_EQ(0, CFF_Save(cff));
    ASSERT_EQ(0, stat(created.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
}

TEST(Cff, LongHeaderIsWrittenWhole)
{
    // The lengths are chosen so that a line cut or split anywhere on its way out would show in the
    // comparison.
    std::string name(3000, 'n');
    CffPtr cff(CFF_OpenText("", 0));
    ASSERT_EQ(0, CFF_SetPropAsString(cff, name.c_str(), "k", std::string(5000, 'v').c_str()));
    std::string text = Print(cff);
    EXPECT_EQ("[" + name + "]\r\nk=" + std::string(5000, 'v') + "\r\n", text);
    EXPECT_EQ(text, Reread(text));
}

TEST(Cff, CopyPropAndDefaults)
{
    CffPtr cff(CFF_OpenText("[s]\nv4=abcd\nn=12\nneg=-3\nbad=x", 0));
    // "abcd" needs five bytes with its terminator. Four bytes take "abc" and the terminator, and
    // RC_FULL reports the cut.
    char buf[4];
    EXPECT_EQ(RC_FULL, CFF_CopyPropAsString(cff, "s", "v4", buf, sizeof(buf)));
    EXPECT_STREQ("abc", buf);
    char big[8];
    EXPECT_EQ(0, CFF_CopyPropAsString(cff, "s", "v4", big, sizeof(big)));
    EXPECT_STREQ("abcd", big);
    EXPECT_EQ(RC_NO_SUCH, CFF_CopyPropAsString(cff, "s", "nope", big, sizeof(big)));

    EXPECT_EQ(12u, CFF_GetPropAsUintDft(cff, "s", "n", 7));
    // The default stands in for a value that is no number as well as for a missing key, a missing
    // section or, as the last check shows, a null tree.
    EXPECT_EQ(7u, CFF_GetPropAsUintDft(cff, "s", "bad", 7));
    EXPECT_EQ(-3, CFF_GetPropAsIntDft(cff, "s", "neg", 5));
    EXPECT_EQ(5, CFF_GetPropAsIntDft(cff, "t", "neg", 5));
    EXPECT_EQ(12u, CFF_GetPropAsUint64Dft(cff, "s", "n", 1));
    EXPECT_EQ(1u, CFF_GetPropAsUint64Dft(cff, "s", "none", 1));
    EXPECT_STREQ("x", CFF_GetPropAsStringDft(cff, "s", "bad", "d"));
    EXPECT_STREQ("d", CFF_GetPropAsStringDft(nullptr, "s", "bad", "d"));
}

TEST(Cff, WalksAndSectionOperations)
{
    CffPtr cff(CFF_OpenText("[a]\nx=1\ny=2\n[b]\n[c]", 0));
    std::string seen;
    // The comma expression appends the name and then yields 0, with which the walk goes on to the
    // next section.
    CFF_WalkSection(
        cff, [](Cff *, const char *s, void *u) { return *static_cast<std::string *>(u) += s, 0; }, &seen);
    EXPECT_EQ("abc", seen);
    seen.clear();
    CFF_WalkProp(
        cff, "a",
        [](Cff *, const char *s, const char *k, void *u) {
            return *static_cast<std::string *>(u) += std::string(s) + k, 0;
        },
        &seen);
    EXPECT_EQ("axay", seen);
    EXPECT_STREQ("a", CFF_GetNextSection(cff, nullptr));
    EXPECT_STREQ("c", CFF_GetNextSection(cff, "b"));
    EXPECT_EQ(nullptr, CFF_GetNextSection(cff, "c"));
    EXPECT_EQ(1, CFF_HasProp(cff, "a", "x"));
    EXPECT_EQ(0, CFF_DelProp(cff, "a", "x"));
    EXPECT_EQ(0, CFF_HasProp(cff, "a", "x"));
    // Removing all keys leaves the section itself, so [a] is still printed at the end.
    EXPECT_EQ(0, CFF_DelAllProp(cff, "a"));
    EXPECT_EQ(0u, CFF_GetPropCount(cff, "a"));
    EXPECT_EQ(0, CFF_DelSection(cff, "b"));
    EXPECT_EQ(RC_NO_SUCH, CFF_DelSection(cff, "b"));
    EXPECT_EQ(0, CFF_HasSection(cff, "b"));
    EXPECT_EQ("[a]\r\n[c]\r\n", Print(cff));
}

TEST(Cff, ToBufferCutsAtThePieceThatDoesNotFit)
{
    CffPtr cff(CFF_OpenText("[a]\nk=1\n[b]\nj=2", 0));
    char buf[64];
    EXPECT_EQ(0, CFF_ToBuffer(cff, buf, sizeof(buf)));
    EXPECT_STREQ("[a]\r\nk=1\r\n[b]\r\nj=2\r\n", buf);
    // The first section takes 10 characters and the next bracket makes 11, which with the
    // terminator fills all 12 bytes. The call still returns 0, so unlike CFF_CopyPropAsString the
    // result code does not tell of the cut.
    char small[12];
    EXPECT_EQ(0, CFF_ToBuffer(cff, small, sizeof(small)));
    EXPECT_EQ(11u, strlen(small));
    EXPECT_EQ(std::string("[a]\r\nk=1\r\n["), small);
}

}  // namespace

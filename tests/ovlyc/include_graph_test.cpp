// The overlay's modules stay layered: read from the files' own #include
// lines, no module reaches back up to one that reaches it, so a newcomer can
// follow a packet from module to module without going round in circles. A
// module is a header and its sources (ovlyc_sproto.h with ovlyc_sproto.cpp
// and ovlyc_sproto_input.cpp); the only loop allowed is a header and its
// own source.
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Module -> module -> the include lines ("file -> header") that make the edge.
using Graph = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The module a file belongs to: its path without the extension, or for a
// source without a header of its own, the longest header path it begins with.
std::string _module_of(const std::string &stem, const std::set<std::string> &headers)
{
    if (headers.count(stem)) return stem;
    std::string best = stem;
    size_t best_len = 0;
    for (const std::string &h : headers)
        if (h.size() > best_len && stem.compare(0, h.size(), h) == 0 && stem.size() > h.size() &&
            stem[h.size()] == '_') {
            best = h;
            best_len = h.size();
        }
    return best;
}

// Reads every .h and .cpp under root/folder; includes are "folder/....h".
Graph _read_graph(const fs::path &root, const std::string &folder)
{
    std::vector<fs::path> files;
    std::set<std::string> headers;
    for (const auto &e : fs::recursive_directory_iterator(root / folder)) {
        if (!e.is_regular_file()) continue;
        const std::string ext = e.path().extension().string();
        if (ext != ".h" && ext != ".cpp") continue;
        files.push_back(e.path());
        if (ext == ".h") headers.insert(fs::relative(e.path(), root).replace_extension().generic_string());
    }
    const std::regex include("^\\s*#\\s*include\\s*\"(" + folder + "/[^\"]+)\\.h\"");
    Graph g;
    for (const fs::path &f : files) {
        const std::string rel = fs::relative(f, root).generic_string();
        const std::string from = _module_of(fs::relative(f, root).replace_extension().generic_string(), headers);
        g[from];
        std::ifstream in(f);
        std::string line;
        std::smatch m;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, m, include)) continue;
            const std::string to = _module_of(m[1].str(), headers);
            if (to != from) g[from][to].push_back(rel + " -> " + m[1].str() + ".h");
        }
    }
    return g;
}

// The strongly connected parts of more than one module (Tarjan), each sorted.
std::vector<std::vector<std::string>> _loops(const Graph &g)
{
    std::map<std::string, int> index, low;
    std::vector<std::string> stack;
    std::set<std::string> on_stack;
    std::vector<std::vector<std::string>> out;
    int next = 0;
    std::function<void(const std::string &)> visit = [&](const std::string &v) {
        index[v] = low[v] = next++;
        stack.push_back(v);
        on_stack.insert(v);
        for (const auto &[w, why] : g.at(v)) {
            if (!g.count(w)) continue;
            if (!index.count(w)) {
                visit(w);
                low[v] = std::min(low[v], low[w]);
            } else if (on_stack.count(w)) {
                low[v] = std::min(low[v], index[w]);
            }
        }
        if (low[v] != index[v]) return;
        std::vector<std::string> part;
        std::string w;
        do {
            w = stack.back();
            stack.pop_back();
            on_stack.erase(w);
            part.push_back(w);
        } while (w != v);
        if (part.size() > 1) {
            std::sort(part.begin(), part.end());
            out.push_back(part);
        }
    };
    for (const auto &[v, edges] : g)
        if (!index.count(v)) visit(v);
    return out;
}

std::string _describe(const Graph &g, const std::vector<std::string> &part)
{
    std::ostringstream s;
    s << part.size() << " modules in a loop:";
    for (const std::string &m : part) s << ' ' << m;
    s << '\n';
    const std::set<std::string> in(part.begin(), part.end());
    for (const std::string &m : part)
        for (const auto &[to, why] : g.at(m))
            if (in.count(to))
                for (const std::string &line : why) s << "  " << line << '\n';
    return s.str();
}

// The reader and the loop finder on small trees, so that a pass on the real
// tree means something.
TEST(IncludeGraph, FindsLoopsBetweenModulesOnly)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        size_t loops;
    };
    const std::string inc_a = "#include \"m/a.h\"\n", inc_b = "#include \"m/b.h\"\n", inc_c = "#include \"m/c.h\"\n";
    const Case cases[] = {
        {"header and its source", {{"a.h", ""}, {"a.cpp", inc_a}}, 0},
        {"downward only", {{"a.h", ""}, {"a.cpp", inc_a + inc_b}, {"b.h", ""}, {"b.cpp", inc_b}}, 0},
        {"two sources reach each other's headers",
         {{"a.h", ""}, {"a.cpp", inc_a + inc_b}, {"b.h", ""}, {"b.cpp", inc_b + inc_a}},
         1},
        {"a header reaching back", {{"a.h", inc_b}, {"b.h", ""}, {"b.cpp", inc_a}}, 1},
        {"three in a ring", {{"a.h", inc_b}, {"b.h", inc_c}, {"c.h", ""}, {"c.cpp", inc_a}}, 1},
        {"a second source of a module counts as the module",
         {{"a.h", ""}, {"a_more.cpp", inc_b}, {"b.h", ""}, {"b.cpp", inc_a}},
         1},
        {"an include in a comment is no edge", {{"a.h", ""}, {"a.cpp", "// " + inc_b}, {"b.h", inc_a}}, 0},
    };
    for (const Case &c : cases) {
        TempDir t("ovly-include");
        ASSERT_TRUE(t.ok());
        fs::create_directory(t / "m");
        for (const auto &[name, text] : c.files) t.Write("m/" + name, text);
        EXPECT_EQ(_loops(_read_graph(t.path(), "m")).size(), c.loops) << c.name;
    }
}

TEST(IncludeGraph, OverlayModulesHaveNoLoop)
{
    const fs::path root = OVLY_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(root / "ovlyc")) << root;
    const Graph g = _read_graph(root, "ovlyc");
    ASSERT_GT(g.size(), 20u) << "the overlay's files were not found";
    std::string report;
    for (const auto &part : _loops(g)) report += _describe(g, part);
    EXPECT_EQ(report, "");
}

}  // namespace

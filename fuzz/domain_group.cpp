// Domain-group member files and name matching: each input is written to a
// temporary file and loaded into a domain group; the loader must keep
// exactly the members a plain model of its rules keeps (lines over 511
// characters skipped, CR LF removed, empty lines skipped, the first refused
// text ending the load), and DomainGroup_Match must answer for every line,
// and for longer queries made from them, what a suffix test over the member
// texts answers: the query cut after its last '*', a member without its
// leading '*' at its end. Once every member is deleted again nothing
// matches.
#include "acl/domain_group_utl.h"
#include "fuzz/common/scratch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Fixture {
    ListRule *groups = DomainGroup_Create(nullptr);
    ListRuleEntry *group = nullptr;
    std::string path;

    Fixture()
    {
        if (!groups) abort();
        path = FUZZ_ScratchPath("domain-members");
    }
    ~Fixture() { std::remove(path.c_str()); }

    // A new group for every input: deleting a member leaves its trie nodes
    // for lock-free readers, so a group kept across inputs would carry every
    // earlier input's keys, and a finding would not repeat alone. The
    // collection frees at once (no read-copy-update allocator), so the input
    // gives back all it took.
    void NewGroup()
    {
        if (DomainGroup_DelList(groups, "fuzz") != 0 || DomainGroup_AddList(groups, "fuzz") != 0) abort();
        group = DomainGroup_FindList(groups, "fuzz");
    }
};

// The texts as the loader takes them from the file.
std::vector<std::string> Lines(const uint8_t *data, size_t size)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < size) {
        size_t j = i;
        while (j < size && data[j] != '\n') j++;
        size_t n = (j < size ? j + 1 : j) - i;
        if (n <= 511) {
            std::string line(reinterpret_cast<const char *>(data + i), n);
            line = line.c_str();  // up to an embedded NUL
            if (!line.empty() && line.back() == '\n') line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(line);
        }
        i += n;
    }
    return out;
}

// Views, not copies: the model runs for every query against every member.
bool ModelMatch(const std::vector<std::string> &members, size_t count, std::string_view query)
{
    size_t star = query.rfind('*');
    std::string_view q = star == std::string_view::npos ? query : query.substr(star + 1);
    for (size_t i = 0; i < count; i++) {
        std::string_view p = members[i];
        if (!p.empty() && p[0] == '*') p.remove_prefix(1);
        if (!p.empty() && q.size() >= p.size() && q.compare(q.size() - p.size(), p.size(), p) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fx;
    fx.NewGroup();
    FUZZ_WriteFile(fx.path, data, size);

    std::vector<std::string> lines = Lines(data, size);
    std::vector<std::string> want;
    int want_rc = 0;
    for (const std::string &t : lines) {
        if (t.empty()) continue;
        if (t.size() > 255 || (t.size() >= 2 && t.find('*', 1) != std::string::npos)) {
            want_rc = -13;
            break;
        }
        if (t == "*") {
            want_rc = -10;
            break;
        }
        bool seen = false;
        for (const std::string &m : want) seen = seen || m == t;
        if (!seen) want.push_back(t);
    }

    if (DomainGroup_LoadCfgFromFile(fx.group, fx.path.c_str()) != want_rc) abort();
    std::vector<std::string> got;
    RuleRing *ring = &fx.group->rules;
    for (ListRuleNode *n = RuleRing_Next(ring, nullptr); n; n = RuleRing_Next(ring, n))
        got.emplace_back(reinterpret_cast<DomainGroupMember *>(n)->domain);
    if (got != want) abort();

    std::vector<std::string> queries;
    for (const std::string &t : lines) {
        queries.push_back(t);
        queries.push_back("x" + t);
        queries.push_back(t + t + t);  // past the 255-character window
    }
    for (const std::string &q : queries) {
        if (DomainGroup_Match(fx.group, q.c_str()) != (ModelMatch(want, want.size(), q) ? 1 : 0)) abort();
    }

    // Deleting in another order than adding: a shared key stays until its
    // last member goes.
    for (size_t i = want.size(); i-- > 0;) {
        DomainGroup_DelDomain(fx.group, want[i].c_str());
        for (size_t k = 0; k < queries.size() && k < 16; k++) {
            if (DomainGroup_Match(fx.group, queries[k].c_str()) != (ModelMatch(want, i, queries[k]) ? 1 : 0)) abort();
        }
    }
    if (RuleRing_Count(ring) != 0) abort();
    for (const std::string &q : queries) {
        if (DomainGroup_Match(fx.group, q.c_str()) != 0) abort();
    }
    return 0;
}

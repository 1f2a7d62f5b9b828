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
#include <vector>

namespace {

struct Fixture {
    ListRule *groups = DomainGroup_Create(nullptr);
    ListRuleEntry *group = nullptr;
    std::string path;

    Fixture()
    {
        if (!groups || DomainGroup_AddList(groups, "fuzz") != 0) abort();
        group = DomainGroup_FindList(groups, "fuzz");
        path = FUZZ_ScratchPath("domain-members");
    }
    ~Fixture() { std::remove(path.c_str()); }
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

bool ModelMatch(const std::vector<std::string> &members, const std::string &query)
{
    size_t star = query.rfind('*');
    std::string q = star == std::string::npos ? query : query.substr(star + 1);
    for (const std::string &m : members) {
        std::string p = !m.empty() && m[0] == '*' ? m.substr(1) : m;
        if (!p.empty() && q.size() >= p.size() && q.compare(q.size() - p.size(), p.size(), p) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fx;
    FILE *fp = std::fopen(fx.path.c_str(), "wb");
    if (!fp || std::fwrite(data, 1, size, fp) != size || std::fclose(fp) != 0) abort();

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
        if (DomainGroup_Match(fx.group, q.c_str()) != (ModelMatch(want, q) ? 1 : 0)) abort();
    }

    // Deleting in another order than adding: a shared key stays until its
    // last member goes.
    for (size_t i = want.size(); i-- > 0;) {
        DomainGroup_DelDomain(fx.group, want[i].c_str());
        std::vector<std::string> rest(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(i));
        for (size_t k = 0; k < queries.size() && k < 16; k++) {
            if (DomainGroup_Match(fx.group, queries[k].c_str()) != (ModelMatch(rest, queries[k]) ? 1 : 0)) abort();
        }
    }
    if (RuleRing_Count(ring) != 0) abort();
    for (const std::string &q : queries) {
        if (DomainGroup_Match(fx.group, q.c_str()) != 0) abort();
    }
    return 0;
}

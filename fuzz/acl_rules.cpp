// The ACL rule parsers and the ip-acl rule file: the first byte chooses the
// ip-acl rule words, the domain-acl rule words, or the rest as a rule file
// loaded into an ip-acl list through the acl view. A rule that parses has
// an id in range, an action and ordered port bounds, enters a list holding
// its groups, and leaves it with the groups' counts back where they were;
// a load either replaces the list's rules or leaves them alone.
#include "acl/acl_app.h"
#include "acl/acl_app_domain.h"
#include "acl/acl_app_ip.h"
#include "framework/cmd_buf.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/getopt2_utl.h"
#include "framework/muc_core.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Fixture {
    CmdBuf *buf = nullptr;
    std::string path;
    ListRuleEntry *ip_group = nullptr;
    ListRuleEntry *port_group = nullptr;
    ListRuleEntry *domain_group = nullptr;

    Fixture()
    {
        if (CMD_EXP_Init() != 0) abort();
        CMD_CFG_Init();
        AclApp_Init();
        MucCore_Create(0);
        buf = CmdBuf_Create();
        if (!buf) abort();
        CmdBuf_RunCmd(buf, "config-view\nacl-view\nip-group g\nip 10.0.0.0/8\nquit\nport-group p\nport 80\nquit\n"
                           "domain-group d\ndomain a.example\nquit\nip-acl f\nrule 1 permit\nquit\ndomain-acl f\n");
        AclMucCtx *c = ACL_GetCtx(0);
        ip_group = AclIPGroup_Find(c, "g");
        port_group = AclPortGroup_Find(c, "p");
        domain_group = AclDomainGroup_Find(c, "d");
        if (!ip_group || !port_group || !domain_group) abort();
        char tmpl[] = "/tmp/ovly-fuzz-aclrules-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) abort();
        close(fd);
        path = tmpl;
    }
    ~Fixture() { std::remove(path.c_str()); }

    int32_t Refs() const { return ip_group->ref_count + port_group->ref_count + domain_group->ref_count; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fx;
    if (size == 0 || size > 4096) return 0;
    const uint8_t mode = data[0] % 3;
    AclMucCtx *c = ACL_GetCtx(0);
    const int32_t refs = fx.Refs();
    if (mode < 2) {
        std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
        line = line.substr(0, std::strlen(line.c_str()));
        char *words[ACL_LOAD_WORDS_MAX + 1];
        const int argc = cmdexp_Tokenize(line.data(), words, ACL_LOAD_WORDS_MAX);
        uint32_t id = 0;
        if (mode == 0) {
            IPAclRuleBody body;
            if (_aclappip_ParseRule(0, argc, words, &id, &body, 1) != 0) return 0;
            if (id < 1 || id > ACL_RULE_ID_MAX || body.valid != IPACL_RULE_VALID) abort();
            if (body.action != ACL_DENY && body.action != ACL_PERMIT) abort();
            if (body.src_port_low > body.src_port_high || body.dst_port_low > body.dst_port_high) abort();
            const uint32_t list = IPACL_FindListID(c->ip_acl, "f");
            if (IPACL_AddRule(c->ip_acl, list, ACL_RULE_ID_MAX + 1 - id, &body) != 0) abort();
            IPACL_DelRule(c->ip_acl, list, ACL_RULE_ID_MAX + 1 - id);
        } else {
            DomainAclRuleBody body;
            if (_acldomain_ParseRule(c, argc, words, &id, &body) != 0) return 0;
            if (id < 1 || id > ACL_RULE_ID_MAX) abort();
            if (body.action != ACL_DENY && body.action != ACL_PERMIT) abort();
            if ((body.criteria & DOMAINACL_RULE_DST_PORT) && body.dst_port_low > body.dst_port_high) abort();
            const uint32_t list = DOMAINACL_FindListID(c->domain_acl, "f");
            if (DOMAINACL_AddRule(c->domain_acl, list, id, &body) != 0) abort();
            DOMAINACL_DelRule(c->domain_acl, list, id);
        }
        if (fx.Refs() != refs) abort();
        return 0;
    }
    FILE *fp = std::fopen(fx.path.c_str(), "wb");
    if (!fp || std::fwrite(data + 1, 1, size - 1, fp) != size - 1 || std::fclose(fp) != 0) abort();
    ListRule *lr = c->ip_acl;
    const uint32_t list = IPACL_FindListID(lr, "f");
    // A marker rule tells a kept list from a replaced one.
    IPAclRuleBody marker{};
    marker.valid = IPACL_RULE_VALID;
    marker.action = ACL_PERMIT;
    IPACL_DelRule(lr, list, ACL_RULE_ID_MAX);
    if (IPACL_AddRule(lr, list, ACL_RULE_ID_MAX, &marker) != 0) abort();
    const IPAclRule *marker_rule = IPACL_FindRule(lr, list, ACL_RULE_ID_MAX);
    const std::string text = "config-view\nacl-view\nip-acl f\nload-file " + fx.path + "\n";
    const int rc = CmdBuf_RunCmd(fx.buf, text.c_str());
    const bool kept = IPACL_FindRule(lr, list, ACL_RULE_ID_MAX) == marker_rule;
    if ((rc == 0) == kept) abort();
    if (IPACL_FindListID(lr, "f") != list) abort();
    if (rc != 0 && fx.Refs() != refs) abort();
    // The new rules are in id order, each id once.
    uint32_t last = 0;
    for (uint32_t r = IPACL_NextRuleID(lr, list, 0xFFFFFFFFu); r; r = IPACL_NextRuleID(lr, list, r)) {
        if (r <= last) abort();
        last = r;
    }
    // Back to one rule: whatever the loaded rules held is released.
    CmdBuf_RunCmd(fx.buf, "config-view\nacl-view\nno ip-acl f\nip-acl f\nrule 1 permit\n");
    if (fx.Refs() != refs) abort();
    return 0;
}

/*
 * Decides whether an IPv4 packet passes an ip-acl list and remembers the flows it let through as
 * bits in two bitmaps. AclAppIPMini_Check builds a match key from the packet, lets a UDP flow
 * found in the previous bitmap pass at once, and otherwise asks ACL_Match and records a permit.
 * AclAppIPMini_Rotate ages the bitmaps, and its timer is started by the first permit that
 * ACL_Match gives. AclAppIPMini_Init must run before the window is shared, because it writes the
 * flags with a plain store.
 */
#include "acl/acl_app_ipmini.h"

#include "acl/acl_app.h"
#include "acl/ip_acl.h"
#include "base/err_utl.h"
#include "base/lookup3.h"
#include "framework/vtimer_bs.h"
#include "sys/ip46_utl.h"

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kFile = "acl_app_ipmini.c";

// With both set, the flow is found in previous from its next packet on, not only after a rotation.
// The bit in current carries it over one rotation; without renewal it is gone after the second.
// Bit 70, for example, is mask 0x40 in word 2.
void _set(IPAclMini *w, uint32_t bit, bool both)
{
    const uint32_t mask = 1u << (bit % 32);
    if (both) std::atomic_ref<uint32_t>(w->previous[bit / 32]).fetch_or(mask, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(w->current[bit / 32]).fetch_or(mask, std::memory_order_relaxed);
}

bool _test_previous(IPAclMini *w, uint32_t bit)
{
    return (std::atomic_ref<uint32_t>(w->previous[bit / 32]).load(std::memory_order_relaxed) >> (bit % 32)) & 1u;
}

uint8_t _flags(IPAclMini *w) { return std::atomic_ref<uint8_t>(w->flags).load(std::memory_order_acquire); }

// Starts the rotation of an initialised window once, before its first flow
// is written.
void _start_rotation(IPAclMini *w)
{
    if (!(_flags(w) & IPACL_MINI_ROTATION_DUE)) return;
    const auto due = static_cast<uint8_t>(IPACL_MINI_ROTATION_DUE);
    // fetch_and returns the old flags, so when several threads arrive together only the one that
    // still saw the bit adds the timer.
    if (!(std::atomic_ref<uint8_t>(w->flags).fetch_and(static_cast<uint8_t>(~due), std::memory_order_acq_rel) & due))
        return;
    // The timer copies 16 bytes of user data: the window's address in front.
    uint8_t user[16] = {};
    // Copies the pointer itself, not the window. The periodic timer keeps using that address, so
    // the window must outlive it.
    std::memcpy(user, &w, sizeof w);
    VTimer_Add(IPACL_MINI_PERIOD_MS, VTIMER_FLAG_PERIODIC, AclAppIPMini_Rotate, user);
}

class WindowLock {
public:
    // The choice to lock is made once and kept in w_, so the destructor releases exactly what was
    // taken. For a window without a mutex both ends do nothing.
    WindowLock(IPAclMini *w, int line) : w_((_flags(w) & IPACL_MINI_LOCKED) ? w : nullptr)
    {
        if (w_) MUTEX_Lock(&w_->mutex, kFile, line);
    }
    ~WindowLock()
    {
        if (w_) MUTEX_Unlock(&w_->mutex);
    }
    WindowLock(const WindowLock &) = delete;
    WindowLock &operator=(const WindowLock &) = delete;

private:
    IPAclMini *w_;
};

}  // namespace

// XOR gives both directions of a flow the same bit, so a UDP reply finds the bit its request set.
// Ports 1000 to 53 and 53 to 1000 both mix in 989.
uint32_t AclAppIPMini_FlowBit(uint32_t sip, uint32_t dip, uint16_t sport, uint16_t dport)
{
    // lookup3's final() over the two-word form with initial value 0.
    uint32_t a = 0xdeadbef7u + (sip ^ dip);
    uint32_t b = 0xdeadbef7u + ((static_cast<uint32_t>(sport) ^ dport) & 0xFFFFu);
    uint32_t c = 0xdeadbef7u;
    LOOKUP3_Final(a, b, c);
    return c & (IPACL_MINI_BITS - 1);
}

int AclAppIPMini_Init(IPAclMini *window, int locked)
{
    if (window == nullptr) return RC_NULL_PARAM;
    window->flags = static_cast<uint8_t>((locked ? IPACL_MINI_LOCKED : 0u) | IPACL_MINI_ROTATION_DUE);
    if (locked) MUTEX_Init(&window->mutex);
    return 0;
}

void AclAppIPMini_Rotate(uint32_t timer_id, void *user_data)
{
    (void)timer_id;
    if (user_data == nullptr) return;
    IPAclMini *w = nullptr;
    std::memcpy(&w, user_data, sizeof w);
    if (w == nullptr) return;
    WindowLock lock(w, __LINE__);
    for (uint32_t i = 0; i < IPACL_MINI_WORDS; i++) {
        // Reading and clearing are one step, so a bit that an unlocked writer sets meanwhile is
        // either moved or stays in the emptied word.
        const uint32_t v = std::atomic_ref<uint32_t>(w->current[i]).exchange(0, std::memory_order_relaxed);
        std::atomic_ref<uint32_t>(w->previous[i]).store(v, std::memory_order_relaxed);
    }
}

int AclAppIPMini_TestBit(const IPAclMini *window, int previous, uint32_t bit)
{
    const uint32_t *words = previous ? window->previous : window->current;
    bit &= IPACL_MINI_BITS - 1;
    return static_cast<int>((words[bit / 32] >> (bit % 32)) & 1u);
}

uint32_t AclAppIPMini_Check(IPAclMini *window, const uint8_t *packet, uint32_t length, uint32_t list_id,
                            uint32_t src_override, uint16_t sport_override)
{
    // 20 bytes is the shortest IPv4 header; the fixed offsets read below lie inside it.
    if (window == nullptr || packet == nullptr || length < 20) return ACL_DENY;
    const uint8_t proto = packet[9];
    IPAclKey key{};
    key.fields = IPACL_FIELD_SRC_IP | IPACL_FIELD_DST_IP | IPACL_FIELD_PROTOCOL;
    key.src_ip = IP46_GetBe32(packet + 12);
    key.dst_ip = IP46_GetBe32(packet + 16);
    key.protocol = proto;
    if (proto == 6) {
        const uint8_t *tcp = TCP_GetHeader(packet, length, IP46_KIND_IPV4);
        if (tcp == nullptr) return ACL_DENY;
        const uint8_t flags = tcp[13];
        // Only the opening SYN of a connection is matched.
        if ((flags & 0x12) != 0x02) return ACL_PERMIT;
        key.src_port = IP46_GetBe16(tcp);
        key.dst_port = IP46_GetBe16(tcp + 2);
        key.fields |= IPACL_FIELD_SRC_PORT | IPACL_FIELD_DST_PORT;
    } else if (proto == 17) {
        const uint8_t *udp = UDP_GetHeader(packet, length, IP46_KIND_IPV4);
        if (udp == nullptr) return ACL_DENY;
        key.src_port = IP46_GetBe16(udp);
        key.dst_port = IP46_GetBe16(udp + 2);
        key.fields |= IPACL_FIELD_SRC_PORT | IPACL_FIELD_DST_PORT;
    } else if (proto == 1) {
        const uint8_t *icmp = IP46_GetIcmpHeader(packet, length, IP46_KIND_IPV4);
        if (icmp == nullptr) return ACL_DENY;
        if (icmp[0] != 8) return ACL_PERMIT;
    }
    // The overrides replace the key's fields before both the hash and the list match, so both see
    // the same flow. Reading the override byte by byte turns network order into host order on
    // either kind of machine.
    if (src_override) key.src_ip = IP46_GetBe32(&src_override);
    if (sport_override) key.src_port = IP46_GetBe16(&sport_override);
    if (proto == 17) {
        const uint32_t bit = AclAppIPMini_FlowBit(key.src_ip, key.dst_ip, key.src_port, key.dst_port);
        WindowLock lock(window, __LINE__);
        // A hit renews the bit in current, so a flow that sends in each period keeps passing. The
        // lock ends with this block: ACL_Match runs without it, and the lock taken further down
        // does not nest.
        if (_test_previous(window, bit)) {
            _set(window, bit, false);
            return ACL_PERMIT;
        }
    }
    const uint32_t verdict = ACL_Match(0, ACL_TYPE_IP, list_id, &key);
    // A verdict other than permit goes back unchanged and leaves no bit behind.
    if (verdict != ACL_PERMIT) return verdict;
    const uint32_t bit = AclAppIPMini_FlowBit(key.src_ip, key.dst_ip, key.src_port, key.dst_port);
    _start_rotation(window);
    WindowLock lock(window, __LINE__);
    _set(window, bit, true);
    return ACL_PERMIT;
}

#include "apps/telnet_server.h"

#include "apps/localuser_core.h"
#include "apps/webcenter_ulm.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/mutex_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/mtimer_bs.h"
#include "framework/plug_mgr.h"
#include "framework/poller_comp.h"
#include "framework/poller_ins.h"
#include "sys/bcrypt.h"
#include "sys/mypoll_utl.h"
#include "sys/socket_utl.h"
#include "web/ws_guess.h"
#include "apps/ws_pwcheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char *kFile = "telnet_server.c";
constexpr uint8_t kNegotiation[] = {0xFF, 0xFB, 0x03, 0xFF, 0xFB, 0x01};
constexpr uint32_t kListenEvents = MYPOLL_EV_READ | MYPOLL_EV_CLOSE;
constexpr uint32_t kEndEvents = MYPOLL_EV_TIMEOUT | MYPOLL_EV_HUP | MYPOLL_EV_CLOSE;

enum : uint8_t { kIAC = 255, kSB = 250, kWILL = 251, kDONT = 254 };

// The services, changed by commands on their runners' threads and by the
// stop component on the poller's thread.
constinit Mutex g_lock = MUTEX_INITIALIZER;
TelsvrEntry g_entries[TELSVR_SERVICES];
bool g_entries_ready;

PollerIns *g_poller;
MyPoll *g_loop;
PollerComp g_comp;
std::atomic<int> g_sessions{0};

// A listener whose accept failed for want of descriptors pauses this long;
// the shortage is told once, until an accept succeeds (poller thread only).
constexpr uint32_t kAcceptBackoffMs = 250;
MTimer g_resume_timer;
bool g_shortage_told;

// The idle time-outs are checked on the loop's tick.
constexpr int32_t kTickMs = 1000;

struct LoginCheck;
struct Session;

// The open sessions, for the bounds (poller thread only); the counts of
// connections refused over them, read by "show limit" on any thread.
Session *g_slots[TELSVR_SESSIONS_MAX];
std::atomic<uint32_t> g_refused_total{0};
std::atomic<uint32_t> g_refused_address{0};

struct Session {
    TelsvrFilter filter;
    int fd;
    int service;       // its entry's index, for the time-outs
    int slot;          // its place in g_slots
    uint32_t address;  // the client's (network order), for the guessing limits and the bounds
    uint32_t serial;   // accept order, oldest first
    // Not a client on this machine's loopback (a relayed one is not, even
    // when its outside address is unknown): its session may give its place
    // up while it has not logged in.
    bool outside;
    bool logged_in;     // once logged in, for the rest of the session
    LoginCheck *check;  // the login check running for this session, or null
    // Input that came after the password: it waits for the check's answer
    // (and the socket is not read meanwhile), so lines typed ahead run
    // after the login, in order.
    uint8_t held[TELSVR_READ_MAX];
    int held_len;
    ExecChannel *channel;
    // Output the socket has not taken yet; the channel's write callback may
    // run on any thread (the terminal monitor), so the queue has its lock.
    Mutex out_lock;
    char *out;
    size_t out_head;
    size_t out_len;  // bytes from out_head
    size_t out_cap;
    bool want_write;
    bool dead;  // over the queue's bound, or the socket failed
};

void _ensure_entries()
{
    if (g_entries_ready) return;
    for (auto &e : g_entries) {
        std::memset(&e, 0, sizeof(e));
        e.fd = -1;
        e.login_timeout = TELSVR_LOGIN_TIMEOUT_DEFAULT;
        e.idle_timeout = TELSVR_IDLE_TIMEOUT_DEFAULT;
    }
    g_entries_ready = true;
}

// The entry of the current "telnet-service" view, or null.
TelsvrEntry *_entry(CmdCtx *ctx)
{
    const char *arg = CmdExp_GetViewArg(ctx);
    uint32_t index = 0;
    if (!arg || TXT_AtouiWithCheck(arg, &index) != 0 || index >= TELSVR_SERVICES) return nullptr;
    _ensure_entries();
    return &g_entries[index];
}

bool _has_word(int argc, char **argv, const char *word)
{
    for (int i = 0; argv && i < argc; i++)
        if (argv[i] && std::strcmp(argv[i], word) == 0) return true;
    return false;
}

// The number after the word, or fallback.
uint32_t _value_after(int argc, char **argv, const char *word, uint32_t fallback)
{
    for (int i = 0; argv && i + 1 < argc; i++) {
        uint32_t v = 0;
        if (argv[i] && std::strcmp(argv[i], word) == 0 && TXT_AtouiWithCheck(argv[i + 1], &v) == 0) return v;
    }
    return fallback;
}

// --- session output -----------------------------------------------------------

Session *_session_of(ExecChannel *channel) { return static_cast<Session *>(EXEC_GetUserData(channel, 1)); }

// Sends what the queue holds; out_lock held. False when the socket failed.
bool _drain(Session *s)
{
    while (s->out_len > 0) {
        const int n = Socket_Send(s->fd, s->out + s->out_head, s->out_len, MSG_NOSIGNAL);
        if (n == SOCKET_WOULD_BLOCK) break;
        if (n <= 0) return false;
        s->out_head += static_cast<size_t>(n);
        s->out_len -= static_cast<size_t>(n);
    }
    if (s->out_len == 0) s->out_head = 0;
    return true;
}

// Queues bytes behind what waits already; out_lock held. False over the bound.
bool _enqueue(Session *s, const char *data, size_t len)
{
    if (len > TELSVR_OUT_MAX - s->out_len) return false;
    if (s->out_head > 0 && s->out_head + s->out_len + len > s->out_cap) {
        std::memmove(s->out, s->out + s->out_head, s->out_len);
        s->out_head = 0;
    }
    if (s->out_len + len > s->out_cap) {
        size_t cap = s->out_cap ? s->out_cap : 4096;
        while (cap < s->out_len + len) cap *= 2;
        if (cap > TELSVR_OUT_MAX) cap = TELSVR_OUT_MAX;
        auto *grown = static_cast<char *>(std::realloc(s->out, cap));
        if (!grown) return false;
        s->out = grown;
        s->out_cap = cap;
    }
    std::memcpy(s->out + s->out_head + s->out_len, data, len);
    s->out_len += len;
    return true;
}

// Output that cannot wait is not sent here: the poller's thread ends the
// session when the socket turns writable (or failed).
void _send(Session *s, const char *data, size_t len)
{
    MutexGuard guard(&s->out_lock, kFile, __LINE__);
    if (s->dead) return;
    bool ok = true;
    if (s->out_len == 0) {
        while (len > 0) {
            const int n = Socket_Send(s->fd, data, len, MSG_NOSIGNAL);
            if (n == SOCKET_WOULD_BLOCK) break;
            if (n <= 0) {
                ok = false;
                break;
            }
            data += n;
            len -= static_cast<size_t>(n);
        }
    }
    if (ok && len > 0) ok = _enqueue(s, data, len);
    if (!ok) {
        s->dead = true;
        std::free(s->out);
        s->out = nullptr;
        s->out_head = s->out_len = s->out_cap = 0;
    }
    if ((!ok || s->out_len > 0) && !s->want_write) {
        s->want_write = true;
        (void)MyPoll_AddEvent(g_loop, s->fd, MYPOLL_EV_WRITE);
    }
}

int _channel_write(ExecChannel *channel, const char *text)
{
    Session *s = _session_of(channel);
    if (s && text) _send(s, text, std::strlen(text));
    return 0;
}

int _channel_read(ExecChannel *channel)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(EXEC_GetUserData(channel, 0)));
    uint8_t c = 0;
    int count = 0;
    if (Socket_ReadEx(fd, &c, 1, &count, 0) != 0 || count != 1) return 255;
    return c;
}

// --- login checks ---------------------------------------------------------------

// Password checks run on a thread of their own: a bcrypt comparison takes
// a second on a router, and this loop's thread serves every session. Made
// on first use, on the loop's thread; lives as long as the process.
WsPwCheck *g_checker;

struct LoginCheck {
    Session *session;  // null once the session ended first
    WsPwJob *job;
    uint32_t address;
    bool checked;  // the check ran (and was counted)
    char user[LOCALUSER_LOGIN_NAME_MAX + 1];
    char password[LOCALUSER_LOGIN_NAME_MAX + 1];
};

int _guess_outcome(int check)
{
    if (check == LOCALUSER_OK) return WS_GUESS_PASSED;
    return check == LOCALUSER_BAD_PASSWORD ? WS_GUESS_FAILED : WS_GUESS_NO_ACCOUNT;
}

int _check_work(void *arg)
{
    auto *c = static_cast<LoginCheck *>(arg);
    const int rc = LocalUser_Check(CMDEXP_TYPE_TELNET, c->user, c->password);
    BCRYPT_Clear(c->password, sizeof(c->password));
    // Counted here, so that hanging up after the password does not spare
    // the guesser.
    WS_Guess_End(WS_Guess_Default(), c->address, c->user, _guess_outcome(rc));
    c->checked = true;
    return rc;
}

void _end_session(Session *s);
void _arm_timeout(Session *s);
bool _feed(Session *s, const uint8_t *bytes, int count);

void _check_done(void *arg, int result, int dropped)
{
    auto *c = static_cast<LoginCheck *>(arg);
    if (!c->checked) WS_Guess_End(WS_Guess_Default(), c->address, c->user, WS_GUESS_UNCHECKED);
    Session *s = c->session;
    BCRYPT_Clear(c, sizeof(*c));
    delete c;
    if (dropped || !s) return;
    s->check = nullptr;
    uint8_t held[TELSVR_READ_MAX];
    const int held_len = s->held_len;
    std::memcpy(held, s->held, static_cast<size_t>(held_len));
    s->held_len = 0;
    EXEC_SetCurrent(s->channel);
    LocalUser_LoginDone(s->filter.runner, result);
    const bool end = _feed(s, held, held_len);
    if (!end) EXEC_FlushChannel(s->channel);
    EXEC_UnsetCurrent(s->channel);
    if (end) {
        _end_session(s);
        return;
    }
    _arm_timeout(s);
    if (!s->check) (void)MyPoll_AddEvent(g_loop, s->fd, MYPOLL_EV_READ);
}

// The login prompt's starter for telnet runners; runs on the loop's thread
// with the session's channel current.
int _start_check(CmdExp *runner, const char *user, const char *password)
{
    ExecChannel *channel = EXEC_GetCurrent();
    Session *s = channel ? static_cast<Session *>(EXEC_GetUserData(channel, 1)) : nullptr;
    if (!s || s->filter.runner != runner || s->check || !user || !password) return RC_ERROR;
    uint32_t wait = 0;
    const int admit = WS_Guess_Begin(WS_Guess_Default(), s->address, user, &wait);
    if (admit == WS_GUESS_WAIT) {
        EXEC_Printf("\r\n Too many failed logins from here; try again in %u s.", static_cast<unsigned>(wait));
        return RC_BUSY;
    }
    if (admit != WS_GUESS_OK) {
        EXEC_Print("\r\n Too many logins at once from here; try again.");
        return RC_BUSY;
    }
    if (!g_checker) g_checker = WS_PwCheck_Create(g_loop, "TelsvrPwCheck");
    auto *c = g_checker ? new (std::nothrow) LoginCheck{} : nullptr;
    if (c) {
        c->session = s;
        c->address = s->address;
        TXT_Strlcpy(c->user, user, sizeof(c->user));
        TXT_Strlcpy(c->password, password, sizeof(c->password));
        c->job = WS_PwCheck_Submit(g_checker, _check_work, _check_done, c);
    }
    if (!c || !c->job) {
        WS_Guess_End(WS_Guess_Default(), s->address, user, WS_GUESS_UNCHECKED);
        if (c) BCRYPT_Clear(c, sizeof(*c));
        delete c;
        EXEC_Print("\r\n Too many logins at once; try again.");
        return RC_BUSY;
    }
    s->check = c;
    return 0;
}

// --- sessions -----------------------------------------------------------------

// Feeds input through the filter to the runner, byte by byte so that a
// login check starting midway holds the rest. True when the runner quits.
bool _feed(Session *s, const uint8_t *bytes, int count)
{
    for (int i = 0; i < count; ++i) {
        if (s->check) {
            std::memcpy(s->held, bytes + i, static_cast<size_t>(count - i));
            s->held_len = count - i;
            return false;
        }
        if (_telsvr_Filter(&s->filter, bytes + i, 1) == RC_QUIT_APP) return true;
    }
    return false;
}

void _end_session(Session *s)
{
    // A check still running answers no one.
    if (s->check) {
        s->check->session = nullptr;
        WS_PwCheck_Drop(g_checker, s->check->job);
        s->check = nullptr;
    }
    // The channel goes first: once it is deleted no thread writes to the
    // queue any more.
    EXEC_Delete(s->channel);
    if (s->filter.runner) CmdExp_DestroyRunner(s->filter.runner);
    MyPoll_DelFd(g_loop, s->fd);
    Socket_Close(s->fd);
    std::free(s->out);
    MUTEX_Destroy(&s->out_lock);
    g_slots[s->slot] = nullptr;
    MEM_Free(s, kFile, __LINE__);
    g_sessions.fetch_sub(1, std::memory_order_relaxed);
}

// A session has logged in while its runner works below "config-view" and
// no login prompt is waiting for an answer.
bool _logged_in(const Session *s)
{
    const CmdExp *r = s->filter.runner;
    return r && !r->hook && CmdExp_GetModeDepth(r) > 1;
}

// The login deadline is armed once, at accept, and counts from the
// connection: a client that keeps typing without logging in must not hold
// its place for ever. From the login on, the service's idle time-out (0:
// none) is armed afresh after every input.
void _arm_login_deadline(Session *s)
{
    uint32_t seconds;
    {
        MutexGuard guard(&g_lock, kFile, __LINE__);
        seconds = g_entries[s->service].login_timeout;
    }
    (void)MyPoll_SetTimeoutTime(g_loop, s->fd, seconds);
}

void _arm_timeout(Session *s)
{
    if (!s->logged_in) {
        if (!_logged_in(s)) return;
        s->logged_in = true;
    }
    uint32_t seconds;
    {
        MutexGuard guard(&g_lock, kFile, __LINE__);
        seconds = g_entries[s->service].idle_timeout;
    }
    (void)MyPoll_SetTimeoutTime(g_loop, s->fd, seconds);
}

Session *_session_from_handle(const void *user)
{
    Session *s = nullptr;
    if (user) std::memcpy(&s, user, sizeof(s));
    return s;
}

int _telsvr_Session(MyPoll *, int, uint32_t events, void *user)
{
    Session *s = _session_from_handle(user);
    if (!s) return 0;
    if (events & kEndEvents) {
        _end_session(s);
        return 0;
    }
    if (events & MYPOLL_EV_WRITE) {
        MutexGuard guard(&s->out_lock, kFile, __LINE__);
        if (!s->dead && !_drain(s)) s->dead = true;
        if (!s->dead && s->out_len == 0 && s->want_write) {
            s->want_write = false;
            (void)MyPoll_DelEvent(g_loop, s->fd, MYPOLL_EV_WRITE);
        }
    }
    bool end = false;
    // While a login check runs, input waits in the socket.
    if ((events & MYPOLL_EV_READ) && !s->dead && !s->check) {
        uint8_t buf[TELSVR_READ_MAX];
        int count = 0;
        if (Socket_ReadEx(s->fd, buf, sizeof(buf), &count, 0) != 0) {
            end = true;
        } else if (count > 0) {
            EXEC_SetCurrent(s->channel);
            end = _feed(s, buf, count);
            if (!end) EXEC_FlushChannel(s->channel);
            EXEC_UnsetCurrent(s->channel);
            if (!end) _arm_timeout(s);
            if (!end && s->check) (void)MyPoll_DelEvent(g_loop, s->fd, MYPOLL_EV_READ);
        }
    }
    bool dead;
    {
        MutexGuard guard(&s->out_lock, kFile, __LINE__);
        dead = s->dead;
    }
    if (end || dead) _end_session(s);
    return 0;
}

// The pause ends on the poller's thread, in the component.
void _svr_ResumeSoon(MTimer *, void *) { POLLER_COMP_Notify(g_poller); }

// A failed accept leaves the level-triggered listener readable, and the loop
// would call it again at once for as long as descriptors are short: it stops
// watching for clients instead (they wait in the backlog) and looks again
// after a short pause.
void _svr_PauseAccept(int index, int fd, int err)
{
    {
        MutexGuard guard(&g_lock, kFile, __LINE__);
        TelsvrEntry &e = g_entries[index];
        if (!(e.flags & TELSVR_F_LISTENING) || e.fd != fd) return;
        e.flags |= TELSVR_F_PAUSED;
        MyPoll_ModifyEvent(g_loop, fd, MYPOLL_EV_CLOSE);
    }
    if (!MTimer_IsActive(&g_resume_timer)) MTimer_Add(&g_resume_timer, kAcceptBackoffMs, 0, _svr_ResumeSoon, nullptr);
    if (!g_shortage_told) {
        g_shortage_told = true;
        BS_WARN("Telnet server: out of descriptors (%s); accepting pauses until some are free.", strerror(-err));
    }
}

// The bound in all under the descriptor limit now in force (prlimit may
// change it while the daemon runs).
uint32_t _session_limit()
{
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) != 0) return TELSVR_SESSIONS_MAX;
    return TELSVR_SessionLimit(nofile.rlim_cur);
}

// Places that sessions from outside which have not logged in may take: the
// rest stay for clients on loopback and for sessions that have logged in,
// which no outsider can take (at least one is kept).
uint32_t _outside_limit(uint32_t most)
{
    const uint32_t kept = most / 4 ? most / 4 : 1;
    return most > kept ? most - kept : 1;
}

uint32_t g_serial;
std::atomic<uint32_t> g_evicted{0};

// The session from outside that has not logged in and gives its place up
// for a newcomer from address: one of the address that holds the most such
// sessions (the newcomer counted in), the oldest of them; null when there
// is none. An address that floods thus pushes out its own sessions first,
// and a user with one session keeps it until every address has as few.
Session *_eviction_victim(uint32_t address)
{
    Session *victim = nullptr;
    uint32_t victim_count = 0;
    for (Session *s : g_slots) {
        if (!s || !s->outside || s->logged_in) continue;
        uint32_t count = s->address == address ? 1 : 0;
        for (Session *o : g_slots)
            if (o && o->outside && !o->logged_in && o->address == s->address) count++;
        // Serials wrap: the older is the one further behind the next.
        if (!victim || count > victim_count ||
            (count == victim_count && g_serial - s->serial > g_serial - victim->serial)) {
            victim = s;
            victim_count = count;
        }
    }
    return victim;
}

void _evict(Session *s)
{
    static constexpr char kWhy[] = "\r\n Too many telnet sessions; this one had not logged in.\r\n";
    g_evicted.fetch_add(1, std::memory_order_relaxed);
    (void)Socket_Send(s->fd, kWhy, sizeof(kWhy) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    _end_session(s);
}

// A free place in g_slots for a client, or -1 after closing the
// connection over a bound, counted, with one line saying why. Sessions
// from outside that have not logged in hold at most _outside_limit places;
// over that, or when every place is taken, one of them makes room (see
// _eviction_victim) and only when none is left is the newcomer refused.
int _admit(int conn, uint32_t address, bool outside)
{
    const uint32_t most = _session_limit();
    uint32_t open = 0, from_address = 0, outside_waiting = 0;
    for (Session *s : g_slots) {
        if (!s) continue;
        open++;
        if (s->address == address) from_address++;
        if (s->outside && !s->logged_in) outside_waiting++;
    }
    const char *why = nullptr;
    if (from_address >= TELSVR_SESSIONS_PER_ADDRESS) {
        g_refused_address.fetch_add(1, std::memory_order_relaxed);
        why = " Too many telnet sessions from your address.\r\n";
    } else if (open >= most || (outside && outside_waiting >= _outside_limit(most))) {
        if (Session *victim = _eviction_victim(address)) {
            _evict(victim);
            open--;
        }
        if (open >= most) {
            g_refused_total.fetch_add(1, std::memory_order_relaxed);
            why = " Too many telnet sessions.\r\n";
        }
    }
    if (!why) {
        for (int i = 0; i < TELSVR_SESSIONS_MAX; i++)
            if (!g_slots[i]) return i;
        g_refused_total.fetch_add(1, std::memory_order_relaxed);
        why = " Too many telnet sessions.\r\n";
    }
    (void)Socket_Send(conn, why, std::strlen(why), MSG_NOSIGNAL | MSG_DONTWAIT);
    Socket_Close(conn);
    return -1;
}

// The address a connection counts under. A relay (a port mapping, the
// overlay's published rules) connects from loopback for an outside client:
// that client is the one to bound and to slow on wrong passwords, or one
// outsider would take the owner's places on loopback. *outside: not a
// client on this machine (a relayed one never is).
uint32_t _client_address(int conn, const sockaddr_in &peer, bool *outside)
{
    *outside = true;
    if (peer.sin_family != AF_INET) return 0;
    if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return peer.sin_addr.s_addr;
    sockaddr_in local{}, client{};
    socklen_t len = sizeof(local);
    if (getsockname(conn, reinterpret_cast<sockaddr *>(&local), &len) != 0) local = sockaddr_in{};
    if (!WebCenter_RelayClient(&peer, &local, &client)) {
        *outside = false;
        return peer.sin_addr.s_addr;
    }
    if (client.sin_family == AF_INET && (ntohl(client.sin_addr.s_addr) >> 24) != 127) return client.sin_addr.s_addr;
    return peer.sin_addr.s_addr;
}

int _svr_NewConn(MyPoll *, int fd, uint32_t events, void *user)
{
    if (!(events & MYPOLL_EV_READ)) return 0;
    int index = -1;
    if (user) std::memcpy(&index, user, sizeof(index));
    if (index < 0 || index >= TELSVR_SERVICES) return 0;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    const int conn = Socket_Accept(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len);
    if (conn < 0) {
        if (conn == -EMFILE || conn == -ENFILE || conn == -ENOBUFS || conn == -ENOMEM)
            _svr_PauseAccept(index, fd, conn);
        return 0;
    }
    g_shortage_told = false;
    bool outside = true;
    const uint32_t address = _client_address(conn, peer, &outside);
    const int slot = _admit(conn, address, outside);
    if (slot < 0) return 0;
    Socket_SetNonBlock(conn, 1);

    TelsvrEntry entry;
    {
        MutexGuard guard(&g_lock, kFile, __LINE__);
        entry = g_entries[index];
    }
    const bool interactive = (entry.flags & TELSVR_F_INTERACTIVE) != 0;
    CmdExp *runner = CMD_EXP_CreateRunner(CMDEXP_TYPE_TELNET);
    ExecChannel *channel = runner ? EXEC_Create(_channel_write, _channel_read) : nullptr;
    auto *s = channel ? static_cast<Session *>(MEM_Malloc(sizeof(Session), kFile, __LINE__)) : nullptr;
    if (!s) {
        if (channel) EXEC_Delete(channel);
        if (runner) CmdExp_DestroyRunner(runner);
        ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        Socket_Close(conn);
        return 0;
    }
    std::memset(s, 0, sizeof(*s));
    MUTEX_Init(&s->out_lock);
    s->filter.state = TELSVR_ST_DATA;
    s->filter.runner = runner;
    s->fd = conn;
    s->service = index;
    s->slot = slot;
    g_slots[slot] = s;
    s->address = address;
    s->serial = g_serial++;
    s->outside = outside;
    s->channel = channel;
    CmdExp_SetInteractive(runner, interactive ? 1 : 0);
    if (entry.muc > 0) {
        CmdExp_SetMucIndex(runner, entry.muc);
        CmdExp_SetLevel(runner, CMDEXP_LEVEL_MUC);
    }
    EXEC_SetUserData(channel, 0, reinterpret_cast<void *>(static_cast<intptr_t>(conn)));
    EXEC_SetUserData(channel, 1, s);
    g_sessions.fetch_add(1, std::memory_order_relaxed);

    // Registered before anything is sent, so that output the socket cannot
    // take at once has a registration to wait on.
    unsigned char handle[MYPOLL_USER_SIZE] = {};
    std::memcpy(handle, &s, sizeof(s));
    if (MyPoll_SetEvent(g_loop, conn, kListenEvents, _telsvr_Session, handle) != 0) {
        _end_session(s);
        return 0;
    }
    _arm_login_deadline(s);
    if (interactive) _send(s, reinterpret_cast<const char *>(kNegotiation), sizeof(kNegotiation));
    EXEC_SetCurrent(channel);
    CmdExp_ShowPrompt(runner);
    EXEC_FlushChannel(channel);
    EXEC_UnsetCurrent(channel);
    return 0;
}

// --- listeners ----------------------------------------------------------------

// The poller component: closes the listeners whose stop is pending and
// watches again the ones whose accepting paused.
void _svr_Stop(PollerComp *)
{
    MutexGuard guard(&g_lock, kFile, __LINE__);
    for (auto &e : g_entries) {
        if (e.flags & TELSVR_F_PAUSED) {
            e.flags &= static_cast<uint8_t>(~TELSVR_F_PAUSED);
            if ((e.flags & TELSVR_F_LISTENING) && !(e.flags & TELSVR_F_STOP))
                MyPoll_ModifyEvent(g_loop, e.fd, kListenEvents);
        }
        if (!(e.flags & TELSVR_F_STOP)) continue;
        e.flags &= static_cast<uint8_t>(~TELSVR_F_STOP);
        if (!(e.flags & TELSVR_F_LISTENING)) continue;
        MyPoll_DelFd(g_loop, e.fd);
        MyPoll_StopDispatch(g_loop);
        Socket_Close(e.fd);
        e.fd = -1;
        e.flags &= static_cast<uint8_t>(~TELSVR_F_LISTENING);
    }
}

// Not under g_lock: the component runner holds its own mutex while it
// calls _svr_Stop, which takes g_lock.
constinit Mutex g_init_lock = MUTEX_INITIALIZER;

int _svr_InitPoller()
{
    MutexGuard guard(&g_init_lock, kFile, __LINE__);
    if (g_loop) return 0;
    g_poller = POLLER_Get(nullptr);
    MyPoll *loop = g_poller ? POLLER_GetMyPoll(g_poller) : nullptr;
    if (!loop) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    g_comp.callback = _svr_Stop;
    POLLER_COMP_Add(g_poller, &g_comp);
    if (MyPoll_SetTimeoutInterval(loop, kTickMs) != 0) return ERR_FAIL(RC_ERROR, "MyPoll_SetTimeoutInterval", kFile);
    // The timer service needs a descriptor of its own: started now, not first
    // when descriptors have run out.
    if (MTimer_Add(&g_resume_timer, kAcceptBackoffMs, MTIMER_FLAG_PAUSED, _svr_ResumeSoon, nullptr) == 0)
        MTimer_Del(&g_resume_timer);
    g_loop = loop;
    return 0;
}

// The last listening try of _svr_Start and why it failed; g_lock held.
uint16_t g_open_port;
int g_open_errno;

// Opens and registers the listener of an entry; g_lock held.
int _svr_Start(int index)
{
    TelsvrEntry *e = &g_entries[index];
    g_open_errno = 0;
    g_open_port = 0;
    const int port = AutoPort_Open(&e->port, _svr_OpenPort, e, 0);
    if (port < 0 || e->fd < 0) {
        EXEC_Print(" Can not create server socket.\r\n");
        // The address of the last try and the system's reason; a port
        // mode that found no port to try says so instead.
        const uint32_t ip_net = htonl(e->ip);
        if (g_open_errno)
            EXEC_Printf(" %pI4:%u: %s.\r\n", &ip_net, static_cast<unsigned>(g_open_port), strerror(g_open_errno));
        else
            EXEC_Printf(" No port to listen on (%d).\r\n", port);
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    e->port.port = static_cast<uint16_t>(port);
    unsigned char handle[MYPOLL_USER_SIZE] = {};
    std::memcpy(handle, &index, sizeof(index));
    if (MyPoll_SetEvent(g_loop, e->fd, kListenEvents, _svr_NewConn, handle) != 0) {
        Socket_Close(e->fd);
        e->fd = -1;
        EXEC_Print(" Can not add socket to poll.\r\n");
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    MyPoll_Wakeup(g_loop);
    e->flags |= TELSVR_F_LISTENING;
    return 0;
}

// --- commands -----------------------------------------------------------------

const CmdFuncEntry kFuncs[] = {
    {"_telsvr_SaveCmd", CMD_FUNC(_telsvr_SaveCmd)},
    {"TELSVR_CmdService", CMD_FUNC(TELSVR_CmdService)},
    {"TELSVR_CmdInteractive", CMD_FUNC(TELSVR_CmdInteractive)},
    {"TELSVR_CmdMuc", CMD_FUNC(TELSVR_CmdMuc)},
    {"TELSVR_CmdSetIp", CMD_FUNC(TELSVR_CmdSetIp)},
    {"TELSVR_CmdSetPort", CMD_FUNC(TELSVR_CmdSetPort)},
    {"TELSVR_CmdSetPortProcessIndex", CMD_FUNC(TELSVR_CmdSetPortProcessIndex)},
    {"TELSVR_CmdSetPortPID", CMD_FUNC(TELSVR_CmdSetPortPID)},
    {"TELSVR_CmdSetPortRange", CMD_FUNC(TELSVR_CmdSetPortRange)},
    {"TELSVR_CmdSetPortAny", CMD_FUNC(TELSVR_CmdSetPortAny)},
    {"TELSVR_CmdEnable", CMD_FUNC(TELSVR_CmdEnable)},
    {"TELSVR_CmdDisable", CMD_FUNC(TELSVR_CmdDisable)},
    {"TELSVR_CmdTimeout", CMD_FUNC(TELSVR_CmdTimeout)},
    {"TELSVR_CmdShowLimit", CMD_FUNC(TELSVR_CmdShowLimit)},
    {nullptr, nullptr},
};

#define TS "cmd, telnet-service, "
constexpr const char kText[] =
    "# The telnet server\r\n"
    "view, config-view, telnetserver-view(Enter the telnetserver view), telnetserver-view, NULL\r\n"
    "save, telnetserver-view, _telsvr_SaveCmd\r\n"
    "cmd, telnetserver-view, show limit(The session bounds and the connections refused), TELSVR_CmdShowLimit\r\n"
    "view|templet, telnetserver-view, service(Configure a telnet service) %INT<0-31>(service index), telnet-service, "
    "TELSVR_CmdService\r\n" TS "interactive, TELSVR_CmdInteractive\r\n" TS
    "muc %INT<1-4095>(muc index), TELSVR_CmdMuc\r\n" TS "[no] muc, TELSVR_CmdMuc\r\n" TS
    "ip %IP(listening address), TELSVR_CmdSetIp\r\n" TS "port %INT<1-65535>(port), TELSVR_CmdSetPort\r\n" TS
    "port range %INT<1-65535>(first port) %INT<1-65535>(end port), TELSVR_CmdSetPortRange\r\n" TS
    "port pid [base %INT<0-65535>(base)], TELSVR_CmdSetPortPID\r\n" TS
    "port process-index [base %INT<1-65535>(base)], TELSVR_CmdSetPortProcessIndex\r\n" TS
    "port any, TELSVR_CmdSetPortAny\r\n" TS "server enable, TELSVR_CmdEnable\r\n" TS
    "no server enable, TELSVR_CmdDisable\r\n" TS
    "timeout login %INT<1-86400>(seconds from the connection to log in), TELSVR_CmdTimeout\r\n" TS
    "timeout idle %INT<0-86400>(idle seconds after a login or 0 for never), TELSVR_CmdTimeout\r\n";
#undef TS

}  // namespace

int _svr_OpenPort(uint16_t port, void *arg)
{
    auto *e = static_cast<TelsvrEntry *>(arg);
    g_open_port = port;
    const int fd = _Socket_Create(AF_INET, SOCK_STREAM, 0, kFile);
    if (fd < 0) {
        g_open_errno = errno;
        return ERR_FAIL(RC_CANNOT_OPEN, nullptr, kFile);
    }
    Socket_SetNonBlock(fd, 1);
    if (Socket_Listen(fd, htonl(e->ip), htons(port), SOCKET_BACKLOG_MAX) != 0) {
        g_open_errno = errno;
        Socket_Close(fd);
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    e->fd = fd;
    // Port 0 leaves the choice to the system.
    return port ? port : Socket_GetLocalPort(fd);
}

int _telsvr_Filter(TelsvrFilter *session, const uint8_t *bytes, int count)
{
    if (!session || !bytes) return 0;
    for (int i = 0; i < count; i++) {
        const uint8_t c = bytes[i];
        int data = -1;
        switch (session->state) {
        case TELSVR_ST_DATA:
            if (c == kIAC)
                session->state = TELSVR_ST_IAC;
            else if (c != 0)
                data = c;
            break;
        case TELSVR_ST_IAC:
            if (c == kIAC) {
                data = c;
                session->state = TELSVR_ST_DATA;
            } else if (c == kSB) {
                session->state = TELSVR_ST_SB;
            } else if (c >= kWILL && c <= kDONT) {
                session->state = TELSVR_ST_OPTION;
            } else {
                session->state = TELSVR_ST_DATA;
            }
            break;
        case TELSVR_ST_OPTION: session->state = TELSVR_ST_DATA; break;
        case TELSVR_ST_SB:
            if (c == kIAC) session->state = TELSVR_ST_SB_IAC;
            break;
        default: session->state = TELSVR_ST_DATA; break;
        }
        if (data < 0 || !session->runner) continue;
        const int rc = CmdExp_InputChar(session->runner, data);
        if (rc == RC_QUIT_APP || rc == RC_FORCE_QUIT_APP) return RC_QUIT_APP;
    }
    return 0;
}

extern "C" int TELSVR_Init(void)
{
    {
        MutexGuard guard(&g_lock, kFile, __LINE__);
        _ensure_entries();
    }
    CMD_CFG_RegFuncTable(kFuncs);
    LocalUser_SetCheckStarter(CMDEXP_TYPE_TELNET, _start_check);
    auto *copy = static_cast<char *>(MEM_Malloc(sizeof(kText), kFile, __LINE__));
    if (!copy) {
        ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        return 0;
    }
    std::memcpy(copy, kText, sizeof(kText));
    CMD_CFG_RegCmdText(copy, nullptr, TELSVR_SAVE_DIR, TELSVR_PLUG_NAME);
    MEM_Free(copy, kFile, __LINE__);
    return 0;
}

extern "C" int _telsvr_SaveCmd(CmdSaveCtx *writer)
{
    MutexGuard guard(&g_lock, kFile, __LINE__);
    _ensure_entries();
    for (int i = 0; i < TELSVR_SERVICES; i++) {
        const TelsvrEntry &e = g_entries[i];
        const bool timeouts =
            e.login_timeout != TELSVR_LOGIN_TIMEOUT_DEFAULT || e.idle_timeout != TELSVR_IDLE_TIMEOUT_DEFAULT;
        if (!(e.flags & (TELSVR_F_INTERACTIVE | TELSVR_F_ENABLED)) && e.port.mode == 0 && e.port.port == 0 &&
            e.ip == 0 && !timeouts)
            continue;
        if (CmdExp_SaveEnterView(writer, "service %d", i) == 0) {
            if (e.flags & TELSVR_F_INTERACTIVE) CmdExp_SavePrint(writer, "interactive");
            if (e.muc > 0) CmdExp_SavePrint(writer, "muc %d", static_cast<int>(e.muc));
            switch (e.port.mode) {
            case AUTOPORT_FIXED:
                // No port given: "port 0" would be refused by the replay.
                if (e.port.port != 0) CmdExp_SavePrint(writer, "port %u", e.port.port);
                break;
            case AUTOPORT_RANGE:
                CmdExp_SavePrint(writer, "port range %u %u", e.port.min_or_base, e.port.max_or_offset);
                break;
            case AUTOPORT_PID:
                // Base 0 is what "port pid" alone sets; earlier versions saved it as
                // "base 0", which is why the replay takes 0 as a base too.
                if (e.port.min_or_base != 0)
                    CmdExp_SavePrint(writer, "port pid base %u", e.port.min_or_base);
                else
                    CmdExp_SavePrint(writer, "port pid");
                break;
            case AUTOPORT_ADD: CmdExp_SavePrint(writer, "port process-index base %u", e.port.max_or_offset); break;
            case AUTOPORT_BY_OPEN: CmdExp_SavePrint(writer, "port any"); break;
            default: break;
            }
            if (e.ip != 0) {
                char ip[16];
                CmdExp_SavePrint(writer, "ip %s", Socket_IPv4ToTextBuf(htonl(e.ip), ip, sizeof(ip)));
            }
            if (e.login_timeout != TELSVR_LOGIN_TIMEOUT_DEFAULT)
                CmdExp_SavePrint(writer, "timeout login %u", static_cast<unsigned>(e.login_timeout));
            if (e.idle_timeout != TELSVR_IDLE_TIMEOUT_DEFAULT)
                CmdExp_SavePrint(writer, "timeout idle %u", static_cast<unsigned>(e.idle_timeout));
            if (e.flags & TELSVR_F_ENABLED) CmdExp_SavePrint(writer, "server enable");
        }
        CmdExp_SaveLeaveView(writer);
    }
    return 0;
}

extern "C" int TELSVR_CmdService(int, char **, CmdCtx *) { return 0; }

extern "C" int TELSVR_CmdInteractive(int, char **, CmdCtx *ctx)
{
    MutexGuard guard(&g_lock, kFile, __LINE__);
    TelsvrEntry *e = _entry(ctx);
    if (!e) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    e->flags |= TELSVR_F_INTERACTIVE;
    return 0;
}

extern "C" int TELSVR_CmdMuc(int argc, char **argv, CmdCtx *ctx)
{
    MutexGuard guard(&g_lock, kFile, __LINE__);
    TelsvrEntry *e = _entry(ctx);
    if (!e) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    e->muc = _has_word(argc, argv, "no") ? 0 : static_cast<int32_t>(_value_after(argc, argv, "muc", 0));
    return 0;
}

extern "C" int TELSVR_CmdSetIp(int argc, char **argv, CmdCtx *ctx)
{
    if (argc < 2 || !argv || !argv[1]) return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    const uint32_t ip = Socket_GetHostAddrH(argv[1]);
    MutexGuard guard(&g_lock, kFile, __LINE__);
    TelsvrEntry *e = _entry(ctx);
    if (!e) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    e->ip = ip;
    return 0;
}

extern "C" int TELSVR_CmdSetPort(int argc, char **argv, CmdCtx *ctx)
{
    MutexGuard guard(&g_lock, kFile, __LINE__);
    TelsvrEntry *e = _entry(ctx);
    if (!e) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    e->port.mode = AUTOPORT_FIXED;
    e->port.port = static_cast<uint16_t>(_value_after(argc, argv, "port", 0));
    return 0;
}

extern "C" int TELSVR_CmdSetPortRange(int argc, char **argv, CmdCtx *ctx)
{
    uint32_t first = 0, end = 0;
    if (argc < 4 || !argv || TXT_AtouiWithCheck(argv[2], &first) != 0 || TXT_AtouiWithCheck(argv[3], &end) != 0)
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    MutexGuard guard(&g_lock, kFile, __LINE__);
    TelsvrEntry *e = _entry(ctx);
    if (!e) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    e->port.mode = AUTOPORT_RANGE;
    e->port.min_or_base = static_cast<uint16_t>(first);
    e->port.max_or_offset = static_cast<uint16_t>(end);
    return 0;
}

extern "C" int TELSVR_CmdSetPortPID(int argc, char **argv, CmdCtx *ctx)
{
    MutexGuard guard(&g_lock, kFile, __LINE__);
    TelsvrEntry *e = _entry(ctx);
    if (!e) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    e->port.mode = AUTOPORT_PID;
    e->port.min_or_base = static_cast<uint16_t>(_value_after(argc, argv, "base", 0));
    return 0;
}

extern "C" int TELSVR_CmdSetPortProcessIndex(int argc, char **argv, CmdCtx *ctx)
{
    MutexGuard guard(&g_lock, kFile, __LINE__);
    TelsvrEntry *e = _entry(ctx);
    if (!e) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    e->port.mode = AUTOPORT_ADD;
    e->port.min_or_base = static_cast<uint16_t>(ProcessKey_GetIndex());
    e->port.max_or_offset = static_cast<uint16_t>(_value_after(argc, argv, "base", TELSVR_PROCESS_INDEX_BASE_DEFAULT));
    return 0;
}

extern "C" int TELSVR_CmdSetPortAny(int, char **, CmdCtx *ctx)
{
    MutexGuard guard(&g_lock, kFile, __LINE__);
    TelsvrEntry *e = _entry(ctx);
    if (!e) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    e->port.mode = AUTOPORT_BY_OPEN;
    e->port.port = 0;
    return 0;
}

extern "C" int TELSVR_CmdEnable(int, char **, CmdCtx *ctx)
{
    {
        MutexGuard guard(&g_lock, kFile, __LINE__);
        TelsvrEntry *e = _entry(ctx);
        if (!e) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
        e->flags |= TELSVR_F_ENABLED;
        if (e->flags & TELSVR_F_LISTENING) return 0;
    }
    if (_svr_InitPoller() != 0) return RC_NOT_FOUND;
    MutexGuard guard(&g_lock, kFile, __LINE__);
    TelsvrEntry *e = _entry(ctx);
    if (!e) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    if (e->flags & TELSVR_F_LISTENING) return 0;
    return _svr_Start(static_cast<int>(e - g_entries));
}

extern "C" int TELSVR_CmdDisable(int, char **, CmdCtx *ctx)
{
    bool notify = false;
    {
        MutexGuard guard(&g_lock, kFile, __LINE__);
        TelsvrEntry *e = _entry(ctx);
        if (!e) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
        e->flags &= static_cast<uint8_t>(~TELSVR_F_ENABLED);
        if (e->flags & TELSVR_F_LISTENING) {
            e->flags |= TELSVR_F_STOP;
            notify = true;
        }
    }
    if (notify) POLLER_COMP_Notify(g_poller);
    return 0;
}

int TELSVR_GetEntry(int index, TelsvrEntry *out)
{
    if (index < 0 || index >= TELSVR_SERVICES || !out) return RC_OUT_OF_RANGE;
    MutexGuard guard(&g_lock, kFile, __LINE__);
    _ensure_entries();
    *out = g_entries[index];
    return 0;
}

int TELSVR_SessionCount(void) { return g_sessions.load(std::memory_order_relaxed); }

uint32_t TELSVR_SessionLimit(uint64_t nofile)
{
    const uint64_t quarter = nofile / 4;
    if (quarter >= TELSVR_SESSIONS_MAX) return TELSVR_SESSIONS_MAX;
    return quarter ? static_cast<uint32_t>(quarter) : 1;
}

extern "C" int TELSVR_CmdTimeout(int argc, char **argv, CmdCtx *ctx)
{
    const bool login = _has_word(argc, argv, "login");
    const uint32_t seconds = _value_after(argc, argv, login ? "login" : "idle", 0);
    MutexGuard guard(&g_lock, kFile, __LINE__);
    TelsvrEntry *e = _entry(ctx);
    if (!e) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    (login ? e->login_timeout : e->idle_timeout) = seconds;
    return 0;
}

extern "C" int TELSVR_CmdShowLimit(int, char **, CmdCtx *)
{
    const uint32_t most = _session_limit();
    EXEC_Printf(" MaxSession:%u,MaxSessionPerAddress:%u,Sessions:%d,Refused:%u,RefusedPerAddress:%u,"
                "MaxOutsideBeforeLogin:%u,Evicted:%u\r\n",
                static_cast<unsigned>(most), static_cast<unsigned>(TELSVR_SESSIONS_PER_ADDRESS), TELSVR_SessionCount(),
                static_cast<unsigned>(g_refused_total.load(std::memory_order_relaxed)),
                static_cast<unsigned>(g_refused_address.load(std::memory_order_relaxed)),
                static_cast<unsigned>(_outside_limit(most)),
                static_cast<unsigned>(g_evicted.load(std::memory_order_relaxed)));
    return 0;
}

/*
 * Runs HTTP requests through the file-serving plugs of a web instance on the fake host and
 * compares the raw replies with files the tests write under two temporary roots. The fixture
 * builds the instance, one vhost and one context, and opens one connection; the requests of a test
 * then follow each other over it through Get, and Split cuts each reply into a comparable head and
 * body. Later tests change files between requests to show that the cache of open, watched files
 * never answers with old content, and count descriptors and watches to show its limits. Tests that
 * replace the clock or the watcher's init function put the default back themselves.
 */
#include "common/temp_dir.h"
#include "web/ws_file_cache.h"
#include "web/ws_plug_file.h"
#include "web/ws_vhost.h"
#include "ws_test_plug.h"

#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every built-in plug but Deliver over a temporary document root.
class WsFiles : public WsFixture {
protected:
    // Fixture members outlive TearDown, so both directories are still there while the instance
    // that holds files in them open is being ended.
    TempDir root1{"ws-root1"}, root2{"ws-root2"};
    WsVhost *vhost = nullptr;
    WsContext *context = nullptr;

    void SetUp() override
    {
        WsFixture::SetUp();
        // The test plug must stay silent here: with its default answer on, it would add the body
        // "hello" at RecvBodyOK to requests that the file plugs are meant to answer.
        answer = false;
        for (const char *n :
             {"WsCmd", "SetContext", "Context", "Index", "dweb", "Static", "ContentType", "ConectionType"}) {
            ASSERT_EQ(WS_Event_RegPlug(ins, n), 0);
        }
        vhost = WS_Vhost_Create(ins, "");
        context = WS_Context_Create(vhost, "site");
        ASSERT_EQ(WS_Context_SetRoot1(context, (root1.path() + "/").c_str()), 0);
        ASSERT_EQ(WS_Context_SetRoot2(context, (root2.path() + "/").c_str()), 0);
        Connect();
    }

    // Sends one request on the fixture's connection and returns all that was written for it. The
    // fields go in unchanged, so each needs its own "\r\n"; the blank line that ends the head is
    // added here. The reply also stays in host.written until the next call, which is why the tests
    // can go on checking it there.
    std::string Get(const std::string &uri, const std::string &fields = "")
    {
        host.written.clear();
        host.Feed("GET " + uri + " HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n");
        host.FeedCode(-11);
        host.Pump();
        return host.written;
    }

    // The modification time of the file in the text form the server uses for Last-Modified, read
    // from the disk at the time of the call, so it must be called after the last write to the
    // file.
    std::string Modified(const std::string &file)
    {
        struct stat sb {};
        stat(file.c_str(), &sb);
        char date[64];
        HTTP_FormatDate(static_cast<uint64_t>(sb.st_mtime), date);
        return date;
    }

    // The field names of the reply head in order, and its body.
    static std::pair<std::string, std::string> Split(const std::string &reply)
    {
        // A 304 reply, for example, becomes "HTTP/1.1 304 Not
        // Modified|Content-Length,Content-Type," with an empty body. Comparing that string checks
        // the status, the set of fields and their order at once, and leaves out values such as the
        // date that differ from run to run.
        const size_t end = reply.find("\r\n\r\n");
        if (end == std::string::npos) return {"(no head)", ""};
        std::string names;
        size_t line = reply.find("\r\n") + 2;
        // The last field ends at the very "\r\n" where the blank line's marker was found, so line
        // then becomes end + 2 and the loop stops before the body.
        while (line < end) {
            const size_t next = reply.find("\r\n", line);
            names += reply.substr(line, reply.find(':', line) - line) + ",";
            line = next + 2;
        }
        return {reply.substr(0, reply.find("\r\n")) + "|" + names, reply.substr(end + 4)};
    }
};

TEST_F(WsFiles, StaticHeadsAndBodies)
{
    const std::string big(2048, 'b');
    root1.Write("big.txt", big);
    root1.Write("empty.txt", "");
    root2.Write("two.css", "from root 2");
    mkdir(root1.File("dir").c_str(), 0755);
    // The name is six literal characters, not an encoded "..". The request for it further down
    // must return this file, which shows that the path is not percent-decoded before the lookup.
    root1.Write("%2e%2e", "literal");
    // Gives "/a/../b" something to hit: a server that folded the path to "/b" would answer 200
    // with this file instead of 404.
    root1.Write("b", "b");

    auto [head, body] = Split(Get("/big.txt"));
    EXPECT_EQ(head, "HTTP/1.1 200 OK|Content-Length,Date,Last-Modified,ETag,Content-Type,")
        << host.written.substr(0, 300);
    EXPECT_EQ(body, big);
    EXPECT_TRUE(Has(host.written, "ETag: site\r\n"));
    EXPECT_TRUE(Has(host.written, "Content-Type: text/plain\r\n"));

    std::tie(head, body) = Split(Get("/empty.txt"));
    EXPECT_TRUE(Has(head, "200 OK")) << head;
    EXPECT_TRUE(Has(host.written, "Content-Length: 0\r\n"));
    EXPECT_EQ(body, "");

    // The file exists in the second root alone, so this reply shows that the lookup goes on there
    // after the first root has no such name.
    std::tie(head, body) = Split(Get("/two.css"));
    EXPECT_EQ(body, "from root 2");

    // An absent name, a directory, paths with ".." before either kind of slash, and a path that
    // goes on below a plain file all give the same 404 head, without Date, Last-Modified or ETag.
    for (const char *missing : {"/nothing", "/dir", "/a/../b", "/a/..\\b", "/%2e%2e/x"}) {
        std::tie(head, body) = Split(Get(missing));
        EXPECT_EQ(head, "HTTP/1.1 404 Not Found|Content-Length,Content-Type,") << missing;
        EXPECT_TRUE(Has(host.written, "Content-Length: 0\r\n")) << missing;
    }
    std::tie(head, body) = Split(Get("/%2e%2e"));
    EXPECT_EQ(body, "literal");
}

TEST_F(WsFiles, SmallFileGoesOutInOneWriteAlsoWhenTheConnectionTakesLittle)
{
    const std::string kilo(1024, 'k');
    root1.Write("k.txt", kilo);
    // Only the writes of the next reply are to count. Head and 1024 body bytes must leave
    // together, so a separate write for the head would make this 2.
    host.writes = 0;
    auto [head, body] = Split(Get("/k.txt"));
    EXPECT_EQ(head, "HTTP/1.1 200 OK|Content-Length,Date,Last-Modified,ETag,Content-Type,");
    EXPECT_EQ(body, kilo);
    EXPECT_EQ(host.writes, 1);

    const std::string whole = host.written;
    // The first write now takes 7 bytes, which ends inside the status line, and then the
    // connection blocks. The rest of head and body must be kept and go out at the Pump after the
    // block is lifted.
    host.write_limits = {7, -11};
    Get("/k.txt");
    EXPECT_TRUE(host.blocked);
    host.blocked = false;
    host.Pump();
    std::tie(head, body) = Split(host.written);
    // The sizes are compared and not the texts, since the Date value may have moved on a second
    // between the two replies while its length stays the same.
    EXPECT_EQ(host.written.size(), whole.size());
    EXPECT_EQ(body, kilo);
}

TEST_F(WsFiles, FileThatGrowsAfterTheHeadSendsTheDeclaredLength)
{
    root1.Write("grow.txt", "12345");
    // The event comes after the file was looked up and before the head is built, so the file
    // doubles from 5 to 10 bytes in between. The reply must keep to the 5 bytes it found first:
    // with more, the client would take the surplus for the start of the next reply on this
    // connection.
    hook = [&](WsTrans *, uint32_t ev) {
        if (ev == WS_EVENT_PRE_BUILD_HEAD) root1.Write("grow.txt", "1234567890");
        return -1;
    };
    auto [head, body] = Split(Get("/grow.txt"));
    EXPECT_TRUE(Has(host.written, "Content-Length: 5\r\n")) << host.written;
    EXPECT_EQ(body, "12345");
    // Without the hook the next request finds a file of 10 bytes that no longer changes and must
    // send all of them, so the earlier length of 5 was not kept.
    hook = nullptr;
    std::tie(head, body) = Split(Get("/grow.txt"));
    EXPECT_EQ(body, "1234567890");
}

TEST_F(WsFiles, ConditionalRequests)
{
    const std::string file = root1.Write("c.html", "content");
    // Exactly the text the server would send as Last-Modified, which is what a client sends back
    // to ask whether its copy is still current.
    const std::string since = "If-Modified-Since: " + Modified(file) + "\r\n";
    auto [head, body] = Split(Get("/c.html", since));
    EXPECT_EQ(head, "HTTP/1.1 304 Not Modified|Content-Length,Content-Type,") << head;
    EXPECT_EQ(body, "");
    std::tie(head, body) = Split(Get("/c.html", since + "If-None-Match: site\r\n"));
    EXPECT_TRUE(Has(head, "304")) << head;
    // The date still matches but the tag is not the context's name, "site", and that alone is
    // enough to get the full file again.
    std::tie(head, body) = Split(Get("/c.html", since + "If-None-Match: other\r\n"));
    EXPECT_EQ(body, "content");
    // Dropping the first 5 characters removes the weekday, as in "Sun, 09 Sep 2001" turning into
    // "09 Sep 2001".
    std::tie(head, body) = Split(Get("/c.html", "If-Modified-Since: " + Modified(file).substr(5) + "\r\n"));
    EXPECT_EQ(body, "content");  // the same time in another form is no match
    // With two contexts in the vhost the request has to name one by cookie to reach the file. The
    // reply then carries Cache-Control: max-age=0, a field that the plain replies with a single
    // context do not have.
    WS_Context_Create(vhost, "other");
    Get("/c.html", "Cookie: domain=site\r\n");
    EXPECT_TRUE(Has(host.written, "Cache-Control: max-age=0\r\n")) << host.written;
}

// The replacement clock is a lambda without captures, so the time it returns has to live outside
// the tests. Each test that uses it sets a value before its first request with that clock.
int64_t g_clock = 0;

TEST_F(WsFiles, DateFollowsTheClockAcrossSecondsAndLastModifiedTheFile)
{
    const std::string file = root1.Write("d.txt", "d");
    root1.Write("d.cgi", "d");
    WS_Plug_SetClock([] { return g_clock; });
    auto date = [](int64_t t) {
        char text[64];
        HTTP_FormatDate(static_cast<uint64_t>(t), text);
        return "Date: " + std::string(text) + "\r\n";
    };
    g_clock = 784111777;
    // A static file and a dynamic page take turns within one second, so both kinds of reply must
    // show the same current date.
    for (const char *uri : {"/d.txt", "/d.cgi", "/d.txt"}) {
        Get(uri);
        EXPECT_TRUE(Has(host.written, date(g_clock))) << uri << "\n" << host.written;
    }
    // One second is the smallest step the date text can show, so a text kept from the second
    // before would be noticed here.
    g_clock++;
    for (const char *uri : {"/d.txt", "/d.cgi"}) {
        Get(uri);
        EXPECT_TRUE(Has(host.written, date(g_clock))) << uri << "\n" << host.written;
    }
    g_clock -= 86400;  // a clock set back is followed too
    Get("/d.txt");
    EXPECT_TRUE(Has(host.written, date(g_clock))) << host.written;
    // Back to the system clock, whose date cannot be the one from 1994 that g_clock holds. The
    // clock is not part of the instance, so leaving it replaced would reach into later tests.
    WS_Plug_SetClock(nullptr);
    Get("/d.txt");
    EXPECT_FALSE(Has(host.written, date(g_clock))) << host.written;

    EXPECT_TRUE(Has(host.written, "Last-Modified: " + Modified(file) + "\r\n")) << host.written;
    // The second entry is the modification time, the one that Last-Modified reports. 1000000000
    // seconds after the epoch is 01:46:40 GMT on 9 September 2001.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    Get("/d.txt");
    EXPECT_TRUE(Has(host.written, "Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n")) << host.written;
}

// Open descriptors but the file cache's change watcher, which the
// instance keeps from its first file on.
int OpenDescriptors()
{
    // The count also takes in "." and ".." and the descriptor opendir itself uses. These are the
    // same at each call, so only differences between two counts mean anything.
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            char link[64] = "";
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t len = readlink(path.c_str(), link, sizeof(link) - 1);
            // An entry whose link cannot be read is counted as well. The buffer starts zeroed and
            // readlink gets one byte less than its size, so the text is terminated even when a
            // long target is cut.
            if (len <= 0 || strcmp(link, "anon_inode:inotify") != 0) n++;
        }
        closedir(d);
    }
    return n;
}

TEST_F(WsFiles, FileServedAgainIsSeenAsItNowIsAndItsDescriptorIsKeptOnce)
{
    // Taken before the first request, when the cache holds nothing yet; the later counts are
    // measured against it.
    const int before = OpenDescriptors();
    const std::string file = root1.Write("f.txt", "one");
    for (int i = 0; i < 3; i++) EXPECT_EQ(Split(Get("/f.txt")).second, "one");
    EXPECT_EQ(OpenDescriptors(), before + 1) << "one descriptor kept for the file";

    root1.Write("f.txt", "two");  // in place, same length
    EXPECT_EQ(Split(Get("/f.txt")).second, "two");
    root1.Write("f.txt", "three");  // in place, longer
    EXPECT_EQ(Split(Get("/f.txt")).second, "three");
    EXPECT_TRUE(Has(host.written, "Content-Length: 5\r\n")) << host.written;
    root1.Write("new.tmp", "four");  // replaced by a rename
    ASSERT_EQ(rename(root1.File("new.tmp").c_str(), file.c_str()), 0);
    EXPECT_EQ(Split(Get("/f.txt")).second, "four");
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    if (access(file.c_str(), R_OK) != 0) {  // root reads it all the same
        EXPECT_TRUE(Has(Get("/f.txt"), "404 Not Found")) << host.written;
    }
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(Split(Get("/f.txt")).second, "four");
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    Get("/f.txt");
    EXPECT_TRUE(Has(host.written, "Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n")) << host.written;
    // The file has been replaced, locked, unlocked and given a new time by now, and still one
    // descriptor is held: the one for the file that was renamed away must have been closed.
    EXPECT_EQ(OpenDescriptors(), before + 1);
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_TRUE(Has(Get("/f.txt"), "404 Not Found")) << host.written;

    // A file nobody asked for lately (the deleted one too: the clock went
    // back) is closed at the next request.
    WS_Plug_SetClock([] { return g_clock; });
    g_clock = 784111777;
    root1.Write("g.txt", "g");
    root1.Write("h.txt", "h");
    EXPECT_EQ(Split(Get("/g.txt")).second, "g");
    // One more than at the start, and that one is g.txt; the entry of the deleted f.txt no longer
    // holds a descriptor.
    EXPECT_EQ(OpenDescriptors(), before + 1);
    g_clock += 60;
    EXPECT_EQ(Split(Get("/h.txt")).second, "h");
    EXPECT_EQ(OpenDescriptors(), before + 1) << "the idle one closed, the new one kept";
    // Now h.txt was last asked for 5 seconds ago and stays open, while g.txt, closed after 60 idle
    // seconds, is opened again, which makes two.
    g_clock += 5;
    EXPECT_EQ(Split(Get("/g.txt")).second, "g");
    EXPECT_EQ(OpenDescriptors(), before + 2) << "both asked for lately";
    WS_Plug_SetClock(nullptr);

    // The instance closes what it kept when it ends.
    host.RaiseTimeout();
    // The time-out has ended the connection, so this must drop the last reference: the result 0
    // and the descriptor count back at its start show that nothing is left open.
    EXPECT_EQ(WS_Instance_Unref(ins), 0);
    EXPECT_EQ(OpenDescriptors(), before);
    // TearDown drops a reference on ins and expects 0 from that, so it needs a live instance
    // again.
    ins = WS_Instance_Create(&WsFakeHost::Ops());
}

// What a fresh look at the file gives: its bytes, or 404 where it cannot be
// read (root reads a file whatever its mode).
std::string Expected(const std::string &file, const std::string &bytes)
{
    return access(file.c_str(), R_OK) == 0 ? bytes : "404";
}

std::string BodyOr404(const std::pair<std::string, std::string> &reply)
{
    // Looking for the text at position 0 only makes this a prefix test, so that the status line
    // decides and not a "404" somewhere in the reply.
    return reply.first.rfind("HTTP/1.1 404", 0) == 0 ? "404" : reply.second;
}

// A served file is kept open and watched with every directory on its way,
// and then answered without a stat; every change of its bytes, its mode,
// its name or a directory's name, made just before a request, shows in that
// request's answer.
TEST_F(WsFiles, WatchedFileShowsEveryChangeAtTheNextRequest)
{
    const std::string d = root1.File("d"), e = root1.File("d/e"), file = root1.File("d/e/f.txt");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(e.c_str(), 0755), 0);
    // The bytes the regular d/e/f.txt holds, carried from step to step so that steps which change
    // only modes or directory names can say what must be served.
    std::string now;
    // Opening with "w" truncates the existing file and keeps its inode, unlike the rename step,
    // which puts a new inode under the name.
    auto write = [&](const std::string &path, const std::string &bytes) {
        std::FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(bytes.c_str(), f);
        std::fclose(f);
    };
    struct Step {
        const char *what;
        std::function<std::string(int)> change;  // the bytes the file now holds, or "404"
    };
    // The order matters: each step starts from the tree the one before it left, and the last one
    // restores the layout so that the next round can begin. The round number in the bytes makes an
    // answer left over from an earlier round differ from the expected one.
    const Step steps[] = {
        {"written in place",
         [&](int i) {
             write(file, now = "in place " + std::to_string(i));
             return now;
         }},
        {"replaced by a rename",
         [&](int i) {
             now = "renamed over " + std::to_string(i);
             write(root1.File("d/e/new.tmp"), now);
             EXPECT_EQ(rename(root1.File("d/e/new.tmp").c_str(), file.c_str()), 0);
             return now;
         }},
        {"deleted",
         [&](int) {
             EXPECT_EQ(unlink(file.c_str()), 0);
             return std::string("404");
         }},
        {"made again",
         [&](int i) {
             write(file, now = "again " + std::to_string(i));
             return now;
         }},
        {"mode 0",
         [&](int) {
             EXPECT_EQ(chmod(file.c_str(), 0), 0);
             return Expected(file, now);
         }},
        {"mode 0644",
         [&](int) {
             EXPECT_EQ(chmod(file.c_str(), 0644), 0);
             return now;
         }},
        {"directory mode 0",
         [&](int) {
             EXPECT_EQ(chmod(e.c_str(), 0), 0);
             return Expected(file, now);
         }},
        {"directory mode 0755",
         [&](int) {
             EXPECT_EQ(chmod(e.c_str(), 0755), 0);
             return now;
         }},
        {"directory swapped",
         [&](int i) {
             // The old directory is moved away with its file still inside, and the path then leads
             // through a new inode of the same name. A cache that went on trusting the old
             // directory would serve the old file.
             EXPECT_EQ(rename(e.c_str(), root1.File("d/old").c_str()), 0);
             EXPECT_EQ(mkdir(e.c_str(), 0755), 0);
             now = "new directory " + std::to_string(i);
             write(file, now);
             EXPECT_EQ(unlink(root1.File("d/old/f.txt").c_str()), 0);
             EXPECT_EQ(rmdir(root1.File("d/old").c_str()), 0);
             return now;
         }},
        {"written through another link",
         [&](int i) {
             // The second name lies in the root and not in d/e, so the write changes the file
             // without touching an entry of its own directory. The extra name is removed again, or
             // link would fail in the next round.
             EXPECT_EQ(link(file.c_str(), root1.File("other").c_str()), 0);
             now = "through the link " + std::to_string(i);
             write(root1.File("other"), now);
             EXPECT_EQ(unlink(root1.File("other").c_str()), 0);
             return now;
         }},
        {"upper directory swapped for a link",
         [&](int i) {
             // The path now runs through a symbolic link to another tree. The variable now is left
             // alone on purpose: the regular file is only parked under d0, and its bytes count
             // again after the next step.
             EXPECT_EQ(rename(d.c_str(), root1.File("d0").c_str()), 0);
             EXPECT_EQ(mkdir(root1.File("d1").c_str(), 0755), 0);
             EXPECT_EQ(mkdir(root1.File("d1/e").c_str(), 0755), 0);
             write(root1.File("d1/e/f.txt"), "behind a link " + std::to_string(i));
             EXPECT_EQ(symlink("d1", d.c_str()), 0);
             return "behind a link " + std::to_string(i);
         }},
        {"upper directory back",
         [&](int) {
             // unlink removes the symbolic link itself and not the tree behind it; d1 is taken
             // apart below so that mkdir can make it anew in the next round.
             EXPECT_EQ(unlink(d.c_str()), 0);
             EXPECT_EQ(rename(root1.File("d0").c_str(), d.c_str()), 0);
             EXPECT_EQ(unlink(root1.File("d1/e/f.txt").c_str()), 0);
             EXPECT_EQ(rmdir(root1.File("d1/e").c_str()), 0);
             EXPECT_EQ(rmdir(root1.File("d1").c_str()), 0);
             return now;
         }},
    };
    write(file, now = "first");
    // 40 rounds of 12 steps give 480 changes, each made directly before the request that has to
    // show it, so that a change noticed late has many chances to come to light.
    for (int i = 0; i < 40; i++) {
        for (const Step &step : steps) {
            SCOPED_TRACE(std::string(step.what) + " in round " + std::to_string(i));
            // Asked twice before the change: the second answer comes from the cache.
            BodyOr404(Split(Get("/d/e/f.txt")));
            BodyOr404(Split(Get("/d/e/f.txt")));
            const std::string expected = step.change(i);
            ASSERT_EQ(BodyOr404(Split(Get("/d/e/f.txt"))), expected);
        }
    }
    // One path was asked for throughout, so one entry is expected. If the file had dropped to
    // unwatched checks the answers would still be right, and this count alone would tell.
    EXPECT_EQ(WS_FileCache_Counts(ins).watched, 1u) << "the file was served from the watched cache";
}

// However many files and directories are asked for, the cache keeps at most
// its number of open files and of watches; what it cannot watch is still
// served as it now is.
TEST_F(WsFiles, CacheStaysWithinItsBoundsOfFilesAndWatches)
{
    const int before = OpenDescriptors();
    std::vector<std::string> names;
    for (int i = 0; i < 120; i++) {
        // File 73, for example, is b23/c73/f. The 120 files share 50 upper directories but each
        // has its own lower one, which makes 170 directories to watch.
        const std::string dir = "b" + std::to_string(i % 50), sub = dir + "/c" + std::to_string(i);
        // Unchecked, because from file 50 on the upper directory already exists and mkdir fails.
        mkdir(root1.File(dir).c_str(), 0755);
        ASSERT_EQ(mkdir(root1.File(sub).c_str(), 0755), 0);
        names.push_back(sub + "/f");
        root1.Write(names.back(), "file " + std::to_string(i));
    }
    std::string deep;
    // Two levels more than WS_FILE_CACHE_DEPTH, so this file lies too deep to be watched and must
    // still be served correctly.
    for (int i = 0; i < WS_FILE_CACHE_DEPTH + 2; i++) {
        deep += "z/";
        mkdir(root1.File(deep).c_str(), 0755);
    }
    names.push_back(deep + "f");
    root1.Write(names.back(), "deep");
    // Round 0 reads the files as first written. Rounds 1 and 2 rewrite each file just before
    // asking for it, so an entry kept from the round before would show old bytes.
    for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < names.size(); i++) {
            SCOPED_TRACE(names[i]);
            const std::string bytes = "round " + std::to_string(round) + " of " + names[i];
            if (round > 0) root1.Write(names[i], bytes);
            const std::string body = Split(Get("/" + names[i])).second;
            ASSERT_EQ(body, round > 0 ? bytes : i + 1 == names.size() ? "deep" : "file " + std::to_string(i));
            // The limits are checked after each single request and not just at the end, so going
            // over them for a moment is caught too. The watcher's own descriptor is left out by
            // OpenDescriptors.
            const WsFileCacheCounts n = WS_FileCache_Counts(ins);
            ASSERT_LE(n.files, uint32_t{WS_FILE_CACHE_SLOTS});
            ASSERT_LE(n.watches, uint32_t{WS_FILE_CACHE_WATCHES});
            ASSERT_LE(n.watched, n.files);
            ASSERT_LE(OpenDescriptors(), before + WS_FILE_CACHE_SLOTS);
        }
    }
    const WsFileCacheCounts n = WS_FileCache_Counts(ins);
    EXPECT_TRUE(n.watcher);
    EXPECT_GT(n.watched, 0u);
    EXPECT_LT(n.watched, n.files) << "the deep file, and files past the watch limit, are kept unwatched";
}

// Without a watcher (the system refuses one) every request looks at the
// file as before, and changes show all the same.
TEST_F(WsFiles, WithoutAWatcherEveryRequestChecksTheFile)
{
    // Fails the way the system does when a process has no descriptors left. It must be in place
    // before the first request, since that is when the instance sets up its watcher.
    WS_FileCache_SetWatcherInit([](int) {
        errno = EMFILE;
        return -1;
    });
    const std::string file = root1.Write("f.txt", "one");
    EXPECT_EQ(Split(Get("/f.txt")).second, "one");
    EXPECT_EQ(Split(Get("/f.txt")).second, "one");
    root1.Write("f.txt", "two");
    EXPECT_EQ(Split(Get("/f.txt")).second, "two");
    root1.Write("new.tmp", "three");
    ASSERT_EQ(rename(root1.File("new.tmp").c_str(), file.c_str()), 0);
    EXPECT_EQ(Split(Get("/f.txt")).second, "three");
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_TRUE(Has(Get("/f.txt"), "404 Not Found")) << host.written;
    root1.Write("f.txt", "four");
    EXPECT_EQ(Split(Get("/f.txt")).second, "four");
    // The counts are taken while the failing init is still set, and the default is put back before
    // the checks.
    const WsFileCacheCounts n = WS_FileCache_Counts(ins);
    WS_FileCache_SetWatcherInit(nullptr);
    EXPECT_FALSE(n.watcher);
    // Having no watcher does not turn the cache off: the file is still kept open, but with no
    // watch on it.
    EXPECT_EQ(n.files, 1u);
    EXPECT_EQ(n.watched, 0u);
    EXPECT_EQ(n.watches, 0u);
}

TEST_F(WsFiles, DynamicPages)
{
    // The upper-case extension must also select the dynamic handling. The tag is replaced by the
    // list of contexts, here the single "site", and the text around it stays as it is.
    root1.Write("p.CGI", "<html><?cgi domain.list?></html>");
    // A page without any tag must come out byte for byte.
    root1.Write("big.cgi", std::string(3000, 'x'));
    auto [head, body] = Split(Get("/p.CGI"));
    EXPECT_EQ(body, R"(<html>[{"Name":"site"}]</html>)");
    EXPECT_TRUE(Has(host.written, "Pragma: no-cache\r\n")) << host.written;
    EXPECT_TRUE(Has(host.written, "Cache-Control: no-cache\r\n"));
    std::tie(head, body) = Split(Get("/big.cgi"));
    EXPECT_EQ(body, std::string(3000, 'x'));
    std::tie(head, body) = Split(Get("/none.cgi"));
    EXPECT_TRUE(Has(head, "404 Not Found")) << head;
}

}  // namespace

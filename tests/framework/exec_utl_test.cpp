/*
 * Checks an output channel that gathers small prints in a buffer and passes them to a write
 * callback on a flush or when the buffer would overflow. The print calls take no channel argument;
 * they use the one that is current for the calling thread. Capture owns a channel and collects
 * what its callback gets, and Current installs that channel. Declaring Capture before Current
 * matters, because the thread then lets go of the channel before it is deleted. The monitor tests
 * also register a log sink, which copies log text to the same callback.
 */
#include "framework/exec_utl.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "base/mem_utl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

// A channel whose write callback collects every call it receives.
struct Capture {
    // One entry for each callback call, so a test can see where the output was split as well as
    // what it says.
    std::vector<std::string> writes;
    ExecChannel *ch = nullptr;

    // The callbacks are static and find their object through user word 0. The channel keeps this
    // object's address, so a Capture has to stay where it was built.
    Capture() : ch(EXEC_Create(_write, _read)) { EXEC_SetUserData(ch, 0, this); }
    ~Capture() { EXEC_Delete(ch); }
    std::string all() const
    {
        std::string s;
        for (const auto &w : writes) s += w;
        return s;
    }
    std::string input = "xy";

    static int _write(ExecChannel *ch, const char *text)
    {
        static_cast<Capture *>(EXEC_GetUserData(ch, 0))->writes.emplace_back(text);
        return 0;
    }
    static int _read(ExecChannel *ch)
    {
        auto *c = static_cast<Capture *>(EXEC_GetUserData(ch, 0));
        if (c->input.empty()) return -1;
        // Going through unsigned char keeps bytes from 0x80 up positive, so that none is mistaken
        // for the -1 that marks the end.
        int v = static_cast<unsigned char>(c->input[0]);
        c->input.erase(0, 1);
        return v;
    }
};

// Makes a channel current for one test and leaves the thread without one.
struct Current {
    explicit Current(ExecChannel *ch) { EXEC_SetCurrent(ch); }
    ~Current() { EXEC_SetCurrent(nullptr); }
};

}  // namespace

TEST(ExecChannel, SmallPrintsWaitForFlush)
{
    Capture c;
    Current cur(c.ch);
    EXPECT_EQ(EXEC_Print("abc"), 0);
    EXEC_Printf("%s-%d", "x", 5);
    EXPECT_TRUE(c.writes.empty());
    EXEC_Flush();
    ASSERT_EQ(c.writes.size(), 1u);
    EXPECT_EQ(c.writes[0], "abcx-5");
    EXEC_Flush();  // nothing buffered: no empty write
    EXPECT_EQ(c.writes.size(), 1u);
}

TEST(ExecChannel, LongPrintArrivesWholeAfterBufferedText)
{
    Capture c;
    Current cur(c.ch);
    EXEC_Print("head ");
    const std::string big(600, 'z');
    EXEC_Print(big.c_str());
    // 600 characters do not fit the buffer, so the waiting text goes out first and the long text
    // follows in one piece. The other order would swap the output.
    ASSERT_EQ(c.writes.size(), 2u);
    EXPECT_EQ(c.writes[0], "head ");
    EXPECT_EQ(c.writes[1], big);
}

TEST(ExecChannel, BufferThresholds)
{
    struct Step {
        size_t buffered;             // printed first
        size_t next;                 // then this many
        std::vector<size_t> writes;  // write sizes seen after both, before any flush
    };
    // Text stays buffered as long as the total is below 511. With 100 + 411 the 100 go out and the
    // 411 wait; with 100 + 600 the second text is too large to wait, so both go out. In 510 + 1
    // the single new character is what remains buffered.
    const Step steps[] = {
        {0, 510, {}},       // fits
        {0, 511, {511}},    // as large as the buffer: straight through
        {100, 410, {}},     // 510 in all still fits
        {100, 411, {100}},  // reaching 511 sends what waits first
        {100, 600, {100, 600}}, {510, 1, {510}},
    };
    for (const Step &s : steps) {
        Capture c;
        Current cur(c.ch);
        const std::string a(s.buffered, 'a'), b(s.next, 'b');
        if (!a.empty()) EXEC_Print(a.c_str());
        EXEC_Print(b.c_str());
        std::vector<size_t> sizes;
        for (const auto &w : c.writes) sizes.push_back(w.size());
        EXPECT_EQ(sizes, s.writes) << s.buffered << "+" << s.next;
        EXEC_Flush();
        // However the writes were split, nothing is lost and the order holds.
        EXPECT_EQ(c.all(), a + b);
    }
}

TEST(ExecChannel, PrintfCutsAt1023)
{
    Capture c;
    Current cur(c.ch);
    const std::string big(1500, 'q');
    // The formatted text is cut to 1023 characters, so the last 477 of the 1500 are dropped
    // without an error.
    EXEC_Printf("%s", big.c_str());
    EXEC_Flush();
    EXPECT_EQ(c.all(), std::string(1023, 'q'));
}

TEST(ExecChannel, PrintfUsesTheSystemEngine)
{
    Capture c;
    Current cur(c.ch);
    const unsigned char ip[4] = {10, 0, 0, 1};
    // %pI4 takes a pointer to four address bytes. The C library's printf would print the pointer
    // itself, followed by "I4".
    EXEC_Printf("%pI4:%u", ip, 80u);
    EXEC_Flush();
    EXPECT_EQ(c.all(), "10.0.0.1:80");
}

TEST(ExecChannel, NoCurrentChannelDropsEverything)
{
    Capture c;
    // The channel exists but is not current, so the prints below have no place to go and still
    // report success.
    EXEC_SetCurrent(nullptr);
    EXPECT_EQ(EXEC_GetCurrent(), nullptr);
    EXPECT_EQ(EXEC_Print("lost"), 0);
    EXEC_Printf("lost %d", 1);
    EXEC_PrintHex("ab", 2);
    EXEC_PrintLastError("p");
    EXPECT_EQ(EXEC_Flush(), 0);
    EXPECT_EQ(EXEC_GetChar(), 0);
    // Flushing the channel directly shows that the lost text did not end up in its buffer either.
    EXEC_FlushChannel(c.ch);
    EXPECT_TRUE(c.writes.empty());
}

TEST(ExecChannel, CurrentIsPerThreadAndUnsetOnlyWhenSame)
{
    Capture a, b;
    Current cur(a.ch);
    // Unsetting a channel that is not the current one must change nothing, so that one channel's
    // cleanup cannot detach another.
    EXEC_UnsetCurrent(b.ch);
    EXPECT_EQ(EXEC_GetCurrent(), a.ch);
    // Starts out non-null, so a null afterwards can only have come from the new thread.
    ExecChannel *seen = a.ch;
    std::thread([&] { seen = EXEC_GetCurrent(); }).join();
    EXPECT_EQ(seen, nullptr);
    EXEC_UnsetCurrent(a.ch);
    EXPECT_EQ(EXEC_GetCurrent(), nullptr);
}

TEST(ExecChannel, DeleteUnsetsAndDropsUnflushedText)
{
    std::vector<std::string> writes;
    ExecChannel *ch = EXEC_Create([](ExecChannel *, const char *) { return 0; }, nullptr);
    ASSERT_NE(ch, nullptr);
    EXEC_SetCurrent(ch);
    // Still in the buffer when the channel is deleted.
    EXEC_Print("pending");
    EXPECT_EQ(EXEC_Delete(ch), 0);
    // Deletion also clears the thread's current channel; otherwise later prints would use freed
    // memory.
    EXPECT_EQ(EXEC_GetCurrent(), nullptr);
    EXPECT_EQ(EXEC_Delete(nullptr), RC_NULL_PARAM);
}

TEST(ExecChannel, UserWordsOutOfRangeWarn)
{
    Capture c;
    int x = 0;
    // Index 3 is still accepted, while 4 and -1 are refused with a warning on stdout, and the read
    // gives null.
    EXEC_SetUserData(c.ch, 3, &x);
    EXPECT_EQ(EXEC_GetUserData(c.ch, 3), &x);
    testing::internal::CaptureStdout();
    EXEC_SetUserData(c.ch, 4, &x);
    void *got = EXEC_GetUserData(c.ch, -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, nullptr);
    EXPECT_NE(out.find("Warnning:"), std::string::npos);
    EXPECT_NE(out.find("Out of range"), std::string::npos);
}

TEST(ExecChannel, GetCharUsesTheReadCallback)
{
    Capture c;
    Current cur(c.ch);
    EXPECT_EQ(EXEC_GetChar(), 'x');
    EXPECT_EQ(EXEC_GetChar(), 'y');
    // The input "xy" is used up, and the callback's -1 is passed through unchanged.
    EXPECT_EQ(EXEC_GetChar(), -1);
    ExecChannel *noread = EXEC_Create(Capture::_write, nullptr);
    EXEC_SetCurrent(noread);
    // Without a read callback the answer is 0, the same as without a current channel.
    EXPECT_EQ(EXEC_GetChar(), 0);
    EXEC_Delete(noread);
}

TEST(ExecChannel, PrintHexDumpsLines)
{
    Capture c;
    Current cur(c.ch);
    unsigned char data[17];
    for (int i = 0; i < 17; ++i) data[i] = static_cast<unsigned char>(i);
    EXEC_PrintHex(data, 17);
    EXEC_Flush();
    char expect[128];
    // The formatter itself supplies the expected text. The newline count below then checks that 17
    // bytes spill over onto a second line.
    MEM_DumpHex(data, 17, expect, sizeof(expect));
    const std::string got = c.all();
    EXPECT_EQ(got, expect);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2);
}

TEST(ExecChannel, PrintLastError)
{
    Capture c;
    Current cur(c.ch);
    ERR_Set(RC_NOT_FOUND, "thing", "f.c", "fn", 12);
    char expect[1024];
    // Formatted before the prints, which must leave the recorded error in place: it is printed
    // twice.
    ERR_Format(expect, sizeof(expect));
    EXEC_PrintLastError("Failed:");
    // With a null prefix the separating space goes too, so the line starts with the error text.
    EXEC_PrintLastError(nullptr);
    EXEC_Flush();
    EXPECT_EQ(c.all(), std::string("Failed: ") + expect + " \r\n" + expect + " \r\n");
    // The recorded error outlives the channel, so it is cleared for the tests that follow.
    ERR_Clear();
}

TEST(ExecChannel, TerminalMonitorCopiesLogText)
{
    Capture c;
    Current cur(c.ch);
    // Left in the buffer on purpose, to show that log text does not overtake earlier output.
    EXEC_Print("before ");
    ASSERT_EQ(EXEC_TM(0, nullptr, nullptr), 0);
    ASSERT_NE(c.ch->tm, nullptr);
    IcOutput *first = c.ch->tm;
    EXPECT_EQ(EXEC_TM(0, nullptr, nullptr), 0);  // a second one keeps the sink
    EXPECT_EQ(c.ch->tm, first);
    testing::internal::CaptureStdout();
    IC_Print(IC_LEVEL_DEBUG, "log %d\r\n", 7);
    testing::internal::GetCapturedStdout();
    // The log text went out at once, behind what was buffered.
    EXPECT_EQ(c.all(), "before log 7\r\n");
    // Turning the monitor off clears the channel's sink, so the next log line no longer reaches
    // it.
    EXPECT_EQ(EXEC_NoTM(0, nullptr, nullptr), 0);
    EXPECT_EQ(c.ch->tm, nullptr);
    testing::internal::CaptureStdout();
    IC_Print(IC_LEVEL_DEBUG, "unseen\r\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.all(), "before log 7\r\n");
}

TEST(ExecChannel, TerminalMonitorNeedsACurrentChannel)
{
    EXEC_SetCurrent(nullptr);
    EXPECT_EQ(EXEC_TM(0, nullptr, nullptr), RC_ERROR);
    EXPECT_EQ(EXEC_NoTM(0, nullptr, nullptr), RC_ERROR);
    Capture c;
    Current cur(c.ch);
    EXPECT_EQ(EXEC_NoTM(0, nullptr, nullptr), 0);  // none to remove
}

TEST(ExecChannel, TerminalMonitorWithoutFreeSlot)
{
    // Uses up the sink slots: the loop ends when registration returns null.
    std::vector<IcOutput *> taken;
    while (IcOutput *s = IC_RegOutput([](const char *, void *) {}, nullptr, 0)) taken.push_back(s);
    Capture c;
    Current cur(c.ch);
    EXPECT_EQ(EXEC_TM(0, nullptr, nullptr), RC_NO_RESOURCE);
    EXPECT_EQ(c.ch->tm, nullptr);
    // The slots are shared by the whole process, so keeping them would make later monitor tests
    // fail.
    for (IcOutput *s : taken) IC_UnRegOutput(s);
}

TEST(ExecChannel, DeleteRemovesTheMonitor)
{
    // On the heap, so that the channel can be deleted while it is still current and monitored.
    auto *c = new Capture;
    EXEC_SetCurrent(c->ch);
    ASSERT_EQ(EXEC_TM(0, nullptr, nullptr), 0);
    delete c;  // deletes the channel with its sink
    EXPECT_EQ(EXEC_GetCurrent(), nullptr);
    // A log print must find no sink pointing at the freed channel.
    testing::internal::CaptureStdout();
    IC_Print(IC_LEVEL_INFO, "after delete\r\n");
    testing::internal::GetCapturedStdout();
}

TEST(ExecChannel, LogFromTheWriteCallbackIsNotFedBack)
{
    struct Logger {
        static int write(ExecChannel *ch, const char *text)
        {
            auto *out = static_cast<std::vector<std::string> *>(EXEC_GetUserData(ch, 0));
            out->emplace_back(text);
            // This log call happens inside the channel's own write. If the monitor passed it on,
            // it would be written to the same channel, log again and never come to an end.
            IC_Print(IC_LEVEL_ERR, "write failed\r\n");
            return 0;
        }
    };
    std::vector<std::string> out;
    ExecChannel *ch = EXEC_Create(Logger::write, nullptr);
    EXEC_SetUserData(ch, 0, &out);
    EXEC_SetCurrent(ch);
    ASSERT_EQ(EXEC_TM(0, nullptr, nullptr), 0);
    testing::internal::CaptureStdout();
    EXEC_Print("cmd output");
    EXEC_Flush();
    testing::internal::GetCapturedStdout();
    // Exactly one entry: the flushed text arrived and the log line did not come back.
    EXPECT_EQ(out, std::vector<std::string>{"cmd output"});
    EXEC_Delete(ch);
}

// Colours only on a channel its front end says is a terminal: a new
// channel (telnet, the JSON interface, a restore) and a thread without one
// get plain text.
TEST(ExecChannel, ColourOnlyWhereTheFrontEndSaysTerminal)
{
    EXPECT_STREQ(EXEC_Colour("\x1b[93m"), "") << "no current channel";
    Capture c;
    Current cur(c.ch);
    EXPECT_STREQ(EXEC_Colour("\x1b[93m"), "") << "a new channel";
    EXEC_SetColour(c.ch, 1);
    EXPECT_STREQ(EXEC_Colour("\x1b[93m"), "\x1b[93m");
    // Filled in by a thread that has no current channel. The setting belongs to the channel, so
    // switching it on here gives that thread no colours.
    std::string other;
    std::thread([&] { other = EXEC_Colour("\x1b[93m"); }).join();
    EXPECT_EQ(other, "") << "another thread's channel";
    EXEC_SetColour(c.ch, 0);
    EXPECT_STREQ(EXEC_Colour("\x1b[93m"), "");
    EXEC_SetColour(nullptr, 1);  // ignored
}

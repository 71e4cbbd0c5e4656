// Sessions, tool control and the terminal exchange, on a real workstation
// (offscreen) with real tool processes and a real session database.

#include <signal.h>
#include <QDateTime>
#include <QTimer>

#include "internal/rozu/workstation_fixture.h"

namespace rozu {
namespace {

using ExchangeTest = WorkstationTest;

// The title line of a stored session, as a pattern.
constexpr char kSessionLine[] =
    R"(New session created: Rozu Session - \d{4}-\d\d-\d\d \d\d:\d\d\n)";
// Pattern for the refusal when a start is asked while a tool is current. In SecondStartRefused it
// also follows "start codex", and codex is not installed there, so the refusal does not depend on
// the asked tool being installed.
constexpr char kRefused[] = R"(A tool is already running\. Please stop it first\.\n)";
// Pattern for a line sent with no current tool. In SendWithNoToolKeepsTheEntry and the slow-stop
// test, such a line goes back into the entry and leaves no user row.
constexpr char kNoTool[] = R"(No tool is running\. Please start a tool first\.\n)";

// One scripted scenario for PaneRecordsAndEntry. Every field defaults to empty, so a case sets
// only what it expects. An empty expectation means nothing of that kind is shown, recorded or left
// over; assistantMessages is the one field checked only when set.
struct ExchangeCase {
  // Also used as the test name suffix, through the name generator at the end of the instantiation.
  // Each name must therefore be unique and made only of letters, digits and underscores.
  const char* name = {};
  // Tool type, then the fixture tool's arguments.
  std::vector<std::vector<std::string>> tools = {};
  // "session", "start <type>", "stop" (and wait for it to finish),
  // "send <text>", "wait <text>" (in the pane), "recorded <bytes>" (of
  // assistant messages), "marks <n>" (replacement marks in the pane), "ended"
  // (no current tool).
  std::vector<std::string> steps = {};
  // The pane's text after the welcome text, as a pattern.
  std::string pane = {};
  // Contents of the user rows, in the order messagesOf returns them. In
  // EmptyLineIgnoredAndSpacesSent, "send " leaves no row, while "send    " leaves one row of three
  // spaces.
  std::vector<std::string> userMessages = {};
  // All assistant rows joined. It is compared in every case, so an empty value asserts that no
  // tool output was recorded.
  std::string assistantText = {};
  // When not empty, the assistant messages one by one.
  std::vector<std::string> assistantMessages = {};
  // What the entry holds after the last step; it stays empty unless a sent line was handed back.
  std::string entryText = {};
  bool toolCurrent = false;
};

class ExchangeCaseTest : public ExchangeTest, public ::testing::WithParamInterface<ExchangeCase> {};

// Installs the case's tools and runs its steps in order, each either acting on the window or
// waiting on it. It then checks the pane text, the entry, the current tool and the stored rows
// against the case.
TEST_P(ExchangeCaseTest, PaneRecordsAndEntry) {
  const ExchangeCase& c = GetParam();
  for (const auto& tool : c.tools) {
    // tool[0] is the type; the rest go to the fixture tool. The cases double their backslashes, so
    // the tool's own unescaping, not the compiler, turns "\\r" into a carriage return.
    installTool(tool[0], {tool.begin() + 1, tool.end()});
  }
  for (const std::string& step : c.steps) {
    // verb is everything up to the first space. For "session", find returns npos, so the whole
    // step is the verb and arg is empty.
    const std::string verb = step.substr(0, step.find(' '));
    // arg keeps everything after that one space, trailing spaces and line feeds included. "send "
    // gives an empty arg, and "send    " gives three spaces.
    const std::string arg = step.size() > verb.size() ? step.substr(verb.size() + 1) : "";
    if (verb == "session") {
      click("newSession");
    } else if (verb == "start") {
      click("tool_" + arg);
    } else if (verb == "stop") {
      click("stopTool");
      // Waiting here means a later start or send does not meet a stop still under way. Otherwise
      // it would be deferred until the stop ends, which changes what the pane shows next.
      ASSERT_TRUE(waitFor([&] { return !stopping(); })) << step;
    } else if (verb == "send") {
      send(arg);
    } else if (verb == "wait") {
      ASSERT_TRUE(waitForPane(arg)) << step << "\n" << appended();
    } else if (verb == "recorded") {
      // Counts the bytes of all recorded assistant text. For example, 18 in
      // LateOutputOfAStoppedTool is "ready\n" (6) plus "late output\n" (12). In the say cases, 12
      // covers the first part, which makes sure it was read before "send go" releases the next
      // part, so each part gets a row of its own.
      ASSERT_TRUE(waitFor([&] { return assistantText().size() >= std::stoul(arg); })) << step;
    } else if (verb == "marks") {
      ASSERT_TRUE(waitFor([&] {
        // InvalidUTF8 waits for 8 marks: one each for \xff and for the \xc3 before "(", two each
        // for \xe2\x82 before "!" and for \xc0\xaf, and two for the \xe2\x82 left cut short when
        // the tool ends.
        return pane->toPlainText().count(QChar::ReplacementCharacter) >= std::stoi(arg);
      })) << step;
    } else if (verb == "ended") {
      // Passes once no tool is current, for example after the exit mode prints "bye" and returns
      // by itself.
      ASSERT_TRUE(waitFor([&] { return currentTool() == nullptr; })) << step;
    } else {
      // FAIL returns from the test, so a mistyped step ends the case at once rather than being
      // skipped.
      FAIL() << "unknown step " << step;
    }
  }

  const std::string text = appended();
  // regex_match needs the whole text to match, so any extra line fails. Cases where late output
  // races the stop line accept both orders through an alternation.
  EXPECT_TRUE(std::regex_match(text, std::regex(c.pane))) << text;
  EXPECT_EQ(entry->text().toStdString(), c.entryText);
  EXPECT_EQ(currentTool() != nullptr, c.toolCurrent);

  std::vector<std::string> users;
  for (const MessageRow& row : messagesOf("user")) {
    users.push_back(row.content);
  }
  EXPECT_EQ(users, c.userMessages);
  EXPECT_EQ(assistantText(), c.assistantText);
  // Row boundaries follow how the tool's output was read, so they are checked only where the steps
  // pin them down. The say cases do this by waiting on "recorded" before releasing the next part.
  if (!c.assistantMessages.empty()) {
    std::vector<std::string> chunks;
    for (const MessageRow& row : messagesOf("assistant")) {
      chunks.push_back(row.content);
    }
    EXPECT_EQ(chunks, c.assistantMessages);
  }
  // Everything recorded belongs to the session current when it happened:
  // in these cases, the last one.
  const std::vector<SessionRow> all = sessions();
  for (const MessageRow& row : messages()) {
    // The check sits inside the loop, so a case with no rows passes without any session, while any
    // row without a session fails.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(row.sessionID, all.back().id);
    // Row ids must be version 4 UUIDs, and roles only user or assistant.
    EXPECT_TRUE(isUUIDv4(row.id)) << row.id;
    EXPECT_TRUE(row.role == "user" || row.role == "assistant") << row.role;
    EXPECT_FALSE(row.timestamp.empty());
  }
}

// Pattern for the line after a successful start; the PID is matched as any digits because it
// differs on each run.
std::string startedLine(const std::string& type) {
  return type + R"( started successfully \(PID: \d+\)\n)";
}

// In the carriage-return case, \r shows as U+240D in the pane but is recorded as read. In
// CharacterSplitBetweenReads, the euro sign arrives in two writes and is stored as two rows, yet
// the pane shows one whole character.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeCaseTest,
    ::testing::Values(
        ExchangeCase{.name = "SecondStartRefused",
                     .tools = {{"gemini", "echo"}},
                     .steps = {"start gemini", "wait ready\n", "start codex", "start gemini"},
                     .pane = "Starting gemini\\.\\.\\.\n" + startedLine("gemini") + "ready\n" +
                             kRefused + kRefused,
                     .toolCurrent = true},
        ExchangeCase{.name = "StopWithNoTool",
                     .steps = {"stop"},
                     .pane = R"(No tool is currently running\.\n)"},
        ExchangeCase{.name = "MissingExecutableThenAStartAtOnce",
                     .tools = {{"gemini", "echo"}},
                     .steps = {"start codex", "start gemini", "wait ready\n"},
                     .pane = "Starting codex\\.\\.\\.\nError starting tool: [^\n]*codex[^\n]*\n"
                             "Starting gemini\\.\\.\\.\n" +
                             startedLine("gemini") + "ready\n",
                     .toolCurrent = true},
        ExchangeCase{.name = "StartAndStopLines",
                     .tools = {{"gemini", "echo"}},
                     .steps = {"start gemini", "wait ready\n", "stop"},
                     .pane = "Starting gemini\\.\\.\\.\n" + startedLine("gemini") +
                             "ready\nStopping gemini\\.\\.\\.\ngemini stopped\\.\n"},
        ExchangeCase{.name = "SendWithNoToolKeepsTheEntry",
                     .steps = {"session", "send hello"},
                     .pane = std::string(kSessionLine) + kNoTool,
                     .entryText = "hello"},
        ExchangeCase{
            .name = "NothingRecordedWithoutASession",
            .tools = {{"codex", "echo"}},
            .steps = {"start codex", "wait ready\n", "send hi", "wait echo: hi\n"},
            .pane = "Starting codex\\.\\.\\.\n" + startedLine("codex") + "ready\n> hi\necho: hi\n",
            .toolCurrent = true},
        ExchangeCase{.name = "EmptyLineIgnoredAndSpacesSent",
                     .tools = {{"codex", "echo"}},
                     .steps = {"session", "start codex", "wait ready\n", "send ", "send    ",
                               "wait echo:    \n"},
                     .pane = std::string(kSessionLine) + "Starting codex\\.\\.\\.\n" +
                             startedLine("codex") + "ready\n>    \necho:    \n",
                     .userMessages = {"   "},
                     .assistantText = "ready\necho:    \n",
                     .toolCurrent = true},
        ExchangeCase{.name = "OutputBeforeASessionIsNeverRecorded",
                     .tools = {{"codex", "echo"}},
                     .steps = {"start codex", "wait ready\n", "send one", "wait echo: one\n",
                               "session", "send two", "wait echo: two\n"},
                     .pane = "Starting codex\\.\\.\\.\n" + startedLine("codex") +
                             "ready\n> one\necho: one\n" + kSessionLine + "> two\necho: two\n",
                     .userMessages = {"two"},
                     .assistantText = "echo: two\n",
                     .toolCurrent = true},
        ExchangeCase{.name = "LateOutputOfAStoppedToolIsShownAndRecorded",
                     .tools = {{"claude", "late"}},
                     .steps = {"session", "start claude", "wait ready\n", "stop",
                               "wait late output\n", "recorded 18"},
                     .pane = std::string(kSessionLine) + "Starting claude\\.\\.\\.\n" +
                             startedLine("claude") +
                             "ready\nStopping claude\\.\\.\\.\n"
                             "(late output\nclaude stopped\\.\n|claude stopped\\.\nlate output\n)",
                     .assistantText = "ready\nlate output\n"},
        ExchangeCase{
            .name = "CurrentToolThatEndsByItselfIsLetGo",
            .tools = {{"codex", "exit"}, {"gemini", "echo"}},
            .steps = {"start codex", "wait bye\n", "ended", "stop", "start gemini", "wait ready\n"},
            .pane = "Starting codex\\.\\.\\.\n" + startedLine("codex") +
                    "bye\nNo tool is currently running\\.\n"
                    "Starting gemini\\.\\.\\.\n" +
                    startedLine("gemini") + "ready\n",
            .toolCurrent = true},
        ExchangeCase{.name = "CarriageReturnsShowAsTheirSymbolAndAreRecordedAsRead",
                     .tools = {{"codex", "say", "a\\rb\\r\\nc\\n"}},
                     .steps = {"session", "start codex", "wait \xE2\x90\x8D\nc\n"},
                     .pane = std::string(kSessionLine) + "Starting codex\\.\\.\\.\n" +
                             startedLine("codex") +
                             "a\xE2\x90\x8D"
                             "b\xE2\x90\x8D\nc\n",
                     .assistantText = "a\rb\r\nc\n",
                     .toolCurrent = true},
        ExchangeCase{
            .name = "CharacterSplitBetweenReadsShowsWhole",
            .tools = {{"codex", "say", "\\xe2\\x82", "\\xac\\n"}},
            .steps = {"session", "start codex", "recorded 2", "send go", "wait \xE2\x82\xAC\n"},
            .pane = std::string(kSessionLine) + "Starting codex\\.\\.\\.\n" + startedLine("codex") +
                    "> go\n\xE2\x82\xAC\n",
            .userMessages = {"go"},
            .assistantText = "\xE2\x82\xAC\n",
            .assistantMessages = {"\xE2\x82", "\xAC\n"},
            .toolCurrent = true},
        // Each byte that belongs to no character shows as a replacement mark,
        // also those of a sequence cut short by the tool's end; the records
        // keep the bytes as read.
        ExchangeCase{
            .name = "InvalidUTF8ShowsReplacementMarksAndIsRecordedAsRead",
            .tools = {{"codex", "say", "a\\xffb\\xc3(c\\xe2\\x82!\\xc0\\xaf\\n", "end\\xe2\\x82"}},
            .steps = {"session", "start codex", "recorded 12", "send go", "recorded 17", "stop",
                      "ended", "marks 8"},
            .pane =
                std::string(kSessionLine) + "Starting codex\\.\\.\\.\n" + startedLine("codex") +
                "a\uFFFDb\uFFFD\\(c\uFFFD\uFFFD!\uFFFD\uFFFD\n> go\nendStopping codex\\.\\.\\.\n"
                "(\uFFFD\uFFFDcodex stopped\\.\n|codex stopped\\.\n\uFFFD\uFFFD)",
            .userMessages = {"go"},
            .assistantText = "a\xff"
                             "b\xc3(c\xe2\x82!\xc0\xaf\nend\xe2\x82",
            .assistantMessages = {"a\xff"
                                  "b\xc3(c\xe2\x82!\xc0\xaf\n",
                                  "end\xe2\x82"}}),
    [](const ::testing::TestParamInfo<ExchangeCase>& param) { return param.param.name; });

TEST_F(ExchangeTest, TenThousandBytesAtOnceAreShownAndRecordedInChunks) {
  // With a total and burst of 10000 and no pause, stream mode writes all 10000 bytes in one write
  // (each write is at most 64 KiB) and exits, so the tool ends by itself.
  installTool("codex", {"stream", "10000", "10000", "0"});
  click("newSession");
  click("tool_codex");
  ASSERT_TRUE(waitFor([&] { return currentTool() == nullptr; }));
  const std::string expected = streamText(0, 10000);
  const std::vector<MessageRow> chunks = messagesOf("assistant");
  // Each row holds at most 4096 bytes, so 10000 bytes need at least three rows: 4096, 4096 and
  // 1808.
  EXPECT_GE(chunks.size(), 3u);
  for (const MessageRow& chunk : chunks) {
    EXPECT_LE(chunk.content.size(), 4096u);
  }
  EXPECT_EQ(assistantText(), expected);
  // Nothing is added when the output ends.
  const std::string text = appended();
  // The ")\n" closes the PID of the started line, so the stream follows it directly and the tool's
  // end adds no line.
  EXPECT_TRUE(text.ends_with(")\n" + expected)) << text.substr(0, 200);
}

TEST_F(ExchangeTest, UserLineIsRecordedBeforeItsEchoAndWrittenWithALineFeed) {
  installTool("codex", {"echo"});
  click("newSession");
  click("tool_codex");
  ASSERT_TRUE(waitForPane("ready\n"));
  // Stays -1 until the echo appears in the pane, then holds the user row count at that moment.
  int recordedWhenEchoed = -1;
  QObject::connect(pane->document(), &QTextDocument::contentsChanged, ui, [&] {
    if (recordedWhenEchoed < 0 && appended().find("> first line\n") != std::string::npos) {
      recordedWhenEchoed = static_cast<int>(messagesOf("user").size());
    }
  });
  send("first line");
  // The echo reaches the pane during send, so the handler has run by now. A count of 1 means the
  // row was stored before the echo was drawn.
  EXPECT_EQ(recordedWhenEchoed, 1);
  EXPECT_EQ(entry->text(), "");
  // The tool got the line and one line feed: it echoes exactly that line.
  ASSERT_TRUE(waitForPane("echo: first line\n"));
  ASSERT_EQ(messagesOf("user").size(), 1u);
  EXPECT_EQ(messagesOf("user")[0].content, "first line");
}

TEST_F(ExchangeTest, TwoSessionsInOneMinuteShareTheTitleAndTheSecondIsCurrent) {
  installTool("codex", {"echo"});
  // Two clicks that straddle a minute cannot share a title; try again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const QString before =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    click("newSession");
    click("newSession");
    const QString after = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    // Equal minutes before and after both clicks mean both titles carry that minute.
    if (before == after) {
      break;
    }
  }
  const std::vector<SessionRow> all = sessions();
  ASSERT_GE(all.size(), 2u);
  // Earlier attempts may have left extra sessions, so only the last two are compared.
  const SessionRow& first = all[all.size() - 2];
  const SessionRow& second = all.back();
  EXPECT_EQ(first.title, second.title);
  EXPECT_TRUE(
      std::regex_match(first.title, std::regex(R"(Rozu Session - \d{4}-\d\d-\d\d \d\d:\d\d)")));
  EXPECT_NE(first.id, second.id);
  EXPECT_TRUE(isUUIDv4(first.id)) << first.id;
  EXPECT_TRUE(isUUIDv4(second.id)) << second.id;

  click("tool_codex");
  ASSERT_TRUE(waitForPane("ready\n"));
  send("hello");
  ASSERT_TRUE(waitForPane("echo: hello\n"));
  ASSERT_TRUE(waitFor([&] { return assistantText().ends_with("echo: hello\n"); }));
  for (const MessageRow& row : messages()) {
    // Every row, user and assistant alike, must belong to the later session.
    EXPECT_EQ(row.sessionID, second.id);
  }
}

// A tool that ignores the interrupt takes five seconds to stop. The window
// goes on meanwhile; what the user asks of the tools waits for the stop and
// then runs in the order asked.
TEST_F(ExchangeTest, SlowStopKeepsTheWindowGoingAndDefersWhatFollows) {
  installTool("codex", {"ignore-interrupt"});
  installTool("gemini", {"echo"});
  click("newSession");
  click("tool_codex");
  ASSERT_TRUE(waitForPane("ready\n"));
  // Kept so that the end of the process can be checked after the stop.
  const std::int64_t stubborn = currentTool()->PID;

  click("stopTool");
  // The click has returned while the stop is still under way.
  ASSERT_TRUE(appended().ends_with("Stopping codex...\n")) << appended();
  EXPECT_TRUE(stopping());
  bool timerRan = false;
  // A zero-delay timer fires only when the event loop turns, so its running shows that the stop
  // does not block the window.
  QTimer::singleShot(0, [&] { timerRan = true; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return timerRan; }, 4000));

  // All three requests are made during the stop. The pattern below shows them running in order
  // after "codex stopped.": "early" meets no tool, gemini starts, and "hello" goes to gemini.
  send("early");
  click("tool_gemini");
  send("hello");
  // Nothing of it has run yet, but the lines have left the entry.
  EXPECT_TRUE(appended().ends_with("Stopping codex...\n")) << appended();
  EXPECT_EQ(entry->text(), "");

  ASSERT_TRUE(waitForPane("echo: hello\n")) << appended();
  const std::string text = appended();
  std::smatch match;
  // The alternation allows gemini's "ready" to land before or after the echo of "hello".
  ASSERT_TRUE(std::regex_match(
      text, match,
      std::regex(std::string(kSessionLine) + "Starting codex\\.\\.\\.\n" + startedLine("codex") +
                 "ready\nStopping codex\\.\\.\\.\ncodex stopped\\.\n" + kNoTool +
                 "Starting gemini\\.\\.\\.\n"
                 R"(gemini started successfully \(PID: (\d+)\)\n)"
                 "(ready\n> hello\n|> hello\nready\n)echo: hello\n")))
      << text;
  ASSERT_NE(currentTool(), nullptr);
  // The captured PID must be that of the tool now current, the one started by the deferred click.
  EXPECT_EQ(match[1].str(), std::to_string(currentTool()->PID));
  // The line that found no tool went back into the entry.
  EXPECT_EQ(entry->text(), "early");
  std::vector<std::string> users;
  for (const MessageRow& row : messagesOf("user")) {
    users.push_back(row.content);
  }
  EXPECT_EQ(users, std::vector<std::string>{"hello"});
  // The stubborn tool was killed and collected.
  EXPECT_TRUE(waitFor([&] { return ::kill(static_cast<pid_t>(stubborn), 0) != 0; }));
}

TEST_F(ExchangeTest, ToolThatStopsReadingItsInputDoesNotHoldUpTheWindow) {
  // Deaf mode prints "ready" and never reads its input, so its input pipe fills up and stays full.
  installTool("codex", {"deaf"});
  click("tool_codex");
  ASSERT_TRUE(waitForPane("ready\n"));
  // Far more than a pipe holds.
  const std::string line(30000, 'x');
  for (int i = 0; i < 10; ++i) {
    // 300000 bytes are sent in all. send still returns and clears the entry each time, because
    // writing to the tool happens on the LineWriter's own thread.
    send(line);
    EXPECT_EQ(entry->text(), "");
  }
  click("newSession");
  // A session can still begin while that writer is stuck.
  ASSERT_TRUE(waitFor([&] { return sessions().size() == 1; }));
  EXPECT_TRUE(std::regex_search(appended(), std::regex(kSessionLine)));
  std::size_t echoes = 0;
  // Within a line of x's, "> x" occurs only at the line's start, so this counts the echoed lines.
  for (std::size_t at = appended().find("> x"); at != std::string::npos;
       at = appended().find("> x", at + 1)) {
    ++echoes;
  }
  EXPECT_EQ(echoes, 10u);

  // The writer still waiting on the full pipe lets go once the tool is gone.
  click("stopTool");
  ASSERT_TRUE(waitForPane("codex stopped.\n"));
  ASSERT_TRUE(waitFor([&] { return !stopping() && currentTool() == nullptr; }));
}

// A tool streams megabytes in bursts while sessions are begun mid-stream:
// the pane shows every byte in order, and the assistant messages, in the
// order saved, are the stream from the first chunk read after the first
// session began to its end.
TEST_F(ExchangeTest, NothingIsLostWhileSessionsBeginMidStream) {
  // 4 MiB of stream text, written in bursts of 256 KiB with 2 ms pauses between them.
  constexpr std::size_t kTotal = 4 << 20;
  installTool("codex", {"stream", std::to_string(kTotal), std::to_string(256 << 10), "2000"});
  click("tool_codex");
  const auto shown = [&] { return static_cast<std::size_t>(pane->document()->characterCount()); };
  // More than 512 KiB is in the pane before the first session begins, so there is output that must
  // not be recorded.
  ASSERT_TRUE(waitFor([&] { return shown() > (512u << 10); }));
  click("newSession");
  // The second session begins at least 256 KiB of pane text later, unless the tool has already
  // ended.
  const std::size_t atSecond = shown() + (256u << 10);
  ASSERT_TRUE(waitFor([&] { return shown() > atSecond || currentTool() == nullptr; }));
  click("newSession");
  ASSERT_TRUE(waitFor([&] { return currentTool() == nullptr; }));

  const std::string stream = streamText(0, kTotal);
  std::string text = std::regex_replace(
      appended(), std::regex(R"(New session created: Rozu Session - [0-9: -]{16}\n)"), "");
  std::smatch started;
  ASSERT_TRUE(std::regex_search(text, started,
                                std::regex("^Starting codex\\.\\.\\.\n" + startedLine("codex"))));
  text.erase(0, static_cast<std::size_t>(started.length(0)));
  // The stream text is ASCII, so the pane's characters match the stream's bytes one for one.
  ASSERT_EQ(text.size(), stream.size());
  EXPECT_TRUE(text == stream) << "the pane differs from the stream";

  const std::vector<SessionRow> all = sessions();
  ASSERT_EQ(all.size(), 2u);
  const std::vector<MessageRow> chunks = messagesOf("assistant");
  std::string recorded;
  std::size_t inFirst = 0;
  bool secondBegun = false;
  for (const MessageRow& chunk : chunks) {
    EXPECT_LE(chunk.content.size(), 4096u);
    // Rows come in saved order, so once a second-session row appears, no first-session row may
    // follow.
    if (chunk.sessionID == all[0].id) {
      EXPECT_FALSE(secondBegun) << "a chunk of the first session after the second began";
      ++inFirst;
    } else {
      EXPECT_EQ(chunk.sessionID, all[1].id);
      secondBegun = true;
    }
    recorded += chunk.content;
  }
  EXPECT_GT(inFirst, 0u);
  EXPECT_TRUE(secondBegun);
  ASSERT_GT(recorded.size(), 0u);
  // Output came before any session, so the records are shorter than the stream. Being exactly its
  // tail shows nothing was lost, repeated or moved once recording began.
  ASSERT_LT(recorded.size(), stream.size());
  EXPECT_TRUE(recorded == stream.substr(stream.size() - recorded.size()))
      << "the records are not the end of the stream";
}

}  // namespace
}  // namespace rozu

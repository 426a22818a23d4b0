/*
 * Tests the control channel's line splitter and its reply framing. LineSplitter cuts fed bytes
 * into lines capped at a byte limit. frameReply wraps each ControlReply for the stream, and
 * ReplyReader reads those frames back, checked against what renderReply shows. Each test feeds
 * bytes in pieces and then pulls results with next() until it gives nothing, so every expectation
 * must hold wherever the pieces happen to split.
 */
#include "control/control_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace sondaline {
namespace {

// What the splitter gives for a stream fed in the given pieces, "!" for a too-long line.
std::vector<std::string> split(const std::vector<std::string>& pieces, size_t limit) {
  // The splitter keeps a partial line between feeds, so one instance serves the whole stream.
  LineSplitter splitter(limit);
  std::vector<std::string> events;
  for (const std::string& piece : pieces) {
    // Draining after every feed keeps events in the order their lines ended, which the expected
    // vectors rely on.
    splitter.feed(piece);
    while (const auto event = splitter.next()) events.push_back(event->tooLong ? "!" : event->line);
  }
  return events;
}

// The limit is 8 bytes. "123456789" is 9, so it becomes one "!" and the line after it is kept. In
// the fifth case, 7+2+3 = 12 bytes pile up across three feeds before the line end, which is still
// one "!". The second case shows a "\r" before "\n" is dropped.
TEST(ControlLineSplitter, CutsLinesAndSkipsOnlyTheOneTooLong) {
  const struct {
    std::vector<std::string> pieces;
    std::vector<std::string> events;
  } cases[] = {
      {{"status\nwho\n"}, {"status", "who"}},
      {{"sta", "tus", "\r\n", "\n"}, {"status", ""}},
      {{"12345678\n"}, {"12345678"}},          // exactly the limit
      {{"123456789\nnext\n"}, {"!", "next"}},  // one byte over
      {{"1234567", "89", "abc", "\nnext\n"}, {"!", "next"}},
      {{"a\"b\0c\n"s}, {"a\"b\0c"s}},  // bytes pass as they are
      {{"half"}, {}},                  // no line end: nothing yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pieces));
    EXPECT_EQ(split(c.pieces, 8), c.events);
  }
}

// Every 100-byte feed is already over the 8-byte limit, so next() has nothing to give until a line
// end arrives.
TEST(ControlLineSplitter, AnEndlessLineDoesNotGrowMemory) {
  LineSplitter splitter(8);
  for (int i = 0; i < 1000; ++i) {
    splitter.feed(std::string(100, 'x'));
    EXPECT_FALSE(splitter.next());
    EXPECT_TRUE(splitter.holdsPartialLine());
  }
  // The held part never outgrows one feed: it is dropped once over the limit.
  splitter.feed("\nok\n");
  // The first "\n" closes the overlong line, which is reported once, as tooLong, rather than as
  // text.
  const auto first = splitter.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->tooLong);
  const auto second = splitter.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->line, "ok");
  // After "ok\n" nothing is held, so the overlong state ended with its line.
  EXPECT_FALSE(splitter.holdsPartialLine());
}

// Rendering rules traced by the expectations: an ok reply with empty text shows nothing, other
// text gets a "\n", and text already ending in "\n" gets one more. An error gets "error: " in
// front unless its text is empty.
TEST(ControlFraming, RendersAsTheTerminalAndReadsBackInAnyPieces) {
  const ControlReply replies[] = {
      {true, ""},
      {true, "stopping"},
      {true, "  1  Lobby  (0 here)\n"},  // a listing: the terminal shows an empty line after it
      {false, "unknown command 'x'. Try help."},
      {false, ""},
      {true, std::string("zero\0byte\n\nok 5\n", 16)},  // looks like a header inside
  };
  const std::string expectedShown[] = {
      "",
      "stopping\n",
      "  1  Lobby  (0 here)\n\n",
      "error: unknown command 'x'. Try help.\n",
      "",
      std::string("zero\0byte\n\nok 5\n\n", 17),
  };
  std::string stream;
  for (const ControlReply& reply : replies) stream += frameReply(reply);

  // A piece size of 1 splits every header byte by byte, 7 cuts at shifting offsets, and the whole
  // stream tests one feed.
  for (const size_t pieceSize : {size_t{1}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(pieceSize);
    ReplyReader reader;
    std::vector<ReceivedReply> got;
    for (size_t at = 0; at < stream.size(); at += pieceSize) {
      reader.feed(std::string_view(stream).substr(at, pieceSize));
      ReceivedReply reply;
      while (reader.next(reply) == ReplyReader::Status::Reply) got.push_back(reply);
    }
    ASSERT_EQ(got.size(), std::size(replies));
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ok, replies[i].ok) << i;
      EXPECT_EQ(got[i].shown, expectedShown[i]) << i;
      EXPECT_EQ(got[i].shown, renderReply(replies[i])) << i;
    }
  }
  EXPECT_EQ(renderReply(lineTooLongReply()), "error: line too long (the limit is 16384 bytes)\n");
}

// Each text is refused. Feeding a well-formed "ok 0\n" afterwards is still Malformed, so a reader
// that refused a stream never recovers.
TEST(ControlFraming, AStreamThatIsNotRepliesIsRefusedForGood) {
  for (const std::string& text : std::vector<std::string>{"hello\n", "ok\n", "ok -1\n", "ok 1x\n",
                                                          "fine 3\nabc", std::string(40, '7')}) {
    SCOPED_TRACE(text);
    ReplyReader reader;
    reader.feed(text);
    ReceivedReply reply;
    EXPECT_EQ(reader.next(reply), ReplyReader::Status::Malformed);
    reader.feed("ok 0\n");
    EXPECT_EQ(reader.next(reply), ReplyReader::Status::Malformed);
  }
}

}  // namespace
}  // namespace sondaline

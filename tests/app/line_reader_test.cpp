#include "app/line_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/support/test_pipe.h"

namespace sondaline {
namespace {

using Status = LineReader::Status;

// The read end feeds a LineReader; the test writes and closes the other end.
class LineReaderTest : public testing::Test {
 protected:
  void write(std::string_view text) { ASSERT_TRUE(pipe_.write(text)); }
  void closeWriter() { pipe_.closeWriter(); }
  InputHandle readFd() const { return pipe_.readEnd(); }

 private:
  test::TestPipe pipe_;
};

TEST_F(LineReaderTest, SplitsLinesStripsLineEndsAndReturnsAnUnterminatedLastLine) {
  LineReader reader(readFd());
  write("help\r\n\n  say hi  \nla");
  write("st");
  closeWriter();
  std::string line;
  const std::string expected[] = {"help", "", "  say hi  ", "last"};
  for (const std::string& want : expected) {
    ASSERT_EQ(reader.readLine(line, {}), Status::Line);
    EXPECT_EQ(line, want);
  }
  EXPECT_EQ(reader.readLine(line, {}), Status::Closed);
  EXPECT_EQ(reader.readLine(line, {}), Status::Closed);
}

TEST_F(LineReaderTest, SkipsWholeLinesOverTheLimitAndKeepsTheNextOne) {
  LineReader reader(readFd(), 8);
  write("12345678\n");             // exactly the limit
  write("123456789\nnext\n");      // one over, ended in the same chunk
  write(std::string(10000, 'x'));  // over the limit across several reads
  write(std::string(10000, 'y') + "\nafter\n");
  write("tail-too-long");  // unterminated at the end of input
  closeWriter();
  std::string line;
  ASSERT_EQ(reader.readLine(line, {}), Status::Line);
  EXPECT_EQ(line, "12345678");
  EXPECT_EQ(reader.readLine(line, {}), Status::TooLong);
  ASSERT_EQ(reader.readLine(line, {}), Status::Line);
  EXPECT_EQ(line, "next");
  EXPECT_EQ(reader.readLine(line, {}), Status::TooLong);
  ASSERT_EQ(reader.readLine(line, {}), Status::Line);
  EXPECT_EQ(line, "after");
  EXPECT_EQ(reader.readLine(line, {}), Status::TooLong);
  EXPECT_EQ(reader.readLine(line, {}), Status::Closed);
}

TEST_F(LineReaderTest, GivingUpWhileWaitingKeepsAPartialLine) {
  LineReader reader(readFd());
  write("sta");
  std::atomic<bool> giveUp{false};
  std::string line;
  auto pending = std::async(std::launch::async,
                            [&] { return reader.readLine(line, [&] { return giveUp.load(); }); });
  // The reader must still be waiting: no line end has come.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  giveUp = true;
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(pending.get(), Status::Interrupted);

  write("tus\n");
  ASSERT_EQ(reader.readLine(line, {}), Status::Line);
  EXPECT_EQ(line, "status");
}

}  // namespace
}  // namespace sondaline

/*
 * Exercises the byte helpers: big-endian append, read and in-place put, Base64 with padding plus a
 * lenient decoder, and lower-case hex. It also checks the fixed local-time format, that the
 * monotonic clock never runs backwards, and that executableDir ends in a separator and is a prefix
 * of executablePath.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/executable_path.h"

namespace sondaline {
namespace {

TEST(Encoding, BigEndianHelpersWriteAndReadMostSignificantFirst) {
  Bytes out;
  appendBigEndian(out, 0x0A0B0C0D, 4);
  appendBigEndian(out, 0x1234, 2);
  appendBigEndian(out, 0xFFEEDDCCBBAA9988, 8);
  EXPECT_EQ(out, (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x12, 0x34, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA,
                        0x99, 0x88}));
  EXPECT_EQ(readBigEndian(out, 0, 4), 0x0A0B0C0Du);
  EXPECT_EQ(readBigEndian(out, 4, 2), 0x1234u);
  EXPECT_EQ(readBigEndian(out, 6, 8), 0xFFEEDDCCBBAA9988u);

  // Writing in place touches exactly the bytes asked for and keeps only the low ones.
  Bytes buffer(6, 0x77);
  // putBigEndian writes only the low four bytes of the value, here 0xEEFF0102, starting one byte
  // in, and leaves the 0x77 bytes on either side untouched.
  putBigEndian(buffer.data() + 1, 0xAABBCCDDEEFF0102, 4);
  EXPECT_EQ(buffer, (Bytes{0x77, 0xEE, 0xFF, 0x01, 0x02, 0x77}));
}

TEST(Encoding, Base64EncodesWithPadding) {
  EXPECT_EQ(base64Encode(asBytes("")), "");
  EXPECT_EQ(base64Encode(asBytes("abc")), "YWJj");
  EXPECT_EQ(base64Encode(asBytes("ab")), "YWI=");
  EXPECT_EQ(base64Encode(asBytes("a")), "YQ==");
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

// Whitespace, line breaks, stray '=' and bytes outside the alphabet are skipped. A trailing group
// of three characters yields two bytes, and a single leftover character yields none.
TEST(Encoding, Base64DecoderIsLenient) {
  EXPECT_EQ(asText(base64Decode("YW Jj")), "abc");
  EXPECT_EQ(asText(base64Decode("YWJj==")), "abc");
  EXPECT_EQ(asText(base64Decode("Y=W\r\nJj")), "abc");
  EXPECT_EQ(asText(base64Decode("YWI")), "ab");
  EXPECT_TRUE(base64Decode("Y").empty());
  EXPECT_TRUE(base64Decode("-_ !").empty());
}

TEST(Encoding, HexIsLowerCaseHighNibbleFirst) {
  const Bytes bytes{0x00, 0xAB, 0x0F};
  EXPECT_EQ(hexEncode(bytes), "00ab0f");
  EXPECT_EQ(hexEncode(Bytes{}), "");
}

TEST(Clock, LocalTimeHasFixedShape) {
  const std::string text = formatLocalTime(unixTimeSeconds());
  ASSERT_EQ(text.size(), 19u);
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[13], ':');
  // Two successive readings must never go backwards.
  const int64_t a = monotonicMillis();
  EXPECT_GE(monotonicMillis(), a);
}

TEST(ExecutablePath, DirectoryEndsInSeparatorAndHoldsTheBinary) {
  const std::string dir = executableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(dir.back() == '/' || dir.back() == '\\') << dir;
  EXPECT_EQ(executablePath().rfind(dir, 0), 0u);
}

}  // namespace
}  // namespace sondaline

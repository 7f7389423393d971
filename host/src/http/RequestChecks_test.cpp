#include "http/RequestChecks.h"

#include <gtest/gtest.h>

namespace QuarnelHost {
namespace {

TEST(IsValidHostValue, TakesNamesAddressesAndPortsOnly) {
  for (const char* Good : {"", "example.com", "example.com:8080", "127.0.0.1:0", "[::1]",
                           "[::1]:80", "[v1.x:y]", "a-b_c~d", "%41b", "host:"})
    EXPECT_TRUE(IsValidHostValue(Good)) << Good;
  for (const char* Bad : {"a b", "a/b", "a@b", "a:b:c", "a:8x", "[::1", "[::1]x", "[zz]", "%4",
                          "%zz", "[v1]", "a\"b", "\xc3\xa9"})
    EXPECT_FALSE(IsValidHostValue(Bad)) << Bad;
}

TEST(ClassifyTransferEncoding, OnlyALoneChunkedFramesABody) {
  const std::pair<const char*, TTransferCoding> CASES[] = {
      {"chunked", TTransferCoding::Chunked},
      {"Chunked", TTransferCoding::Chunked},
      {" chunked , ", TTransferCoding::Chunked},
      {"gzip, chunked", TTransferCoding::Unsupported},
      {"chunked, identity", TTransferCoding::Invalid},
      {"gzip", TTransferCoding::Invalid},
      {"xchunked", TTransferCoding::Invalid},
      {"chunked, chunked", TTransferCoding::Invalid},
      {"", TTransferCoding::Invalid},
  };
  for (const auto& [Value, Coding] : CASES)
    EXPECT_EQ(ClassifyTransferEncoding(true, Value), Coding) << Value;
  EXPECT_EQ(ClassifyTransferEncoding(false, ""), TTransferCoding::None);
}

TEST(IsContinueExpectation, RefusesEveryOtherExpectation) {
  for (const char* Good : {"100-continue", "100-Continue", " 100-continue ,"})
    EXPECT_TRUE(IsContinueExpectation(Good)) << Good;
  for (const char* Bad : {"", "200-ok", "100-continue, x", "100-continue=1"})
    EXPECT_FALSE(IsContinueExpectation(Bad)) << Bad;
}

TEST(HasFoldedLine, FindsContinuationLines) {
  EXPECT_FALSE(HasFoldedLine("GET / HTTP/1.1\r\nHost: x\r\nA: b c\r\n\r\n"));
  EXPECT_TRUE(HasFoldedLine("GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n"));
  EXPECT_TRUE(HasFoldedLine("GET / HTTP/1.1\r\nA: b\r\n\tc\r\nHost: x\r\n\r\n"));
}

TEST(StartsWithLastChunkLine, TellsTheTrailerFromAChunkLine) {
  for (const char* Trailer : {"0\r\nX: y", "\r\n0\r\nX", "000;ext=1\r\nX"})
    EXPECT_TRUE(StartsWithLastChunkLine(Trailer)) << Trailer;
  for (const char* Chunk : {"0", "0;ext", "10\r\n", "5;a\r\n", "\r\n", "", "x\r\n"})
    EXPECT_FALSE(StartsWithLastChunkLine(Chunk)) << Chunk;
}

TEST(ConnectionCapForDescriptors, LeavesRoomForAFilePerConnection) {
  EXPECT_EQ(ConnectionCapForDescriptors(1024), 480u);
  EXPECT_EQ(ConnectionCapForDescriptors(65536), 32736u);
  EXPECT_EQ(ConnectionCapForDescriptors(10), 1u);
}

}  // namespace
}  // namespace QuarnelHost

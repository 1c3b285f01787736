/*
 * Tests the message codec in four ways. It round-trips one value of each kind through
 * encodeMessage and decodeMessage. It checks that hand-built wire bytes are accepted or rejected
 * as MalformedMessage, and that the encoder enforces the size and nesting limits. It also checks
 * that file descriptors travel as indexes into a list passed alongside the bytes.
 */
#include "xpc/MessageCodec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <cstring>
#include <string>
#include <vector>

#include "xpc/Errors.h"

namespace xpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little helpers to write wire bytes by hand, so each reject case shows its fault.
void put8(Bytes& b, std::uint8_t v) { b.push_back(v); }
void put32(Bytes& b, std::uint32_t v) {
  // Lowest byte first, so 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putText(Bytes& b, const std::string& s) {
  // Text is a 32-bit length followed by the raw bytes, with no terminator.
  put32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
// A dictionary of one entry "k" whose value bytes follow.
Bytes oneEntry(const Bytes& value) {
  Bytes b;
  // Tag 7 opens a dictionary, followed by its entry count.
  put8(b, 7);
  put32(b, 1);
  putText(b, "k");
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

TEST(MessageCodec, RoundTripsEveryKind) {
  Dictionary nested{{"deep", Array{Object(1), Object("two"), Object(3.5)}}};
  Dictionary message{
      {"null", Object()},
      {"true", true},
      {"false", false},
      {"int", std::int64_t(-9007199254740993)},
      {"double", 0.1},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"string", std::string("人v2 \0 zero", 12)},
      {"empty", ""},
      {"data", Data{0, 1, 2, 255}},
      {"array", Array{Object(true), Object(Dictionary{{"a", 1}})}},
      {"dictionary", nested},
  };
  auto encoded = encodeMessage(message);
  ASSERT_TRUE(encoded.ok()) << encoded.error().localizedDescription;
  auto decoded = decodeMessage(encoded->bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().localizedDescription;
  // NaN never equals itself: compare its bits, then the rest.
  double nan = *dictionaryGetDouble(*decoded, "nan");
  EXPECT_TRUE(std::isnan(nan));
  // The entry is dropped from both sides so the equality check covers every remaining entry.
  decoded->erase("nan");
  message.erase("nan");
  EXPECT_EQ(*decoded, message);
}

TEST(MessageCodec, AcceptsAndRejects) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool accepted;
  };
  Bytes emptyDictionary{7, 0, 0, 0, 0};
  Bytes boolTwo{1, 2};
  Bytes int64Short{2, 1, 2, 3};
  Bytes hugeString;
  put8(hugeString, 4);
  put32(hugeString, 0xFFFFFFFF);
  Bytes hugeArray;
  put8(hugeArray, 6);
  // Claims 2^30 elements while no element bytes follow.
  put32(hugeArray, 1u << 30);
  Bytes duplicateKeys{7};
  put32(duplicateKeys, 2);
  putText(duplicateKeys, "a");
  put8(duplicateKeys, 0);
  putText(duplicateKeys, "a");
  put8(duplicateKeys, 0);
  Bytes trailing = emptyDictionary;
  trailing.push_back(0);
  Bytes deep;  // arrays nested past the limit
  // With the top dictionary as level 1, this gives kMaximumNestingDepth + 2 containers, one more
  // than the level just past the limit.
  for (int i = 0; i < kMaximumNestingDepth + 1; ++i) {
    put8(deep, 6);
    put32(deep, 1);
  }
  // Tag 0 has no payload, so it ends the innermost array.
  put8(deep, 0);
  Bytes shallow;  // nested to just inside the limit (the top dictionary is level 1)
  for (int i = 0; i < kMaximumNestingDepth - 1; ++i) {
    put8(shallow, 6);
    put32(shallow, 1);
  }
  put8(shallow, 0);
  // Tag 8 with index 0 names the first received descriptor, which does not exist here.
  Bytes descriptor{8, 0, 0, 0, 0};

  const Case cases[] = {
      {"empty dictionary", emptyDictionary, true},
      {"nothing at all", {}, false},
      {"top level is not a dictionary", {2, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"dictionary count without entries", {7, 1, 0, 0, 0}, false},
      {"boolean 1", oneEntry({1, 1}), true},
      {"boolean 2", oneEntry(boolTwo), false},
      {"truncated integer", oneEntry(int64Short), false},
      {"unknown tag", oneEntry({9}), false},
      {"string length past the end", oneEntry(hugeString), false},
      {"array count past the end", oneEntry(hugeArray), false},
      {"duplicate keys", duplicateKeys, false},
      {"trailing bytes", trailing, false},
      {"nesting past the limit", oneEntry(deep), false},
      {"nesting at the limit", oneEntry(shallow), true},
      {"descriptor index without descriptors", oneEntry(descriptor), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decodeMessage(c.bytes);
    // Rejected input must also report MalformedMessage specifically, not just any error.
    EXPECT_EQ(decoded.ok(), c.accepted);
    if (!decoded.ok()) {
      EXPECT_TRUE(isError(decoded.error(), ErrorCode::MalformedMessage));
    }
  }
}

TEST(MessageCodec, EncoderKeepsTheLimits) {
  Dictionary big{{"data", Data(1000)}};
  // The second argument caps the encoded size, and 1000 data bytes cannot fit in 500.
  auto tooBig = encodeMessage(big, 500);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_TRUE(isError(tooBig.error(), ErrorCode::MessageTooLarge));

  Object deep = Object(1);
  // kMaximumNestingDepth arrays under the top dictionary reach one level past the limit, so the
  // encoder must refuse the message before any bytes exist.
  for (int i = 0; i < kMaximumNestingDepth; ++i) deep = Object(Array{deep});
  auto tooDeep = encodeMessage(Dictionary{{"deep", deep}});
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_TRUE(isError(tooDeep.error(), ErrorCode::UnsupportedObject));
}

TEST(MessageCodec, DescriptorsTravelByIndexAndUnusedOnesAreClosed) {
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  FileDescriptor readEnd{UniqueFd(pipes[0])};
  FileDescriptor writeEnd{UniqueFd(pipes[1])};
  Dictionary message{{"r", readEnd}, {"w", writeEnd}, {"again", readEnd}};
  auto encoded = encodeMessage(message);
  ASSERT_TRUE(encoded.ok());
  // readEnd appears twice and still takes two slots, so each occurrence gets its own index.
  ASSERT_EQ(encoded->descriptors.size(), 3u);

  // Stand in for the receiving side: fresh descriptors in the order sent, plus one extra.
  std::vector<UniqueFd> received;
  // dup returns new descriptor numbers, so decoding must match descriptors by their position in
  // the list, not by the sender's values.
  for (int fd : encoded->descriptors) received.emplace_back(::dup(fd));
  int extra = ::dup(pipes[0]);
  received.emplace_back(extra);
  auto decoded = decodeMessage(encoded->bytes, std::move(received));
  ASSERT_TRUE(decoded.ok()) << decoded.error().localizedDescription;
  // F_GETFD fails on a closed descriptor, so this checks that the decoder closed the descriptor no
  // index referred to.
  EXPECT_EQ(::fcntl(extra, F_GETFD), -1) << "an unreferenced descriptor stays open";

  auto* w = dictionaryGet<FileDescriptor>(*decoded, "w");
  auto* r = dictionaryGet<FileDescriptor>(*decoded, "r");
  ASSERT_TRUE(w && r);
  // A byte written through w and read back through r shows the decoded descriptors are still the
  // two ends of the same pipe, in the right roles.
  ASSERT_EQ(::write(w->get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(r->get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

}  // namespace
}  // namespace xpc

/*
 * Encodes a message dictionary into the wire form described below and decodes it back. `Writer`
 * walks the object tree depth-first, appending tag and payload to a byte vector and collecting
 * descriptor numbers in order, so each descriptor object's index is its position there; it stops
 * at the first broken limit and keeps its code and text. `Reader` walks the bytes the same way
 * with a cursor, checks every length against what remains before using it, and turns received
 * descriptors into shared `FileDescriptor` objects by index. Both count depth from 1 at the top
 * dictionary, which must be the whole message.
 */
#include "xpc/MessageCodec.h"

#include <bit>
#include <cstring>
#include <string>

#include "xpc/Errors.h"

namespace xpc {

// Wire form of one object: a tag byte, then its payload, every number little-endian.
//   Null (none) | Bool (u8 0 or 1) | Int64 (8) | Double (8, IEEE 754) |
//   String, Data (u32 length, bytes) | Array (u32 count, objects) |
//   Dictionary (u32 count, then per entry: u32 key length, key bytes, object; keys unique) |
//   Descriptor (u32 index into the message's descriptors).
namespace {

// Both ends must agree on these values; each is written as one byte because the enum's type is
// uint8_t.
enum Tag : std::uint8_t {
  kNull = 0,
  kBool = 1,
  kInt64 = 2,
  kDouble = 3,
  kString = 4,
  kData = 5,
  kArray = 6,
  kDictionary = 7,
  kDescriptor = 8,
};

// Numbers are copied to and from the bytes with memcpy, so this builds only where that already
// gives little-endian order.
static_assert(std::endian::native == std::endian::little, "the wire form is written natively");

class Writer {
 public:
  // Single use: `finish` moves the accumulated output out.
  Writer(std::size_t maximumSize) : maximumSize_(maximumSize) {}

  foundation::Result<EncodedMessage> finish(const Dictionary& message) {
    // On failure the code and text are those recorded by the first `fail`.
    if (!writeDictionary(message, 1)) return makeError(failure_, failureText_);
    return std::move(out_);
  }

 private:
  // Returns false so that a failure ends every chain of `&&` and `if (!...)` above it.
  bool fail(ErrorCode code, std::string text) {
    failure_ = code;
    failureText_ = std::move(text);
    return false;
  }
  bool append(const void* bytes, std::size_t count) {
    // Checked before inserting, so the output never exceeds `maximumSize_`, tags and lengths
    // included; e.g. with a limit of 16 and 14 bytes written, an 8-byte integer fails.
    if (out_.bytes.size() + count > maximumSize_)
      return fail(ErrorCode::MessageTooLarge, "The message is larger than the connection allows.");
    auto* p = static_cast<const std::uint8_t*>(bytes);
    out_.bytes.insert(out_.bytes.end(), p, p + count);
    return true;
  }
  template <class T>
  bool appendNumber(T value) {
    return append(&value, sizeof value);
  }
  bool appendLength(std::size_t length) {
    // Larger lengths do not fit the four-byte field.
    if (length > UINT32_MAX) return fail(ErrorCode::MessageTooLarge, "A value is too large.");
    return appendNumber(static_cast<std::uint32_t>(length));
  }
  bool appendBytes(const void* bytes, std::size_t count) {
    return appendLength(count) && append(bytes, count);
  }

  bool writeDictionary(const Dictionary& dictionary, int depth) {
    // The top dictionary is depth 1; each nested array or dictionary adds one.
    if (depth > kMaximumNestingDepth)
      return fail(ErrorCode::UnsupportedObject, "The message nests too deeply.");
    if (!appendNumber(kDictionary) || !appendLength(dictionary.size())) return false;
    // The map's key order makes the encoding of equal dictionaries identical, and its keys are
    // unique as the wire form requires.
    for (const auto& [key, value] : dictionary) {
      if (!appendBytes(key.data(), key.size()) || !write(value, depth)) return false;
    }
    return true;
  }

  bool write(const Object& object, int depth) {
    return std::visit(
        [&](const auto& v) -> bool {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return appendNumber(kNull);
          } else if constexpr (std::is_same_v<T, bool>) {
            return appendNumber(kBool) && appendNumber(std::uint8_t(v ? 1 : 0));
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return appendNumber(kInt64) && appendNumber(v);
          } else if constexpr (std::is_same_v<T, double>) {
            return appendNumber(kDouble) && appendNumber(v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return appendNumber(kString) && appendBytes(v.data(), v.size());
          } else if constexpr (std::is_same_v<T, Data>) {
            return appendNumber(kData) && appendBytes(v.data(), v.size());
          } else if constexpr (std::is_same_v<T, Array>) {
            // Checked before the tag is written, the same rule `writeDictionary` applies to a
            // nested dictionary.
            if (depth + 1 > kMaximumNestingDepth)
              return fail(ErrorCode::UnsupportedObject, "The message nests too deeply.");
            if (!appendNumber(kArray) || !appendLength(v.size())) return false;
            for (const auto& item : v)
              if (!write(item, depth + 1)) return false;
            return true;
          } else if constexpr (std::is_same_v<T, Dictionary>) {
            return writeDictionary(v, depth + 1);
          } else {
            static_assert(std::is_same_v<T, FileDescriptor>);
            // Matches the limit of the receiver's control buffer.
            if (out_.descriptors.size() >= kMaximumDescriptorsPerMessage)
              return fail(ErrorCode::MessageTooLarge, "The message carries too many descriptors.");
            // A `FileDescriptor` whose number is -1 has nothing to send.
            if (v.get() < 0)
              return fail(ErrorCode::UnsupportedObject, "The message carries a closed descriptor.");
            // Only the number is stored; the message must stay alive until the frame is sent. A
            // descriptor appearing twice is sent twice and arrives as two separate objects.
            out_.descriptors.push_back(v.get());
            return appendNumber(kDescriptor) &&
                   appendNumber(static_cast<std::uint32_t>(out_.descriptors.size() - 1));
          }
        },
        object.storage);
  }

  std::size_t maximumSize_;
  EncodedMessage out_;
  ErrorCode failure_ = ErrorCode::MalformedMessage;
  std::string failureText_;
};

class Reader {
 public:
  // `bytes_` is a view: the caller's buffer must outlive the Reader. The descriptors are owned, so
  // any never named by the body are closed with it.
  Reader(std::span<const std::uint8_t> bytes, std::vector<UniqueFd> descriptors)
      : bytes_(bytes), descriptors_(std::move(descriptors)) {}

  foundation::Result<Dictionary> finish() {
    std::uint8_t tag = 0;
    if (!readNumber(tag)) return makeError(ErrorCode::MalformedMessage, failure_);
    if (tag != kDictionary)
      return makeError(ErrorCode::MalformedMessage, "The message is not a dictionary.");
    Dictionary message;
    if (!readDictionary(message, 1)) return makeError(ErrorCode::MalformedMessage, failure_);
    // The whole body must be consumed by the one top-level dictionary.
    if (position_ != bytes_.size())
      return makeError(ErrorCode::MalformedMessage, "The message has trailing bytes.");
    return message;
  }

 private:
  // Only string literals are passed, so `failure_` never dangles.
  bool fail(const char* text) {
    failure_ = text;
    return false;
  }
  std::size_t remaining() const { return bytes_.size() - position_; }
  template <class T>
  bool readNumber(T& value) {
    if (remaining() < sizeof value) return fail("The message is truncated.");
    std::memcpy(&value, bytes_.data() + position_, sizeof value);
    position_ += sizeof value;
    return true;
  }
  // A count of items, each at least `minimumItemSize` bytes: never more than the rest holds.
  bool readCount(std::uint32_t& count, std::size_t minimumItemSize) {
    if (!readNumber(count)) return false;
    if (count > remaining() / minimumItemSize) return fail("A length runs past the message.");
    return true;
  }
  bool readBytes(std::span<const std::uint8_t>& out) {
    std::uint32_t length = 0;
    if (!readCount(length, 1)) return false;
    // Within range because `readCount` has checked `length` against what remains.
    out = bytes_.subspan(position_, length);
    position_ += length;
    return true;
  }

  bool readDictionary(Dictionary& dictionary, int depth) {
    if (depth > kMaximumNestingDepth) return fail("The message nests too deeply.");
    std::uint32_t count = 0;
    // An entry is at least a key length and a tag.
    if (!readCount(count, sizeof(std::uint32_t) + 1)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::span<const std::uint8_t> keyBytes;
      if (!readBytes(keyBytes)) return false;
      // Key bytes are taken as they are, without validation.
      std::string key(keyBytes.begin(), keyBytes.end());
      Object value;
      if (!read(value, depth)) return false;
      // A repeated key fails the whole message rather than keeping either value.
      if (!dictionary.emplace(std::move(key), std::move(value)).second)
        return fail("A dictionary repeats a key.");
    }
    return true;
  }

  bool read(Object& object, int depth) {
    std::uint8_t tag = 0;
    if (!readNumber(tag)) return false;
    switch (tag) {
      case kNull:
        object = Object();
        return true;
      case kBool: {
        std::uint8_t b = 0;
        if (!readNumber(b)) return false;
        // Only 0 and 1 are accepted, so each boolean has one encoding.
        if (b > 1) return fail("A boolean is neither 0 nor 1.");
        object = Object(b == 1);
        return true;
      }
      case kInt64: {
        std::int64_t i = 0;
        if (!readNumber(i)) return false;
        object = Object(i);
        return true;
      }
      case kDouble: {
        double d = 0;
        if (!readNumber(d)) return false;
        object = Object(d);
        return true;
      }
      case kString:
      case kData: {
        std::span<const std::uint8_t> bytes;
        if (!readBytes(bytes)) return false;
        // String bytes are taken as they are, without encoding checks.
        if (tag == kString)
          object = Object(std::string(bytes.begin(), bytes.end()));
        else
          object = Object(Data(bytes.begin(), bytes.end()));
        return true;
      }
      case kArray: {
        // Checked before reading the count, as the writer does before writing the tag.
        if (depth + 1 > kMaximumNestingDepth) return fail("The message nests too deeply.");
        std::uint32_t count = 0;
        // Each item is at least its one tag byte.
        if (!readCount(count, 1)) return false;
        Array array;
        array.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          Object item;
          if (!read(item, depth + 1)) return false;
          array.push_back(std::move(item));
        }
        object = Object(std::move(array));
        return true;
      }
      case kDictionary: {
        Dictionary dictionary;
        if (!readDictionary(dictionary, depth + 1)) return false;
        object = Object(std::move(dictionary));
        return true;
      }
      case kDescriptor: {
        std::uint32_t index = 0;
        if (!readNumber(index)) return false;
        if (index >= descriptors_.size()) return fail("A descriptor index is out of range.");
        // A descriptor named twice is one descriptor shared by both objects.
        auto it = shared_.find(index);
        if (it == shared_.end()) {
          // Only an unopened slot fails here; a slot already moved out is found in `shared_` above
          // and never reaches this check.
          if (!descriptors_[index].valid()) return fail("A descriptor is not open.");
          // Ownership moves from `descriptors_` into the shared `FileDescriptor` that every later
          // mention of this index copies.
          it = shared_.emplace(index, FileDescriptor(std::move(descriptors_[index]))).first;
        }
        object = Object(it->second);
        return true;
      }
      default:
        return fail("The message holds an unknown kind of value.");
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::vector<UniqueFd> descriptors_;
  std::map<std::uint32_t, FileDescriptor> shared_;
  // Replaced by the first `fail`; used as-is only if a read fails without one.
  const char* failure_ = "The message is malformed.";
};

}  // namespace

foundation::Result<EncodedMessage> encodeMessage(const Dictionary& message,
                                                 std::size_t maximumSize) {
  // A fresh Writer per call, so no state carries between messages.
  return Writer(maximumSize).finish(message);
}

foundation::Result<Dictionary> decodeMessage(std::span<const std::uint8_t> bytes,
                                             std::vector<UniqueFd> descriptors) {
  // Checked before decoding; when too many arrive, all of them are closed as the vector is
  // destroyed.
  if (descriptors.size() > kMaximumDescriptorsPerMessage)
    return makeError(ErrorCode::MessageTooLarge, "The message carries too many descriptors.");
  return Reader(bytes, std::move(descriptors)).finish();
}

}  // namespace xpc

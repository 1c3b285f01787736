/*
 * Converts the effect's parameter record to and from a fixed 288-byte image that the host stores
 * as plug-in state, and fills that record from the host's current parameter values.
 * encodePluginState writes each numeric field at a fixed offset into a zero-filled buffer.
 * decodePluginState reverses this, but only for an image of exactly that size. capturePluginState
 * reads values through the host API and returns the encoded image. The offset table and the field
 * types of FxMyParaameter must stay in step, because both directions copy the raw bytes of each
 * field at its own width.
 */
#include "FxMyParaameter.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "ServiceBundle.h"

static_assert(
    std::endian::native == std::endian::little,
    "the state image is written in the machine's byte order, which must be little-endian");

namespace {

// Offsets of the numeric fields in the state image.
enum Offset : std::size_t {
  // Each slot is as wide as its field: kMaskBlur holds an 8-byte double at 104..111, so
  // kMaskBlurID starts at 112. Bytes between slots, such as 0..3 and 16..31, are written as 0 and
  // never read.
  kLogoviewID = 4,
  kIsFcpx = 8,
  kIsFcpxID = 12,
  kSbDataID = 32,
  kSbType = 56,
  kSbTypeID = 60,
  kShowMask = 80,
  kShowMaskID = 84,
  kMaskBlur = 104,
  kMaskBlurID = 112,
  kDilation = 136,
  kDilationID = 140,
  kErosion = 160,
  kErosionID = 164,
  kThin = 184,
  kThinID = 192,
  kThicken = 216,
  kThickenID = 224,
  kFlashingBlur = 248,
  kFlashingBlurID = 256,
  // A single byte at 280 and the last slot, so bytes 281..287 stay 0.
  kIsEnabled = 280,
};

// The width written is sizeof the deduced argument type, so it follows the record field's declared
// type. The caller must keep offset plus that width inside the buffer.
template <class T>
void put(foundation::Data& bytes, std::size_t offset, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <class T>
T get(const foundation::Data& bytes, std::size_t offset) {
  // The caller names T, which must match what put wrote at that offset. The furthest read, at byte
  // 280, fits inside the 288 bytes that decode checks first.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Stores 1 or 0 in one byte, the only values encode produces.
void putBool(foundation::Data& bytes, std::size_t offset, bool value) {
  bytes[offset] = value ? 1 : 0;
}

// Any non-zero byte reads as true, so that a state from a writer that stores other truthy
// bytes still decodes to a valid record.
bool getBool(const foundation::Data& bytes, std::size_t offset) { return bytes[offset] != 0; }

// Entry order is the popup index order, which the record's sb_type uses as its value.
std::vector<std::string> makeRecognitionTypeEntries() {
  return {localizedServiceString("人"), localizedServiceString("人v2"),
          localizedServiceString("主体热感应")};
}

}  // namespace

const std::vector<std::string>& recognitionTypeEntries() {
  // A function-local static, built once from the localised strings on the first call.
  static const std::vector<std::string> entries = makeRecognitionTypeEntries();
  return entries;
}

foundation::Data encodePluginState(const FxMyParaameter& r) {
  // All 288 bytes start at 0, so any slot not written below stays zero.
  foundation::Data bytes(kPluginStateSize, 0);
  put(bytes, kLogoviewID, r.logoview_ID);
  putBool(bytes, kIsFcpx, r.is_fcpx);
  put(bytes, kIsFcpxID, r.is_fcpx_ID);
  put(bytes, kSbDataID, r.sb_Data_ID);
  put(bytes, kSbType, r.sb_type);
  put(bytes, kSbTypeID, r.sb_type_ID);
  putBool(bytes, kShowMask, r.mb_show_Mask);
  put(bytes, kShowMaskID, r.mb_show_Mask_ID);
  put(bytes, kMaskBlur, r.mb_Mask_Blur);
  put(bytes, kMaskBlurID, r.mb_Mask_Blur_ID);
  put(bytes, kDilation, r.mb_Dilation);
  put(bytes, kDilationID, r.mb_Dilation_ID);
  put(bytes, kErosion, r.mb_Erosion);
  put(bytes, kErosionID, r.mb_Erosion_ID);
  put(bytes, kThin, r.mb_Thin);
  put(bytes, kThinID, r.mb_Thin_ID);
  put(bytes, kThicken, r.mb_Thicken);
  put(bytes, kThickenID, r.mb_Thicken_ID);
  put(bytes, kFlashingBlur, r.mb_Flashing_Blur);
  put(bytes, kFlashingBlurID, r.mb_Flashing_Blur_ID);
  putBool(bytes, kIsEnabled, r.isEnabled);
  return bytes;
}

std::optional<FxMyParaameter> decodePluginState(const std::optional<foundation::Data>& state) {
  // An image of any other size, including an empty one, gives no record rather than a partial one.
  if (!state || state->size() != kPluginStateSize) return std::nullopt;
  const auto& b = *state;
  FxMyParaameter r;
  r.logoview_ID = get<std::uint32_t>(b, kLogoviewID);
  r.is_fcpx = getBool(b, kIsFcpx);
  r.is_fcpx_ID = get<std::uint32_t>(b, kIsFcpxID);
  r.sb_Data_ID = get<std::uint32_t>(b, kSbDataID);
  r.sb_type = get<std::int32_t>(b, kSbType);
  r.sb_type_ID = get<std::uint32_t>(b, kSbTypeID);
  r.mb_show_Mask = getBool(b, kShowMask);
  r.mb_show_Mask_ID = get<std::uint32_t>(b, kShowMaskID);
  r.mb_Mask_Blur = get<double>(b, kMaskBlur);
  r.mb_Mask_Blur_ID = get<std::uint32_t>(b, kMaskBlurID);
  r.mb_Dilation = get<std::int32_t>(b, kDilation);
  r.mb_Dilation_ID = get<std::uint32_t>(b, kDilationID);
  r.mb_Erosion = get<std::int32_t>(b, kErosion);
  r.mb_Erosion_ID = get<std::uint32_t>(b, kErosionID);
  r.mb_Thin = get<double>(b, kThin);
  r.mb_Thin_ID = get<std::uint32_t>(b, kThinID);
  r.mb_Thicken = get<double>(b, kThicken);
  r.mb_Thicken_ID = get<std::uint32_t>(b, kThickenID);
  r.mb_Flashing_Blur = get<double>(b, kFlashingBlur);
  r.mb_Flashing_Blur_ID = get<std::uint32_t>(b, kFlashingBlurID);
  r.isEnabled = getBool(b, kIsEnabled);
  return r;
}

std::optional<foundation::Data> capturePluginState(fxplug::PROAPIAccessing* apiManager,
                                                   fxplug::CMTime time) {
  if (!apiManager) return std::nullopt;
  auto* api = dynamic_cast<fxplug::FxParameterRetrievalAPI_v6*>(
      apiManager->apiForProtocol(fxplug::kFxParameterRetrievalAPI_v6));
  if (!api) return std::nullopt;

  // A fresh record: its IDs come from the defaults, and fields not read below, such as is_fcpx and
  // isEnabled, go into the image with their default values.
  FxMyParaameter record;
  // Success results are not looked at: a getter that writes nothing leaves the default.
  bool showMask = false;
  // The value is read into a local bool and then copied into the record.
  api->getBoolValue(&showMask, record.mb_show_Mask_ID, time);
  record.mb_show_Mask = showMask;
  api->getFloatValue(&record.mb_Flashing_Blur, record.mb_Flashing_Blur_ID, time);
  api->getFloatValue(&record.mb_Thin, record.mb_Thin_ID, time);
  api->getFloatValue(&record.mb_Thicken, record.mb_Thicken_ID, time);
  api->getFloatValue(&record.mb_Mask_Blur, record.mb_Mask_Blur_ID, time);
  api->getIntValue(&record.mb_Dilation, record.mb_Dilation_ID, time);
  api->getIntValue(&record.mb_Erosion, record.mb_Erosion_ID, time);
  api->getIntValue(&record.sb_type, record.sb_type_ID, time);
  // The encoded image is always 288 bytes, so decodePluginState accepts it.
  return encodePluginState(record);
}

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"
#include "fxplug/FxHostAPIs.h"
#include "fxplug/FxTypes.h"

// The effect's parameter record: for every host parameter its current value, its ID and the
// localisation key of its displayed name. A plain value; copies copy every field. Value fields
// change; IDs and name keys are fixed at construction.
struct FxMyParaameter {
  std::uint32_t logoview_ID = 99;

  bool is_fcpx = false;
  std::uint32_t is_fcpx_ID = 999;
  std::string is_fcpx_name = "Final Cut Pro X";

  std::uint32_t sb_Data_ID = 1000;
  std::string sb_Data_name = "保存数据前端不显示";

  // Recognition type: 0 matting model, 2 objectness saliency, any other person segmentation.
  std::int32_t sb_type = 0;
  std::uint32_t sb_type_ID = 1001;
  std::string sb_type_name = "目标识别类型";

  bool mb_show_Mask = false;
  std::uint32_t mb_show_Mask_ID = 2000;
  std::string mb_show_Mask_name = "仅显示蒙版";

  double mb_Mask_Blur = 0.0;
  std::uint32_t mb_Mask_Blur_ID = 2001;
  std::string mb_Mask_Blur_name = "蒙版模糊";

  std::int32_t mb_Dilation = 0;
  std::uint32_t mb_Dilation_ID = 2002;
  std::string mb_Dilation_name = "扩展蒙版";

  std::int32_t mb_Erosion = 0;
  std::uint32_t mb_Erosion_ID = 2003;
  std::string mb_Erosion_name = "收缩蒙版";

  double mb_Thin = 0.0;
  std::uint32_t mb_Thin_ID = 2004;
  std::string mb_Thin_name = "减少细节";

  double mb_Thicken = 0.0;
  std::uint32_t mb_Thicken_ID = 2005;
  std::string mb_Thicken_name = "增加细节";

  double mb_Flashing_Blur = 0.0;
  std::uint32_t mb_Flashing_Blur_ID = 2006;
  std::string mb_Flashing_Blur_name = "减少闪烁模糊";

  bool isEnabled = true;
};

// Size of the plug-in state: the byte image of one record.
inline constexpr std::size_t kPluginStateSize = 288;

// The three popup entries of the recognition type, localised, in value order. Made once per
// process on first use (safe when several threads ask first at once); read-only afterwards.
const std::vector<std::string>& recognitionTypeEntries();

// The 288-byte little-endian state image of `record`. Reserved bytes and name-key slots are 0.
foundation::Data encodePluginState(const FxMyParaameter& record);

// The record of a state image: none for an absent state or one that is not exactly 288 bytes.
// Name keys are the defaults; reserved bytes and name-key slots are not read.
std::optional<FxMyParaameter> decodePluginState(const std::optional<foundation::Data>& state);

// Reads the host's current values at `time` into a fresh record and gives its state image.
// None when there is no API manager or it serves no parameter retrieval API.
std::optional<foundation::Data> capturePluginState(fxplug::PROAPIAccessing* apiManager,
                                                   fxplug::CMTime time);

#pragma once

#include <cstdint>

#include "Oru/AccessUnit.h"

namespace Oru {

// What a subtitle overlay burns in: the kind of subtitle stream and, for
// teletext, the page to show.
struct SubtitleOverlayInfo_t {
  enum SubtitleType_e : int32_t {
    SUBTITLE_TYPE_NONE = 0,
    SUBTITLE_TYPE_TELETEXT = 1,
    SUBTITLE_TYPE_DVB = 2,
    SUBTITLE_TYPE_CLOSED_CAPTION = 3,
  };

  SubtitleType_e subtitleType = SUBTITLE_TYPE_NONE;
  uint64_t teletextPage = 0; // e.g. 888, written as the page number reads
};

// One subtitle unit of the stream: the PES data field of a DVB subtitle or
// teletext PES packet, or the caption data (cc_data triplets) of one picture.
struct SubtitlePesData_t {
  AccessUnit au;
};

} // namespace Oru

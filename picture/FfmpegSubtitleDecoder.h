#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "picture/FfmpegSubtitleDecoderBase.h"

// DVB bitmap subtitles and teletext subtitles through libavcodec. Units are
// PES data fields: a DVB subtitle unit may start with its data_identifier
// (0x20) and subtitle_stream_id (0x00) and end with the 0xFF marker; a
// teletext unit is the whole data field as packed in a transport stream
// (data_identifier 0x10 to 0x1F, then 46-byte data units).
class FfmpegSubtitleDecoder : public FfmpegSubtitleDecoderBase {
public:
  explicit FfmpegSubtitleDecoder(AVCodecID id);
  ~FfmpegSubtitleDecoder() override;

  bool Decode(Oru::AccessUnit const& au, SubVideo& out) override;
  // Teletext only: selects the page and a transparent background.
  void SetSubtitleInfo(Oru::SubtitleOverlayInfo_t const& info) override;

  // (Re)creates and opens the codec context.
  bool SetAvContext();
  bool ConvertAuToAvPacket(Oru::AccessUnit const& au, AVPacket* packet);
  bool DecodeSubtitle(AVSubtitle& subtitle);

private:
  AVCodecID m_codecId;
  AVCodecContext* m_context = nullptr;
  AVPacket* m_packet = nullptr;
  // The teletext page chosen last, applied again when the context is reopened.
  Oru::SubtitleOverlayInfo_t m_info;
  bool m_hasInfo = false;
};

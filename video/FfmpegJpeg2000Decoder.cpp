#include "video/FfmpegJpeg2000Decoder.h"

#include <limits>

#include "Oru/Jpeg2000Au.h"
#include "Oru/VideoAccessUnit.h"
#include "Oru/VideoCodecInfo.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"

FfmpegJpeg2000Decoder::FfmpegJpeg2000Decoder()
    : FfmpegVideoDecoder(Settings_t{"FfmpegJpeg2000Decoder", "ORU-FfJ2kDec", AV_CODEC_ID_JPEG2000, MAX_QUEUE_SIZE,
                                    /*detailedSendLog=*/true}) {
  StartWorker();
}

FfmpegJpeg2000Decoder::~FfmpegJpeg2000Decoder() { StopWorker(); }

void FfmpegJpeg2000Decoder::PutAu(Oru::VideoAccessUnit const& unit) {
  if (DropWhenFull()) {
    return;
  }
  // Hosts may put from several threads: each unit's descriptions and packets
  // enter both queues in the same order, with indexes in that order.
  std::lock_guard<std::mutex> const lock(m_putLock);
  StoreAspectRatio(unit.GetCodecInfo());
  Oru::Jpeg2000Au const au(unit.GetData(), unit.GetPts());
  FfmpegPicInfo info;
  info.pts = ConvertPtsToAvPts(unit.GetPts());
  info.picture = unit.GetCodecInfo().picture;
  Oru::PictureInfo_t::ScanType_e const scanType = info.picture.scanType;

  if (au.HasElsm()) {
    Oru::Jpeg2000Au::ElementaryStreamBox_t box{};
    if (!au.ParseElsmBox(box)) {
      Tz::MyPrintf("FfmpegJpeg2000Decoder:: Invalid ELSM.");
      return;
    }
    auto const streams = au.GetCodeStreams(box);
    if (scanType == Oru::PictureInfo_t::SCAN_TYPE_PSF) {
      Tz::MyPrintf("Progressive Segmented Frame not supported.");
    } else if (scanType == Oru::PictureInfo_t::SCAN_TYPE_UNKNOWN ||
               scanType == Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE) {
      if (streams.size() != 1) {
        Tz::MyPrintf("FfmpegJpeg2000Decoder:: Frame missing.");
        return;
      }
      info.isField = 0;
      PutCodeStreamInQueue(streams[0], info);
    } else if (scanType == Oru::PictureInfo_t::SCAN_TYPE_INTERLACED) {
      if (streams.size() != 2) {
        Tz::MyPrintf("FfmpegJpeg2000Decoder:: Fields missing.");
        return;
      }
      bool const topFirst = box.fieldOrder != FIELD_ORDER_BOTTOM_FIRST;
      info.isField = 1;
      info.isTopField = topFirst;
      PutCodeStreamInQueue(streams[0], info);
      info.isTopField = !topFirst;
      PutCodeStreamInQueue(streams[1], info);
    }
  } else if (au.HasIntopixHeader()) {
    if (scanType == Oru::PictureInfo_t::SCAN_TYPE_INTERLACED) {
      auto const streams = au.ScanForCodeStreams();
      if (streams.size() != 2) {
        Tz::MyPrintf("FfmpegJpeg2000Decoder:: Fields missing.");
        return;
      }
      info.isField = 1;
      info.isTopField = true;
      PutCodeStreamInQueue(streams[0], info);
      info.isTopField = false;
      PutCodeStreamInQueue(streams[1], info);
    } else {
      info.isField = 0;
      PutCodeStreamInQueue(au.GetCodeStreamData(Oru::Jpeg2000Au::VENDOR_HEADER_SIZE), info);
    }
  }
}

void FfmpegJpeg2000Decoder::PutCodeStreamInQueue(Tz::CSlice<unsigned char> const& codeStream, FfmpegPicInfo info) {
  // Every code stream has an index of its own: when one field cannot be
  // decoded, the other field still finds its own description.
  info.index = m_codeStreamIndex;
  m_codeStreamIndex = m_codeStreamIndex == std::numeric_limits<int64_t>::max() ? 0 : m_codeStreamIndex + 1;
  Ffmpeg::PacketPtr packet = MakePacket(codeStream, info.index);
  if (!packet) {
    return;
  }
  // The description goes first so the worker always finds it; if the packet
  // then cannot be queued, the description is discarded later as stale.
  m_picInfoQueue.Push(info);
  QueuePacket(std::move(packet));
}

void FfmpegJpeg2000Decoder::HandleFrame(AVCodecContext* context, AVFrame* decoded) {
  (void)context;
  Ffmpeg::FramePtr clone(av_frame_clone(decoded));
  if (!clone) {
    return;
  }
  FfmpegPicInfo info;
  bool found = false;
  while (m_picInfoQueue.Front(info)) {
    if (info.index < clone->pts) {
      m_picInfoQueue.Pop(); // its code stream never produced a frame
    } else {
      found = info.index == clone->pts;
      break;
    }
  }
  if (!found) {
    Tz::MyPrintf("FfmpegJpeg2000Decoder::Decode() - Frame info not found!");
    return;
  }
  clone->flags &= ~(AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST);
  if (info.isField != 0) {
    clone->flags |= AV_FRAME_FLAG_INTERLACED;
  }
  if (info.isTopField) {
    clone->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
  }
  clone->pts = info.pts;
  clone->repeat_pict = 0;
  clone->color_trc = ConvertTransCharsToAvTransChars(info.picture.transChars);
  // Fields come at twice the frame rate.
  uint32_t const num = static_cast<uint32_t>(info.picture.frameRateNum) * (info.isField == 1 ? 2u : 1u);
  AVRational const rate{static_cast<int32_t>(num), static_cast<int32_t>(info.picture.frameRateDen)};
  DeliverFrame(clone.release(), rate, info.isField != 0);
  PublishDelay(rate);
  m_picInfoQueue.Pop();
}

void FfmpegJpeg2000Decoder::AfterReceive(AVCodecContext* context, bool flushed) {
  // The delay follows the rate of each unit's description, published per frame.
  (void)context;
  (void)flushed;
}

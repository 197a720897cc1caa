#include "video/FfmpegMpeg2VideoDecoder.h"

#include "Oru/VideoAccessUnit.h"
#include "common/FfmpegConvert.h"

FfmpegMpeg2VideoDecoder::FfmpegMpeg2VideoDecoder()
    : FfmpegVideoDecoder(Settings_t{"FfmpegMpeg2VideoDecoder", "ORU-FfM2VidDec", AV_CODEC_ID_MPEG2VIDEO, MAX_QUEUE_SIZE,
                                    /*detailedSendLog=*/false}) {
  StartWorker();
}

FfmpegMpeg2VideoDecoder::~FfmpegMpeg2VideoDecoder() { StopWorker(); }

namespace {

// Offset of the first sequence end code at or after `from`, or `size`.
uint64_t FindSequenceEnd(unsigned char const* data, uint64_t size, uint64_t from) {
  for (uint64_t i = from; size >= 4 && i <= size - 4; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
        data[i + 3] == FfmpegMpeg2VideoDecoder::SEQUENCE_END_CODE) {
      return i;
    }
  }
  return size;
}

} // namespace

void FfmpegMpeg2VideoDecoder::PutAu(Oru::VideoAccessUnit const& unit) {
  Tz::CSlice<unsigned char> const data = unit.GetData();
  uint64_t const size = data.GetSize();
  if (data.GetData() == nullptr || FindSequenceEnd(data.GetData(), size, 0) == size) {
    FfmpegVideoDecoder::PutAu(unit);
    return;
  }
  if (DropByFrameType(unit.GetFrameType())) {
    return;
  }
  // The pieces of one unit stay together when hosts put from several threads.
  std::lock_guard<std::mutex> const lock(m_putLock);
  StoreAspectRatio(unit.GetCodecInfo());
  // The bytes before each end code, the end code alone, and what follows;
  // the unit's time goes with the first piece.
  int64_t pts = ConvertPtsToAvPts(unit.GetPts());
  uint64_t position = 0;
  while (position < size) {
    uint64_t const end = FindSequenceEnd(data.GetData(), size, position);
    uint64_t const pieceEnd = end == position ? position + 4 : end;
    Ffmpeg::PacketPtr packet = MakePacket(data.Sub(position, pieceEnd - position), pts);
    if (!packet || !QueuePacket(std::move(packet))) {
      return;
    }
    pts = AV_NOPTS_VALUE;
    position = pieceEnd;
  }
}

void FfmpegMpeg2VideoDecoder::AdjustFrame(AVFrame* clone) {
  if (clone->height == 1088) {
    clone->height = 1080;
  }
}

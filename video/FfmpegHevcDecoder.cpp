/*
 * Runs HEVC units through the shared FFmpeg engine and adds two reasons to start over. BeforeQueue
 * compares each unit's transfer characteristics with those being decoded and restarts before a
 * differing unit is queued. On the worker, HandleFrame records every output time and AfterReceive
 * judges the recent ones, invalidating the context when too many run backwards.
 */
#include "video/FfmpegHevcDecoder.h"

#include "Oru/VideoAccessUnit.h"
#include "Oru/VideoCodecInfo.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"

bool HevcDecodeParametersMatch(Oru::PictureInfo_t const& decoding, Oru::PictureInfo_t const& unit) {
  return decoding.transChars == unit.transChars;
}

void FfmpegHevcDecoder::PtsValidator::AddPts(Oru::Pcr const& pts) {
  uint64_t const value = static_cast<uint64_t>(pts.GetValue());
  if (m_count < WINDOW) {
    m_values[m_count++] = value;
  } else {
    m_values[m_next] = value;
    m_next = (m_next + 1) % WINDOW;
  }
}

bool FfmpegHevcDecoder::PtsValidator::IsSequential() {
  if (m_count != WINDOW) {
    return true;
  }
  uint64_t backward = 0;
  // Once the window is full m_next is the oldest entry, so the walk follows arrival order across
  // the wrap. Times 1 5 2 4 3 step back twice and pass; 5 4 3 3 1 step back three times and fail,
  // as equal times do not count.
  for (uint64_t i = 0; i + 1 < WINDOW; ++i) {
    if (m_values[(m_next + i) % WINDOW] > m_values[(m_next + i + 1) % WINDOW]) {
      ++backward;
    }
  }
  if (backward <= MAX_BACKWARD_STEPS) {
    return true;
  }
  Tz::MyPrintf("Max out of order video frames reached.");
  m_next = 0;
  m_count = 0;
  return false;
}

FfmpegHevcDecoder::FfmpegHevcDecoder()
    : FfmpegVideoDecoder(Settings_t{"FfmpegHevcDecoder", "ORU-FfHevcDec", AV_CODEC_ID_HEVC, MAX_QUEUE_SIZE,
                                    /*detailedSendLog=*/true}),
      m_ptsValidator(std::make_unique<PtsValidator>()) {
  StartWorker();
}

// Stops the worker while the overrides it calls and m_ptsValidator still exist.
FfmpegHevcDecoder::~FfmpegHevcDecoder() { StopWorker(); }

void FfmpegHevcDecoder::BeforeQueue(Oru::VideoAccessUnit const& unit) {
  std::lock_guard<std::mutex> const lock(m_parametersLock);
  m_unitParameters = unit.GetCodecInfo().picture;
  if (!HevcDecodeParametersMatch(m_decodeParameters, m_unitParameters)) {
    // New transfer characteristics: the old context decodes the units queued
    // before and is flushed to its end, and this unit starts a new one.
    // Returns when every earlier picture is out.
    m_decodeParameters = m_unitParameters;
    Restart();
  }
}

void FfmpegHevcDecoder::HandleFrame(AVCodecContext* context, AVFrame* decoded) {
  m_ptsValidator->AddPts(ConvertAvPtsToPts(decoded->pts));
  bool const field = (decoded->flags & AV_FRAME_FLAG_INTERLACED) != 0;
  DeliverFrame(av_frame_clone(decoded), context->framerate, field);
}

void FfmpegHevcDecoder::AfterReceive(AVCodecContext* context, bool flushed) {
  PublishDelay(context->framerate);
  // After a flush the window is neither judged nor reset.
  if (!flushed && !m_ptsValidator->IsSequential()) {
    InvalidateContext();
  }
}

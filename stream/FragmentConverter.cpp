/*
 * Keeps one stream's bitstream filter and hands filtered data to its subscribers. PrepareBsf()
 * must succeed before SendFragment() is used on an input, since it also reads the AAC sample depth
 * that SendFragment() reports.
 */
#include "stream/FragmentConverter.h"

#include "Oru/AacFragment.h"
#include "common/FfmpegConvert.h"
#include "stream/CreateStreamBsf.h"

bool FragmentConverter_t::PrepareBsf(AVStream const* stream) {
  if (bsf != nullptr) {
    return true;
  }
  if (bsfFailed) {
    return false;
  }
  bsf = CreateStreamBsf(stream);
  if (bsf == nullptr) {
    // Remembered so that later packets do not try to make the filter again each time.
    bsfFailed = true;
    return false;
  }
  AVCodecParameters* parameters = stream->codecpar;
  if (parameters->codec_id == AV_CODEC_ID_AAC && parameters->extradata_size > 0) {
    bitsPerSample = GetAudioCodecBitsPerSample(parameters);
  }
  return true;
}

void FragmentConverter_t::ClearBsf() {
  // av_bsf_free() also nulls the pointer, which is what makes PrepareBsf() build a new filter.
  av_bsf_free(&bsf);
  bsfFailed = false;
}

void FragmentConverter_t::SendFragment(Tz::CSlice<unsigned char> const& data, Oru::Pcr const& pts,
                                       AVStream const* stream) const {
  AVCodecParameters* parameters = stream->codecpar;
  if (parameters->codec_id == AV_CODEC_ID_AAC && parameters->extradata_size > 0) {
    Oru::AudioCodecInfo_t info;
    info.codec = Oru::AudioCodecInfo_t::CODEC_AAC;
    // A rate that is not positive is sent as 0, not wrapped into a large unsigned value.
    info.sampleRate = parameters->sample_rate > 0 ? static_cast<uint32_t>(parameters->sample_rate) : 0;
    info.channelConfig = GetAudioCodecChannelConfig(parameters);
    info.bitsPerSample = bitsPerSample;
    Oru::AacFragment const fragment(data, pts, info);
    for (auto it = subscribers.rbegin(); it != subscribers.rend(); ++it) {
      (*it)(fragment);
    }
    return;
  }
  Oru::Fragment const fragment(data, pts, 0);
  for (auto it = subscribers.rbegin(); it != subscribers.rend(); ++it) {
    (*it)(fragment);
  }
}

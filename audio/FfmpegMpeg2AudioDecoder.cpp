#include "audio/FfmpegMpeg2AudioDecoder.h"

FfmpegMpeg2AudioDecoder::FfmpegMpeg2AudioDecoder() : m_decoder(AV_CODEC_ID_MP2) {}

FfmpegMpeg2AudioDecoder::~FfmpegMpeg2AudioDecoder() { m_decodedCodecDelegate.Clear(); }

uint64_t FfmpegMpeg2AudioDecoder::SubscribeDecodedCodec(DecodedCodecFunctor_t const& functor) {
  functor(Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO);
  return 0;
}

#include "audio/FfmpegAacDecoder.h"

FfmpegAacDecoder::FfmpegAacDecoder() : m_decoder(AV_CODEC_ID_AAC) {}

FfmpegAacDecoder::~FfmpegAacDecoder() { m_decodedCodecDelegate.Clear(); }

uint64_t FfmpegAacDecoder::SubscribeDecodedCodec(DecodedCodecFunctor_t const& functor) {
  functor(Oru::AudioCodecInfo_t::CODEC_AAC);
  return 0;
}

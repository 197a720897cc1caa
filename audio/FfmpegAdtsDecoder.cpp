#include "audio/FfmpegAdtsDecoder.h"

FfmpegAdtsDecoder::FfmpegAdtsDecoder() : m_decoder(AV_CODEC_ID_AAC) {}

FfmpegAdtsDecoder::~FfmpegAdtsDecoder() { m_decodedCodecDelegate.Clear(); }

uint64_t FfmpegAdtsDecoder::SubscribeDecodedCodec(DecodedCodecFunctor_t const& functor) {
  functor(Oru::AudioCodecInfo_t::CODEC_AAC_ADTS);
  return 0;
}

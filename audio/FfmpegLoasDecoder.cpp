#include "audio/FfmpegLoasDecoder.h"

FfmpegLoasDecoder::FfmpegLoasDecoder() : m_decoder(AV_CODEC_ID_AAC_LATM) {}

// The engine goes first (its worker stops), then the base with its (empty) list.
FfmpegLoasDecoder::~FfmpegLoasDecoder() = default;

uint64_t FfmpegLoasDecoder::SubscribeDecodedCodec(DecodedCodecFunctor_t const& functor) {
  functor(Oru::AudioCodecInfo_t::CODEC_AAC_LATM);
  return 0;
}

#include "audio/FfmpegAdtsDecoder.h"

FfmpegAdtsDecoder::FfmpegAdtsDecoder() : m_decoder(AV_CODEC_ID_AAC) {}

// The engine goes first (its worker stops), then the base with its (empty) list.
FfmpegAdtsDecoder::~FfmpegAdtsDecoder() = default;

uint64_t FfmpegAdtsDecoder::SubscribeDecodedCodec(DecodedCodecFunctor_t const& functor) {
  functor(Oru::AudioCodecInfo_t::CODEC_AAC_ADTS);
  return 0;
}

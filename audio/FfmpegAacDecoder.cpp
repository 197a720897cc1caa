#include "audio/FfmpegAacDecoder.h"

FfmpegAacDecoder::FfmpegAacDecoder() : m_decoder(AV_CODEC_ID_AAC) {}

// The engine goes first (its worker stops), then the base with its (empty) list.
FfmpegAacDecoder::~FfmpegAacDecoder() = default;

uint64_t FfmpegAacDecoder::SubscribeDecodedCodec(DecodedCodecFunctor_t const& functor) {
  functor(Oru::AudioCodecInfo_t::CODEC_AAC);
  return 0;
}

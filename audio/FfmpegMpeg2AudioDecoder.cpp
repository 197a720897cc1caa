#include "audio/FfmpegMpeg2AudioDecoder.h"

FfmpegMpeg2AudioDecoder::FfmpegMpeg2AudioDecoder() : m_decoder(AV_CODEC_ID_MP2) {}

// The engine goes first (its worker stops), then the base with its (empty) list.
FfmpegMpeg2AudioDecoder::~FfmpegMpeg2AudioDecoder() = default;

uint64_t FfmpegMpeg2AudioDecoder::SubscribeDecodedCodec(DecodedCodecFunctor_t const& functor) {
  functor(Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO);
  return 0;
}

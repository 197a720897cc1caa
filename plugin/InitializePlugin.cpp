#include "plugin/InitializePlugin.h"

extern "C" {
#include <libavutil/log.h>
}

#include "Oru/CaptionDecoder.h"
#include "Oru/Plugin.h"

namespace {

bool g_initialised = false;

// One registrar per interface, in static storage until the library unloads.
template <class Interface, class Impl> void Register() {
  static Oru::PluginRegistrar<Interface, Impl> registrar("ffmpeg");
}

} // namespace

extern "C" void InitializePlugin() {
  if (g_initialised) {
    return;
  }
  av_log_set_level(AV_LOG_ERROR);

  // Registration order is fixed; components are added at their row.
  //  1 AacDecoder               FfmpegAacDecoder
  //  2 AacEncoder               FfmpegAacEncoder
  //  3 AacMainEncoder           FfmpegAacMainEncoder
  //  4 AdtsDecoder              FfmpegAdtsDecoder
  //  5 AdtsEncoder              FfmpegAdtsEncoder
  //  6 AesCrypto                FfmpegAesCrypto
  //  7 DesCrypto                FfmpegDesCrypto
  //  8 LoasDecoder              FfmpegLoasDecoder
  //  9 LoasEncoder              FfmpegLoasEncoder
  // 10 HevcDecoder              FfmpegHevcDecoder
  // 11 Jpeg2000Decoder          FfmpegJpeg2000Decoder
  // 12 JpegEncoder              FfmpegJpegEncoder
  // 13 AvcDecoder               FfmpegAvcDecoder
  // 14 AvcEncoder               FfmpegAvcEncoder
  // 15 Mpeg2AudioDecoder        FfmpegMpeg2AudioDecoder
  // 16 Mpeg2VideoDecoder        FfmpegMpeg2VideoDecoder
  // 17 Mpeg2VideoEncoder        FfmpegMpeg2VideoEncoder
  // 18 PictureDeinterlacer      FfmpegPictureDeinterlacer
  // 19 PictureScaler            FfmpegPictureScaler
  // 20 SoundSampleRateConverter FfmpegSoundSampleRateConverter
  // 21 SubtitleOverlay          FfmpegSubtitleOverlay
  // 22 UrlContainer             FfmpegUrlContainer
  // 23 HlsContainer             FfmpegHlsContainer
  // 24 HlsTsInput               FfmpegHlsTsInput
  // 25 RtmpOutput               FfmpegRtmpOutput
  // 26 RtspInput                FfmpegRtspInput
  // 27 PicDecoder               FfmpegPicDecoder

  // Looked up by the caption path, never implemented here.
  Oru::PluginFactory<Oru::CaptionDecoder>::Instance();

  g_initialised = true;
}

/*
 * Makes the FFmpeg-backed components available to the framework. The first call of
 * InitializePlugin sets FFmpeg's log level and routes its log, then constructs a static registrar
 * for each pair of interface and implementation, under the name "ffmpeg". A flag set at the very
 * end turns later calls into no-ops.
 */
#include "plugin/InitializePlugin.h"

extern "C" {
#include <libavutil/log.h>
}

#include "Oru/CaptionDecoder.h"
#include "Oru/Plugin.h"
#include "audio/FfmpegAacDecoder.h"
#include "audio/FfmpegAacEncoder.h"
#include "audio/FfmpegAacMainEncoder.h"
#include "audio/FfmpegAdtsDecoder.h"
#include "audio/FfmpegAdtsEncoder.h"
#include "audio/FfmpegLoasDecoder.h"
#include "audio/FfmpegLoasEncoder.h"
#include "audio/FfmpegMpeg2AudioDecoder.h"
#include "audio/FfmpegSoundSampleRateConverter.h"
#include "common/FfmpegLogRouting.h"
#include "crypto/FfmpegAesCrypto.h"
#include "crypto/FfmpegDesCrypto.h"
#include "picture/FfmpegPictureDeinterlacer.h"
#include "picture/FfmpegPictureScaler.h"
#include "picture/FfmpegSubtitleOverlay.h"
#include "stream/FfmpegHlsContainer.h"
#include "stream/FfmpegHlsTsInput.h"
#include "stream/FfmpegRtmpOutput.h"
#include "stream/FfmpegRtspInput.h"
#include "stream/FfmpegUrlContainer.h"
#include "video/FfmpegAvcDecoder.h"
#include "video/FfmpegAvcEncoder.h"
#include "video/FfmpegHevcDecoder.h"
#include "video/FfmpegJpeg2000Decoder.h"
#include "video/FfmpegJpegEncoder.h"
#include "video/FfmpegMpeg2VideoDecoder.h"
#include "video/FfmpegMpeg2VideoEncoder.h"
#include "video/FfmpegPicDecoder.h"

namespace {

// A plain bool without a lock: the first call has to be complete before another thread may call
// InitializePlugin.
bool g_initialised = false;

// One registrar per interface, in static storage until the library unloads.
template <class Interface, class Impl> void Register() {
  // Each instantiation of the template has its own static, constructed when Register first runs
  // for that pair. Calling it again with the same pair registers nothing new.
  static Oru::PluginRegistrar<Interface, Impl> registrar("ffmpeg");
}

} // namespace

extern "C" void InitializePlugin() {
  if (g_initialised) {
    return;
  }
  // The level belongs to libavutil and is process-wide, so other code using the same library
  // instance is affected too. It is set ahead of the registrations, before a component can be
  // created through them.
  av_log_set_level(AV_LOG_ERROR);
  RouteFfmpegLog();

  // Registration order is fixed; components are added at their row.
  Register<Oru::AacDecoder, FfmpegAacDecoder>();
  Register<Oru::AacEncoder, FfmpegAacEncoder>();
  Register<Oru::AacMainEncoder, FfmpegAacMainEncoder>();
  Register<Oru::AdtsDecoder, FfmpegAdtsDecoder>();
  Register<Oru::AdtsEncoder, FfmpegAdtsEncoder>();
  Register<Oru::AesCrypto, FfmpegAesCrypto>();
  Register<Oru::DesCrypto, FfmpegDesCrypto>();
  Register<Oru::LoasDecoder, FfmpegLoasDecoder>();
  Register<Oru::LoasEncoder, FfmpegLoasEncoder>();
  Register<Oru::HevcDecoder, FfmpegHevcDecoder>();
  Register<Oru::Jpeg2000Decoder, FfmpegJpeg2000Decoder>();
  Register<Oru::JpegEncoder, FfmpegJpegEncoder>();
  Register<Oru::AvcDecoder, FfmpegAvcDecoder>();
  Register<Oru::AvcEncoder, FfmpegAvcEncoder>();
  Register<Oru::Mpeg2AudioDecoder, FfmpegMpeg2AudioDecoder>();
  Register<Oru::Mpeg2VideoDecoder, FfmpegMpeg2VideoDecoder>();
  Register<Oru::Mpeg2VideoEncoder, FfmpegMpeg2VideoEncoder>();
  Register<Oru::PictureDeinterlacer, FfmpegPictureDeinterlacer>();
  Register<Oru::PictureScaler, FfmpegPictureScaler>();
  Register<Oru::SoundSampleRateConverter, FfmpegSoundSampleRateConverter>();
  Register<Oru::SubtitleOverlay, FfmpegSubtitleOverlay>();
  Register<Oru::UrlContainer, FfmpegUrlContainer>();
  Register<Oru::HlsContainer, FfmpegHlsContainer>();
  Register<Oru::HlsTsInput, FfmpegHlsTsInput>();
  Register<Oru::RtmpOutput, FfmpegRtmpOutput>();
  Register<Oru::RtspInput, FfmpegRtspInput>();
  Register<Oru::PicDecoder, FfmpegPicDecoder>();

  // Looked up by the caption path, never implemented here.
  Oru::PluginFactory<Oru::CaptionDecoder>::Instance();

  // Set last, so a call that leaves early through an exception is not taken for a complete one.
  // The next call runs through the list again, and registrars that already exist are not
  // constructed twice.
  g_initialised = true;
}

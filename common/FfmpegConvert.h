#pragma once

// Conversions between the framework's types and FFmpeg's: timestamps, codec
// settings, pictures, sounds and demultiplexed packets. None keeps state; all
// may be called from any thread. Pictures and sounds cross in either direction
// without copying samples: both sides share the memory through reference
// counts, and it is freed when the last side lets go of it.

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include "Oru/AccessUnit.h"
#include "Oru/AudioCodecInfo.h"
#include "Oru/AudioEncoder.h"
#include "Oru/Pcr.h"
#include "Oru/Picture.h"
#include "Oru/PictureInfo.h"
#include "Oru/Sound.h"
#include "Oru/VideoCodecInfo.h"
#include "Tz/CSlice.h"

// ---- Timestamps and codec settings ----

// The 90 kHz base of a time (its extension is dropped), or AV_NOPTS_VALUE.
int64_t ConvertPtsToAvPts(Oru::Pcr const& pts);
// A time with a 90 kHz base of `pts` and extension 0; invalid for AV_NOPTS_VALUE.
Oru::Pcr ConvertAvPtsToPts(int64_t pts);
// `pts` counted in `timeBase`, rescaled to 27 MHz ticks; invalid for AV_NOPTS_VALUE.
Oru::Pcr ConvertAvPtsToPts(int64_t pts, AVRational timeBase);

// Channel configuration of a stream, from its layout's mask, else from its channel count.
Oru::AudioCodecInfo_t::ChannelConfig_e GetAudioCodecChannelConfig(AVCodecParameters* parameters);
// Sample depth code of a stream's bits_per_coded_sample (0, logged, for an unsupported depth).
Oru::AudioCodecInfo_t::BitsPerSample_e GetAudioCodecBitsPerSample(AVCodecParameters* parameters);

// FFmpeg's AAC profile number (AV_PROFILE_UNKNOWN, -99, for an unknown profile).
int TranslateProfileToFfmpeg(Oru::AudioEncoder::Profile_e profile);
// FFmpeg channel mask an encoder uses for a configuration (stereo for 2/1, 2/2 and unknown ones).
uint64_t TranslateChannelLayoutToFfmpeg(Oru::AudioCodecInfo_t::ChannelConfig_e config);
// Channels of the sound a configuration decodes to.
unsigned TranslateChannelLayoutToChannelCount(Oru::AudioCodecInfo_t::ChannelConfig_e config);

// FFmpeg profile and level numbers (-99 where FFmpeg has none).
int ConvertVideoProfileToAvProfile(Oru::VideoCodecInfo_t::Profile_e profile);
int ConvertVideoLevelToAvAvcLevel(Oru::VideoCodecInfo_t::Level_e level);
int ConvertVideoLevelToAvHevcLevel(Oru::VideoCodecInfo_t::Level_e level);

// ---- Pictures ----

// A picture sharing the frame's planes; the frame may be freed at once.
Oru::Picture ConvertAvFrameToPicture(AVFrame* frame);
// A new interlaced picture whose even lines come from `first` and odd lines
// from `second`: two half-height fields (flagged interlaced) or two
// full-height frames each holding its own field lines. The frames are only read.
Oru::Picture ConvertAvFramesToInterlacedPicture(AVFrame const* first, AVFrame const* second);
// Fills an allocated frame without buffers so that it shares the picture's
// channels, read-only: FFmpeg copies a plane before it writes into it. A
// picture whose channels do not cover its size is refused (logged, the frame
// is left untouched, false).
bool ConvertPictureToAvFrame(Oru::Picture const& picture, AVFrame* frame);

// A slice holding one reference to the buffer of a frame plane; empty (and
// logged) when the plane has no buffer.
Tz::CSlice<unsigned char> GetVideoBufferFromAvFrame(AVFrame* frame, uint64_t plane);
// A new read-only FFmpeg buffer over a picture channel holding one reference
// to its memory; null for a channel without memory.
AVBufferRef* GetAvBufferFromPicture(Oru::Picture const& picture, Oru::Picture::Channel_e channel);
// Free callback of the buffers made over picture channels.
void FreeBuffer(void* opaque, uint8_t* data);
// Release action of slice holders that own an AVBufferRef.
void UnrefAvBuffer(void* buffer);

// Frame metadata through which decoders pass the frame rate and whether a
// frame holds a single field ("fpsNum", "fpsDen", "field").
void SetAvFrameMetadata(AVFrame* frame, AVRational frameRate, bool field);
AVRational GetAvFrameRate(AVFrame const* frame);
bool IsAvFrameField(AVFrame const* frame);

Oru::PictureInfo_t::PixelFormat_t ConvertToPicturePixelFormat(AVPixelFormat format, bool flag);
AVPixelFormat ConvertToAvFramePixelFormat(Oru::PictureInfo_t::PixelFormat_e format);
AVColorTransferCharacteristic ConvertTransCharsToAvTransChars(Oru::PictureInfo_t::TransChars_e transChars);
Oru::PictureInfo_t::TransChars_e ConvertAvTransCharsToTransChars(AVColorTransferCharacteristic transChars);

// ---- Sounds (planar float only) ----

// Fills an allocated frame without buffers so that it shares the sound's
// channels, read-only. Configurations of unspecified layout get an
// unspecified-order layout of the sound's channel count. A sound with fewer
// channels than its configuration needs is refused (logged, the frame is left
// untouched, false); so is a null frame (not logged).
bool ConvertSoundToAvFrame(Oru::Sound const& sound, AVFrame* frame);
// A sound sharing the frame's channels, picked by position for the
// configuration the layout maps to; an invalid sound (logged) for a frame
// that is empty or not planar float. All channels of the sound share one
// holder, made in one allocation, which keeps one reference per buffer.
Oru::Sound ConvertAvFrameToSound(AVFrame* frame);
// The same; with `takeBuffers` the sound takes the frame's own references to
// its channel buffers instead of making new ones, which leaves the frame
// without them (for a caller that unreferences the frame next).
Oru::Sound ConvertAvFrameToSound(AVFrame* frame, bool takeBuffers);
// A new read-only FFmpeg buffer over a sound channel holding one reference to
// its memory; null for a channel without memory.
AVBufferRef* GetAvBufferFromSound(Oru::Sound const& sound, uint64_t channel);
// A slice holding one reference to the buffer of a frame channel; empty (and
// logged) when the channel has no buffer.
Tz::CSlice<float> GetSoundBufferFromAvFrame(AVFrame* frame, uint64_t channel);
// Free callback of the buffers made over sound channels.
void FreeSoundBuffer(void* opaque, uint8_t* data);

// ---- Packets ----

// A slice sharing the packet's bytes; the packet may be unreferenced at once.
Tz::CSlice<unsigned char> ConvertAvPacketToCBuffer(AVPacket* packet);
// The 7-byte ADTS header (no CRC) of one AAC frame of `payloadSize` bytes.
Tz::CSlice<unsigned char> CreateAdtsHeader(AVCodecParameters* parameters, int payloadSize);
// A self-contained access unit with its own copy of the packet's bytes and
// 27 MHz times: an H.264 packet gets an access unit delimiter in front, an AAC
// packet an ADTS header.
Oru::AccessUnit ConvertAvPacketToAu(AVFormatContext* context, AVPacket const* packet);

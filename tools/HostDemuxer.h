#pragma once

// The host side of a chain: opens a media file with libavformat and hands out
// its audio and video packets as framework access units, with the codec
// descriptions and frame types a host's own demultiplexer attaches to them.
// Used by the sample host and by the tests; it is not part of the plug-in.

#include <map>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Oru/AudioAccessUnit.h"
#include "Oru/VideoAccessUnit.h"
#include "common/FfmpegPtr.h"

namespace OruHost {

class HostDemuxer {
public:
  struct Options_t {
    // AAC that arrives in ADTS framing is handed out as raw AAC (codec value
    // 1): the header is cut off and its rate and channels travel in each
    // unit's codec description, as from a demultiplexer that parses the
    // framing itself.
    bool rawAac = false;
  };

  struct Stream_t {
    int index = -1;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codecId = AV_CODEC_ID_NONE;
    // Audio streams. An AAC stream is taken as ADTS (2) or raw (1) by its
    // first packet.
    Oru::AudioCodecInfo_t audio;
    Oru::VideoCodecInfo_t video; // video streams
  };

  // One unit of an audio or a video stream (the other member stays empty).
  struct Unit_t {
    int stream = -1;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    Oru::AudioAccessUnit audio;
    Oru::VideoAccessUnit video;
  };

  HostDemuxer() = default;
  explicit HostDemuxer(Options_t const& options) : m_options(options) {}
  HostDemuxer(HostDemuxer const&) = delete;
  HostDemuxer& operator=(HostDemuxer const&) = delete;

  // Opens the file and reads its stream descriptions; false (with a line on
  // standard error) when it cannot be opened.
  bool Open(std::string const& path);

  // The audio and video streams, in file order.
  std::vector<Stream_t> const& GetStreams() const { return m_streams; }
  // Index of the first stream of that type, or -1.
  int FindStream(AVMediaType type) const;

  // The next unit of any audio or video stream; false at the end of the file
  // or on a read error. Units own their bytes.
  bool Read(Unit_t& unit);

  // Every unit of one stream (the first of its type when stream is -1).
  static std::vector<Oru::AudioAccessUnit> ReadAudio(std::string const& path, int stream = -1);
  static std::vector<Oru::AudioAccessUnit> ReadAudio(std::string const& path, Options_t const& options,
                                                     int stream = -1);
  static std::vector<Oru::VideoAccessUnit> ReadVideo(std::string const& path, int stream = -1);

private:
  bool MakeAudioUnit(Stream_t& stream, AVPacket const* packet, Oru::AudioAccessUnit& unit);
  bool MakeVideoUnit(Stream_t& stream, AVPacket const* packet, Oru::VideoAccessUnit& unit);
  Stream_t* FindStreamByIndex(int index);

  Options_t m_options;
  Ffmpeg::InputFormatContextPtr m_context;
  std::vector<Stream_t> m_streams;
  // Bitstream filters that turn length-prefixed H.264 or HEVC into start codes.
  std::map<int, Ffmpeg::BsfContextPtr> m_filters;
  // HEVC picture parameter sets: extra slice header bits by set id.
  std::map<unsigned, unsigned> m_hevcExtraSliceHeaderBits;
  // AAC streams whose framing the first packet has decided.
  std::set<int> m_aacFramingKnown;
  bool m_ended = false;
  Ffmpeg::PacketPtr m_packet;
  Ffmpeg::PacketPtr m_filtered;
};

} // namespace OruHost

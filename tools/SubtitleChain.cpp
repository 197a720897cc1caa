/*
 * Burns the subtitle stream of a file into decoded pictures. Open reads the whole stream into
 * memory and sets up the overlay; OnPicture then puts the units that have come due before it hands
 * over the picture, and the overlay reports finished pictures to OnOverlaid, whose count Finish
 * returns. The position in the unit list moves forward and is not rewound, so Open comes first,
 * pictures follow in order, and Finish comes after the last one.
 */
#include "tools/SubtitleChain.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Oru/Picture.h"
#include "Oru/Plugin.h"

namespace OruHost {

namespace {

// Units up to this far ahead of a picture go in before it (the overlay
// shows a subtitle from 100 ms before its time).
constexpr int64_t LOOKAHEAD = 9000;

} // namespace

SubtitleChain::~SubtitleChain() {
  // The overlay's thread calls back into this object: it ends first.
  m_overlay.reset();
}

std::string SubtitleChain::FindStream(std::string const& path) {
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) {
    // A failed avformat_open_input frees the context itself, so there is nothing to close here.
    return std::string();
  }
  avformat_find_stream_info(input, nullptr);
  std::string found;
  for (unsigned i = 0; i < input->nb_streams && found.empty(); ++i) {
    AVCodecID const id = input->streams[i]->codecpar->codec_id;
    if (id == AV_CODEC_ID_DVB_SUBTITLE || id == AV_CODEC_ID_DVB_TELETEXT) {
      found = "stream " + std::to_string(i) + " (" + avcodec_get_name(id) + ")";
    }
  }
  avformat_close_input(&input);
  return found;
}

bool SubtitleChain::Open(std::string const& path, uint64_t page) {
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) {
    return false;
  }
  avformat_find_stream_info(input, nullptr);
  int index = -1;
  Oru::SubtitleOverlayInfo_t info;
  info.teletextPage = page;
  for (unsigned i = 0; i < input->nb_streams && index < 0; ++i) {
    AVCodecID const id = input->streams[i]->codecpar->codec_id;
    if (id == AV_CODEC_ID_DVB_SUBTITLE || id == AV_CODEC_ID_DVB_TELETEXT) {
      index = static_cast<int>(i);
      info.subtitleType = id == AV_CODEC_ID_DVB_SUBTITLE ? Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_DVB
                                                         : Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_TELETEXT;
      m_codecName = avcodec_get_name(id);
    }
  }
  if (index >= 0) {
    AVRational const timeBase = input->streams[index]->time_base;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(input, packet) >= 0) {
      if (packet->stream_index == index && packet->size > 0) {
        // The missing-time marker must not be rescaled as if it were a number; such a unit gets a
        // default Pcr instead and OnPicture does not hold it back.
        int64_t const pts = packet->pts == AV_NOPTS_VALUE
                                ? AV_NOPTS_VALUE
                                : av_rescale_q(packet->pts, timeBase, AVRational{1, Oru::Pcr::BASE_FREQUENCY});
        m_units.push_back({pts == AV_NOPTS_VALUE ? Oru::Pcr() : Oru::Pcr(pts, 0),
                           std::vector<uint8_t>(packet->data, packet->data + packet->size)});
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
  }
  avformat_close_input(&input);
  if (index < 0) {
    return false;
  }
  // Created after a stream was found: while m_overlay is null, OnPicture and Finish do nothing.
  m_overlay = Oru::PluginFactory<Oru::SubtitleOverlay>::Instance().Create("ffmpeg");
  if (!m_overlay) {
    std::fprintf(m_out, "subtitles: no overlay registered\n");
    return false;
  }
  m_overlay->SetSubtitleInfo(info);
  m_overlay->Subscribe(Tz::MakeMemberFunctor<&SubtitleChain::OnOverlaid>(this));
  std::fprintf(m_out, "subtitles: burning stream %d (%s), %zu units\n", index, m_codecName.c_str(), m_units.size());
  return true;
}

void SubtitleChain::OnPicture(Oru::Picture const& picture) {
  if (!m_overlay) {
    return;
  }
  Oru::Pcr const due = picture.GetPts() + Oru::Pcr(LOOKAHEAD, 0);
  // Units go in stream order up to the first one later than due. With the picture at 90000, due is
  // 99000: a unit at 99000 still goes in and one at 99001 waits for a later picture. A picture
  // without a time releases all remaining units.
  while (m_next < m_units.size() &&
         (!picture.GetPts().IsValid() || !m_units[m_next].pts.IsValid() || !m_units[m_next].pts.IsLaterThan(due))) {
    Unit_t const& unit = m_units[m_next++];
    Tz::CSlice<unsigned char> bytes = Tz::CSlice<unsigned char>::Allocate(unit.data.size());
    std::memcpy(bytes.GetData(), unit.data.data(), unit.data.size());
    m_overlay->PutSubtitle(Oru::SubtitlePesData_t{Oru::AccessUnit(bytes, unit.pts, unit.pts)});
  }
  m_overlay->OverlayPicture(picture);
}

// Runs on the overlay's thread, which is why the counter is atomic.
void SubtitleChain::OnOverlaid(Oru::Picture const& /*picture*/) { ++m_pictures; }

uint64_t SubtitleChain::Finish() {
  if (!m_overlay) {
    return 0;
  }
  // Drained before the count is read, so that pictures still inside the overlay can be counted.
  m_overlay->Drain();
  std::fprintf(m_out, "subtitles: %zu of %zu units put, %llu pictures delivered with subtitles burned in\n", m_next,
               m_units.size(), static_cast<unsigned long long>(m_pictures.load()));
  std::fflush(m_out);
  return m_pictures;
}

} // namespace OruHost

#pragma once

#include <cstdint>
#include <memory>

#include "Oru/Pcr.h"
#include "Oru/PictureInfo.h"
#include "Tz/CSlice.h"

namespace Oru {

// A picture: up to three channels of bytes (planes), each with its bytes per
// line and number of lines, a shared description and a presentation time.
// Copies share the channel memory and the description.
class Picture {
public:
  enum Channel_e : int32_t {
    CHANNEL_Y = 0, // luma, or the only plane of packed layouts
    CHANNEL_U = 1, // Cb, or the interleaved chroma plane of the NV12-like layouts
    CHANNEL_V = 2, // Cr
  };
  static constexpr unsigned MAX_CHANNELS = 3;

  // An empty picture with a default description and an invalid time.
  Picture();

  // Shares the memory of the three slices (no pixel is copied); the height of
  // each channel is its slice size divided by its line size.
  Picture(std::shared_ptr<PictureInfo_t> info, Pcr pts, Tz::CSlice<unsigned char>* slices, unsigned long* lineSizes);

  // Lays out the channels for the description's width, height and pixel
  // format; with `allocate` the channel memory is allocated (not cleared),
  // else the channels stay empty. Line sizes are rounded up to 32 bytes.
  Picture(std::shared_ptr<PictureInfo_t> info, Pcr pts, bool allocate);

  // A copy of `other`: with `copyPixels` it owns new channel memory holding
  // the same bytes (same line sizes), else it shares `other`'s memory; with
  // `copyInfo` it owns a copy of the description, else it shares it.
  Picture(Picture const& other, bool copyPixels, bool copyInfo);

  Picture(Picture const&) = default;
  Picture(Picture&&) noexcept = default;
  Picture& operator=(Picture const&) = default;
  Picture& operator=(Picture&&) noexcept = default;
  ~Picture() = default;

  std::shared_ptr<PictureInfo_t> const& GetInfo() const { return m_info; }
  int64_t GetWidth() const { return m_info ? m_info->width : 0; }
  int64_t GetHeight() const { return m_info ? m_info->height : 0; }
  Pcr const& GetPts() const { return m_pts; }
  void SetPts(Pcr const& pts) { m_pts = pts; }

  // The channel's bytes; an empty slice for a channel the picture lacks.
  Tz::CSlice<unsigned char> const& GetChannel(Channel_e channel) const;
  Tz::CSlice<unsigned char> const& GetChannel(uint64_t channel) const;
  // Bytes per line of a channel (0 for a channel the picture lacks).
  unsigned long GetChannelLineSize(Channel_e channel) const;
  unsigned long GetChannelLineSize(uint64_t channel) const;
  // Lines of a channel (0 for a channel the picture lacks).
  unsigned long GetChannelHeight(Channel_e channel) const;
  unsigned long GetChannelHeight(uint64_t channel) const;

  // True when channel 0 holds memory.
  bool IsValid() const { return !m_channels[0].IsEmpty(); }

private:
  std::shared_ptr<PictureInfo_t> m_info;
  Pcr m_pts;
  Tz::CSlice<unsigned char> m_channels[MAX_CHANNELS];
  unsigned long m_lineSizes[MAX_CHANNELS] = {0, 0, 0};
  unsigned long m_heights[MAX_CHANNELS] = {0, 0, 0};
};

} // namespace Oru

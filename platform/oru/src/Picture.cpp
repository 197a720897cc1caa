/*
 * Holds a video picture as up to MAX_CHANNELS planes, each with a line size and a height, plus
 * shared picture information and a timestamp. A picture can wrap existing slices, lay out planes
 * from its format and size, or be made from another picture with shared or copied parts. For new
 * planes, GetChannelLayout gives the bare dimensions, the constructor pads the lines, and
 * AllocateChannel supplies aligned memory. The accessors accept any index and answer with an empty
 * slice or 0 when it is out of range.
 */
#include "Oru/Picture.h"

#include <cstring>
#include <new>

namespace Oru {

namespace {

constexpr unsigned long LINE_ALIGNMENT = 32;
constexpr std::size_t MEMORY_ALIGNMENT = 64;
// Bytes after the last line that SIMD readers may touch.
constexpr std::size_t MEMORY_PADDING = 64;

// GetChannel returns a reference, so the empty result needs an object that outlives the call.
Tz::CSlice<unsigned char> const g_noChannel;

// Memory from an aligned new must be released by the delete with the same alignment.
void DeleteAligned(void* memory) { ::operator delete[](memory, std::align_val_t(MEMORY_ALIGNMENT)); }

// The padding is allocated beyond the slice's size, so it does not count as picture data. It is
// zeroed; the picture bytes themselves are left uninitialised.
Tz::CSlice<unsigned char> AllocateChannel(uint64_t size) {
  auto* memory =
      static_cast<unsigned char*>(::operator new[](size + MEMORY_PADDING, std::align_val_t(MEMORY_ALIGNMENT)));
  std::memset(memory + size, 0, MEMORY_PADDING);
  return Tz::CSlice<unsigned char>(Tz::CPtrRef::Create(memory, &DeleteAligned), memory, size);
}

struct ChannelLayout_t {
  unsigned long rowBytes = 0;
  unsigned long lines = 0;
};

// Bytes per row and lines of each channel of a picture of the given size.
void GetChannelLayout(PictureInfo_t const& info, ChannelLayout_t (&layout)[Picture::MAX_CHANNELS]) {
  // The layout stays zero, so the constructor sets up no channel.
  if (info.width <= 0 || info.height <= 0) {
    return;
  }
  auto const w = static_cast<unsigned long>(info.width);
  auto const h = static_cast<unsigned long>(info.height);
  // Rounded up so that an odd last column or row still has chroma: a width of 1921 gives 961.
  unsigned long const halfW = (w + 1) / 2;
  unsigned long const halfH = (h + 1) / 2;
  auto planar = [&](unsigned long sampleBytes, unsigned long chromaW, unsigned long chromaH) {
    layout[0] = {w * sampleBytes, h};
    layout[1] = {chromaW * sampleBytes, chromaH};
    layout[2] = {chromaW * sampleBytes, chromaH};
  };
  auto semiPlanar = [&](unsigned long sampleBytes, unsigned long chromaH) {
    layout[0] = {w * sampleBytes, h};
    // Both chroma components share this plane, one sample of each per pixel pair, so an odd width
    // is rounded up to a whole pair.
    layout[1] = {2 * halfW * sampleBytes, chromaH};
  };
  switch (info.pixelFormat.format) {
  case PictureInfo_t::PIXEL_FORMAT_YUV420P:
  case PictureInfo_t::PIXEL_FORMAT_YUVJ420P:
    planar(1, halfW, halfH);
    break;
  case PictureInfo_t::PIXEL_FORMAT_YUV420P10:
    planar(2, halfW, halfH);
    break;
  case PictureInfo_t::PIXEL_FORMAT_YUV422P:
  case PictureInfo_t::PIXEL_FORMAT_YUVJ422P:
    planar(1, halfW, h);
    break;
  case PictureInfo_t::PIXEL_FORMAT_YUV422P10:
    planar(2, halfW, h);
    break;
  case PictureInfo_t::PIXEL_FORMAT_YUV444P:
  case PictureInfo_t::PIXEL_FORMAT_YUVJ444P:
    planar(1, w, h);
    break;
  case PictureInfo_t::PIXEL_FORMAT_NV12:
    semiPlanar(1, halfH);
    break;
  case PictureInfo_t::PIXEL_FORMAT_P010:
    semiPlanar(2, halfH);
    break;
  case PictureInfo_t::PIXEL_FORMAT_NV16:
    semiPlanar(1, h);
    break;
  case PictureInfo_t::PIXEL_FORMAT_NV20:
    semiPlanar(2, h);
    break;
  case PictureInfo_t::PIXEL_FORMAT_YUYV422:
    // Two pixels share four samples, Y U Y V, of one byte each.
    layout[0] = {4 * halfW, h};
    break;
  case PictureInfo_t::PIXEL_FORMAT_Y210:
    // Again four samples per pixel pair, but each is stored in 16 bits.
    layout[0] = {8 * halfW, h};
    break;
  case PictureInfo_t::PIXEL_FORMAT_RGB24:
    layout[0] = {3 * w, h};
    break;
  default:
    break;
  }
}

} // namespace

Picture::Picture() : m_info(std::make_shared<PictureInfo_t>()) {}

// Wraps planes that already exist. Either array may be null; otherwise it must have MAX_CHANNELS
// entries.
Picture::Picture(std::shared_ptr<PictureInfo_t> info, Pcr pts, Tz::CSlice<unsigned char>* slices,
                 unsigned long* lineSizes)
    : m_info(std::move(info)), m_pts(pts) {
  if (!m_info) {
    m_info = std::make_shared<PictureInfo_t>();
  }
  for (unsigned i = 0; i < MAX_CHANNELS; ++i) {
    if (slices != nullptr) {
      m_channels[i] = slices[i];
    }
    m_lineSizes[i] = lineSizes != nullptr ? lineSizes[i] : 0;
    // Counts whole lines: 1000 bytes at a line size of 300 give a height of 3. The test avoids a
    // division by zero for unused channels.
    m_heights[i] = m_lineSizes[i] > 0 ? static_cast<unsigned long>(m_channels[i].GetSize() / m_lineSizes[i]) : 0;
  }
}

Picture::Picture(std::shared_ptr<PictureInfo_t> info, Pcr pts, bool allocate) : m_info(std::move(info)), m_pts(pts) {
  if (!m_info) {
    m_info = std::make_shared<PictureInfo_t>();
  }
  ChannelLayout_t layout[MAX_CHANNELS];
  GetChannelLayout(*m_info, layout);
  for (unsigned i = 0; i < MAX_CHANNELS; ++i) {
    if (layout[i].rowBytes == 0 || layout[i].lines == 0) {
      continue;
    }
    // Rounds up to a multiple of 32: 1920 stays 1920, and 1921 becomes 1952. Readers must step by
    // the line size and not by the width.
    m_lineSizes[i] = (layout[i].rowBytes + LINE_ALIGNMENT - 1) / LINE_ALIGNMENT * LINE_ALIGNMENT;
    m_heights[i] = layout[i].lines;
    // Without allocation the line sizes and heights are still set, while the channels stay empty.
    if (allocate) {
      m_channels[i] = AllocateChannel(static_cast<uint64_t>(m_lineSizes[i]) * m_heights[i]);
    }
  }
}

// Without copyInfo both pictures point to the same information object, so a change through one
// shows in the other. Without copyPixels the channels are assigned from the source's slices.
Picture::Picture(Picture const& other, bool copyPixels, bool copyInfo)
    : m_info(copyInfo && other.m_info ? std::make_shared<PictureInfo_t>(*other.m_info) : other.m_info),
      m_pts(other.m_pts) {
  for (unsigned i = 0; i < MAX_CHANNELS; ++i) {
    m_lineSizes[i] = other.m_lineSizes[i];
    m_heights[i] = other.m_heights[i];
    Tz::CSlice<unsigned char> const& source = other.m_channels[i];
    if (!copyPixels || source.GetData() == nullptr) {
      m_channels[i] = source;
      continue;
    }
    // Copied planes get fresh alignment and padding, whatever the source had.
    m_channels[i] = AllocateChannel(source.GetSize());
    std::memcpy(m_channels[i].GetData(), source.GetData(), source.GetSize());
  }
}

Tz::CSlice<unsigned char> const& Picture::GetChannel(Channel_e channel) const {
  return GetChannel(static_cast<uint64_t>(channel));
}

Tz::CSlice<unsigned char> const& Picture::GetChannel(uint64_t channel) const {
  return channel < MAX_CHANNELS ? m_channels[channel] : g_noChannel;
}

unsigned long Picture::GetChannelLineSize(Channel_e channel) const {
  return GetChannelLineSize(static_cast<uint64_t>(channel));
}

unsigned long Picture::GetChannelLineSize(uint64_t channel) const {
  return channel < MAX_CHANNELS ? m_lineSizes[channel] : 0;
}

unsigned long Picture::GetChannelHeight(Channel_e channel) const {
  return GetChannelHeight(static_cast<uint64_t>(channel));
}

unsigned long Picture::GetChannelHeight(uint64_t channel) const {
  return channel < MAX_CHANNELS ? m_heights[channel] : 0;
}

} // namespace Oru

/*
 * Gathers small copies of a run's pictures and writes them as one JPEG grid. Offer may be called
 * for each output picture: it shrinks one whenever its time reaches the next due mark and stores
 * the planes as a tile. Write later lays the tiles on a grey sheet, passes that through the given
 * encoder and saves the first image it gets back. The tiles are shared between the two under
 * m_lock, which Write lets go before encoding.
 */
#include "tools/ContactSheet.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Oru/JpegEncoder.h"
#include "Oru/Picture.h"
#include "Oru/VideoAccessUnit.h"

namespace OruHost {

namespace {

// Box-filtered copy of a plane (w x h) into a plane of tw x th.
void Shrink(uint8_t const* source, unsigned long sourceStride, unsigned w, unsigned h, uint8_t* target, unsigned tw,
            unsigned th) {
  for (unsigned ty = 0; ty < th; ++ty) {
    // Each target pixel averages its own box of source pixels. From 1920 to 320 wide, tx = 1
    // covers source columns 6 to 11.
    unsigned const y0 = ty * h / th;
    // At least one row is taken even when the plane is enlarged: with h = 100 and th = 180, row 0
    // would otherwise end at 0 and the division below would be by zero.
    unsigned const y1 = std::max(y0 + 1, (ty + 1) * h / th);
    for (unsigned tx = 0; tx < tw; ++tx) {
      unsigned const x0 = tx * w / tw;
      unsigned const x1 = std::max(x0 + 1, (tx + 1) * w / tw);
      unsigned sum = 0;
      for (unsigned y = y0; y < y1; ++y) {
        for (unsigned x = x0; x < x1; ++x) {
          sum += source[y * sourceStride + x];
        }
      }
      target[ty * tw + tx] = static_cast<uint8_t>(sum / ((y1 - y0) * (x1 - x0)));
    }
  }
}

} // namespace

// The spacing is at least one tick, because Offer divides by it.
ContactSheet::ContactSheet(double everySeconds)
    : m_everyTicks(std::max<int64_t>(1, std::llround(everySeconds * Oru::Pcr::BASE_FREQUENCY))) {}

void ContactSheet::TilePosition(unsigned index, unsigned tileHeight, unsigned& x, unsigned& y) {
  x = (index % COLUMNS) * TILE_WIDTH;
  y = (index / COLUMNS) * tileHeight;
}

void ContactSheet::Offer(Oru::Picture const& picture) {
  auto const& info = picture.GetInfo();
  // Below 2 pixels a halved chroma plane would have no columns or rows to average.
  if (!info || !picture.IsValid() || !picture.GetPts().IsValid() || picture.GetWidth() < 2 || picture.GetHeight() < 2) {
    return;
  }
  auto const format = info->pixelFormat.format;
  if (format != Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P && format != Oru::PictureInfo_t::PIXEL_FORMAT_YUVJ420P) {
    return;
  }
  int64_t const pts = picture.GetPts().GetBase();
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_tiles.size() >= MAX_TILES) {
    return;
  }
  // The first usable picture sets the origin of the time marks, so a stream need not start at 0.
  if (!m_based) {
    m_based = true;
    m_next = pts;
  }
  if (pts < m_next) {
    return;
  }
  // Moves to the first mark after this picture and skips those a gap has passed. With marks every
  // 100 ticks, m_next = 0 and pts = 250, it becomes 0 + 100 * (2 + 1) = 300.
  m_next += m_everyTicks * ((pts - m_next) / m_everyTicks + 1);
  unsigned const w = static_cast<unsigned>(picture.GetWidth());
  unsigned const h = static_cast<unsigned>(picture.GetHeight());
  // The first tile fixes the height for the whole sheet; a later picture of another shape is
  // stretched to it. The height is kept even so that chroma is exactly half: 1920x1080 gives 320 *
  // 1080 / 1920 = 180.
  if (m_tileHeight == 0) {
    m_tileHeight = std::max(2u, (TILE_WIDTH * h / w) & ~1u);
  }
  Tile_t tile;
  tile.pts = pts;
  tile.y.resize(TILE_WIDTH * m_tileHeight);
  tile.u.resize(TILE_WIDTH / 2 * m_tileHeight / 2);
  tile.v.resize(tile.u.size());
  Shrink(picture.GetChannel(Oru::Picture::CHANNEL_Y).GetData(), picture.GetChannelLineSize(Oru::Picture::CHANNEL_Y), w,
         h, tile.y.data(), TILE_WIDTH, m_tileHeight);
  Shrink(picture.GetChannel(Oru::Picture::CHANNEL_U).GetData(), picture.GetChannelLineSize(Oru::Picture::CHANNEL_U),
         w / 2, h / 2, tile.u.data(), TILE_WIDTH / 2, m_tileHeight / 2);
  Shrink(picture.GetChannel(Oru::Picture::CHANNEL_V).GetData(), picture.GetChannelLineSize(Oru::Picture::CHANNEL_V),
         w / 2, h / 2, tile.v.data(), TILE_WIDTH / 2, m_tileHeight / 2);
  m_tiles.push_back(std::move(tile));
}

size_t ContactSheet::GetTileCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_tiles.size();
}

bool ContactSheet::Write(Oru::JpegEncoder& encoder, std::string const& path, std::string& error) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_tiles.empty()) {
    error = "no picture for the contact sheet";
    return false;
  }
  // Rounds up, so 5 tiles take (5 + 3) / 4 = 2 rows. A sheet with fewer than COLUMNS tiles is only
  // as wide as they are.
  unsigned const rows = static_cast<unsigned>((m_tiles.size() + COLUMNS - 1) / COLUMNS);
  unsigned const columns = static_cast<unsigned>(std::min<size_t>(COLUMNS, m_tiles.size()));
  auto info = std::make_shared<Oru::PictureInfo_t>();
  info->width = columns * TILE_WIDTH;
  info->height = rows * m_tileHeight;
  info->frameRateNum = 1;
  info->frameRateDen = 1;
  info->aspectRatioNum = 1;
  info->aspectRatioDen = 1;
  info->pixelFormat.format = Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P;
  info->scanType = Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
  Oru::Picture sheet(info, Oru::Pcr(m_tiles.front().pts, 0), true);
  // A dark grey field where no tile lies.
  for (unsigned channel = 0; channel < 3; ++channel) {
    Tz::CSlice<unsigned char> const& plane = sheet.GetChannel(static_cast<uint64_t>(channel));
    // 128 is neutral chroma, so only the luma value decides the shade.
    std::memset(plane.GetData(), channel == 0 ? 32 : 128, plane.GetSize());
  }
  for (size_t index = 0; index < m_tiles.size(); ++index) {
    Tile_t const& tile = m_tiles[index];
    unsigned x = 0, y = 0;
    TilePosition(static_cast<unsigned>(index), m_tileHeight, x, y);
    for (unsigned channel = 0; channel < 3; ++channel) {
      unsigned const shift = channel == 0 ? 0 : 1;
      std::vector<uint8_t> const& source = channel == 0 ? tile.y : channel == 1 ? tile.u : tile.v;
      unsigned const tw = TILE_WIDTH >> shift;
      unsigned const th = m_tileHeight >> shift;
      unsigned long const stride = sheet.GetChannelLineSize(static_cast<uint64_t>(channel));
      uint8_t* const target = sheet.GetChannel(static_cast<uint64_t>(channel)).GetData();
      for (unsigned line = 0; line < th; ++line) {
        // Tiles are packed without padding while the sheet has its own line size, hence a copy per
        // line.
        std::memcpy(target + ((y >> shift) + line) * stride + (x >> shift), source.data() + line * tw, tw);
      }
    }
  }
  // The sheet now holds its own pixels, so Offer need not wait for the encoder.
  lock.unlock();

  std::mutex doneLock;
  Oru::VideoAccessUnit image;
  auto const onUnit =
      Tz::CFunctor<void(Oru::VideoAccessUnit const&)>::FromCallable([&](Oru::VideoAccessUnit const& unit) {
        std::lock_guard<std::mutex> guard(doneLock);
        // Only the first unit that isn't empty is kept.
        if (image.IsEmpty()) {
          image = unit.Copy();
        }
      });
  // The subscription spans both calls, so an image delivered during PutPicture or only during
  // Drain is caught.
  encoder.Subscribe(onUnit);
  encoder.PutPicture(sheet);
  encoder.Drain();
  encoder.Unsubscribe(onUnit);
  std::lock_guard<std::mutex> guard(doneLock);
  if (image.IsEmpty()) {
    error = "the JPEG encoder made no image of the contact sheet";
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  bool const written = std::fwrite(image.GetData().GetData(), 1, image.GetSize(), file) == image.GetSize();
  // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
  bool const closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

} // namespace OruHost

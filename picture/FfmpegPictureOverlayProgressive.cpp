/*
 * Blends the overlay image into pictures on the CPU, plane by plane, without a filter graph.
 * SetOverlayImage keeps a reference and flags a change; PutPicture turns the picture into
 * m_workFrame and, when image or target geometry changed, has ScaleOverlay refill the scaled
 * planes, the chroma alpha and the row mask. BlendChannel reads those for each plane, and Forward
 * sends the result to the proxy. TakeOwnBuffers must run before BlendChannel, which reads from
 * m_sourceFrame and writes to m_workFrame. Pictures that cannot be blended leave through Forward
 * unchanged.
 */
#include "picture/FfmpegPictureOverlayProgressive.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/defs.h>
#include <libavutil/buffer.h>
#include <libavutil/common.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Oru/Picture.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"
#include "video/FfmpegFrameToPictureProxy.h"

namespace {

// The stride is the same for every image size, so row y of a scaled plane starts at y * 3840
// however wide the image is.
constexpr size_t PLANE_STRIDE = FfmpegPictureOverlayProgressive::MAX_WIDTH;
// 3840 * 2160 = 8294400 bytes, one full-resolution plane of the largest image; 4:4:4 needs that
// much for chroma too.
constexpr size_t PLANE_BYTES = PLANE_STRIDE * FfmpegPictureOverlayProgressive::MAX_HEIGHT;

// Picks an 8-bit format with alpha and the picture's own subsampling, so scaled chroma samples
// line up with the picture's. 10-bit pictures share it, as the blend widens the values itself.
// AV_PIX_FMT_NONE means the picture cannot be blended.
AVPixelFormat GetScaledFormat(int pictureFormat) {
  switch (pictureFormat) {
  case AV_PIX_FMT_YUV420P:
  case AV_PIX_FMT_YUV420P10LE:
    return AV_PIX_FMT_YUVA420P;
  case AV_PIX_FMT_YUV422P:
  case AV_PIX_FMT_YUV422P10LE:
    return AV_PIX_FMT_YUVA422P;
  case AV_PIX_FMT_YUV444P:
  case AV_PIX_FMT_YUV444P10LE:
    return AV_PIX_FMT_YUVA444P;
  default:
    return AV_PIX_FMT_NONE;
  }
}

// `count` samples of one plane row: p - ((p - o) * a) / 64 with a in 0..64,
// the division truncating toward zero; p is read from `source`.
template <typename T>
inline __attribute__((always_inline)) void BlendRowBody(T* __restrict row, T const* __restrict source,
                                                        uint8_t const* __restrict alpha,
                                                        uint8_t const* __restrict values, int count) {
  for (int i = 0; i < count; ++i) {
    // Alpha 0 keeps the picture and 64 gives the image value. With p = 100, o = 200 and a = 32 the
    // product is -3200, the quotient -50 and the result 150.
    int const a = alpha[i];
    if constexpr (sizeof(T) == 1) {
      // 8-bit samples: every intermediate fits 16 bits ((p - o) * a is at
      // most 255 * 64), which lets the vectoriser use 16-bit lanes.
      auto const p = static_cast<int16_t>(source[i]);
      auto const product = static_cast<int16_t>((p - static_cast<int16_t>(values[i])) * static_cast<int16_t>(a));
      // A right shift alone rounds down, so negative products get 63 added first. For p = 100, o =
      // 101, a = 32 the product is -32: (-32 + 63) >> 6 is 0 and the sample stays 100, where a
      // bare shift would give -1 and 101.
      auto const quotient = static_cast<int16_t>((product + ((product >> 15) & 63)) >> 6); // truncates toward zero
      row[i] = static_cast<T>(p - quotient);
    } else {
      int const p = source[i];
      // Brings the 8-bit image value to 10-bit range, 235 becoming 940. Products reach 1023 * 64 =
      // 65472, too much for 16 bits, so this branch stays in int.
      int const o = 4 * values[i];
      row[i] = static_cast<T>(p - ((p - o) * a) / 64);
    }
  }
}

// The body is forced inline, so each wrapper compiles the same loop for its own instruction set.
// Both use the same integer arithmetic and give the same samples.
template <typename T>
void BlendRowDefault(T* __restrict row, T const* __restrict source, uint8_t const* __restrict alpha,
                     uint8_t const* __restrict values, int count) {
  BlendRowBody(row, source, alpha, values, count);
}

#if defined(__x86_64__)
// The same loop for processors with AVX2, picked at run time (not through an
// ifunc, which the thread sanitizer cannot load).
template <typename T>
__attribute__((target("avx2"))) void BlendRowAvx2(T* __restrict row, T const* __restrict source,
                                                  uint8_t const* __restrict alpha, uint8_t const* __restrict values,
                                                  int count) {
  BlendRowBody(row, source, alpha, values, count);
}

// The processor is asked once; later calls, one for each blended row, read the stored answer.
bool HasAvx2() {
  static bool const avx2 = __builtin_cpu_supports("avx2") != 0;
  return avx2;
}
#endif

// The rows are passed on as __restrict, so target and source must not overlap. TakeOwnBuffers sees
// to that by giving the target planes of its own.
template <typename T> void BlendRow(T* row, T const* source, uint8_t const* alpha, uint8_t const* values, int count) {
#if defined(__x86_64__)
  if (HasAvx2()) {
    BlendRowAvx2(row, source, alpha, values, count);
    return;
  }
#endif
  BlendRowDefault(row, source, alpha, values, count);
}

} // namespace

FfmpegPictureOverlayProgressive::FfmpegPictureOverlayProgressive(FfmpegFrameToPictureProxy& proxy)
    : m_rowMask(MAX_HEIGHT, false), m_proxy(proxy), m_workFrame(av_frame_alloc()), m_overlayFrame(av_frame_alloc()),
      m_sourceFrame(av_frame_alloc()) {
  for (auto& plane : m_planes) {
    plane.reset(new uint8_t[PLANE_BYTES]());
  }
  m_chromaAlpha.reset(new uint8_t[PLANE_BYTES / 2]());
}

FfmpegPictureOverlayProgressive::~FfmpegPictureOverlayProgressive() {
  sws_freeContext(m_scaler);
  // Buffers still out (in the proxy or with subscribers) free themselves later.
  for (AVBufferPool*& pool : m_pools) {
    av_buffer_pool_uninit(&pool);
  }
}

// Swaps new planes in under the work frame and leaves the picture's planes in m_sourceFrame. The
// new planes hold no picture yet: BlendChannelImpl has to write every row.
bool FfmpegPictureOverlayProgressive::TakeOwnBuffers() {
  AVFrame* frame = m_workFrame.get();
  AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (descriptor == nullptr) {
    return false;
  }
  Ffmpeg::FramePtr own(av_frame_alloc());
  if (!own || av_frame_copy_props(own.get(), frame) < 0) {
    return false;
  }
  own->format = frame->format;
  own->width = frame->width;
  own->height = frame->height;
  for (int plane = 0; plane < 3; ++plane) {
    // Each of the three planes must have a buffer of its own and a positive stride; otherwise the
    // picture goes on unblended.
    if (frame->buf[plane] == nullptr || frame->data[plane] == nullptr || frame->linesize[plane] <= 0) {
      return false;
    }
    // Chroma height rounds up, so a 4:2:0 picture 1081 lines high has 541 chroma lines.
    int const lines = plane == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, descriptor->log2_chroma_h);
    size_t const size = static_cast<size_t>(frame->linesize[plane]) * static_cast<size_t>(lines);
    // A pool hands out buffers of one size, so a new plane size needs a new pool. Uninit does not
    // pull back buffers still in use; the old pool goes away once the last of them is released.
    if (m_pools[plane] == nullptr || m_poolSizes[plane] != size) {
      av_buffer_pool_uninit(&m_pools[plane]);
      m_pools[plane] = av_buffer_pool_init(size + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
      m_poolSizes[plane] = size;
    }
    own->buf[plane] = m_pools[plane] != nullptr ? av_buffer_pool_get(m_pools[plane]) : nullptr;
    if (own->buf[plane] == nullptr) {
      return false;
    }
    own->data[plane] = own->buf[plane]->data;
    own->linesize[plane] = frame->linesize[plane];
  }
  // The work frame is untouched up to this point, so after a failure above PutPicture can still
  // forward the picture as it came.
  av_frame_unref(m_sourceFrame.get());
  av_frame_move_ref(m_sourceFrame.get(), frame);
  av_frame_move_ref(frame, own.get());
  return true;
}

void FfmpegPictureOverlayProgressive::SetScalerConfig(int width, int height) {
  m_configuredWidth = width;
  m_configuredHeight = height;
}

// PutPicture forwards before it returns and holds no pictures back, so only the proxy has anything
// to finish.
bool FfmpegPictureOverlayProgressive::Drain() { return m_proxy.Drain(); }

void FfmpegPictureOverlayProgressive::SetOverlayImage(AVFrame* frame) {
  if (frame == nullptr) {
    return;
  }
  // A new subtitle may come in a frame object at the address of an old one:
  // its buffer tells it apart (the old buffer is still referenced here, so
  // a new one cannot share its address).
  uint8_t const* const heldData = m_overlayFrame->buf[0] != nullptr ? m_overlayFrame->buf[0]->data : nullptr;
  uint8_t const* const newData = frame->buf[0] != nullptr ? frame->buf[0]->data : nullptr;
  // The same frame object with the same buffer counts as the same image and is not scaled again,
  // so changed pixels have to arrive in a new buffer.
  if (frame != m_lastImage || newData != heldData) {
    m_imageChanged = true;
    m_lastImage = frame;
  }
  // A frame without a buffer leaves this reference empty, which turns the overlay off: PutPicture
  // then forwards pictures as they are.
  av_frame_unref(m_overlayFrame.get());
  if (frame->buf[0] != nullptr) {
    av_frame_ref(m_overlayFrame.get(), frame);
  }
}

bool FfmpegPictureOverlayProgressive::ScaleOverlay() {
  AVFrame* image = m_overlayFrame.get();
  // Keeps the scaler while sizes and formats stay the same; otherwise the old context is freed and
  // a new one made, so the result must replace m_scaler even when it is null.
  m_scaler =
      sws_getCachedContext(m_scaler, image->width, image->height, static_cast<AVPixelFormat>(image->format),
                           m_scaledWidth, m_scaledHeight, m_scaledFormat, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (m_scaler == nullptr || image->data[0] == nullptr) {
    Tz::MyPrintf("Unable to create sws context");
    return false;
  }
  uint8_t* const destination[4] = {m_planes[0].get(), m_planes[1].get(), m_planes[2].get(), m_planes[3].get()};
  int const strides[4] = {static_cast<int>(PLANE_STRIDE), static_cast<int>(PLANE_STRIDE),
                          static_cast<int>(PLANE_STRIDE), static_cast<int>(PLANE_STRIDE)};
  sws_scale(m_scaler, image->data, image->linesize, 0, image->height, destination, strides);
  // All rows are cleared, not just those of this image, so a smaller image does not inherit flags
  // from a taller one.
  std::fill(m_rowMask.begin(), m_rowMask.end(), false);
  if (m_scaledWidth < 1) {
    return true;
  }
  for (int y = 0; y < m_scaledHeight; ++y) {
    uint8_t* alpha = m_planes[3].get() + static_cast<size_t>(y) * PLANE_STRIDE;
    bool visible = false;
    for (int x = 0; x < m_scaledWidth; ++x) {
      // Tested on the original alpha, before the next line maps it to the 0..64 range.
      visible = visible || alpha[x] != 0;
      // Maps 0..255 to 0..64: 255 gives 65663 >> 10 = 64, 128 gives 32, and values up to 3 give 0.
      // Reaching exactly 64 lets an opaque pixel replace the picture completely.
      alpha[x] = static_cast<uint8_t>((alpha[x] * 257 + 128) >> 10);
    }
    // The 4:2:x chroma average reads one column past an odd width.
    if (m_scaledWidth < MAX_WIDTH) {
      alpha[m_scaledWidth] = 0;
    }
    m_rowMask[static_cast<size_t>(y)] = visible;
  }
  // Chroma alpha of the 4:2:x layouts, once per image: the upper luma row of
  // each chroma row, two columns averaged.
  AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(m_scaledFormat);
  // 4:4:4 needs no chroma alpha, since its chroma samples use the luma alpha directly.
  if (descriptor != nullptr && descriptor->log2_chroma_w == 1) {
    int const ysub = 1 << descriptor->log2_chroma_h;
    int const columns = (m_scaledWidth + 1) / 2;
    for (int j = 0; j * ysub < m_scaledHeight; ++j) {
      uint8_t const* alpha = m_planes[3].get() + static_cast<size_t>(j * ysub) * PLANE_STRIDE;
      uint8_t* chroma = m_chromaAlpha.get() + static_cast<size_t>(j) * PLANE_STRIDE;
      for (int i = 0; i < columns; ++i) {
        // Alphas 64 and 32 average to 48. At width 5 the last i is 2 and reads columns 4 and 5;
        // column 5 is the one set to 0 above, so the edge sample gets half the alpha.
        chroma[i] = static_cast<uint8_t>((alpha[2 * i] + alpha[2 * i + 1]) >> 1);
      }
    }
  }
  return true;
}

template <typename T, unsigned long XSUB, unsigned long YSUB>
void FfmpegPictureOverlayProgressive::BlendChannelImpl(Channel_e channel) {
  AVFrame* frame = m_workFrame.get();
  int const width = m_scaledWidth;
  int const height = m_scaledHeight;
  // The scaled image is centred; in a chroma plane the offsets shrink with the subsampling.
  int const dx = (frame->width - width) / 2 / static_cast<int>(XSUB);
  int const dy = (frame->height - height) / 2 / static_cast<int>(YSUB);
  int const planeWidth = (frame->width + static_cast<int>(XSUB) - 1) / static_cast<int>(XSUB);
  int const planeHeight = (frame->height + static_cast<int>(YSUB) - 1) / static_cast<int>(YSUB);
  int const columns = (width + static_cast<int>(XSUB) - 1) / static_cast<int>(XSUB);
  // Columns i of the image with 0 <= i + dx < planeWidth.
  int const firstColumn = std::max(0, -dx);
  int const endColumn = std::min(columns, planeWidth - dx);
  uint8_t const* const overlay = m_planes[channel].get();
  uint8_t const* const alphaPlane = XSUB == 1 ? m_planes[3].get() : m_chromaAlpha.get();
  AVFrame const* source = m_sourceFrame.get();
  size_t const rowBytes = static_cast<size_t>(frame->linesize[channel]);
  for (int y = 0; y < planeHeight; ++y) {
    uint8_t* const target = frame->data[channel] + static_cast<ptrdiff_t>(y) * frame->linesize[channel];
    uint8_t const* const from = source->data[channel] + static_cast<ptrdiff_t>(y) * source->linesize[channel];
    int const j = y - dy;
    size_t const lumaRow = static_cast<size_t>(j) * YSUB;
    // The mask counts luma rows. In 4:2:0, chroma row 10 covers luma rows 20 and 21, and either
    // one being visible is enough. Testing j >= 0 first keeps a negative row from being used as an
    // index.
    bool const visible =
        j >= 0 && static_cast<int>(lumaRow) < height && firstColumn < endColumn &&
        (m_rowMask[lumaRow] || (YSUB == 2 && lumaRow + 1 < static_cast<size_t>(height) && m_rowMask[lumaRow + 1]));
    if (!visible) {
      // The target is a pool buffer with undefined content, so even a row without overlay must be
      // written. TakeOwnBuffers kept the strides, so one length fits both sides.
      std::memcpy(target, from, rowBytes);
      continue;
    }
    // Samples left and right of the image are copied, the rest blended.
    size_t const left = static_cast<size_t>(firstColumn + dx) * sizeof(T);
    size_t const right = static_cast<size_t>(endColumn + dx) * sizeof(T);
    std::memcpy(target, from, left);
    std::memcpy(target + right, from + right, rowBytes - right);
    // m_chromaAlpha already has one row for each chroma row, while the full-size alpha plane is
    // indexed by luma row.
    size_t const alphaRow = XSUB == 1 ? lumaRow : static_cast<size_t>(j);
    uint8_t const* const alpha = alphaPlane + alphaRow * PLANE_STRIDE + static_cast<size_t>(firstColumn);
    uint8_t const* const values = overlay + static_cast<size_t>(j) * PLANE_STRIDE + static_cast<size_t>(firstColumn);
    BlendRow<T>(reinterpret_cast<T*>(target + left), reinterpret_cast<T const*>(from + left), alpha, values,
                endColumn - firstColumn);
  }
}

// Turns the format known at run time into template arguments, so the row loops are compiled for
// fixed sample sizes and subsampling. The cases match the formats GetScaledFormat accepts, so a
// format added there needs one here too.
void FfmpegPictureOverlayProgressive::BlendChannel(Channel_e channel) {
  bool const luma = channel == CHANNEL_Y;
  switch (m_workFrame->format) {
  case AV_PIX_FMT_YUV420P:
    luma ? BlendChannelImpl<unsigned char, 1ul, 1ul>(channel) : BlendChannelImpl<unsigned char, 2ul, 2ul>(channel);
    break;
  case AV_PIX_FMT_YUV422P:
    luma ? BlendChannelImpl<unsigned char, 1ul, 1ul>(channel) : BlendChannelImpl<unsigned char, 2ul, 1ul>(channel);
    break;
  case AV_PIX_FMT_YUV444P:
    BlendChannelImpl<unsigned char, 1ul, 1ul>(channel);
    break;
  case AV_PIX_FMT_YUV420P10LE:
    luma ? BlendChannelImpl<unsigned short, 1ul, 1ul>(channel) : BlendChannelImpl<unsigned short, 2ul, 2ul>(channel);
    break;
  case AV_PIX_FMT_YUV422P10LE:
    luma ? BlendChannelImpl<unsigned short, 1ul, 1ul>(channel) : BlendChannelImpl<unsigned short, 2ul, 1ul>(channel);
    break;
  case AV_PIX_FMT_YUV444P10LE:
    BlendChannelImpl<unsigned short, 1ul, 1ul>(channel);
    break;
  default:
    break;
  }
}

// Lets PutPicture skip the plane copies when nothing would show. It uses the luma offset of the
// blend: a 1080 line image on a 720 line picture has dy = -180, so only its rows 180 to 899 count.
bool FfmpegPictureOverlayProgressive::HasVisibleRows() const {
  int const dy = (m_workFrame->height - m_scaledHeight) / 2;
  for (int y = 0; y < m_scaledHeight; ++y) {
    if (m_rowMask[static_cast<size_t>(y)] && y + dy >= 0 && y + dy < m_workFrame->height) {
      return true;
    }
  }
  return false;
}

// The clone holds its own references, so the work frame can be emptied for the next picture at
// once. If cloning fails, the picture is dropped.
void FfmpegPictureOverlayProgressive::Forward(AVRational frameRate) {
  AVFrame* clone = av_frame_clone(m_workFrame.get());
  av_frame_unref(m_workFrame.get());
  if (clone == nullptr) {
    return;
  }
  SetAvFrameMetadata(clone, frameRate, false);
  m_proxy.PutFrame(clone);
}

void FfmpegPictureOverlayProgressive::PutPicture(Oru::Picture const& picture) {
  std::shared_ptr<Oru::PictureInfo_t> const info = picture.GetInfo();
  AVRational const frameRate{static_cast<int>(info->frameRateNum), static_cast<int>(info->frameRateDen)};
  AVFrame* frame = m_workFrame.get();
  av_frame_unref(frame);
  ConvertPictureToAvFrame(picture, frame);
  if (frame->buf[0] == nullptr) {
    av_frame_unref(frame);
    return; // a picture without pixels
  }
  // The configured size counts only when both values are set; otherwise the image is stretched to
  // the picture.
  int const targetWidth = m_configuredWidth != 0 && m_configuredHeight != 0 ? m_configuredWidth : frame->width;
  int const targetHeight = m_configuredWidth != 0 && m_configuredHeight != 0 ? m_configuredHeight : frame->height;
  AVPixelFormat const scaledFormat = GetScaledFormat(frame->format);
  if (scaledFormat == AV_PIX_FMT_NONE) {
    // insert reports true only for a value not yet in the set, so a long run of such pictures logs
    // each format once.
    if (m_reportedFormats.insert(frame->format).second) {
      char const* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
      Tz::MyPrintf("FfmpegPictureOverlayProgressive: Cannot blend into %s pictures, passing them on unblended",
                   name != nullptr ? name : "unknown");
    }
    Forward(frameRate);
    return;
  }
  // The scaled planes and the row mask have fixed dimensions, so larger sizes must be turned away
  // before ScaleOverlay or a blend indexes into them.
  if (frame->width > MAX_WIDTH || frame->height > MAX_HEIGHT || targetWidth <= 0 || targetHeight <= 0 ||
      targetWidth > MAX_WIDTH || targetHeight > MAX_HEIGHT) {
    if (m_reportedSizes.insert({frame->width, frame->height}).second) {
      Tz::MyPrintf("FfmpegPictureOverlayProgressive: Cannot blend into %dx%d pictures, passing them on unblended",
                   frame->width, frame->height);
    }
    Forward(frameRate);
    return;
  }
  if (m_overlayFrame->buf[0] == nullptr) {
    Forward(frameRate); // nothing to lay over yet
    return;
  }
  // Scaling is the costly step and is skipped while nothing changed. The comparison uses the
  // scaled format, so going from 8-bit to 10-bit 4:2:0 reuses the planes.
  if (m_imageChanged || targetWidth != m_scaledWidth || targetHeight != m_scaledHeight ||
      scaledFormat != m_scaledFormat) {
    // Set before the call because ScaleOverlay takes its target size and format from these
    // members.
    m_scaledWidth = targetWidth;
    m_scaledHeight = targetHeight;
    m_scaledFormat = scaledFormat;
    if (!ScaleOverlay()) {
      Forward(frameRate); // the flag stays set: the next picture tries again
      return;
    }
    m_imageChanged = false;
  }
  if (HasVisibleRows()) {
    // Blend into memory of our own only.
    if (!TakeOwnBuffers()) {
      Tz::MyPrintf("FfmpegPictureOverlayProgressive: Cannot copy the picture, passing it on unblended");
      Forward(frameRate);
      return;
    }
    BlendChannel(CHANNEL_Y);
    BlendChannel(CHANNEL_U);
    BlendChannel(CHANNEL_V);
    // Drops the reference to the caller's picture memory now instead of holding it until the next
    // blend.
    av_frame_unref(m_sourceFrame.get());
  }
  Forward(frameRate);
}

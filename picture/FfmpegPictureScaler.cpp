/*
 * Turns each incoming picture into a job that libswscale runs on a thread pool, and hands the
 * results to the subscribers in input order. PutPicture compares the picture with the current
 * configuration, lets ConfigureScaler rebuild the contexts if needed, and queues a job with a
 * context taken from the pool. The sender thread takes the oldest job, waits for it, delivers the
 * result and gives the context back or straight on to a waiting picture. The state both threads
 * use lives in Shared_t under its own lock; m_configLock is taken before that lock. A new
 * configuration must drain the running jobs first, because they hold contexts of the old one.
 */
#include "picture/FfmpegPictureScaler.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "Oru/SharedThreadPool.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"

namespace {

using Oru::PictureInfo_t;

// Where the samples of one plane sit: the coarsest subsampling of the
// components the plane holds and the bytes one such unit takes.
struct PlaneLayout_t {
  int shiftW = 0;
  int shiftH = 0;
  int step = 0; // bytes per unit of 1 << shiftW pixels
};

// Packed formats mix components of different subsampling in one plane, so the coarsest one sets
// the unit. In YUYV 4:2:2 luma has step 2 and shift 0, chroma step 4 and shift 1: the result is 4
// bytes per 2 pixels. A plane that no component uses keeps step 0, which makes the byte counts
// derived from it zero.
PlaneLayout_t GetPlaneLayout(AVPixFmtDescriptor const* desc, int plane) {
  PlaneLayout_t layout;
  bool const rgb = (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  for (int c = 0; c < desc->nb_components; ++c) {
    AVComponentDescriptor const& comp = desc->comp[c];
    if (comp.plane != plane) {
      continue;
    }
    // Only components 1 and 2 of a non-RGB format are subsampled; component 3 is alpha and has
    // full resolution.
    bool const chroma = !rgb && (c == 1 || c == 2);
    int const shiftW = chroma ? desc->log2_chroma_w : 0;
    int const shiftH = chroma ? desc->log2_chroma_h : 0;
    if (layout.step == 0 || shiftW > layout.shiftW) {
      layout.shiftW = shiftW;
      layout.step = comp.step;
    }
    layout.shiftH = std::max(layout.shiftH, shiftH);
  }
  return layout;
}

// Divides by 1 << shift and rounds up, because the right shift of a negative number rounds towards
// minus infinity: for 5 and shift 1, -5 >> 1 is -3, so the result is 3. An odd width thus still
// gets its last chroma sample.
int CeilShift(int value, int shift) { return -((-value) >> shift); }

// The YUVJ formats carry full range in the format itself, so their black luma is 0 instead of 16.
bool IsFullRange(AVPixelFormat format) {
  return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
}

// One row of black for each plane of a picture `width` pixels wide: luma 16
// (limited range) or 0 (full range), chroma at its midpoint, RGB 0; scaled
// to the depth and position of each component.
void MakeBlackRow(AVPixelFormat format, int width, int plane, std::vector<uint8_t>& row) {
  AVPixFmtDescriptor const* desc = av_pix_fmt_desc_get(format);
  bool const rgb = (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  for (int c = 0; c < desc->nb_components; ++c) {
    AVComponentDescriptor const& comp = desc->comp[c];
    if (comp.plane != plane) {
      continue;
    }
    bool const chroma = !rgb && (c == 1 || c == 2);
    unsigned value = 0;
    if (chroma) {
      // The 8-bit level is scaled up to the depth, then moved to its bit position. With depth 10
      // and shift 6, luma black is 16 << 2 = 64, then 64 << 6 = 0x1000, and chroma becomes 0x8000.
      value = 128u << (comp.depth - 8);
    } else if (!rgb && !IsFullRange(format)) {
      value = 16u << (comp.depth - 8);
    }
    value <<= comp.shift;
    // A component that reaches beyond bit 7 takes two bytes, which are written low byte first.
    bool const wide = comp.depth + comp.shift > 8;
    int const count = CeilShift(width, chroma ? desc->log2_chroma_w : 0);
    for (int k = 0; k < count; ++k) {
      // offset and step place interleaved samples: in the chroma plane of NV12, U goes to bytes 0,
      // 2, 4 and V to bytes 1, 3, 5.
      std::size_t const at = static_cast<std::size_t>(comp.offset) + static_cast<std::size_t>(k) * comp.step;
      // The row may be shorter than the samples need, as the caller caps it at the line size;
      // writing stops before its end.
      if (at + (wide ? 2 : 1) > row.size()) {
        break;
      }
      row[at] = static_cast<uint8_t>(value & 0xff);
      if (wide) {
        row[at + 1] = static_cast<uint8_t>(value >> 8);
      }
    }
  }
}

// Plane pointers and line sizes in the four-entry arrays that sws_scale takes.
struct Planes_t {
  uint8_t* data[4] = {nullptr, nullptr, nullptr, nullptr};
  int lineSize[4] = {0, 0, 0, 0};
};

Planes_t GetPlanes(Oru::Picture const& picture) {
  Planes_t planes;
  for (unsigned i = 0; i < Oru::Picture::MAX_CHANNELS; ++i) {
    planes.data[i] = picture.GetChannel(static_cast<uint64_t>(i)).GetData();
    planes.lineSize[i] = static_cast<int>(picture.GetChannelLineSize(static_cast<uint64_t>(i)));
  }
  return planes;
}

// Scales a whole picture, or each of its fields with the field context.
void Scale(FfmpegPictureScaler::ScaleContext_t const& context, bool fields, Planes_t const& source, int sourceHeight,
           Planes_t const& target) {
  if (!fields) {
    sws_scale(context.frame.get(), source.data, source.lineSize, 0, sourceHeight, target.data, target.lineSize);
    return;
  }
  for (int field = 0; field < 2; ++field) {
    Planes_t src;
    Planes_t dst;
    for (int i = 0; i < 4; ++i) {
      // Unused planes stay null; an offset must not turn them into a pointer that looks valid.
      src.data[i] = source.data[i] != nullptr ? source.data[i] + field * source.lineSize[i] : nullptr;
      src.lineSize[i] = source.lineSize[i] * 2;
      dst.data[i] = target.data[i] != nullptr ? target.data[i] + field * target.lineSize[i] : nullptr;
      dst.lineSize[i] = target.lineSize[i] * 2;
    }
    sws_scale(context.field.get(), src.data, src.lineSize, 0, sourceHeight / 2, dst.data, dst.lineSize);
  }
}

// An unknown format has no descriptor and counts as not subsampled, so ConfigureScaler can ask
// before it checks whether the formats are supported.
bool HasVerticalChromaSubsampling(AVPixelFormat format) {
  AVPixFmtDescriptor const* desc = av_pix_fmt_desc_get(format);
  return desc != nullptr && desc->log2_chroma_h > 0;
}

} // namespace

Oru::PictureScaler::LetterboxConfig GetLetterboxBox(int64_t inWidth, int64_t inHeight, int64_t sarNum, int64_t sarDen,
                                                    int64_t outWidth, int64_t outHeight) {
  Oru::PictureScaler::LetterboxConfig box;
  if (inWidth <= 0 || inHeight <= 0 || outWidth <= 0 || outHeight <= 0) {
    return box;
  }
  // An unset aspect ratio counts as square pixels, which also keeps den from becoming zero in the
  // divisions below.
  if (sarNum <= 0 || sarDen <= 0) {
    sarNum = 1;
    sarDen = 1;
  }
  // Display aspect num/den, compared and applied in exact integer arithmetic.
  int64_t const num = inWidth * sarNum;
  int64_t const den = inHeight * sarDen;
  // Cross-multiplied test whether the picture is wider than the output. 1920x1080 at 1:1 into
  // 1280x1024 gives 1966080 > 1382400: the box is 1280 wide and 1280 * 1080 / 1920 = 720 high, at
  // offsetY 152.
  if (num * outHeight > outWidth * den) {
    box.boxWidth = static_cast<int32_t>(outWidth);
    box.boxHeight = static_cast<int32_t>(std::max<int64_t>(1, outWidth * den / num));
    box.offsetY = static_cast<int32_t>((outHeight - box.boxHeight) / 2);
  } else {
    // Bars at the sides: 720x576 at 16:15 into 1920x1080 has num 11520 and den 8640, so the box is
    // 1080 * 11520 / 8640 = 1440 wide at offsetX 240. The lower limit of 1 keeps extreme ratios
    // from giving an empty box.
    box.boxWidth = static_cast<int32_t>(std::max<int64_t>(1, outHeight * num / den));
    box.boxHeight = static_cast<int32_t>(outHeight);
    box.offsetX = static_cast<int32_t>((outWidth - box.boxWidth) / 2);
  }
  return box;
}

// Runs on a pool thread and uses only its arguments, never the scaler object. Outside letterbox
// mode, or when the box fills the output, it scales straight into the result; otherwise it scales
// into a temporary frame of the box size and builds the output rows from bars and that frame.
bool ScalePictureJobFunction(Oru::Picture const* source, Oru::Picture* result,
                             FfmpegPictureScaler::ScaleContext_t const* context, Oru::PictureScaler::ScalingMode_e mode,
                             Oru::PictureScaler::LetterboxConfig box, Oru::PictureScaler::LetterboxConfig fieldBox) {
  if (source == nullptr || result == nullptr || context == nullptr || !context->frame) {
    return false;
  }
  // Without a field context an interlaced picture is scaled as a whole, and then the ordinary box
  // applies, since the frame context was built for that one.
  bool const fields = source->GetInfo()->scanType == PictureInfo_t::SCAN_TYPE_INTERLACED && context->field != nullptr;
  Planes_t const src = GetPlanes(*source);
  int const sourceHeight = static_cast<int>(source->GetHeight());
  Planes_t const dst = GetPlanes(*result);

  if (mode != Oru::PictureScaler::SCALING_MODE_LETTERBOX) {
    Scale(*context, fields, src, sourceHeight, dst);
    return true;
  }
  if (fields) {
    // The field context was built for the height of this box, so the two must be used together.
    box = fieldBox;
  }
  if (box.offsetX == 0 && box.offsetY == 0 && box.boxWidth == result->GetWidth() &&
      box.boxHeight == result->GetHeight()) {
    Scale(*context, fields, src, sourceHeight, dst); // the box fills the output: no bars
    return true;
  }

  AVPixelFormat const format = ConvertToAvFramePixelFormat(result->GetInfo()->pixelFormat.format);
  Ffmpeg::FramePtr boxFrame(av_frame_alloc());
  if (!boxFrame) {
    Tz::MyPrintf("%s()%d: Failed to allocate temporary frame", __func__, __LINE__);
    return false;
  }
  // av_frame_get_buffer needs the size and format set beforehand. Its aligned lines can be longer
  // than the picture data, so the copy below steps by linesize instead of by boxBytes.
  boxFrame->width = box.boxWidth;
  boxFrame->height = box.boxHeight;
  boxFrame->format = format;
  if (av_frame_get_buffer(boxFrame.get(), 32) < 0) {
    Tz::MyPrintf("%s()%d: Failed to allocate temporary frame buffer", __func__, __LINE__);
    return false;
  }
  Planes_t boxPlanes;
  for (int i = 0; i < 4; ++i) {
    boxPlanes.data[i] = boxFrame->data[i];
    boxPlanes.lineSize[i] = boxFrame->linesize[i];
  }
  Scale(*context, fields, src, sourceHeight, boxPlanes);

  AVPixFmtDescriptor const* desc = av_pix_fmt_desc_get(format);
  int const width = static_cast<int>(result->GetWidth());
  int const height = static_cast<int>(result->GetHeight());
  for (int plane = 0; plane < 4 && plane < static_cast<int>(Oru::Picture::MAX_CHANNELS); ++plane) {
    uint8_t* const target = dst.data[plane];
    if (target == nullptr || boxFrame->data[plane] == nullptr) {
      continue;
    }
    PlaneLayout_t const layout = GetPlaneLayout(desc, plane);
    auto const lineSize = static_cast<std::size_t>(dst.lineSize[plane]);
    std::size_t const rows = result->GetChannelHeight(static_cast<uint64_t>(plane));
    // Only the visible part of a line is written; padding up to the line size stays as it is.
    std::size_t const rowBytes =
        std::min(lineSize, static_cast<std::size_t>(CeilShift(width, layout.shiftW)) * layout.step);
    // The offset is rounded down to a whole unit of the plane. An offsetX of 241 in NV12 gives
    // byte 241 for luma and (241 >> 1) * 2 = 240 for chroma, so a U/V pair is never split.
    std::size_t const boxX = static_cast<std::size_t>(box.offsetX >> layout.shiftW) * layout.step;
    std::size_t const boxBytes =
        std::min(static_cast<std::size_t>(CeilShift(box.boxWidth, layout.shiftW)) * layout.step, rowBytes - boxX);
    std::size_t const boxY = static_cast<std::size_t>(box.offsetY >> layout.shiftH);
    // The inner min keeps the unsigned subtraction from wrapping when the box starts below the
    // last row of the plane.
    std::size_t const boxRows =
        std::min(static_cast<std::size_t>(CeilShift(box.boxHeight, layout.shiftH)), rows - std::min(rows, boxY));
    (void)height;

    std::vector<uint8_t> black(rowBytes, 0);
    MakeBlackRow(format, width, plane, black);
    // Rows above and below the box are copied from the black row alone. The others consist of left
    // bar, picture and right bar: with a 1440 wide box at 240 in an 8-bit luma row of 1920 these
    // are 240, 1440 and 240 bytes.
    for (std::size_t row = 0; row < rows; ++row) {
      uint8_t* const line = target + row * lineSize;
      if (row < boxY || row >= boxY + boxRows) {
        std::memcpy(line, black.data(), rowBytes);
        continue;
      }
      std::memcpy(line, black.data(), boxX);
      std::memcpy(line + boxX,
                  boxFrame->data[plane] + (row - boxY) * static_cast<std::size_t>(boxFrame->linesize[plane]), boxBytes);
      std::memcpy(line + boxX + boxBytes, black.data() + boxX + boxBytes, rowBytes - boxX - boxBytes);
    }
  }
  return true;
}

FfmpegPictureScaler::FfmpegPictureScaler()
    : m_shared(std::make_shared<Shared_t>()),
      m_sender(Tz::MakeMemberFunctor<&FfmpegPictureScaler::SendCompletedPictures>(this), "ORU-FfPicScal",
               Tz::CThread::GetPriority(), Tz::CThread::GetPolicy()) {
  // PIXEL_FORMAT_NONE marks both descriptions as not configured yet; for the input,
  // ConfigureScaler goes by a width of 0.
  m_input.pixelFormat.format = PictureInfo_t::PIXEL_FORMAT_NONE;
  m_output.pixelFormat.format = PictureInfo_t::PIXEL_FORMAT_NONE;
  // Started last, when all members the thread uses have been built.
  m_sender.Run();
}

// May run on the sender thread itself, when a subscriber destroys the scaler during a delivery.
// Draining there would never end, because the job being delivered counts as finished only after
// the callback returns. From other threads the results still pending are delivered first.
FfmpegPictureScaler::~FfmpegPictureScaler() {
  // This copy keeps the lock and the condition variables alive through the steps below.
  std::shared_ptr<Shared_t> const shared = m_shared;
  bool onSender = false;
  {
    std::lock_guard<std::mutex> guard(shared->lock);
    onSender = shared->sender == std::this_thread::get_id();
  }
  if (!onSender) {
    Drain();
  }
  std::deque<InProgressJob_t> left;
  {
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->stop = true;
    // Tells the sender, once its callback returns, that the object is gone and only its own copy
    // of the shared state may be used.
    shared->destroyed = onSender;
    left.swap(shared->jobs);
    shared->waiting.reset();
  }
  shared->jobSubmitted.notify_all();
  shared->jobFinished.notify_all();
  // Cancel returns once the sender has left its loop (at once when called
  // from the sender itself, or when the thread could never start).
  m_sender.Cancel();
  // Jobs still queued (only when destroyed from a delivery) are finished by
  // the pool before their pictures and contexts are freed.
  for (InProgressJob_t& job : left) {
    if (job.completion.valid()) {
      job.completion.wait();
    }
  }
  std::lock_guard<std::mutex> guard(shared->lock);
  // The sender's copy can keep the shared state alive a little longer; the contexts are freed here
  // already.
  shared->pool.clear();
}

uint64_t FfmpegPictureScaler::Subscribe(PictureFunctor_t const& functor) { return m_subscribers.Subscribe(functor); }

uint64_t FfmpegPictureScaler::Unsubscribe(PictureFunctor_t const& functor) {
  return m_subscribers.Unsubscribe(functor);
}

std::future<void> FfmpegPictureScaler::SubmitJob(std::function<void()>& job) {
  return Oru::SharedThreadPool::SubmitJob(job);
}

// Takes the lock under which ConfigureScaler writes both boxes, so a caller never sees one half
// written.
Oru::PictureScaler::LetterboxConfig FfmpegPictureScaler::GetLetterboxConfig(bool interlaced) const {
  std::lock_guard<std::mutex> guard(m_shared->lock);
  return interlaced ? m_fieldBox : m_box;
}

void FfmpegPictureScaler::ConfigureOutput(unsigned long width, unsigned long height,
                                          Oru::PictureInfo_t::PixelFormat_t const& format, ScalingMode_e mode) {
  std::lock_guard<std::mutex> config(m_configLock);
  // Repeating the current settings costs nothing: no drain and no new contexts. A real change
  // blocks until the jobs already submitted are delivered.
  if (static_cast<int64_t>(width) == m_output.width && static_cast<int64_t>(height) == m_output.height &&
      format == m_output.pixelFormat && mode == m_mode) {
    return;
  }
  m_output.width = static_cast<int64_t>(width);
  m_output.height = static_cast<int64_t>(height);
  m_output.pixelFormat = format;
  m_mode = mode;
  ConfigureScaler();
}

// Called with m_configLock held. An unset aspect ratio equals 1:1, so 0:0 followed by 1:1 is no
// change. Ratios are not reduced: 2:2 after 1:1 counts as a change and merely causes a rebuild to
// the same box.
bool FfmpegPictureScaler::InputChanged(Oru::PictureInfo_t const& info) const {
  auto sar = [](PictureInfo_t const& i) {
    return (i.aspectRatioNum > 0 && i.aspectRatioDen > 0) ? std::make_pair(i.aspectRatioNum, i.aspectRatioDen)
                                                          : std::make_pair(int64_t{1}, int64_t{1});
  };
  if (info.width != m_input.width || info.height != m_input.height || info.pixelFormat != m_input.pixelFormat) {
    return true;
  }
  // The box follows the display aspect ratio.
  return m_mode == SCALING_MODE_LETTERBOX && sar(info) != sar(m_input);
}

void FfmpegPictureScaler::ConfigureScaler() {
  // Called with m_configLock held.
  if (m_input.width == 0) {
    return; // no picture seen yet: nothing to build for
  }
  Drain(); // no job may still use a context of the old configuration
  std::unique_lock<std::mutex> guard(m_shared->lock);
  m_shared->pool.clear();
  // Zero means that the configuration has no context at all, unlike an empty pool, whose contexts
  // may all be lent. PutPicture would wait forever if it could not tell the two apart.
  m_shared->contextCount = 0;
  m_box = LetterboxConfig();
  m_fieldBox = LetterboxConfig();
  m_noContextLogged = false;
  if (m_output.width <= 0 || m_output.height <= 0) {
    return; // no output to scale to
  }
  if (m_input.width == m_output.width && m_input.height == m_output.height &&
      m_input.pixelFormat == m_output.pixelFormat) {
    return; // pass-through
  }
  auto const inW = static_cast<int>(m_input.width);
  auto const inH = static_cast<int>(m_input.height);
  auto const outW = static_cast<int>(m_output.width);
  auto const outH = static_cast<int>(m_output.height);
  AVPixelFormat const inFormat = ConvertToAvFramePixelFormat(m_input.pixelFormat.format);
  AVPixelFormat const outFormat = ConvertToAvFramePixelFormat(m_output.pixelFormat.format);
  // Fields can be scaled apart when each field keeps whole chroma lines.
  int const inStep = HasVerticalChromaSubsampling(inFormat) ? 4 : 2;
  int const outStep = HasVerticalChromaSubsampling(outFormat) ? 4 : 2;
  int frameW = outW;
  int frameH = outH;
  int fieldH = outH;
  if (m_mode == SCALING_MODE_LETTERBOX) {
    m_box = GetLetterboxBox(m_input.width, m_input.height, m_input.aspectRatioNum, m_input.aspectRatioDen,
                            m_output.width, m_output.height);
    // Interlaced pictures get a box that starts and ends on field boundaries.
    m_fieldBox = m_box;
    // With step 4, a box 562 lines high in an output of 724 shrinks to 560; its offset (724 - 560)
    // / 2 = 82 becomes 80. An offset in whole steps puts the first box line on a line of the first
    // field, in the chroma planes too.
    m_fieldBox.boxHeight -= m_fieldBox.boxHeight % outStep;
    m_fieldBox.offsetY = (outH - m_fieldBox.boxHeight) / 2;
    m_fieldBox.offsetY -= m_fieldBox.offsetY % outStep;
    frameW = m_box.boxWidth;
    frameH = m_box.boxHeight;
    fieldH = m_fieldBox.boxHeight;
  }
  // Rounding can reduce a very flat box to 0 lines, for example from 3 with step 4; then there is
  // no field context and whole pictures are scaled.
  bool const fieldable = inH % inStep == 0 && fieldH % outStep == 0 && fieldH > 0;
  // libswscale asserts on layouts it does not know: never hand it one.
  bool const supported = inFormat != AV_PIX_FMT_NONE && outFormat != AV_PIX_FMT_NONE &&
                         sws_isSupportedInput(inFormat) > 0 && sws_isSupportedOutput(outFormat) > 0 && frameW > 0 &&
                         frameH > 0;
  // The contexts are created without the lock. No job can start meanwhile, since PutPicture needs
  // m_configLock.
  guard.unlock();
  std::deque<std::unique_ptr<ScaleContext_t>> made;
  // One context per parallel job, because a SwsContext must not be used by two threads at once.
  // The number made therefore also limits how many jobs run together.
  for (unsigned i = 0; i < MAX_JOBS; ++i) {
    auto context = std::make_unique<ScaleContext_t>();
    if (supported) {
      context->frame.reset(
          sws_getContext(inW, inH, inFormat, frameW, frameH, outFormat, SWS_BILINEAR, nullptr, nullptr, nullptr));
    }
    // Unsupported formats or sizes end here too, on each pass, and leave the pool empty;
    // PutPicture then drops the pictures. If only some contexts fail, scaling goes on with fewer
    // jobs.
    if (!context->frame) {
      Tz::MyPrintf("Unable to create sws context");
      continue;
    }
    if (fieldable) {
      context->field.reset(sws_getContext(inW, inH / 2, inFormat, frameW, fieldH / 2, outFormat, SWS_BILINEAR, nullptr,
                                          nullptr, nullptr));
    }
    made.push_back(std::move(context));
  }
  guard.lock();
  m_shared->contextCount = static_cast<unsigned>(made.size());
  m_shared->pool = std::move(made);
}

// Holds m_configLock until the job has started, even while waiting for a context, so the
// configuration stays the same from the check to the start. While all contexts are lent the call
// blocks, which slows the producer down to the pace of delivery.
void FfmpegPictureScaler::PutPicture(Oru::Picture const& picture) {
  std::shared_ptr<Oru::PictureInfo_t> const& info = picture.GetInfo();
  if (!info || !picture.IsValid() || info->width <= 0 || info->height <= 0) {
    return; // nothing to scale
  }
  std::unique_lock<std::mutex> config(m_configLock);
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    if (m_shared->stop) {
      return;
    }
  }
  // ConfigureScaler drains the old jobs. This also keeps the order when scaling turns into
  // pass-through: the earlier results are out before this picture is delivered on the caller's
  // thread.
  if (InputChanged(*info)) {
    m_input = *info;
    ConfigureScaler();
  }
  if (info->width == m_output.width && info->height == m_output.height && info->pixelFormat == m_output.pixelFormat) {
    // Released before the callback, so that a subscriber may call ConfigureOutput from it without
    // locking m_configLock twice.
    config.unlock();
    m_subscribers(picture); // pass-through: no copy, no job
    return;
  }

  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    if (m_shared->contextCount == 0) {
      if (!m_noContextLogged) {
        Tz::MyPrintf("FfmpegPictureScaler: No scaling context for %lldx%lld, dropping pictures",
                     static_cast<long long>(info->width), static_cast<long long>(info->height));
        m_noContextLogged = true;
      }
      return;
    }
  }

  // The job is made ready before a context is free (the configuration cannot
  // change while m_configLock is held).
  InProgressJob_t job;
  job.source = std::make_unique<Oru::Picture>(picture, false, true); // shares the planes, keeps them alive
  // A copy, so that the new size and format do not alter the description of the source picture.
  auto description = std::make_shared<Oru::PictureInfo_t>(*info);
  description->width = m_output.width;
  description->height = m_output.height;
  description->pixelFormat = m_output.pixelFormat;
  if (m_mode == SCALING_MODE_LETTERBOX) {
    // The box has already applied the sample aspect ratio; keeping it would stretch the picture a
    // second time on display.
    description->aspectRatioNum = 1;
    description->aspectRatioDen = 1;
  }
  job.result = std::make_unique<Oru::Picture>(description, picture.GetPts(), true);
  // Shared by the job and its function. It starts as false, so a result that was never written is
  // not delivered.
  job.written = std::make_shared<bool>(false);
  job.mode = m_mode;

  std::unique_lock<std::mutex> guard(m_shared->lock);
  if (m_shared->stop) {
    return;
  }
  job.box = m_box;
  job.fieldBox = m_fieldBox;
  if (!m_shared->pool.empty()) {
    std::unique_ptr<ScaleContext_t> context = std::move(m_shared->pool.front());
    m_shared->pool.pop_front();
    // The job is queued before it starts, so its place in the deque fixes the delivery order
    // however long the scaling takes.
    StartJob(m_shared->jobs.emplace_back(std::move(job)), std::move(context));
    return;
  }
  // Every context is lent: the sender starts this job with the context of
  // the oldest result as soon as it has delivered it, without waiting for
  // this thread to wake up; this call returns once the job has started.
  m_shared->waiting.emplace(std::move(job));
  m_shared->jobFinished.wait(guard, [&] { return m_shared->stop || !m_shared->waiting.has_value(); });
  m_shared->waiting.reset(); // stopped before it started: dropped
}

// The function captures plain pointers to the pictures and the context. They stay valid when the
// job record is moved, because moving a unique_ptr leaves its object in place, but the record must
// live until `completion` is ready.
void FfmpegPictureScaler::StartJob(InProgressJob_t& job, std::unique_ptr<ScaleContext_t> context) {
  job.context = std::move(context);
  std::function<void()> run = [source = job.source.get(), result = job.result.get(), context = job.context.get(),
                               mode = job.mode, box = job.box, fieldBox = job.fieldBox, written = job.written] {
    *written = ScalePictureJobFunction(source, result, context, mode, box, fieldBox);
  };
  job.completion = SubmitJob(run);
  // Counted under the lock together with the queueing; Drain compares this number with `finished`.
  ++m_shared->submitted;
  m_shared->jobSubmitted.notify_all();
}

// Stays in its loop until the scaler stops, then returns false. The lock is released while it
// waits for a job and during the callback, so PutPicture can queue further jobs in the meantime.
bool FfmpegPictureScaler::SendCompletedPictures() {
  // The thread's own reference: after a callback has destroyed the scaler, m_shared may no longer
  // be read.
  std::shared_ptr<Shared_t> const shared = m_shared;
  std::unique_lock<std::mutex> guard(shared->lock);
  shared->sender = std::this_thread::get_id();
  while (!shared->stop) {
    while (!shared->jobs.empty()) {
      InProgressJob_t job = std::move(shared->jobs.front());
      shared->jobs.pop_front();
      guard.unlock();
      // The oldest job first, even when later ones finished before it.
      if (job.completion.valid()) {
        job.completion.wait();
      }
      // Read only after the wait, which orders it after the write on the pool thread. A failed job
      // is skipped here but still counted as finished below, or Drain would never return.
      if (job.written && *job.written) {
        m_subscribers(*job.result);
      }
      guard.lock();
      if (shared->destroyed) {
        // A subscriber destroyed the scaler: touch nothing of it.
        shared->ended = true;
        shared->senderEnded.notify_all();
        return false;
      }
      if (shared->waiting.has_value() && !shared->stop) {
        // A PutPicture waits for this context: start its job at once.
        InProgressJob_t& next = shared->jobs.emplace_back(std::move(*shared->waiting));
        shared->waiting.reset();
        StartJob(next, std::move(job.context));
      } else {
        shared->pool.push_back(std::move(job.context));
      }
      // Counted only after the context has been handed back, so once Drain returns to
      // ConfigureScaler the pool holds all the contexts and can be cleared.
      ++shared->finished;
      shared->jobFinished.notify_all();
    }
    if (shared->stop) {
      break;
    }
    // The lock is held from the check for an empty queue until the wait begins, so a job submitted
    // in between cannot be missed. A spurious wake-up just runs the loop again.
    shared->jobSubmitted.wait(guard);
  }
  shared->ended = true;
  shared->senderEnded.notify_all();
  shared->jobFinished.notify_all();
  return false;
}

// Notes the number of jobs submitted so far and waits until as many are finished; later jobs do
// not prolong the wait. The result is false when the sender ended before reaching that number.
bool FfmpegPictureScaler::Drain() {
  std::unique_lock<std::mutex> guard(m_shared->lock);
  uint64_t const target = m_shared->submitted;
  m_shared->jobFinished.wait(guard, [&] { return m_shared->finished >= target || m_shared->ended; });
  return m_shared->finished >= target;
}

// Waits until the sender has left its loop but does not ask it to stop; `stop` has to be set
// elsewhere.
void FfmpegPictureScaler::WaitThreadComplete() {
  std::unique_lock<std::mutex> guard(m_shared->lock);
  m_shared->senderEnded.wait(guard, [&] { return m_shared->ended; });
}

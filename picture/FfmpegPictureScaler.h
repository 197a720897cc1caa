#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Oru/Picture.h"
#include "Oru/PictureInfo.h"
#include "Oru/PictureScaler.h"
#include "Tz/CDelegate.h"
#include "Tz/CThread.h"
#include "common/FfmpegPtr.h"

// Scales pictures to the configured size and pixel format with libswscale.
// Up to two pictures are scaled at once on the framework's shared thread
// pool; the sender thread "ORU-FfPicScal" delivers the results strictly in
// the order the pictures were put. Pictures that already have the output
// size and format pass through unchanged on the caller's thread. Interlaced
// pictures are scaled field by field. In letterbox mode the picture keeps
// its display aspect ratio (width times sample aspect ratio) and is centred
// on a black field; the output then has square pixels.
//
// One producer thread calls PutPicture; ConfigureOutput may come between
// pictures, from any thread.
class FfmpegPictureScaler : public Oru::PictureScaler {
public:
  static constexpr unsigned MAX_JOBS = 2;

  // What a job scales with: one context for whole pictures and, when the
  // geometry allows it, one for single fields.
  struct ScaleContext_t {
    Ffmpeg::SwsContextPtr frame;
    Ffmpeg::SwsContextPtr field;
  };

  struct InProgressJob_t {
    std::future<void> completion;
    std::unique_ptr<Oru::Picture> source;
    std::unique_ptr<Oru::Picture> result;
    std::unique_ptr<ScaleContext_t> context; // lent from the pool
    std::shared_ptr<bool> written;           // set by the job when the result holds a picture
    // The configuration the picture was put under.
    Oru::PictureScaler::ScalingMode_e mode = Oru::PictureScaler::SCALING_MODE_STRETCH;
    Oru::PictureScaler::LetterboxConfig box;
    Oru::PictureScaler::LetterboxConfig fieldBox;
  };

  FfmpegPictureScaler();
  ~FfmpegPictureScaler() override;

  void PutPicture(Oru::Picture const& picture) override;
  // Returns once every picture put before has been delivered (or dropped).
  bool Drain() override;
  uint64_t Subscribe(PictureFunctor_t const& functor) override;
  uint64_t Unsubscribe(PictureFunctor_t const& functor) override;
  void ConfigureOutput(unsigned long width, unsigned long height, Oru::PictureInfo_t::PixelFormat_t const& format,
                       ScalingMode_e mode) override;

  // Drains, then rebuilds the contexts for the current input and output.
  void ConfigureScaler();
  // The sender thread's body.
  bool SendCompletedPictures();
  void WaitThreadComplete();

  // The box of the current configuration for progressive or interlaced
  // pictures (all zero outside letterbox mode).
  LetterboxConfig GetLetterboxConfig(bool interlaced = false) const;

protected:
  // Runs a job on the shared thread pool; tests replace it to hold jobs back.
  virtual std::future<void> SubmitJob(std::function<void()>& job);

private:
  // What the sender thread shares with the object; it outlives the object
  // while the sender is still in a callback that destroyed it.
  struct Shared_t {
    std::mutex lock;
    std::condition_variable jobSubmitted;
    std::condition_variable jobFinished;
    std::condition_variable senderEnded;
    std::deque<std::unique_ptr<ScaleContext_t>> pool;
    std::deque<InProgressJob_t> jobs;
    // A picture whose PutPicture waits for a context: the sender lends it
    // the context of the result it has just delivered and starts its job.
    std::optional<InProgressJob_t> waiting;
    unsigned contextCount = 0; // contexts of the configuration, lent or not
    uint64_t submitted = 0;
    uint64_t finished = 0;
    bool stop = false;
    bool ended = false;
    bool destroyed = false;
    std::thread::id sender;
  };

  bool InputChanged(Oru::PictureInfo_t const& info) const;
  // Under m_shared->lock: lends `context` to `job` and starts it on the pool.
  void StartJob(InProgressJob_t& job, std::unique_ptr<ScaleContext_t> context);

  std::shared_ptr<Shared_t> m_shared;
  std::mutex m_configLock; // serialises PutPicture and ConfigureOutput
  Oru::PictureInfo_t m_input;
  Oru::PictureInfo_t m_output;
  ScalingMode_e m_mode = SCALING_MODE_STRETCH;
  LetterboxConfig m_box;          // guarded by m_shared->lock
  LetterboxConfig m_fieldBox;     // the box of interlaced pictures, likewise
  bool m_noContextLogged = false; // guarded by m_configLock
  Tz::CDelegate<void(Oru::Picture const&)> m_subscribers;
  Tz::CThread m_sender;
};

// Scales `source` into `result` (already allocated for the output) with the
// given contexts; interlaced pictures field by field into `fieldBox` when the
// contexts have a field context. False when nothing was written.
bool ScalePictureJobFunction(Oru::Picture const* source, Oru::Picture* result,
                             FfmpegPictureScaler::ScaleContext_t const* context, Oru::PictureScaler::ScalingMode_e mode,
                             Oru::PictureScaler::LetterboxConfig box, Oru::PictureScaler::LetterboxConfig fieldBox);

// The letterbox box for a picture of inWidth x inHeight with the sample
// aspect ratio sarNum:sarDen (1:1 when either is not positive) in an output
// of outWidth x outHeight.
Oru::PictureScaler::LetterboxConfig GetLetterboxBox(int64_t inWidth, int64_t inHeight, int64_t sarNum, int64_t sarDen,
                                                    int64_t outWidth, int64_t outHeight);

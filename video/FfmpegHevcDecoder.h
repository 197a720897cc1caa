#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Oru/HevcDecoder.h"
#include "Oru/PictureInfo.h"
#include "video/FfmpegVideoDecoder.h"

// True when a decoder started for `decoding` can go on with units described
// by `unit`: both have the same transfer characteristics.
bool HevcDecodeParametersMatch(Oru::PictureInfo_t const& decoding, Oru::PictureInfo_t const& unit);

// HEVC (H.265) access units to pictures. Differs from the AVC engine in a
// larger queue, a restart when the transfer characteristics change (SDR to
// HDR, say), field-coded output (each field travels as one frame and the
// proxy weaves the pairs) and a restart when output times run out of order.
class FfmpegHevcDecoder final : public FfmpegVideoDecoder<Oru::HevcDecoder> {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 220;

  // Watches the order of the last five output timestamps.
  class PtsValidator {
  public:
    static constexpr uint64_t WINDOW = 5;
    static constexpr uint64_t MAX_BACKWARD_STEPS = 2;

    void AddPts(Oru::Pcr const& pts);
    // False (once, after which the window starts afresh) when three or more
    // of the four steps between the last five timestamps go backwards.
    bool IsSequential();

  private:
    std::vector<uint64_t> m_values = std::vector<uint64_t>(WINDOW, 0);
    uint64_t m_next = 0;
    uint64_t m_count = 0;
  };

  FfmpegHevcDecoder();
  ~FfmpegHevcDecoder() override;

private:
  void BeforeQueue(Oru::VideoAccessUnit const& unit) override;
  void HandleFrame(AVCodecContext* context, AVFrame* decoded) override;
  void AfterReceive(AVCodecContext* context, bool flushed) override;

  std::mutex m_parametersLock;                  // hosts may put from several threads
  Oru::PictureInfo_t m_decodeParameters;        // under m_parametersLock
  Oru::PictureInfo_t m_unitParameters;          // under m_parametersLock
  std::unique_ptr<PtsValidator> m_ptsValidator; // worker only
};

// Fuzz target of the FLV packaging the RTMP output uses: the input is an
// H.264 elementary stream, cut into access units by FFmpeg's parser. Each
// unit is split into NAL units, its sequence parameter sets are read (as the
// output learns the stream's description), and it becomes one FLV video tag
// in a buffer of exactly the size the muxer predicts; its SPS and PPS become
// the sequence header, and the unit's bytes an AAC tag too. The tag must
// fill the buffer exactly, and a buffer one byte short must be refused.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "Oru/AvcAu.h"
#include "Oru/AvcDataExtractor.h"
#include "Oru/FlvMuxer.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Fuzz::Initialise();
  Oru::FlvMuxer muxer;
  Oru::AvcDataExtractor extractor;
  unsigned volatile sink = 0;
  auto const onInfo = Oru::AvcDataExtractor::Functor_t::FromCallable(
      [&](Oru::VideoCodecInfo_t const& info) { sink = sink + static_cast<unsigned>(info.picture.width); });
  extractor.Subscribe(onInfo);
  uint32_t time = 0;
  for (Fuzz::Bytes const& bytes : Fuzz::SplitWithParser(AV_CODEC_ID_H264, data, size)) {
    Oru::Pcr const pts(time * 90, 0);
    Oru::AvcAu const unit(Fuzz::Slice(bytes), pts, pts);
    extractor.PutAu(unit);
    std::vector<Oru::AvcNal> nals;
    Oru::AvcNal sps;
    Oru::AvcNal pps;
    for (uint64_t i = 0; i < unit.GetNalCount(); ++i) {
      Oru::AvcNal const nal = unit.GetNalByIndex(i);
      nals.push_back(nal);
      if (nal.GetUnitType() == 7) {
        sps = nal;
      } else if (nal.GetUnitType() == 8) {
        pps = nal;
      }
    }
    uint64_t const predicted = Oru::FlvMuxer::GetAvcTagSize(nals);
    if (predicted < (1u << 26)) {
      std::vector<unsigned char> tag(predicted);
      uint32_t length = 0;
      if (muxer.GenerateAvcMultiNALU(nals, true, time, 40, tag.data(), tag.size(), length) == 0 &&
          length != predicted) {
        Fuzz::Fail("the video tag is not the size the muxer predicts");
      }
      if (predicted > 0 && muxer.GenerateAvcMultiNALU(nals, false, time, 0, tag.data(), predicted - 1, length) == 0) {
        Fuzz::Fail("a video tag was written into a buffer too small for it");
      }
    }
    if (!sps.GetData().IsEmpty() && !pps.GetData().IsEmpty() && sps.GetData().GetSize() < 65536 &&
        pps.GetData().GetSize() < 65536) {
      std::vector<unsigned char> header(sps.GetData().GetSize() + pps.GetData().GetSize() + 64);
      uint32_t length = 0;
      if (muxer.GenerateAvcSequenceHeader(sps.GetData().GetData(), static_cast<uint16_t>(sps.GetData().GetSize()),
                                          pps.GetData().GetData(), static_cast<uint16_t>(pps.GetData().GetSize()), time,
                                          header.data(), header.size(), length) == 0 &&
          length > header.size()) {
        Fuzz::Fail("the sequence header ran past its buffer");
      }
    }
    Oru::FlvMuxer::AudioSpecificConfig_t config;
    config.samplingFrequencyIndex = static_cast<uint8_t>(bytes.empty() ? 3 : bytes[0] & 0x0F);
    std::vector<unsigned char> audio(bytes.size() + 32);
    uint32_t length = 0;
    if (muxer.GenerateAacRaw(bytes.data(), static_cast<uint32_t>(bytes.size()), config, time, audio.data(),
                             audio.size(), length) == 0 &&
        length > audio.size()) {
      Fuzz::Fail("the audio tag ran past its buffer");
    }
    time += 40;
  }
  extractor.Unsubscribe(onInfo);
  Fuzz::TakeLogCount();
  return 0;
}

#pragma once

#include <list>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "Oru/AudioCodecInfo.h"
#include "Oru/Fragment.h"
#include "Oru/Pcr.h"
#include "Tz/CFunctor.h"
#include "Tz/CSlice.h"

// The fragment path of one stream of a container: its subscribers and its
// bitstream filter. The container owns the filter and frees it with
// ClearBsf(); copies of a converter share it.
struct FragmentConverter_t {
  using FragmentFunctor_t = Tz::CFunctor<void(Oru::Fragment const&)>;

  std::list<FragmentFunctor_t> subscribers; // the newest at the front
  AVBSFContext* bsf = nullptr;
  // The filter could not be made for the current input: the stream's packets
  // are dropped until the container clears its filters (a new input).
  bool bsfFailed = false;
  // Sample depth of an AAC stream with configuration, read once per filter.
  Oru::AudioCodecInfo_t::BitsPerSample_e bitsPerSample = Oru::AudioCodecInfo_t::BITS_PER_SAMPLE_UNKNOWN;

  // Makes the filter for `stream` when there is none; false when there is no
  // filter (made now, or failed before on this input).
  bool PrepareBsf(AVStream const* stream);
  // Frees the filter; the next packet makes a new one.
  void ClearBsf();

  // Sends one filtered packet's bytes to every subscriber, the first
  // subscribed first: an Oru::AacFragment for AAC with out-of-band
  // configuration, an Oru::Fragment otherwise.
  void SendFragment(Tz::CSlice<unsigned char> const& data, Oru::Pcr const& pts, AVStream const* stream) const;
};

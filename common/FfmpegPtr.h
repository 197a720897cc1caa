/*
 * Pairs FFmpeg types with stateless deleters in unique_ptr aliases, so an object has one owner and
 * can be moved but not copied. The deleters run only for a non-null pointer. Where a release
 * function takes the address of a pointer in order to null it, the deleter passes its own
 * parameter, so only that local copy is cleared. AVFormatContext has two owners, and the way the
 * context was made decides which one fits.
 */
#pragma once

// Owners of FFmpeg objects: each alias frees its object with FFmpeg's own
// release function when it goes out of scope.

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace Ffmpeg {

struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
// Freeing the graph also frees the filter contexts in it, so raw pointers to those must not
// outlive it.
struct FilterGraphDeleter {
  void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};
struct SwsContextDeleter {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct SwrContextDeleter {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
// Drops one reference; the memory itself goes with the last one.
struct BufferRefDeleter {
  void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
struct BsfContextDeleter {
  void operator()(AVBSFContext* context) const { av_bsf_free(&context); }
};
struct CodecParametersDeleter {
  void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};
// av_dict_set takes an AVDictionary** and may change the pointer, so release it before such a call
// and wrap the result again.
struct DictionaryDeleter {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};
// Closes an input opened with avformat_open_input.
struct InputFormatContextDeleter {
  // Wrap the context only after a successful open: avformat_open_input itself frees a context
  // passed to it when it fails.
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
// Frees a context made with avformat_alloc_context or avformat_alloc_output_context2.
struct FormatContextDeleter {
  // Does not close the context's pb; an output's I/O context needs its own owner or an explicit
  // close.
  void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
struct AudioFifoDeleter {
  void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
struct IoContextDeleter {
  void operator()(AVIOContext* context) const {
    if (context != nullptr) {
      // avio_context_free leaves the buffer alone, so it is freed first, while the context can
      // still be read. It is taken from the context because FFmpeg may have replaced the one given
      // at creation.
      av_freep(&context->buffer);
    }
    avio_context_free(&context);
  }
};

using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferRefDeleter>;
using BsfContextPtr = std::unique_ptr<AVBSFContext, BsfContextDeleter>;
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryDeleter>;
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;
using InputFormatContextPtr = std::unique_ptr<AVFormatContext, InputFormatContextDeleter>;
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;

// Both makers return an empty pointer when allocation fails, so check the result before use. A new
// frame or packet has no data buffers yet.
inline FramePtr MakeFrame() { return FramePtr(av_frame_alloc()); }
inline PacketPtr MakePacket() { return PacketPtr(av_packet_alloc()); }

} // namespace Ffmpeg

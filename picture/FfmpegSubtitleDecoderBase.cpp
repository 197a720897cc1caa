/*
 * Defines the virtual destructor that lets decoders be deleted through a base pointer.
 */
#include "picture/FfmpegSubtitleDecoderBase.h"

FfmpegSubtitleDecoderBase::~FfmpegSubtitleDecoderBase() = default;

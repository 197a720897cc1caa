/*
 * Gives the interface its virtual destructor, so an overlay can be deleted through a base pointer.
 */
#include "picture/FfmpegPictureOverlayBase.h"

FfmpegPictureOverlayBase::~FfmpegPictureOverlayBase() = default;

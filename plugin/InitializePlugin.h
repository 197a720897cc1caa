#pragma once

// Entry point of the plug-in: registers every component under "ffmpeg" in the
// factory of the framework interface it implements. Calls after the first do
// nothing.
extern "C" __attribute__((visibility("default"))) void InitializePlugin();

#pragma once

// Thumbnail warming: one background task makes the missing 320 px thumbnails of every indexed
// photo, newest capture first, and steps aside while people look at thumbnails, watch videos
// or the processor is busy.
namespace th {

// The task: the first pass 90 s after start, then one 6 hours after each pass ends.
void pThumbWarmLoop();
// One pass over the indexed photos; logs only when it had something to make.
void pThumbWarmPass();
// The machine is free for background thumbnail work: no user thumbnail request within 5 s,
// nothing playing, and the CPU sample at most 70 %.
bool pThumbWarmIdle();

}  // namespace th

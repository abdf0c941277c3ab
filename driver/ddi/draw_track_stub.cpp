// Without tracking no tracker exists: both entries have nothing to do.
#include "driver/ddi/draw_track.h"

void DrawTrackResetBand(DrawTracker*) {}
void DrawTrackDestroy(DrawTracker** holder) {
  if (holder != nullptr) *holder = nullptr;
}

// The drawn-area tracker's entries that the page flow calls. Tracking runs only under an
// option bit that nothing sets, so a record never holds a tracker here.
#pragma once

struct DrawTracker;

// Unlocks the tracker's mask at a band's erase; a null tracker does nothing.
void DrawTrackResetBand(DrawTracker* tracker);
// Frees the tracker and clears the holder; an empty holder does nothing.
void DrawTrackDestroy(DrawTracker** holder);
